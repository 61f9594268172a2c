#include "services/orv_test_server.h"

#include <utility>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_time.h"
#include "core/orv_work.h"
#include "msg/orv_channel_names.h"
#include "msg/orv_owned_server.h"
#include "msg/orv_server_mgr.h"
#include "msg/orv_transport_client.h"
#include "msg/orv_tx_msg.h"
#include "services/orv_test_stats.h"

namespace orv {

refcount::reffed_ptr<OrvTestServer> OrvTestServer::test_server_;
constinit OrvMutex OrvTestServer::session_mutex_;
refcount::reffed_ptr<OrvTestServer::TestSession> OrvTestServer::test_session_;
refcount::reffed_ptr<OrvTestServer::TimerTestContext> OrvTestServer::timer_ctx_;
std::atomic<uint32_t> OrvTestServer::TransportStressTestContext::id_counter{0};

namespace {

constexpr uint32_t kInstrCancelAll = 1;
constexpr uint32_t kInstrStress = 2;
constexpr uint32_t kInstrSleep = 3;
constexpr uint32_t kInstrOneShot = 4;
constexpr uint32_t kInstrRecurring = 5;
constexpr uint32_t kInstrWorkScheduling = 6;
constexpr uint32_t kInstrProfiling = 7;
constexpr uint32_t kInstrBandwidth = 8;

constexpr uint32_t kResultSleep = 1;
constexpr uint32_t kResultOneShot = 2;
constexpr uint32_t kResultRecurring = 3;
constexpr uint32_t kResultWorkScheduling = 4;
constexpr uint32_t kResultProfiling = 5;
constexpr uint32_t kResultBandwidth = 6;

constexpr uint64_t kNsPerMs = 1000000;

const char* YesNo(bool b) { return b ? "true" : "false"; }

// The parameters of instructions 3 to 6 (no period for work scheduling).
struct SessionParams {
  uint32_t period_ns = 0;
  uint32_t repetitions = 0;
  bool reduce_noise = false;
};

// False when the request names the instruction without its table.
bool ReadSessionParams(const OrvMsgTestReq* msg, uint32_t type, SessionParams* out) {
  switch (type) {
    case kInstrSleep:
      if (const auto* t = msg->testInstruction_as_StartSleepTest()) {
        *out = {t->sleepTimeNs(), t->repetitionCount(), t->reduceNoise()};
        return true;
      }
      return false;
    case kInstrOneShot:
      if (const auto* t = msg->testInstruction_as_StartOneShotTimerTest()) {
        *out = {t->timerPeriodNs(), t->repetitionCount(), t->reduceNoise()};
        return true;
      }
      return false;
    case kInstrRecurring:
      if (const auto* t = msg->testInstruction_as_StartRecurringTimerTest()) {
        *out = {t->timerPeriodNs(), t->repetitionCount(), t->reduceNoise()};
        return true;
      }
      return false;
    default:
      if (const auto* t = msg->testInstruction_as_StartWorkSchedulingTest()) {
        *out = {0, t->repetitionCount(), t->reduceNoise()};
        return true;
      }
      return false;
  }
}

void LogSessionParams(uint32_t type, const SessionParams& p) {
  static constexpr struct {
    const char* title;
    const char* period;  // null: the test has none
  } kLines[] = {{"Starting sleep test w/ parameters:", "sleep time"},
                {"Starting one shot timer test w/ parameters:", "timer period"},
                {"Starting recurring timer test w/ parameters:", "timer period"},
                {"Starting work scheduling test w/ parameters:", nullptr}};
  if (!OrvLogEnabled(ANDROID_LOG_INFO)) {
    return;
  }
  const auto& lines = kLines[type - kInstrSleep];
  ORV_LOGI("%s", lines.title);
  if (lines.period != nullptr) {
    ORV_LOGI(" - %s: %u ns", lines.period, p.period_ns);
  }
  ORV_LOGI(" - repetition count: %u times", p.repetitions);
  ORV_LOGI(" - reduce noise: %s", YesNo(p.reduce_noise));
}

// A test response around one result table: `build` creates the table in the payload's builder
// and returns its offset.
template <class Build>
OrvErr SendTestResp(OrvServer* server, OrvServerReq* req, uint32_t result_type, OrvErr header_err, Build build) {
  OrvFbb<OrvMsgTestRespBuilder> payload;
  flatbuffers::Offset<void> result = build(payload.Fbb());
  OrvMsgTestRespBuilder* t = payload.Table();
  t->add_testResult_type(static_cast<OrvTestResult>(result_type));
  t->add_testResult(result);
  OrvServerResp resp;
  resp.SetRespType(kOrvReqTypeTest);
  resp.SetErr(header_err);
  OrvErr err = resp.SetPayload(&payload);
  if (err != kOrvErrNone) {
    return err;
  }
  return server->SendResp(req, &resp);
}

flatbuffers::Offset<void> LatencyTable(flatbuffers::FlatBufferBuilder& fbb, const uint32_t p[6]) {
  auto latency = CreateOrvTestLatencyDistribution(fbb, p[0], p[1], p[2], p[3], p[4], p[5]);
  return CreateOrvTestLatencyResult(fbb, latency).Union();
}

}  // namespace

// The work payload of a profiling or bandwidth run.
struct OrvTestServer::ReqRun : public OrvWorkData {
  ReqRun(refcount::reffed_ptr<OrvTestServer> server, refcount::reffed_ptr<OrvServerReq> req)
      : server_(std::move(server)), req_(std::move(req)) {}
  void Clone(OrvWorkData* dst) const override { new (dst) ReqRun(server_, req_); }
  refcount::reffed_ptr<OrvTestServer> server_;
  refcount::reffed_ptr<OrvServerReq> req_;
};

// Sessions.

OrvTestServer::HighPriorityWorker::HighPriorityWorker() {
  OrvThreadAttributes attrs{8, 1};
  OrvErr err = OrvWorkMgr::inst_ != nullptr
                   ? OrvWorkMgr::inst_->CreateThreadWorker(kHighPriorityWorkerName, kOrvHeapLowPower, &attrs, &worker_)
                   : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to create a ORV test server high priority worker, err = %d.", static_cast<int>(err));
  }
}

OrvTestServer::DefaultTestSession::DefaultTestSession(refcount::reffed_ptr<OrvServerReq> req)
    : TestSession(std::move(req)) {
  valid_ = OrvWorkMgr::inst_ != nullptr && OrvWorkMgr::inst_->GetDefaultWorker(&worker_) == kOrvErrNone;
}

OrvTestServer::LowNoiseTestSession::LowNoiseTestSession(refcount::reffed_ptr<OrvServerReq> req)
    : TestSession(std::move(req)) {
  hp_worker_ = OrvMakeReffed<HighPriorityWorker>(kOrvHeapMain);
  valid_ = hp_worker_ && hp_worker_->worker() != nullptr;
  if (valid_) {
    // A platform without the vote still runs the test, only noisier.
    (void)PlatformSetMips(kMipsMax);
  }
}

OrvTestServer::LowNoiseTestSession::~LowNoiseTestSession() {
  if (valid_) {
    (void)PlatformSetMips(0);  // as above
  }
}

// Whoever dropped the context as current took its timer and cancelled it; a context that never
// became current may still hold one. The last reference may go under the timer mutex (a
// cancelled timer drops its reference there), so this takes no lock: no one else holds it.
OrvTestServer::TimerTestContext::~TimerTestContext() ORV_NO_THREAD_SAFETY_ANALYSIS {
  if (timer_) {
    timer_->Cancel();
  }
}

// Server.

OrvTestServer::~OrvTestServer() {
  (void)CancelAllTests();  // always 0
  refcount::reffed_ptr<OrvThreadWorker> stress_worker;
  {
    OrvLockGuard lock(stress_mutex_);
    stress_worker = std::move(stress_worker_);
  }
  OrvStopTestWorker(std::move(stress_worker), false);
}

OrvErr OrvTestServer::Start() {
  auto server = OrvMakeReffed<OrvTestServer>(kOrvHeapMain);
  if (!server) {
    ORV_LOGE("Failed to create a ORV test server, err = %d.", static_cast<int>(kOrvErrNoMem));
    return kOrvErrNoMem;
  }
  OrvErr err = OrvAddOwnedServer(&test_server_, std::move(server));
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to add ORV test server to server manager, err = %d.", static_cast<int>(err));
    return err;
  }
  ORV_LOGI("ORV test server online.");
  return kOrvErrNone;
}

void OrvTestServer::Stop() {
  if (test_server_) {
    // Runs ahead of the destruction, which a queued test step may delay: a stress loop without
    // stop time must not outlive the framework.
    (void)test_server_->CancelAllTests();  // always 0
  }
  OrvRemoveOwnedServer(&test_server_);
}

OrvErr OrvTestServer::ProcessReq(OrvServerReq* req) {
  if (req->Header()->req_type() == kOrvReqTypeTest) {
    return ProcessTestReq(req);
  }
  return OrvServer::ProcessReq(req);
}

OrvErr OrvTestServer::SendSimpleResponse(OrvServerReq* req, OrvErr code) {
  refcount::reffed_ptr<TestSession> session;
  {
    OrvLockGuard lock(session_mutex_);
    if (test_session_ && test_session_->GetSessionServerReq().get() == req) {
      session = test_session_;
    }
  }
  if (session) {
    QueueSessionEnd(std::move(session));
  }
  OrvServerResp resp;
  resp.SetRespType(kOrvReqTypeTest);
  resp.SetErr(code);
  return SendResp(req, &resp);
}

OrvErr OrvTestServer::ProcessTestReq(OrvServerReq* req) {
  const OrvMsgTestReq* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return SendSimpleResponse(req, err);
  }
  uint32_t type = static_cast<uint32_t>(msg->testInstruction_type());
  if (type < kInstrCancelAll || type > kInstrBandwidth) {
    ORV_LOGE("Unhandled test command: %d", static_cast<int>(type));
    return SendSimpleResponse(req, kOrvErrUnsupported);
  }
  switch (type) {
    case kInstrCancelAll:
      return SendSimpleResponse(req, CancelAllTests());
    case kInstrStress: {
      const auto* instr = msg->testInstruction_as_StartTransportStressTest();
      if (instr == nullptr) {
        break;
      }
      return StartTransportStressTest(req->Transport(), instr, req);
    }
    case kInstrSleep:
    case kInstrOneShot:
    case kInstrRecurring:
    case kInstrWorkScheduling: {
      SessionParams params;
      if (!ReadSessionParams(msg, type, &params)) {
        break;
      }
      LogSessionParams(type, params);
      return StartSessionTest(req, type, params.period_ns, params.repetitions, params.reduce_noise);
    }
    case kInstrProfiling:
    case kInstrBandwidth: {
      if (type == kInstrBandwidth && msg->testInstruction_as_StartTransportBandwidthTest() == nullptr) {
        break;
      }
      refcount::reffed_ptr<OrvWorker> w = worker();
      if (!w) {
        return kOrvErrNotAvailable;
      }
      ReqRun run{refcount::reffed_ptr<OrvTestServer>(this), refcount::reffed_ptr<OrvServerReq>(req)};
      return type == kInstrProfiling ? w->EnqueueClone<&RunProfilingTestInWorker>(run)
                                     : w->EnqueueClone<&RunTransportBandwidthTestInWorker>(run);
    }
    default:
      break;
  }
  // An instruction with parameters named without its table.
  ORV_LOGE("Test command %d without its parameters.", static_cast<int>(type));
  return SendSimpleResponse(req, kOrvErrMsg);
}

OrvErr OrvTestServer::CancelAllTests() {
  ORV_LOGI("Canceling all tests.");
  {
    OrvLockGuard lock(stress_mutex_);
    for (unsigned long i = 0; i < stress_tests_.size(); ++i) {
      stress_tests_[i]->cancelled_.store(true);
    }
    stress_tests_.clear();
  }
  refcount::reffed_ptr<TimerTestContext> ctx;
  refcount::reffed_ptr<OrvTestTransportProducer> producer;
  refcount::reffed_ptr<OrvTestTransportConsumer> consumer;
  refcount::reffed_ptr<TestSession> session;
  refcount::reffed_ptr<OrvTimer> timer;
  {
    OrvLockGuard lock(session_mutex_);
    ctx = std::move(timer_ctx_);
    if (ctx) {
      ctx->cancelled_.store(true);
      timer = std::move(ctx->timer_);
    }
    producer = std::move(producer_);
    consumer = std::move(consumer_);
    session = std::move(test_session_);
  }
  // Released outside the lock: a low-noise session's end waits for its thread, whose step may be
  // about to take the lock.
  if (timer) {
    timer->Cancel();
  }
  (void)PlatformSetMips(0);  // nothing may have been voted
  return kOrvErrNone;
}

// Session tests.

struct OrvTestServer::SessionStep : public OrvWorkData {
  explicit SessionStep(refcount::reffed_ptr<TimerTestContext> ctx) : ctx_(std::move(ctx)) {}
  void Clone(OrvWorkData* dst) const override { new (dst) SessionStep(ctx_); }
  refcount::reffed_ptr<TimerTestContext> ctx_;
};

namespace {

// The queued end of a test session: drops it when it is still the current one.
struct SessionEnd : public OrvWorkData {
  explicit SessionEnd(refcount::reffed_ptr<OrvTestServer::TestSession> session) : session_(std::move(session)) {}
  void Clone(OrvWorkData* dst) const override { new (dst) SessionEnd(session_); }
  refcount::reffed_ptr<OrvTestServer::TestSession> session_;
};

void EndSession(SessionEnd* end) {
  refcount::reffed_ptr<OrvTestServer::TestSession> ended;
  {
    OrvLockGuard lock(OrvTestServer::session_mutex_);
    if (OrvTestServer::test_session_ == end->session_) {
      ended = std::move(OrvTestServer::test_session_);
    }
  }
}

}  // namespace

void OrvTestServer::QueueSessionEnd(refcount::reffed_ptr<TestSession> session) {
  refcount::reffed_ptr<OrvWorker> w = worker();
  OrvErr err = w ? w->EnqueueClone<&EndSession>(SessionEnd(std::move(session))) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    // The session then stays open until cancel-all.
    ORV_LOGE("Failed to queue the end of the test session, err = %d.", static_cast<int>(err));
  }
}

OrvErr OrvTestServer::StartSessionTest(OrvServerReq* req, uint32_t type, uint32_t period_ns, uint32_t repetitions,
                                       bool reduce_noise) {
  bool busy;
  {
    OrvLockGuard lock(session_mutex_);
    busy = static_cast<bool>(test_session_);
  }
  if (busy) {
    ORV_LOGE("A test session already exists.");
    return SendSimpleResponse(req, kOrvErrExists);
  }
  // Every test needs one sample at least (the recurring test's jitter one interval), the
  // percentile indexes 32-bit room, and the samples (a time each, one more for the recurring
  // test) no more than kMaxTestSampleBytes.
  if (repetitions == 0 || repetitions > kOrvTestMaxRepetitions ||
      (uint64_t{repetitions} + 1) * sizeof(uint64_t) > kMaxTestSampleBytes) {
    ORV_LOGE("Invalid repetition count %u for a test.", repetitions);
    return SendSimpleResponse(req, kOrvErrInvalidArg);
  }
  refcount::reffed_ptr<OrvServerReq> req_ref(req);
  refcount::reffed_ptr<TestSession> session;
  if (reduce_noise) {
    session = OrvMakeReffed<LowNoiseTestSession>(kOrvHeapMain, req_ref);
  } else {
    session = OrvMakeReffed<DefaultTestSession>(kOrvHeapMain, req_ref);
  }
  if (!session || !session->valid()) {
    ORV_LOGE("Failed to create test session.");
    return SendSimpleResponse(req, kOrvErrNotAvailable);
  }
  refcount::reffed_ptr<OrvWorker> session_worker = session->GetSessionWorker();
  auto ctx = OrvMakeReffed<TimerTestContext>(kOrvHeapMain, this, req_ref);
  refcount::reffed_ptr<TimerTestContext> old_ctx;
  {
    OrvLockGuard lock(session_mutex_);
    test_session_ = session;
    if (ctx) {
      old_ctx = std::move(timer_ctx_);
      timer_ctx_ = ctx;
    }
  }
  if (old_ctx) {
    old_ctx->cancelled_.store(true);
    old_ctx = nullptr;
  }
  OrvErr err = kOrvErrNoMem;
  if (ctx) {
    ctx->period_ns_ = period_ns;
    ctx->repetitions_ = repetitions;
    err = type == kInstrRecurring ? ctx->timestamps_.resize(static_cast<unsigned long>(repetitions) + 1)
                                  : ctx->samples_.resize(repetitions);
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to make room for %u test samples.", repetitions);
    return SendSimpleResponse(req, err);
  }
  switch (type) {
    case kInstrSleep:
      err = session_worker->EnqueueClone<&RunSleepTestInWorker>(SessionStep(ctx));
      if (err != kOrvErrNone) {
        ORV_LOGE("Failed to enqueue sleep test work, err = %d", static_cast<int>(err));
      }
      break;
    case kInstrOneShot: {
      ctx->index_ = 0;
      ctx->samples_[0] = OrvGetCurrentTimeNs();
      OrvLockGuard lock(session_mutex_);
      err = ArmTimer(ctx.get(), OrvTimer::kOneShot, session_worker.get());
      if (err != kOrvErrNone) {
        ORV_LOGE("Failed to create one-shot timer, err = %d", static_cast<int>(err));
      }
      break;
    }
    case kInstrRecurring: {
      ctx->index_ = 0;
      OrvLockGuard lock(session_mutex_);
      err = ArmTimer(ctx.get(), OrvTimer::kPeriodic, session_worker.get());
      if (err != kOrvErrNone) {
        ORV_LOGE("Failed to create recurring timer, err = %d", static_cast<int>(err));
      }
      break;
    }
    default:
      ctx->index_ = 0;
      ctx->samples_[0] = OrvGetCurrentTimeNs();
      err = session_worker->EnqueueClone<&RunWorkSchedulingTestInWorker>(SessionStep(ctx));
      if (err != kOrvErrNone) {
        ORV_LOGE("Failed to schedule work, err = %d", static_cast<int>(err));
      }
      break;
  }
  if (err != kOrvErrNone) {
    return SendSimpleResponse(req, err);
  }
  return kOrvErrNone;
}

OrvErr OrvTestServer::ArmTimer(TimerTestContext* ctx, OrvTimer::Type type, OrvWorker* worker) {
  OrvTimer::Fn fn = type == OrvTimer::kOneShot ? &RunOneShotTimerTestInWorker : &RunRecurringTimerTestInWorker;
  return OrvTimer::AddTimerRcCtx(OrvChrono::FromNs(ctx->period_ns_), type, worker, fn, ctx, &ctx->timer_, kOrvHeapMain);
}

bool OrvTestServer::TakeCurrent(TimerTestContext* ctx, refcount::reffed_ptr<OrvTestServer>* server,
                                refcount::reffed_ptr<TestSession>* session) {
  OrvLockGuard lock(session_mutex_);
  if (timer_ctx_.get() != ctx || !ctx->server_->TryAddRef()) {
    return false;
  }
  server->reset(ctx->server_, refcount::kAdoptRef);
  *session = test_session_;
  return true;
}

void OrvTestServer::EndTest(TimerTestContext* ctx, bool drop_ctx, refcount::reffed_ptr<TestSession> session) {
  refcount::reffed_ptr<TimerTestContext> dropped;
  refcount::reffed_ptr<OrvTimer> timer;
  if (drop_ctx) {
    OrvLockGuard lock(session_mutex_);
    if (timer_ctx_.get() == ctx) {
      dropped = std::move(timer_ctx_);
      timer = std::move(ctx->timer_);
    }
  }
  if (timer) {
    timer->Cancel();
  }
  if (session) {
    QueueSessionEnd(std::move(session));
  }
}

void OrvTestServer::FailStep(TimerTestContext* ctx, const char* log, OrvErr err) {
  ORV_LOGE(log, static_cast<int>(err));
  // The answer ends the test session (it answers the session's own request).
  OrvErr send_err = SendSimpleResponse(ctx->req_.get(), err);
  if (send_err != kOrvErrNone) {
    ORV_LOGE("Failed to send test response, err = %d.", static_cast<int>(send_err));
  }
}

void OrvTestServer::SendLatencyReport(TimerTestContext* ctx, uint32_t result_type) {
  uint32_t p[6];
  OrvTestLatencyPercentiles(ctx->samples_.data(), ctx->repetitions_, p);
  OrvErr err = SendTestResp(this, ctx->req_.get(), result_type, kOrvErrNone,
                            [&p](flatbuffers::FlatBufferBuilder& fbb) { return LatencyTable(fbb, p); });
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to send test response, err = %d.", static_cast<int>(err));
  }
}

void OrvTestServer::SendJitterReport(TimerTestContext* ctx) {
  OrvTestJitter j = OrvTestIntervalJitter(ctx->timestamps_.data(), ctx->repetitions_, ctx->period_ns_);
  OrvErr err = SendTestResp(this, ctx->req_.get(), kResultRecurring, kOrvErrNone,
                            [&j](flatbuffers::FlatBufferBuilder& fbb) {
                              auto jitter = CreateOrvTestIntervalJitter(fbb, j.mean_error, j.std_dev);
                              return CreateOrvTestRecurringTimerResult(fbb, jitter).Union();
                            });
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to send test response, err = %d.", static_cast<int>(err));
  }
}

void OrvTestServer::RunSleepTestInWorker(SessionStep* step) {
  TimerTestContext* ctx = step->ctx_.get();
  for (uint32_t i = 0; i < ctx->repetitions_; ++i) {
    // Cancel-all ends the test without an answer, and without waiting for its remaining sleeps.
    if (ctx->cancelled_.load()) {
      return;
    }
    uint64_t t0 = OrvGetCurrentTimeNs();
    OrvSleepNs(ctx->period_ns_);
    uint64_t t1 = OrvGetCurrentTimeNs();
    ctx->samples_[i] = t1 - t0 - ctx->period_ns_;
  }
  refcount::reffed_ptr<OrvTestServer> server;
  refcount::reffed_ptr<TestSession> session;
  if (!TakeCurrent(ctx, &server, &session)) {
    return;
  }
  server->SendLatencyReport(ctx, kResultSleep);
  // The context stays current until it is replaced or cancelled.
  server->EndTest(ctx, false, std::move(session));
}

void OrvTestServer::RunOneShotTimerTestInWorker(void* arg) { TakeLatencySample(static_cast<TimerTestContext*>(arg), true); }

void OrvTestServer::RunWorkSchedulingTestInWorker(SessionStep* step) { TakeLatencySample(step->ctx_.get(), false); }

void OrvTestServer::TakeLatencySample(TimerTestContext* ctx, bool one_shot) {
  uint64_t t = OrvGetCurrentTimeNs();
  refcount::reffed_ptr<OrvTestServer> server;
  refcount::reffed_ptr<TestSession> session;
  if (!TakeCurrent(ctx, &server, &session)) {
    return;
  }
  // The slot holds the arming or queuing time; a firing is late by what passed after its due time.
  uint64_t due_after = one_shot ? ctx->period_ns_ : 0;
  if (ctx->index_ < ctx->repetitions_) {
    ctx->samples_[ctx->index_] = t - due_after - ctx->samples_[ctx->index_];
  }
  ++ctx->index_;
  if (ctx->index_ >= ctx->repetitions_) {
    server->SendLatencyReport(ctx, one_shot ? kResultOneShot : kResultWorkScheduling);
    server->EndTest(ctx, true, std::move(session));
    return;
  }
  ctx->samples_[ctx->index_] = OrvGetCurrentTimeNs();
  OrvErr err = kOrvErrNotAvailable;
  {
    OrvLockGuard lock(session_mutex_);
    if (timer_ctx_.get() != ctx) {
      return;  // cancelled meanwhile
    }
    refcount::reffed_ptr<OrvWorker> w = test_session_ ? test_session_->GetSessionWorker() : nullptr;
    if (w) {
      err = one_shot ? ArmTimer(ctx, OrvTimer::kOneShot, w.get())
                     : w->EnqueueClone<&RunWorkSchedulingTestInWorker>(SessionStep(timer_ctx_));
    }
  }
  if (err != kOrvErrNone) {
    server->FailStep(ctx, one_shot ? "Failed to create one-shot timer, err = %d" : "Failed to schedule work, err = %d",
                     err);
  }
}

void OrvTestServer::RunRecurringTimerTestInWorker(void* arg) {
  auto* ctx = static_cast<TimerTestContext*>(arg);
  uint64_t t = OrvGetCurrentTimeNs();
  if (ctx->index_ > ctx->repetitions_) {
    return;  // a firing already queued when the test ended
  }
  ctx->timestamps_[ctx->index_] = t;
  ++ctx->index_;
  if (ctx->index_ < ctx->repetitions_ + 1ul) {
    return;
  }
  refcount::reffed_ptr<OrvTestServer> server;
  refcount::reffed_ptr<TestSession> session;
  if (!TakeCurrent(ctx, &server, &session)) {
    return;
  }
  refcount::reffed_ptr<OrvTimer> timer;
  {
    OrvLockGuard lock(session_mutex_);
    timer = ctx->timer_;
  }
  if (timer) {
    timer->Cancel();
  }
  server->SendJitterReport(ctx);
  server->EndTest(ctx, true, std::move(session));
}

// Stress tests.

struct OrvTestServer::StressRun {
  OrvTestServer* server;  // the reference the record carries
  uint32_t id;
};

OrvErr OrvTestServer::StartTransportStressTest(OrvTransportServer* transport,
                                               const OrvTestStartTransportStressTest* instr, OrvServerReq* req) {
  ORV_LOGI("Starting transport stress test w/ parameters:");
  ORV_LOGI(" - duration: %u ms", instr->durationMs());
  ORV_LOGI(" - packet size: %u byte", instr->packetSize());
  ORV_LOGI(" - interval: %u ms", instr->intervalMs());
  if (instr->packetSize() > kMaxPacketSize) {
    ORV_LOGE("Test packet size %u above %u.", instr->packetSize(), kMaxPacketSize);
    return SendSimpleResponse(req, kOrvErrInvalidArg);
  }
  if (transport == nullptr) {
    return SendSimpleResponse(req, kOrvErrNotAvailable);  // an in-process request has no way back
  }
  auto ctx = OrvMakeReffed<TransportStressTestContext>(kOrvHeapMain);
  if (!ctx) {
    return SendSimpleResponse(req, kOrvErrNoMem);
  }
  ctx->id_ = ++TransportStressTestContext::id_counter;
  ctx->transport_.reset(transport);
  ctx->start_ns_ = OrvGetCurrentTimeNs();
  ctx->stop_ns_ = instr->durationMs() != 0 ? ctx->start_ns_ + static_cast<uint64_t>(instr->durationMs()) * kNsPerMs
                                           : UINT64_MAX;
  ctx->packet_size_ = instr->packetSize();
  ctx->interval_ms_ = instr->intervalMs();
  refcount::reffed_ptr<OrvThreadWorker> stress_worker;
  OrvErr err;
  {
    OrvLockGuard lock(stress_mutex_);
    err = stress_tests_.push_back(ctx);
    if (err == kOrvErrNone && !stress_worker_) {
      err = OrvWorkMgr::inst_ != nullptr
                ? OrvWorkMgr::inst_->CreateThreadWorker(kStressWorkerName, kOrvHeapMain, nullptr, &stress_worker_)
                : kOrvErrNotAvailable;
    }
    stress_worker = stress_worker_;
  }
  if (err == kOrvErrNone) {
    AddRef();
    err = stress_worker->EnqueueCopy<&RunTransportStressTestInWorker>(StressRun{this, ctx->id_});
    if (err != kOrvErrNone) {
      Release();
    }
  }
  if (err != kOrvErrNone) {
    RemoveTransportStressTestContext(ctx->id_);
  }
  OrvErr send_err = SendSimpleResponse(req, err);
  ctx->answered_.store(true);
  return send_err;
}

refcount::reffed_ptr<OrvTestServer::TransportStressTestContext> OrvTestServer::FindTransportStressTestContext(
    uint32_t id) {
  OrvLockGuard lock(stress_mutex_);
  for (unsigned long i = 0; i < stress_tests_.size(); ++i) {
    if (stress_tests_[i]->id_ == id) {
      return stress_tests_[i];
    }
  }
  return nullptr;
}

void OrvTestServer::RemoveTransportStressTestContext(uint32_t id) {
  refcount::reffed_ptr<TransportStressTestContext> removed;
  OrvLockGuard lock(stress_mutex_);
  unsigned long n = stress_tests_.size();
  for (unsigned long i = 0; i < n; ++i) {
    if (stress_tests_[i]->id_ == id) {
      removed = std::move(stress_tests_[i]);
      for (unsigned long j = i + 1; j < n; ++j) {
        stress_tests_[j - 1] = std::move(stress_tests_[j]);
      }
      stress_tests_.pop_back();
      return;
    }
  }
}

void OrvTestServer::RunTransportStressTestInWorker(StressRun* run) {
  refcount::reffed_ptr<OrvTestServer> server(run->server, refcount::kAdoptRef);
  refcount::reffed_ptr<TransportStressTestContext> ctx = server->FindTransportStressTestContext(run->id);
  if (!ctx) {
    return;
  }
  refcount::reffed_ptr<OrvThreadWorker> self;
  {
    OrvLockGuard lock(server->stress_mutex_);
    self = server->stress_worker_;
  }
  // The schedule counts from the request, so a run that starts late catches up on its due times.
  uint64_t next = ctx->start_ns_;
  uint32_t size = ctx->packet_size_;
  auto* buf = static_cast<uint8_t*>(OrvAlloc(kOrvHeapMain, size == 0 ? 1 : size));
  if (buf == nullptr) {
    ORV_LOGE("Failed to allocate buffer of size %u to build test message.", size);
  } else {
    OrvFillTestPayload(buf, size);
    ORV_LOGD("TransportStressTest worker: starting test at %lu.", OrvGetCurrentTimeNs());
    ORV_LOGD("TransportStressTest worker: scheduled stop time is %lu.", ctx->stop_ns_);
    uint64_t sequence = 0;
    const uint64_t step = static_cast<uint64_t>(ctx->interval_ms_) * kNsPerMs;
    for (;;) {
      if (ctx->cancelled_.load() || (self && self->StopRequested()) || next >= ctx->stop_ns_) {
        break;
      }
      uint64_t now = OrvGetCurrentTimeNs();
      // Without interval the schedule never reaches the stop time: the clock ends the run.
      if (step == 0 && now >= ctx->stop_ns_) {
        break;
      }
      if (now < next || !ctx->answered_.load()) {
        continue;
      }
      uint64_t android_ns = 0;
      OrvErr err = OrvTimeMgr::GetAndroidTimeNs(&android_ns);
      if (err != kOrvErrNone) {
        ORV_LOGE("OrvTimeMgr::GetAndroidTimeNs() failed with %d.", static_cast<int>(err));
      } else {
        OrvTxMsg msg;
        err = OrvBuildTestMsg(android_ns, ++sequence, buf, size, &msg);
        if (err == kOrvErrNone) {
          err = ctx->transport_->SendMsg(&msg);
        }
        if (err != kOrvErrNone) {
          ORV_LOGE("transport_server->SendMsg() failed with %d.", static_cast<int>(err));
        }
      }
      next += step;
    }
    ORV_LOGD("TransportStressTest worker: stopping at %lu", OrvGetCurrentTimeNs());
    OrvFree(buf);
  }
  server->RemoveTransportStressTestContext(run->id);
}

// Profiling and bandwidth runs.

void OrvTestServer::RunProfilingTestInWorker(ReqRun* run) {
  OrvTestServer* server = run->server_.get();
  OrvServerReq* req = run->req_.get();
  ORV_LOGI("Starting profiling test");
  OrvErr err = PlatformSetMips(kMipsMax);
  if (err != kOrvErrNone) {
    ORV_LOGE("Profiling test set MIPS to max failed.");
    (void)server->SendSimpleResponse(req, err);  // nothing is left to answer a failed send
    return;
  }
  test::OrvProfilingResults results;
  test::RunProfilingTest(&results);
  OrvErr withdraw = PlatformSetMips(0);
  if (withdraw != kOrvErrNone) {
    ORV_LOGE("Profiling test set MIPS to 0 failed.");
  }
  err = SendTestResp(server, req, kResultProfiling, withdraw, [&results](flatbuffers::FlatBufferBuilder& fbb) {
    std::vector<flatbuffers::Offset<OrvTestProfilingData>> entries;
    entries.reserve(results.size());
    for (unsigned long i = 0; i < results.size(); ++i) {
      const test::OrvProfilingResult& r = results[i];
      auto name = r.name.empty() ? flatbuffers::Offset<flatbuffers::String>() : fbb.CreateString(r.name.c_str());
      entries.push_back(CreateOrvTestProfilingData(fbb, name, r.reserved, r.average_ns));
    }
    auto list = fbb.CreateVector(entries);
    return CreateOrvTestProfilingResult(fbb, list).Union();
  });
  if (err != kOrvErrNone) {
    (void)server->SendSimpleResponse(req, err);  // as above
  }
}

void OrvTestServer::RunTransportBandwidthTestInWorker(ReqRun* run) {
  run->server_->RunTransportBandwidthTest(run->req_.get());
}

void OrvTestServer::RunTransportBandwidthTest(OrvServerReq* req) {
  const OrvMsgTestReq* msg = nullptr;
  const OrvTestStartTransportBandwidthTest* instr = nullptr;
  if (OrvServerReqGetMsg(req, &msg) == kOrvErrNone) {
    instr = msg->testInstruction_as_StartTransportBandwidthTest();
  }
  if (instr == nullptr) {
    (void)SendSimpleResponse(req, kOrvErrMsg);  // the server manager's answer is this one
    return;
  }
  uint32_t n = instr->repetitionCount();
  uint32_t size = instr->packetSize();
  int32_t type = instr->transportType();
  ORV_LOGI("Starting transport bandwidth test w/ parameters:");
  ORV_LOGI(" - repetition count: %u times", n);
  ORV_LOGI(" - packet size: %u byte", size);
  ORV_LOGI(" - transport type: %d", static_cast<int>(type));
  (void)PlatformSetMips(kMipsMax);  // the test runs without the vote as well; cancel-all withdraws it
  OrvErr answer = kOrvErrNone;
  refcount::reffed_ptr<OrvTestTransportProducer> start;
  if ((type >= 1 && type <= 3) && (n == 0 || size > kMaxPacketSize)) {
    // A run completes at its second message and counts from its first: it needs one interval.
    ORV_LOGE("Invalid transport bandwidth test parameters: %u times, %u byte.", n, size);
    answer = kOrvErrInvalidArg;
  } else if (type == 1) {
    refcount::reffed_ptr<OrvTestTransportConsumer> consumer;
    answer = OrvTestTransportConsumer::Create(&consumer, n, size);
    if (answer != kOrvErrNone) {
      ORV_LOGE("Failed to create transport test consumer with error %d.", static_cast<int>(answer));
    } else {
      OrvLockGuard lock(session_mutex_);
      std::swap(consumer_, consumer);
    }
  } else if (type == 2) {
    refcount::reffed_ptr<OrvTestTransportProducer> producer;
    // An in-process request has no transport to send on.
    answer = req->Transport() == nullptr
                 ? kOrvErrNotAvailable
                 : OrvTestTransportProducer::Create(&producer, refcount::reffed_ptr<OrvTransport>(req->Transport()), n, size);
    if (answer != kOrvErrNone) {
      ORV_LOGE("Failed to create transport test producer with error %d.", static_cast<int>(answer));
    } else {
      start = producer;
      OrvLockGuard lock(session_mutex_);
      std::swap(producer_, producer);
    }
  } else if (type == 3) {
    OrvChannelNames names = OrvGetChannelNames();
    refcount::reffed_ptr<OrvTransportClient> client;
    answer = OrvTransportClient::Create(&client, {names.wake_up, names.non_wake_up, 1});
    if (answer != kOrvErrNone) {
      ORV_LOGE("Failed to create ORV transport client with error %d.", static_cast<int>(answer));
    } else if ((answer = client->Connect()) != kOrvErrNone) {
      ORV_LOGE("Failed to connect to ORV with error %d.", static_cast<int>(answer));
    } else {
      refcount::reffed_ptr<OrvTestTransportConsumer> consumer;
      refcount::reffed_ptr<OrvTestTransportProducer> producer;
      answer = OrvTestTransportConsumer::Create(&consumer, n, size);
      if (answer != kOrvErrNone) {
        ORV_LOGE("Failed to create transport test consumer with error %d.", static_cast<int>(answer));
      } else if ((answer = OrvTestTransportProducer::Create(&producer, client, n, size)) != kOrvErrNone) {
        ORV_LOGE("Failed to create transport test producer with error %d.", static_cast<int>(answer));
      } else {
        start = producer;
      }
      OrvLockGuard lock(session_mutex_);
      if (consumer) {
        std::swap(consumer_, consumer);
      }
      if (producer) {
        std::swap(producer_, producer);
      }
    }
  } else if (type == 4) {
    refcount::reffed_ptr<OrvTestTransportConsumer> consumer;
    {
      OrvLockGuard lock(session_mutex_);
      consumer = consumer_;
    }
    if (!consumer) {
      ORV_LOGE("Transport test consumer is not exist.");
      (void)SendSimpleResponse(req, kOrvErrNotReady);  // the server manager's answer is this one
      return;
    }
    OrvTestTransportConsumer::Result r{};
    OrvErr err = consumer->WaitForResult(&r);
    if (err != kOrvErrNone) {
      ORV_LOGE("ORV transport test consumer wait for finished timed out.");
      (void)SendSimpleResponse(req, err);  // as above
      return;
    }
    err = SendTestResp(this, req, kResultBandwidth, kOrvErrNone, [&r](flatbuffers::FlatBufferBuilder& fbb) {
      return CreateOrvTestTransportBandwidthResult(fbb, r.duration_ns, r.reordered, r.duplicate, r.lost,
                                                   r.timestamp_decrements, r.payload_size_mismatches,
                                                   r.payloads_corrupted)
          .Union();
    });
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to send test response, err = %d.", static_cast<int>(err));
    }
    OrvLockGuard lock(session_mutex_);
    if (consumer_ == consumer) {
      consumer_ = nullptr;
    }
    return;
  } else {
    ORV_LOGE("Get Unknown request for transport badnwidth test");
    answer = kOrvErrNotFound;
  }
  OrvErr err = SendSimpleResponse(req, answer);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to send test response, err = %d.", static_cast<int>(err));
  }
  if (start) {
    err = start->Start();
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to start the transport test producer, err = %d.", static_cast<int>(err));
    }
  }
}

}  // namespace orv
