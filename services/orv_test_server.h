// The "Test Services" server, through which a host-side tool measures the running framework:
// sleep, timer and work-scheduling latencies, transport stress and bandwidth runs, and the
// profiling of primitive operations (request type 26).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_timer.h"
#include "core/orv_vector.h"
#include "core/orv_worker.h"
#include "msg/orv_server.h"
#include "services/orv_profiling.h"
#include "services/orv_test_transport.h"

namespace orv {

// Start and Stop on the start-up thread; its requests, profiling and bandwidth runs and test
// session ends run on the server manager's worker (the default worker), session tests on their
// session's worker and stress loops on the server's stress worker.
class OrvTestServer : public OrvServer {
 public:
  static constexpr uint32_t kMipsMax = 0xffffffff;
  // Stress and bandwidth packets above this are refused with kOrvErrInvalidArg: no transport
  // carries a message beyond its reassembly limit.
  static constexpr uint32_t kMaxPacketSize = 1024 * 1024;
  // A sleep, timer or work-scheduling test keeps one 8-byte time per repetition (one more for the
  // recurring timer) while it runs; a request asking for more memory than this is refused with
  // kOrvErrInvalidArg: 1,048,575 repetitions at most.
  static constexpr uint64_t kMaxTestSampleBytes = 8 * 1024 * 1024;
  static constexpr char kHighPriorityWorkerName[] = "OrvTestHiPrio";
  static constexpr char kStressWorkerName[] = "OrvTestStress";

  OrvTestServer() : OrvServer(&kOrvTestServerUuid) { SetName("Test Services"); }
  // Cancels every test, then stops the stress worker.
  ~OrvTestServer() override;

  // Creates and registers the server; on failure nothing stays registered.
  static OrvErr Start();
  // Cancels every test and unregisters and drops the server; nothing without one.
  static void Stop();

  // Votes the processor performance: kMipsMax asks for the highest, 0 withdraws. A platform
  // without the vote returns kOrvErrUnsupported.
  static OrvErr PlatformSetMips(unsigned int mips);

  OrvErr ProcessReq(OrvServerReq* req) override;

  // The environment of one sleep, timer or work-scheduling test.
  class TestSession : public OrvRefCounted {
   public:
    explicit TestSession(refcount::reffed_ptr<OrvServerReq> req) : req_(std::move(req)) {}
    virtual refcount::reffed_ptr<OrvWorker> GetSessionWorker() = 0;
    refcount::reffed_ptr<OrvServerReq> GetSessionServerReq() { return req_; }
    bool valid() const { return valid_; }

   protected:
    refcount::reffed_ptr<OrvServerReq> req_;
    bool valid_ = false;
  };

  // A thread worker of its own; going away waits until it is idle, then stops it (from another
  // thread when it goes on its own).
  class HighPriorityWorker : public OrvRefCounted {
   public:
    HighPriorityWorker();
    ~HighPriorityWorker() override { OrvStopTestWorker(std::move(worker_), true); }
    OrvThreadWorker* worker() const { return worker_.get(); }

   private:
    refcount::reffed_ptr<OrvThreadWorker> worker_;
  };

  // Runs its test on the default worker.
  class DefaultTestSession : public TestSession {
   public:
    explicit DefaultTestSession(refcount::reffed_ptr<OrvServerReq> req);
    refcount::reffed_ptr<OrvWorker> GetSessionWorker() override { return worker_; }

   private:
    refcount::reffed_ptr<OrvWorker> worker_;
  };

  // Runs its test on an "OrvTestHiPrio" thread with the processor voted to its highest
  // performance.
  class LowNoiseTestSession : public TestSession {
   public:
    explicit LowNoiseTestSession(refcount::reffed_ptr<OrvServerReq> req);
    ~LowNoiseTestSession() override;
    refcount::reffed_ptr<OrvWorker> GetSessionWorker() override {
      return refcount::reffed_ptr<OrvWorker>(hp_worker_->worker());
    }

   private:
    refcount::reffed_ptr<HighPriorityWorker> hp_worker_;
  };

  // The state of the running session test. Its steps run one at a time on the session's worker;
  // `timer_` and the current-context test are under session_mutex_.
  class TimerTestContext : public OrvRefCounted {
   public:
    TimerTestContext(OrvTestServer* server, refcount::reffed_ptr<OrvServerReq> req)
        : server_(server), req_(std::move(req)) {}
    ~TimerTestContext() override;

    OrvTestServer* const server_;  // reached only while this is the current context
    refcount::reffed_ptr<OrvServerReq> req_;
    uint32_t period_ns_ = 0;
    uint32_t repetitions_ = 0;
    refcount::reffed_ptr<OrvTimer> timer_ ORV_GUARDED_BY(session_mutex_);
    uint32_t index_ = 0;
    OrvVector<uint64_t, kOrvHeapMain> samples_;
    OrvVector<uint64_t, kOrvHeapMain> timestamps_;
    // Set once the context is no longer current; a running sleep loop ends at its next look.
    std::atomic<bool> cancelled_{false};
  };

  // One requested stress run.
  class TransportStressTestContext : public OrvRefCounted {
   public:
    static std::atomic<uint32_t> id_counter;

    uint32_t id_ = 0;
    refcount::reffed_ptr<OrvTransportServer> transport_;
    std::atomic<bool> cancelled_{false};
    // Set once the request has been answered: no test message goes before the answer.
    std::atomic<bool> answered_{false};
    uint64_t start_ns_ = 0;
    uint64_t stop_ns_ = 0;
    uint32_t packet_size_ = 0;
    uint32_t interval_ms_ = 0;
  };

  static refcount::reffed_ptr<OrvTestServer> test_server_;

  // Guards the current test session, the current timer-test context (both shared between the
  // default worker and "OrvTestHiPrio"), the bandwidth producer and consumer, and each context's
  // timer.
  static constinit OrvMutex session_mutex_;
  static refcount::reffed_ptr<TestSession> test_session_ ORV_GUARDED_BY(session_mutex_);
  static refcount::reffed_ptr<TimerTestContext> timer_ctx_ ORV_GUARDED_BY(session_mutex_);

 private:
  struct SessionStep;

  OrvErr ProcessTestReq(OrvServerReq* req);
  OrvErr SendSimpleResponse(OrvServerReq* req, OrvErr code);
  OrvErr CancelAllTests() ORV_EXCLUDES(session_mutex_, stress_mutex_);

  // Session tests.
  // Instructions 3 to 6 once their parameters are logged: opens the session and starts the test.
  OrvErr StartSessionTest(OrvServerReq* req, uint32_t type, uint32_t period_ns, uint32_t repetitions,
                          bool reduce_noise) ORV_EXCLUDES(session_mutex_);
  // Arms (or re-arms) the context's timer on `worker`; the timer holds a reference to the context.
  static OrvErr ArmTimer(TimerTestContext* ctx, OrvTimer::Type type, OrvWorker* worker) ORV_REQUIRES(session_mutex_);
  static void RunSleepTestInWorker(SessionStep* step);
  static void RunOneShotTimerTestInWorker(void* ctx);
  static void RunRecurringTimerTestInWorker(void* ctx);
  static void RunWorkSchedulingTestInWorker(SessionStep* step);
  // One step of the one-shot timer or the work-scheduling test: its sample, then the report or
  // the next arming or queuing.
  static void TakeLatencySample(TimerTestContext* ctx, bool one_shot) ORV_EXCLUDES(session_mutex_);
  // The server and session of `ctx` while it is the current context; false (nothing taken)
  // once it has been cancelled or replaced.
  static bool TakeCurrent(TimerTestContext* ctx, refcount::reffed_ptr<OrvTestServer>* server,
                          refcount::reffed_ptr<TestSession>* session) ORV_EXCLUDES(session_mutex_);
  void SendLatencyReport(TimerTestContext* ctx, uint32_t result_type);
  void SendJitterReport(TimerTestContext* ctx);
  // Drops `ctx` as the current context (when it still is) and queues the end of `session`.
  void EndTest(TimerTestContext* ctx, bool drop_ctx, refcount::reffed_ptr<TestSession> session)
      ORV_EXCLUDES(session_mutex_);
  void QueueSessionEnd(refcount::reffed_ptr<TestSession> session);
  // A step's re-arm or re-queue failed: answers the context's request, which ends the session.
  void FailStep(TimerTestContext* ctx, const char* log, OrvErr err);

  // Stress tests.
  OrvErr StartTransportStressTest(OrvTransportServer* transport, const OrvTestStartTransportStressTest* instr,
                                  OrvServerReq* req) ORV_EXCLUDES(stress_mutex_);
  refcount::reffed_ptr<TransportStressTestContext> FindTransportStressTestContext(uint32_t id)
      ORV_EXCLUDES(stress_mutex_);
  void RemoveTransportStressTestContext(uint32_t id) ORV_EXCLUDES(stress_mutex_);
  struct StressRun;
  static void RunTransportStressTestInWorker(StressRun* run);

  // Profiling and bandwidth runs, on the server's worker.
  struct ReqRun;
  static void RunProfilingTestInWorker(ReqRun* run);
  static void RunTransportBandwidthTestInWorker(ReqRun* run);
  void RunTransportBandwidthTest(OrvServerReq* req);

  // Guards the stress-test list.
  OrvMutex stress_mutex_;
  OrvVector<refcount::reffed_ptr<TransportStressTestContext>, kOrvHeapMain> stress_tests_ ORV_GUARDED_BY(stress_mutex_);
  refcount::reffed_ptr<OrvThreadWorker> stress_worker_ ORV_GUARDED_BY(stress_mutex_);
  refcount::reffed_ptr<OrvTestTransportProducer> producer_ ORV_GUARDED_BY(session_mutex_);
  refcount::reffed_ptr<OrvTestTransportConsumer> consumer_ ORV_GUARDED_BY(session_mutex_);
};

}  // namespace orv
