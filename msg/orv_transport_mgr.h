// The process-wide side of every transport: handlers for envelope kinds without a fixed path, the
// pool that transmit-queue entries come from, the accounting of received message buffers with the
// nominal-load condition, the framing overheads, the retry constants and the "msg_stat",
// "msg_frag_stat" and "msg_batch_stat" tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_clock.h"
#include "core/orv_condition_queue.h"
#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_mem_pool.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_use_gate.h"
#include "msg/orv_condition_latch.h"
#include "msg/orv_msg.h"
#include "msg/orv_msg_framing.h"

namespace orv {

class OrvTransport;

struct OrvMsgStat {
  uint64_t rx_wu_count;
  uint64_t rx_nwu_count;
  uint64_t tx_wu_count;
  uint64_t tx_nwu_count;
  uint64_t rx_wu_errs;
  uint64_t rx_nwu_errs;
  uint64_t tx_wu_errs;
  uint64_t tx_nwu_errs;
  uint32_t max_tx_retries;
  OrvTimestamp max_tx_retry;
  uint32_t msg_allocs;
  uint32_t max_msg_allocs;
  uint32_t msg_high_water_count;
  uint64_t tx_ap_suspend_count;
};

struct OrvMsgFragStat {
  uint64_t tx_fragmented_msg_count;
  uint64_t tx_frag_count;
  uint64_t rx_fragmented_msg_count;
  uint64_t rx_frag_count;
  uint64_t rx_frag_err_count;
  uint64_t abandoned_fragmented_msg_count;
  uint32_t msg_overhead;
};

struct OrvMsgBatchStat {
  uint64_t rx_batch_count;
  uint64_t rx_batched_msg_count;
  uint64_t tx_batch_count;
  uint64_t tx_batched_msg_count;
  uint32_t msg_overhead;
  uint32_t entry_overhead;
};

// Init and Deinit on the start-up thread; the rest from any thread.
class OrvTransportMgr {
 public:
  using MsgHandler = OrvErr (*)(OrvTransport* transport, const OrvMsg* msg, void* context);

  static constexpr char kMsgStatName[] = "msg_stat";
  static constexpr char kMsgFragStatName[] = "msg_frag_stat";
  static constexpr char kMsgBatchStatName[] = "msg_batch_stat";
  static const OrvStatColDesc kMsgStatColList[];
  static const OrvStatColDesc kMsgFragStatColList[];
  static const OrvStatColDesc kMsgBatchStatColList[];
  static const OrvStatRecDesc kMsgStatRecDesc;
  static const OrvStatRecDesc kMsgFragStatRecDesc;
  static const OrvStatRecDesc kMsgBatchStatRecDesc;
  static constexpr char kMsgBufferPoolName[] = "Transport message buffer";
  static constexpr unsigned long kMsgBufferBlockSize = 256;

  static constexpr OrvChrono kInitTxMsgRetryDelay = OrvChrono::FromNs(1000000);
  static constexpr OrvChrono kMaxTxMsgRetryDelay = OrvChrono::FromNs(10000000);
  static constexpr OrvChrono kMaxTxMsgRetryFail = OrvChrono::FromNs(10000000000);

  // The nominal-load condition becomes unmet when this many received buffers are alive and met
  // again once no more than kMsgDataLowWater remain.
  static constexpr uint32_t kMsgDataHighWater = 31;
  static constexpr uint32_t kMsgDataLowWater = 20;

  // Needs the statistics and memory-pool managers. Any failure undoes what was done.
  static OrvErr Init();
  // Safe when Init never ran or failed part-way.
  static void Deinit();

  // Kinds of 10 or more: "Message type value %u out of range." and kOrvErrInvalidArg. A null
  // function clears.
  static OrvErr SetMsgHandler(uint32_t kind, MsgHandler handler, void* context) ORV_EXCLUDES(handler_mutex_);
  static bool HaveMsgHandler(uint32_t kind) ORV_EXCLUDES(handler_mutex_);
  // Calls the entry's function; the caller has checked HaveMsgHandler. kOrvErrInvalidArg for kinds
  // of 10 or more, kOrvErrUnsupported when the entry has been cleared meanwhile.
  static OrvErr InvokeMsgHandler(OrvTransport* transport, uint32_t kind, const OrvMsg* msg)
      ORV_EXCLUDES(handler_mutex_);

  // A counted buffer for received message data; null without memory.
  static void* AllocMsgData(size_t size, OrvHeapEnum heap);
  static void FreeMsgData(void* data);
  // The accounting of one received buffer coming into being or going, for buffers allocated
  // elsewhere (the received-message events).
  static void CountMsgDataAlloc() ORV_EXCLUDES(msg_data_mutex_);
  static void CountMsgDataFree() ORV_EXCLUDES(msg_data_mutex_);

  // What producers of unsolicited traffic wait on; null while the manager is down.
  static refcount::reffed_ptr<OrvConditionQueue> nominal_load_condition_queue() ORV_EXCLUDES(msg_data_mutex_);
  // Null while the manager is down; not a use (see msg_buffer_pool_use_).
  static OrvMemPool* msg_buffer_pool() { return msg_buffer_pool_use_.Peek(); }
  // The pool as the transports of every thread use it: Deinit waits for the uses running before
  // it lets the pool go.
  static constinit OrvUseGate<OrvMemPool> msg_buffer_pool_use_;
  static const OrvMsgFraming& framing() { return framing_; }

  // Every line the receive path writes, on the receiving thread and down into what it calls
  // inline, goes through this limit: a peer sending malformed buffers at wire speed gets
  // kRxLogBurst lines per kRxLogWindowNs written and the rest counted.
  static constexpr uint32_t kRxLogBurst = 20;
  static constexpr uint64_t kRxLogWindowNs = 1000000000;
  static OrvLogLimiter rx_log_limiter_;

  static OrvMsgStat msg_stat_;
  static OrvMsgFragStat msg_frag_stat_;
  static OrvMsgBatchStat msg_batch_stat_;

  // Guards the buffer count and the nominal-load decision.
  static constinit OrvMutex msg_data_mutex_;

 private:
  struct HandlerEntry {
    MsgHandler handler;
    void* context;
  };

  static void CountMsgData(bool alloc) ORV_EXCLUDES(msg_data_mutex_);
  static void RemoveStatTable(refcount::reffed_ptr<OrvStatTable>* table, refcount::reffed_ptr<OrvStatRow>* row);

  static constinit OrvMutex handler_mutex_;
  static HandlerEntry msg_handler_table_[kOrvMsgTypeCount] ORV_GUARDED_BY(handler_mutex_);

  static constinit refcount::reffed_ptr<OrvMemPool> msg_buffer_pool_;
  static uint32_t msg_data_alloc_count_ ORV_GUARDED_BY(msg_data_mutex_);
  static constinit refcount::reffed_ptr<OrvConditionQueue> msg_nominal_load_condition_queue_
      ORV_GUARDED_BY(msg_data_mutex_);
  static OrvConditionLatch msg_nominal_load_latch_;
  static OrvMsgFraming framing_;

  static constinit refcount::reffed_ptr<OrvStatTable> msg_stat_table_;
  static constinit refcount::reffed_ptr<OrvStatRow> msg_stat_row_;
  static constinit refcount::reffed_ptr<OrvStatTable> msg_frag_stat_table_;
  static constinit refcount::reffed_ptr<OrvStatRow> msg_frag_stat_row_;
  static constinit refcount::reffed_ptr<OrvStatTable> msg_batch_stat_table_;
  static constinit refcount::reffed_ptr<OrvStatRow> msg_batch_stat_row_;
};

}  // namespace orv

// An error line that a peer's requests or streams cause away from the receiving thread (on a
// server's worker, on a sampling worker): it goes through the receive path's limit too.
#define ORV_LOGE_PEER(...)                                                              \
  do {                                                                                  \
    ::orv::OrvLogLimitScope orv_peer_log_limit(&::orv::OrvTransportMgr::rx_log_limiter_); \
    ORV_LOGE(__VA_ARGS__);                                                              \
  } while (0)
