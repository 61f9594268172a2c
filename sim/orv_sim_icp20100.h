// A simulated ICP-20100 barometer on I2C, a register file whose writes the driver reads back: its
// identity (0x0C) and silicon version (0xD3); the device status (0xCD) whose mode-sync bit shows a
// given number of reads after each write of the measurement control, or never; the measurement
// control (0xC0: mode in bits 5-7, continuous measurement bit 3, active power bit 2); the main
// register lock (0xBE, 0x1F unlocks), without which the trims (0x05-0x07) keep their values; the
// OTP engine (enable and write switch 0xAC, reset 0xBC bit 7, the redundant-read configuration
// 0xAD-0xB2, address 0xB5, command 0xB6, busy 0xB9, data 0xB8) over the OTP bytes 0xF8-0xFA; the
// boot-up-done bit (0xBF bit 0). While it measures continuously the chip produces a sample per
// period of its mode (mode 0 40 ms, 1 8.46 ms, 2 25 ms, 3 500 ms) from the measurement's start on
// the boot clock into a FIFO of 15 (samples past a full FIFO are lost, and status bit 0 says so):
// its count reads in 0xC4 bits 0-4 (writing bit 7 flushes it), its samples at the port 0xFA, which
// does not advance, 6 bytes each (pressure, then temperature, signed 20-bit little-endian). The
// interrupt status (0xC1; bit 2 the FIFO at its watermark, 0xC3 bits 4-7; writing 1s clears) drives
// the interrupt output where the mask (0xC2) lets it, seen at each bus access or Tick. A register's
// read-back can be made to differ from what was written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"
#include "sim/orv_sim_sample_clock.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the set-up and inspection from the test.
class OrvSimIcp20100 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegTrimOffset = 0x05;
  static constexpr uint8_t kRegTrimHfosc = 0x06;
  static constexpr uint8_t kRegTrimGain = 0x07;
  static constexpr uint8_t kRegId = 0x0C;
  static constexpr uint8_t kRegOtpCfg1 = 0xAC;
  static constexpr uint8_t kRegOtpAddr = 0xB5;
  static constexpr uint8_t kRegOtpCmd = 0xB6;
  static constexpr uint8_t kRegOtpData = 0xB8;
  static constexpr uint8_t kRegOtpStatus = 0xB9;
  static constexpr uint8_t kRegOtpReset = 0xBC;
  static constexpr uint8_t kRegLock = 0xBE;
  static constexpr uint8_t kRegBootDone = 0xBF;
  static constexpr uint8_t kRegMeasCtrl = 0xC0;
  static constexpr uint8_t kRegIntStatus = 0xC1;
  static constexpr uint8_t kRegIntMask = 0xC2;
  static constexpr uint8_t kRegFifoConfig = 0xC3;
  static constexpr uint8_t kRegFifoFill = 0xC4;
  static constexpr uint8_t kRegDeviceStatus = 0xCD;
  static constexpr uint8_t kRegVersion = 0xD3;
  static constexpr uint8_t kRegFifoData = 0xFA;
  static constexpr uint8_t kId = 0x63;
  static constexpr size_t kFifoSize = 15;
  static constexpr uint64_t kModePeriodNs[4] = {40'000'000, 8'460'000, 25'000'000, 500'000'000};
  static constexpr uint32_t kNever = UINT32_MAX;

  // The raw pressure and temperature of a sample (signed 20-bit).
  struct Raw {
    int32_t pressure;
    int32_t temperature;
  };
  // The n-th sample the chip produces (n counts every sample since the model was made).
  using Source = std::function<Raw(uint64_t n)>;
  // The chip's conversion: hPa and degrees Celsius, and back (rounded, within 20 bits).
  static double Pressure(int32_t raw) { return raw * 400.0 / 131072.0 + 700.0; }
  static double Temperature(int32_t raw) { return raw * 65.0 / 262144.0 + 25.0; }
  static int32_t RawPressure(double hpa);
  static int32_t RawTemperature(double celsius);

  explicit OrvSimIcp20100(uint8_t version = 0x00, uint8_t id = kId);

  // ---- Set-up ----
  void SetSource(Source source) ORV_EXCLUDES(model_mutex_);
  // Every later sample measures these.
  void SetPhysical(double hpa, double celsius) ORV_EXCLUDES(model_mutex_);
  void SetOtp(uint8_t offset, uint8_t gain, uint8_t hfosc) ORV_EXCLUDES(model_mutex_);
  // After each write of the measurement control, the next `reads` reads of the device status show
  // mode sync not done (kNever: it is never done).
  void SetModeSyncDelay(uint32_t reads) ORV_EXCLUDES(model_mutex_);
  // Reads of `reg` answer its value XOR `bits` (0 mends).
  void SetReadBack(uint8_t reg, uint8_t bits) ORV_EXCLUDES(model_mutex_);

  // ---- Inspection ----
  bool Measuring() ORV_EXCLUDES(model_mutex_);
  // The mode of the measurement control (bits 5-7).
  uint8_t Mode() ORV_EXCLUDES(model_mutex_);
  size_t FifoCount() ORV_EXCLUDES(model_mutex_);
  // Samples produced so far, and those lost to a full FIFO.
  uint64_t Produced() ORV_EXCLUDES(model_mutex_);
  uint64_t Overflowed() ORV_EXCLUDES(model_mutex_);
  // Fills the FIFO up to now and asserts the interrupt output for a new pending status.
  void Tick() ORV_EXCLUDES(model_mutex_);

  bool FramesI2c() const override { return true; }
  OrvErr I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) override
      ORV_EXCLUDES(model_mutex_);

 private:
  // The FIFO up to `now_ns`, the status from it; whether an interrupt became pending.
  bool UpdateLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  void RestartLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  bool PendingLocked() const ORV_REQUIRES(model_mutex_);
  void RaiseIfLocked(bool raise) ORV_REQUIRES(model_mutex_);
  Raw SampleLocked(uint64_t n) ORV_REQUIRES(model_mutex_);
  void ReadFifoLocked(uint8_t* rx, size_t len) ORV_REQUIRES(model_mutex_);

  // Guards the model's state. Taken inside the base's register lock (by the hooks), never around
  // a call into the base.
  OrvMutex model_mutex_;
  Source source_ ORV_GUARDED_BY(model_mutex_);
  std::optional<Raw> physical_ ORV_GUARDED_BY(model_mutex_);
  std::array<uint8_t, 3> otp_ ORV_GUARDED_BY(model_mutex_) = {0x15, 0x03, 0x4A};
  std::array<uint8_t, 3> trims_ ORV_GUARDED_BY(model_mutex_) = {};
  bool unlocked_ ORV_GUARDED_BY(model_mutex_) = false;
  uint8_t meas_ctrl_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t mask_ ORV_GUARDED_BY(model_mutex_) = 0xFF;
  uint8_t watermark_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint8_t status_ ORV_GUARDED_BY(model_mutex_) = 0;
  bool pending_ ORV_GUARDED_BY(model_mutex_) = false;
  uint32_t sync_delay_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint32_t sync_left_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint32_t otp_busy_left_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::map<uint8_t, uint8_t> read_back_ ORV_GUARDED_BY(model_mutex_);
  OrvSimSampleClock clock_ ORV_GUARDED_BY(model_mutex_);
  uint64_t taken_ ORV_GUARDED_BY(model_mutex_) = 0;  // samples produced that went to the FIFO or were lost
  std::deque<uint64_t> fifo_ ORV_GUARDED_BY(model_mutex_);
  uint64_t overflowed_ ORV_GUARDED_BY(model_mutex_) = 0;
};

}  // namespace orv
