// Request completion: exactly once whatever races a response, a timeout and a cancellation run,
// synchronously, through the asynchronous monitor, and under a stress loop whose server answers
// at random delays around the deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "msg/orv_req_async_monitor.h"
#include "tests/msg/orv_msg_test_env.h"

namespace orv {
namespace {

using test::MsgTest;

// Keeps every request it receives and answers them when told, or after a delay of its own
// choosing on its answer worker.
class LaterServer : public OrvServer {
 public:
  // Without a worker, requests are processed inside the sender's call, which is why tests can read
  // held() right after SendRequest.
  LaterServer() : OrvServer(nullptr) { SetWorker(nullptr); }
  ~LaterServer() override = default;

  // Returns success without sending a response, so the client's request stays pending. The lock
  // covers the choice of mode and the shared random generator, since several client threads can
  // arrive here at once.
  OrvErr ProcessReq(OrvServerReq* req) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (answer_worker_) {
      // The distribution includes both ends, and the added 1 keeps the delay above zero: with a
      // maximum of 4000000 the timer gets 1 to 4000001 ns.
      uint64_t delay = std::uniform_int_distribution<uint64_t>(0, max_delay_ns_)(rng_);
      refcount::reffed_ptr<OrvTimer> timer;
      EXPECT_EQ(OrvTimer::AddTimerRcCtx(OrvChrono::FromNs(delay + 1), OrvTimer::kOneShot, answer_worker_.get(), Answer,
                                        req, &timer, kOrvHeapMain),
                kOrvErrNone);
      timers_.push_back(timer);
    } else {
      // The reference taken here keeps the request alive after this call returns, until it is
      // answered or dropped.
      held_.emplace_back(req);
    }
    return kOrvErrNone;
  }

  // From now on every request is answered after a random delay of up to `max_delay_ns`.
  void AnswerLater(OrvWorker* worker, uint64_t max_delay_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_worker_.reset(worker);
    max_delay_ns_ = max_delay_ns;
  }
  // Answers the held requests, newest first.
  void AnswerHeldNewestFirst() {
    // The list is swapped out under the lock and answered outside it. Completion callbacks can run
    // within ProcessEchoReq, and one that sent to this server again would otherwise deadlock on
    // mutex_. The swap also means that two concurrent callers cannot answer the same entry.
    std::vector<refcount::reffed_ptr<OrvServerReq>> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      EXPECT_EQ(ProcessEchoReq(it->get()), kOrvErrNone);
    }
  }
  size_t held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }
  // Disarms the answers that have not started.
  void CancelAnswers() {
    // Clearing the worker puts the server back into holding mode, and requests held so far are
    // dropped unanswered. Calling it again is harmless, because the timer list is then empty;
    // TearDown relies on this after a test that has already called it.
    std::vector<refcount::reffed_ptr<OrvTimer>> timers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      timers.swap(timers_);
      answer_worker_ = nullptr;
      held_.clear();
    }
    for (auto& t : timers) {
      t->Cancel();
    }
  }

 private:
  static void Answer(void* ctx) {
    // The context is an OrvRefCounted pointer, so the cast goes back through that type before the
    // downcast. Casting straight from void* would skip any pointer adjustment between the two
    // classes.
    OrvServerReq* req = static_cast<OrvServerReq*>(static_cast<OrvRefCounted*>(ctx));
    refcount::reffed_ptr<OrvServer> server;
    // The server is looked up by the request's handle. Once it has been removed the lookup fails
    // and the request goes unanswered; while it is found, the local reference keeps it alive
    // through the echo.
    if (OrvServerMgr::FindServer(req->Header()->handle(), &server) == kOrvErrNone) {
      EXPECT_EQ(server->ProcessEchoReq(req), kOrvErrNone);
    }
  }

  std::mutex mutex_;
  std::mt19937_64 rng_{12345};
  refcount::reffed_ptr<OrvWorker> answer_worker_;
  uint64_t max_delay_ns_ = 0;
  std::vector<refcount::reffed_ptr<OrvTimer>> timers_;
  std::vector<refcount::reffed_ptr<OrvServerReq>> held_;
};

class RequestTest : public MsgTest {
 protected:
  void SetUp() override {
    MsgTest::SetUp();
    server_.reset(new LaterServer(), refcount::kAdoptRef);
    ASSERT_EQ(OrvServerMgr::AddServer(server_.get()), kOrvErrNone);
  }
  void TearDown() override {
    // Answers are disarmed before the server is removed and released, and all of that happens
    // before the base class takes down the environment they use.
    server_->CancelAnswers();
    OrvServerMgr::RemoveServer(server_.get());
    server_ = nullptr;
    MsgTest::TearDown();
  }
  refcount::reffed_ptr<LaterServer> server_;
};

// Counts completions per request; the cookie is the request's index.
struct Completions {
  // Both vectors get their final size here, because atomics cannot be moved and the vectors could
  // not grow later.
  explicit Completions(size_t n) : count(n), err(n) {}
  static void Callback(OrvReq*, const OrvResp* resp, void* cookie) {
    auto* slot = static_cast<std::pair<Completions*, size_t>*>(cookie);
    // The slot is filled in before total is raised, so a thread that sees total reach the expected
    // number can read finished errors and counts.
    slot->first->err[slot->second].store(resp->Err());
    slot->first->count[slot->second].fetch_add(1);
    slot->first->total.fetch_add(1);
  }
  std::vector<std::atomic<int>> count;
  std::vector<std::atomic<OrvErr>> err;
  std::atomic<size_t> total{0};
};

TEST_F(RequestTest, TwoPendingRequestsCompleteByTheirOwnResponses) {
  std::vector<uint8_t> a = test::Pattern(10, 1);
  std::vector<uint8_t> b = test::Pattern(20, 2);
  struct Got {
    std::vector<uint8_t> bytes;
    int calls = 0;
  } got_a, got_b;
  OrvReqCallback keep = [](OrvReq*, const OrvResp* resp, void* cookie) {
    Got* g = static_cast<Got*>(cookie);
    g->bytes = test::EchoBytes(resp);
    ++g->calls;
  };
  OrvReq req_a, req_b;
  test::BuildEcho(&req_a, server_->handle(), a);
  test::BuildEcho(&req_b, server_->handle(), b);
  ASSERT_EQ(Shared()->SendRequest(&req_a, keep, &got_a), kOrvErrNone);
  ASSERT_EQ(Shared()->SendRequest(&req_b, keep, &got_b), kOrvErrNone);
  EXPECT_NE(req_a.ReqId(), req_b.ReqId());
  ASSERT_EQ(server_->held(), 2u);
  // The second request is answered first, so matching responses by order of sending would swap the
  // two patterns, which differ in length and seed.
  server_->AnswerHeldNewestFirst();
  EXPECT_EQ(got_a.bytes, a);
  EXPECT_EQ(got_b.bytes, b);
  EXPECT_EQ(got_a.calls, 1);
  EXPECT_EQ(got_b.calls, 1);
  // Completed requests ignore a cancellation.
  req_a.Cancel(kOrvErrCancelled);
  EXPECT_EQ(got_a.calls, 1);
}

TEST_F(RequestTest, DestroyedPendingRequestLeavesNothingBehind) {
  // The counter is declared outside the block so that a stray callback would still write to a live
  // variable and be noticed.
  int calls = 0;
  OrvReqCallback count = [](OrvReq*, const OrvResp*, void* cookie) { ++*static_cast<int*>(cookie); };
  {
    auto req = std::make_unique<OrvReq>();
    test::BuildEcho(req.get(), server_->handle(), test::Pattern(4));
    ASSERT_EQ(Shared()->SendRequest(req.get(), count, &calls), kOrvErrNone);
  }
  // The answer finds no pending request: the destroyed one left the list.
  server_->AnswerHeldNewestFirst();
  EXPECT_EQ(calls, 0);
}

TEST_F(RequestTest, ResponseAndCancellationRaceToOneCompletion) {
  constexpr size_t kRounds = 300;
  for (size_t i = 0; i < kRounds; ++i) {
    Completions done(1);
    std::pair<Completions*, size_t> slot{&done, 0};
    OrvReq req;
    test::BuildEcho(&req, server_->handle(), test::Pattern(4));
    ASSERT_EQ(Shared()->SendRequest(&req, Completions::Callback, &slot), kOrvErrNone);
    // Either side may win: the callback then sees kOrvErrNone from the answer or the
    // kOrvErrTimeout given to Cancel. The answer thread empties the held list in both cases, so
    // the next round starts with only its own request.
    std::thread answer([&] { server_->AnswerHeldNewestFirst(); });
    req.Cancel(kOrvErrTimeout);
    // Joining before the check lets a second completion from the answer thread show up in the
    // count, and keeps req, slot and done alive while that thread may use them.
    answer.join();
    ASSERT_EQ(done.count[0].load(), 1) << i;
    OrvErr err = done.err[0].load();
    EXPECT_TRUE(err == kOrvErrNone || err == kOrvErrTimeout) << err;
  }
}

TEST_F(RequestTest, SyncWaitWithoutTimeoutWaitsForTheResponse) {
  std::thread answer([&] {
    // The main thread blocks in the synchronous send, so the answer needs its own thread. It must
    // wait for the request to arrive: answering an empty list would do nothing, and the send has
    // no deadline to end it.
    ASSERT_TRUE(test::WaitUntil([&] { return server_->held() == 1; }));
    server_->AnswerHeldNewestFirst();
  });
  OrvReq req;
  std::vector<uint8_t> bytes = test::Pattern(12);
  test::BuildEcho(&req, server_->handle(), bytes);
  OrvResp resp;
  EXPECT_EQ(Shared()->SendSyncRequest(&req, &resp, 0), kOrvErrNone);
  EXPECT_EQ(test::EchoBytes(&resp), bytes);
  answer.join();
}

// Many clients, a deadline of 2 ms and answers at random delays of up to 4 ms: every request
// ends exactly once, with its own echo or with 16.
TEST_F(RequestTest, StressAnswersAroundTheDeadline) {
  auto answer_worker = NewWorker("LateAnswers");
  server_->AnswerLater(answer_worker.get(), 4000000);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 150;
  constexpr uint64_t kDeadlineNs = 2000000;
  std::atomic<int> answered{0};
  std::atomic<int> timed_out{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        OrvReq req;
        // Lengths run from 8 to 47 bytes and the seed varies with thread and index, so a
        // neighbouring request's echo would not match. The largest seed is 3 * 31 + 149 = 242,
        // which fits in a byte.
        std::vector<uint8_t> bytes = test::Pattern(8 + i % 40, static_cast<uint8_t>(t * 31 + i));
        test::BuildEcho(&req, server_->handle(), bytes);
        OrvResp resp;
        OrvErr err = Shared()->SendSyncRequest(&req, &resp, kDeadlineNs);
        if (err == kOrvErrNone) {
          EXPECT_EQ(test::EchoBytes(&resp), bytes);
          ++answered;
        } else {
          EXPECT_EQ(err, kOrvErrTimeout);
          // A timed-out request leaves the response empty. The request is destroyed at the end of
          // this iteration, while its answer may still be on the way.
          EXPECT_EQ(resp.Header(), nullptr);
          ++timed_out;
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  // The split between the two outcomes depends on timing, so only the sum is fixed: 4 * 150 = 600.
  EXPECT_EQ(answered + timed_out, kThreads * kPerThread);

  // The same through the asynchronous monitor, whose callbacks are counted one by one.
  constexpr size_t kAsync = kThreads * kPerThread;
  // These containers are declared outside the monitor's scope so that they outlive it. They have
  // their full size from the start, which keeps the cookie addresses valid and lets the threads
  // fill separate elements without a lock.
  Completions done(kAsync);
  std::vector<std::pair<Completions*, size_t>> slots(kAsync);
  std::vector<std::unique_ptr<OrvReq>> reqs(kAsync);
  auto callback_worker = NewWorker("AsyncCallbacks");
  {
    OrvReqAsyncMonitor monitor;
    ASSERT_EQ(monitor.Init(callback_worker.get()), kOrvErrNone);
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // Each thread owns a separate block of indices: t = 2 and i = 5 give 305, inside the
          // third thread's range of 300 to 449.
          size_t n = static_cast<size_t>(t * kPerThread + i);
          slots[n] = {&done, n};
          reqs[n] = std::make_unique<OrvReq>();
          test::BuildEcho(reqs[n].get(), server_->handle(), test::Pattern(8));
          // A null worker here leaves the callback to the worker given to Init.
          EXPECT_EQ(monitor.Send(Shared(), reqs[n].get(), Completions::Callback, &slots[n], nullptr, kDeadlineNs),
                    kOrvErrNone);
        }
      });
    }
    for (auto& th : threads) {
      th.join();
    }
    ASSERT_TRUE(test::WaitUntil([&] { return done.total.load() == kAsync; }, std::chrono::seconds(60)));
  }
  for (size_t n = 0; n < kAsync; ++n) {
    ASSERT_EQ(done.count[n].load(), 1) << n;
    OrvErr err = done.err[n].load();
    EXPECT_TRUE(err == kOrvErrNone || err == kOrvErrTimeout) << err;
  }
  // Timers are disarmed before their worker stops, so that none is left aimed at a stopped worker.
  server_->CancelAnswers();
  answer_worker->Stop();
  callback_worker->Stop();
}

TEST_F(RequestTest, MonitorDeadlinesCancelAllAndDrainingDeinit) {
  auto worker = NewWorker("MonitorCallbacks");
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<OrvErr> err{static_cast<OrvErr>(99)};  // no code: not yet answered
    std::atomic<bool> on_worker{false};
    OrvThreadWorker* worker;
  };
  OrvReqCallback record = [](OrvReq*, const OrvResp* resp, void* cookie) {
    Seen* s = static_cast<Seen*>(cookie);
    // The call count is raised last, so a test that has seen calls reach 1 can read the other two
    // fields.
    s->on_worker = s->worker->IsCurrentThread();
    s->err.store(resp->Err());
    ++s->calls;
  };
  OrvReqAsyncMonitor monitor;
  OrvReq early;
  test::BuildEcho(&early, server_->handle(), test::Pattern(4));
  Seen early_seen;
  early_seen.worker = worker.get();
  EXPECT_EQ(monitor.Send(Shared(), &early, record, &early_seen, nullptr, 0), kOrvErrNotAvailable);
  ASSERT_EQ(monitor.Init(worker.get()), kOrvErrNone);
  EXPECT_EQ(monitor.Init(worker.get()), kOrvErrExists);

  // A deadline passes: 16 on the worker.
  OrvReq timed;
  test::BuildEcho(&timed, server_->handle(), test::Pattern(4));
  Seen timed_seen;
  timed_seen.worker = worker.get();
  // The server only holds this request, so nothing but the 3 ms deadline can end it.
  ASSERT_EQ(monitor.Send(Shared(), &timed, record, &timed_seen, nullptr, 3000000), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return timed_seen.calls.load() == 1; }));
  EXPECT_EQ(timed_seen.err.load(), kOrvErrTimeout);
  EXPECT_TRUE(timed_seen.on_worker.load());

  // No deadline: only CancelAll ends it, with 10, once.
  OrvReq open;
  test::BuildEcho(&open, server_->handle(), test::Pattern(4));
  Seen open_seen;
  open_seen.worker = worker.get();
  ASSERT_EQ(monitor.Send(Shared(), &open, record, &open_seen, nullptr, 0), kOrvErrNone);
  monitor.CancelAll();
  ASSERT_TRUE(test::WaitUntil([&] { return open_seen.calls.load() == 1; }));
  EXPECT_EQ(open_seen.err.load(), kOrvErrCancelled);
  // Nothing is pending any more, so this call covers the empty case.
  monitor.CancelAll();

  // An answer arrives: the response, on the worker.
  OrvReq answered;
  std::vector<uint8_t> bytes = test::Pattern(9);
  test::BuildEcho(&answered, server_->handle(), bytes);
  Seen answered_seen;
  answered_seen.worker = worker.get();
  ASSERT_EQ(monitor.Send(Shared(), &answered, record, &answered_seen, nullptr, 0), kOrvErrNone);
  // The server still holds the timed-out and the cancelled request and answers them here as well,
  // although both have already completed.
  server_->AnswerHeldNewestFirst();
  ASSERT_TRUE(test::WaitUntil([&] { return answered_seen.calls.load() == 1; }));
  EXPECT_EQ(answered_seen.err.load(), kOrvErrNone);

  // Deinit completes what is pending and returns only once its callbacks have run.
  std::vector<std::unique_ptr<OrvReq>> pending;
  // The vector is created at its final size because the address of each element serves as a
  // cookie.
  std::vector<Seen> pending_seen(20);
  for (Seen& s : pending_seen) {
    s.worker = worker.get();
    pending.push_back(std::make_unique<OrvReq>());
    test::BuildEcho(pending.back().get(), server_->handle(), test::Pattern(4));
    ASSERT_EQ(monitor.Send(Shared(), pending.back().get(), record, &s, nullptr, 0), kOrvErrNone);
  }
  monitor.Deinit();
  for (Seen& s : pending_seen) {
    EXPECT_EQ(s.calls.load(), 1);
    EXPECT_EQ(s.err.load(), kOrvErrCancelled);
  }
  EXPECT_EQ(monitor.Send(Shared(), &early, record, &early_seen, nullptr, 0), kOrvErrNotAvailable);
  EXPECT_EQ(early_seen.calls.load(), 0);
  // The worker stops only after Deinit, which waits for callbacks that run on it.
  worker->Stop();
}

// A completion that a stopped worker discards unrun releases its record, which holds the item:
// the record may go at once, and the monitor is left with nothing pending.
TEST_F(RequestTest, MonitorCompletionDiscardedByAStoppedWorkerMayFreeItsRecord) {
  auto stopping = NewWorker("MonitorStopping");
  // This item occupies the worker until a stop is requested, so the completion queued behind it
  // cannot run before Stop.
  ASSERT_EQ(stopping->Enqueue(
                [](void* w) {
                  while (!static_cast<OrvThreadWorker*>(w)->StopRequested()) {
                    std::this_thread::yield();
                  }
                },
                stopping.get()),
            kOrvErrNone);
  OrvReqAsyncMonitor monitor;
  // The monitor has no worker of its own here; Send names the one to use.
  ASSERT_EQ(monitor.Init(nullptr), kOrvErrNone);
  int calls = 0;
  OrvReqCallback count = [](OrvReq*, const OrvResp*, void* cookie) { ++*static_cast<int*>(cookie); };
  OrvReq req;
  test::BuildEcho(&req, server_->handle(), test::Pattern(4));
  ASSERT_EQ(monitor.Send(Shared(), &req, count, &calls, stopping.get(), 0), kOrvErrNone);
  ASSERT_EQ(server_->held(), 1u);
  // The loopback answers inline: the completion is queued behind the blocking item.
  server_->AnswerHeldNewestFirst();
  // The capture must exist before Stop, since the message is logged while the worker shuts down.
  test::LogCapture log;
  stopping->Stop();
  EXPECT_EQ(log.Count("Asynchronous request completion discarded by a stopped worker."), 1);
  EXPECT_EQ(calls, 0);
  // Deinit waits for outstanding completions, so it returns only if the discarded one no longer
  // counts as pending.
  monitor.Deinit();
}

TEST_F(RequestTest, MonitorSendFailureRunsNoCallback) {
  OrvReqAsyncMonitor monitor;
  ASSERT_EQ(monitor.Init(nullptr), kOrvErrNone);
  Shared()->Disconnect();
  int calls = 0;
  OrvReqCallback count = [](OrvReq*, const OrvResp*, void* cookie) { ++*static_cast<int*>(cookie); };
  OrvReq req;
  test::BuildEcho(&req, server_->handle(), test::Pattern(4));
  EXPECT_EQ(monitor.Send(Shared(), &req, count, &calls, nullptr, 1000000), kOrvErrIo);
  // Deinit comes before the check because it would complete a request left pending by the failed
  // send, and the callback would then be counted.
  monitor.Deinit();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orv
