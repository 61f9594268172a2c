/*
 * Forwards sessions and motion events to the receiver compat supplies, and reports success without
 * doing anything when there is none. StartSession files the session's callback under its context
 * in a small table and hands the receiver Deliver instead, which finds the callback again by that
 * context. StopSession clears the record once the receiver has stopped.
 */
#include "platform/android/orv_ultrasound_prox_rcv_mgr.h"

#include <mutex>

#include "compat/orv_compat.h"

namespace orv {

namespace {

// The callbacks of the sessions handed to the Linux build's receiver, by context: it delivers a
// neutral record, which goes to the session's own callback here.
using SessionCb = void (*)(void*, OrvUltrasoundProxEvent const&);
struct Binding {
  void* ctx;
  SessionCb cb;
};
constexpr int kBindings = 4;
std::mutex g_mutex;
Binding g_bindings[kBindings] = {};

// The callback is copied out under the lock and called after its release, so it can reach Bind or
// Unbind itself. An event for an unknown or null context is dropped.
void Deliver(void* ctx, const void* event) {
  SessionCb cb = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Binding& b : g_bindings) {
      if (b.ctx == ctx && ctx != nullptr) cb = b.cb;
    }
  }
  if (cb != nullptr) {
    cb(ctx, *static_cast<const OrvUltrasoundProxEvent*>(event));
  }
}

bool Bind(void* ctx, SessionCb cb) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Binding& b : g_bindings) {
    if (b.ctx == ctx || b.ctx == nullptr) {
      b = {ctx, cb};
      return true;
    }
  }
  return false;
}

void Unbind(void* ctx) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Binding& b : g_bindings) {
    if (ctx == nullptr || b.ctx == ctx) b = {};
  }
}

}  // namespace

OrvErr OrvUltraSoundProxRcvMgr::Init() { return kOrvErrNone; }

void OrvUltraSoundProxRcvMgr::Deinit() {}

OrvErr OrvUltraSoundProxRcvMgr::StartSession(void (*cb)(void*, OrvUltrasoundProxEvent const&), void* ctx,
                                             OrvWorker* worker, OrvUltrasoundProxMode mode) {
  compat::UltrasoundRcv rcv;
  if (!compat::GetUltrasoundRcv(&rcv)) {
    return kOrvErrNone;
  }
  // Bound before the start, so an event that arrives during start_session already finds its
  // callback. With four other contexts bound, a fifth gets kOrvErrFull.
  if (!Bind(ctx, cb)) {
    return kOrvErrFull;
  }
  OrvErr err = static_cast<OrvErr>(rcv.start_session(rcv.self, &Deliver, ctx, worker, mode));
  if (err != kOrvErrNone) {
    Unbind(ctx);
  }
  return err;
}

OrvErr OrvUltraSoundProxRcvMgr::StopSession(void* ctx) {
  compat::UltrasoundRcv rcv;
  if (!compat::GetUltrasoundRcv(&rcv)) {
    return kOrvErrNone;
  }
  OrvErr err = static_cast<OrvErr>(rcv.stop_session(rcv.self, ctx));
  // A failed stop keeps the binding, so later events still find their callback.
  if (err == kOrvErrNone) {
    Unbind(ctx);
  }
  return err;
}

OrvErr OrvUltraSoundProxRcvMgr::SendMotionEvent(OrvUltrasoundProxMotionState state) {
  compat::UltrasoundRcv rcv;
  return compat::GetUltrasoundRcv(&rcv) ? static_cast<OrvErr>(rcv.send_motion_event(rcv.self, state)) : kOrvErrNone;
}

}  // namespace orv
