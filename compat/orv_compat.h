// Test seams of the Linux stand-in for the Android platform. Within the library only the platform
// layer (platform/android/) calls these, for the heap and platform paths; tests use them to
// capture log lines, inject allocation failures, lay fake /dev and /sys trees, choose the
// co-processor tick rate, stop and move the boot clock, make channel opens or the co-processor
// driver fail, install simulated bus controllers and choose how a performance vote ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv::compat {

// Log sink: receives every line that __android_log_print writes. Null restores stderr.
using LogSink = void (*)(void* ctx, int prio, const char* tag, const char* text);
void SetLogSink(LogSink sink, void* ctx);

// Process heap of the stand-in. FailAllocAfter(n): the (n+1)-th allocation from now fails
// (n = 0 fails the next one); a negative n turns injection off.
void* HeapAlloc(size_t size);
void HeapFree(void* p);
void FailAllocAfter(long n);
// Whether an allocation failure set up by FailAllocAfter has yet to happen.
bool AllocFailPending();
void SetMemMayAlloc(bool may_alloc);
bool MemMayAlloc();

// Root under which absolute platform paths ("/dev/...", "/sys/...") are resolved. Empty by default.
void SetRoot(const char* root);
// Writes root + path into out (always terminated). Returns false when it does not fit.
bool ResolvePath(const char* path, char* out, size_t out_size);

// The boot clock (android::elapsedRealtimeNano). SetClockNs(ns) stops it at `ns`, from where
// only SetClockNs and AdvanceClockNs move it; a negative `ns` lets it follow the system's boot
// time again and ends SetTimersOnClock. Timers expire after their delays in real time (what they
// then read is this clock) unless the test set them on the clock.
void SetClockNs(int64_t ns);
// Moves a stopped clock on by `ns`, saturating at 0 and INT64_MAX, and returns true; nothing
// (false) while it follows the system.
bool AdvanceClockNs(int64_t ns);
// Timers on the stopped clock: while on and the clock stopped, a timer armed from then on is due
// its delay after the clock's time, and every move of the clock (SetClockNs to a time,
// AdvanceClockNs, SleepNs) ends in the clock-moved hook, which fires what became due. Off (the
// default), and once the clock follows the system again, timers are armed in real time; those
// armed on the clock stay there until they fire or are cancelled.
void SetTimersOnClock(bool on);
// Whether a timer armed now goes on the clock: SetTimersOnClock is on and the clock is stopped.
bool TimersOnClock();
// Called with no lock held on the thread that moved the clock, after each move while
// SetTimersOnClock is on. The platform's timers set it; null (the default) calls nothing.
using ClockMovedFn = void (*)();
void SetClockMovedHook(ClockMovedFn fn);
// The platform's sleep (OrvSleepNs). While the boot clock is stopped a sleep moves it on by `ns`
// and returns at once, so code that waits for the clock (a driver polling a chip's status)
// runs to its time-out on the test's clock; otherwise the thread sleeps.
void SleepNs(uint64_t ns);

// Co-processor tick conversion used by xal_ticks_to_nanoseconds. Null restores the identity.
using TicksToNs = uint64_t (*)(uint64_t ticks);
void SetTicksToNs(TicksToNs fn);

// Every ChannelOpen (compat/orv_channel.h) calls `fn` instead; null restores the real open. `fn`
// returns as ChannelOpen does: a descriptor, or -1 with errno set.
using ChannelOpenFn = int (*)(void* ctx, const char* path);
void SetChannelOpenHook(ChannelOpenFn fn, void* ctx);

// Whether the co-processor driver device "/dev/xal" exists (it does unless a test says otherwise).
void SetXalDevicePresent(bool present);

// Bus controllers of the Linux build. Android installs none; here a test or the simulation host
// sets these hooks before start-up: OrvPal::InitializePlatformControllers calls `install` (its
// result, an OrvErr number, is the platform's) and OrvPal::DeinitializePlatformControllers calls
// `remove`, each with `ctx`. Null hooks (the default) install nothing, as on Android.
// SetPlatformControllerHooks replaces every pair set so far (null hooks clear them all);
// AddPlatformControllerHooks adds one more pair, so that several controllers are installed
// together: `install` runs the pairs in the order added and stops at the first error, `remove`
// runs them all in the reverse order.
using ControllersInstallFn = uint32_t (*)(void* ctx);
using ControllersRemoveFn = void (*)(void* ctx);
void SetPlatformControllerHooks(ControllersInstallFn install, ControllersRemoveFn remove, void* ctx);
void AddPlatformControllerHooks(ControllersInstallFn install, ControllersRemoveFn remove, void* ctx);
// 0 when no hook is set.
uint32_t InstallPlatformControllers();
void RemovePlatformControllers();

// The processor-performance vote of the Linux build: every vote returns this OrvErr number, 0
// (accepted) by default; a test sets 8 for Android's refusal.
void SetMipsVoteResult(uint32_t err);
uint32_t MipsVoteResult();

// The ultrasound proximity receiver of the Linux build. Android's does nothing: every operation
// returns 0 and no result ever arrives. A test installs one of its own (sim/'s recording
// receiver) before sessions start and clears it (null) once they stopped; the platform layer's
// receiver forwards to it. The receiver hands a session's results (the 48-byte event record) to
// `deliver(ctx, event)` on the session's `worker` (an OrvWorker), one at a time. Each operation
// returns an OrvErr number.
struct UltrasoundRcv {
  uint32_t (*start_session)(void* self, void (*deliver)(void* ctx, const void* event), void* ctx, void* worker,
                            uint32_t mode);
  uint32_t (*stop_session)(void* self, void* ctx);
  uint32_t (*send_motion_event)(void* self, uint32_t state);
  void* self;
};
void SetUltrasoundRcv(const UltrasoundRcv* rcv);
// A copy of the installed receiver; false when none is.
bool GetUltrasoundRcv(UltrasoundRcv* out);

}  // namespace orv::compat
