// The time manager: the timer mutex, and the model of the offset between the sensor-core clock and
// the AP clock with the conversions through it. Synchronisation points reach the model through
// SyncAndroidTime; until the first one the conversions answer kOrvErrNotReady.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_time_sync.h"

namespace orv {

class OrvTimeServer;

struct OrvTimeMgrStat {
  uint64_t sync_android_time_ns;
  uint64_t sync_sensor_core_time_ns;
  int64_t android_time_offset_ns;  // measured at the last point: sensor core minus AP
  int64_t base_offset_ns;
  int64_t slope;
  // Counts of clock reads and conversions; the Android clock primitives do not count them.
  uint64_t curr_time_ns_calls;
  uint64_t curr_time_ticks_calls;
  uint64_t ns_to_tick;
  uint64_t tick_to_ns;
};

// Init, Deinit, InitServer and DeinitServer on the start-up thread; synchronisation points
// and conversions from any thread.
class OrvTimeMgr {
 public:
  static constexpr char kStatName[] = "time_mgr_stat";
  static const OrvStatColDesc kStatColList[];
  static const OrvStatRecDesc kStatRecDesc;

  // Orders a timer's Cancel against the reading of its worker and callback by expiries. It lives
  // as long as the process, so timers work before the time manager starts and after it stops.
  static constinit OrvMutex timer_mutex_;
  // Guards the history and the statistics record. Static lifetime like the timer mutex, so
  // conversions are safe before Init and after Deinit.
  static constinit OrvMutex sync_time_mutex_;

  // Adds "time_mgr_stat" and its row; on failure undoes itself.
  static OrvErr Init() ORV_EXCLUDES(sync_time_mutex_);
  // Removes the time server, empties the history and forgets the synchronisation, then removes
  // the row and the table.
  static void Deinit() ORV_EXCLUDES(sync_time_mutex_);
  // Creates the time server and adds it to the server manager, replacing one added before; the
  // framework itself never does, so on its own the model stays unsynchronised. kOrvErrNotAvailable
  // while the manager is not initialised, kOrvErrNoMem without memory, or the server manager's
  // error.
  static OrvErr InitServer() ORV_EXCLUDES(sync_time_mutex_);
  // Removes and drops the time server; nothing without one.
  static void DeinitServer();

  // Adds a synchronisation point. Ignored while the manager is not initialised.
  static void SyncAndroidTime(uint64_t android_ns, uint64_t sensor_core_ns) ORV_EXCLUDES(sync_time_mutex_);
  // The AP time of a sensor-core time; kOrvErrNotReady before the first point, the output
  // untouched.
  static OrvErr GetAndroidTimeNs(uint64_t sensor_core_ns, uint64_t* android_ns) ORV_EXCLUDES(sync_time_mutex_);
  // The same for the framework's current time.
  static OrvErr GetAndroidTimeNs(uint64_t* android_ns) ORV_EXCLUDES(sync_time_mutex_);
  // The sensor-core time of an AP time; kOrvErrNotReady before the first point, the output 0.
  static OrvErr GetSensorCoreFromAndroidTimeNs(uint64_t android_ns, uint64_t* sensor_core_ns)
      ORV_EXCLUDES(sync_time_mutex_);
  // The modelled offset (sensor core minus AP, i64 as u64) at `t`; 0 with no point.
  static uint64_t GetTimeOffset(uint64_t t, bool t_is_android_time) ORV_EXCLUDES(sync_time_mutex_);

 private:
  // The offset at `t`; false when no point is there to model it from.
  static bool ModelOffset(uint64_t t, bool t_is_android_time, int64_t* offset) ORV_EXCLUDES(sync_time_mutex_);

  static OrvTimeSyncHistory time_sync_history_ ORV_GUARDED_BY(sync_time_mutex_);
  // Whether the history holds a point; read before the mutex is taken.
  static std::atomic<bool> android_time_synced_;
  static bool is_initialized_ ORV_GUARDED_BY(sync_time_mutex_);
  // Set and cleared by start-up and shutdown only.
  static refcount::reffed_ptr<OrvTimeServer> time_server_;
  static refcount::reffed_ptr<OrvStatTable> stat_table_;
  static refcount::reffed_ptr<OrvStatRow> stat_row_;
  // Written under the mutex with one relaxed store per field, as statistics readers load it.
  static OrvTimeMgrStat stat_;
};

}  // namespace orv
