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
// Any thread.
class ORV_CAPABILITY("mutex") OrvMutex : public OrvBase {
 public:
  constexpr OrvMutex() = default;
  OrvMutex(const OrvMutex&) = delete;
  OrvMutex& operator=(const OrvMutex&) = delete;

  static OrvErr Create(OrvHeapEnum heap, OrvMutex** out);
  static void Destroy(OrvMutex** p);

  // Tries a short while before sleeping: the framework's mutexes are held for a few steps, and a
  // thread that finds one taken (often a waiter woken by a notifier that still holds it) would
  // otherwise sleep and need a second wake-up.
  void Lock() ORV_ACQUIRE() {
    for (int i = 0; i < kLockSpins; ++i) {
      if (mutex_.try_lock()) {
        return;
      }
      SpinPause();
    }
    mutex_.lock();
  }
  void Unlock() ORV_RELEASE() { mutex_.unlock(); }
  bool TryLock() ORV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class OrvConditionVariable;
  static constexpr int kLockSpins = 100;
  static void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  std::mutex mutex_;
};

// Any thread; it stays in the scope, and so on the thread, that took the lock.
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

// Waits with an OrvMutex held. It keeps an internal lock of its own, held from before the
// waiter's mutex is released until the waiter sleeps and taken by every notification, so a
// notifier that changed the awaited state under the waiter's mutex and notifies after releasing
// it cannot lose a wake-up.
// Any thread.
class OrvConditionVariable : public OrvBase {
 public:
  OrvConditionVariable() = default;
  OrvConditionVariable(const OrvConditionVariable&) = delete;
  OrvConditionVariable& operator=(const OrvConditionVariable&) = delete;

  void Wait(OrvMutex& m) ORV_REQUIRES(m);
  // Returns false when `timeout_ns` passed without a notification.
  bool WaitFor(OrvMutex& m, uint64_t timeout_ns) ORV_REQUIRES(m);
  // Both take the internal lock first, so a waiter between releasing its mutex and sleeping is
  // never passed by.
  void NotifyOne() {
    internal_.Lock();
    internal_.Unlock();
    cv_.notify_one();
  }
  void NotifyAll() {
    internal_.Lock();
    internal_.Unlock();
    cv_.notify_all();
  }

 private:
  OrvMutex internal_;
  std::condition_variable cv_;
};

// Init by its owner before use; Post and Wait from any thread.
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
