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
#include "core/orv_vector.h"
#include "core/orv_worker.h"
#include "msg/orv_sample_event.h"
#include "msg/orv_server.h"
#include "sensor/orv_sensor.h"

namespace orv {

// Answers the sensor list (5) and the sensor-list status (1007). Its requests run on the server
// manager's worker.
class OrvSensorMgrServer : public OrvServer {
 public:
  OrvSensorMgrServer() : OrvServer(&kOrvSensorMgrServerUuid) { SetName("Sensor Manager"); }
  OrvErr ProcessReq(OrvServerReq* req) override;

 private:
  OrvErr ProcessSensorListReq(OrvServerReq* req);
  OrvErr ProcessGetSensorListStatusReq(OrvServerReq* req);
};

using OrvSensorList = OrvVector<refcount::reffed_ptr<OrvSensor>, kOrvHeapMain>;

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

  // The sample FIFO manager, tables, sampling worker and its worker group, event types, batch
  // pool and server, in this order; a failure undoes everything.
  OrvErr Init();
  // Undoes whatever Init did; safe to run twice. Sensors still listed are not touched.
  void Deinit();

  // Adds the sensor's two statistics rows, registers it as a server and lists it first; a failure
  // undoes that and is returned. Announced on the sensor-list-changed event type.
  OrvErr AddSensor(OrvSensor* sensor) ORV_EXCLUDES(sensor_list_mutex_);
  // Undoes AddSensor (what of it was done) and announces the change, also for a sensor that was
  // never listed.
  void RemoveSensor(OrvSensor* sensor) ORV_EXCLUDES(sensor_list_mutex_);
  // A reference on every listed sensor, newest first.
  OrvErr GetSensorList(OrvSensorList* list) ORV_EXCLUDES(sensor_list_mutex_);
  // The server handle of the newest listed sensor of that type and priority; 0 when none.
  uint32_t GetSensorServerHandle(OrvSensorType type, uint32_t priority) ORV_EXCLUDES(sensor_list_mutex_);
  // kOrvErrNotFound when no listed sensor has the handle, or was created for the node.
  OrvErr FindSensor(uint32_t handle, refcount::reffed_ptr<OrvSensor>* out) ORV_EXCLUDES(sensor_list_mutex_);
  OrvErr FindSensor(OrvRegistryNode const* node, refcount::reffed_ptr<OrvSensor>* out) ORV_EXCLUDES(sensor_list_mutex_);
  // Recomputes the sampling totals after a sensor's configuration changed.
  void UpdateSamplingInfo() ORV_EXCLUDES(sensor_list_mutex_);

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
  // The group every sensor runs its requests and sampling work in unless its driver names another.
  refcount::reffed_ptr<OrvSensorLowLatencySamplingWorkerGroup> sampling_worker_group_;
  refcount::reffed_ptr<OrvEventType> sensor_list_changed_event_type_;
  refcount::reffed_ptr<OrvEventType> sampling_config_changed_event_type_;
  refcount::reffed_ptr<OrvEventType> lid_event_type_;
  refcount::reffed_ptr<OrvEventType> charging_state_event_type_;
  refcount::reffed_ptr<OrvMemPool> batch_pool_;

 private:
  static constexpr char kSamplingWorkerGroupName[] = "ORV Sensor";

  OrvErr InitTables();
  OrvErr InitEventTypes();
  void DispatchPlainEvent(OrvEventType* type, char const* what);

  OrvSensor* sensor_list_head_ ORV_GUARDED_BY(sensor_list_mutex_) = nullptr;
  // The totals; the statistics record shows their low 32 bits.
  uint64_t tot_rate_ ORV_GUARDED_BY(sensor_list_mutex_) = 0;
  uint64_t on_change_count_ ORV_GUARDED_BY(sensor_list_mutex_) = 0;
  uint64_t one_shot_count_ ORV_GUARDED_BY(sensor_list_mutex_) = 0;
  uint32_t tot_activity_rate_ ORV_GUARDED_BY(sensor_list_mutex_) = 0;
  uint32_t mm_wakeup_rate_ ORV_GUARDED_BY(sensor_list_mutex_) = 0;
  uint32_t mm_non_wakeup_rate_ ORV_GUARDED_BY(sensor_list_mutex_) = 0;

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
