// What the transport, request and server tests share: a fixture that brings the managers up and
// down, test servers, test transports (a cross-wired pair and a medium that fails on command),
// and builders of envelopes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "core/orv_mem_pool.h"
#include "core/orv_precondition.h"
#include "core/orv_thread.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "msg/orv_flat_buffer_mgr.h"
#include "msg/orv_loopback_transport.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_server.h"
#include "msg/orv_server_mgr.h"
#include "msg/orv_transport.h"
#include "msg/orv_transport_client.h"
#include "msg/orv_transport_mgr.h"
#include "msg/orv_transport_msg_event.h"
#include "tests/support/orv_msg_managers.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

class MsgTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(StartMsgManagers(), kOrvErrNone); }
  void TearDown() override {
    compat::FailAllocAfter(-1);
    StopMsgManagers();
  }

  static OrvTransportClient* Shared() { return OrvSharedLoopbackTransportClient::transport_client_.get(); }

  static refcount::reffed_ptr<OrvThreadWorker> NewWorker(const char* name) {
    refcount::reffed_ptr<OrvThreadWorker> worker;
    EXPECT_EQ(OrvWorkMgr::inst_->CreateThreadWorker(name, kOrvHeapMain, nullptr, &worker), kOrvErrNone);
    return worker;
  }
};

inline OrvUuid TestUuid(uint8_t seed) {
  OrvUuid id{};
  for (int i = 0; i < 16; ++i) {
    id.bytes[i] = static_cast<uint8_t>(seed + i * 7);
  }
  return id;
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = static_cast<uint8_t>(seed + i * 13);
  }
  return v;
}

// A request of `type` to `handle` with an echo payload of `bytes`.
inline void BuildEcho(OrvReq* req, uint32_t handle, const std::vector<uint8_t>& bytes,
                      OrvReqType type = kOrvReqTypeEcho) {
  OrvFbb<OrvMsgEchoReqBuilder> payload;
  auto vec = payload.Fbb().CreateVector(bytes.data(), bytes.size());
  payload.Table()->add_data(vec);
  req->SetReqType(type);
  req->SetHandle(handle);
  ASSERT_EQ(req->SetPayload(&payload), kOrvErrNone);
}

inline std::vector<uint8_t> EchoBytes(const OrvResp* resp) {
  const OrvMsgEchoResp* echo = nullptr;
  if (OrvRespGetMsg(resp, &echo) != kOrvErrNone || echo->data() == nullptr) {
    return {};
  }
  return std::vector<uint8_t>(echo->data()->begin(), echo->data()->end());
}

// A finished envelope as bytes.
inline std::vector<uint8_t> Bytes(OrvTxMsg* msg) {
  return std::vector<uint8_t>(msg->GetData(), msg->GetData() + msg->GetSize());
}

// An event envelope (kind 5) of `event_type` around `payload`.
inline std::vector<uint8_t> EventEnvelope(uint32_t event_type, const std::vector<uint8_t>& payload) {
  OrvFbb<OrvMsgEventBuilder> event;
  auto data = event.Fbb().CreateVector(payload.data(), payload.size());
  event.Table()->add_type(event_type);
  event.Table()->add_data(data);
  OrvTxMsg msg;
  msg.SetType(kOrvMsgTypeEvent);
  EXPECT_EQ(msg.SetData(event.Data(), event.Size()), kOrvErrNone);
  return Bytes(&msg);
}

// An envelope of any kind around raw bytes.
inline std::vector<uint8_t> Envelope(uint32_t kind, const std::vector<uint8_t>& data) {
  OrvTxMsg msg;
  msg.SetType(kind);
  if (!data.empty()) {
    EXPECT_EQ(msg.SetData(data.data(), data.size()), kOrvErrNone);
  }
  return Bytes(&msg);
}

// A fragment envelope (kind 3).
inline std::vector<uint8_t> FragEnvelope(int32_t total, int32_t offset, const std::vector<uint8_t>& data) {
  OrvTxMsgFrag frag;
  EXPECT_EQ(frag.SetFragData(data.data(), data.size()), kOrvErrNone);
  frag.SetFragHeader(1, total, offset);
  return Bytes(frag.Msg());
}

// Collects the message events a transport dispatches.
class EventSink {
 public:
  explicit EventSink(OrvTransport* transport) : type_(transport->msg_received_event_type()) {
    EXPECT_EQ(type_->AddListener(&EventSink::OnEvent, this, &listener_), kOrvErrNone);
  }
  ~EventSink() {
    type_->RemoveListener(listener_);
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
  }

  struct Seen {
    uint32_t type;
    std::vector<uint8_t> data;
    bool raw;
    bool non_wake_up;
  };
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  // Keeps a reference on every event from now on, as a slow subscriber would.
  void Hold(bool hold) { hold_ = hold; }
  void Drop(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (n-- > 0 && !held_.empty()) {
      held_.pop_back();
    }
  }

 private:
  static void OnEvent(void* ctx, OrvEvent* event) {
    EventSink* self = static_cast<EventSink*>(ctx);
    OrvTransportMsgEvent* msg = static_cast<OrvTransportMsgEvent*>(event);
    Seen s;
    s.raw = msg->event() == nullptr;
    s.non_wake_up = msg->non_wake_up();
    if (s.raw) {
      s.type = 0;
      s.data.assign(msg->data(), msg->data() + msg->size());
    } else {
      s.type = msg->event()->type();
      if (msg->event()->data() != nullptr) {
        s.data.assign(msg->event()->data()->begin(), msg->event()->data()->end());
      }
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->seen_.push_back(s);
    if (self->hold_) {
      self->held_.emplace_back(msg);
    }
  }

  OrvEventType* type_;
  OrvEventListener* listener_ = nullptr;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::atomic<bool> hold_{false};
  std::vector<refcount::reffed_ptr<OrvTransportMsgEvent>> held_;
};

// One end of a cross-wired pair: what it sends, the other end receives on the sending thread,
// with the sent message's channel flag.
class PipeTransport : public OrvTransport {
 public:
  static refcount::reffed_ptr<PipeTransport> Create(uint64_t max_size) {
    refcount::reffed_ptr<PipeTransport> t(new PipeTransport(), refcount::kAdoptRef);
    EXPECT_EQ(t->Init(), kOrvErrNone);
    t->set_max_msg_size(max_size);
    t->SetIsConnected(true);
    return t;
  }
  static void Wire(PipeTransport* a, PipeTransport* b) {
    a->peer_ = b;
    b->peer_ = a;
  }
  OrvErr SendLimitedMsg(MsgDesc* desc) override {
    EXPECT_TRUE(max_msg_size() == 0 || desc->size <= max_msg_size());
    sizes_.push_back(desc->size);
    last_result_ = peer_->ProcessMsg(desc->data, desc->size, desc->non_wake_up != 0);
    return kOrvErrNone;
  }
  const std::vector<uint64_t>& sizes() const { return sizes_; }
  OrvErr last_result() const { return last_result_; }

 private:
  PipeTransport() = default;
  PipeTransport* peer_ = nullptr;
  std::vector<uint64_t> sizes_;
  OrvErr last_result_ = kOrvErrNone;
};

// A medium that fails while told to and records every attempt: when it came, whether it failed,
// and whether the transmit condition was met at that moment.
class ScriptedTransport : public OrvTransport {
 public:
  static refcount::reffed_ptr<ScriptedTransport> Create() {
    refcount::reffed_ptr<ScriptedTransport> t(new ScriptedTransport(), refcount::kAdoptRef);
    EXPECT_EQ(t->Init(), kOrvErrNone);
    t->SetIsConnected(true);
    return t;
  }
  struct Attempt {
    uint64_t time_ns;
    bool failed;
    bool condition_met;
  };
  void SetFailing(bool failing) { failing_.store(failing); }
  // While held, a send stays on the medium until the hold is lifted.
  void SetHeld(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  // Waits (10 s at most) until a send is held on the medium.
  bool WaitUntilHolding() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return holding_ > 0; });
  }
  OrvErr SendLimitedMsg(MsgDesc* desc) override {
    bool failed = failing_.load();
    std::unique_lock<std::mutex> lock(mutex_);
    ++holding_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --holding_;
    attempts_.push_back(Attempt{OrvGetCurrentTimeNs(), failed, tx_condition_queue()->IsConditionMet()});
    if (!failed) {
      delivered_.emplace_back(desc->data, desc->data + desc->size);
    }
    return failed ? kOrvErrIo : kOrvErrNone;
  }
  std::vector<Attempt> attempts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }
  size_t delivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_.size();
  }

 private:
  ScriptedTransport() = default;
  std::atomic<bool> failing_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int holding_ = 0;
  std::vector<Attempt> attempts_;
  std::vector<std::vector<uint8_t>> delivered_;
};

// A transport server whose medium takes everything, on the sending thread.
class SinkServerTransport : public OrvTransportServer {
 public:
  static refcount::reffed_ptr<SinkServerTransport> Create() {
    refcount::reffed_ptr<SinkServerTransport> t(new SinkServerTransport(), refcount::kAdoptRef);
    EXPECT_EQ(t->Init(), kOrvErrNone);
    return t;
  }
  OrvErr SendLimitedMsg(MsgDesc* desc) override {
    ++sent_;
    last_.assign(desc->data, desc->data + desc->size);
    return kOrvErrNone;
  }
  int sent() const { return sent_; }
  // The envelope sent last.
  const std::vector<uint8_t>& last() const { return last_; }

 private:
  SinkServerTransport() = default;
  int sent_ = 0;
  std::vector<uint8_t> last_;
};

// Runs the request envelope `env` through `server`'s handler on this thread, answered on
// `transport`, with each allocation from the first on failing in turn until one run is answered
// with no failure left pending. Every run must end in an answer or a code, never stop the
// process; returns how many were refused with 6 because the answer could not be sized.
inline int RunUnderEachAllocFailure(OrvServer* server, const std::vector<uint8_t>& env,
                                    SinkServerTransport* transport) {
  const OrvMsg* msg = nullptr;
  EXPECT_EQ(OrvMsgVerifyBuffer(env.data(), env.size(), &msg), kOrvErrNone);
  refcount::reffed_ptr<OrvServerReq> req;
  EXPECT_EQ(OrvServerReq::Create(transport, msg, &req), kOrvErrNone);
  int refused = 0;
  for (long n = 0; n < 5000; ++n) {
    LogCapture log;
    int sent = transport->sent();
    compat::FailAllocAfter(n);
    OrvErr err = server->ProcessReq(req.get());
    bool consumed = !compat::AllocFailPending();
    compat::FailAllocAfter(-1);
    if (err == kOrvErrNone && transport->sent() == sent + 1 && !consumed) {
      return refused;
    }
    if (log.CountContaining("No memory to build a message of") > 0) {
      EXPECT_EQ(err, kOrvErrNoMem) << n;
      ++refused;
    }
  }
  ADD_FAILURE() << "never answered";
  return refused;
}

// Records the connection events of a transport.
class ConnectionSink {
 public:
  explicit ConnectionSink(OrvTransport* transport) : type_(transport->connection_event_type()) {
    EXPECT_EQ(type_->AddListener(&ConnectionSink::OnEvent, this, &listener_), kOrvErrNone);
  }
  ~ConnectionSink() { type_->RemoveListener(listener_); }
  std::vector<bool> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  static void OnEvent(void* ctx, OrvEvent* event) {
    ConnectionSink* self = static_cast<ConnectionSink*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->events_.push_back(static_cast<OrvTransportConnectionEvent*>(event)->connected());
  }
  OrvEventType* type_;
  OrvEventListener* listener_ = nullptr;
  std::mutex mutex_;
  std::vector<bool> events_;
};

}  // namespace orv::test
