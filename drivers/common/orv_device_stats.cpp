/*
 * Describes the event counter rows, registers a device's text dump and builds the dump's text.
 */
#include "drivers/common/orv_device_stats.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>

namespace orv {

namespace {

constexpr OrvStatColDesc kEventStatCols[] = {
    ORV_STAT_COL(OrvDeviceEventStat, kOrvStatTypeString, event_name, kOrvStatResetKeep),
    ORV_STAT_COL(OrvDeviceEventStat, kOrvStatTypeU32, event_count, kOrvStatResetCounter),
};

}  // namespace

const OrvStatRecDesc kOrvDeviceEventStatDesc = OrvStatRecDescOf<OrvDeviceEventStat>(kEventStatCols);

OrvErr OrvDeviceTextDump::Register(const char* format, int instance, OrvTextDumpFn fn, void* ctx) {
  // An earlier registration must end before name_ is overwritten, because the manager still points
  // at it.
  Unregister();
  OrvTextDumpMgrInst* mgr = OrvTextDumpMgr::inst_;
  if (mgr == nullptr) {
    return kOrvErrNotAvailable;
  }
  int n = std::snprintf(name_, sizeof(name_), format, instance);
  // snprintf returns the uncut length, so 32 or more means the name was cut.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(name_)) {
    name_[0] = '\0';
    return kOrvErrTooBig;
  }
  OrvErr err = mgr->RegisterDumpCallback(name_, fn, ctx);
  registered_ = err == kOrvErrNone;
  return err;
}

void OrvDeviceTextDump::Unregister() {
  if (!registered_) {
    return;
  }
  registered_ = false;
  OrvTextDumpMgrInst* mgr = OrvTextDumpMgr::inst_;
  if (mgr != nullptr) {
    mgr->UnregisterDumpCallback(name_);
  }
}

void OrvDumpText::Append(const char* format, ...) {
  if (used_ >= size_) {
    return;
  }
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer_ + used_, size_ - used_, format, args);
  va_end(args);
  // Counts the uncut length: with size 10 and 8 used, a 5-character piece gives 13, so later calls
  // return early and used() reports 9.
  used_ += n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace orv
