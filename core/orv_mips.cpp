/*
 * A vote here only tells whether the manager instance exists: Init publishes one in an atomic
 * slot, and RequestMips compares that slot with null. The name, clamped workload and hysteresis
 * state that voters keep do not influence the answer.
 */
#include "core/orv_mips.h"

#include <algorithm>
#include <cstdio>

#include "core/orv_clock.h"
#include "core/orv_log.h"

namespace orv {

std::atomic<OrvMipsMgrInst*> OrvMipsMgr::inst_{nullptr};

OrvMipsMgrInst::~OrvMipsMgrInst() = default;

OrvErr OrvMipsMgr::Init() {
  // This check and the store below are separate steps, so two starts must not overlap.
  if (inst_.load(std::memory_order_acquire) != nullptr) {
    return kOrvErrExists;
  }
  OrvMipsMgrInst* inst = new (kOrvHeapLowPower) OrvMipsMgrInst();
  if (inst == nullptr) {
    ORV_LOGE("Failed to create ORV mips manager instance.");
    return kOrvErrNoMem;
  }
  inst_.store(inst, std::memory_order_release);
  return kOrvErrNone;
}

// The slot is emptied before the deletion, and deleting null when nothing runs does nothing. A
// concurrent vote only compares the pointer and never follows it.
void OrvMipsMgr::Deinit() { delete inst_.exchange(nullptr, std::memory_order_acq_rel); }

OrvMipsVoter::~OrvMipsVoter() = default;

OrvErr OrvMipsVoter::RequestMips(uint32_t mips, uint64_t) {
  return OrvMipsMgr::inst_.load(std::memory_order_acquire) != nullptr ? kOrvErrNone : kOrvErrUnsupported;
}

OrvErr OrvMipsVoter::SetName(char const* name) {
  if (name == nullptr) {
    return kOrvErrInvalidArg;
  }
  // The array holds 32 bytes, so a 40-character name keeps its first 31 characters and a NUL.
  std::snprintf(record_.name, sizeof(record_.name), "%s", name);
  return kOrvErrNone;
}

OrvWorkerMipsVoter::~OrvWorkerMipsVoter() = default;

OrvErr OrvWorkerMipsVoter::Init(char const* name) {
  OrvErr err = SetName(name);
  if (err == kOrvErrNone) {
    execution_time_threshold_ticks_ = OrvNsToTicks(kDefaultExecutionTimeThresholdNs);
  }
  return err;
}

void OrvWorkerMipsVoter::UpdateWorkLoad(uint64_t workload, uint64_t, uint64_t) {
  // Clamped before narrowing: 300 is stored as 255, where the cast alone would give 44.
  workload_ = static_cast<uint8_t>(std::min<uint64_t>(workload, UINT8_MAX));
}

OrvSensorMipsVoter::~OrvSensorMipsVoter() = default;

OrvErr OrvSensorMipsVoter::Init(char const* name) { return SetName(name); }

OrvErr OrvSensorMipsVoter::UpdateMipsSettingsFromRegistry(OrvRegistryNode* node) { return kOrvErrNone; }

OrvErr OrvSensorMipsVoter::UpdateActivity(uint32_t, uint64_t) { return RequestMips(0, 0); }

OrvFifoFlushMipsVoter::~OrvFifoFlushMipsVoter() = default;

OrvErr OrvFifoFlushMipsVoter::Init(char const* name, uint8_t high_watermark, uint8_t low_watermark) {
  if (high_watermark <= low_watermark) {
    ORV_LOGE("FIFO flush MIPS voter needs a high watermark above the low one (%u, %u).",
             static_cast<unsigned>(high_watermark), static_cast<unsigned>(low_watermark));
    return kOrvErrInvalidArg;
  }
  OrvErr err = SetName(name);
  if (err == kOrvErrNone) {
    high_watermark_ = high_watermark;
    low_watermark_ = low_watermark;
    enabled_ = true;
    active_ = false;
  }
  return err;
}

OrvErr OrvFifoFlushMipsVoter::UpdateMipsSettingsFromRegistry(OrvRegistryNode* node) { return kOrvErrNone; }

void OrvFifoFlushMipsVoter::OnPendingEntryCountChanged(uint64_t count) {
  if (!enabled_) {
    return;
  }
  // With watermarks 8 and 2, a count of 8 activates, 5 keeps the state and 2 deactivates. Init
  // demands high above low, so one count cannot pass both tests.
  if (active_ && low_watermark_ >= count) {
    active_ = false;
  }
  if (!active_ && high_watermark_ <= count) {
    active_ = true;
  }
}

}  // namespace orv
