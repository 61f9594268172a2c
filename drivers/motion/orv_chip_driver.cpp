/*
 * Holds the chip drivers' shared helpers: period and interrupt-time conversions, the event-row
 * layout, and the text dump's registration, whose flag makes repeated teardown harmless.
 */
#include "drivers/motion/orv_chip_driver.h"

#include <cstddef>
#include <cstdio>

namespace orv {

namespace {

constexpr int64_t kSlowestCountedPeriodNs = 500'000'000;

constexpr OrvStatColDesc kEventStatCols[] = {
    ORV_STAT_COL(OrvDeviceEventStat, kOrvStatTypeString, event_name, kOrvStatResetKeep),
    ORV_STAT_COL(OrvDeviceEventStat, kOrvStatTypeU32, event_count, kOrvStatResetCounter),
};

}  // namespace

const OrvStatRecDesc kOrvDeviceEventStatDesc = OrvStatRecDescOf<OrvDeviceEventStat>(kEventStatCols);

uint32_t OrvDeviceActivityRateHz(int64_t period_ns) {
  if (period_ns <= 0) {
    return 0;
  }
  // Past 1 s the division below would give 0, which means nothing runs; a 2 s period reports 1
  // instead.
  if (period_ns > kSlowestCountedPeriodNs) {
    return 1;
  }
  return static_cast<uint32_t>(1'000'000'000 / period_ns);
}

uint64_t OrvInterruptTimeNs(OrvTimestamp time) {
  if (OrvTimestampUnit(time) != 0) {
    return OrvTimestampValue(time);
  }
  return time == 0 ? 0 : OrvTicksToNs(time);
}

OrvErr OrvDeviceTextDump::Register(const char* format, int instance, OrvTextDumpFn fn, void* ctx) {
  // An earlier dump goes first, because the manager still points at name_, which is rewritten
  // below.
  Unregister();
  OrvTextDumpMgrInst* mgr = OrvTextDumpMgr::inst_;
  if (mgr == nullptr) {
    return kOrvErrNotAvailable;
  }
  int n = std::snprintf(name_, sizeof(name_), format, instance);
  // snprintf returns the untruncated length, so 31 characters fit and 32 are refused.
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
  // Cleared even when the manager is gone, so a second call does nothing.
  registered_ = false;
  OrvTextDumpMgrInst* mgr = OrvTextDumpMgr::inst_;
  if (mgr != nullptr) {
    mgr->UnregisterDumpCallback(name_);
  }
}

}  // namespace orv
