/*
 * Adds the two statistics tables for FIFOs and pools, and makes the entry pool of each FIFO that
 * asks. Static descriptors map the fields of the two stat structs to table columns.
 * OrvSampleEventFifoMgr starts and stops the single instance; a FIFO then gets its pool from
 * GetFifoEntryPool, sized by its sensor. GetSensorCapacity answers the same size without making a
 * pool, so the two must keep the same limit and formula.
 */
#include "sensor/orv_sample_event_fifo_mgr.h"

#include <cstddef>
#include <initializer_list>

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sensor/orv_sensor.h"

namespace orv {

OrvSampleEventFifoMgrInst* OrvSampleEventFifoMgr::inst_ = nullptr;

#define ORV_FIFO_COL(type, field) ORV_STAT_COL(OrvSampleFifoStat, type, field, kOrvStatResetKeep)
const OrvStatColDesc OrvSampleEventFifoMgrInst::kSampleFifoStatColList[] = {
    ORV_FIFO_COL(kOrvStatTypeString, sensor_name),    ORV_FIFO_COL(kOrvStatTypeU64, head_index),
    ORV_FIFO_COL(kOrvStatTypeU64, tail_index),        ORV_FIFO_COL(kOrvStatTypeU32, reserve_free),
    ORV_FIFO_COL(kOrvStatTypeU32, batch_timer_count),
};
#undef ORV_FIFO_COL
const OrvStatRecDesc OrvSampleEventFifoMgrInst::kSampleFifoStatRecDesc =
    OrvStatRecDescOf<OrvSampleFifoStat>(kSampleFifoStatColList);

#define ORV_POOL_COL(field, reset) ORV_STAT_COL(OrvSamplePoolStat, kOrvStatTypeU32, field, reset)
// The free column has to survive a reset: a pool counts up and down from the value it holds.
const OrvStatColDesc OrvSampleEventFifoMgrInst::kSamplePoolStatColList[] = {
    ORV_POOL_COL(data_count, kOrvStatResetCounter), ORV_POOL_COL(entry_size, kOrvStatResetKeep),
    ORV_POOL_COL(capacity, kOrvStatResetKeep),      ORV_POOL_COL(free, kOrvStatResetKeep),
    ORV_POOL_COL(mem_size, kOrvStatResetKeep),
};
#undef ORV_POOL_COL
const OrvStatRecDesc OrvSampleEventFifoMgrInst::kSamplePoolStatRecDesc =
    OrvStatRecDescOf<OrvSamplePoolStat>(kSamplePoolStatColList);

OrvErr OrvSampleEventFifoMgr::Init() {
  return OrvStartMgrInst(kOrvHeapLowPower, "ORV sample event FIFO manager", &inst_);
}

void OrvSampleEventFifoMgr::Deinit() { OrvStopMgrInst(&inst_); }

OrvErr OrvSampleEventFifoMgrInst::Init() {
  // If the second table fails, the first stays added; Deinit tests each pointer and so can undo a
  // half-done start.
  OrvErr err = OrvStatMgr::AddTable(kSampleFifoStatName, &kSampleFifoStatRecDesc, &sample_fifo_stat_table_);
  if (err == kOrvErrNone) {
    err = OrvStatMgr::AddTable(kSamplePoolStatName, &kSamplePoolStatRecDesc, &sample_pool_stat_table_);
  }
  return err;
}

void OrvSampleEventFifoMgrInst::Deinit() {
  for (refcount::reffed_ptr<OrvStatTable>* table : {&sample_pool_stat_table_, &sample_fifo_stat_table_}) {
    if (*table) {
      OrvStatMgr::RemoveTable(table->get());
      *table = nullptr;
    }
  }
}

OrvErr OrvSampleEventFifoMgrInst::GetFifoEntryPool(OrvSampleEventFifo* fifo,
                                                   refcount::reffed_ptr<OrvSampleEventFifoEntryPool>* out) {
  uint64_t data_count = fifo->data_count();
  // Tested before the cast to int. A sensor type asking for 600 entries gets 600, one asking for 0
  // gets 300.
  if (data_count > kMaxDataCount) {
    ORV_LOGE("No ORV sample event FIFO entry pool available with sample data count = %zu.",
             static_cast<size_t>(data_count));
    return kOrvErrTooBig;
  }
  OrvSensor* sensor = fifo->sensor();
  return OrvSampleEventFifoEntryPool::Create(GetOrvHeap(sensor),
                                             static_cast<int>(FifoCapacity(sensor->GetCDDMinSampleFifoEventCap())),
                                             static_cast<int>(data_count), out);
}

uint32_t OrvSampleEventFifoMgrInst::GetSensorCapacity(OrvSensor* sensor) {
  // The limit GetFifoEntryPool refuses at: 17 values give 0 here and an error there.
  if (sensor->GetDataVectorSize() > kMaxDataCount) {
    return 0;
  }
  return FifoCapacity(sensor->GetCDDMinSampleFifoEventCap());
}

}  // namespace orv
