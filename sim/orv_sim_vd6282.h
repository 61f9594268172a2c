// A simulated vd6282 six-channel spectral and flicker chip on I2C. Its registers are stored as
// written (the transaction log keeps every write), and these behave as the chip's do:
// - 0x00 reads the identity, 0x70 (read-only);
// - 0xFE := 1 resets the chip: every register to its reset value (0, the exposure register 50),
//   the OTP and flicker state start over;
// - 0x58 := 0 requests the OTP data; 0x5A reads it ready (bit 1) after the number of reads the
//   test sets, or never; 0x5B-0x6A hold the 16 OTP bytes the test sets;
// - 0x03 := 7 starts the spectral engine, 0 stops it; it reads what was written, or 0 once the
//   engine stopped by itself (a fault);
// - 0x02 reads bit 1 set while no new measurement is ready and bit 0 as the test's fault sets it;
//   a measurement is ready one exposure after the engine started or after the last read of the
//   channel data, on the library clock (a test moves a stopped clock on). The handshake (bit 0
//   written set, then clear) reads 2 after a data read; with the handshake fault it reads 0 until
//   the next data read;
// - 0x06-0x1C hold the six channels' counts, channel n at 0x06 + 4n, 3 bytes big-endian, taken
//   when 0x06 is read: irradiance x gain x exposure in ms, rounded and saturating at 2^24 - 1.
//   The gain of channel n is its code in 0x25 + n, from the boost range (500, 250, 166, 125 for
//   codes 0 to 3) when bit n of 0x45 is set, else from the normal range (100 ... 0.71 for codes 0
//   to 15); the exposure is (0x1D-0x1E & 0x3FF) x 1.6 ms;
// - 0x31 enables flicker on a channel (0x23 channel 5; 0x25, 0x27, 0x29, 0x2B, 0x2D channels 0 to
//   4; 0 off); 0x33-0x34 read the flicker saturation count (big-endian), which starts at 0 with
//   each write of 0x31 and grows by 100 with each read while the flicker channel saturates (its
//   irradiance times its gain reaches kFlickerFullScale); 0x35-0x39 hold the frequency metrics the
//   test puts there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the rest from the test or a scene.
class OrvSimVd6282 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegId = 0x00;
  static constexpr uint8_t kRegStatus = 0x02;
  static constexpr uint8_t kRegAlsCtrl = 0x03;
  static constexpr uint8_t kRegPeriod = 0x04;
  static constexpr uint8_t kRegData = 0x06;
  static constexpr uint8_t kRegExposure = 0x1D;
  static constexpr uint8_t kRegDcReset = 0x21;
  static constexpr uint8_t kRegGain = 0x25;
  static constexpr uint8_t kRegChannelEnable = 0x2D;
  static constexpr uint8_t kRegClamp = 0x2F;
  static constexpr uint8_t kRegFlickerEnable = 0x31;
  static constexpr uint8_t kRegPedestal = 0x32;
  static constexpr uint8_t kRegFlicker = 0x33;
  static constexpr uint8_t kRegTrim = 0x3D;
  static constexpr uint8_t kRegGpio1 = 0x41;
  static constexpr uint8_t kRegBoost = 0x45;
  static constexpr uint8_t kRegDtest = 0x47;
  static constexpr uint8_t kRegOtpRequest = 0x58;
  static constexpr uint8_t kRegOtpStatus = 0x5A;
  static constexpr uint8_t kRegOtp = 0x5B;
  static constexpr uint8_t kRegSelPd = 0x6B;
  static constexpr uint8_t kRegGpio2 = 0x71;
  static constexpr uint8_t kRegSpare1 = 0x72;
  static constexpr uint8_t kRegReset = 0xFE;
  static constexpr uint8_t kId = 0x70;
  static constexpr size_t kChannels = 6;
  static constexpr uint32_t kFullScale = (1u << 24) - 1;
  static constexpr double kFlickerFullScale = 65535.0;

  explicit OrvSimVd6282(uint8_t id = kId);

  // ---- The scene ----
  // Channel `channel`'s light, in counts per millisecond at a gain of 1.
  void SetIrradiance(size_t channel, double counts_per_ms) ORV_EXCLUDES(model_mutex_);
  void SetIrradiance(const std::array<double, kChannels>& counts_per_ms) ORV_EXCLUDES(model_mutex_);

  // ---- OTP ----
  void SetOtp(const std::array<uint8_t, 16>& bytes) ORV_EXCLUDES(model_mutex_);
  // After a request, the status reads ready from its (reads + 1)-th read on; -1: never.
  void SetOtpReadyAfter(int reads) ORV_EXCLUDES(model_mutex_);

  // ---- Faults ----
  // The engine stops by itself: 0x03 reads 0 and nothing is measured until 7 is written again.
  void StopEngine() ORV_EXCLUDES(model_mutex_);
  // The engine runs but no measurement becomes ready.
  void SetStalled(bool stalled) ORV_EXCLUDES(model_mutex_);
  // Status bit 0.
  void SetStatusFault(bool fault) ORV_EXCLUDES(model_mutex_);
  // After the handshake the status never reads 2.
  void SetHandshakeFault(bool fault) ORV_EXCLUDES(model_mutex_);

  // ---- Inspection ----
  // The gain of channel `channel` in force (its code and its boost bit).
  double Gain(size_t channel) ORV_EXCLUDES(model_mutex_);
  // The exposure in force, in µs.
  uint32_t ExposureUs() ORV_EXCLUDES(model_mutex_);
  bool EngineRunning() ORV_EXCLUDES(model_mutex_);
  // The channel flicker is enabled on, or -1.
  int FlickerChannel() ORV_EXCLUDES(model_mutex_);
  // Reads of the channel data so far.
  uint64_t DataReads() ORV_EXCLUDES(model_mutex_);

 private:
  // The gain of channel `channel`, and the exposure, as `regs` hold them.
  static double GainOf(const Regs& regs, size_t channel);
  static uint64_t ExposureNsOf(const Regs& regs);
  bool ReadyLocked(const Regs& regs, uint64_t now_ns) const ORV_REQUIRES(model_mutex_);
  bool EngineOnLocked(const Regs& regs) const ORV_REQUIRES(model_mutex_);

  // Guards the model's state below. Taken inside the base's register lock (by the hooks), never
  // around a call into the base.
  OrvMutex model_mutex_;
  std::array<double, kChannels> irradiance_ ORV_GUARDED_BY(model_mutex_) = {};
  std::array<uint8_t, 16> otp_ ORV_GUARDED_BY(model_mutex_) = {};
  int otp_ready_after_ ORV_GUARDED_BY(model_mutex_) = 0;
  bool otp_requested_ ORV_GUARDED_BY(model_mutex_) = false;
  int otp_reads_ ORV_GUARDED_BY(model_mutex_) = 0;
  bool engine_stopped_ ORV_GUARDED_BY(model_mutex_) = false;
  bool stalled_ ORV_GUARDED_BY(model_mutex_) = false;
  bool status_fault_ ORV_GUARDED_BY(model_mutex_) = false;
  bool handshake_fault_ ORV_GUARDED_BY(model_mutex_) = false;
  // A 1 was written to the status, and then a 0 (with the fault: reads 0 until the next data read).
  bool handshake_started_ ORV_GUARDED_BY(model_mutex_) = false;
  bool handshake_broken_ ORV_GUARDED_BY(model_mutex_) = false;
  // When the measurement in progress began: the engine's start or the last data read.
  uint64_t measure_start_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::array<uint8_t, 23> latch_ ORV_GUARDED_BY(model_mutex_) = {};
  uint64_t data_reads_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint16_t flicker_saturation_ ORV_GUARDED_BY(model_mutex_) = 0;
};

}  // namespace orv
