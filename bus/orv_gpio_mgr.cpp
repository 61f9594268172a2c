/*
 * Offers pin and interrupt requests to the registered controllers in turn, and carries interrupt
 * edges from the raising thread to a callback on a worker. The manager's lists hold a reference to
 * what they contain. An interrupt line queues at most one run at a time: edges that arrive before
 * it starts are merged into it. Detaching takes the line's worker away and waits for a callback in
 * progress, so a caller can then release the callback's context. The line's mutex guards this
 * state but is not held during the callback.
 */
#include "bus/orv_gpio_mgr.h"

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "registry/orv_registry_node.h"

namespace orv {

namespace {

// The line whose callback this thread runs, so that a Detach from within it does not wait for
// itself.
thread_local const OrvIntrLine* t_running_line = nullptr;

}  // namespace

OrvGpioMgrInst* OrvGpioMgr::inst_ = nullptr;

OrvErr OrvGpioMgr::Init() { return OrvStartMgrInst(kOrvHeapMain, "ORV GPIO manager", &inst_); }

void OrvGpioMgr::Deinit() { OrvStopMgrInst(&inst_); }

void OrvGpioMgrInst::Deinit() {
  // Each removal unlinks the head, so the loop ends with an empty list.
  while (controller_head_ != nullptr) {
    InstRemoveController(controller_head_);
  }
  while (capture_head_ != nullptr) {
    InstRemovePdmCapture(capture_head_);
  }
}

OrvErr OrvGpioMgrInst::InstAddController(OrvGpioController* controller) {
  // A repeated add takes no second reference, so a single removal balances it.
  if (controller->linked()) {
    return kOrvErrNone;
  }
  controller->AddRef();
  controller->LinkAtHead(&controller_head_);
  return kOrvErrNone;
}

void OrvGpioMgrInst::InstRemoveController(OrvGpioController* controller) {
  if (!controller->linked()) {
    return;
  }
  // Unlinked before the release, which may destroy the controller while the list still needs its
  // links.
  controller->Unlink(&controller_head_);
  controller->Release();
}

OrvErr OrvGpioMgrInst::InstAddPdmCapture(OrvPdmCapture* capture) {
  if (capture->linked()) {
    return kOrvErrNone;
  }
  capture->AddRef();
  capture->LinkAtHead(&capture_head_);
  return kOrvErrNone;
}

void OrvGpioMgrInst::InstRemovePdmCapture(OrvPdmCapture* capture) {
  if (!capture->linked()) {
    return;
  }
  capture->Unlink(&capture_head_);
  capture->Release();
}

OrvErr OrvGpioMgrInst::InstFindPdmCapture(int32_t pdm_id, refcount::reffed_ptr<OrvPdmCapture>* out) {
  for (OrvPdmCapture* c = capture_head_; c != nullptr; c = c->next_) {
    if (c->pdm_id() == pdm_id) {
      out->reset(c);
      return kOrvErrNone;
    }
  }
  return kOrvErrNotFound;
}

template <class Fn>
OrvErr OrvGpioMgrInst::FirstController(Fn fn) {
  // Only kOrvErrNotFound passes the question on. If the first controller answers that and the
  // second kOrvErrNoMem, the search ends with kOrvErrNoMem and a third is not asked.
  for (OrvGpioController* c = controller_head_; c != nullptr; c = c->next_) {
    OrvErr err = fn(c);
    if (err != kOrvErrNotFound) {
      return err;
    }
  }
  return kOrvErrNotFound;
}

OrvErr OrvGpioMgrInst::InstOpen(const char* name, refcount::reffed_ptr<OrvGpio>* gpio) {
  OrvErr err = FirstController([&](OrvGpioController* c) {
    refcount::reffed_ptr<OrvGpio> found;
    OrvErr e = c->OpenGpio(name, &found);
    if (e != kOrvErrNone) {
      return e;
    }
    if (!found) {
      return kOrvErrNotFound;  // a controller that answers 0 without a pin has none
    }
    *gpio = std::move(found);
    return kOrvErrNone;
  });
  if (err == kOrvErrNotFound) {
    ORV_LOGE("Failed to find GPIO \"%s\".", name);
  }
  return err;
}

OrvErr OrvGpioMgrInst::InstAttachIntr(uint32_t intr_id, int32_t intr_type, OrvIntrCallback callback, void* context,
                                      OrvWorker* worker, refcount::reffed_ptr<OrvIntrLine>* line) {
  refcount::reffed_ptr<OrvIntrLine> made =
      OrvMakeReffed<OrvIntrLine>(kOrvHeapMain, intr_id, intr_type, callback, context, worker);
  if (!made) {
    return kOrvErrNoMem;
  }
  OrvErr err = FirstController([&](OrvGpioController* c) { return c->AttachIntr(made.get()); });
  if (err != kOrvErrNone) {
    // A controller may have kept the line before it failed. Without a worker, a later Raise on it
    // does nothing, so the caller's context is not used after this error.
    made->Detach();
    if (err == kOrvErrNotFound) {
      ORV_LOGI("No platform delivers interrupt line %u: nothing attached.", static_cast<unsigned>(intr_id));
    }
    return err;
  }
  *line = std::move(made);
  return kOrvErrNone;
}

OrvIntrLine::OrvIntrLine(uint32_t intr_id, int32_t intr_type, OrvIntrCallback callback, void* context,
                         OrvWorker* worker)
    : intr_id_(intr_id), intr_type_(intr_type), callback_(callback), context_(context), worker_(worker) {}

void OrvIntrLine::Raise(OrvTimestamp edge) {
  refcount::reffed_ptr<OrvWorker> worker;
  {
    OrvLockGuard lock(mutex_);
    if (!worker_) {
      return;
    }
    // Edges at times 10, 12 and 15 before the run starts give one callback with time 15, an edge
    // count of 3 and two more in merged_.
    if (pending_) {
      // The callback to come stands for this edge too, with its time.
      waiting_.latest = edge;
      waiting_.edges++;
      merged_++;
      return;
    }
    pending_ = true;
    waiting_ = {edge, edge, 1};
    // An own reference keeps the worker alive if Detach clears the member before the work is
    // queued, which happens without the lock.
    worker = worker_;
  }
  OrvErr err = worker->EnqueueClone<&Run>(OrvRefWorkData<OrvIntrLine>(this));
  if (err != kOrvErrNone) {
    ORV_LOGE("Interrupt line %u lost an edge: %d.", static_cast<unsigned>(intr_id_), static_cast<int>(err));
    OrvLockGuard lock(mutex_);
    // Without this reset, later edges would be merged into a run that never comes and the line
    // would stay silent.
    pending_ = false;
  }
}

void OrvIntrLine::Run(OrvRefWorkData<OrvIntrLine>* data) {
  OrvIntrLine* self = data->get();
  OrvTimestamp edge;
  {
    OrvLockGuard lock(self->mutex_);
    // Cleared before the callback, so that an edge raised during it queues a new run instead of
    // being merged into one whose time was already read.
    self->pending_ = false;
    if (!self->worker_) {
      return;
    }
    // Set in the same locked section as the worker check: Detach either clears the worker first
    // and no callback starts, or sees this flag and waits.
    self->running_ = true;
    self->delivered_ = self->waiting_;
    edge = self->delivered_.latest;
  }
  // Saved and restored, so that a run nested in another line's callback leaves the outer line
  // marked as running.
  const OrvIntrLine* outer = t_running_line;
  t_running_line = self;
  // Called without the mutex, since the callback may call delivery, Raise or Detach on this line,
  // and each of them locks it.
  self->callback_(self->context_, edge);
  t_running_line = outer;
  {
    OrvLockGuard lock(self->mutex_);
    self->running_ = false;
  }
  self->idle_.NotifyAll();
}

OrvIntrLine::Delivery OrvIntrLine::delivery() {
  OrvLockGuard lock(mutex_);
  return delivered_;
}

OrvTimestamp OrvIntrLine::latest_raised() {
  OrvLockGuard lock(mutex_);
  // While a run is queued the newest edge is in waiting_; once the run starts, it has been copied
  // to delivered_.
  return pending_ ? waiting_.latest : delivered_.latest;
}

uint64_t OrvIntrLine::merged_edges() {
  OrvLockGuard lock(mutex_);
  return merged_;
}

void OrvIntrLine::Detach() {
  // Declared before the lock guard and so destroyed after it: the worker's reference is dropped
  // with the mutex released.
  refcount::reffed_ptr<OrvWorker> worker;
  OrvLockGuard lock(mutex_);
  worker = std::move(worker_);
  // On return no callback is running and none will start, except when called from the line's own
  // callback, which then still has to finish.
  while (running_ && t_running_line != this) {
    idle_.Wait(mutex_);
  }
}

bool OrvIntrLine::attached() {
  OrvLockGuard lock(mutex_);
  return static_cast<bool>(worker_);
}

OrvErr OrvPdmConfig::Init(OrvRegistryNode* node) {
  int value = 0;
  OrvErr err = node->GetPropValue("pdm_id", &value);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get PDM ID with error %d.", static_cast<int>(err));
    return err;
  }
  pdm_id = value;
  err = node->GetPropValue("pcm_rate_hz", &value);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get PCM sample rate with error %d.", static_cast<int>(err));
    return err;
  }
  pcm_rate_hz = value;
  // A rate of 0 or below is refused, but the fields have been overwritten by then; use them only
  // after kOrvErrNone.
  if (pcm_rate_hz < 1) {
    ORV_LOGE("Invalid PCM sample rate: %d Hz.", static_cast<int>(pcm_rate_hz));
    return kOrvErrInvalidArg;
  }
  return kOrvErrNone;
}

}  // namespace orv
