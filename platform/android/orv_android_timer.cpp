#include "platform/android/orv_android_timer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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

OrvMutex g_notifier_mutex;
pid_t g_notifier_tid ORV_GUARDED_BY(g_notifier_mutex) = 0;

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
  sigemptyset(&set);
  sigaddset(&set, NotifySignal());
  for (;;) {
    siginfo_t info;
    if (sigwaitinfo(&set, &info) == NotifySignal()) {
      OrvAndroidTimer::CallbackTrampoline(reinterpret_cast<uintptr_t>(info.si_value.sival_ptr));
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
  sigemptyset(&set);
  sigaddset(&set, NotifySignal());
  // The thread inherits the blocked signal from here.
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
  return g_notifier_tid;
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
      if (t->created_ && t->serial_ == serial) {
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
    if (created_) {
      timer_delete(id_);
      created_ = false;
    }
    if (tid == 0) {
      ORV_LOGE("Failed to create a timer with error %d.", error);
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
    if (created_) {
      timer_delete(id_);
      created_ = false;
    }
  }
  OrvTimer::Cancel();
}

OrvErr OrvAndroidTimer::Restart(unsigned long ns) {
  OrvLockGuard lock(OrvTimeMgr::timer_mutex_);
  if (!created_) {
    // Its id was deleted, and may already name someone else's timer.
    ORV_LOGW("Cannot restart a timer that is not armed.");
    return kOrvErrPlatform;
  }
  if (ns != 0) {
    delay_ = OrvChrono::FromNs(ns);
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
