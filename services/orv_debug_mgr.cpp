#include "services/orv_debug_mgr.h"

#include "core/orv_log.h"
#include "msg/orv_owned_server.h"
#include "registry/orv_registry_mgr.h"

namespace orv {

OrvDebugTable* OrvDebugMgr::debug_table_ = nullptr;
refcount::reffed_ptr<OrvDebugServer> OrvDebugMgr::debug_server_;

namespace {

// The stored size of a record by its type byte; 0 for none.
unsigned long RecordSize(uint8_t type) {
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

OrvErr OrvDebugTable::MakeSpaceIfNeeded(unsigned long n) {
  // A record larger than the whole log could never find room.
  if (n > event_log_->capacity()) {
    return kOrvErrTooBig;
  }
  while (event_log_->capacity() - event_log_->size() < n) {
    uint8_t type = 0;
    OrvErr err = event_log_->PeekAt(1, 0, &type);
    if (err != kOrvErrNone) {
      return err;
    }
    unsigned long record = RecordSize(type);
    if (record == 0) {
      return kOrvErrInvalidArg;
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
  debug_table_ = table;
  OrvSensorEventLog::inst_.store(table, std::memory_order_release);
  return kOrvErrNone;
}

void OrvDebugMgr::Deinit() {
  OrvDebugTable* table = debug_table_;
  OrvSensorEventLog::inst_.store(nullptr, std::memory_order_release);
  debug_table_ = nullptr;
  delete table;
}

OrvErr OrvDebugMgr::InitServer() { return OrvAddOwnedServer(&debug_server_, "Failed to create a ORV debug server."); }

void OrvDebugMgr::DeinitServer() { OrvRemoveOwnedServer(&debug_server_); }

}  // namespace orv
