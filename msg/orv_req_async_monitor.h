// Asynchronous requests with deadlines: each callback runs exactly once, on a chosen worker, with
// the response, with kOrvErrTimeout once its deadline passes, or with kOrvErrCancelled when the
// monitor cancels it.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_timer.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "msg/orv_req.h"
#include "msg/orv_resp.h"

namespace orv {

class OrvTransportClient;

// Any thread; Deinit never on a worker that runs its callbacks.
class OrvReqAsyncMonitor : public OrvBase {
 public:
  OrvReqAsyncMonitor();
  OrvReqAsyncMonitor(const OrvReqAsyncMonitor&) = delete;
  OrvReqAsyncMonitor& operator=(const OrvReqAsyncMonitor&) = delete;
  // Runs Deinit.
  virtual ~OrvReqAsyncMonitor();

  // Callbacks run on `worker`, or on the default worker when it is null. kOrvErrExists when already
  // initialised, kOrvErrNoMem without memory, or the error of getting the default worker.
  OrvErr Init(OrvWorker* worker) ORV_EXCLUDES(mutex_);
  // Sends `req` on `client`. Unless it returns an error, `callback(req, resp, cookie)` runs exactly
  // once on `worker` (the monitor's when null): with the response, with kOrvErrTimeout after
  // `timeout_ns` (0: no deadline) or with kOrvErrCancelled when cancelled. kOrvErrNotAvailable when
  // the monitor is not initialised, kOrvErrNoMem without memory, or the send's error.
  OrvErr Send(OrvTransportClient* client, OrvReq* req, OrvReqCallback callback, void* cookie, OrvWorker* worker,
              uint64_t timeout_ns) ORV_EXCLUDES(mutex_);
  // Completes every pending monitored request with kOrvErrCancelled.
  void CancelAll() ORV_EXCLUDES(mutex_);
  // Cancels every pending request with kOrvErrCancelled and waits until every callback has run, so
  // nothing of the monitor is used afterwards. Must not be called on a worker that runs its
  // callbacks.
  void Deinit() ORV_EXCLUDES(mutex_);

 private:
  class OrvReqAsync;
  class CompletionWorkData;
  class TimerLink;

  static void ReqCallback(OrvReq* req, const OrvResp* resp, void* record);
  static void ReqCallbackWorkHandler(void* data);
  void ReqCallback(OrvReqAsync* record) ORV_EXCLUDES(mutex_);
  static void TimeoutCallback(void* link);
  void TimeoutCallback() ORV_EXCLUDES(mutex_);
  OrvErr UpdateTimeoutTimer() ORV_REQUIRES(mutex_);
  void Link(OrvReqAsync* record) ORV_REQUIRES(mutex_);
  void Unlink(OrvReqAsync* record) ORV_REQUIRES(mutex_);
  // Claims the completion of the linked records that are not being sent and, unless `all`, whose
  // deadline is at or before `now`; they are unlinked and returned as a list, to be completed
  // with CompleteClaimed once the mutex is released. A record whose completion is already under
  // way elsewhere loses its deadline instead.
  OrvReqAsync* ClaimLocked(bool all, uint64_t now) ORV_REQUIRES(mutex_);
  static void CompleteClaimed(OrvReqAsync* list, OrvErr err);
  // Drops one of the record's two references (its sender's and its completion's); the last one
  // deletes it.
  void ReleaseRecord(OrvReqAsync* record) ORV_EXCLUDES(mutex_);

  OrvMutex mutex_;
  OrvConditionVariable drained_;
  OrvReqAsync* head_ ORV_GUARDED_BY(mutex_) = nullptr;
  refcount::reffed_ptr<OrvWorker> worker_ ORV_GUARDED_BY(mutex_);
  refcount::reffed_ptr<OrvTimer> timer_ ORV_GUARDED_BY(mutex_);
  refcount::reffed_ptr<TimerLink> timer_link_ ORV_GUARDED_BY(mutex_);
  uint64_t armed_deadline_ ORV_GUARDED_BY(mutex_) = 0;
  // Records created and not yet deleted.
  uint32_t records_ ORV_GUARDED_BY(mutex_) = 0;
  bool initialised_ ORV_GUARDED_BY(mutex_) = false;
  bool closing_ ORV_GUARDED_BY(mutex_) = false;
};

}  // namespace orv
