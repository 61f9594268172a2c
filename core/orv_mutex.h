// Mutex, condition variable and counting semaphore.
#pragma once

#include <semaphore.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_thread_annotations.h"

namespace orv {

// Non-recursive. Constant-initialised and trivially destructible, so process-wide instances are
// usable from the first pool allocation to process exit.
class ORV_CAPABILITY("mutex") OrvMutex : public OrvBase {
 public:
  constexpr OrvMutex() = default;
  OrvMutex(const OrvMutex&) = delete;
  OrvMutex& operator=(const OrvMutex&) = delete;

  static OrvErr Create(OrvHeapEnum heap, OrvMutex** out);
  static void Destroy(OrvMutex** p);

  void Lock() ORV_ACQUIRE() { mutex_.lock(); }
  void Unlock() ORV_RELEASE() { mutex_.unlock(); }
  bool TryLock() ORV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class OrvConditionVariable;
  std::mutex mutex_;
};

class ORV_SCOPED_CAPABILITY OrvLockGuard {
 public:
  explicit OrvLockGuard(OrvMutex& m) ORV_ACQUIRE(m) : m_(m) { m_.Lock(); }
  explicit OrvLockGuard(OrvMutex* m) ORV_ACQUIRE(m) : m_(*m) { m_.Lock(); }
  ~OrvLockGuard() ORV_RELEASE() { m_.Unlock(); }
  OrvLockGuard(const OrvLockGuard&) = delete;
  OrvLockGuard& operator=(const OrvLockGuard&) = delete;

 private:
  OrvMutex& m_;
};

// Waits with an OrvMutex held. It keeps an internal lock of its own (held from before the
// waiter's mutex is released until the waiter sleeps), so a notifier that changed the awaited
// state under the waiter's mutex, or that takes the internal lock first, cannot lose a wake-up.
class OrvConditionVariable : public OrvBase {
 public:
  OrvConditionVariable() = default;
  OrvConditionVariable(const OrvConditionVariable&) = delete;
  OrvConditionVariable& operator=(const OrvConditionVariable&) = delete;

  void Wait(OrvMutex& m) ORV_REQUIRES(m);
  // Returns false when `timeout_ns` passed without a notification.
  bool WaitFor(OrvMutex& m, uint64_t timeout_ns) ORV_REQUIRES(m);
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }
  // For a notifier that does not hold the waiter's mutex: taking and releasing the internal lock
  // before notifying orders it after any waiter that has already checked the awaited state.
  void LockInternal() ORV_ACQUIRE(internal_) { internal_.Lock(); }
  void UnlockInternal() ORV_RELEASE(internal_) { internal_.Unlock(); }

 private:
  OrvMutex internal_;
  std::condition_variable cv_;
};

class OrvSemaphore : public OrvBase {
 public:
  OrvSemaphore() = default;
  ~OrvSemaphore();
  OrvSemaphore(const OrvSemaphore&) = delete;
  OrvSemaphore& operator=(const OrvSemaphore&) = delete;

  OrvErr Init(unsigned int value);
  OrvErr Post();
  OrvErr Wait();

 private:
  sem_t sem_{};
  bool initialized_ = false;
};

}  // namespace orv
