/*
 * Condition waits swap the caller's mutex for an internal lock around the sleep. The semaphore
 * wraps the POSIX one and turns failed init, post and wait calls into a logged kOrvErrPlatform.
 */
#include "core/orv_mutex.h"

#include <cerrno>
#include <chrono>

#include "core/orv_log.h"

namespace orv {

OrvErr OrvMutex::Create(OrvHeapEnum heap, OrvMutex** out) {
  OrvMutex* m = new (heap) OrvMutex();
  if (m == nullptr) {
    return kOrvErrNoMem;
  }
  *out = m;
  return kOrvErrNone;
}

void OrvMutex::Destroy(OrvMutex** p) {
  if (p != nullptr && *p != nullptr) {
    delete *p;
    *p = nullptr;
  }
}

// The waiter's mutex is released only once the internal lock is held, and retaken after it is
// dropped; the analysis cannot follow that hand-over.
void OrvConditionVariable::Wait(OrvMutex& m) ORV_NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<std::mutex> lock(internal_.mutex_);
  m.Unlock();
  cv_.wait(lock);
  // Dropped before the waiter's mutex is retaken: a notifier may hold that mutex while it takes
  // the internal lock, and the two would otherwise block each other.
  lock.unlock();
  m.Lock();
}

bool OrvConditionVariable::WaitFor(OrvMutex& m, uint64_t timeout_ns) ORV_NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<std::mutex> lock(internal_.mutex_);
  m.Unlock();
  std::cv_status status = cv_.wait_for(lock, std::chrono::nanoseconds(timeout_ns));
  lock.unlock();
  m.Lock();
  // A spurious wake-up also returns true, so the caller has to test its condition again.
  return status == std::cv_status::no_timeout;
}

OrvSemaphore::~OrvSemaphore() {
  // Only a semaphore that sem_init accepted may be destroyed.
  if (initialized_ && sem_destroy(&sem_) != 0) {
    ORV_LOGE("Failed to destroy semaphore with error %d.", errno);
  }
}

OrvErr OrvSemaphore::Init(unsigned int value) {
  // The 0 shares the semaphore between this process's threads only.
  if (sem_init(&sem_, 0, value) != 0) {
    ORV_LOGE("Failed to initialize semaphore with error %d.", errno);
    return kOrvErrPlatform;
  }
  initialized_ = true;
  return kOrvErrNone;
}

OrvErr OrvSemaphore::Post() {
  if (sem_post(&sem_) != 0) {
    ORV_LOGE("Failed to post semaphore with error %d.", errno);
    return kOrvErrPlatform;
  }
  return kOrvErrNone;
}

OrvErr OrvSemaphore::Wait() {
  if (sem_wait(&sem_) != 0) {
    ORV_LOGE("Failed to wait on semaphore with error %d.", errno);
    return kOrvErrPlatform;
  }
  return kOrvErrNone;
}

}  // namespace orv
