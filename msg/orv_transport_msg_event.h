// The event a transport dispatches for every received event (kind 5) and raw (kind 9) envelope.
// It holds its own copy of the envelope's data, so the receive buffer may be reused at once, and
// the copy counts as one received message buffer of the transport manager while it lives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "msg/orv_msg.h"

namespace orv {

// Init on the receiving thread before the dispatch; listeners only read it, on any thread.
class OrvTransportMsgEvent : public OrvEvent {
 public:
  OrvTransportMsgEvent() = default;
  // Frees the copy and uncounts it; safe to run twice.
  void Deinit() override;

  // Copies `data`. A raw message is not a table; otherwise the copy must verify as an event table.
  // kOrvErrMsg for missing or malformed data, kOrvErrNoMem without memory; the copy is released on
  // failure.
  OrvErr Init(const flatbuffers::Vector<uint8_t>* data, bool raw);
  void set_non_wake_up(bool non_wake_up) { non_wake_up_ = non_wake_up; }

  // The verified event table; null for a raw message.
  const OrvMsgEvent* event() const { return event_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool non_wake_up() const { return non_wake_up_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  const OrvMsgEvent* event_ = nullptr;
  bool non_wake_up_ = false;
};

}  // namespace orv
