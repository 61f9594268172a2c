// What the VD6282's units (the device, its flicker) share beyond the device's own header: the
// chip's constants, a few helpers and the flicker data channel. Only those units include it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "drivers/light/vd6282_device.h"

namespace orv {
namespace vd6282_parts {

inline constexpr uint8_t kAlsRun = 7;
inline constexpr uint8_t kStatusNoData = 0x02;
inline constexpr uint8_t kStatusFault = 0x01;
inline constexpr uint8_t kOtpReadyBits = 0x0A;
inline constexpr uint8_t kSelPdBringUp[Vd6282Sample::kChannels] = {7, 7, 7, 31, 15, 31};
inline constexpr uint8_t kChannelsOn[] = {1, 31};
inline constexpr uint8_t kSpare1 = 0x3F;
inline constexpr uint8_t kBringUpGainCode = 13;
inline constexpr uint8_t kBringUpPedestal = 3;
inline constexpr uint8_t kDtestOff = 15;
// The oscillator trim without valid calibration data (its first byte whatever the data).
inline constexpr uint8_t kOscTrimDefaults[4] = {1, 0, 0xE3, 7};
// GPIO1 puts the PDM stream out, GPIO2 is an input, while flicker runs; both 0 otherwise.
inline constexpr uint8_t kGpio1PdmOutput = 1;
inline constexpr uint8_t kGpio2Input = 1;
inline constexpr uint8_t kAllChannels = 0x3F;
inline constexpr uint32_t kMaxExposureUs = 409'600;
inline constexpr uint32_t kRecoveryCeilingUs = 115'200;
inline constexpr uint32_t kMinExposureSettingUs = 16'000;
inline constexpr uint32_t kExposureStepUs = 1600;
inline constexpr uint8_t kRecoverySamples = 6;
inline constexpr float kStartGain = 500.0f;
// The watchdog's answer: the engine is to be restarted.
inline constexpr OrvErr kWatchdogTriggered = kOrvErrTimeout;
inline constexpr uint32_t kDirectClockHz = 3'072'000;
inline constexpr uint32_t kDefaultDirectRateHz = 4000;
inline constexpr uint64_t kDefaultChunkBits = 768;
inline constexpr uint32_t kMaxFlickerMode = 3;
inline constexpr uint64_t kPdmPaceNs = 100'000;
// The samples one data event of normal capture carries at most, the samples a direct-capture
// event carries, and the events one interrupt sends at most (the rest goes with the next one).
inline constexpr size_t kNormalEventSamples = 1024;
inline constexpr size_t kDirectEventSamples = 256;
inline constexpr int kEventsPerInterrupt = 8;

inline constexpr const char* kFacCalNames[Vd6282Sample::kChannels] = {"rals_r",    "rals_g",  "rals_b",
                                                                      "rals_clr2", "rals_ir", "rals_clr1"};
inline constexpr const char* kGoldenNames[Vd6282Sample::kChannels] = {
    "golden_rals_r", "golden_rals_g", "golden_rals_b", "golden_rals_clr2", "golden_rals_ir", "golden_rals_clr1"};
inline constexpr const char* kThreshNames[Vd6282Sample::kChannels] = {"r_change_thresh",  "g_change_thresh",
                                                                      "b_change_thresh",  "c2_change_thresh",
                                                                      "ir_change_thresh", "c1_change_thresh"};

// A high-power memory vote for the scope, released only when it was granted.
class PowerVote {
 public:
  PowerVote() : granted_(OrvPowerMgr::RequestHighPowerMemory(__builtin_return_address(0)) == kOrvErrNone) {}
  ~PowerVote() {
    if (granted_) {
      // Releases the vote taken above; there is nothing to report.
      (void)OrvPowerMgr::ReleaseHighPowerMemory();
    }
  }
  PowerVote(const PowerVote&) = delete;
  PowerVote& operator=(const PowerVote&) = delete;

 private:
  const bool granted_;
};

// `line` (a %s, the driver's prefix, then one %d, the error) when `err` is one; `err`.
inline OrvErr Logged(const char* line, OrvErr err) {
  if (err != kOrvErrNone) {
    ORV_LOGE(line, kVd6282Driver.log_prefix, static_cast<int>(err));
  }
  return err;
}
inline void LogFailure(const char* line, OrvErr err) { (void)Logged(line, err); }

// FLICKER_ENABLE for a channel: on, with the channel's code (channel 5 has code 1, channel n
// below it n + 2).
inline constexpr uint8_t kFlickerOn = 0x21;
inline constexpr OrvRegField kFlickerChannelCode{Vd6282Device::kRegFlickerEnable, 0x0E};
inline uint8_t FlickerEnableValue(uint8_t channel) {
  return static_cast<uint8_t>(kFlickerOn | kFlickerChannelCode.Prep(channel == 5 ? 1u : channel + 2u));
}

}  // namespace vd6282_parts

// The samples of one flicker run, from the capture to the flicker sensor's clients. Made when
// flicker starts and dropped when it stops; on the driver's context.
class Vd6282FlickerDataChannel : public OrvRefCounted {
 public:
  Vd6282FlickerDataChannel(Vd6282Device* device, OrvPdmCapture* capture) : device_(device), capture_(capture) {}

  void set_direct(bool direct) { direct_ = direct; }
  bool direct() const { return direct_; }
  // Flicker bytes passed to the sensor so far.
  uint64_t offset() const { return offset_; }

  // What normal capture holds, as data events of 4-byte little-endian samples.
  void TransferNormalMode(uint16_t saturation_count) {
    for (int event = 0; event < vd6282_parts::kEventsPerInterrupt; event++) {
      uint32_t samples[vd6282_parts::kNormalEventSamples];
      const size_t n = capture_->Take(samples, vd6282_parts::kNormalEventSamples);
      if (n == 0) {
        return;
      }
      for (size_t i = 0; i < n; i++) {
        for (size_t b = 0; b < 4; b++) {
          bytes_[4 * i + b] = static_cast<uint8_t>(samples[i] >> (8 * b));
        }
      }
      Send(4 * n, saturation_count);
    }
  }
  // What direct capture holds joins the pending samples; each full block goes out.
  void TransferDirectMode(uint16_t saturation_count) {
    for (int event = 0; event < vd6282_parts::kEventsPerInterrupt; event++) {
      const size_t n = capture_->Take(pending_ + pending_count_, vd6282_parts::kDirectEventSamples - pending_count_);
      pending_count_ += n;
      if (pending_count_ < vd6282_parts::kDirectEventSamples) {
        return;
      }
      DirectModeFlush(saturation_count);
    }
  }
  // The pending direct samples, as one data event.
  void DirectModeFlush(uint16_t saturation_count) {
    if (pending_count_ == 0) {
      return;
    }
    for (size_t i = 0; i < pending_count_; i++) {
      bytes_[2 * i] = static_cast<uint8_t>(pending_[i]);
      bytes_[2 * i + 1] = static_cast<uint8_t>(pending_[i] >> 8);
    }
    Send(2 * pending_count_, saturation_count);
    pending_count_ = 0;
  }

 private:
  void Send(size_t length, uint16_t saturation_count) {
    device_->SendFlickerData(offset_, bytes_, length, saturation_count);
    offset_ += length;
  }

  // The device owns the channel.
  Vd6282Device* const device_;
  const refcount::reffed_ptr<OrvPdmCapture> capture_;
  bool direct_ = false;
  uint64_t offset_ = 0;
  size_t pending_count_ = 0;
  uint16_t pending_[vd6282_parts::kDirectEventSamples] = {};
  uint8_t bytes_[4 * vd6282_parts::kNormalEventSamples] = {};
};

}  // namespace orv
