// The sensor manager: the process-wide owner of what every sensor shares: the statistics tables
// of the sample path, the sampling worker "ORV Sampling", the sensor event types, the pool of
// sample event batches, the floor of the sampling period, and the "Sensor Manager" server.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_heap.h"
#include "core/orv_mem_pool.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_worker.h"
#include "msg/orv_sample_event.h"
#include "msg/orv_server.h"

namespace orv {

// Its requests run on the server manager's worker.
class OrvSensorMgrServer : public OrvServer {
 public:
  OrvSensorMgrServer() : OrvServer(&kOrvSensorMgrServerUuid) { SetName("Sensor Manager"); }
};

// The one row of "sensor_mgr_stat": the low 32 bits of the sampling totals.
struct OrvSensorMgrStat {
  uint32_t tot_rate;
  uint32_t on_change_count;
  uint32_t one_shot_count;
  uint32_t tot_activity_rate;
  uint32_t mm_wakeup_rate;
  uint32_t mm_non_wakeup_rate;
};

// Made and dropped by OrvSensorMgr on the start-up thread; the rest from any thread.
class OrvSensorMgrInst : public OrvBase {
 public:
  static constexpr char kSensorMgrStatName[] = "sensor_mgr_stat";
  static const OrvStatColDesc kSensorMgrStatColList[];
  static const OrvStatRecDesc kSensorMgrStatRecDesc;
  static constexpr char kSamplingWorkerName[] = "ORV Sampling";
  static constexpr char kBatchPoolName[] = "Sample event batch";
  static constexpr char kSensorConfigRegNodePath[] = "/sensor_config";
  static constexpr char kMinMinDelayPropName[] = "min_min_delay_ns";
  static constexpr int64_t kDefaultMinMinDelayNs = 2'500'000;

  OrvSensorMgrInst() = default;
  virtual ~OrvSensorMgrInst() = default;

  // Tables, sampling worker, event types, batch pool and server, in this order; a failure undoes
  // everything.
  OrvErr Init();
  // Undoes whatever Init did; safe to run twice. Sensors still listed are not touched.
  void Deinit();

  // The registry's "/sensor_config" "min_min_delay_ns", read on every call; 2,500,000 when it is
  // missing or not a 32-bit integer.
  int64_t GetMinMinDelayNs() const;
  // A block for up to 21 samples (contents not initialised): kOrvErrTooBig for a larger count,
  // kOrvErrNoMem when the pool has none.
  OrvErr SampleEventBatchAlloc(int count, OrvSampleEventBatch** out);
  void SampleEventBatchFree(OrvSampleEventBatch* batch);

  refcount::reffed_ptr<OrvSensorMgrServer> server_;
  // Guards the sensor list and the sampling totals.
  OrvMutex sensor_list_mutex_;
  // Held by sensors while they install, read or destroy their sample transforms; never together
  // with the sensor-list mutex.
  OrvMutex transform_mutex_;
  refcount::reffed_ptr<OrvStatTable> sensor_stat_table_;
  refcount::reffed_ptr<OrvStatTable> sample_latency_stat_table_;
  refcount::reffed_ptr<OrvStatTable> sampling_config_table_;
  refcount::reffed_ptr<OrvThreadWorker> sampling_worker_;
  refcount::reffed_ptr<OrvEventType> sensor_list_changed_event_type_;
  refcount::reffed_ptr<OrvEventType> sampling_config_changed_event_type_;
  refcount::reffed_ptr<OrvEventType> lid_event_type_;
  refcount::reffed_ptr<OrvEventType> charging_state_event_type_;
  refcount::reffed_ptr<OrvMemPool> batch_pool_;

 private:
  OrvErr InitTables();
  OrvErr InitEventTypes();

  refcount::reffed_ptr<OrvStatTable> sensor_mgr_stat_table_;
  refcount::reffed_ptr<OrvStatRow> sensor_mgr_stat_row_;
  // Written under the sensor-list mutex; the statistics row reads it one whole field at a time.
  OrvSensorMgrStat sensor_mgr_stat_ ORV_GUARDED_BY(sensor_list_mutex_){};
};

// Init and Deinit on the start-up thread.
class OrvSensorMgr {
 public:
  // Creates the instance on heap 2 and publishes it in `inst_` once it has initialised.
  static OrvErr Init();
  // Nothing when not running.
  static void Deinit();

  static OrvSensorMgrInst* inst_;
};

}  // namespace orv
