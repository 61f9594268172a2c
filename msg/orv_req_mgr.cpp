#include "msg/orv_req_mgr.h"

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_work.h"
#include "msg/orv_transport_client.h"

namespace orv {

constinit OrvMutex OrvReqMgr::callback_mutex_;
constinit OrvMutex OrvReqSyncCallback::response_mutex_;

// OrvReq completion

OrvReq::~OrvReq() {
  if (transport_) {
    Transport()->CancelRequest(this);
  }
}

OrvTransportClient* OrvReq::Transport() const { return static_cast<OrvTransportClient*>(transport_.get()); }

void OrvReq::SetCallback(OrvReqCallback callback, void* cookie) {
  callback_ = callback;
  cookie_ = cookie;
}

void OrvReq::SetTransport(OrvTransportClient* client) { transport_.reset(client); }

bool OrvReq::ClaimCompletion() {
  OrvLockGuard lock(OrvReqMgr::callback_mutex_);
  if (callback_fired_) {
    return false;
  }
  callback_fired_ = true;
  return true;
}

void OrvReq::RunCallback(const OrvResp* resp) {
  OrvReqCallback callback = callback_;
  void* cookie = cookie_;
  // The callback may destroy the request: nothing of it is touched afterwards.
  if (callback != nullptr) {
    OrvExitLowPowerFor(callback, cookie);
    callback(this, resp, cookie);
  }
}

void OrvReq::InvokeCallback(const OrvResp* resp) {
  if (ClaimCompletion()) {
    RunCallback(resp);
  }
}

void OrvReq::Cancel(OrvErr err) {
  if (transport_) {
    Transport()->CancelRequest(this);
  }
  if (ClaimCompletion()) {
    OrvResp resp(err);
    RunCallback(&resp);
  }
}

void OrvReq::CancelClaimed(OrvErr err) {
  if (transport_) {
    Transport()->CancelRequest(this);
  }
  OrvResp resp(err);
  RunCallback(&resp);
}

// OrvReqSyncCallback

void OrvReqSyncCallback::Callback(OrvReq* req, const OrvResp* resp, void* cookie) {
  static_cast<OrvReqSyncCallback*>(cookie)->Callback(req, resp);
}

void OrvReqSyncCallback::Callback(OrvReq* req, const OrvResp* resp) {
  OrvLockGuard lock(response_mutex_);
  OrvErr err = resp->Err();
  if (err == kOrvErrNone) {
    OrvResp* dst = out_ != nullptr ? out_ : &resp_;
    OrvErr copy_err = dst->Copy(resp);
    err = copy_err != kOrvErrNone ? copy_err : dst->Err();
  }
  if (err != kOrvErrNone) {
    resp_.SetErr(err);
  }
  result_ = err;
  done_ = true;
  // Under the mutex: the waiter cannot return, and take the condition variable with it, before
  // this notification is through.
  cv_.NotifyAll();
}

void OrvReqSyncCallback::Wait(uint64_t timeout_ns) {
  if (req_ == nullptr) {
    ORV_LOGW("Synchronous request callback has no associated request.");
    timeout_ns = 0;
  }
  // The clock is read once to set the deadline and then only after a timed wake that found no
  // response.
  uint64_t now = timeout_ns != 0 ? OrvGetCurrentTimeNs() : 0;
  uint64_t deadline = timeout_ns != 0 ? now + timeout_ns : 0;
  {
    OrvLockGuard lock(response_mutex_);
    while (!done_) {
      if (deadline == 0) {
        cv_.Wait(response_mutex_);
        continue;
      }
      if (now >= deadline) {
        break;
      }
      cv_.WaitFor(response_mutex_, deadline - now);
      if (!done_) {
        now = OrvGetCurrentTimeNs();
      }
    }
    if (done_) {
      return;
    }
  }
  // Completes the request with 16 through this waiter's callback, unless a response got there
  // first; then that response's callback may still be running on its thread.
  req_->Cancel(kOrvErrTimeout);
  OrvLockGuard lock(response_mutex_);
  while (!done_) {
    cv_.Wait(response_mutex_);
  }
}

}  // namespace orv
