// The shared-memory ring transport: the serving side writes length-prefixed envelopes into a
// ring in a client shared-memory map and rings a doorbell; the client drains the ring and tells
// the server how far it has read (event 7). The client announces the ring with request 33 to the
// "Shared memory transport manager" server and takes it down with request 34.
//
// Ring format: `size` bytes, positions taken modulo `size`. A record is a 2-byte little-endian
// length L and L payload bytes (one finished envelope); a length of 0 marks the end of the data.
// head is where the client reads the next length, tail where the server writes the next one;
// head = tail is empty. The writer needs L + 2 bytes and keeps 2 more for the end marker, so an
// empty ring takes at most size - 4 bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_msg.h"
#include "msg/orv_req.h"
#include "msg/orv_server.h"
#include "msg/orv_server_req.h"
#include "msg/orv_sh_mem.h"
#include "msg/orv_sh_mem_map.h"
#include "msg/orv_transport.h"
#include "msg/orv_transport_client.h"

namespace orv {

// Request 33: {map id, ring size}.
// As every request: built and sent by one thread.
class OrvShMemTransportInitReq : public OrvReq {
 public:
  OrvShMemTransportInitReq(uint64_t map_id, uint32_t size);
  // Builds the payload, then finishes as every request does.
  void Finish() override;

 private:
  const uint64_t map_id_;
  const uint32_t size_;
};

// As every transport client; InitShMemTransport never on the thread that processes its
// responses.
class OrvShMemTransportClient : public OrvTransportClient {
 public:
  static constexpr char kShMemTransportRegNodePath[] = "/sh_mem_transport";
  // Its presence enables the ring, whatever its value.
  static constexpr char kShMemTransportEnabledPropName[] = "enabled";
  // The ring size in bytes, with C base prefixes.
  static constexpr char kShMemTransportRxFifoSizePropName[] = "rx_fifo_size";
  static constexpr uint32_t kDefaultRxFifoSize = 2048;
  // Ring sizes outside these bounds are refused (a record's length has 16 bits).
  static constexpr uint32_t kMinRxFifoSize = 16;
  static constexpr uint32_t kMaxRxFifoSize = 1u << 20;
  // The receive channel of buffers drained from the ring.
  static constexpr uint32_t kRxChannelRing = 2;

  ~OrvShMemTransportClient() override;

  // Drains the ring.
  void Poll() override;
  // Event 6 drains the ring; every other event is delivered as usual. kOrvErrMsg for a missing or
  // malformed event table.
  OrvErr ProcessEventMsg(const OrvMsg* msg, bool non_wake_up) override;
  // Loads the settings and sets the ring up. Never on the thread that processes this client's
  // responses: it waits for them.
  OrvErr InitShMemTransport() override;
  void DeinitShMemTransport() override;

  // Loads the settings once; whether the registry enables the ring.
  bool ShMemTransportEnabled();
  OrvErr LoadRegistrySettings();
  OrvErr ShMemFifoInit() ORV_EXCLUDES(ring_mutex_);
  void ShMemFifoDeinit() ORV_EXCLUDES(ring_mutex_);
  // Processes every complete record, then reports the new head with event 7 when it moved. The
  // records are processed outside the ring mutex; a drain asked for while one runs (an event 6
  // inside the ring, a Poll on another thread) returns at once, the running one reading on until
  // the end marker. One drain reads at most what the writer can have written since the head was
  // last reported: a chain of records that runs past that is cut there ("Shared memory ring
  // records run past the ring's size at %u.").
  void PollRxFifo() ORV_EXCLUDES(ring_mutex_);

  uint32_t rx_fifo_size() const { return rx_fifo_size_; }
  bool ring_set_up() const { return ring_set_up_.load(std::memory_order_acquire); }
  // The ring's map while one is attached.
  refcount::reffed_ptr<OrvClientShMemMap> ring_map() ORV_EXCLUDES(ring_mutex_);

 protected:
  OrvShMemTransportClient() = default;

 private:
  // One record at head: its bytes on heap 1 (the caller frees them), head moved past it.
  // kOrvErrNotFound at the end marker, kOrvErrNoMem without memory, kOrvErrInvalidData for a length
  // the ring cannot hold or one that takes the drain past the bytes the ring can hold (`*read`,
  // what the drain has read so far, grows by the record).
  OrvErr ShMemFifoReadMsg(void** data, size_t* size, uint32_t* read) ORV_REQUIRES(ring_mutex_);
  // `size` bytes from head + `offset`, wrapping.
  void ShMemFifoRead(void* data, size_t size, int offset) ORV_REQUIRES(ring_mutex_);
  OrvErr SendHeadChanged(uint32_t head);

  uint32_t mgr_handle_ = 0;
  bool enabled_ = false;
  bool settings_loaded_ = false;
  std::atomic<bool> ring_set_up_{false};
  // Ring state. A drain holds it while it reads a record, not while it processes one, so a
  // tear-down does not wait for the records' handlers.
  OrvMutex ring_mutex_;
  refcount::reffed_ptr<OrvClientShMemMap> map_ ORV_GUARDED_BY(ring_mutex_);
  uint8_t* ring_ ORV_GUARDED_BY(ring_mutex_) = nullptr;
  uint32_t rx_fifo_size_ = 0;
  uint32_t ring_size_ ORV_GUARDED_BY(ring_mutex_) = 0;
  uint32_t head_ ORV_GUARDED_BY(ring_mutex_) = 0;
  // Changes with every set-up and tear-down, so a drain stops on a ring that is not its own.
  uint32_t ring_gen_ ORV_GUARDED_BY(ring_mutex_) = 0;
  // A drain of the current ring runs.
  bool draining_ ORV_GUARDED_BY(ring_mutex_) = false;
};

struct OrvShMemTransportStat {
  uint64_t tx_count;
  uint64_t tx_err_count;
  uint64_t tx_too_big_count;
  uint64_t tx_full_count;
  uint64_t doorbell_err_count;
};

class OrvShMemTransportMgr;

// The writing end of a ring. A concrete server supplies SendLimitedMsg (the ring writer
// ShMemSendLimitedMsg for what goes through the ring) and the doorbell. The server map keeps the
// server alive, so its owner takes the ring down (request 34 or DeinitShMemTransport) before it
// drops the server.
// As every transport; Init by its creator.
class OrvShMemTransportServer : public OrvTransportServer, private OrvListLinks<OrvShMemTransportServer> {
 public:
  // Base Init, connected, then listed with the manager (which must exist: kOrvErrNotAvailable
  // otherwise).
  OrvErr Init() override;
  // Unlisted, the map released, base Deinit.
  void Deinit() override;
  // Event 7 records the client's head; every other event is delivered as usual.
  OrvErr ProcessEventMsg(const OrvMsg* msg, bool non_wake_up) override;
  // Tells the client that data is ready.
  virtual OrvErr Doorbell() = 0;

  // A new map {map id, size} replacing a previous one, and an empty ring. kOrvErrInvalidArg for a
  // size outside the client's bounds, kOrvErrNoMem without memory, or the map's errors.
  OrvErr InitShMemTransport(uint64_t map_id, size_t size) ORV_EXCLUDES(ring_mutex_);
  void DeinitShMemTransport() ORV_EXCLUDES(ring_mutex_);
  // The ring writer: kOrvErrNotAvailable without a ring, kOrvErrTooBig above the maximum message
  // size, kOrvErrFull without room, or the map's or the doorbell's error.
  OrvErr ShMemSendLimitedMsg(MsgDesc* desc) ORV_EXCLUDES(ring_mutex_);
  // A head at or beyond the ring size is refused with kOrvErrInvalidData and changes nothing.
  OrvErr ProcessShMemFifoHeadChangedEventMsg(const OrvMsgEvent* event);

  bool HasRing() ORV_EXCLUDES(ring_mutex_);
  uint32_t head() const { return head_.load(std::memory_order_acquire); }

 protected:
  OrvShMemTransportServer() = default;

 private:
  friend class OrvShMemTransportMgr;
  // `size` bytes at tail + `offset`, wrapping, through the map.
  OrvErr ShMemFifoWrite(const void* data, size_t size, int offset) ORV_REQUIRES(ring_mutex_);
  OrvErr WriteRecord(MsgDesc* desc) ORV_REQUIRES(ring_mutex_);

  // The manager's list, guarded by its list mutex.
  friend class OrvListLinks<OrvShMemTransportServer>;
  OrvMutex ring_mutex_;
  refcount::reffed_ptr<OrvServerShMemMap> map_ ORV_GUARDED_BY(ring_mutex_);
  // Read by the event-7 handler, which may run while the writer holds the ring mutex (the
  // doorbell can be answered on the writer's own thread).
  std::atomic<uint32_t> ring_size_{0};
  std::atomic<uint32_t> head_{0};
  uint32_t tail_ ORV_GUARDED_BY(ring_mutex_) = 0;
};

// Its requests run on its worker, as every server's.
class OrvShMemTransportMgrServer : public OrvServer {
 public:
  static constexpr char kName[] = "Shared memory transport manager";
  OrvShMemTransportMgrServer() : OrvServer(&kOrvShMemTransportMgrServerUuid) { SetName(kName); }
  // 33 sets a ring up and 34 takes it down on the ring server the request came on; every other
  // type goes to the base server.
  OrvErr ProcessReq(OrvServerReq* req) override;
};

// Init and Deinit on the start-up thread; the rest from any thread.
class OrvShMemTransportMgr : public OrvBase {
 public:
  static constexpr char kShMemTransportStatName[] = "sh_mem_transport_stat";
  static const OrvStatColDesc kShMemTransportStatColList[];
  static const OrvStatRecDesc kShMemTransportStatRecDesc;

  // Needs the server and statistics managers. Any failure undoes what was done.
  static OrvErr Init();
  static void Deinit();

  // The instance between Init and Deinit, which the host start-up and shutdown run around every
  // ring server.
  static OrvShMemTransportMgr* inst_;

  OrvErr InstInit();
  void InstDeinit();
  void AddShMemTransportInst(OrvShMemTransportServer* server) ORV_EXCLUDES(list_mutex_);
  void RemoveShMemTransportInst(OrvShMemTransportServer* server) ORV_EXCLUDES(list_mutex_);
  OrvErr ProcessShMemTransportInitReqInst(OrvServerReq* req) ORV_EXCLUDES(list_mutex_);
  OrvErr ProcessShMemTransportDeinitReqInst(OrvServerReq* req) ORV_EXCLUDES(list_mutex_);

  OrvShMemTransportStat stat_{};

 private:
  // The listed ring server the request came on, with a reference; kOrvErrNotFound when none.
  OrvErr FindServer(OrvServerReq* req, refcount::reffed_ptr<OrvShMemTransportServer>* out) ORV_EXCLUDES(list_mutex_);

  OrvMutex list_mutex_;
  OrvShMemTransportServer* head_ ORV_GUARDED_BY(list_mutex_) = nullptr;
  refcount::reffed_ptr<OrvShMemTransportMgrServer> server_;
  refcount::reffed_ptr<OrvStatTable> table_;
  refcount::reffed_ptr<OrvStatRow> row_;
};

}  // namespace orv
