// Helpers shared by the tests: log capture, waiting on a condition, a private temp directory, the
// allocation-failure sweep and posting a closure to a worker.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "core/orv_err.h"

namespace orv {
class OrvWorker;
}  // namespace orv

namespace orv::test {

struct LogLine {
  int prio;
  std::string tag;
  std::string text;
};

// Captures every log line written while it lives. A capture made while another lives takes the
// lines until it goes, then hands back to the other.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  // Number of lines whose text equals `text` exactly.
  int Count(const std::string& text) const;
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  // Number of lines whose text contains `part`.
  int CountContaining(const std::string& part) const;
  void Clear();

 private:
  static void Sink(void* ctx, int prio, const char* tag, const char* text);
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  LogCapture* outer_;
};

// A request that moves a large payload waits this long rather than the system's own sync-request
// timeout, which is sized for the device: a sanitizer build runs the same work many times slower.
inline constexpr unsigned long long kLargeRequestTimeoutNs = 60ULL * 1000 * 1000 * 1000;

// Stops the boot clock at now for its life, then lets it follow the system again.
class StoppedClock {
 public:
  StoppedClock() : start_ns_(OrvGetCurrentTimeNs()) { compat::SetClockNs(static_cast<int64_t>(start_ns_)); }
  ~StoppedClock() { compat::SetClockNs(-1); }
  StoppedClock(const StoppedClock&) = delete;
  StoppedClock& operator=(const StoppedClock&) = delete;
  uint64_t start_ns() const { return start_ns_; }

 private:
  const uint64_t start_ns_;
};

// Polls `pred` until it holds or `timeout` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The allocation-failure sweep: for n = 0, 1, ... runs `prepare` (when given), then `attempt`
// with the (n+1)-th allocation from its start failing, until an attempt succeeds. Each failed
// attempt's n, result and log lines go to `failed`. Gives the number of failed attempts; an
// attempt still failing after `limit` of them fails the test.
long SweepAllocFailures(const std::function<OrvErr()>& attempt,
                        const std::function<void(long n, OrvErr err, const LogCapture& log)>& failed,
                        const std::function<void()>& prepare = nullptr, long limit = 100);

// One allocation failure: allocation `fail_after` (0 the first) of an attempt fails, and the
// attempt logs `log`.
struct AllocFailure {
  long fail_after;
  const char* log;
};
// Runs `attempt` once per case with that allocation failing: each gives 6 and logs the case's
// line once; then `check` (when given) looks at what the attempt left.
void ExpectAllocFailures(std::initializer_list<AllocFailure> cases, const std::function<OrvErr()>& attempt,
                         const std::function<void()>& check = nullptr);

// Posts `fn` to `worker`; the worker's error when it cannot be posted. An item the worker drops
// unrun (a stopped worker does) frees `fn` all the same.
OrvErr PostToWorker(OrvWorker* worker, std::function<void()> fn);
// Posts `fn` to `worker` and waits (10 s at most) until it has run; false when it could not be
// posted or did not run in time.
bool RunOnWorker(OrvWorker* worker, std::function<void()> fn);

// A fresh directory removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace orv::test
