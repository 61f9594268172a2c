#include "sensor/orv_sensor_mgr.h"

#include <cstddef>

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_work.h"
#include "msg/orv_owned_server.h"
#include "registry/orv_registry_mgr.h"
#include "sensor/orv_sensor_stat.h"

namespace orv {

OrvSensorMgrInst* OrvSensorMgr::inst_ = nullptr;

#define ORV_SENSOR_MGR_COL(field) ORV_STAT_COL(OrvSensorMgrStat, kOrvStatTypeU32, field, kOrvStatResetKeep)
const OrvStatColDesc OrvSensorMgrInst::kSensorMgrStatColList[] = {
    ORV_SENSOR_MGR_COL(tot_rate),          ORV_SENSOR_MGR_COL(on_change_count), ORV_SENSOR_MGR_COL(one_shot_count),
    ORV_SENSOR_MGR_COL(tot_activity_rate), ORV_SENSOR_MGR_COL(mm_wakeup_rate),  ORV_SENSOR_MGR_COL(mm_non_wakeup_rate),
};
#undef ORV_SENSOR_MGR_COL
const OrvStatRecDesc OrvSensorMgrInst::kSensorMgrStatRecDesc =
    OrvStatRecDescOf<OrvSensorMgrStat>(kSensorMgrStatColList);

namespace {

void RemoveTable(refcount::reffed_ptr<OrvStatTable>* table) {
  if (*table) {
    OrvStatMgr::RemoveTable(table->get());
    *table = nullptr;
  }
}

}  // namespace

OrvErr OrvSensorMgr::Init() { return OrvStartMgrInst(kOrvHeapLowPower, "ORV sensor manager", &inst_); }

void OrvSensorMgr::Deinit() { OrvStopMgrInst(&inst_); }

OrvErr OrvSensorMgrInst::Init() {
  OrvErr err = InitTables();
  if (err == kOrvErrNone) {
    err = OrvWorkMgr::inst_ != nullptr
              ? OrvWorkMgr::inst_->CreateThreadWorker(kSamplingWorkerName, kOrvHeapLowPower, nullptr, &sampling_worker_)
              : kOrvErrNotAvailable;
  }
  if (err == kOrvErrNone) {
    err = InitEventTypes();
  }
  if (err == kOrvErrNone) {
    err = OrvMemPoolMgr::inst_ != nullptr
              ? OrvMemPoolMgr::inst_->InstCreatePool(kBatchPoolName, sizeof(OrvSampleEventBatch), kOrvHeapLowPower,
                                                     &batch_pool_)
              : kOrvErrNotAvailable;
  }
  if (err == kOrvErrNone) {
    err = OrvAddOwnedServer(&server_, "Failed to create a ORV sensor manager server.");
  }
  if (err != kOrvErrNone) {
    Deinit();
  }
  return err;
}

OrvErr OrvSensorMgrInst::InitTables() {
  OrvErr err = OrvStatMgr::AddTable(kSensorMgrStatName, &kSensorMgrStatRecDesc, &sensor_mgr_stat_table_);
  if (err == kOrvErrNone) {
    err = sensor_mgr_stat_table_->AddRow(&sensor_mgr_stat_, &sensor_mgr_stat_row_);
  }
  if (err == kOrvErrNone) {
    err = OrvStatMgr::AddTable(OrvSensorStatRecord::kStatName, &OrvSensorStatRecord::kRecDesc, &sensor_stat_table_);
  }
  if (err == kOrvErrNone) {
    err = OrvStatMgr::AddTable(OrvSampleLatencyStatRecord::kStatName, &OrvSampleLatencyStatRecord::kRecDesc,
                               &sample_latency_stat_table_);
  }
  if (err == kOrvErrNone) {
    err = OrvStatMgr::AddTable(OrvSamplingConfigStatRecord::kStatName, &OrvSamplingConfigStatRecord::kRecDesc,
                               &sampling_config_table_);
  }
  return err;
}

OrvErr OrvSensorMgrInst::InitEventTypes() {
  struct {
    refcount::reffed_ptr<OrvEventType>* type;
    OrvHeapEnum heap;
    const char* what;
  } const types[] = {
      {&sensor_list_changed_event_type_, kOrvHeapMain, "sensor list changed"},
      {&sampling_config_changed_event_type_, kOrvHeapLowPower, "sensor sampling configuration changed"},
      {&lid_event_type_, kOrvHeapLowPower, "lid"},
      {&charging_state_event_type_, kOrvHeapLowPower, "charging state"},
  };
  for (const auto& t : types) {
    t.type->reset(OrvEventType::Create(t.heap), refcount::kAdoptRef);
    if (!*t.type) {
      ORV_LOGE("Failed to create ORV %s event type.", t.what);
      return kOrvErrNoMem;
    }
  }
  return kOrvErrNone;
}

void OrvSensorMgrInst::Deinit() {
  OrvRemoveOwnedServer(&server_);
  batch_pool_ = nullptr;
  sensor_list_changed_event_type_ = nullptr;
  sampling_config_changed_event_type_ = nullptr;
  lid_event_type_ = nullptr;
  charging_state_event_type_ = nullptr;
  if (sampling_worker_) {
    sampling_worker_->Stop();
    sampling_worker_ = nullptr;
  }
  RemoveTable(&sampling_config_table_);
  RemoveTable(&sample_latency_stat_table_);
  RemoveTable(&sensor_stat_table_);
  if (sensor_mgr_stat_row_) {
    sensor_mgr_stat_table_->RemoveRow(sensor_mgr_stat_row_.get());
    sensor_mgr_stat_row_ = nullptr;
  }
  RemoveTable(&sensor_mgr_stat_table_);
}

int64_t OrvSensorMgrInst::GetMinMinDelayNs() const {
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  refcount::reffed_ptr<OrvRegistryNode> node;
  int delay = 0;
  if (registry == nullptr || registry->FindNodeByPath(kSensorConfigRegNodePath, &node) != kOrvErrNone ||
      node->GetPropValue(kMinMinDelayPropName, &delay) != kOrvErrNone) {
    return kDefaultMinMinDelayNs;
  }
  return delay;
}

OrvErr OrvSensorMgrInst::SampleEventBatchAlloc(int count, OrvSampleEventBatch** out) {
  if (count > static_cast<int>(kOrvSampleEventBatchMaxSamples)) {
    ORV_LOGE("Sample event batch size %d too big.", count);
    return kOrvErrTooBig;
  }
  void* block = batch_pool_->Alloc();
  if (block == nullptr) {
    ORV_LOGE("Failed to allocate a sample event batch from memory pool.");
    return kOrvErrNoMem;
  }
  *out = static_cast<OrvSampleEventBatch*>(block);
  return kOrvErrNone;
}

void OrvSensorMgrInst::SampleEventBatchFree(OrvSampleEventBatch* batch) { batch_pool_->Free(batch); }

}  // namespace orv
