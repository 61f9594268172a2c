// The debug manager: the sensor event log, a byte log of the sampling configurations sensors
// accepted (start, reconfiguration, stop), and the "Debug" server that ships it. When the log is
// full the oldest records make room and are counted as dropped.
#pragma once

#include <cstdint>

#include "core/orv_circular_buffer.h"
#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_server.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_sensor_event_log.h"

namespace orv {

// Init by the debug manager on the start-up thread; AddEvent from any thread.
class OrvDebugTable : public OrvBase, public OrvSensorEventLog {
 public:
  static constexpr char kDebugRegNodePath[] = "/debug";
  static constexpr char kDebugRegPropName[] = "sensor_event_log_size";
  static constexpr unsigned long kDefaultLogSize = 1024;

  OrvDebugTable() = default;
  virtual ~OrvDebugTable();

  // Sizes the log from the registry (1024 bytes without "/debug" or its property; another
  // registry error, or a size of 0, is returned).
  OrvErr Init();

  // With `mutex_` held: drops the oldest records until `n` bytes are free. kOrvErrTooBig when `n`
  // is more than the whole log can hold (nothing is dropped then) or a record is cut short,
  // kOrvErrInvalidArg for a corrupt record type.
  OrvErr MakeSpaceIfNeeded(unsigned long n) ORV_REQUIRES(mutex_);

  // Stores one record, making room for it; counts it as an event, or as a failed add.
  void AddRecord(void const* record, size_t size) override ORV_EXCLUDES(mutex_);
  template <class Event>
  void AddEvent(const Event& event) ORV_EXCLUDES(mutex_) {
    AddRecord(&event, sizeof(Event));
  }

  // With `mutex_` held: the size of the oldest record; kOrvErrTooBig for an empty log,
  // kOrvErrInvalidArg for a corrupt record type.
  OrvErr OldestRecordSize(unsigned long* size) ORV_REQUIRES(mutex_);

  // Local readers. ReadEvent takes the oldest record into `buffer` and sets `*read` to its size
  // (0 for an empty log): kOrvErrTooSmall when `size` cannot hold it (nothing taken),
  // kOrvErrInvalidArg for a null buffer or a corrupt record type. ReadAndResetBuffer takes every
  // stored byte and zeroes the counters; `*read` is the number of stored bytes, kOrvErrTooSmall
  // (nothing taken) when `size` is less, kOrvErrInvalidArg for a null buffer.
  OrvErr ReadEvent(uint8_t* buffer, size_t size, size_t* read) ORV_EXCLUDES(mutex_);
  OrvErr ReadAndResetBuffer(uint8_t* buffer, size_t size, size_t* read) ORV_EXCLUDES(mutex_);

  OrvMutex mutex_;
  refcount::reffed_ptr<OrvRegistryNode> node_;
  OrvCircularBuffer* event_log_ ORV_PT_GUARDED_BY(mutex_) = nullptr;
  uint64_t dropped_event_count_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t failed_add_count_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t event_count_ ORV_GUARDED_BY(mutex_) = 0;
};

// Its requests run on the server manager's worker.
class OrvDebugServer : public OrvServer {
 public:
  OrvDebugServer() : OrvServer(&kOrvDebugServerUuid) { SetName("Debug"); }

  // Request 35 ships the log; every other type goes to the base handling.
  OrvErr ProcessReq(OrvServerReq* req) override;
  // Answers with the log's bytes, oldest first, and the dropped and failed counts; with `reset`
  // set the bytes are taken out and, when there were any, the counters zeroed.
  OrvErr ProcessDebugGetBufferReq(OrvServerReq* req);
};

// Init, Deinit, InitServer and DeinitServer on the start-up thread.
class OrvDebugMgr {
 public:
  // Creates the sensor event log; on failure leaves none.
  static OrvErr Init();
  static void Deinit();
  // Starts the "Debug" server; on failure nothing stays registered.
  static OrvErr InitServer();
  static void DeinitServer();

  // The log while the debug manager runs; the sensor framework adds records only then. Set and
  // emptied atomically (std::atomic_ref): the server's worker reads it.
  static OrvDebugTable* debug_table_;
  static refcount::reffed_ptr<OrvDebugServer> debug_server_;
};

}  // namespace orv
