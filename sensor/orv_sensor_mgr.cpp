#include "sensor/orv_sensor_mgr.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_startup_mgr.h"
#include "core/orv_stat_counter.h"
#include "core/orv_work.h"
#include "msg/orv_owned_server.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_mgr.h"
#include "sensor/orv_sample_event_fifo_mgr.h"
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

void OrvSensorMgr::Deinit() {
  // Sensors that went take their reporters and FIFOs down on their workers (the request worker
  // and "ORV Sampling"): let that finish while the manager still stands. Bounded, since a sensor
  // still sampling keeps its workers busy.
  OrvSensorMgrInst* inst = std::atomic_ref<OrvSensorMgrInst*>(inst_).load(std::memory_order_acquire);
  refcount::reffed_ptr<OrvWorker> request_worker = OrvServerMgr::Worker();
  if (inst != nullptr && request_worker && inst->sampling_worker_) {
    constexpr int kMaxPasses = 8;
    for (int pass = 0;
         pass < kMaxPasses && (pass < 2 || !(request_worker->IsIdle() && inst->sampling_worker_->IsIdle())); pass++) {
      OrvWaitWorkerIdle(request_worker.get());
      OrvWaitWorkerIdle(inst->sampling_worker_.get());
    }
  }
  OrvStopMgrInst(&inst_);
}

OrvErr OrvSensorMgrInst::Init() {
  OrvErr err = OrvSampleEventFifoMgr::Init();
  if (err == kOrvErrNone) {
    err = InitTables();
  }
  if (err == kOrvErrNone) {
    err = OrvWorkMgr::inst_ != nullptr
              ? OrvWorkMgr::inst_->CreateThreadWorker(kSamplingWorkerName, kOrvHeapLowPower, nullptr, &sampling_worker_)
              : kOrvErrNotAvailable;
  }
  if (err == kOrvErrNone) {
    refcount::reffed_ptr<OrvWorker> request_worker = OrvServerMgr::Worker();
    err = request_worker ? OrvSensorLowLatencySamplingWorkerGroup::Create(kSamplingWorkerGroupName,
                                                                          request_worker.get(), sampling_worker_.get(),
                                                                          &sampling_worker_group_, kOrvHeapLowPower)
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
  sampling_worker_group_ = nullptr;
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
  OrvSampleEventFifoMgr::Deinit();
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

void OrvSensorMgrInst::DispatchPlainEvent(OrvEventType* type, char const* what) {
  refcount::reffed_ptr<OrvEvent> event(new (kOrvHeapLowPower) OrvEvent(), refcount::kAdoptRef);
  if (!event) {
    ORV_LOGE("Failed to create a ORV %s event.", what);
    return;
  }
  type->Dispatch(event.get());
}

namespace {

void CopyStatName(char (&dst)[32], char const* name) {
  std::memset(dst, 0, sizeof(dst));
  std::strncpy(dst, name != nullptr ? name : "", sizeof(dst) - 1);
}

}  // namespace

OrvErr OrvSensorMgrInst::AddSensor(OrvSensor* sensor) {
  sensor->sensor_stat_ = {};
  CopyStatName(sensor->sensor_stat_.name, sensor->name());
  OrvErr err = sensor_stat_table_->AddRow(&sensor->sensor_stat_, &sensor->sensor_stat_row_);
  if (err == kOrvErrNone) {
    sensor->sample_latency_stat_ = {};
    CopyStatName(sensor->sample_latency_stat_.name, sensor->name());
    err = sample_latency_stat_table_->AddRow(&sensor->sample_latency_stat_, &sensor->sample_latency_stat_row_);
  }
  if (err == kOrvErrNone) {
    err = OrvServerMgr::AddServer(sensor);
  }
  if (err != kOrvErrNone) {
    RemoveSensor(sensor);
    return err;
  }
  sensor->AddRef();
  {
    OrvLockGuard lock(sensor_list_mutex_);
    sensor->SensorLinks::LinkAtHead(&sensor_list_head_);
  }
  DispatchPlainEvent(sensor_list_changed_event_type_.get(), "sensor list changed");
  return kOrvErrNone;
}

void OrvSensorMgrInst::RemoveSensor(OrvSensor* sensor) {
  if (sensor->sample_latency_stat_row_) {
    sample_latency_stat_table_->RemoveRow(sensor->sample_latency_stat_row_.get());
    sensor->sample_latency_stat_row_ = nullptr;
  }
  if (sensor->sensor_stat_row_) {
    sensor_stat_table_->RemoveRow(sensor->sensor_stat_row_.get());
    sensor->sensor_stat_row_ = nullptr;
  }
  OrvServerMgr::RemoveServer(sensor);
  bool was_listed = false;
  {
    OrvLockGuard lock(sensor_list_mutex_);
    if (sensor->SensorLinks::linked()) {
      sensor->SensorLinks::Unlink(&sensor_list_head_);
      was_listed = true;
    }
  }
  // The caller holds its own reference, so this is never the last one.
  refcount::reffed_ptr<OrvSensor> list_ref(was_listed ? sensor : nullptr, refcount::kAdoptRef);
  DispatchPlainEvent(sensor_list_changed_event_type_.get(), "sensor list changed");
}

OrvErr OrvSensorMgrInst::GetSensorList(OrvSensorList* list) {
  OrvLockGuard lock(sensor_list_mutex_);
  unsigned long count = 0;
  for (OrvSensor* s = sensor_list_head_; s != nullptr; s = s->SensorLinks::next_) {
    count++;
  }
  OrvErr err = list->resize(count);
  if (err != kOrvErrNone) {
    return err;
  }
  unsigned long i = 0;
  for (OrvSensor* s = sensor_list_head_; s != nullptr; s = s->SensorLinks::next_) {
    (*list)[i++].reset(s);
  }
  return kOrvErrNone;
}

uint32_t OrvSensorMgrInst::GetSensorServerHandle(OrvSensorType type, uint32_t priority) {
  OrvLockGuard lock(sensor_list_mutex_);
  for (OrvSensor* s = sensor_list_head_; s != nullptr; s = s->SensorLinks::next_) {
    if (s->sensor_type_ == type && s->priority_ == priority) {
      return s->handle();
    }
  }
  return 0;
}

OrvErr OrvSensorMgrInst::FindSensor(uint32_t handle, refcount::reffed_ptr<OrvSensor>* out) {
  OrvLockGuard lock(sensor_list_mutex_);
  for (OrvSensor* s = sensor_list_head_; s != nullptr; s = s->SensorLinks::next_) {
    if (s->handle() == handle) {
      out->reset(s);
      return kOrvErrNone;
    }
  }
  return kOrvErrNotFound;
}

OrvErr OrvSensorMgrInst::FindSensor(OrvRegistryNode const* node, refcount::reffed_ptr<OrvSensor>* out) {
  OrvLockGuard lock(sensor_list_mutex_);
  for (OrvSensor* s = sensor_list_head_; s != nullptr; s = s->SensorLinks::next_) {
    if (s->reg_node_.get() == node) {
      out->reset(s);
      return kOrvErrNone;
    }
  }
  return kOrvErrNotFound;
}

void OrvSensorMgrInst::UpdateSamplingInfo() {
  bool changed;
  {
    OrvLockGuard lock(sensor_list_mutex_);
    uint64_t tot_rate = 0;
    uint64_t on_change = 0;
    uint64_t one_shot = 0;
    uint32_t activity = 0;
    uint32_t wakeup = 0;
    uint32_t non_wakeup = 0;
    for (OrvSensor* s = sensor_list_head_; s != nullptr; s = s->SensorLinks::next_) {
      // Each sensor's own worker writes these while the list is walked: read them atomically.
      switch (OrvStatLoad(s->reporting_mode_)) {
        case kOrvSensorReportingModeOneShot:
          one_shot++;
          break;
        case kOrvSensorReportingModeOnChange:
          on_change++;
          break;
        case kOrvSensorReportingModeContinuous:
          {
            int64_t period_ns = OrvStatLoad(s->sensor_stat_.period_ns);
            tot_rate += period_ns >= 2 ? 1'000'000'000 / static_cast<uint64_t>(period_ns) : 1;
          }
          activity += s->activity_rate_hz();
          wakeup += s->wakeup_rate_hz();
          non_wakeup += s->non_wakeup_rate_hz();
          break;
        default:
          break;
      }
    }
    changed = tot_rate != tot_rate_ || on_change != on_change_count_ || one_shot != one_shot_count_ ||
              activity != tot_activity_rate_;
    tot_rate_ = tot_rate;
    on_change_count_ = on_change;
    one_shot_count_ = one_shot;
    tot_activity_rate_ = activity;
    mm_wakeup_rate_ = wakeup;
    mm_non_wakeup_rate_ = non_wakeup;
    OrvStatStore(sensor_mgr_stat_.tot_rate, static_cast<uint32_t>(tot_rate));
    OrvStatStore(sensor_mgr_stat_.on_change_count, static_cast<uint32_t>(on_change));
    OrvStatStore(sensor_mgr_stat_.one_shot_count, static_cast<uint32_t>(one_shot));
    OrvStatStore(sensor_mgr_stat_.tot_activity_rate, activity);
    OrvStatStore(sensor_mgr_stat_.mm_wakeup_rate, wakeup);
    OrvStatStore(sensor_mgr_stat_.mm_non_wakeup_rate, non_wakeup);
  }
  if (changed) {
    DispatchPlainEvent(sampling_config_changed_event_type_.get(), "sampling configuration changed");
  }
}

OrvErr OrvSensorMgrServer::ProcessReq(OrvServerReq* req) {
  switch (req->Header()->req_type()) {
    case kOrvReqTypeSensorList:
      return ProcessSensorListReq(req);
    case kOrvReqTypeGetSensorListStatus:
      return ProcessGetSensorListStatusReq(req);
    default:
      return OrvServer::ProcessReq(req);
  }
}

OrvErr OrvSensorMgrServer::ProcessSensorListReq(OrvServerReq* req) {
  OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
  if (mgr == nullptr) {
    return kOrvErrNotAvailable;
  }
  OrvSensorList sensors;
  OrvErr err = mgr->GetSensorList(&sensors);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvVector<int32_t, kOrvHeapMain> handles;
  err = handles.resize(sensors.size());
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to allocate sensor handle list for %zu sensors.", static_cast<size_t>(sensors.size()));
    return kOrvErrNoMem;
  }
  for (unsigned long i = 0; i < sensors.size(); i++) {
    handles[i] = static_cast<int32_t>(sensors[i]->handle());
  }
  OrvFbb<OrvMsgSensorListRespBuilder> payload;
  auto list = payload.Fbb().CreateVector(handles.data(), handles.size());
  payload.Table()->add_handle_list(list);
  return SendResp(req, kOrvReqTypeSensorList, &payload);
}

OrvErr OrvSensorMgrServer::ProcessGetSensorListStatusReq(OrvServerReq* req) {
  refcount::reffed_ptr<OrvPrecondition> ready = OrvStartupMgr::GetPrecondition(OrvStartupMgr::kOrvReady);
  if (!ready) {
    return kOrvErrUnsupported;
  }
  OrvFbb<OrvMsgGetSensorListStatusRespBuilder> payload;
  payload.Table()->add_is_initialized(ready->IsMet());
  return SendResp(req, kOrvReqTypeGetSensorListStatus, &payload);
}

void OrvSensorMgrInst::SampleEventBatchFree(OrvSampleEventBatch* batch) { batch_pool_->Free(batch); }

}  // namespace orv
