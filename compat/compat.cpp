/*
 * Keeps process-wide settings that steer logging, allocation, paths, time and controller setup,
 * and supplies the platform functions that obey them. Setters store into globals guarded by a
 * mutex or held in atomics; __android_log_print, elapsedRealtimeNano and xal_ticks_to_nanoseconds
 * read them at call time, so a change takes effect on the next call. A stopped clock turns SleepNs
 * into a step of that clock instead of a real wait.
 */
#include <android/log.h>
#include <utils/SystemClock.h>
#include <xal/libxal.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "compat/orv_compat.h"

namespace orv::compat {
namespace {

std::mutex g_sink_mutex;
LogSink g_sink = nullptr;
void* g_sink_ctx = nullptr;

// Number of allocations that still succeed before one fails; -1 turns the countdown off.
std::atomic<long> g_fail_after{-1};
std::atomic<bool> g_may_alloc{true};

std::mutex g_root_mutex;
char g_root[4096] = "";

std::atomic<TicksToNs> g_ticks_to_ns{nullptr};

// Negative: the clock follows the system's boot time.
std::atomic<int64_t> g_stopped_clock_ns{-1};
std::atomic<bool> g_timers_on_clock{false};
std::atomic<ClockMovedFn> g_clock_moved{nullptr};

// Runs after the new clock value is stored, so a hook that reads the clock sees the moved time.
void ClockMoved() {
  ClockMovedFn fn = g_clock_moved.load(std::memory_order_acquire);
  if (fn != nullptr && g_timers_on_clock.load(std::memory_order_acquire)) {
    fn();
  }
}

}  // namespace

void SetLogSink(LogSink sink, void* ctx) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = sink;
  g_sink_ctx = ctx;
}

// After FailAllocAfter(2) two calls take the count to 1 and 0 and succeed; the third finds 0,
// stores -1 and returns null, and later calls succeed again. The exchange lets only one thread use
// up each count.
void* HeapAlloc(size_t size) {
  long n = g_fail_after.load(std::memory_order_relaxed);
  while (n >= 0) {
    if (g_fail_after.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
      if (n == 0) {
        return nullptr;
      }
      break;
    }
  }
  // malloc(0) may return null, which a caller would take for a failure.
  return std::malloc(size == 0 ? 1 : size);
}

void HeapFree(void* p) { std::free(p); }

void FailAllocAfter(long n) { g_fail_after.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

bool AllocFailPending() { return g_fail_after.load(std::memory_order_relaxed) >= 0; }

void SetMemMayAlloc(bool may_alloc) { g_may_alloc.store(may_alloc, std::memory_order_relaxed); }

bool MemMayAlloc() { return g_may_alloc.load(std::memory_order_relaxed); }

void SetRoot(const char* root) {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  std::snprintf(g_root, sizeof(g_root), "%s", root ? root : "");
}

bool ResolvePath(const char* path, char* out, size_t out_size) {
  std::lock_guard<std::mutex> lock(g_root_mutex);
  int n = std::snprintf(out, out_size, "%s%s", g_root, path);
  // snprintf returns the full length without the terminator. "/tmp/r" and "/dev/x" make 12
  // characters, so out_size must be at least 13; at 12 the text is cut and the result is false.
  return n >= 0 && static_cast<size_t>(n) < out_size;
}

void SetClockNs(int64_t ns) {
  if (ns < 0) {
    // Stopping the clock again later does not bring timers back onto it; SetTimersOnClock(true)
    // has to be called again.
    g_timers_on_clock.store(false, std::memory_order_release);
    g_stopped_clock_ns.store(-1, std::memory_order_release);
    return;
  }
  g_stopped_clock_ns.store(ns, std::memory_order_release);
  ClockMoved();
}

void SetTimersOnClock(bool on) { g_timers_on_clock.store(on, std::memory_order_release); }

bool TimersOnClock() {
  return g_timers_on_clock.load(std::memory_order_acquire) && g_stopped_clock_ns.load(std::memory_order_acquire) >= 0;
}

void SetClockMovedHook(ClockMovedFn fn) { g_clock_moved.store(fn, std::memory_order_release); }

// A failed exchange reloads now and tries again. If the clock was released meanwhile, now is
// negative, the loop ends, and false tells SleepNs to wait for real.
bool AdvanceClockNs(int64_t ns) {
  int64_t now = g_stopped_clock_ns.load(std::memory_order_relaxed);
  while (now >= 0) {
    // Saturated: an overflow would wrap a stopped clock negative, which means "follow the system".
    int64_t next = 0;
    if (__builtin_add_overflow(now, ns, &next)) {
      next = INT64_MAX;
    } else if (next < 0) {
      // A step back stops at zero: 100 moved by -250 gives 0, not -150.
      next = 0;
    }
    if (g_stopped_clock_ns.compare_exchange_weak(now, next, std::memory_order_acq_rel)) {
      ClockMoved();
      return true;
    }
  }
  return false;
}

void SleepNs(uint64_t ns) {
  // Without the cap, a value above INT64_MAX would turn negative in the cast and move the clock
  // back.
  if (AdvanceClockNs(static_cast<int64_t>(ns > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : ns))) {
    return;
  }
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
  ts.tv_nsec = static_cast<long>(ns % 1000000000u);
  nanosleep(&ts, nullptr);
}

void SetTicksToNs(TicksToNs fn) { g_ticks_to_ns.store(fn, std::memory_order_relaxed); }

namespace {

std::mutex g_controller_hooks_mutex;
struct ControllerHooks {
  ControllersInstallFn install;
  ControllersRemoveFn remove;
  void* ctx;
};
// Guarded by g_controller_hooks_mutex, in the order added.
std::vector<ControllerHooks> g_controller_hooks;

// Callers walk a copy, so a hook may add hooks without deadlock; the addition counts from the next
// run.
std::vector<ControllerHooks> CopyControllerHooks() {
  std::lock_guard<std::mutex> lock(g_controller_hooks_mutex);
  return g_controller_hooks;
}

}  // namespace

void SetPlatformControllerHooks(ControllersInstallFn install, ControllersRemoveFn remove, void* ctx) {
  {
    // The lock must end before the Add call, which takes the same non-recursive mutex. Two null
    // functions just empty the list.
    std::lock_guard<std::mutex> lock(g_controller_hooks_mutex);
    g_controller_hooks.clear();
  }
  AddPlatformControllerHooks(install, remove, ctx);
}

void AddPlatformControllerHooks(ControllersInstallFn install, ControllersRemoveFn remove, void* ctx) {
  if (install == nullptr && remove == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(g_controller_hooks_mutex);
  g_controller_hooks.push_back({install, remove, ctx});
}

// The hooks run outside the lock: they register controllers with the library, which may log.
uint32_t InstallPlatformControllers() {
  for (const ControllerHooks& h : CopyControllerHooks()) {
    const uint32_t err = h.install != nullptr ? h.install(h.ctx) : 0;
    // The first error ends the walk; hooks already installed stay so until
    // RemovePlatformControllers.
    if (err != 0) {
      return err;
    }
  }
  return 0;
}

void RemovePlatformControllers() {
  std::vector<ControllerHooks> hooks = CopyControllerHooks();
  // Reverse order, so what was added last is removed first.
  for (auto h = hooks.rbegin(); h != hooks.rend(); ++h) {
    if (h->remove != nullptr) {
      h->remove(h->ctx);
    }
  }
}

}  // namespace orv::compat

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  if (n < 0) {
    return n;
  }
  {
    // The sink runs under the lock, so it must not log or call SetLogSink itself.
    std::lock_guard<std::mutex> lock(orv::compat::g_sink_mutex);
    if (orv::compat::g_sink != nullptr) {
      orv::compat::g_sink(orv::compat::g_sink_ctx, prio, tag, text);
      return n;
    }
  }
  // Indexed by priority: 3 gives D, 6 gives E.
  static const char kLetters[] = "??VDIWEFS";
  char letter = (prio >= 0 && prio <= 8) ? kLetters[prio] : '?';
  std::fprintf(stderr, "%c/%s: %s\n", letter, tag ? tag : "", text);
  return n;
}

namespace android {
int64_t elapsedRealtimeNano() {
  int64_t stopped = orv::compat::g_stopped_clock_ns.load(std::memory_order_relaxed);
  if (stopped >= 0) {
    return stopped;
  }
  // Boot time also counts the time spent suspended.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace android

extern "C" uint64_t xal_ticks_to_nanoseconds(uint64_t ticks) {
  orv::compat::TicksToNs fn = orv::compat::g_ticks_to_ns.load(std::memory_order_relaxed);
  // Without a converter one tick counts as one nanosecond.
  return fn != nullptr ? fn(ticks) : ticks;
}

namespace orv::compat {

namespace {
std::atomic<uint32_t> g_mips_vote_result{0};
}  // namespace

void SetMipsVoteResult(uint32_t err) { g_mips_vote_result.store(err, std::memory_order_relaxed); }
uint32_t MipsVoteResult() { return g_mips_vote_result.load(std::memory_order_relaxed); }

}  // namespace orv::compat

namespace orv::compat {

namespace {
std::mutex g_ultrasound_mutex;
UltrasoundRcv g_ultrasound{};
bool g_ultrasound_set = false;
}  // namespace

void SetUltrasoundRcv(const UltrasoundRcv* rcv) {
  std::lock_guard<std::mutex> lock(g_ultrasound_mutex);
  g_ultrasound_set = rcv != nullptr;
  g_ultrasound = rcv != nullptr ? *rcv : UltrasoundRcv{};
}

bool GetUltrasoundRcv(UltrasoundRcv* out) {
  // The output is written even when nothing is set; it then holds a default UltrasoundRcv, and
  // only the result tells the two apart.
  std::lock_guard<std::mutex> lock(g_ultrasound_mutex);
  *out = g_ultrasound;
  return g_ultrasound_set;
}

}  // namespace orv::compat
