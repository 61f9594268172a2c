// The parts of the ICM45631 device its units share (the core, the FIFO, the motion engine, the
// registry listeners, the motion events and interrupt paths live in units of their own): the
// driver's constants, its register-word helpers and its scoped holds of the bus and of the
// high-power memory. Included only by the device's own units.
#pragma once

#include <cstdint>
#include <limits>

#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "drivers/motion/icm45631_device.h"
#include "registry/orv_registry_mgr.h"

namespace orv::icm45631 {

// What the driver answers for a failure of its own (no sensor made, a self test failed, no FIFO
// buffer).
inline constexpr OrvErr kErrFailed = kOrvErrClient;

inline constexpr uint64_t kUsNs = 1'000;
inline constexpr uint64_t kMsNs = 1'000'000;
inline constexpr uint64_t kIregPauseNs = 5 * kUsNs;
inline constexpr uint64_t kMaxRequestPeriodNs = 640'000'000;
inline constexpr uint64_t kMinRequestPeriodNs = 312'500;
inline constexpr uint64_t kMinTempPeriodNs = 10'000'000;
inline constexpr uint64_t kStampWrap = 65535;  // the chip's 16-bit stamp as the drain counts it
inline constexpr uint32_t kSelfTestPolls = 20;
inline constexpr uint32_t kIdleReads = 50;
inline constexpr uint8_t kFullScale = 1;
inline constexpr uint8_t kOdrOff = 0x0F;
inline constexpr unsigned int kListenMask = OrvRegistryMgr::kNodeAddedBit | OrvRegistryMgr::kPropChangedBit;

inline constexpr const char* kNodeNames[kSlotCount] = {"accel",         "gyro",
                                                       "temp",          "motion_detect",
                                                       "stationary_detect", "freefall_detect"};

inline uint64_t MsToNs(uint64_t ms) {
  return ms > std::numeric_limits<uint64_t>::max() / kMsNs ? std::numeric_limits<uint64_t>::max() : ms * kMsNs;
}

inline int16_t Word(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); }
inline int32_t Word32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}
// A signed 20-bit FIFO reading: bits 19-4 as a word, bits 3-0 as a nibble.
inline int32_t Reading20(const uint8_t* word, uint8_t nibble) {
  return static_cast<int32_t>(Word(word)) * 16 | (nibble & 0x0F);
}

// A gain from its numerator and denominator; 0 for a zero denominator.
inline uint16_t Gain12(int64_t num, int64_t den) { return den == 0 ? 0 : static_cast<uint16_t>((num / den) & 0xFFF); }

// Logs `format` (the driver's prefix, then the error) when `err` is a failure; returns `err`.
inline OrvErr Logged(OrvErr err, const char* format) {
  if (err != kOrvErrNone) {
    ORV_LOGE(format, kIcm45631Driver.log_prefix, static_cast<int>(err));
  }
  return err;
}

inline constexpr char kNotActive[] = "Connection not active.";
inline constexpr char kNotActiveRegs[] = "Connection is not active.";
inline constexpr char kNotActiveIntr[] = "Connection to ICM45631 not active.";

// One register operation's hold of the bus: every operation opens the handle for itself (after a
// reset it opens the new one) and says so when it cannot.
class Icm45631Device::Connection {
 public:
  Connection(Icm45631Device* device, const char* not_active);
  ~Connection() {
    if (open_) {
      device_->bus().Release();
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool open() const { return open_; }

 private:
  Icm45631Device* const device_;
  bool open_ = false;
};

// A burst of work outside the low-power memory.
class Icm45631Device::HighPowerMemory {
 public:
  explicit HighPowerMemory(const void* tag) : granted_(OrvPowerMgr::RequestHighPowerMemory(tag) == kOrvErrNone) {}
  ~HighPowerMemory() {
    if (granted_) {
      OrvPowerMgr::ExitLowPowerMemoryMode(nullptr);
      // Gives back the request above; there is nothing to do about its answer.
      (void)OrvPowerMgr::ReleaseHighPowerMemory();
    }
  }
  HighPowerMemory(const HighPowerMemory&) = delete;
  HighPowerMemory& operator=(const HighPowerMemory&) = delete;

 private:
  const bool granted_;
};

}  // namespace orv::icm45631
