// The sample FIFO manager: keeps the "sample_fifo_stat" and "sample_pool_stat" tables and hands
// FIFOs their entry pools.
//
// Every FIFO gets a pool of its own, made when the FIFO is made (a sensor's first client starts)
// and freed with it (its last client stops): its entries are the least its sensor's type is
// expected to hold, and kDefaultFifoCapacity at least. What that costs while the sensor runs
// (entries of 16 bytes plus 4 per value, to a multiple of 8; plus one reserve entry):
//
//   sensor type                 entries  values  entry bytes  pool bytes
//   1  accelerometer              3000      3        32          96,000
//   2  magnetic field              600      3        32          19,200
//   6  pressure                    600      1        24          14,400
//   4  gyroscope                   300      3        32           9,600
//   20 geomagnetic rotation        300      5        40          12,000
//   29 stationary detect           300      1        24           7,200
//   any other                      300   1 to 16  24 to 80   7,200 to 24,000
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
  // The entries of a FIFO whose sensor's type asks for fewer (or none): enough for a client that
  // batches a second of a 100 Hz sensor, with room to spare.
  static constexpr uint32_t kDefaultFifoCapacity = 300;
  // The entries of the pool of a FIFO whose sensor's type is expected to hold `type_minimum`.
  static constexpr uint32_t FifoCapacity(uint32_t type_minimum) {
    return type_minimum > kDefaultFifoCapacity ? type_minimum : kDefaultFifoCapacity;
  }

  OrvSampleEventFifoMgrInst() = default;
  virtual ~OrvSampleEventFifoMgrInst() = default;

  // Adds "sample_fifo_stat", then "sample_pool_stat".
  OrvErr Init();
  // Removes whichever table was added.
  void Deinit();

  // A new pool for the FIFO in `*out`, on its sensor's heap: FifoCapacity of its sensor's type,
  // entries of its data count. A data count above 16 logs and gives 3; kOrvErrNoMem without
  // memory.
  OrvErr GetFifoEntryPool(OrvSampleEventFifo* fifo, refcount::reffed_ptr<OrvSampleEventFifoEntryPool>* out);
  // The pool entries the sensor's FIFO has (or gets when the sensor starts); 0 for a sensor with
  // more values than a FIFO holds.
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
