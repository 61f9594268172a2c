#include "platform/android/orv_pthread.h"

#include <sched.h>

#include <atomic>

#include "core/orv_log.h"
#include "core/orv_platform_thread.h"

namespace orv {

namespace {
constexpr int kOrvThreadPriority = 10;
}  // namespace

OrvErr OrvThread::Create(Fn fn, void* arg, OrvHeapEnum heap, const char* name, OrvThreadAttributes* attrs,
                         refcount::reffed_ptr<OrvThread>* out) {
  return OrvPThread::Create(fn, arg, heap, name, attrs, out);
}

OrvErr OrvPThread::Create(Fn fn, void* arg, OrvHeapEnum heap, const char* name, OrvThreadAttributes* attrs,
                          refcount::reffed_ptr<OrvThread>* out) {
  refcount::reffed_ptr<OrvPThread> thread(new (heap) OrvPThread(fn, arg), refcount::kAdoptRef);
  if (!thread) {
    ORV_LOGE("Failed to allocate a ORV pthread object.");
    return kOrvErrNoMem;
  }
  // Listed before it starts: an entry function that returns at once still finds itself listed.
  OrvErr err = OrvThreadMgr::AddThread(thread.get());
  if (err != kOrvErrNone) {
    return err;
  }
  pthread_t handle;
  int rc = pthread_create(&handle, nullptr, InvokeThreadFunc, thread.get());
  if (rc != 0) {
    ORV_LOGE("Failed to create ORV pthread with error %d.", rc);
    // Unlisted either way; an error only says the statistics table has already gone.
    (void)OrvThreadMgr::RemoveThread(thread.get(), false);
    return kOrvErrPlatform;
  }
  {
    OrvLockGuard lock(OrvThreadMgr::mutex_);
    thread->handle_ = handle;
    thread->has_handle_ = true;
  }
  if (name != nullptr) {
    // A name the system refuses leaves the thread with the one it inherited.
    pthread_setname_np(handle, name);
  }
  // Without the privilege the request fails; the thread then keeps the default policy, which
  // is said once per process.
  sched_param param{};
  param.sched_priority = kOrvThreadPriority;
  rc = pthread_setschedparam(handle, SCHED_FIFO, &param);
  static std::atomic<bool> refusal_logged{false};
  if (rc != 0 && !refusal_logged.exchange(true)) {
    ORV_LOGW("Real-time scheduling refused (%d); threads run under the default policy.", rc);
  }
  out->reset(thread.release(), refcount::kAdoptRef);
  return kOrvErrNone;
}

OrvPThread::~OrvPThread() {
  bool detach;
  pthread_t handle;
  {
    OrvLockGuard lock(OrvThreadMgr::mutex_);
    detach = has_handle_ && !joined_;
    handle = handle_;
  }
  if (detach) {
    pthread_detach(handle);
  }
}

int OrvPThread::Join() {
  pthread_t handle;
  {
    OrvLockGuard lock(OrvThreadMgr::mutex_);
    handle = handle_;
  }
  int rc = pthread_join(handle, nullptr);
  if (rc != 0) {
    ORV_LOGW("Failed to join thread with error %d.", rc);
    return rc;
  }
  OrvLockGuard lock(OrvThreadMgr::mutex_);
  joined_ = true;
  return 0;
}

bool OrvPThread::IsCurrent() const { return has_handle_ && pthread_equal(handle_, pthread_self()) != 0; }

void* OrvPThread::InvokeThreadFunc(void* arg) {
  OrvPThread* thread = static_cast<OrvPThread*>(arg);
  {
    OrvLockGuard lock(OrvThreadMgr::mutex_);
    thread->handle_ = pthread_self();
    thread->has_handle_ = true;
  }
  thread->fn_(thread->arg_);
  // Drops the list's reference, which keeps the object alive while the thread runs. Unlisted
  // either way; an error only says the statistics table has already gone.
  (void)OrvThreadMgr::RemoveThread(thread, false);
  return nullptr;
}

OrvErr OrvPlatformThreadMgr::GetCurrentThread(OrvThread** out) {
  {
    OrvLockGuard lock(OrvThreadMgr::mutex_);
    if (OrvThreadMgr::thread_stat_table_) {
      for (OrvThread* t = OrvThreadMgr::thread_list_head_; t != nullptr; t = t->next_) {
        if (static_cast<OrvPThread*>(t)->IsCurrent()) {
          *out = t;
          return kOrvErrNone;
        }
      }
    }
  }
  ORV_LOGW("Failed to find current thread.");
  return kOrvErrNotFound;
}

}  // namespace orv
