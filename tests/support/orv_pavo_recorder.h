// A pavo client for tests: it records every callback, listens on one transport and hands each
// event message it receives over to the client.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "msg/orv_transport_client.h"
#include "msg/orv_transport_msg_event.h"
#include "services/orv_pavo_client.h"

namespace orv::test {

// The callbacks on the transport's worker; the readers on any thread.
// Records every callback; listens on one transport and hands each event message over.
class RecordingPavoClient : public OrvPavoClient {
 public:
  struct RuntimeError {
    uint32_t kind, first, second, third;
  };

  ~RecordingPavoClient() override { StopListening(); }

  void OnPavoRuntimeError(OrvMsgPavoRuntimeErrorType kind, uint32_t first, uint32_t second, uint32_t third) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back({kind, first, second, third});
  }
  void OnPavoProxEvent(const OrvPavoServer::OrvPavoProxEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    prox_.push_back(event);
  }
  void OnPavoServerShutdown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++shutdowns_;
  }

  void Listen(OrvTransportClient* transport) {
    transport_.reset(transport);
    ASSERT_EQ(transport->msg_received_event_type()->AddListener(&OnMsg, this, &listener_), kOrvErrNone);
  }
  void StopListening() {
    if (listener_ != nullptr) {
      transport_->msg_received_event_type()->RemoveListener(listener_);
      listener_ = nullptr;
    }
    transport_ = nullptr;
  }

  std::vector<RuntimeError> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::vector<OrvPavoServer::OrvPavoProxEvent> prox() {
    std::lock_guard<std::mutex> lock(mutex_);
    return prox_;
  }
  int shutdowns() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutdowns_;
  }
  // The data of each pavo event received, as sent.
  std::vector<std::vector<uint8_t>> raw() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
  }

 private:
  static void OnMsg(void* ctx, OrvEvent* e) {
    auto* self = static_cast<RecordingPavoClient*>(ctx);
    const OrvMsgEvent* event = static_cast<OrvTransportMsgEvent*>(e)->event();
    if (event == nullptr) {
      return;
    }
    if (event->data() != nullptr) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->raw_.emplace_back(event->data()->begin(), event->data()->end());
    }
    self->OrvEventMsgHandler(event);
  }

  refcount::reffed_ptr<OrvTransportClient> transport_;
  OrvEventListener* listener_ = nullptr;
  std::mutex mutex_;
  std::vector<RuntimeError> errors_;
  std::vector<OrvPavoServer::OrvPavoProxEvent> prox_;
  std::vector<std::vector<uint8_t>> raw_;
  int shutdowns_ = 0;
};

}  // namespace orv::test
