// The time server over the shared loopback client: get-time, sync-time into the time manager's
// model, and who creates it.
#include "host/orv_time_server.h"

#include <gtest/gtest.h>

#include "core/orv_clock.h"
#include "core/orv_time.h"
#include "tests/msg/orv_msg_test_env.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// One second in nanoseconds. Fractions are written as 3 * kS / 2, multiplying first so that
// integer division stays exact.
constexpr uint64_t kS = 1'000'000'000;

// Starts the time manager but not its server, so that a test can check the state before the server
// exists; StartServer adds it.
class TimeServerTest : public test::MsgTest {
 protected:
  void SetUp() override {
    test::MsgTest::SetUp();
    ASSERT_EQ(OrvTimeMgr::Init(), kOrvErrNone);
  }
  void TearDown() override {
    OrvTimeMgr::Deinit();
    test::MsgTest::TearDown();
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. If the look-up
  // fails, the handle stays 0, which OnlyCreatedOnRequest rules out.
  uint32_t StartServer() {
    uint32_t handle = 0;
    EXPECT_EQ(OrvTimeMgr::InitServer(), kOrvErrNone);
    EXPECT_EQ(OrvClientGetServer(Shared(), &kOrvTimeServerUuid, &handle), kOrvErrNone);
    return handle;
  }

  static OrvErr Send(OrvReq* req, OrvResp* resp) {
    return Shared()->SendSyncRequest(req, resp, OrvTransportClient::kSyncRequestTimeoutNs);
  }

  // The two times are taken as readings of one and the same moment on the two clocks; their
  // difference is the offset the model works with.
  static OrvErr SendSync(uint32_t handle, uint64_t android_ns, uint64_t sensor_core_ns, OrvResp* resp) {
    OrvFbb<OrvMsgSyncTimeReqBuilder> payload;
    payload.Table()->add_android_time_ns(android_ns);
    payload.Table()->add_sensor_core_time_ns(sensor_core_ns);
    OrvReq req;
    req.SetReqType(kOrvReqTypeSyncTime);
    req.SetHandle(handle);
    EXPECT_EQ(req.SetPayload(&payload), kOrvErrNone);
    return Send(&req, resp);
  }
};

// The steps depend on their order: no server, created, replaced, removed with the manager, refused
// without a manager, and refused for lack of memory.
TEST_F(TimeServerTest, OnlyCreatedOnRequest) {
  uint32_t handle = 0;
  test::LogCapture log;
  EXPECT_EQ(OrvClientGetServer(Shared(), &kOrvTimeServerUuid, &handle), kOrvErrNotFound);
  handle = StartServer();
  EXPECT_NE(handle, 0u);
  // Creating it again replaces it.
  uint32_t second = StartServer();
  EXPECT_NE(second, handle);
  refcount::reffed_ptr<OrvServer> old;
  EXPECT_EQ(OrvServerMgr::FindServer(handle, &old), kOrvErrNotFound);
  // Stopping the time manager removes it.
  OrvTimeMgr::Deinit();
  EXPECT_EQ(OrvClientGetServer(Shared(), &kOrvTimeServerUuid, &handle), kOrvErrNotFound);
  // It needs a running time manager, which it feeds.
  EXPECT_EQ(OrvTimeMgr::InitServer(), kOrvErrNotAvailable);
  EXPECT_EQ(log.Count("ORV time server created while the time manager is not running."), 1);
  ASSERT_EQ(OrvTimeMgr::Init(), kOrvErrNone);
  // The manager is running again, so the allocation is the only thing left that can fail.
  compat::FailAllocAfter(0);
  EXPECT_EQ(OrvTimeMgr::InitServer(), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_EQ(log.Count("Failed to create a ORV time server."), 1);
}

TEST_F(TimeServerTest, GetTimeAnswersTheCurrentTime) {
  uint32_t handle = StartServer();
  OrvReq req;
  req.SetReqType(kOrvReqTypeGetTime);
  req.SetHandle(handle);
  OrvResp resp;
  // Server and test read the same clock in one process, so the answer must lie between the two
  // readings taken around the request.
  uint64_t before = OrvGetCurrentTimeNs();
  ASSERT_EQ(Send(&req, &resp), kOrvErrNone);
  uint64_t after = OrvGetCurrentTimeNs();
  EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeGetTime);
  const OrvMsgGetTimeResp* time = nullptr;
  ASSERT_EQ(OrvRespGetMsg(&resp, &time), kOrvErrNone);
  EXPECT_GE(static_cast<uint64_t>(time->time_ns()), before);
  EXPECT_LE(static_cast<uint64_t>(time->time_ns()), after);
}

TEST_F(TimeServerTest, SyncTimeFeedsTheModel) {
  uint32_t handle = StartServer();
  uint64_t out = 0;
  EXPECT_EQ(OrvTimeMgr::GetAndroidTimeNs(2 * kS, &out), kOrvErrNotReady);
  OrvResp resp;
  // Android 1 s and sensor core 1.5 s give an offset of 0.5 s. Sensor core 2 s is therefore
  // Android 1.5 s, and Android 2 s is sensor core 2.5 s, as checked below.
  ASSERT_EQ(SendSync(handle, 1 * kS, 3 * kS / 2, &resp), kOrvErrNone);
  // Unlike get-time, a successful sync answers with type 0 and no data.
  EXPECT_EQ(resp.Header()->resp_type(), 0u);
  EXPECT_EQ(resp.Header()->data(), nullptr);
  ASSERT_EQ(OrvTimeMgr::GetAndroidTimeNs(2 * kS, &out), kOrvErrNone);
  EXPECT_EQ(out, 3 * kS / 2);
  ASSERT_EQ(OrvTimeMgr::GetSensorCoreFromAndroidTimeNs(2 * kS, &out), kOrvErrNone);
  EXPECT_EQ(out, 5 * kS / 2);

  // A sync request without its payload is refused and changes nothing.
  OrvReq bare;
  bare.SetReqType(kOrvReqTypeSyncTime);
  bare.SetHandle(handle);
  EXPECT_EQ(Send(&bare, &resp), kOrvErrMsg);
  // Other types go to the base server.
  OrvReq other;
  other.SetReqType(kOrvReqTypeStatList);
  other.SetHandle(handle);
  EXPECT_EQ(Send(&other, &resp), kOrvErrUnsupported);
  // Repeats the first conversion after both refused requests: still 1.5 s, so neither disturbed
  // the stored synchronisation point.
  ASSERT_EQ(OrvTimeMgr::GetAndroidTimeNs(2 * kS, &out), kOrvErrNone);
  EXPECT_EQ(out, 3 * kS / 2);
}

}  // namespace
}  // namespace orv
