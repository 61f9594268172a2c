// The sample FIFO manager: keeps the "sample_fifo_stat" and "sample_pool_stat" tables and hands
// FIFOs their entry pools. All pools are to be carved from one memory area reserved for them,
// which holds no bytes in this system: the manager keeps no pool, so every FIFO runs on its one
// reserve entry.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"

namespace orv {

class OrvSampleEventFifo;
class OrvSampleEventFifoEntryPool;
class OrvSensor;

// Made and dropped by OrvSampleEventFifoMgr on the start-up thread; the rest from any thread.
class OrvSampleEventFifoMgrInst : public OrvBase {
 public:
  static constexpr char kSampleFifoStatName[] = "sample_fifo_stat";
  static const OrvStatColDesc kSampleFifoStatColList[];
  static const OrvStatRecDesc kSampleFifoStatRecDesc;
  static constexpr char kSamplePoolStatName[] = "sample_pool_stat";
  static const OrvStatColDesc kSamplePoolStatColList[];
  static const OrvStatRecDesc kSamplePoolStatRecDesc;
  // The most values per sample a FIFO holds.
  static constexpr uint64_t kMaxDataCount = 16;

  OrvSampleEventFifoMgrInst() = default;
  virtual ~OrvSampleEventFifoMgrInst() = default;

  // Adds "sample_fifo_stat", then "sample_pool_stat".
  OrvErr Init();
  // Removes whichever table was added.
  void Deinit();

  // Stores the pool that serves the FIFO's data count in `*out` (none exists, so it is emptied)
  // and returns 0; a data count above 16 logs and gives 3.
  OrvErr GetFifoEntryPool(OrvSampleEventFifo* fifo, refcount::reffed_ptr<OrvSampleEventFifoEntryPool>* out);
  // The pool entries available to the sensor's FIFO: 0, as no pool exists.
  uint32_t GetSensorCapacity(OrvSensor* sensor);

  refcount::reffed_ptr<OrvStatTable> sample_fifo_stat_table_;
  refcount::reffed_ptr<OrvStatTable> sample_pool_stat_table_;
};

// Init and Deinit on the start-up thread (the sensor manager runs them first and last).
class OrvSampleEventFifoMgr {
 public:
  // Creates the instance on heap 2 and publishes it in `inst_` once it has initialised.
  static OrvErr Init();
  // Nothing when not running.
  static void Deinit();

  static OrvSampleEventFifoMgrInst* inst_;
};

}  // namespace orv
