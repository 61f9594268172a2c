// A simulated TMD3719 light, proximity and temperature chip on I2C, from its register map: the
// 3-byte identity at 0x90 (03 13 40), ENABLE at 0x80 (every write kept in order), the RAM window at
// 0x00 with its bank select at 0x93 (at bank 0 the window is the proximity SMUX RAM, kept apart
// from the registers; with 0x94 = 1, 0xF3 = 0xD5 and CALIB 0x69 = 2 its first two bytes are the
// temperature's raw value, little-endian), STATUS at 0xB7 (a written 1 clears a bit; a clear may
// be made to raise bits again), CALIBSTAT at 0x6D (cleared by writing 7), the ALS data at 0xC0
// (byte 0 unused, then six 24-bit little-endian channels: clear, red, green, blue, a fifth and
// wide, each with two fraction bits) and the proximity data at 0xD9 (one unused byte, PDATA0 and
// PDATA1, 16-bit little-endian). Every other register is storage.
//
// Data come per cycle: a test queues the values of the next cycles, each read of the data block
// takes the next queued one and then keeps it; without a queue the data read are the values last
// set. A cycle the test raises sets the ALS and proximity bits of STATUS and, where INTENAB holds
// one of them, the interrupt line. CALIB := 1 starts an offset calibration that completes at the
// k-th read of STATUS or CALIBSTAT after it (CALIBSTAT bit 0, STATUS bit 1 and the offsets set,
// the line raised where INTENAB holds the calibration bit), or never.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"

namespace orv {

// Any thread: the bus side from the driver's threads, the rest from the test or the board.
class OrvSimTmd3719 : public OrvSimRegChip {
 public:
  static constexpr uint8_t kRegRam = 0x00;
  static constexpr uint8_t kRegAixt = 0x2E;
  static constexpr uint8_t kRegPilt0 = 0x34;
  static constexpr uint8_t kRegPiltr = 0x3C;
  static constexpr uint8_t kRegSyncDelay = 0x4F;
  static constexpr uint8_t kRegOscCal = 0x53;
  static constexpr uint8_t kRegVsyncCfg1 = 0x54;
  static constexpr uint8_t kRegVsyncCfg2 = 0x56;
  static constexpr uint8_t kRegCalib = 0x69;
  static constexpr uint8_t kRegCalibStat = 0x6D;
  static constexpr uint8_t kRegEnable = 0x80;
  static constexpr uint8_t kRegMeasMode0 = 0x81;
  static constexpr uint8_t kRegTriggerMode = 0x83;
  static constexpr uint8_t kRegAtime = 0x84;
  static constexpr uint8_t kRegAstep = 0x85;
  static constexpr uint8_t kRegPtime = 0x87;
  static constexpr uint8_t kRegGains = 0x89;
  static constexpr uint8_t kRegAgcEnable = 0x8D;
  static constexpr uint8_t kRegId = 0x90;
  static constexpr uint8_t kRegBank = 0x93;
  static constexpr uint8_t kRegTemp = 0x94;
  static constexpr uint8_t kRegCfg3 = 0x96;
  static constexpr uint8_t kRegPers = 0x9A;
  static constexpr uint8_t kRegCfg8 = 0x9B;
  static constexpr uint8_t kRegSmuxChain = 0x9F;
  static constexpr uint8_t kRegAutoZero = 0xA4;
  static constexpr uint8_t kRegPcfg1 = 0xAA;
  static constexpr uint8_t kRegPcfg2 = 0xAB;
  static constexpr uint8_t kRegPcfg3 = 0xAC;
  static constexpr uint8_t kRegPgain = 0xAD;
  static constexpr uint8_t kRegPulses = 0xAE;
  static constexpr uint8_t kRegPcfg7 = 0xB0;
  static constexpr uint8_t kRegPoffset0 = 0xB1;
  static constexpr uint8_t kRegPxavg = 0xB3;
  static constexpr uint8_t kRegPbsln = 0xB5;
  static constexpr uint8_t kRegStatus = 0xB7;
  static constexpr uint8_t kRegFdSat = 0xBA;
  static constexpr uint8_t kRegAlsData = 0xC0;
  static constexpr uint8_t kRegProxData = 0xD9;
  static constexpr uint8_t kRegTempSel = 0xF3;
  static constexpr uint8_t kRegIntEnab = 0xF5;
  static constexpr uint8_t kRegPoffset1 = 0xF7;

  static constexpr uint8_t kStatusCalib = 0x02;
  static constexpr uint8_t kStatusAls = 0x08;
  static constexpr uint8_t kStatusProx = 0x10;
  static constexpr size_t kSmuxBytes = 7;

  // One ALS cycle's six channels as the chip reads them (counts x 4, at most 24 bits): clear, red,
  // green, blue, the fifth channel, wide.
  struct Als {
    uint32_t channel[6];
  };
  struct Prox {
    uint16_t pdata0;
    uint16_t pdata1;
  };

  explicit OrvSimTmd3719(std::array<uint8_t, 3> id = {0x03, 0x13, 0x40});

  // ---- Data ----
  void SetAls(const Als& als) ORV_EXCLUDES(model_mutex_);
  void SetProx(const Prox& prox) ORV_EXCLUDES(model_mutex_);
  void QueueAls(const std::vector<Als>& cycles) ORV_EXCLUDES(model_mutex_);
  void QueueProx(const std::vector<Prox>& cycles) ORV_EXCLUDES(model_mutex_);
  void SetTemperatureRaw(uint16_t raw) ORV_EXCLUDES(model_mutex_);
  // An ALS and/or proximity cycle ended: STATUS bits, and the line where INTENAB enables them.
  void Cycle(bool als, bool prox) ORV_EXCLUDES(model_mutex_);

  // ---- Behaviour ----
  // The next `times` writes to STATUS leave `bits` set again (a source that fires anew).
  void RaiseAgainAfterClear(uint8_t bits, uint32_t times) ORV_EXCLUDES(model_mutex_);
  // CALIB := 1 completes at the `reads`-th read of STATUS or CALIBSTAT after it (0: never) and
  // sets the two offsets.
  void SetOffsetCalibration(uint32_t reads, uint16_t poffset0, uint16_t poffset1) ORV_EXCLUDES(model_mutex_);

  // ---- Reading back ----
  std::vector<uint8_t> EnableWrites() ORV_EXCLUDES(model_mutex_);
  void ClearEnableWrites() ORV_EXCLUDES(model_mutex_);
  std::array<uint8_t, kSmuxBytes> Smux() ORV_EXCLUDES(model_mutex_);
  // Data block reads so far.
  uint64_t AlsReads() ORV_EXCLUDES(model_mutex_);
  uint64_t ProxReads() ORV_EXCLUDES(model_mutex_);
  // Whether an offset calibration runs.
  bool Calibrating() ORV_EXCLUDES(model_mutex_);

 private:
  void PutAlsLocked(Regs& regs) ORV_REQUIRES(model_mutex_);
  void PutProxLocked(Regs& regs) ORV_REQUIRES(model_mutex_);
  // A read of STATUS or CALIBSTAT during an offset calibration; whether it completed now.
  bool CountCalibrationReadLocked(Regs& regs) ORV_REQUIRES(model_mutex_);

  // Guards the model's state below. Taken inside the base's register lock (by the hooks), never
  // around a call into the base.
  OrvMutex model_mutex_;
  Als als_ ORV_GUARDED_BY(model_mutex_) = {};
  Prox prox_ ORV_GUARDED_BY(model_mutex_) = {};
  std::deque<Als> als_queue_ ORV_GUARDED_BY(model_mutex_);
  std::deque<Prox> prox_queue_ ORV_GUARDED_BY(model_mutex_);
  uint16_t temp_raw_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::array<uint8_t, kSmuxBytes> smux_ ORV_GUARDED_BY(model_mutex_) = {};
  uint8_t raise_bits_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint32_t raise_times_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint32_t calib_reads_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint16_t calib_offsets_[2] ORV_GUARDED_BY(model_mutex_) = {};
  bool calibrating_ ORV_GUARDED_BY(model_mutex_) = false;
  uint32_t calib_count_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t als_reads_ ORV_GUARDED_BY(model_mutex_) = 0;
  uint64_t prox_reads_ ORV_GUARDED_BY(model_mutex_) = 0;
  std::deque<uint8_t> enable_writes_ ORV_GUARDED_BY(model_mutex_);
};

}  // namespace orv
