// The event hub through request 300 over the shared loopback client, and its in-process
// subscriptions.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "msg/orv_event_server.h"
#include "tests/msg/orv_msg_test_env.h"

namespace orv {
namespace {

class EventHubTest : public test::MsgTest {
 protected:
  void SetUp() override {
    test::MsgTest::SetUp();
    ASSERT_EQ(OrvEventServerMgr::Init(), kOrvErrNone);
  }
  void TearDown() override {
    OrvEventServerMgr::Deinit();
    test::MsgTest::TearDown();
  }
  static OrvEventServer* Hub() { return OrvEventServerMgr::event_server.get(); }

  // Request 300; `with_payload` false sends a header without payload. The response's error.
  static OrvErr Publish(uint32_t id, const std::string& bytes, bool with_payload = true) {
    OrvReq req;
    req.SetReqType(kOrvReqTypeContextEvent);
    req.SetHandle(Hub()->handle());
    OrvFbb<OrvMsgContextEventReqBuilder> payload;
    auto data = payload.Fbb().CreateVector(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    payload.Table()->add_param_0(77);
    payload.Table()->add_event_id(id);
    payload.Table()->add_data(data);
    if (with_payload) {
      EXPECT_EQ(req.SetPayload(&payload), kOrvErrNone);
    }
    OrvResp resp;
    OrvErr err = Shared()->SendSyncRequest(&req, &resp, OrvTransportClient::kSyncRequestTimeoutNs);
    if (err == kOrvErrNone) {
      EXPECT_EQ(resp.Header()->resp_type(), 0u);
      EXPECT_EQ(resp.Header()->data(), nullptr);
    }
    return err;
  }
};

// What a subscriber received: the payloads, "<null>" for a null event.
struct Received {
  std::mutex mutex;
  std::vector<std::string> events;
  static void Cb(void* ctx, OrvEvent* event) {
    auto* self = static_cast<Received*>(ctx);
    auto* ce = static_cast<OrvContextEvent*>(event);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(ce == nullptr ? "<null>"
                                         : std::string(reinterpret_cast<const char*>(ce->bytes()), ce->size()));
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

TEST_F(EventHubTest, RequestsLatchTheLastEventPerId) {
  ASSERT_EQ(Publish(5, "first"), kOrvErrNone);
  ASSERT_EQ(Publish(5, "second"), kOrvErrNone);
  ASSERT_EQ(Publish(6, "other"), kOrvErrNone);
  Received five;
  OrvEventListener* listener = nullptr;
  ASSERT_EQ(Hub()->SubscribeToEvent(5, &Received::Cb, &five, &listener, nullptr), kOrvErrNone);
  EXPECT_EQ(five.Get(), std::vector<std::string>{"second"});
  ASSERT_EQ(Publish(5, "third"), kOrvErrNone);
  EXPECT_EQ(five.Get(), (std::vector<std::string>{"second", "third"}));
  Hub()->UnsubscribeFromEvent(5, listener);
  ASSERT_EQ(Publish(5, "fourth"), kOrvErrNone);
  EXPECT_EQ(five.Get().size(), 2u);
}

TEST_F(EventHubTest, AFourthIdIsRefusedButAnswered) {
  for (uint32_t id : {1u, 2u, 3u}) {
    ASSERT_EQ(Publish(id, "x" + std::to_string(id)), kOrvErrNone);
  }
  test::LogCapture log;
  EXPECT_EQ(Publish(4, "refused"), kOrvErrNone);
  EXPECT_TRUE(log.Contains("Unable to insert event_type for 4"));
  EXPECT_EQ(Hub()->FindEventType(4), nullptr);
  EXPECT_EQ(Hub()->PublishEvent(4, 1, reinterpret_cast<const uint8_t*>("y")), kOrvErrNoMem);
  Received r;
  OrvEventListener* listener = nullptr;
  EXPECT_EQ(Hub()->SubscribeToEvent(4, &Received::Cb, &r, &listener, nullptr), kOrvErrNoMem);
  // The three ids keep their events.
  ASSERT_EQ(Hub()->SubscribeToEvent(2, &Received::Cb, &r, &listener, nullptr), kOrvErrNone);
  EXPECT_EQ(r.Get(), std::vector<std::string>{"x2"});
  Hub()->UnsubscribeFromEvent(2, listener);
}

TEST_F(EventHubTest, SubscriberBeforeTheFirstEventAndOnAWorker) {
  auto worker = NewWorker("hub subscriber");
  Received direct;
  Received posted;
  OrvEventListener* l1 = nullptr;
  OrvEventListener* l2 = nullptr;
  ASSERT_EQ(Hub()->SubscribeToEvent(9, &Received::Cb, &direct, &l1, nullptr), kOrvErrNone);
  ASSERT_EQ(Hub()->SubscribeToEvent(9, &Received::Cb, &posted, &l2, worker.get()), kOrvErrNone);
  EXPECT_EQ(direct.Get(), std::vector<std::string>{"<null>"});
  ASSERT_EQ(Publish(9, "now"), kOrvErrNone);
  EXPECT_EQ(direct.Get(), (std::vector<std::string>{"<null>", "now"}));
  EXPECT_TRUE(test::WaitUntil([&] { return posted.Get() == std::vector<std::string>{"<null>", "now"}; }));
  Hub()->UnsubscribeFromEvent(9, l1);
  Hub()->UnsubscribeFromEvent(9, l2);
  worker->Stop();
}

TEST_F(EventHubTest, MalformedRequestsAreRefusedWithFive) {
  test::LogCapture log;
  EXPECT_EQ(Publish(3, "x", false), kOrvErrMsg);
  EXPECT_TRUE(log.Contains("Invalid context event message (err=5)"));
  EXPECT_EQ(Hub()->FindEventType(3), nullptr);
  // No id publishes under 0.
  OrvReq req;
  req.SetReqType(kOrvReqTypeContextEvent);
  req.SetHandle(Hub()->handle());
  OrvFbb<OrvMsgContextEventReqBuilder> payload;
  payload.Table();
  ASSERT_EQ(req.SetPayload(&payload), kOrvErrNone);
  EXPECT_EQ(Shared()->SendSyncRequest(&req, nullptr, OrvTransportClient::kSyncRequestTimeoutNs), kOrvErrNone);
  ASSERT_NE(Hub()->FindEventType(0), nullptr);
  EXPECT_EQ(Hub()->FindEventType(0)->last_event()->size(), 0u);
  EXPECT_EQ(Hub()->PublishEvent(0, 3, nullptr), kOrvErrInvalidData);
}

}  // namespace
}  // namespace orv
