// A simulated tcs3410 light, colour and flicker chip on I2C, interrupt-only: its identity, its
// configuration registers as plain registers (kept in the transaction log as written), the status
// registers cleared by writing their bits back, the FIFO with its level, its threshold and its data
// port, and the interrupt output.
//
// The FIFO holds up to 1023 bytes; 0xFD-0xFE read its level as (0xFD << 2) | (0xFE & 3), with 0xFE
// bit 6 an underflow (a read of more bytes than it held) and bit 7 an overflow (bytes lost because
// it was full), both cleared by the read; 0xFF reads bytes out of it in one transfer (the port does
// not advance); writing 2 to 0xB1 empties it. Its threshold is (0xFC << 1) | (0xA3 & 1) bytes.
// Status 0x93 bit 2: the FIFO reached its threshold; 0x9D (status 2) bit 6: a light block is in,
// bits 2 and 3: the flicker channel saturated (analog, digital); 0xA0 (status 5) bit 1: a
// measurement round ended (with flicker: a capture). The output is raised for a FIFO bit newly set
// when 0xBA bit 2 allows it and for a round's end when 0xBB bit 1 does.
//
// A test fills the FIFO itself (light blocks, flicker bytes, end markers), sets the status and
// raises the line. Or the chip plays a scene in time (Advance from a scene or a ticker): while
// 0x80 has bits 0 and 1 set its sequencer runs rounds, one light step each (steps 0 and 1 in
// turn), t0 x t1 sample-time steps of 1/720 ms long (0x83-0x86 hold t0 - 1 and t1 - 1); with
// flicker on (0x80 bit 6 and 0xD0 bit 5) a round is also one capture of fd samples at one per t0
// steps (0x87-0x88 hold fd - 1), and lasts as long as the longer of the two. The capture's bytes
// (compressed1 deltas of the scene's waveform, encoded here) enter the FIFO group by group in time,
// so a read may cut a sample after any of its groups; at the round's end come the rest of them,
// 0x80 0x80 when the scene saturates the capture, the 5-byte end marker (first three bytes zero;
// the scene may break it) and the light block. The sequencer then sleeps until status 5 bit 1 is
// cleared, so that the marker and the block stay the last bytes until the host has read them; the
// next round starts at the clear. Pausing (0x80 bit 0 cleared) ends the round; the next one starts
// a new capture.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the rest from the test or the scene.
class OrvSimTcs3410 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegEnable = 0x80;
  static constexpr uint8_t kRegSampleTime0 = 0x83;
  static constexpr uint8_t kRegId = 0x92;
  static constexpr uint8_t kRegStatus = 0x93;
  static constexpr uint8_t kRegStatus2 = 0x9D;
  static constexpr uint8_t kRegStatus5 = 0xA0;
  static constexpr uint8_t kRegCfgThresholdBit = 0xA3;
  static constexpr uint8_t kRegFifoControl = 0xB1;
  static constexpr uint8_t kRegIntEnable0 = 0xBA;
  static constexpr uint8_t kRegIntEnable1 = 0xBB;
  static constexpr uint8_t kRegSequencer1 = 0xD0;
  static constexpr uint8_t kRegModGain1 = 0xD5;
  static constexpr uint8_t kRegFifoThreshold = 0xFC;
  static constexpr uint8_t kRegFifoLevel = 0xFD;
  static constexpr uint8_t kRegFifoStatus = 0xFE;
  static constexpr uint8_t kRegFifoData = 0xFF;
  static constexpr uint8_t kId = 0x5C;

  static constexpr uint8_t kStatusFifo = 0x04;
  static constexpr uint8_t kStatus2Light = 0x40;
  static constexpr uint8_t kStatus2AnalogSat = 0x04;
  static constexpr uint8_t kStatus2DigitalSat = 0x08;
  static constexpr uint8_t kStatus5End = 0x02;
  static constexpr size_t kFifoSize = 1023;

  // The counts of one round's light at gain code 8; the chip scales them by each code's
  // sensitivity and saturates them at full scale (t0 x t1 x 16).
  struct Light {
    uint32_t clear = 0;
    uint32_t red = 0;
    uint32_t green = 0;
    uint32_t blue = 0;
  };
  struct CaptureEnd {
    bool broken_marker = false;
    bool saturated = false;
  };
  using LightSource = std::function<Light(uint64_t round)>;
  // Sample k of capture c (counted from 0 since the chip was made).
  using Waveform = std::function<int32_t(uint64_t capture, uint32_t k)>;
  using CaptureFaults = std::function<CaptureEnd(uint64_t capture)>;

  explicit OrvSimTcs3410(uint8_t id = kId);

  // ---- What a test puts in ----
  // A light block of `step`: channels a, b and c (24 bits each), the gain code in the second
  // status byte, the saturation bits (5: a, 4: b, 3: c) in the first.
  static std::vector<uint8_t> LightBlock(uint8_t step, uint32_t a, uint32_t b, uint32_t c, uint8_t gain,
                                         uint8_t saturation = 0);
  // A capture's end marker; a broken one has a byte that is not zero in its first three.
  static std::vector<uint8_t> EndMarker(bool broken = false);
  // The compressed1 bytes of `samples`: each sample's delta from the one before (`from` before the
  // first) in 1 to 4 groups of 7 bits, lowest first, bit 7 set in the last. Deltas beyond 28 bits
  // are clamped.
  static std::vector<uint8_t> Compress(const std::vector<int32_t>& samples, int32_t from = 0);
  // How many groups a delta takes.
  static size_t Groups(int32_t delta);
  // Appends bytes to the FIFO (what does not fit is lost, as an overflow).
  void PushFifo(const std::vector<uint8_t>& bytes) ORV_EXCLUDES(model_mutex_);
  // Sets bits in status, status 2 and status 5 and raises the output (whatever the enables).
  void Interrupt(uint8_t status, uint8_t status2, uint8_t status5) ORV_EXCLUDES(model_mutex_);

  // ---- A scene in time ----
  void Play(LightSource light, Waveform waveform, CaptureFaults faults = nullptr) ORV_EXCLUDES(model_mutex_);
  // Runs the sequencer on to `now_ns` (the boot clock).
  void Advance(uint64_t now_ns) ORV_EXCLUDES(model_mutex_);

  // ---- Inspection ----
  size_t FifoLevel() ORV_EXCLUDES(model_mutex_);
  // No status bit is set: the host has cleared what the last interrupt said.
  bool StatusClear() ORV_EXCLUDES(model_mutex_);
  // Rounds ended and captures begun so far.
  uint64_t Rounds() ORV_EXCLUDES(model_mutex_);
  uint64_t Captures() ORV_EXCLUDES(model_mutex_);
  // Whether the sequencer runs, and with flicker.
  bool Measuring() ORV_EXCLUDES(model_mutex_);
  bool FlickerOn() ORV_EXCLUDES(model_mutex_);

  // ---- Bus side ----
  bool FramesI2c() const override { return true; }
  OrvErr I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) override
      ORV_EXCLUDES(model_mutex_);

 private:
  struct Config {
    uint8_t enable = 0;
    uint8_t times[6] = {};
    uint8_t sequencer1 = 0;
    uint8_t gain = 0;
    uint8_t threshold_high = 0;
    uint8_t threshold_bit = 0;
    uint8_t int_enable0 = 0;
    uint8_t int_enable1 = 0;
  };

  bool RunningLocked() const ORV_REQUIRES(model_mutex_);
  bool FlickerLocked() const ORV_REQUIRES(model_mutex_);
  uint64_t SampleNsLocked() const ORV_REQUIRES(model_mutex_);
  uint64_t RoundNsLocked() const ORV_REQUIRES(model_mutex_);
  size_t ThresholdLocked() const ORV_REQUIRES(model_mutex_);
  // A round begins at `at_ns`, with its capture when flicker is on.
  void BeginRoundLocked(uint64_t at_ns) ORV_REQUIRES(model_mutex_);
  // The round's capture bytes due by `now_ns` enter the FIFO; whether the output is to be raised.
  bool ReleaseLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);
  bool EndRoundLocked() ORV_REQUIRES(model_mutex_);
  void PushLocked(const uint8_t* bytes, size_t n) ORV_REQUIRES(model_mutex_);
  // Sets the FIFO bit when the level reached the threshold; whether it was newly set and may raise.
  bool CheckThresholdLocked() ORV_REQUIRES(model_mutex_);
  // Called by the register hooks when the enable register changes.
  void EnableChangedLocked(uint64_t now_ns) ORV_REQUIRES(model_mutex_);

  // Guards the model's state below. Taken inside the base's register lock (by the hooks), never
  // around a call into the base.
  OrvMutex model_mutex_;
  Config config_ ORV_GUARDED_BY(model_mutex_);
  // Status, status 2 to 5.
  uint8_t status_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::array<uint8_t, 4> status2_ ORV_GUARDED_BY(model_mutex_) = {};
  std::deque<uint8_t> fifo_ ORV_GUARDED_BY(model_mutex_);
  bool underflow_ ORV_GUARDED_BY(model_mutex_) = false;
  bool overflow_ ORV_GUARDED_BY(model_mutex_) = false;
  // The level 0xFD read, which 0xFE goes on with.
  size_t latched_level_ ORV_GUARDED_BY(model_mutex_) = 0;

  LightSource light_ ORV_GUARDED_BY(model_mutex_);
  Waveform waveform_ ORV_GUARDED_BY(model_mutex_);
  CaptureFaults faults_ ORV_GUARDED_BY(model_mutex_);
  bool running_ ORV_GUARDED_BY(model_mutex_) = false;
  // A round ended and the host has not cleared its end yet.
  bool asleep_ ORV_GUARDED_BY(model_mutex_) = false;
  uint64_t round_start_ns_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t rounds_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t captures_ ORV_GUARDED_BY(model_mutex_) = 0;
  // The round's capture: its bytes, where each sample's bytes end, and how many have entered.
  bool capturing_ ORV_GUARDED_BY(model_mutex_) = false;
  std::vector<uint8_t> capture_ ORV_GUARDED_BY(model_mutex_);
  std::vector<size_t> sample_ends_ ORV_GUARDED_BY(model_mutex_);
  size_t released_ ORV_GUARDED_BY(model_mutex_) = 0;
};

}  // namespace orv
