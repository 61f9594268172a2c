/*
 * Converts between sensor-core and AP time through a history of synchronisation points, and
 * publishes the latest point as a one-row statistics table. SyncAndroidTime feeds the history and
 * then sets an atomic flag; the conversions go through ModelOffset, which tests the flag before it
 * takes the mutex. Points are accepted only between Init and Deinit, and Deinit also empties the
 * history.
 */
#include "core/orv_time.h"

#include <cstddef>

#include "core/orv_clock.h"
#include "core/orv_stat_counter.h"

namespace orv {

const OrvStatColDesc OrvTimeMgr::kStatColList[] = {
    ORV_STAT_COL(OrvTimeMgrStat, kOrvStatTypeU64, sync_android_time_ns, kOrvStatResetKeep),
    ORV_STAT_COL(OrvTimeMgrStat, kOrvStatTypeU64, sync_sensor_core_time_ns, kOrvStatResetKeep),
    ORV_STAT_COL(OrvTimeMgrStat, kOrvStatTypeI64, android_time_offset_ns, kOrvStatResetKeep),
    ORV_STAT_COL(OrvTimeMgrStat, kOrvStatTypeI64, base_offset_ns, kOrvStatResetKeep),
    ORV_STAT_COL(OrvTimeMgrStat, kOrvStatTypeI64, slope, kOrvStatResetKeep),
    ORV_STAT_COL(OrvTimeMgrStat, kOrvStatTypeU64, curr_time_ns_calls, kOrvStatResetCounter),
    ORV_STAT_COL(OrvTimeMgrStat, kOrvStatTypeU64, curr_time_ticks_calls, kOrvStatResetCounter),
    ORV_STAT_COL(OrvTimeMgrStat, kOrvStatTypeU64, ns_to_tick, kOrvStatResetCounter),
    ORV_STAT_COL(OrvTimeMgrStat, kOrvStatTypeU64, tick_to_ns, kOrvStatResetCounter),
};
const OrvStatRecDesc OrvTimeMgr::kStatRecDesc = OrvStatRecDescOf<OrvTimeMgrStat>(kStatColList);

// Constant initialisation makes these usable even from the dynamic initialisers of other static
// objects.
constinit OrvMutex OrvTimeMgr::timer_mutex_;
constinit OrvMutex OrvTimeMgr::sync_time_mutex_;
constinit OrvTimeSyncHistory OrvTimeMgr::time_sync_history_;
constinit std::atomic<bool> OrvTimeMgr::android_time_synced_{false};
constinit bool OrvTimeMgr::is_initialized_ = false;
constinit refcount::reffed_ptr<OrvStatTable> OrvTimeMgr::stat_table_;
constinit refcount::reffed_ptr<OrvStatRow> OrvTimeMgr::stat_row_;
constinit OrvTimeMgrStat OrvTimeMgr::stat_{};

OrvErr OrvTimeMgr::Init() {
  OrvErr err = OrvStatMgr::AddTable(kStatName, &kStatRecDesc, &stat_table_);
  if (err == kOrvErrNone) {
    err = stat_table_->AddRow(&stat_, &stat_row_);
  }
  if (err != kOrvErrNone) {
    // Deinit tests the row and the table separately, so it can undo an Init that got no further
    // than the table.
    Deinit();
    return err;
  }
  OrvLockGuard lock(sync_time_mutex_);
  is_initialized_ = true;
  return kOrvErrNone;
}

void OrvTimeMgr::Deinit() {
  DeinitServer();
  {
    OrvLockGuard lock(sync_time_mutex_);
    // Cleared under the same lock as the history, so a SyncAndroidTime that was waiting for the
    // mutex returns early and cannot refill the emptied history.
    is_initialized_ = false;
    time_sync_history_.Clear();
    android_time_synced_.store(false, std::memory_order_relaxed);
  }
  if (stat_row_) {
    stat_table_->RemoveRow(stat_row_.get());
    stat_row_ = nullptr;
  }
  if (stat_table_) {
    OrvStatMgr::RemoveTable(stat_table_.get());
    stat_table_ = nullptr;
  }
}

void OrvTimeMgr::SyncAndroidTime(uint64_t android_ns, uint64_t sensor_core_ns) {
  OrvLockGuard lock(sync_time_mutex_);
  if (!is_initialized_) {
    return;
  }
  OrvTimeSyncPoint point;
  // Add logs a point it could not keep, and fills `point` and keeps the older entries anyway.
  (void)time_sync_history_.Add(android_ns, sensor_core_ns, &point);
  // Only a kept entry makes the model synchronised: with none, an offset of 0 would be a wrong
  // answer, not an approximation.
  android_time_synced_.store(time_sync_history_.size() != 0, std::memory_order_relaxed);
  // These stores also run when the history could not keep the point, so the row may show a
  // measurement that the model does not use.
  OrvStatStore(stat_.sync_android_time_ns, android_ns);
  OrvStatStore(stat_.sync_sensor_core_time_ns, sensor_core_ns);
  OrvStatStore(stat_.android_time_offset_ns, point.measured);
  OrvStatStore(stat_.base_offset_ns, point.base);
  OrvStatStore(stat_.slope, point.slope);
}

bool OrvTimeMgr::ModelOffset(uint64_t t, bool t_is_android_time, int64_t* offset) {
  // The unsynchronised answer, the usual one on Android, needs no lock.
  if (!android_time_synced_.load(std::memory_order_relaxed)) {
    return false;
  }
  OrvLockGuard lock(sync_time_mutex_);
  // Deinit may have emptied the history between the flag test and the lock. Without this second
  // check the caller would get an offset of 0 as if it were modelled.
  if (time_sync_history_.size() == 0) {
    return false;
  }
  *offset = time_sync_history_.Offset(t, t_is_android_time);
  return true;
}

// The offset is sensor core minus AP, so it is subtracted here: time 1000 with offset 600 gives
// 400. A negative offset works through unsigned wrap-around: time 100 with offset -50 gives 150.
OrvErr OrvTimeMgr::GetAndroidTimeNs(uint64_t sensor_core_ns, uint64_t* android_ns) {
  int64_t offset;
  if (!ModelOffset(sensor_core_ns, false, &offset)) {
    return kOrvErrNotReady;
  }
  *android_ns = sensor_core_ns - static_cast<uint64_t>(offset);
  return kOrvErrNone;
}

OrvErr OrvTimeMgr::GetAndroidTimeNs(uint64_t* android_ns) {
  return GetAndroidTimeNs(OrvGetCurrentTimeNs(), android_ns);
}

// The reverse conversion adds the offset, looked up by AP time: 400 with offset 600 gives 1000.
OrvErr OrvTimeMgr::GetSensorCoreFromAndroidTimeNs(uint64_t android_ns, uint64_t* sensor_core_ns) {
  int64_t offset;
  if (!ModelOffset(android_ns, true, &offset)) {
    *sensor_core_ns = 0;
    return kOrvErrNotReady;
  }
  *sensor_core_ns = android_ns + static_cast<uint64_t>(offset);
  return kOrvErrNone;
}

// Skips ModelOffset and its readiness result, so a caller cannot tell a missing model from a true
// offset of 0.
uint64_t OrvTimeMgr::GetTimeOffset(uint64_t t, bool t_is_android_time) {
  OrvLockGuard lock(sync_time_mutex_);
  return static_cast<uint64_t>(time_sync_history_.Offset(t, t_is_android_time));
}

}  // namespace orv
