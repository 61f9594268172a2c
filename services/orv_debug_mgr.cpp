/*
 * Keeps sampling events in a circular buffer and hands them out singly, all at once, or as the
 * answer to a debug request. Records lie back to back and the type byte at the start of each gives
 * its size, so the log has to begin at a record boundary. Init publishes the finished table to the
 * event writers and the server; Deinit withdraws it before deleting it. The buffer and its
 * counters are used under the table's mutex_.
 */
#include "services/orv_debug_mgr.h"

#include <atomic>

#include "core/orv_log.h"
#include "core/orv_worker.h"
#include "msg/orv_owned_server.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_mgr.h"

namespace orv {

// A plain pointer that the server's worker may read while Init or Deinit changes it, so the code
// here reaches it through atomic_ref.
OrvDebugTable* OrvDebugMgr::debug_table_ = nullptr;
refcount::reffed_ptr<OrvDebugServer> OrvDebugMgr::debug_server_;

namespace {

// The stored size of a record by its type byte; 0 for none.
unsigned long RecordSize(uint8_t type) {
  // A new event type needs a case here: with size 0 OldestRecordSize fails, and that record can be
  // neither dropped for space nor read singly.
  switch (type) {
    case OrvDebugConfigSamplingEvent::kType:
      return sizeof(OrvDebugConfigSamplingEvent);
    case OrvDebugStopSamplingEvent::kType:
      return sizeof(OrvDebugStopSamplingEvent);
    default:
      return 0;
  }
}

}  // namespace

OrvDebugTable::~OrvDebugTable() { delete event_log_; }

OrvErr OrvDebugTable::Init() {
  unsigned long size = kDefaultLogSize;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  OrvErr err = registry != nullptr ? registry->FindNodeByPath(kDebugRegNodePath, &node_) : kOrvErrNotFound;
  if (err == kOrvErrNone) {
    err = node_->GetPropValue(kDebugRegPropName, &size);
  }
  // A missing registry, node or property means the default size; any other error ends Init, as
  // does a configured size of 0.
  if (err == kOrvErrNotFound) {
    size = kDefaultLogSize;
  } else if (err != kOrvErrNone) {
    return err;
  }
  if (size == 0) {
    ORV_LOGE("Invalid sensor event log size %lu.", size);
    return kOrvErrInvalidArg;
  }
  return OrvCircularBuffer::Create(size, kOrvHeapMain, &event_log_);
}

OrvErr OrvDebugTable::OldestRecordSize(unsigned long* size) {
  uint8_t type = 0;
  OrvErr err = event_log_->PeekAt(1, 0, &type);
  if (err != kOrvErrNone) {
    return err;
  }
  *size = RecordSize(type);
  return *size != 0 ? kOrvErrNone : kOrvErrInvalidArg;
}

// Drops whole records from the front until n bytes are free; the caller holds mutex_. With
// capacity 100, 90 in use and n 24, only 10 are free; dropping a 16-byte record makes that 26 and
// the loop ends.
OrvErr OrvDebugTable::MakeSpaceIfNeeded(unsigned long n) {
  // A record larger than the whole log could never find room.
  if (n > event_log_->capacity()) {
    return kOrvErrTooBig;
  }
  while (event_log_->capacity() - event_log_->size() < n) {
    unsigned long record = 0;
    OrvErr err = OldestRecordSize(&record);
    if (err != kOrvErrNone) {
      return err;
    }
    if (event_log_->size() < record) {
      return kOrvErrTooBig;
    }
    unsigned char dropped[sizeof(OrvDebugConfigSamplingEvent)];
    err = event_log_->Read(record, dropped);
    if (err != kOrvErrNone) {
      return err;
    }
    ++dropped_event_count_;
    --event_count_;
  }
  return kOrvErrNone;
}

// The size must be what RecordSize gives for the record's type byte, or the start of the next
// record is lost. The caller gets no error; a failure shows only in failed_add_count_.
void OrvDebugTable::AddRecord(void const* record, size_t size) {
  OrvLockGuard lock(mutex_);
  OrvErr err = MakeSpaceIfNeeded(size);
  if (err == kOrvErrNone) {
    err = event_log_->Write(size, static_cast<const unsigned char*>(record));
  }
  if (err == kOrvErrNone) {
    ++event_count_;
  } else {
    ++failed_add_count_;
  }
}

OrvErr OrvDebugTable::ReadEvent(uint8_t* buffer, size_t size, size_t* read) {
  *read = 0;
  OrvLockGuard lock(mutex_);
  if (buffer == nullptr) {
    return kOrvErrInvalidArg;
  }
  if (event_log_->size() == 0) {
    return kOrvErrNone;
  }
  unsigned long record = 0;
  OrvErr err = OldestRecordSize(&record);
  if (err != kOrvErrNone) {
    return err;
  }
  *read = record;
  // The needed size is already in *read and the record stays in the log, so the caller can come
  // back with a larger buffer.
  if (size < record) {
    return kOrvErrTooSmall;
  }
  err = event_log_->Read(record, buffer);
  if (err == kOrvErrNone) {
    --event_count_;
  }
  return err;
}

OrvErr OrvDebugTable::ReadAndResetBuffer(uint8_t* buffer, size_t size, size_t* read) {
  OrvLockGuard lock(mutex_);
  *read = event_log_->size();
  if (*read == 0) {
    return kOrvErrNone;
  }
  // *read is already set, so a call with a null buffer still tells the caller how much room the
  // log needs.
  if (buffer == nullptr) {
    return kOrvErrInvalidArg;
  }
  if (*read > size) {
    return kOrvErrTooSmall;
  }
  OrvErr err = event_log_->Read(*read, buffer);
  if (err == kOrvErrNone) {
    dropped_event_count_ = 0;
    failed_add_count_ = 0;
    event_count_ = 0;
  }
  return err;
}

OrvErr OrvDebugServer::ProcessReq(OrvServerReq* req) {
  if (req->Header()->req_type() == kOrvReqTypeDebugGetBuffer) {
    return ProcessDebugGetBufferReq(req);
  }
  return OrvServer::ProcessReq(req);
}

OrvErr OrvDebugServer::ProcessDebugGetBufferReq(OrvServerReq* req) {
  OrvMsgDebugBufferReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  // The acquire pairs with the release store in Init, so a table found here has its event log.
  OrvDebugTable* table = std::atomic_ref<OrvDebugTable*>(OrvDebugMgr::debug_table_).load(std::memory_order_acquire);
  if (table == nullptr) {
    return kOrvErrNotFound;
  }
  // The capacity is fixed once the table exists; the answer's room is taken before the lock, so
  // building it under the lock never allocates.
  unsigned long capacity = 0;
  {
    OrvLockGuard lock(table->mutex_);
    capacity = table->event_log_->capacity();
  }
  OrvFbb<OrvMsgDebugBufferRespBuilder> payload;
  err = payload.Reserve(capacity + kOrvFbbFrameSlack);
  if (err != kOrvErrNone) {
    return err;
  }
  uint32_t dropped = 0;
  uint32_t failed = 0;
  flatbuffers::Offset<flatbuffers::Vector<uint8_t>> log;
  {
    OrvLockGuard lock(table->mutex_);
    dropped = static_cast<uint32_t>(table->dropped_event_count_);
    failed = static_cast<uint32_t>(table->failed_add_count_);
    unsigned long n = table->event_log_->size();
    uint8_t* bytes = nullptr;
    // FlatBuffers wants a nested vector finished before its table is begun, so the log is built
    // ahead of the Table() calls. The log may have grown since the room was reserved, but n cannot
    // exceed the capacity.
    log = payload.Fbb().CreateUninitializedVector(n, &bytes);
    if (n > 0 && msg->reset()) {
      err = table->event_log_->Read(n, bytes);
      if (err == kOrvErrNone) {
        table->dropped_event_count_ = 0;
        table->failed_add_count_ = 0;
        table->event_count_ = 0;
      }
    } else if (n > 0) {
      err = table->event_log_->PeekAt(n, 0, bytes);
    }
  }
  if (err != kOrvErrNone) {
    return err;
  }
  payload.Table()->add_log(log);
  payload.Table()->add_dropped(dropped);
  payload.Table()->add_failed(failed);
  return SendResp(req, kOrvReqTypeDebugGetBuffer, &payload);
}

OrvErr OrvDebugMgr::Init() {
  OrvDebugTable* table = new (kOrvHeapMain) OrvDebugTable();
  if (table == nullptr) {
    ORV_LOGE("Failed to create ORV Debug Table.");
    return kOrvErrNoMem;
  }
  OrvErr err = table->Init();
  if (err != kOrvErrNone) {
    delete table;
    return err;
  }
  std::atomic_ref<OrvDebugTable*>(debug_table_).store(table, std::memory_order_release);
  OrvSensorEventLog::inst_.store(table, std::memory_order_release);
  return kOrvErrNone;
}

void OrvDebugMgr::Deinit() {
  // Withdrawn from the writers first, then from the server; the delete has to wait until the
  // server's worker is done with the old pointer.
  OrvSensorEventLog::inst_.store(nullptr, std::memory_order_release);
  OrvDebugTable* table = std::atomic_ref<OrvDebugTable*>(debug_table_).exchange(nullptr, std::memory_order_acq_rel);
  // A buffer request that found the table may still be reading it on the server's worker.
  OrvWaitWorkerIdle(OrvServerMgr::Worker().get());
  delete table;
}

// The server can be up without a table: a buffer request is then answered with kOrvErrNotFound.
OrvErr OrvDebugMgr::InitServer() { return OrvAddOwnedServer(&debug_server_, "Failed to create a ORV debug server."); }

void OrvDebugMgr::DeinitServer() { OrvRemoveOwnedServer(&debug_server_); }

}  // namespace orv
