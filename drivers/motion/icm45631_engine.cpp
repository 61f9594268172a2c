/*
 * Brings up the chip's motion engine and uses it for the self-test and the self-calibration, whose
 * gains are published in the registry. SetupEdmpApex is the normal bring-up; both tests go through
 * SetupEdmpTest instead, which resets the chip, so RestoreSensorState has to put the working setup
 * back afterwards. The self-test blocks and polls for its result, while the self-calibration is
 * merely started here and finishes in CompleteSelfCalibration once the engine's status reports it
 * done. Registers changed bit by bit have a copy in regs_, which must match the chip and so
 * changes after a successful write, not before.
 */
#include "drivers/motion/icm45631_device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/orv_clock.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/motion/icm45631_internal.h"
#include "registry/orv_registry_event.h"
#include "sensor/orv_sample_event_fifo.h"

namespace orv::icm45631 {

ORV_CHIP_LOG_MODULE(kIcm45631Driver);

// ---- Engine ----

OrvErr Icm45631Device::SetupEdmpApex() {
  // A failed open goes on: the device's own hold keeps the bus open.
  Connection c(this, nullptr);
  OrvErr err = Logged(Write(kRegEdmpOdr, 1), "%sFailed to set eDMP APEX ODR, err: %d");
  // Two bytes from CTRL0 on cover CTRL0 and CTRL1, so the features and the run bit go off together
  // before the engine's memory is cleared. From here on the first failure ends the bring-up and is
  // returned.
  const uint8_t off[2] = {0x00, 0x00};
  if (err == kOrvErrNone) {
    err = Logged(Write(kRegEdmpCtrl0, off, sizeof(off)), "%sFailed to disable eDMP before APEX init, err: %d");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  // The engine's features are off now: the next configuration switches free fall on again.
  free_fall_configured_ = false;
  // The start addresses and the cleared SRAM have to be in place before InitEdmpApex lets the
  // engine run.
  err = Logged(InitEdmp(), "%sFailed to configure the eDMP IRQ and SP, err: %d");
  if (err == kOrvErrNone) {
    err = Logged(Write(kRegEdmpBufMgmt, 8), "%sFailed to configure APEX buffer management, err: %d.");
  }
  if (err == kOrvErrNone) {
    err = Logged(ConfigEdmpSram(), "%sFailed to configure eDMP SRAM, err: %d");
  }
  if (err == kOrvErrNone) {
    err = Logged(InitEdmpApex(), "%sFailed to execute APEX init procedure, err: %d");
  }
  return err;
}

OrvErr Icm45631Device::InitEdmp() {
  Connection c(this, nullptr);
  const uint8_t irq[6] = {0x00, 0x40, 0x04, 0x40, 0x08, 0x40};
  OrvErr err =
      Logged(IregWriteBlock(kIregEdmpIrqAddr, irq, sizeof(irq)), "%sFailed to program IRQ start address, err: %d.");
  return err == kOrvErrNone ? Logged(IregWrite(kIregEdmpSp, 5), "%sFailed to write the SP address of eDMP, err: %d.")
                            : err;
}

// SRAM is switched on before it is cleared; DisableSram mirrors this and clears while the memory
// is still on.
OrvErr Icm45631Device::ConfigEdmpSram() {
  OrvErr err = Logged(IregWrite(kIregSramEnable, 3), "%sFailed to enable SRAM, err: %d.");
  return err == kOrvErrNone ? ClearSram() : err;
}

// Sets the address once and then streams zeros: IregWrite places location 0, and each later write
// to the data register lands one location further on. The loop therefore starts at 1 and, with
// location 0, covers kEdmpMemSize locations. No other indirect access may come in between, as it
// would move the address.
OrvErr Icm45631Device::ClearSram() {
  Connection c(this, kNotActive);
  if (!c.open()) {
    return kOrvErrIo;
  }
  // Its failure is logged; the clear goes on from the next location.
  (void)IregWrite(0x0000, 0);
  OrvErr err = kOrvErrNone;
  for (size_t location = 1; location < kEdmpMemSize; location++) {
    err = Write(kRegIregData, 0);
    // The pause follows a failed write too, and keeps the bytes from reaching the chip back to
    // back.
    OrvSleepNs(kIregPauseNs);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to clear SRAM location %d, err: %d", static_cast<int>(location), static_cast<int>(err));
      break;
    }
  }
  return err;
}

OrvErr Icm45631Device::DisableSram() {
  OrvErr err = Logged(ClearSram(), "%sFailed to clear SRAM data. err: %d.");
  return err == kOrvErrNone ? Logged(IregWrite(kIregSramEnable, 0), "%sFailed to disable SRAM, err: %d.") : err;
}

// Runs the engine once on demand with INIT set, waits until it is idle, then takes INIT and RUN
// away again. Accel data-ready is routed to the engine after that, and the events stay masked
// until a feature such as SetupFreeFallDetect unmasks its own.
OrvErr Icm45631Device::InitEdmpApex() {
  Connection c(this, nullptr);
  OrvErr err = WriteKept(nullptr, kRegEdmpCtrl1, kEdmpInit.Set(regs_.edmp_ctrl[1], 1), &regs_.edmp_ctrl[1],
                         "%sFailed to write eDMP INIT, err: %d");
  if (err == kOrvErrNone) {
    err = Logged(EnableOnDemandEdmp(true), "%sFailed to enable on-demand EDMP execution, err: %d");
  }
  if (err == kOrvErrNone) {
    err = WaitEdmpIdle();
  }
  if (err == kOrvErrNone) {
    err = Logged(EnableOnDemandEdmp(false), "%sFailed to disable on-demaned EDMP execution, err: %d");
  }
  // The routing fields are named for their off state, so 0 lets the signal through and 1 blocks
  // it.
  if (err == kOrvErrNone) {
    err = Logged(IregWriteCopy(kIregEdmpRouting, kEdmpAccelDrdyOff.Set(regs_.edmp_routing, 0), &regs_.edmp_routing),
                 "%sFailed to enable accel DRDY interrupt for eDMP, err: %d");
  }
  if (err == kOrvErrNone) {
    err = Logged(SetupAllEdmpApexInterrupt(false), "%sFailed to disable all eDMP APEX interrupts, err: %d");
  }
  return err;
}

// Polls the idle bit up to kIdleReads times and sleeps 200 us after each busy read: idle on the
// third read means 400 us slept. A failed read ends the wait at once with the bus error; running
// out of reads gives a timeout.
OrvErr Icm45631Device::WaitEdmpIdle() {
  for (uint32_t i = 0; i < kIdleReads; i++) {
    uint8_t misc = 0;
    OrvErr err = IregRead(kIregMisc, &misc);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read from IPREG_MISC, err: %d", static_cast<int>(err));
      ORV_CHIP_LOGE("Wait for eDMP idle failed, err: %d", static_cast<int>(err));
      return err;
    }
    if (kMiscEdmpIdle.Get(misc) != 0) {
      return kOrvErrNone;
    }
    OrvSleepNs(200 * kUsNs);
  }
  ORV_CHIP_LOGE("Wait for eDMP idle failed, err: %d", static_cast<int>(kOrvErrTimeout));
  return kOrvErrTimeout;
}

// Start and stop share this path. For a start the on-demand interrupt is let through, INIT and RUN
// are set in one write, and the trigger comes last so that the engine begins with its
// configuration complete. For a stop the same fields go back and nothing is triggered.
OrvErr Icm45631Device::EnableOnDemandEdmp(bool on) {
  Connection c(this, nullptr);
  OrvErr err =
      Logged(IregWriteCopy(kIregEdmpRouting, kEdmpOnDemandIntOff.Set(regs_.edmp_routing, on ? 0 : 1),
                           &regs_.edmp_routing),
             "%sFailed to configure on-demand interrupt for eDMP, err : %d");
  if (err == kOrvErrNone) {
    err = WriteKept(nullptr, kRegEdmpCtrl1, kEdmpRun.Set(kEdmpInit.Set(regs_.edmp_ctrl[1], on ? 1 : 0), on ? 1 : 0),
                    &regs_.edmp_ctrl[1], "%sFailed to configure eDMP for APEX initialization, err: %d.");
  }
  if (err == kOrvErrNone && on) {
    err = Logged(Write(kRegTestCtrl, 0x20), "%sFailed to trigger on demand eDMP execution, err: %d");
  }
  return err;
}

// A mask bit of 1 silences its event, so enabling writes zeros. The first byte is replaced whole;
// in the second just the kEngineMask1Events field changes and the other bits keep the value from
// regs_.
OrvErr Icm45631Device::SetupAllEdmpApexInterrupt(bool enable) {
  Connection c(this, nullptr);
  const uint8_t masks[2] = {static_cast<uint8_t>(enable ? 0x00 : 0xFF),
                            kEngineMask1Events.Set(regs_.edmp_mask[1], enable ? 0 : 0x0F)};
  OrvErr err = Write(kRegEdmpMask0, masks, sizeof(masks));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to configure APEX interrupts, err: %d", static_cast<int>(err));
    return err;
  }
  // Copied after the write succeeded: SetupFreeFallDetect starts from this copy and skips its own
  // write when the copy already matches.
  std::memcpy(regs_.edmp_mask, masks, sizeof(masks));
  return kOrvErrNone;
}

// Takes the chip from normal use to a bare test state with the SRAM on and cleared. The reset
// drops the running configuration, so RestoreSensorState is needed before normal use can resume.
OrvErr Icm45631Device::SetupEdmpTest(ImuSensorType slot) {
  // Slots above kGyro are refused before the chip is touched, because the tests cover accel and
  // gyro alone.
  if (slot > kGyro) {
    ORV_CHIP_LOGE("Sensor type not supported, err: %d.", static_cast<int>(kOrvErrUnsupported));
    return kOrvErrUnsupported;
  }
  // Going off before the reset also makes sensor_intr_enabled_ false. Otherwise
  // EnableSensorInterrupt would later take the interrupt for enabled and skip its setup on the
  // freshly reset chip.
  OrvErr err = Logged(DisableSensorInterrupt(), "%sFailed to disable sensor interrupt, err: %d.");
  if (err == kOrvErrNone) {
    err = Logged(ResetDevice(), "%sFailed to reset device, err: %d.");
  }
  if (err == kOrvErrNone) {
    err = InitEdmp();
  }
  if (err == kOrvErrNone) {
    err = Logged(IregWrite(kIregSramEnable, 3), "%sFailed to enable SRAM, err: %d.");
  }
  return err == kOrvErrNone ? ClearSram() : err;
}

OrvErr Icm45631Device::ConfigureSelfTest(ImuSensorType slot) {
  // test_param1_ is used as a three-bit value split over two registers: bit 0 becomes bit 7 here,
  // bits 1 and 2 become the low two bits of p2. test_param2_ moves up by 2 for accel or by 5 for
  // gyro. With test_param1_ 5 and test_param2_ 3, accel gets 0x83 and 0x0E, gyro gets 0x85 and
  // 0x62.
  const auto p1 = static_cast<uint8_t>((slot == kGyro ? 0x04 : 0x01) | (slot == kAccel ? 0x02 : 0) |
                                       ((test_param1_ & 1) << 7) | 0x01);
  auto p2 = static_cast<uint8_t>((slot == kAccel ? (test_param2_ & 7) << 2 : 0) +
                                 (slot == kGyro ? (test_param2_ << 5) & 0xFF : 0));
  p2 = static_cast<uint8_t>((p2 & ~0x03) | ((test_param1_ >> 1) & 3));
  return WriteStcConfig(p1, p2);
}

OrvErr Icm45631Device::WriteStcConfig(uint8_t params1, uint8_t params2) {
  OrvErr err =
      Logged(IregWrite(kIregStcConfigParams1, params1), "%sFailed to write to STC_CONFIGPARAMS_1 register, err: %d.");
  return err == kOrvErrNone ? Logged(IregWrite(kIregStcConfigParams2, params2),
                                     "%sFailed to write to STC_CONFIGPARAMS_2 register, err: %d.")
                            : err;
}

OrvErr Icm45631Device::ConfigureSelfCalib(ImuSensorType slot) {
  // Bit 5 is fixed at 1 for accel and follows gyro_self_cal_method_ for gyro. With test_param1_ 5,
  // whose low bit lands in bit 7, accel gives 0xE9 and gyro gives 0xD1 for method 0 or 0xF1 for
  // method 1; the second register gets 2.
  const auto p1 = static_cast<uint8_t>((slot == kGyro ? 0x50 : 0x40) | (slot == kAccel ? 0x09 : 0x01) |
                                       ((test_param1_ & 1) << 7) |
                                       (slot == kGyro ? (gyro_self_cal_method_ & 1) << 5 : 0x20));
  OrvErr err = WriteStcConfig(p1, static_cast<uint8_t>((test_param1_ >> 1) & 3));
  return err == kOrvErrNone ? Logged(ConfigureSsom(), "%sFailed to configure SSOM for self-calibration, err: %d") : err;
}

OrvErr Icm45631Device::ConfigureSsom() {
  const struct {
    uint16_t addr;
    uint32_t value;
  } params[] = {{kIregSelfCalParam0, 0}, {kIregSelfCalParam1, 1344}, {kIregSelfCalParam2, 52000}};
  // Each value goes out as four bytes, low byte first: 1344 is 0x0540 and is sent as 40 05 00 00.
  // The first failed write returns and leaves the later parameters unwritten.
  for (const auto& p : params) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(p.value), static_cast<uint8_t>(p.value >> 8),
                              static_cast<uint8_t>(p.value >> 16), static_cast<uint8_t>(p.value >> 24)};
    OrvErr err = IregWriteBlock(p.addr, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return kOrvErrNone;
}

// Starts or ends one engine test: 0 is the self-test, any other value the self-calibration. Both
// directions walk the same registers with opposite bits. Ending also clears the SRAM and switches
// it off, so SetupEdmpTest has to run again before another start.
OrvErr Icm45631Device::ExecuteEdmpTestOp(uint8_t test, bool start) {
  Connection c(this, kNotActive);
  if (!c.open()) {
    return kOrvErrIo;
  }
  const OrvRegField& done = test == 0 ? kEngineSelfTestDone : kEngineSelfCalDone;
  OrvErr err = Logged(Write(kRegTestCtrl, start ? 1 : 0), "%sFailed to configure test operation, err: %d.");
  if (err == kOrvErrNone) {
    // The done bit of the chosen test is the one bit that changes; the rest of the mask comes from
    // regs_.
    const uint8_t mask = done.Set(regs_.edmp_mask[1], start ? 0 : 1);
    err = Write(kRegEdmpMask1, mask);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to configure interrupt for test: %d, err: %d.", test, static_cast<int>(err));
      return err;
    }
    regs_.edmp_mask[1] = mask;
  }
  if (err == kOrvErrNone) {
    err = Logged(
        IregWriteCopy(kIregEdmpTestRouting, kEdmpTestIntOff.Set(regs_.edmp_test_routing, start ? 0 : 1),
                      &regs_.edmp_test_routing),
        "%sFailed to configure on demand eDMP test interrupt, err: %d.");
  }
  if (err == kOrvErrNone) {
    err = WriteKept(nullptr, kRegEdmpCtrl1, kEdmpRun.Set(regs_.edmp_ctrl[1], start ? 1 : 0),
                    &regs_.edmp_ctrl[1], "%sFailed to configure eDMP, err: %d.");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  // The trigger is the last write of a start, after the interrupt routing and RUN are in place.
  // 0x21 keeps the 1 written above and adds the 0x20 with which EnableOnDemandEdmp triggers.
  return start ? Logged(Write(kRegTestCtrl, 0x21), "%sFailed to execute on demand eDMP test, err: %d.") : DisableSram();
}

// A zero field means pass, so a failed read must not go on with result still 0; it returns false
// instead. Accel is looked at first: with both flags set the gyro bits are not checked, and with
// neither set the answer is false.
bool Icm45631Device::GetSelfTestResult(bool accel, bool gyro) {
  uint8_t result = 0;
  OrvErr err = IregRead(kIregResults, &result);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read self test results, err: %d.", static_cast<int>(err));
    return false;
  }
  if (accel) {
    return kSelfTestAccel.Get(result) == 0;
  }
  return gyro && kSelfTestGyro.Get(result) == 0;
}

// Blocks until the done bit shows or kSelfTestPolls reads have gone by. A failed start skips the
// polling and the stop call, yet the chip may already have been reset, so RestoreSensorState runs
// on every path. What happens there does not change the returned result.
OrvErr Icm45631Device::RunSelfTest(ImuSensorType slot) {
  OrvErr result = SetupEdmpTest(slot);
  if (result == kOrvErrNone) {
    result = ConfigureSelfTest(slot);
  }
  if (result == kOrvErrNone) {
    result = ExecuteEdmpTestOp(0, true);
  }
  if (result == kOrvErrNone) {
    // Failure is the preset: if no poll sees the done bit, the loop ends with this value. The
    // first poll comes without a sleep, so seeing the bit on the fourth means 150 ms slept.
    result = kErrFailed;
    for (uint32_t poll = 0; poll < kSelfTestPolls; poll++) {
      if (poll != 0) {
        OrvSleepNs(50 * kMsNs);
      }
      uint8_t status = 0;
      OrvErr err;
      {
        // The inner scope ends this connection before the next sleep. A failed read counts as a
        // poll without a result, and the loop goes on.
        Connection c(this, nullptr);
        err = Read(kRegEdmpStatus1, &status, 1);
      }
      if (err == kOrvErrNone && kEngineSelfTestDone.Get(status) != 0) {
        result = GetSelfTestResult(slot == kAccel, slot == kGyro) ? kOrvErrNone : kErrFailed;
        break;
      }
    }
    // Its failures are logged; the state is restored below whatever it did.
    (void)ExecuteEdmpTestOp(0, false);
    OrvSleepNs(kMsNs);
  }
  RestoreSensorState();
  return result;
}

// Rebuilds the working setup after a test has reset the chip. UpdateConfiguration comes last, when
// gains, engine, interrupt and watermark are back; SetupEdmpApex has cleared free_fall_configured_
// by then.
void Icm45631Device::RestoreSensorState() {
  // Each step logs its failure; every step is tried.
  (void)WriteUserGainRegisters();
  (void)SetupEdmpApex();
  (void)EnableSensorInterrupt();
  (void)UpdateWatermark(kInitialWatermark);
  (void)UpdateConfiguration();
}

// Returns as soon as the calibration runs; the result comes later through the engine's interrupt,
// CheckApexEvent and CompleteSelfCalibration. self_cal_slot_ must keep its value until then,
// because the completion reads it again.
OrvErr Icm45631Device::RunSelfCalib() {
  ORV_CHIP_LOGD("Self-calibration called for sensor %d, method %d", self_cal_slot_,
                self_cal_slot_ == kGyro ? gyro_self_cal_method_ : 1);
  const auto slot = static_cast<ImuSensorType>(self_cal_slot_);
  OrvErr err = SetupEdmpTest(slot);
  if (err == kOrvErrNone) {
    // SetupEdmpTest leaves the INT1 sources off, so the engine's bit is turned on before the
    // start; without it the done event would not reach the line.
    err = EnableApexInterrupt();
  }
  if (err == kOrvErrNone) {
    err = ConfigureSelfCalib(slot);
  }
  if (err == kOrvErrNone) {
    err = ExecuteEdmpTestOp(1, true);
  }
  if (err == kOrvErrNone) {
    self_cal_running_ = true;
  }
  return err;
}

// The return value says that the chip was reset and the restore was run, not that the calibration
// passed: a failed calibration still returns true and is reported to the registry as -1. False
// means the reset failed, and CheckApexEvent then stops handling the event.
bool Icm45631Device::CompleteSelfCalibration() {
  HighPowerMemory memory(this);
  const auto slot = static_cast<ImuSensorType>(self_cal_slot_);
  uint8_t results[2] = {};
  bool passed = false;
  OrvErr err = IregReadBlock(kIregResults, results, sizeof(results));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read self calibration results, err: %d.", static_cast<int>(err));
  } else {
    passed = (slot == kAccel ? kSelfCalAccel : kSelfCalGyro).Get(results[1]) == 0;
  }
  if (passed) {
    // The calculation reads measurement registers on the chip, so it has to come before the reset
    // below. If it fails, the calibration counts as failed.
    err = slot == kAccel ? CalcAccelSelfCalibParams() : CalcGyroSelfCalibParams();
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Self-cal gain calculation failed, type: %d, err: %d.", slot, static_cast<int>(err));
      passed = false;
    }
  }
  ORV_CHIP_LOGD("Self-calibration of sensor type %d result %d", slot, passed ? 1 : 0);
  err = WriteSelfCalResults(slot, passed);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write self-cal gain params, err: %d.", static_cast<int>(err));
  }
  err = ResetDevice();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to reset device, err: %d", static_cast<int>(err));
    return false;
  }
  // Their failures are logged; the state is restored whatever they did.
  (void)ExecuteEdmpTestOp(1, false);
  OrvSleepNs(kMsNs);
  (void)DisableApexInterrupt();
  RestoreSensorState();
  self_cal_running_ = false;
  return true;
}

// Each axis gets a gain from its measurement and its trim value. The reads come before the first
// gain is stored, so a bus error leaves accel_gains_ as it was.
OrvErr Icm45631Device::CalcAccelSelfCalibParams() {
  const struct {
    uint16_t addr;
    const char* failure;
  } reads[] = {
      {kIregAccelScNoutX, "%sFailed to read STC_ACCEL_SC_NOUT_MEAS_X, err: %d."},
      {kIregAccelScNoutY, "%sFailed to read STC_ACCEL_SC_NOUT_MEAS_Y, err: %d."},
      {kIregAccelScNout1Z, "%sFailed to read STC_ACCEL_SC_NOUT1_MEAS_Z, err: %d."},
      {kIregAccelScNout2Z, "%sFailed to read STC_ACCEL_SC_NOUT2_MEAS_Z, err: %d."},
      {kIregAccelScCmosX, "%sFailed to read STC_ACCEL_SC_CMOS_MEAS_X, err: %d."},
  };
  int64_t m[5];
  for (size_t i = 0; i < 5; i++) {
    uint8_t bytes[4] = {};
    OrvErr err = IregReadBlock(reads[i].addr, bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      ORV_LOGE(reads[i].failure, kOrvChipLogPrefix, static_cast<int>(err));
      return err;
    }
    m[i] = Word32(bytes);
  }
  uint8_t trims[6] = {};
  OrvErr err = IregReadBlock(kIregAccelScTrims, trims, sizeof(trims));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read ACCEL_SC_NOUT trim values, err: %d", static_cast<int>(err));
    return err;
  }
  const int64_t a = 16 * static_cast<int64_t>(Word(trims));
  const int64_t b = 16 * static_cast<int64_t>(Word(trims + 2));
  const int64_t c = 16 * static_cast<int64_t>(Word(trims + 4));
  // Z has two readings, which are averaged, squared and divided by the fifth reading: 300 and 500
  // give 400, and with 200 as the fifth reading q is 800. The 64-bit product keeps the square from
  // overflowing, and a fifth reading of zero gives q 0 rather than a division by zero.
  const auto z = static_cast<int32_t>((m[2] + m[3]) / 2);
  const auto q = m[4] != 0 ? static_cast<int32_t>(static_cast<int64_t>(z) * z / m[4]) : 0;
  constexpr int64_t kOne = int64_t{1} << 27;
  // The two weights of an axis add up to nearly 65536. When the measured value equals the scaled
  // trim, the trim cancels out and the ratio for X is 2^27 / 65505, about 2049. With a positive
  // trim, a larger reading makes the divisor grow and the ratio fall.
  accel_gains_[0] = Gain12(a * kOne, 36973 * a + 28532 * std::llabs(m[0]));
  accel_gains_[1] = Gain12(b * kOne, 33732 * b + 31770 * std::llabs(m[1]));
  accel_gains_[2] = Gain12(c * kOne, 48979 * c + 16528 * std::llabs(static_cast<int64_t>(q)));
  ORV_CHIP_LOGV("After self-calib accel user-gain: %d, %d, %d", accel_gains_[0], accel_gains_[1], accel_gains_[2]);
  return kOrvErrNone;
}

// Method 0 sets X and Z from the GYRO_STR_FT trims, any other method sets Y from the CMOS trims.
// The axes not covered keep their earlier gains, so calibrating all three takes a run of each
// method.
OrvErr Icm45631Device::CalcGyroSelfCalibParams() {
  uint8_t meas[12] = {};
  uint8_t str[6] = {};
  uint8_t cmos[6] = {};
  OrvErr err = IregReadBlock(kIregGyroScMeas, meas, sizeof(meas));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read gyro measurement during self-cal, err: %d.", static_cast<int>(err));
    return err;
  }
  err = IregReadBlock(kIregGyroStrFt, str, sizeof(str));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read GYRO_STR_FT values, err: %d.", static_cast<int>(err));
    return err;
  }
  err = IregReadBlock(kIregGyroCmosGainFt, cmos, sizeof(cmos));
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read GYRO_CMOS_GAIN_FT values, err: %d.", static_cast<int>(err));
    return err;
  }
  // Each word's bytes 1-3, a signed 24-bit value, shifted up by 8.
  int64_t m[3];
  for (size_t axis = 0; axis < 3; axis++) {
    uint8_t word[4] = {0, meas[4 * axis + 1], meas[4 * axis + 2], meas[4 * axis + 3]};
    m[axis] = Word32(word);
  }
  constexpr int64_t kOne = int64_t{1} << 27;
  // Gives the relative deviation from the trim, scaled by factor: 1010 measured against a trim of
  // 1000 with 17938 gives 179. Added to 65538 that makes 2^27 / 65717, about 2042, a little under
  // the 2048 of no deviation. A zero trim counts as no deviation.
  const auto term = [](int64_t measured, int64_t trim, int64_t factor) {
    return trim != 0 ? (measured - trim) * factor / trim : 0;
  };
  if (gyro_self_cal_method_ == 0) {
    const int64_t sx = Word(str);
    const int64_t sz = Word(str + 4);
    // The measurement sits 8 bits up in its word, so the shift by 11 drops 3 bits of the 24-bit
    // value, and the 13 used for Y drops 5. The difference to the trim needs both on one scale.
    gyro_gains_[0] = Gain12(kOne, term(m[0] >> 11, sx, 17938) + 65538);
    gyro_gains_[2] = Gain12(kOne, term(m[2] >> 11, sz, 25123) + 65385);
  } else {
    const int64_t cy = Word(cmos + 2);
    gyro_gains_[1] = Gain12(kOne, term(m[1] >> 13, cy, 63592) + 65504);
  }
  ORV_CHIP_LOGV("After self-calib gyro user-gain: %d, %d, %d", gyro_gains_[0], gyro_gains_[1], gyro_gains_[2]);
  return kOrvErrNone;
}

// Publishes the gains before the result, so a listener that reacts to self_calib finds the gains
// already stored. A slot without a sensor or registry node gives kOrvErrNotFound and writes
// nothing.
OrvErr Icm45631Device::WriteSelfCalResults(ImuSensorType slot, bool passed) {
  Icm45631Sensor* s = sensor(slot);
  OrvRegistryNode* node = s != nullptr ? s->reg_node() : nullptr;
  if (node == nullptr) {
    return kOrvErrNotFound;
  }
  const uint16_t* gains = slot == kAccel ? accel_gains_ : gyro_gains_;
  OrvString result;
  OrvString gain_text;
  // Both texts are built before a property is touched: a formatting failure leaves the registry
  // unchanged.
  OrvErr err = result.appendf("%d", passed ? 0 : -1);
  if (err == kOrvErrNone) {
    err = gain_text.appendf("%d %d %d", gains[0], gains[1], gains[2]);
  }
  if (err == kOrvErrNone) {
    err = node->SetProp("self_calib_gain", gain_text.c_str(), true);
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write self-calib gain values, err: %d.", static_cast<int>(err));
    return err;
  }
  // Heard by the device's own listener again: a value below 1 starts nothing.
  err = node->SetProp("self_calib", result.c_str(), true);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write self-calib results, err: %d.", static_cast<int>(err));
  }
  return err;
}

OrvErr Icm45631Device::WriteUserGainParameters(ImuSensorType slot) {
  if (!detected_) {
    ORV_CHIP_LOGE("Device not initialized, exiting without error.");
    return kOrvErrNone;
  }
  if (slot > kGyro) {
    return kOrvErrUnsupported;
  }
  const uint16_t* gains = slot == kAccel ? accel_gains_ : gyro_gains_;
  const uint16_t* addrs = slot == kAccel ? kIregAccelGain : kIregGyroGain;
  // The axes are written one by one and the first failure returns, with the earlier axes already
  // changed.
  for (int axis = 0; axis < 3; axis++) {
    // A gain is sent as 12 bits over two bytes, low byte first: 2049 is 0x801 and goes out as
    // 0x01, 0x08. Higher bits are dropped.
    const uint8_t bytes[2] = {static_cast<uint8_t>(gains[axis] & 0xFF), static_cast<uint8_t>((gains[axis] >> 8) & 0x0F)};
    OrvErr err = IregWriteBlock(addrs[axis], bytes, sizeof(bytes));
    if (err != kOrvErrNone) {
      if (slot == kAccel) {
        ORV_CHIP_LOGE("Failed to write accel axis: %d user-gain param, err: %d", axis, static_cast<int>(err));
      } else {
        ORV_CHIP_LOGE("Failed to write gyro axis: %d user-gain param, err: %d", axis, static_cast<int>(err));
      }
      return err;
    }
  }
  return kOrvErrNone;
}

// Gains not marked valid are skipped and their registers left alone. An accel failure is logged
// and does not keep the gyro gains from being tried.
OrvErr Icm45631Device::WriteUserGainRegisters() {
  OrvErr accel = kOrvErrNone;
  if (accel_gains_valid_) {
    accel = WriteUserGainParameters(kAccel);
    if (accel != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to write to user-gain params for accel, err: %d.", static_cast<int>(accel));
    }
  }
  if (!gyro_gains_valid_) {
    return accel;
  }
  OrvErr gyro = WriteUserGainParameters(kGyro);
  if (gyro != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write to user-gain params for gyro, err: %d.", static_cast<int>(gyro));
  }
  return gyro;
}

}  // namespace orv::icm45631
