// A framework thread on Android: a POSIX thread named after its creator's name and switched to
// the first-in-first-out real-time policy at priority 10.
#pragma once

#include <pthread.h>

#include "core/orv_thread.h"

namespace orv {

// Any thread, as every thread object.
class OrvPThread : public OrvThread {
 public:
  static OrvErr Create(Fn fn, void* arg, OrvHeapEnum heap, const char* name, OrvThreadAttributes* attrs,
                       refcount::reffed_ptr<OrvThread>* out);
  // Detaches a thread that nobody joined, so its resources go when it ends.
  ~OrvPThread() override;
  int Join() override;
  static void* InvokeThreadFunc(void* thread);

  // Whether this is the calling thread. Callers hold OrvThreadMgr::mutex_.
  bool IsCurrent() const ORV_REQUIRES(OrvThreadMgr::mutex_);

 private:
  OrvPThread(Fn fn, void* arg) : fn_(fn), arg_(arg) {}

  // Written by the creator once the thread exists and by the thread itself when it starts,
  // whichever comes first.
  pthread_t handle_ ORV_GUARDED_BY(OrvThreadMgr::mutex_){};
  bool has_handle_ ORV_GUARDED_BY(OrvThreadMgr::mutex_) = false;
  bool joined_ ORV_GUARDED_BY(OrvThreadMgr::mutex_) = false;
  Fn fn_;
  void* arg_;
};

}  // namespace orv
