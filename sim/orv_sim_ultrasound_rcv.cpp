/*
 * Records start, stop and motion calls that arrive through static callbacks, with the object
 * itself passed back as `self`. A successful start stores the session's callback, context and
 * worker, and a matching stop clears them. Deliver queues an event tagged with the current context
 * and posts RunDelivery to the worker, which pops one entry and calls the session. One mutex
 * guards all of this state.
 */
#include "sim/orv_sim_ultrasound_rcv.h"

#include "compat/orv_compat.h"

namespace orv {

OrvSimUltrasoundRcv::OrvSimUltrasoundRcv() {
  compat::UltrasoundRcv rcv{&StartSession, &StopSession, &SendMotionEvent, this};
  compat::SetUltrasoundRcv(&rcv);
}

OrvSimUltrasoundRcv::~OrvSimUltrasoundRcv() { compat::SetUltrasoundRcv(nullptr); }

// The error stays in force for every later start until another call sets kOrvErrNone.
void OrvSimUltrasoundRcv::FailStarts(OrvErr err) {
  std::lock_guard<std::mutex> lock(mutex_);
  start_result_ = err;
}

void OrvSimUltrasoundRcv::FailStops(OrvErr err) {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_result_ = err;
}

std::vector<OrvSimUltrasoundRcv::Call> OrvSimUltrasoundRcv::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void* OrvSimUltrasoundRcv::session() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ctx_;
}

uint32_t OrvSimUltrasoundRcv::StartSession(void* self, void (*deliver)(void*, const void*), void* ctx, void* worker,
                                           uint32_t mode) {
  auto* rcv = static_cast<OrvSimUltrasoundRcv*>(self);
  std::lock_guard<std::mutex> lock(rcv->mutex_);
  // Recorded before the result is chosen, so Calls() also shows refused starts; a refusal leaves
  // the session fields as they were.
  rcv->calls_.push_back({kStart, ctx, mode});
  if (rcv->start_result_ != kOrvErrNone) {
    return rcv->start_result_;
  }
  rcv->deliver_ = deliver;
  rcv->ctx_ = ctx;
  rcv->worker_.reset(static_cast<OrvWorker*>(worker));
  return kOrvErrNone;
}

uint32_t OrvSimUltrasoundRcv::StopSession(void* self, void* ctx) {
  auto* rcv = static_cast<OrvSimUltrasoundRcv*>(self);
  std::lock_guard<std::mutex> lock(rcv->mutex_);
  rcv->calls_.push_back({kStop, ctx, 0});
  if (rcv->stop_result_ != kOrvErrNone) {
    return rcv->stop_result_;
  }
  // A null context stops whatever runs.
  if (ctx == nullptr || ctx == rcv->ctx_) {
    rcv->ctx_ = nullptr;
    rcv->deliver_ = nullptr;
    rcv->worker_ = nullptr;
  }
  // A context other than the running one also gets this answer, but its session keeps running.
  return kOrvErrNone;
}

uint32_t OrvSimUltrasoundRcv::SendMotionEvent(void* self, uint32_t state) {
  auto* rcv = static_cast<OrvSimUltrasoundRcv*>(self);
  std::lock_guard<std::mutex> lock(rcv->mutex_);
  rcv->calls_.push_back({kMotion, nullptr, state});
  return kOrvErrNone;
}

bool OrvSimUltrasoundRcv::Deliver(const OrvUltrasoundProxEvent& event) {
  refcount::reffed_ptr<OrvWorker> worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ctx_ == nullptr) {
      return false;
    }
    queued_.emplace_back(ctx_, event);
    // This reference keeps the worker usable after the lock is released, even if a stop clears
    // worker_ meanwhile.
    worker = worker_;
  }
  return worker->Enqueue(&RunDelivery, this) == kOrvErrNone;
}

void OrvSimUltrasoundRcv::RunDelivery(void* self) {
  auto* rcv = static_cast<OrvSimUltrasoundRcv*>(self);
  std::pair<void*, OrvUltrasoundProxEvent> next;
  void (*deliver)(void*, const void*) = nullptr;
  {
    std::lock_guard<std::mutex> lock(rcv->mutex_);
    if (rcv->queued_.empty()) {
      return;
    }
    next = rcv->queued_.front();
    rcv->queued_.pop_front();
    // A result of a session that stopped meanwhile is not delivered.
    if (next.first == rcv->ctx_) {
      deliver = rcv->deliver_;
    }
  }
  // Called without the lock: the mutex is not recursive, so a callback that stops its session
  // would otherwise deadlock.
  if (deliver != nullptr) {
    deliver(next.first, &next.second);
  }
}

}  // namespace orv
