// The active-state events (12) a client receives, for tests of request 37.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "msg/orv_msg_verify.h"
#include "msg/orv_transport_client.h"
#include "msg/orv_transport_msg_event.h"
#include "sensor/orv_sensor_req_msgs.h"

namespace orv::test {

// Listens on `client` from construction to destruction; any thread may call Take().
class ActiveStateEvents {
 public:
  explicit ActiveStateEvents(refcount::reffed_ptr<OrvTransportClient> client) : client_(std::move(client)) {
    EXPECT_EQ(client_->msg_received_event_type()->AddListener(&Handler, this, &listener_), kOrvErrNone);
  }
  // Runs while client_, mutex_ and events_ still exist, since members are destroyed after the
  // destructor's body.
  ~ActiveStateEvents() { client_->msg_received_event_type()->RemoveListener(listener_); }
  // The client holds `this` as the listener's context, so a copy would share the registration and
  // remove it a second time.
  ActiveStateEvents(const ActiveStateEvents&) = delete;
  ActiveStateEvents& operator=(const ActiveStateEvents&) = delete;

  struct Event {
    uint32_t handle;
    uint32_t state;
    bool operator==(const Event&) const = default;
  };
  // The events (handle, state) received since the last call.
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    // The swap empties events_ under the lock, so an event is returned by one Take() and not by
    // the next.
    out.swap(events_);
    return out;
  }

 private:
  static void Handler(void* ctx, OrvEvent* event) {
    const OrvMsgEvent* e = static_cast<OrvTransportMsgEvent*>(event)->event();
    // Events of another type, or without data, are dropped before the payload is verified as an
    // active state.
    if (e == nullptr || e->type() != kOrvMsgEventTypeSensorActiveState || e->data() == nullptr) {
      return;
    }
    const OrvMsgSensorActiveState* state = nullptr;
    // A payload that does not verify fails the test and leaves Handler here, so nothing is
    // recorded for it.
    ASSERT_EQ(OrvMsgVerifyBuffer(e->data()->data(), e->data()->size(), &state), kOrvErrNone);
    auto* self = static_cast<ActiveStateEvents*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back({state->handle(), static_cast<uint32_t>(state->state())});
  }

  const refcount::reffed_ptr<OrvTransportClient> client_;
  OrvEventListener* listener_ = nullptr;
  std::mutex mutex_;  // guards events_
  std::vector<Event> events_;
};

}  // namespace orv::test
