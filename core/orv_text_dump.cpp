#include "core/orv_text_dump.h"

#include <cstring>

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"

namespace orv {

OrvTextDumpMgrInst* OrvTextDumpMgr::inst_ = nullptr;

const OrvStatColDesc OrvTextDumpMgrInst::kDumpStatColList[] = {
    ORV_STAT_COL(OrvTextDumpEntry::Record, kOrvStatTypeString, dump_text, kOrvStatResetKeep),
};
const OrvStatRecDesc OrvTextDumpMgrInst::kDumpStatRecDesc =
    OrvStatRecDescOf<OrvTextDumpEntry::Record>(kDumpStatColList);

OrvErr OrvTextDumpMgr::Init() { return OrvStartMgrInst(kOrvHeapMain, "ORV text dump manager", &inst_); }

void OrvTextDumpMgr::Deinit() { OrvStopMgrInst(&inst_); }

void OrvTextDumpMgrInst::Deinit() {
  OrvLockGuard lock(mutex_);
  while (head_ != nullptr) {
    RemoveDumpEntryLocked(head_);
  }
}

OrvErr OrvTextDumpMgrInst::RegisterDumpCallback(const char* name, OrvTextDumpFn fn, void* ctx) {
  if (name == nullptr || fn == nullptr) {
    ORV_LOGE("Invalid text dump name or callback.");
    return kOrvErrInvalidArg;
  }
  OrvLockGuard lock(mutex_);
  OrvTextDumpEntry* entry = FindListEntryLocked(name);
  if (entry != nullptr) {
    OrvLockGuard fn_lock(entry->fn_mutex_);
    entry->fn_ = fn;
    entry->ctx_ = ctx;
    return kOrvErrNone;
  }
  // The callback is set before the row is published: a reader may load it as soon as it is in
  // the table.
  entry = new (kOrvHeapMain) OrvTextDumpEntry(name, fn, ctx);
  if (entry == nullptr) {
    return kOrvErrNoMem;
  }
  OrvErr err = OrvStatMgr::AddTable(name, &kDumpStatRecDesc, &entry->table_);
  if (err == kOrvErrNone) {
    err = entry->table_->AddRow(&entry->text_, LoadDumpData, entry, &entry->row_);
  }
  if (err != kOrvErrNone) {
    RemoveDumpEntryLocked(entry);
    return err;
  }
  entry->LinkAtHead(&head_);
  return kOrvErrNone;
}

void OrvTextDumpMgrInst::UnregisterDumpCallback(const char* name) {
  if (name == nullptr) {
    return;
  }
  OrvLockGuard lock(mutex_);
  RemoveDumpEntryLocked(FindListEntryLocked(name));
}

void OrvTextDumpMgrInst::UnregisterDumpCallback(OrvTextDumpFn fn) {
  OrvLockGuard lock(mutex_);
  OrvTextDumpEntry* entry = head_;
  while (entry != nullptr) {
    OrvTextDumpEntry* next = entry->next_;
    bool match;
    {
      OrvLockGuard fn_lock(entry->fn_mutex_);
      match = entry->fn_ == fn;
    }
    if (match) {
      RemoveDumpEntryLocked(entry);
    }
    entry = next;
  }
}

OrvTextDumpEntry* OrvTextDumpMgrInst::FindListEntryLocked(const char* name) {
  for (OrvTextDumpEntry* entry = head_; entry != nullptr; entry = entry->next_) {
    if (std::strcmp(entry->name_, name) == 0) {
      return entry;
    }
  }
  return nullptr;
}

void OrvTextDumpMgrInst::RemoveDumpEntryLocked(OrvTextDumpEntry* entry) {
  if (entry == nullptr) {
    return;
  }
  if (entry->linked()) {
    entry->Unlink(&head_);
  }
  // RemoveRow waits for a read of the dump in progress, so the entry (the loader's context) and
  // its text can go right after.
  if (entry->table_) {
    if (entry->row_) {
      entry->table_->RemoveRow(entry->row_.get());
    }
    OrvStatMgr::RemoveTable(entry->table_.get());
  }
  delete entry;
}

OrvErr OrvTextDumpMgrInst::LoadDumpData(OrvStatRow* row, const OrvStatRecDesc* desc, void* ctx, void* buf) {
  OrvTextDumpEntry* entry = static_cast<OrvTextDumpEntry*>(ctx);
  OrvLockGuard fn_lock(entry->fn_mutex_);
  entry->fn_(entry->ctx_, entry->text_.dump_text, OrvTextDumpEntry::kTextSize);
  return OrvStatRow::LoadAtomicData(row, desc, ctx, buf);
}

}  // namespace orv
