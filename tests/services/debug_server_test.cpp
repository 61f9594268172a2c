// The "Debug" server over the shared loopback client: peeking and taking out the sensor event log,
// its counters, and its error answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_script.h"
#include "sensor/orv_sensor_types.h"
#include "services/orv_debug_mgr.h"
#include "tests/msg/orv_msg_test_env.h"

namespace orv {
namespace {

// Runs the server without a log at first: each test picks the size with StartLog, and requests
// reach the server through the handle looked up by its UUID.
class DebugServerTest : public test::MsgTest {
 protected:
  void SetUp() override {
    test::MsgTest::SetUp();
    ASSERT_EQ(OrvRegistryMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvDebugMgr::InitServer(), kOrvErrNone);
    ASSERT_EQ(OrvClientGetServer(Shared(), &kOrvDebugServerUuid, &handle_), kOrvErrNone);
  }
  // Starts a log of `size` bytes.
  static void StartLog(const char* size) {
    // The script has to run before Init, which reads the size from the registry. A failed ASSERT
    // here leaves only this function, so the test itself would go on.
    std::string script = std::string("+/debug\nsensor_event_log_size=") + size + "\n";
    ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript(script.c_str(), 0, 0), kOrvErrNone);
    ASSERT_EQ(OrvDebugMgr::Init(), kOrvErrNone);
  }
  void TearDown() override {
    // The server goes first, so that no request can arrive while the log and the registry are
    // being taken down.
    OrvDebugMgr::DeinitServer();
    OrvDebugMgr::Deinit();
    OrvRegistryMgr::Deinit();
    test::MsgTest::TearDown();
  }

  struct Answer {
    OrvErr err;
    std::vector<uint8_t> log;
    uint32_t dropped, failed;
  };
  // Request `type` with a debug-buffer payload (none when `with_payload` is false).
  Answer Ask(bool reset, bool with_payload = true, OrvReqType type = kOrvReqTypeDebugGetBuffer) {
    OrvReq req;
    req.SetReqType(type);
    req.SetHandle(handle_);
    if (with_payload) {
      OrvFbb<OrvMsgDebugBufferReqBuilder> payload;
      payload.Table()->add_reset(reset);
      EXPECT_EQ(req.SetPayload(&payload), kOrvErrNone);
    }
    OrvResp resp;
    Answer a{Shared()->SendSyncRequest(&req, &resp, OrvTransportClient::kSyncRequestTimeoutNs), {}, 0, 0};
    // An error answer has no message to read, so the log stays empty and both counters 0; callers
    // check err first.
    if (a.err != kOrvErrNone) {
      return a;
    }
    EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeDebugGetBuffer);
    const OrvMsgDebugBufferResp* msg = nullptr;
    EXPECT_EQ(OrvRespGetMsg(&resp, &msg), kOrvErrNone);
    if (msg != nullptr) {
      // The log field may be absent from the answer. It then reads as empty, the same as a log of
      // no bytes.
      if (msg->log() != nullptr) {
        a.log.assign(msg->log()->begin(), msg->log()->end());
      }
      a.dropped = msg->dropped();
      a.failed = msg->failed();
    }
    return a;
  }

  uint32_t handle_ = 0;
};

TEST_F(DebugServerTest, APeekKeepsTheLogAndAReadTakesItOut) {
  StartLog("40");
  OrvDebugConfigSamplingEvent start;
  start.sensor_type = kOrvSensorTypeProximity;
  start.sampling_id = 11;
  // Four different bytes, so that a wrong byte order shows: they are expected as 4, 3, 2, 1,
  // lowest first. In the same way the period 20000 is 0x4e20 and appears as 0x20, 0x4e.
  start.time_ms = 0x01020304;
  start.period_us = 20000;
  start.latency_us = 5;
  OrvDebugStopSamplingEvent stop;
  stop.sensor_type = kOrvSensorTypeProximity;
  stop.sampling_id = 10;
  stop.time_ms = 7;
  OrvDebugMgr::debug_table_->AddEvent(stop);
  OrvDebugMgr::debug_table_->AddEvent(stop);
  // Two stops take 32 of the 40 bytes and the start needs 24. Dropping one stop leaves 16 + 24 =
  // 40, a full log.
  OrvDebugMgr::debug_table_->AddEvent(start);  // drops the first stop

  std::vector<uint8_t> want = {2, 1, 0, 0, 3, 0, 0, 0, 10, 0, 0, 0, 7, 0, 0, 0,
                               1, 2, 0, 0, 3, 0, 0, 0, 11, 0, 0, 0, 4, 3, 2, 1,
                               0x20, 0x4e, 0, 0, 5, 0, 0, 0};
  // The second round shows that the first one removed nothing and left the counters alone.
  for (int i = 0; i < 2; ++i) {
    Answer a = Ask(false);
    ASSERT_EQ(a.err, kOrvErrNone);
    EXPECT_EQ(a.log, want);
    EXPECT_EQ(a.dropped, 1u);
    EXPECT_EQ(a.failed, 0u);
  }
  Answer a = Ask(true);
  ASSERT_EQ(a.err, kOrvErrNone);
  EXPECT_EQ(a.log, want);
  // The read that empties the log still reports the drop; the counters are zero only from the next
  // answer on.
  EXPECT_EQ(a.dropped, 1u);
  a = Ask(true);
  ASSERT_EQ(a.err, kOrvErrNone);
  EXPECT_TRUE(a.log.empty());
  EXPECT_EQ(a.dropped, 0u);
  EXPECT_EQ(a.failed, 0u);
}

// Only a read that takes bytes out resets the counters.
TEST_F(DebugServerTest, AReadOfAnEmptyLogLeavesTheCounters) {
  StartLog("10");  // holds no record
  OrvDebugStopSamplingEvent stop;
  OrvDebugMgr::debug_table_->AddEvent(stop);
  OrvDebugMgr::debug_table_->AddEvent(stop);
  // Both rounds ask for a reset, so only the second can show that the first left the two failed
  // adds in place.
  for (int i = 0; i < 2; ++i) {
    Answer a = Ask(true);
    ASSERT_EQ(a.err, kOrvErrNone);
    EXPECT_TRUE(a.log.empty());
    EXPECT_EQ(a.dropped, 0u);
    EXPECT_EQ(a.failed, 2u);
  }
}

TEST_F(DebugServerTest, ErrorAnswers) {
  StartLog("10");
  EXPECT_EQ(Ask(false, false).err, kOrvErrMsg);
  // A request type the server doesn't handle is refused even with a well-formed payload.
  EXPECT_EQ(Ask(false, true, 36).err, kOrvErrUnsupported);
  // Only the log goes away here. The server stays reachable and answers that there is nothing to
  // read.
  OrvDebugMgr::Deinit();
  EXPECT_EQ(Ask(false).err, kOrvErrNotFound);
}

}  // namespace
}  // namespace orv
