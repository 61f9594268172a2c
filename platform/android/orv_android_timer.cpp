#include "platform/android/orv_android_timer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "core/orv_log.h"

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace orv {

namespace {

constexpr uint64_t kNsPerSec = 1000000000u;

OrvAndroidTimer* g_live_timers ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_) = nullptr;
uint64_t g_next_serial ORV_GUARDED_BY(OrvTimeMgr::timer_mutex_) = 0;

// The notification thread: every POSIX timer signals it, and it runs the expiries one after the
// other. The signal is blocked on it and taken with sigwaitinfo, so no handler is installed and no
// other thread sees the signal.
int NotifySignal() { return SIGRTMIN + 4; }
// Carries an expiry of a timer on the test's stopped clock: a ClockExpiry of the thread that moved
// the clock, which waits until the notification thread handled it.
int ClockSignal() { return SIGRTMIN + 5; }

OrvMutex g_notifier_mutex;
pid_t g_notifier_tid ORV_GUARDED_BY(g_notifier_mutex) = 0;
pthread_t g_notifier_thread ORV_GUARDED_BY(g_notifier_mutex){};

// The serial passes under the mutex, which orders it for the race detector as the signal does for
// the machine; the semaphore orders what the expiry did before the mover goes on.
struct ClockExpiry {
  uint64_t serial ORV_GUARDED_BY(g_notifier_mutex) = 0;
  OrvSemaphore handled;
};

void NotifierSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, NotifySignal());
  sigaddset(set, ClockSignal());
}

// Lives on the starter's stack until the new thread has reported its id.
struct NotifierStart {
  OrvSemaphore started;
  pid_t tid = 0;
};

void* NotifierMain(void* arg) {
  NotifierStart* start = static_cast<NotifierStart*>(arg);
  start->tid = static_cast<pid_t>(syscall(SYS_gettid));
  // The start record may be gone as soon as this returns. The semaphore logs a failed post.
  (void)start->started.Post();
  sigset_t set;
  NotifierSignals(&set);
  for (;;) {
    siginfo_t info;
    int signal = sigwaitinfo(&set, &info);
    if (signal == NotifySignal()) {
      OrvAndroidTimer::CallbackTrampoline(reinterpret_cast<uintptr_t>(info.si_value.sival_ptr));
    } else if (signal == ClockSignal()) {
      ClockExpiry* expiry = static_cast<ClockExpiry*>(info.si_value.sival_ptr);
      uint64_t serial;
      {
        OrvLockGuard lock(g_notifier_mutex);
        serial = expiry->serial;
      }
      OrvAndroidTimer::CallbackTrampoline(serial);
      // The expiry's owner may return as soon as this is posted. The semaphore logs a failure.
      (void)expiry->handled.Post();
    }
  }
  return nullptr;
}

// The notification thread's id, starting it on first use; 0 with `*error` set when it cannot
// be started (a later call tries again).
pid_t NotifierTid(int* error) {
  OrvLockGuard lock(g_notifier_mutex);
  *error = 0;
  if (g_notifier_tid != 0) {
    return g_notifier_tid;
  }
  NotifierStart start;
  if (start.started.Init(0) != kOrvErrNone) {
    *error = EAGAIN;
    return 0;
  }
  sigset_t set;
  sigset_t old;
  NotifierSignals(&set);
  // The thread inherits the blocked signals from here.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, NotifierMain, &start);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) {
    *error = rc;
    return 0;
  }
  pthread_detach(thread);
  while (start.started.Wait() != kOrvErrNone) {
  }
  g_notifier_tid = start.tid;
  g_notifier_thread = thread;
  return g_notifier_tid;
}

// Runs the expiry of the timer that carries `serial` on the notification thread and returns once
// it ran there: at once when this is that thread (a callback moved the clock).
void FireOnNotifier(uint64_t serial) {
  ClockExpiry expiry;
  if (expiry.handled.Init(0) != kOrvErrNone) {
    ORV_LOGE("Failed to fire timer on the test clock.");
    return;
  }
  pid_t tid;
  pthread_t thread;
  {
    OrvLockGuard lock(g_notifier_mutex);
    tid = g_notifier_tid;
    thread = g_notifier_thread;
    expiry.serial = serial;
  }
  // A timer went on the clock only once the notification thread ran.
  if (tid == static_cast<pid_t>(syscall(SYS_gettid))) {
    OrvAndroidTimer::CallbackTrampoline(serial);
    return;
  }
  sigval value{};
  value.sival_ptr = &expiry;
  int rc = pthread_sigqueue(thread, ClockSignal(), value);
  if (rc != 0) {
    ORV_LOGE("Failed to fire timer on the test clock with error %d.", rc);
    return;
  }
  while (expiry.handled.Wait() != kOrvErrNone) {
  }
}

itimerspec TimerSetting(uint64_t delay_ns, bool periodic) {
  itimerspec setting{};
  setting.it_value.tv_sec = static_cast<time_t>(delay_ns / kNsPerSec);
  setting.it_value.tv_nsec = static_cast<long>(delay_ns % kNsPerSec);
  if (periodic) {
    setting.it_interval = setting.it_value;
  }
  return setting;
}

}  // namespace

OrvErr OrvTimer::CreateTimer(refcount::reffed_ptr<OrvTimer>* out, OrvHeapEnum heap) {
  OrvAndroidTimer* timer = new (heap) OrvAndroidTimer();
  if (timer == nullptr) {
    ORV_LOGE("Failed to create a ORV Android timer object.");
    return kOrvErrNoMem;
  }
  out->reset(timer, refcount::kAdoptRef);
  return kOrvErrNone;
}

OrvAndroidTimer::OrvAndroidTimer() {
  OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
  LinkAtHead(&g_live_timers);
}

OrvAndroidTimer::~OrvAndroidTimer() {
  OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
  Unlink(&g_live_timers);
  if (created_ && timer_delete(id_) != 0) {
    ORV_LOGE("Failed to delete timer, id = %p, err = %d.", id_, errno);
  }
  created_ = false;
}

void OrvAndroidTimer::CallbackTrampoline(uint64_t serial) {
  refcount::reffed_ptr<OrvAndroidTimer> timer;
  {
    OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
    for (OrvAndroidTimer* t = g_live_timers; t != nullptr; t = t->next_) {
      if ((t->created_ || t->on_clock_) && t->serial_ == serial) {
        // A timer whose last reference has gone is being destroyed: its expiry is dropped.
        if (t->TryAddRef()) {
          timer.reset(t, refcount::kAdoptRef);
        }
        break;
      }
    }
  }
  if (timer) {
    timer->InvokeCallback();
  }
}

void OrvAndroidTimer::FireDueOnClock() {
  for (;;) {
    const uint64_t now = OrvGetCurrentTimeNs();
    uint64_t serial = 0;
    {
      OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
      OrvAndroidTimer* due = nullptr;
      for (OrvAndroidTimer* t = g_live_timers; t != nullptr; t = t->next_) {
        if (!t->on_clock_ || t->due_ns_ == 0 || t->due_ns_ > now) {
          continue;
        }
        // Earliest first; of timers due together, the one started first.
        if (due == nullptr || t->due_ns_ < due->due_ns_ || (t->due_ns_ == due->due_ns_ && t->serial_ < due->serial_)) {
          due = t;
        }
      }
      if (due == nullptr) {
        return;
      }
      serial = due->serial_;
      if (due->period_ns_ == 0 || __builtin_add_overflow(due->due_ns_, due->period_ns_, &due->due_ns_)) {
        due->due_ns_ = 0;
      }
    }
    FireOnNotifier(serial);
  }
}

void OrvAndroidTimer::ArmOnClock() {
  const uint64_t delay = DelayNs();
  period_ns_ = type_ == kPeriodic ? delay : 0;
  if (delay == 0 || __builtin_add_overflow(OrvGetCurrentTimeNs(), delay, &due_ns_)) {
    due_ns_ = 0;
  }
}

void OrvAndroidTimer::Disarm() {
  if (created_) {
    timer_delete(id_);
    created_ = false;
  }
  on_clock_ = false;
  due_ns_ = 0;
  period_ns_ = 0;
}

OrvErr OrvAndroidTimer::Arm() {
  itimerspec setting = TimerSetting(DelayNs(), type_ == kPeriodic);
  if (timer_settime(id_, 0, &setting, nullptr) != 0) {
    return static_cast<OrvErr>(errno);
  }
  return kOrvErrNone;
}

OrvErr OrvAndroidTimer::Start() {
  int error = 0;
  pid_t tid = NotifierTid(&error);
  {
    OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
    Disarm();
    if (tid == 0) {
      ORV_LOGE("Failed to create a timer with error %d.", error);
    } else if (compat::TimersOnClock()) {
      compat::SetClockMovedHook(&FireDueOnClock);
      serial_ = ++g_next_serial;
      on_clock_ = true;
      ArmOnClock();
      return kOrvErrNone;
    } else {
      uint64_t serial = ++g_next_serial;
      sigevent event{};
      event.sigev_notify = SIGEV_THREAD_ID;
      event.sigev_signo = NotifySignal();
      event.sigev_notify_thread_id = tid;
      event.sigev_value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(serial));
      timer_t id;
      if (timer_create(CLOCK_BOOTTIME, &event, &id) != 0) {
        ORV_LOGE("Failed to create a timer with error %d.", errno);
      } else {
        id_ = id;
        serial_ = serial;
        created_ = true;
        OrvErr err = Arm();
        if (err == kOrvErrNone) {
          return kOrvErrNone;
        }
        ORV_LOGE("Failed to start timer with error %d.", static_cast<int>(err));
        timer_delete(id_);
        created_ = false;
      }
    }
  }
  OrvTimer::Cancel();
  return kOrvErrPlatform;
}

void OrvAndroidTimer::Cancel() {
  {
    OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
    Disarm();
  }
  OrvTimer::Cancel();
}

OrvErr OrvAndroidTimer::Restart(unsigned long ns) {
  OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
  if (!created_ && !on_clock_) {
    // Its id was deleted, and may already name someone else's timer.
    ORV_LOGW("Cannot restart a timer that is not armed.");
    return kOrvErrPlatform;
  }
  if (ns != 0) {
    delay_ = OrvChrono::FromNs(ns);
  }
  if (on_clock_) {
    ArmOnClock();
    return kOrvErrNone;
  }
  OrvErr err = Arm();
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to restart timer with error %d.", static_cast<int>(err));
    return kOrvErrPlatform;
  }
  return kOrvErrNone;
}

OrvErr OrvAndroidTimer::Restart(const OrvChrono& delay) {
  uint64_t ns = delay.ns() != 0 ? delay.ns() : OrvTicksToNs(delay.ticks());
  return Restart(static_cast<unsigned long>(ns));
}

}  // namespace orv
