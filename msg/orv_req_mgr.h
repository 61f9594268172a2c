// The blocking waiter behind synchronous requests. The request manager's id counter and callback
// mutex are declared with the request (msg/orv_req.h); this unit also holds the request's
// completion code.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_req.h"
#include "msg/orv_resp.h"

namespace orv {

// One synchronous send; usually on the sender's stack.
// Wait on the sending thread; Callback on the thread that completes the request.
class OrvReqSyncCallback : public OrvBase {
 public:
  OrvReqSyncCallback() = default;
  OrvReqSyncCallback(const OrvReqSyncCallback&) = delete;
  OrvReqSyncCallback& operator=(const OrvReqSyncCallback&) = delete;
  virtual ~OrvReqSyncCallback() = default;

  // The request the waiter cancels when its wait expires.
  void SetReq(OrvReq* req) { req_ = req; }
  // A successful response is copied straight into `out` (nothing is written there for an error);
  // without it the waiter keeps its own copy.
  void SetOutput(OrvResp* out) { out_ = out; }

  // The completion callback: `cookie` is the waiter.
  static void Callback(OrvReq* req, const OrvResp* resp, void* cookie);
  void Callback(OrvReq* req, const OrvResp* resp) ORV_EXCLUDES(response_mutex_);

  // Blocks until the request completes or `timeout_ns` passes (0: no limit). On expiry it cancels
  // the request with kOrvErrTimeout, and if a response won that race it waits for the response's
  // callback to finish, so the waiter never goes while a completion still uses it.
  void Wait(uint64_t timeout_ns) ORV_EXCLUDES(response_mutex_);

  // After Wait: the response's error (kOrvErrTimeout after a timeout), or the failure to copy it.
  OrvErr result() const { return result_; }
  // After Wait, when no output was given: the copy of the response.
  const OrvResp* resp() const { return &resp_; }

  // Shared by every waiter of the process.
  static constinit OrvMutex response_mutex_;

 private:
  OrvConditionVariable cv_;
  OrvReq* req_ = nullptr;
  OrvResp* out_ = nullptr;
  // Written by the completing callback under response_mutex_ before it sets done_, read by the
  // waiter once it has seen done_.
  OrvResp resp_;
  OrvErr result_ = kOrvErrNone;
  bool done_ ORV_GUARDED_BY(response_mutex_) = false;
};

}  // namespace orv
