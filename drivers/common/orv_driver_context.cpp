#include "drivers/common/orv_driver_context.h"

#include "core/orv_log.h"
#include "core/orv_work.h"

namespace orv {

// The payload of the embedded item: its context. Discarded unrun, it tells the waiting Run.
class OrvDriverContext::RunData : public OrvWorkData {
 public:
  explicit RunData(OrvDriverContext* context) : context_(context) {}
  void Clone(OrvWorkData* dst) const override { new (dst) RunData(context_); }
  void Discard() override {
    // Kept through Finish: the waiting Run may return, and its caller let go, meanwhile.
    refcount::reffed_ptr<OrvDriverContext> context(context_);
    this->~RunData();
    context->Finish(false);
  }
  OrvDriverContext* const context_;
};

OrvErr OrvDriverContext::Create(const char* name, refcount::reffed_ptr<OrvDriverContext>* out) {
  OrvWorkMgrInst* work = OrvWorkMgr::inst_;
  if (work == nullptr) {
    return kOrvErrNotAvailable;
  }
  refcount::reffed_ptr<OrvDriverContext> context(new (kOrvHeapLowPower) OrvDriverContext(), refcount::kAdoptRef);
  if (!context) {
    ORV_LOGE("Failed to create the %s driver context.", name);
    return kOrvErrNoMem;
  }
  OrvErr err = work->CreateThreadWorker(name, kOrvHeapLowPower, nullptr, &context->thread_);
  if (err == kOrvErrNone) {
    err = OrvSensorLowLatencySamplingWorkerGroup::Create(name, context->thread_.get(), context->thread_.get(),
                                                         &context->group_, kOrvHeapLowPower);
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to create the %s driver context with error %u.", name, err);
    context->Stop();
    return err;
  }
  *out = std::move(context);
  return kOrvErrNone;
}

OrvDriverContext::~OrvDriverContext() { Stop(); }

void OrvDriverContext::Run(OrvWorker::Fn fn, void* ctx) {
  if (!thread_ || thread_->IsCurrentThread()) {
    fn(ctx);
    return;
  }
  OrvLockGuard run(run_mutex_);
  run_fn_ = fn;
  run_ctx_ = ctx;
  {
    OrvLockGuard lock(state_mutex_);
    done_ = false;
    ran_ = false;
  }
  static_assert(sizeof(RunData) <= kOrvWorkDataSize);
  new (run_item_.data) RunData(this);
  // A refusal discards the payload before this returns.
  thread_->EnqueueOwned(&run_item_, &RunHandler);
  bool ran;
  {
    OrvLockGuard lock(state_mutex_);
    while (!done_) {
      finished_.Wait(state_mutex_);
    }
    ran = ran_;
  }
  if (!ran) {
    fn(ctx);
  }
}

void OrvDriverContext::RunHandler(void* data) {
  auto* run = static_cast<RunData*>(data);
  // Kept through Finish: the waiting Run may return, and its caller let go, meanwhile.
  refcount::reffed_ptr<OrvDriverContext> context(run->context_);
  // The item is the handler's from here on.
  run->~RunData();
  context->run_fn_(context->run_ctx_);
  context->Finish(true);
}

void OrvDriverContext::Finish(bool ran) {
  OrvLockGuard lock(state_mutex_);
  done_ = true;
  ran_ = ran;
  finished_.NotifyAll();
}

void OrvDriverContext::Stop() {
  if (!thread_) {
    return;
  }
  if (!thread_->IsCurrentThread()) {
    // The sensors' teardown and the last stops were posted there.
    OrvWaitWorkerIdle(thread_.get());
  }
  thread_->Stop();
}

}  // namespace orv
