// A recording ultrasound proximity receiver for the tests: installed through the platform's seam
// while it lives, it notes every call the platform's receiver forwards, answers them with the
// results a test chooses, and delivers results the test makes to the running session on that
// session's worker.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "core/orv_ultrasound_prox.h"
#include "core/orv_worker.h"

namespace orv {

// Made and destroyed by the test's thread (destroyed once no session runs and what it posted has
// run); the receiver's calls come from any thread.
class OrvSimUltrasoundRcv {
 public:
  enum Op : uint32_t { kStart, kStop, kMotion };
  struct Call {
    Op op;
    void* ctx;        // kStart, kStop
    uint32_t value;   // the mode of kStart, the state of kMotion
  };

  OrvSimUltrasoundRcv();
  ~OrvSimUltrasoundRcv();
  OrvSimUltrasoundRcv(const OrvSimUltrasoundRcv&) = delete;
  OrvSimUltrasoundRcv& operator=(const OrvSimUltrasoundRcv&) = delete;

  // What the next start answers (0 by default).
  void FailStarts(OrvErr err);
  // What the next stop answers (0 by default); a failed stop leaves the session running.
  void FailStops(OrvErr err);
  std::vector<Call> Calls() const;
  // The running session's context, or null.
  void* session() const;
  // Hands `event` to the running session on its worker; false without one.
  bool Deliver(const OrvUltrasoundProxEvent& event);

 private:
  static uint32_t StartSession(void* self, void (*deliver)(void*, const void*), void* ctx, void* worker,
                               uint32_t mode);
  static uint32_t StopSession(void* self, void* ctx);
  static uint32_t SendMotionEvent(void* self, uint32_t state);
  static void RunDelivery(void* self);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  OrvErr start_result_ = kOrvErrNone;
  OrvErr stop_result_ = kOrvErrNone;
  void (*deliver_)(void*, const void*) = nullptr;
  void* ctx_ = nullptr;
  refcount::reffed_ptr<OrvWorker> worker_;
  // Results on their way to the session, each with the session it was made for.
  std::deque<std::pair<void*, OrvUltrasoundProxEvent>> queued_;
};

}  // namespace orv
