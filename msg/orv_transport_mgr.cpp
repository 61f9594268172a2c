/*
 * Builds, serves and tears down the transport state kept in static members. Init sets it up in
 * order and falls back to Deinit at the first failure, so Deinit copes with a partly built state.
 * Received buffers are counted in and out through CountMsgData, which decides when the
 * nominal-load queue changes state. One mutex covers the handler table and another the buffer
 * count; neither guard spans a handler call or the latch's Apply.
 */
#include "msg/orv_transport_mgr.h"

#include <cstddef>

#include "core/orv_log.h"
#include "core/orv_stat_counter.h"

namespace orv {

// msg_allocs is the number of buffers alive now, not a running total, so its column is kept on
// reset: a zeroed value would be wrong until the next allocation or free stored it again.
const OrvStatColDesc OrvTransportMgr::kMsgStatColList[] = {
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeU64, rx_wu_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeU64, rx_nwu_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeU64, tx_wu_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeU64, tx_nwu_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeU64, rx_wu_errs, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeU64, rx_nwu_errs, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeU64, tx_wu_errs, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeU64, tx_nwu_errs, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeU32, max_tx_retries, kOrvStatResetMax),
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeTimestamp, max_tx_retry, kOrvStatResetMax),
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeU32, msg_allocs, kOrvStatResetKeep),
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeU32, max_msg_allocs, kOrvStatResetMax),
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeU32, msg_high_water_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgStat, kOrvStatTypeU64, tx_ap_suspend_count, kOrvStatResetCounter),
};
const OrvStatRecDesc OrvTransportMgr::kMsgStatRecDesc = OrvStatRecDescOf<OrvMsgStat>(kMsgStatColList);

const OrvStatColDesc OrvTransportMgr::kMsgFragStatColList[] = {
    ORV_STAT_COL(OrvMsgFragStat, kOrvStatTypeU64, tx_fragmented_msg_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgFragStat, kOrvStatTypeU64, tx_frag_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgFragStat, kOrvStatTypeU64, rx_fragmented_msg_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgFragStat, kOrvStatTypeU64, rx_frag_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgFragStat, kOrvStatTypeU64, rx_frag_err_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgFragStat, kOrvStatTypeU64, abandoned_fragmented_msg_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgFragStat, kOrvStatTypeU32, msg_overhead, kOrvStatResetKeep),
};
const OrvStatRecDesc OrvTransportMgr::kMsgFragStatRecDesc = OrvStatRecDescOf<OrvMsgFragStat>(kMsgFragStatColList);

const OrvStatColDesc OrvTransportMgr::kMsgBatchStatColList[] = {
    ORV_STAT_COL(OrvMsgBatchStat, kOrvStatTypeU64, rx_batch_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgBatchStat, kOrvStatTypeU64, rx_batched_msg_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgBatchStat, kOrvStatTypeU64, tx_batch_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgBatchStat, kOrvStatTypeU64, tx_batched_msg_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvMsgBatchStat, kOrvStatTypeU32, msg_overhead, kOrvStatResetKeep),
    ORV_STAT_COL(OrvMsgBatchStat, kOrvStatTypeU32, entry_overhead, kOrvStatResetKeep),
};
const OrvStatRecDesc OrvTransportMgr::kMsgBatchStatRecDesc = OrvStatRecDescOf<OrvMsgBatchStat>(kMsgBatchStatColList);

// constinit rules out dynamic initialisation, so the limiter, like the mutexes and references
// below, is usable before static constructors run.
constinit OrvLogLimiter OrvTransportMgr::rx_log_limiter_("receive-path", kRxLogBurst, kRxLogWindowNs);
OrvMsgStat OrvTransportMgr::msg_stat_{};
OrvMsgFragStat OrvTransportMgr::msg_frag_stat_{};
OrvMsgBatchStat OrvTransportMgr::msg_batch_stat_{};
constinit OrvMutex OrvTransportMgr::msg_data_mutex_;
constinit OrvMutex OrvTransportMgr::handler_mutex_;
OrvTransportMgr::HandlerEntry OrvTransportMgr::msg_handler_table_[kOrvMsgTypeCount] = {};
constinit refcount::reffed_ptr<OrvMemPool> OrvTransportMgr::msg_buffer_pool_;
constinit OrvUseGate<OrvMemPool> OrvTransportMgr::msg_buffer_pool_use_;
uint32_t OrvTransportMgr::msg_data_alloc_count_ = 0;
constinit refcount::reffed_ptr<OrvConditionQueue> OrvTransportMgr::msg_nominal_load_condition_queue_;
OrvConditionLatch OrvTransportMgr::msg_nominal_load_latch_;
OrvMsgFraming OrvTransportMgr::framing_;
constinit refcount::reffed_ptr<OrvStatTable> OrvTransportMgr::msg_stat_table_;
constinit refcount::reffed_ptr<OrvStatRow> OrvTransportMgr::msg_stat_row_;
constinit refcount::reffed_ptr<OrvStatTable> OrvTransportMgr::msg_frag_stat_table_;
constinit refcount::reffed_ptr<OrvStatRow> OrvTransportMgr::msg_frag_stat_row_;
constinit refcount::reffed_ptr<OrvStatTable> OrvTransportMgr::msg_batch_stat_table_;
constinit refcount::reffed_ptr<OrvStatRow> OrvTransportMgr::msg_batch_stat_row_;

namespace {

// When AddRow fails, the new table stays in `table`, where Deinit finds and removes it. The row is
// given `record` by pointer, so the record has to outlive the row.
OrvErr AddStatTable(const char* name, const OrvStatRecDesc* desc, void* record,
                    refcount::reffed_ptr<OrvStatTable>* table, refcount::reffed_ptr<OrvStatRow>* row) {
  OrvErr err = OrvStatMgr::AddTable(name, desc, table);
  if (err != kOrvErrNone) {
    return err;
  }
  return (*table)->AddRow(record, row);
}

}  // namespace

// Each step runs only while err is kOrvErrNone, so the first failure skips the rest and its error
// is what the caller gets. The records are cleared before their rows are registered, so a second
// Init does not start from old figures.
OrvErr OrvTransportMgr::Init() {
  msg_stat_ = OrvMsgStat{};
  msg_frag_stat_ = OrvMsgFragStat{};
  msg_batch_stat_ = OrvMsgBatchStat{};
  OrvErr err = AddStatTable(kMsgStatName, &kMsgStatRecDesc, &msg_stat_, &msg_stat_table_, &msg_stat_row_);
  if (err == kOrvErrNone) {
    err = AddStatTable(kMsgFragStatName, &kMsgFragStatRecDesc, &msg_frag_stat_, &msg_frag_stat_table_,
                       &msg_frag_stat_row_);
  }
  if (err == kOrvErrNone) {
    err = AddStatTable(kMsgBatchStatName, &kMsgBatchStatRecDesc, &msg_batch_stat_, &msg_batch_stat_table_,
                       &msg_batch_stat_row_);
  }
  if (err == kOrvErrNone) {
    if (OrvMemPoolMgr::inst_ == nullptr) {
      ORV_LOGE("Transport manager started before the memory pool manager.");
      err = kOrvErrNotAvailable;
    } else {
      err = OrvMemPoolMgr::inst_->InstCreatePool(kMsgBufferPoolName, kMsgBufferBlockSize, kOrvHeapLowPower,
                                                 &msg_buffer_pool_);
    }
  }
  if (err == kOrvErrNone) {
    msg_buffer_pool_use_.Publish(msg_buffer_pool_.get());
    refcount::reffed_ptr<OrvConditionQueue> queue;
    err = OrvConditionQueue::Create(kOrvHeapLowPower, &queue);
    if (err == kOrvErrNone) {
      // Met agrees with a count of 0, which is below the low-water mark of 20. It is set before
      // the queue is stored, so nobody who fetches the queue sees the initial state half made. The
      // latch is updated as well, since an earlier run may have left it unmet.
      queue->SetConditionMet(true);
      OrvLockGuard lock(msg_data_mutex_);
      msg_data_alloc_count_ = 0;
      msg_nominal_load_latch_.Update(msg_data_mutex_, 0, kMsgDataHighWater, kMsgDataLowWater);
      msg_nominal_load_condition_queue_ = std::move(queue);
    }
  }
  if (err == kOrvErrNone) {
    err = OrvMsgFraming::Measure(&framing_);
  }
  if (err != kOrvErrNone) {
    Deinit();
    return err;
  }
  msg_frag_stat_.msg_overhead = static_cast<uint32_t>(framing_.frag_msg_overhead);
  msg_batch_stat_.msg_overhead = static_cast<uint32_t>(framing_.batch_msg_overhead);
  msg_batch_stat_.entry_overhead = static_cast<uint32_t>(framing_.batch_entry_overhead);
  return kOrvErrNone;
}

// Takes the row out before its table and accepts either reference empty: a failed AddRow leaves a
// table without a row, and an earlier failure leaves neither.
void OrvTransportMgr::RemoveStatTable(refcount::reffed_ptr<OrvStatTable>* table,
                                      refcount::reffed_ptr<OrvStatRow>* row) {
  if (*table && *row) {
    (*table)->RemoveRow(row->get());
  }
  *row = nullptr;
  if (*table) {
    OrvStatMgr::RemoveTable(table->get());
  }
  *table = nullptr;
}

void OrvTransportMgr::Deinit() {
  // The reference is moved out under the lock but dropped after it, so that if it is the last one
  // the queue is not destroyed with msg_data_mutex_ held.
  refcount::reffed_ptr<OrvConditionQueue> queue;
  {
    OrvLockGuard lock(msg_data_mutex_);
    queue = std::move(msg_nominal_load_condition_queue_);
  }
  queue = nullptr;
  // Has to come before the release below: it waits for transports still using the pool, which
  // could otherwise be freed under them.
  msg_buffer_pool_use_.Retire();
  msg_buffer_pool_ = nullptr;
  RemoveStatTable(&msg_batch_stat_table_, &msg_batch_stat_row_);
  RemoveStatTable(&msg_frag_stat_table_, &msg_frag_stat_row_);
  RemoveStatTable(&msg_stat_table_, &msg_stat_row_);
}

OrvErr OrvTransportMgr::SetMsgHandler(uint32_t kind, MsgHandler handler, void* context) {
  if (kind >= kOrvMsgTypeCount) {
    ORV_LOGE("Message type value %u out of range.", kind);
    return kOrvErrInvalidArg;
  }
  OrvLockGuard lock(handler_mutex_);
  // A cleared entry keeps no context pointer. Replacing an entry does not wait for a handler call
  // already under way, so the old context must stay valid until such calls return.
  msg_handler_table_[kind] = HandlerEntry{handler, handler != nullptr ? context : nullptr};
  return kOrvErrNone;
}

bool OrvTransportMgr::HaveMsgHandler(uint32_t kind) {
  if (kind >= kOrvMsgTypeCount) {
    return false;
  }
  OrvLockGuard lock(handler_mutex_);
  return msg_handler_table_[kind].handler != nullptr;
}

OrvErr OrvTransportMgr::InvokeMsgHandler(OrvTransport* transport, uint32_t kind, const OrvMsg* msg) {
  if (kind >= kOrvMsgTypeCount) {
    ORV_LOGE("Message type value %u out of range.", kind);
    return kOrvErrInvalidArg;
  }
  // Copied so that the lock is released before the call: a handler may then call SetMsgHandler
  // itself without deadlocking, and the function and context come from the same registration.
  HandlerEntry entry;
  {
    OrvLockGuard lock(handler_mutex_);
    entry = msg_handler_table_[kind];
  }
  if (entry.handler == nullptr) {
    return kOrvErrUnsupported;
  }
  OrvExitLowPowerFor(entry.handler, entry.context);
  return entry.handler(transport, msg, entry.context);
}

void OrvTransportMgr::CountMsgDataAlloc() { CountMsgData(true); }

void OrvTransportMgr::CountMsgDataFree() { CountMsgData(false); }

// Going from 30 to 31 buffers makes the condition unmet and adds one to msg_high_water_count;
// falling from 30 to 21 changes nothing, and 20 makes it met again. The gap keeps the queue from
// flipping on every buffer, and a count that changes no state returns before the queue is touched.
void OrvTransportMgr::CountMsgData(bool alloc) {
  refcount::reffed_ptr<OrvConditionQueue> queue;
  {
    OrvLockGuard lock(msg_data_mutex_);
    if (alloc) {
      ++msg_data_alloc_count_;
      OrvStatMax(msg_stat_.max_msg_allocs, msg_data_alloc_count_);
    } else if (msg_data_alloc_count_ > 0) {
      // Reached only above 0: a buffer counted before Init reset the count may be freed
      // afterwards, and the unsigned count would wrap to 4294967295 and look like heavy load.
      --msg_data_alloc_count_;
    }
    OrvStatStore(msg_stat_.msg_allocs, uint32_t{msg_data_alloc_count_});
    if (!msg_nominal_load_latch_.Update(msg_data_mutex_, msg_data_alloc_count_, kMsgDataHighWater, kMsgDataLowWater)) {
      return;
    }
    if (!msg_nominal_load_latch_.met(msg_data_mutex_)) {
      OrvStatAdd<uint32_t>(msg_stat_.msg_high_water_count, 1);
    }
    // This copy keeps the queue alive for Apply, which runs after the guard has ended, even if
    // Deinit drops the manager's reference in between.
    queue = msg_nominal_load_condition_queue_;
  }
  msg_nominal_load_latch_.Apply(msg_data_mutex_, queue.get());
}

refcount::reffed_ptr<OrvConditionQueue> OrvTransportMgr::nominal_load_condition_queue() {
  OrvLockGuard lock(msg_data_mutex_);
  return msg_nominal_load_condition_queue_;
}

void* OrvTransportMgr::AllocMsgData(size_t size, OrvHeapEnum heap) {
  void* data = OrvAlloc(heap, size);
  if (data != nullptr) {
    CountMsgDataAlloc();
  }
  return data;
}

void OrvTransportMgr::FreeMsgData(void* data) {
  if (data == nullptr) {
    return;
  }
  // Freed before it is counted out, so when this brings the count down to 20, the producers let go
  // find the memory already returned.
  OrvFree(data);
  CountMsgDataFree();
}

}  // namespace orv
