/*
 * Keeps a chain of log captures through one process-wide pointer, and builds the
 * allocation-failure helpers on top of it: each attempt runs under a fresh capture with the
 * failure countdown armed just around it. Closures travel to a worker as a cloneable payload, and
 * the blocking variant polls a shared flag through the same deadline loop that tests use directly.
 * Temporary directories stand apart from this state.
 */
#include "tests/support/orv_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <utility>

#include "compat/orv_compat.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"

namespace orv::test {

namespace {
// The capture made last; captures are made and dropped on the test's main thread.
LogCapture* g_current_capture = nullptr;
}  // namespace

LogCapture::LogCapture() : outer_(g_current_capture) {
  g_current_capture = this;
  compat::SetLogSink(&LogCapture::Sink, this);
}

// Captures must go in reverse order of their making: dropping an outer one first would leave the
// inner one holding a dangling pointer, which it would then install as the sink.
LogCapture::~LogCapture() {
  g_current_capture = outer_;
  if (outer_ != nullptr) {
    compat::SetLogSink(&LogCapture::Sink, outer_);
  } else {
    compat::SetLogSink(nullptr, nullptr);
  }
}

// Static so that it fits the sink's callback shape; the capture arrives as `ctx`. A null tag or
// text is stored as an empty string, since building a std::string from null is undefined.
void LogCapture::Sink(void* ctx, int prio, const char* tag, const char* text) {
  auto* self = static_cast<LogCapture*>(ctx);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back(LogLine{prio, tag ? tag : "", text ? text : ""});
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int LogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const LogLine& l : lines_) {
    n += l.text == text ? 1 : 0;
  }
  return n;
}

int LogCapture::CountContaining(const std::string& part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const LogLine& l : lines_) {
    n += l.text.find(part) != std::string::npos ? 1 : 0;
  }
  return n;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // One last look, because the condition may have come true between the failed check and the
      // deadline test.
      return pred();
    }
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

long SweepAllocFailures(const std::function<OrvErr()>& attempt,
                        const std::function<void(long n, OrvErr err, const LogCapture& log)>& failed,
                        const std::function<void()>& prepare, long limit) {
  for (long n = 0; n <= limit; ++n) {
    if (prepare) {
      prepare();
    }
    LogCapture log;
    // Armed after `prepare` and disarmed before `failed`, so neither uses up the countdown. If an
    // attempt makes three allocations and needs them all, n = 0, 1 and 2 fail, n = 3 succeeds and
    // 3 is returned.
    compat::FailAllocAfter(n);
    OrvErr err = attempt();
    compat::FailAllocAfter(-1);
    if (err == kOrvErrNone) {
      return n;
    }
    failed(n, err, log);
  }
  ADD_FAILURE() << "still failing after " << limit << " allocation failures";
  return limit + 1;
}

void ExpectAllocFailures(std::initializer_list<AllocFailure> cases, const std::function<OrvErr()>& attempt,
                         const std::function<void()>& check) {
  for (const AllocFailure& c : cases) {
    SCOPED_TRACE("allocation " + std::to_string(c.fail_after) + " fails");
    LogCapture log;
    compat::FailAllocAfter(c.fail_after);
    OrvErr err = attempt();
    compat::FailAllocAfter(-1);
    EXPECT_EQ(err, kOrvErrNoMem);
    EXPECT_EQ(log.Count(c.log), 1) << c.log;
    if (check) {
      check();
    }
  }
}

namespace {

// The payload of a posted closure: cloned into the item, destroyed with it whether it ran or not.
class PostedFn : public OrvWorkData {
 public:
  explicit PostedFn(std::function<void()> fn) : fn_(std::make_shared<std::function<void()>>(std::move(fn))) {}
  PostedFn(const PostedFn& other) : OrvWorkData(), fn_(other.fn_) {}
  void Clone(OrvWorkData* dst) const override { new (dst) PostedFn(*this); }
  static void Run(void* data) { (*static_cast<PostedFn*>(data)->fn_)(); }

 private:
  // Shared, so cloning the payload copies a pointer and not the closure, which is freed with its
  // last holder.
  std::shared_ptr<std::function<void()>> fn_;
};

}  // namespace

OrvErr PostToWorker(OrvWorker* worker, std::function<void()> fn) {
  PostedFn payload(std::move(fn));
  return worker->Enqueue(&PostedFn::Run, &payload, sizeof(payload));
}

bool RunOnWorker(OrvWorker* worker, std::function<void()> fn) {
  // Held by the closure too: after a timeout the item may still run and store here once this call
  // has returned. Whatever `fn` refers to must outlive such a late run.
  auto done = std::make_shared<std::atomic<bool>>(false);
  OrvErr err = PostToWorker(worker, [fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  return err == kOrvErrNone && WaitUntil([&] { return done->load(); });
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orv-test-XXXXXX").string();
  // Replaces the Xs in place, hence the writable string; on failure the path stays empty and the
  // destructor removes nothing.
  char* p = mkdtemp(tmpl.data());
  path_ = p != nullptr ? p : "";
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

}  // namespace orv::test
