#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "bus/orv_disp_info_server_mgr.h"
#include "core/orv_log.h"
#include "core/orv_startup_mgr.h"
#include "msg/orv_fbb.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {

// Internal to this test, found by argument lookup.
static bool operator==(const OrvDispInfoContent& a, const OrvDispInfoContent& b) {
  return a.display_id == b.display_id && a.status == b.status && a.refresh_rate == b.refresh_rate &&
         a.brightness == b.brightness && a.leakage == b.leakage && a.luma == b.luma && a.op_hz == b.op_hz;
}

static std::ostream& operator<<(std::ostream& os, const OrvDispInfoContent& c) {
  return os << "{id " << int{c.display_id} << " status " << c.status << " rate " << c.refresh_rate << " brightness "
            << c.brightness << " leakage " << c.leakage << " luma " << c.luma << " op " << int{c.op_hz} << "}";
}

namespace {

// A state in the order of the content's members; left-out members are 0.
OrvDispInfoContent State(uint8_t display_id, uint32_t status, uint32_t refresh_rate, uint32_t brightness,
                         float leakage = 0, float luma = 0, uint8_t op_hz = 0) {
  OrvDispInfoContent c{};
  c.display_id = display_id;
  c.status = status;
  c.refresh_rate = refresh_rate;
  c.brightness = brightness;
  c.leakage = leakage;
  c.luma = luma;
  c.op_hz = op_hz;
  return c;
}

// The fields a display side sets; the others stay out of the request.
struct DispReq {
  std::optional<uint32_t> brightness = std::nullopt;
  std::optional<uint8_t> status = std::nullopt;
  std::optional<uint32_t> refresh_rate = std::nullopt;
  std::optional<uint8_t> display_id = std::nullopt;
  std::optional<float> leakage = std::nullopt;
  std::optional<float> luma = std::nullopt;
  std::optional<uint32_t> op_rate = std::nullopt;
};

class DispInfoServerTest : public test::SensorTest {
 protected:
  void SetUp() override {
    SensorTest::SetUp();
    LoadScript("+/\nloaded=1\n");
    WaitStartupDone();
    server_ = OrvDispInfoServerMgr::disp_info_server_;
    ASSERT_TRUE(server_);
    type_ = server_->display_event_type();
    ASSERT_TRUE(type_);
    ASSERT_EQ(type_->AddListener(&DispInfoServerTest::OnEvent, this, &listener_), kOrvErrNone);
  }
  void TearDown() override {
    if (listener_ != nullptr) type_->RemoveListener(listener_);
    type_ = nullptr;
    server_ = nullptr;
    SensorTest::TearDown();
  }

  OrvErr Send(const DispReq& r, OrvReqType type = kOrvReqTypeDisplayInfo) {
    OrvFbb<OrvMsgDisplayInfoEventBuilder> payload;
    OrvMsgDisplayInfoEventBuilder* t = payload.Table();
    if (r.brightness) t->add_brightness(*r.brightness);
    if (r.status) t->add_status(*r.status);
    if (r.refresh_rate) t->add_refresh_rate(*r.refresh_rate);
    if (r.display_id) t->add_display_id(*r.display_id);
    if (r.leakage) t->add_leakage(*r.leakage);
    if (r.luma) t->add_luma(*r.luma);
    if (r.op_rate) t->add_op_rate(*r.op_rate);
    OrvResp resp;
    return SensorTest::Send(server_->handle(), type, &resp, &payload);
  }

  // Waits until `n` events arrived and gives every event seen.
  std::vector<OrvDispInfoContent> WaitEvents(size_t n) {
    EXPECT_TRUE(test::WaitUntil([&] { return Seen().size() >= n; }));
    return Seen();
  }
  std::vector<OrvDispInfoContent> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  static void OnEvent(void* ctx, OrvEvent* event) {
    auto* self = static_cast<DispInfoServerTest*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->seen_.push_back(static_cast<OrvDispEvent*>(event)->content());
  }

  refcount::reffed_ptr<OrvDispInfoServer> server_;
  refcount::reffed_ptr<OrvEventType> type_;
  OrvEventListener* listener_ = nullptr;
  std::mutex mutex_;
  std::vector<OrvDispInfoContent> seen_;
};

TEST_F(DispInfoServerTest, EachRequestGivesOneEventInOrder) {
  ASSERT_EQ(Send({.brightness = 10, .status = 1, .refresh_rate = 60, .display_id = 0, .leakage = 0.5f, .luma = 2.25f,
                  .op_rate = 60}),
            kOrvErrNone);
  ASSERT_EQ(Send({.brightness = 20, .status = 2, .refresh_rate = 120, .display_id = 1, .op_rate = 120}), kOrvErrNone);
  ASSERT_EQ(Send({.brightness = 30, .status = 0, .display_id = 1}), kOrvErrNone);
  std::vector<OrvDispInfoContent> want = {
      State(0, 1, 60, 10, 0.5f, 2.25f, 60),
      State(1, 2, 120, 20, 0, 0, 120),
      State(1, 0, 0, 30),
  };
  EXPECT_EQ(WaitEvents(3), want);
}

TEST_F(DispInfoServerTest, TheOperatingRateKeepsItsLow8Bits) {
  const struct {
    uint32_t sent;
    uint8_t kept;
  } cases[] = {{60, 60}, {120, 120}, {255, 255}, {256, 0}, {300, 44}, {0xFFFFFF01u, 1}};
  for (const auto& c : cases) {
    ASSERT_EQ(Send({.op_rate = c.sent}), kOrvErrNone) << c.sent;
  }
  std::vector<OrvDispInfoContent> seen = WaitEvents(std::size(cases));
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].op_hz, cases[i].kept) << cases[i].sent;
  }
}

TEST_F(DispInfoServerTest, AbsentFieldsReadAsZeroAndAreLoggedAtVerboseLevel) {
  OrvLogMgr::log_level_ = 1;
  test::LogCapture log;
  ASSERT_EQ(Send({.brightness = 100, .display_id = 1}), kOrvErrNone);
  std::vector<OrvDispInfoContent> want = {State(1, 0, 0, 100)};
  EXPECT_EQ(WaitEvents(1), want);
  OrvLogMgr::log_level_ = 2;
  EXPECT_EQ(log.Count("brightness:100 refresh_rate:0 status:0 display_id:1"), 1);
  EXPECT_EQ(log.Count("leakage:0.000000 luma:0.000000"), 1);
}

TEST_F(DispInfoServerTest, MalformedRequestsAreRefusedWithoutAnEvent) {
  test::LogCapture log;
  OrvResp resp;
  EXPECT_EQ(SensorTest::Send(server_->handle(), kOrvReqTypeDisplayInfo, &resp), kOrvErrMsg);
  EXPECT_EQ(log.Count("No ORV message data."), 1);
  // Bytes that are no table: a root offset far outside the buffer.
  OrvReq bad;
  bad.SetReqType(kOrvReqTypeDisplayInfo);
  bad.SetHandle(server_->handle());
  const uint8_t garbage[] = {0xF0, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};
  ASSERT_EQ(bad.SetData(garbage, sizeof(garbage)), kOrvErrNone);
  EXPECT_EQ(client_->SendSyncRequest(&bad, &resp, 10'000'000'000), kOrvErrMsg);
  EXPECT_EQ(log.Count("Malformed ORV message."), 1);
  // Another type at this server is the base server's to refuse.
  EXPECT_EQ(Send({.brightness = 1}, kOrvReqTypeDmaWrite), kOrvErrUnsupported);
  // Requests are served in order, so once the next valid request's event is in, none of the
  // refused ones has produced one.
  ASSERT_EQ(Send({.brightness = 7}), kOrvErrNone);
  std::vector<OrvDispInfoContent> want = {State(0, 0, 0, 7)};
  EXPECT_EQ(WaitEvents(1), want);
}

// A listener on the server's own worker that holds it until the requester has its answer: an
// answer sent after the listeners would never arrive in time.
TEST_F(DispInfoServerTest, TheAnswerGoesOutBeforeTheListenersRun) {
  std::atomic<bool> answered{false};
  std::atomic<bool> listener_saw_answer{false};
  struct Ctx {
    std::atomic<bool>* answered;
    std::atomic<bool>* saw;
  } ctx{&answered, &listener_saw_answer};
  OrvEventListener* blocking = nullptr;
  ASSERT_EQ(type_->AddListener(
                [](void* c, OrvEvent*) {
                  auto* x = static_cast<Ctx*>(c);
                  x->saw->store(test::WaitUntil([x] { return x->answered->load(); }));
                },
                &ctx, &blocking),
            kOrvErrNone);
  EXPECT_EQ(Send({.brightness = 5}), kOrvErrNone);
  answered = true;
  EXPECT_EQ(WaitEvents(1).size(), 1u);
  type_->RemoveListener(blocking);
  EXPECT_TRUE(listener_saw_answer.load());
}

// Served on this thread without a transport, the answer cannot go out; the state still reaches the
// listeners. Without memory for the event the state is lost, never half-published.
TEST_F(DispInfoServerTest, AFailedAnswerStillPublishesAndAMissingEventOnlyLogs) {
  OrvFbb<OrvMsgDisplayInfoEventBuilder> payload;
  payload.Table()->add_brightness(42);
  OrvReq local;
  local.SetReqType(kOrvReqTypeDisplayInfo);
  local.SetHandle(server_->handle());
  ASSERT_EQ(local.SetPayload(&payload), kOrvErrNone);
  refcount::reffed_ptr<OrvServerReq> req;
  ASSERT_EQ(OrvServerReq::Create(&local, &req), kOrvErrNone);
  {
    test::LogCapture log;
    EXPECT_EQ(server_->ProcessReq(req.get()), kOrvErrNotAvailable);
    EXPECT_EQ(log.Count("Failed to send display info response."), 1);
    // The listener is direct, so the event is in once the handler returns.
    EXPECT_EQ(Seen(), std::vector<OrvDispInfoContent>{State(0, 0, 0, 42)});
  }
  int no_event = 0;
  long failures = test::SweepAllocFailures(
      [&] {
        size_t before = Seen().size();
        (void)server_->ProcessReq(req.get());  // always 11: the answer has nowhere to go
        return Seen().size() == before + 1 ? kOrvErrNone : kOrvErrNoMem;
      },
      [&](long, OrvErr, const test::LogCapture& log) {
        no_event += log.Count("Failed to allocate a ORV display info event.");
      });
  EXPECT_GE(failures, 1);
  EXPECT_EQ(no_event, 1);
  for (const OrvDispInfoContent& c : Seen()) EXPECT_EQ(c, State(0, 0, 0, 42));
}

TEST_F(DispInfoServerTest, InitFailuresLeaveNoServer) {
  type_->RemoveListener(listener_);
  listener_ = nullptr;
  OrvDispInfoServerMgr::Deinit();
  EXPECT_FALSE(test::StatHasRow("server_stat", "Display Info Server"));
  test::ExpectAllocFailures({{0, "Failed to create a ORV display info server."},
                             {1, "Failed to create ORV display event type."}},
                            [] { return OrvDispInfoServerMgr::Init(); },
                            [] {
                              EXPECT_FALSE(OrvDispInfoServerMgr::disp_info_server_);
                              EXPECT_FALSE(test::StatHasRow("server_stat", "Display Info Server"));
                            });
  ASSERT_EQ(OrvDispInfoServerMgr::Init(), kOrvErrNone);
  EXPECT_TRUE(test::StatHasRow("server_stat", "Display Info Server"));
  ASSERT_TRUE(OrvDispInfoServerMgr::disp_info_server_->display_event_type());
}

}  // namespace
}  // namespace orv
