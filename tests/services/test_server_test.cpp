// The test server over the shared loopback: session tests, stress runs, profiling and the
// bandwidth test, and the consumer's classification of test messages.
#include "services/orv_test_server.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/orv_clock.h"
#include "core/orv_time.h"
#include "host/orv_time_server.h"
#include "msg/orv_transport_mgr.h"
#include "services/orv_test_stats.h"
#include "services/orv_test_transport.h"
#include "tests/sensor/orv_sensor_fixture.h"

namespace orv {
namespace {

// Drives the test server through its client API. The fixtures wrap a numbered instruction in a
// type-26 request, send it to the handle found in SetUp and read the typed result from the answer.
// Session tests share one session on the server, so starting one may have to be retried until the
// session before it has ended. Stress messages do not come back as answers: they reach a handler
// registered for the whole process, and log lines or an echo tell the test when they are complete.
// The consumer tests at the end skip the server and hand messages straight to the consumer.
constexpr uint64_t kWaitNs = 10'000'000'000;

// Whether a thread of this process has that name.
bool ThreadRuns(const char* name) {
  DIR* dir = opendir("/proc/self/task");
  bool found = false;
  // A null `dir` makes this condition null at once, so the result stays false and closedir is
  // skipped.
  while (dirent* e = dir != nullptr ? readdir(dir) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    // A thread that ends between readdir and the open leaves a stream that cannot be read, and it
    // is passed over. Linux keeps at most 15 characters of a thread name, so a longer `name` would
    // never match.
    if (std::getline(comm, line) && line == name) {
      found = true;
    }
  }
  if (dir != nullptr) closedir(dir);
  return found;
}

class TestServerTest : public test::SensorTest {
 protected:
  void SetUp() override {
    // The base goes first because `client_` is inherited and the lookup below uses it.
    test::SensorTest::SetUp();
    ASSERT_EQ(OrvClientGetServer(client_.get(), &kOrvTestServerUuid, &handle_), kOrvErrNone);
  }
  void TearDown() override {
    // Undoes the refused vote of the profiling test. It stands here and not in that test so that
    // it also runs when an ASSERT leaves the test early.
    compat::SetMipsVoteResult(kOrvErrNone);
    test::SensorTest::TearDown();
  }

  // A request of type 26 with instruction `type`, whose table `make` builds (none for null).
  template <class Make>
  void Build(OrvReq* req, uint32_t type, Make make) {
    OrvFbb<OrvMsgTestReqBuilder> payload;
    // FlatBuffers does not allow one object to be built inside another, so the instruction's table
    // is finished before the payload's own table is started.
    flatbuffers::Offset<void> table = make(payload.Fbb());
    payload.Table()->add_testInstruction_type(static_cast<OrvTestInstruction>(type));
    // Without a table the request still names its instruction. Instruction 1 is sent that way, and
    // so is the malformed instruction 3 that must give kOrvErrMsg.
    if (!table.IsNull()) payload.Table()->add_testInstruction(table);
    req->SetReqType(kOrvReqTypeTest);
    req->SetHandle(handle_);
    // A failed ASSERT returns from Build only, not from the calling test, and it needs a function
    // that returns void.
    ASSERT_EQ(req->SetPayload(&payload), kOrvErrNone);
  }
  template <class Make>
  OrvErr Send(uint32_t type, Make make, OrvResp* resp) {
    OrvReq req;
    Build(&req, type, make);
    OrvErr err = client_->SendSyncRequest(&req, resp, kWaitNs);
    // An error in sending wins over the server's own, so callers compare one value whichever side
    // refused.
    return err != kOrvErrNone ? err : resp->Err();
  }
  OrvErr SendNoArgs(uint32_t type, OrvResp* resp) {
    return Send(type, [](flatbuffers::FlatBufferBuilder&) { return flatbuffers::Offset<void>(); }, resp);
  }
  // A round trip to the server's worker: what it sent before arrives before the echo.
  OrvErr Echo() {
    OrvFbb<OrvMsgEchoReqBuilder> payload;
    const uint8_t byte = 1;
    auto data = payload.Fbb().CreateVector(&byte, 1);
    payload.Table()->add_data(data);
    OrvResp resp;
    // Qualified because the Send template of this class hides the base's function of the same
    // name.
    return SensorTest::Send(handle_, kOrvReqTypeEcho, &resp, &payload);
  }
  OrvErr CancelAll() {
    OrvResp resp;
    return SendNoArgs(1, &resp);
  }
  // Instruction 3 to 6 with that period, count and noise flag.
  static flatbuffers::Offset<void> SessionTest(flatbuffers::FlatBufferBuilder& fbb, uint32_t type, uint32_t period,
                                               uint32_t n, bool low_noise) {
    switch (type) {
      case 3: return CreateOrvTestStartSleepTest(fbb, period, n, low_noise).Union();
      case 4: return CreateOrvTestStartOneShotTimerTest(fbb, period, n, low_noise).Union();
      case 5: return CreateOrvTestStartRecurringTimerTest(fbb, period, n, low_noise).Union();
      // Instruction 6 has no period, so `period` is dropped here; callers pass 0.
      default: return CreateOrvTestStartWorkSchedulingTest(fbb, n, low_noise).Union();
    }
  }
  OrvErr SendSession(uint32_t type, uint32_t period, uint32_t n, bool low_noise, OrvResp* resp) {
    return Send(type, [&](flatbuffers::FlatBufferBuilder& fbb) { return SessionTest(fbb, type, period, n, low_noise); },
                resp);
  }
  static const OrvMsgTestResp* Result(const OrvResp& resp) {
    const OrvMsgTestResp* msg = nullptr;
    // EXPECT and not ASSERT, because the function returns a value. After a failure `msg` may still
    // be null, so callers that read its fields check it first.
    EXPECT_EQ(OrvRespGetMsg(&resp, &msg), kOrvErrNone);
    return msg;
  }
  // The six percentiles of a latency result, checked to be in order.
  static std::vector<uint64_t> Percentiles(const OrvMsgTestResp* msg) {
    // The union is handed out as an untyped pointer, so nothing checks this cast. It holds for the
    // answers to instructions 3, 4 and 6; instruction 5 answers jitter and must not come here.
    const auto* result = static_cast<const OrvTestLatencyResult*>(msg->testResult());
    std::vector<uint64_t> p;
    if (result == nullptr || result->latency() == nullptr) {
      ADD_FAILURE() << "no latency";
      // The empty vector makes the callers' check for six values fail as well.
      return p;
    }
    const OrvTestLatencyDistribution* d = result->latency();
    p = {d->percentile50(), d->percentile90(), d->percentile95(), d->percentile98(), d->percentile99(),
         d->percentile100()};
    for (size_t i = 1; i < p.size(); ++i) {
      EXPECT_LE(p[i - 1], p[i]) << i;
    }
    return p;
  }
  // A new session test is accepted once the previous session has ended.
  void ExpectSessionFree() {
    OrvResp resp;
    // The probe is itself a session test of one repetition, so a session test started right after
    // this may still meet kOrvErrExists and has to retry.
    EXPECT_TRUE(test::WaitUntil([&] { return SendSession(6, 0, 1, false, &resp) == kOrvErrNone; }));
  }

  uint32_t handle_ = 0;
};

TEST_F(TestServerTest, SessionTestsAnswerTheirResultTypes) {
  const struct {
    uint32_t type, period, n;
    bool low_noise;
  } cases[] = {{3, 100000, 10, false}, {4, 100000, 10, false}, {5, 100000, 10, false}, {6, 0, 10, false},
               {3, 100000, 10, true},  {4, 100000, 10, true},  {5, 100000, 10, true},  {6, 0, 10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "instruction " << c.type << (c.low_noise ? " low noise" : ""));
    OrvResp resp;
    // The previous test's session ends on the server's worker just after its answer.
    ASSERT_TRUE(test::WaitUntil([&] { return SendSession(c.type, c.period, c.n, c.low_noise, &resp) != kOrvErrExists; }));
    // The wait above ends at any answer but kOrvErrExists, so another error shows up here at once
    // instead of running into the timeout.
    ASSERT_EQ(resp.Err(), kOrvErrNone);
    const OrvMsgTestResp* msg = Result(resp);
    ASSERT_NE(msg, nullptr);
    // Result types follow the instructions two behind: instruction 3 answers type 1, 4 type 2, 5
    // type 3 and 6 type 4.
    EXPECT_EQ(static_cast<uint32_t>(msg->testResult_type()), c.type == 6 ? 4u : c.type - 2);
    if (c.type == 5) {
      const auto* result = static_cast<const OrvTestRecurringTimerResult*>(msg->testResult());
      ASSERT_NE(result->jitter(), nullptr);
      // This fails for NaN too, which is what the jitter arithmetic gives when there are no
      // intervals.
      EXPECT_GE(result->jitter()->stdDev(), 0.0f);
    } else {
      EXPECT_EQ(Percentiles(msg).size(), 6u);
    }
  }
  // Every low-noise session stopped its thread.
  EXPECT_TRUE(test::WaitUntil([] { return !ThreadRuns(OrvTestServer::kHighPriorityWorkerName); }));
}

TEST_F(TestServerTest, OneRepetitionGivesSixEqualValues) {
  // Instruction 5 is left out because it answers jitter, not percentiles.
  for (uint32_t type : {3u, 4u, 6u}) {
    OrvResp resp;
    ASSERT_TRUE(test::WaitUntil([&] { return SendSession(type, 1000, 1, false, &resp) != kOrvErrExists; }));
    ASSERT_EQ(resp.Err(), kOrvErrNone) << type;
    std::vector<uint64_t> p = Percentiles(Result(resp));
    ASSERT_EQ(p.size(), 6u);
    // With one sample every percentile index is 0, so all six read the same value.
    for (uint64_t v : p) EXPECT_EQ(v, p[0]) << type;
  }
}

TEST_F(TestServerTest, RepetitionCountsOutsideTheRangeAreRefused) {
  test::LogCapture log;
  for (uint32_t type : {3u, 4u, 5u, 6u}) {
    // Beyond the memory a test may take for its samples, as beyond the arithmetic.
    const uint32_t too_much = static_cast<uint32_t>(OrvTestServer::kMaxTestSampleBytes / sizeof(uint64_t));
    // kOrvTestMaxRepetitions is 42949672: times 100 that is 4294967200, which still fits 32 bits,
    // while one more gives 4294967300 and does not. The arithmetic would allow the first of the
    // two, but the memory limit refuses it as well.
    for (uint32_t n : {0u, too_much, kOrvTestMaxRepetitions, kOrvTestMaxRepetitions + 1, 0xffffffffu}) {
      OrvResp resp;
      EXPECT_EQ(SendSession(type, 1000, n, false, &resp), kOrvErrInvalidArg) << type << " " << n;
    }
  }
  // No session stays open after a refusal.
  ExpectSessionFree();
  // A request naming an instruction without its table, and one beyond the last.
  OrvResp resp;
  EXPECT_EQ(SendNoArgs(3, &resp), kOrvErrMsg);
  EXPECT_EQ(SendNoArgs(9, &resp), kOrvErrUnsupported);
  EXPECT_EQ(log.Count("Unhandled test command: 9"), 1);
}

namespace {
// Its address travels as the request's cookie, so it has to outlive the request.
struct Pending {
  std::atomic<bool> answered{false};
  static void Done(OrvReq*, const OrvResp*, void* cookie) { static_cast<Pending*>(cookie)->answered = true; }
};
}  // namespace

// A long test refuses a second session, and cancel-all ends it without an answer.
TEST_F(TestServerTest, CancelAllEndsALongTestWithoutAnAnswer) {
  // The two passes take different paths: the low-noise sleep runs on a high-priority thread of its
  // own, which the cancel must also bring to an end.
  for (bool low_noise : {false, true}) {
    SCOPED_TRACE(low_noise ? "low-noise sleep" : "one-shot timer");
    OrvReq req;
    uint32_t type = low_noise ? 3 : 4;
    // 100000 repetitions keep the session open until the cancel arrives.
    Build(&req, type, [&](flatbuffers::FlatBufferBuilder& fbb) { return SessionTest(fbb, type, 1000000, 100000, low_noise); });
    Pending pending;
    // Sent without waiting: no answer is expected, so a synchronous send would sit out its whole
    // timeout.
    ASSERT_EQ(client_->SendRequest(&req, &Pending::Done, &pending), kOrvErrNone);
    OrvResp second;
    // The refusal of this probe shows that a session is open. A cancel sent earlier might find
    // nothing to end.
    ASSERT_TRUE(test::WaitUntil([&] { return SendSession(6, 0, 1, false, &second) == kOrvErrExists; }));
    ASSERT_EQ(CancelAll(), kOrvErrNone);
    // The session is free again and the long test's thread has gone.
    ExpectSessionFree();
    EXPECT_TRUE(test::WaitUntil([] { return !ThreadRuns(OrvTestServer::kHighPriorityWorkerName); }));
    // The round trip flushes what the worker sent before it, so an answer to the long test would
    // have arrived by the next check.
    EXPECT_EQ(Echo(), kOrvErrNone);
    EXPECT_FALSE(pending.answered.load());
    // No answer has closed the request, so it is withdrawn before `req` and `pending`, which the
    // callback writes to, go out of scope.
    client_->CancelRequest(&req);
  }
}

// A low-noise session whose last reference goes on its own thread still stops that thread.
TEST_F(TestServerTest, AHighPriorityWorkerDroppedOnItsOwnThreadStops) {
  auto hp = OrvMakeReffed<OrvTestServer::HighPriorityWorker>(kOrvHeapMain);
  ASSERT_TRUE(hp && hp->worker() != nullptr);
  OrvThreadWorker* worker = hp->worker();
  // release() hands the only reference over to the raw pointer. From here the posted task alone
  // keeps the object and its worker alive, so neither pointer may be used after the post.
  OrvTestServer::HighPriorityWorker* last = hp.release();
  ASSERT_EQ(test::PostToWorker(worker, [last] { last->Release(); }), kOrvErrNone);
  // A thread cannot join itself, so there is nothing to wait on here; the test polls until the
  // name has gone from the process's thread list.
  EXPECT_TRUE(test::WaitUntil([] { return !ThreadRuns(OrvTestServer::kHighPriorityWorkerName); }));
}

TEST_F(TestServerTest, ProfilingNamesFortyEntriesOrIsRefused) {
  OrvResp resp;
  ASSERT_EQ(SendNoArgs(7, &resp), kOrvErrNone);
  const OrvMsgTestResp* msg = Result(resp);
  ASSERT_NE(msg, nullptr);
  ASSERT_EQ(static_cast<uint32_t>(msg->testResult_type()), 5u);
  const auto* list = static_cast<const OrvTestProfilingResult*>(msg->testResult())->profiling();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 40u);
  // Five of the forty names, both ends among them, are enough to show a list that has shifted.
  const struct {
    unsigned index;
    const char* name;
  } names[] = {{0, "No-Op (inner rep: 1, outer rep: 100)"},
               {1, "ORV_LOGI (inner rep: 100, outer rep: 1)"},
               {9, "OrvAlloc 10KB (inner rep: 1, outer rep: 100)"},
               {24, "CriticalSection enter (inner rep: 1, outer rep: 100)"},
               {39, "Math Logf (inner rep: 100, outer rep: 1)"}};
  for (const auto& n : names) {
    ASSERT_NE(list->Get(n.index)->name(), nullptr);
    EXPECT_STREQ(list->Get(n.index)->name()->c_str(), n.name);
  }
  for (const OrvTestProfilingData* e : *list) {
    EXPECT_EQ(e->reserved(), 0u);
  }
  // Refused vote: a simple response 8 and no result.
  compat::SetMipsVoteResult(kOrvErrUnsupported);
  test::LogCapture log;
  OrvResp refused;
  // The error of the vote comes back unchanged as the error of the answer.
  EXPECT_EQ(SendNoArgs(7, &refused), kOrvErrUnsupported);
  EXPECT_EQ(refused.Size(), 0u);
  EXPECT_EQ(log.Count("Profiling test set MIPS to max failed."), 1);
}

// Kind-7 messages that reach this process, in order, with the moment the answer came.
class TestMsgLog {
 public:
  // The handler is registered process-wide with `this` as its context, so keep one log alive at a
  // time; the destructor clears the registration.
  TestMsgLog() { EXPECT_EQ(OrvTransportMgr::SetMsgHandler(kOrvMsgTypeTest, &Handle, this), kOrvErrNone); }
  ~TestMsgLog() { (void)OrvTransportMgr::SetMsgHandler(kOrvMsgTypeTest, nullptr, nullptr); }
  static OrvErr Handle(OrvTransport*, const OrvMsg* msg, void* ctx) {
    auto* self = static_cast<TestMsgLog*>(ctx);
    const OrvMsgTest* test = nullptr;
    EXPECT_EQ(OrvMsgVerifyNested(msg->data(), &test), kOrvErrNone);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // A message that does not verify is recorded as 0. Real sequence numbers start at 1, so it
    // cannot pass for one of them.
    self->seqs_.push_back(test != nullptr ? test->sequence() : 0);
    // Pushed under the same lock as the sequence number, so that index i means the same message in
    // both vectors.
    self->after_answer_.push_back(self->answered_.load());
    return kOrvErrNone;
  }
  static void Answered(OrvReq*, const OrvResp* resp, void* ctx) {
    // The error is stored before the flag, so whoever sees `answered_` set also reads the final
    // error.
    static_cast<TestMsgLog*>(ctx)->answer_err_ = resp->Err();
    static_cast<TestMsgLog*>(ctx)->answered_ = true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seqs_.size();
  }
  std::mutex mutex_;
  std::vector<uint64_t> seqs_;
  std::vector<bool> after_answer_;
  std::atomic<bool> answered_{false};
  // -1 stands for no answer yet, so a missing answer fails the comparison with kOrvErrNone.
  std::atomic<int> answer_err_{-1};
};

class StressTest : public TestServerTest {
 protected:
  void SetUp() override {
    TestServerTest::SetUp();
    // The stress messages carry Android time: give the model a sync point through the time server.
    ASSERT_EQ(OrvTimeMgr::InitServer(), kOrvErrNone);
    uint32_t time_handle = 0;
    ASSERT_EQ(OrvClientGetServer(client_.get(), &kOrvTimeServerUuid, &time_handle), kOrvErrNone);
    OrvFbb<OrvMsgSyncTimeReqBuilder> payload;
    // Puts Android time about 1000 ns ahead of the sensor core's, so the two clocks of the model
    // differ.
    payload.Table()->add_android_time_ns(OrvGetCurrentTimeNs() + 1000);
    payload.Table()->add_sensor_core_time_ns(OrvGetCurrentTimeNs());
    OrvResp resp;
    ASSERT_EQ(SensorTest::Send(time_handle, kOrvReqTypeSyncTime, &resp, &payload), kOrvErrNone);
  }
  // Whether the stress loop has ended (10 s at most).
  static bool RunEnded(const test::LogCapture& lines) {
    // The end of a run is known from its log line alone, so the capture must exist before the run
    // can stop.
    return test::WaitUntil([&] { return lines.CountContaining("TransportStressTest worker: stopping at") > 0; });
  }
  void StartStress(OrvReq* req, TestMsgLog* log, uint32_t duration_ms, uint32_t interval_ms) {
    Build(req, 2, [&](flatbuffers::FlatBufferBuilder& fbb) {
      return CreateOrvTestStartTransportStressTest(fbb, duration_ms, 16, interval_ms, false).Union();
    });
    // Sent asynchronously so that the log can tell which messages came after the answer. `req` and
    // `log` must outlive the run.
    ASSERT_EQ(client_->SendRequest(req, &TestMsgLog::Answered, log), kOrvErrNone);
  }
};

TEST_F(StressTest, DurationAndIntervalGiveTheirMessagesAfterTheAnswer) {
  TestMsgLog log;
  test::LogCapture lines;
  OrvReq req;
  StartStress(&req, &log, 100, 10);
  ASSERT_TRUE(RunEnded(lines));
  // The run has ended, but its last messages may still be on their way; the echo arrives behind
  // them.
  ASSERT_EQ(Echo(), kOrvErrNone);
  EXPECT_EQ(log.answer_err_.load(), kOrvErrNone);
  std::lock_guard<std::mutex> lock(log.mutex_);
  // 100 ms at one message every 10 ms makes ten, numbered 1 to 10.
  ASSERT_EQ(log.seqs_.size(), 10u);
  for (uint64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(log.seqs_[i], i + 1);
    EXPECT_TRUE(log.after_answer_[i]) << i;
  }
}

TEST_F(StressTest, CancelAllStopsARunWithoutStopTime) {
  TestMsgLog log;
  OrvReq req;
  // A duration of 0 sets no stop time, so this run goes on until it is cancelled.
  StartStress(&req, &log, 0, 1);
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count() >= 3; }));
  // Started before the cancel, or the line that RunEnded looks for could be missed.
  test::LogCapture lines;
  ASSERT_EQ(CancelAll(), kOrvErrNone);
  EXPECT_TRUE(RunEnded(lines));
}

// With interval 0 the run sends back to back and ends at its stop time.
TEST_F(StressTest, ZeroIntervalEndsAtTheStopTime) {
  TestMsgLog log;
  test::LogCapture lines;
  OrvReq req;
  StartStress(&req, &log, 20, 0);
  EXPECT_TRUE(RunEnded(lines));
  // How many messages fit into 20 ms depends on the machine, so only the lower end is checked.
  EXPECT_GE(log.Count(), 1u);
}

class BandwidthTest : public TestServerTest {
 protected:
  OrvErr SendBandwidth(int32_t type, uint32_t n, uint32_t size, OrvResp* resp) {
    return Send(8, [&](flatbuffers::FlatBufferBuilder& fbb) {
      // The table takes the type last, while SendBandwidth takes it first.
      return CreateOrvTestStartTransportBandwidthTest(fbb, n, size, type).Union();
    }, resp);
  }
};

TEST_F(BandwidthTest, LoopbackRunLosesNothing) {
  // Size 0 covers the empty payload. The second pass also shows that a new run can start once the
  // previous result has been collected.
  for (uint32_t size : {0u, 64u}) {
    OrvResp resp;
    // Type 1 sets up the consumer and so comes before type 2, which starts the sender. Both get
    // the same count and size, because the consumer judges what arrives by its own figures.
    ASSERT_EQ(SendBandwidth(1, 9, size, &resp), kOrvErrNone);
    ASSERT_EQ(SendBandwidth(2, 9, size, &resp), kOrvErrNone);
    OrvResp result;
    ASSERT_EQ(SendBandwidth(4, 0, 0, &result), kOrvErrNone);
    const OrvMsgTestResp* msg = Result(result);
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(static_cast<uint32_t>(msg->testResult_type()), 6u);
    const auto* r = static_cast<const OrvTestTransportBandwidthResult*>(msg->testResult());
    EXPECT_EQ(r->lostCount(), 0u);
    EXPECT_EQ(r->reorderedCount(), 0u);
    EXPECT_EQ(r->duplicateCount(), 0u);
    EXPECT_EQ(r->timestampDecrementCount(), 0u);
    EXPECT_EQ(r->payloadSizeMismatchCount(), 0u);
    EXPECT_EQ(r->payloadCorruptedCount(), 0u);
    // Collected once: the consumer is gone.
    EXPECT_EQ(SendBandwidth(4, 0, 0, &result), kOrvErrNotReady);
  }
}

// A request made in the process has no transport to send test messages back on.
TEST_F(BandwidthTest, InProcessRequestsStartNoSender) {
  test::LogCapture log;
  for (uint32_t instr : {2u, 8u}) {
    OrvReq req;
    Build(&req, instr, [&](flatbuffers::FlatBufferBuilder& fbb) {
      return instr == 2 ? CreateOrvTestStartTransportStressTest(fbb, 0, 8, 1, false).Union()
                        : CreateOrvTestStartTransportBandwidthTest(fbb, 9, 8, 2).Union();
    });
    refcount::reffed_ptr<OrvServerReq> sreq;
    ASSERT_EQ(OrvServerReq::Create(&req, &sreq), kOrvErrNone);
    refcount::reffed_ptr<OrvWorker> worker = OrvTestServer::test_server_->worker();
    OrvErr err = kOrvErrNone;
    // ProcessReq is run on the server's own worker. Calling it directly is what leaves the request
    // without a transport.
    ASSERT_TRUE(test::RunOnWorker(worker.get(), [&] { err = OrvTestServer::test_server_->ProcessReq(sreq.get()); }));
    // The answer cannot be sent either.
    EXPECT_EQ(err, instr == 2 ? kOrvErrNotAvailable : kOrvErrNone) << instr;
  }
  ASSERT_EQ(Echo(), kOrvErrNone);  // the bandwidth run has gone through the worker
  EXPECT_FALSE(ThreadRuns(OrvTestTransportProducer::kWorkerName));
  EXPECT_EQ(log.CountContaining("TransportStressTest worker: starting"), 0);
}

TEST_F(BandwidthTest, BadParametersAreRefused) {
  test::LogCapture log;
  OrvResp resp;
  EXPECT_EQ(SendBandwidth(1, 0, 8, &resp), kOrvErrInvalidArg);
  EXPECT_EQ(SendBandwidth(2, 0, 8, &resp), kOrvErrInvalidArg);
  // One byte above the largest packet, the smallest size that must be refused.
  EXPECT_EQ(SendBandwidth(1, 1, OrvTestServer::kMaxPacketSize + 1, &resp), kOrvErrInvalidArg);
  EXPECT_EQ(SendBandwidth(7, 1, 8, &resp), kOrvErrNotFound);
  EXPECT_EQ(log.Count("Get Unknown request for transport badnwidth test"), 1);
  // The refused type 1 requests above left no consumer behind, so there is nothing to collect.
  EXPECT_EQ(SendBandwidth(4, 0, 0, &resp), kOrvErrNotReady);
  EXPECT_EQ(log.Count("Transport test consumer is not exist."), 1);
}

// The consumer, fed crafted test messages.
class ConsumerTest : public test::SensorTest {
 protected:
  static std::vector<uint8_t> Msg(uint64_t seq, uint64_t ts, std::vector<uint8_t> payload) {
    flatbuffers::FlatBufferBuilder fbb;
    auto bytes = fbb.CreateVector(payload);
    // The generated function takes the timestamp before the sequence number, the reverse of this
    // helper's parameters.
    fbb.Finish(CreateOrvMsgTest(fbb, ts, seq, bytes));
    // Copied out because the builder's buffer goes away with `fbb`.
    return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  }
  static std::vector<uint8_t> Payload(uint32_t size) {
    std::vector<uint8_t> p(size);
    OrvFillTestPayload(p.data(), size);
    return p;
  }
};

TEST_F(ConsumerTest, ClassifiesWhatArrives) {
  refcount::reffed_ptr<OrvTestTransportConsumer> consumer;
  ASSERT_EQ(OrvTestTransportConsumer::Create(&consumer, 4, 8), kOrvErrNone);
  test::LogCapture log;
  // 4 straight after 2 leaves a gap and counts one lost. The first 3 then comes late and counts as
  // reordered, which does not take the loss back; the second 3 is the duplicate.
  for (uint64_t seq : {1u, 2u, 4u, 3u, 3u}) {
    std::vector<uint8_t> m = Msg(seq, seq * 10, Payload(8));
    consumer->OnTestMsgBufferReceived(m.data(), m.size());
  }
  OrvTestTransportConsumer::Result r{};
  ASSERT_EQ(consumer->WaitForResult(&r), kOrvErrNone);
  EXPECT_EQ(r.lost, 1u);
  EXPECT_EQ(r.reordered, 1u);
  EXPECT_EQ(r.duplicate, 1u);
  EXPECT_EQ(r.payloads_corrupted, 0u);
  EXPECT_EQ(r.payload_size_mismatches, 0u);
  EXPECT_EQ(log.Count("[msg 3] Sequence number gap: last = 2, current = 4."), 1);

  // An altered byte counts one corrupted payload; a message that does not verify counts nothing.
  ASSERT_EQ(OrvTestTransportConsumer::Create(&consumer, 2, 8), kOrvErrNone);
  std::vector<uint8_t> bad = Payload(8);
  // Flipping one bit changes the byte whatever the fill pattern holds there.
  bad[5] ^= 1;
  const uint8_t junk[3] = {1, 2, 3};
  consumer->OnTestMsgBufferReceived(junk, sizeof(junk));
  consumer->OnTestMsgBufferReceived(nullptr, 0);
  // The second message has the altered byte. The third has 7 bytes where 8 are expected and
  // timestamp 1 after 2, so it counts a size mismatch and a timestamp decrement but no corruption.
  // It is counted although the consumer was created for 2 messages. Sequence numbers 1, 2, 3 keep
  // the other counters at 0.
  for (const auto& m : {Msg(1, 1, Payload(8)), Msg(2, 2, bad), Msg(3, 1, Payload(7))}) {
    consumer->OnTestMsgBufferReceived(m.data(), m.size());
  }
  ASSERT_EQ(consumer->WaitForResult(&r), kOrvErrNone);
  EXPECT_EQ(r.payloads_corrupted, 1u);
  EXPECT_EQ(r.payload_size_mismatches, 1u);
  EXPECT_EQ(r.timestamp_decrements, 1u);
  EXPECT_EQ(r.lost + r.reordered + r.duplicate, 0u);
  // One line for the three junk bytes and one for the null buffer.
  EXPECT_EQ(log.Count("Failed to decode test message, err = 5."), 2);
}

// Consumers come and go while a transport thread delivers test messages to whichever is
// registered: none is used after it has gone.
TEST_F(ConsumerTest, DeliveryRacesWithReplacement) {
  OrvTxMsg envelope;
  std::vector<uint8_t> payload = Payload(8);
  ASSERT_EQ(OrvBuildTestMsg(1, 1, payload.data(), 8, &envelope), kOrvErrNone);
  const OrvMsg* msg = nullptr;
  // `msg` points into the envelope's bytes, so `envelope` has to stay until the transport thread
  // has been joined.
  ASSERT_EQ(OrvMsgVerifyBuffer(envelope.GetData(), envelope.GetSize(), &msg), kOrvErrNone);
  std::atomic<bool> stop{false};
  std::thread transport([&] {
    while (!stop.load()) {
      if (OrvTransportMgr::HaveMsgHandler(kOrvMsgTypeTest)) {
        (void)OrvTransportMgr::InvokeMsgHandler(nullptr, kOrvMsgTypeTest, msg);  // cleared meanwhile: 8
      }
    }
  });
  refcount::reffed_ptr<OrvTestTransportConsumer> consumer;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(OrvTestTransportConsumer::Create(&consumer, 1000, 8), kOrvErrNone);
    // The consumer loses its reference here while the thread may be in the middle of a delivery to
    // it; this is the moment the test is after.
    consumer = nullptr;
  }
  stop = true;
  transport.join();
  // The last consumer took its registration with it when it went.
  EXPECT_FALSE(OrvTransportMgr::HaveMsgHandler(kOrvMsgTypeTest));
}

}  // namespace
}  // namespace orv
