// The chip models behind the generic driver table, one adapter a driver; included by the rows only.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/orv_clock.h"
#include "drivers/light/tcs3410_device.h"
#include "drivers/light/tcs3701_device.h"
#include "drivers/light/tcs3720_device.h"
#include "drivers/light/tmd2725_device.h"
#include "drivers/light/tmd3719_device.h"
#include "drivers/light/tmd3733_device.h"
#include "drivers/light/vd6282_device.h"
#include "drivers/misc/bmp380_device.h"
#include "drivers/misc/camera_vsync_device.h"
#include "drivers/misc/counter_device.h"
#include "drivers/misc/drv5032_device.h"
#include "drivers/misc/icp10101_device.h"
#include "drivers/misc/icp20100_device.h"
#include "drivers/misc/lis2mdl_device.h"
#include "drivers/misc/mlx90632_device.h"
#include "drivers/misc/mmc5616_device.h"
#include "drivers/misc/mmc56x3x_device.h"
#include "drivers/misc/spl07003_device.h"
#include "drivers/misc/sx932x_device.h"
#include "drivers/motion/bmi160_device.h"
#include "drivers/motion/icm45631_device.h"
#include "drivers/motion/lsm6dsr_device.h"
#include "drivers/motion/lsm6dsv_device.h"
#include "drivers/touch/fst2_device.h"
#include "drivers/touch/ft3658_device.h"
#include "drivers/touch/ftm5_device.h"
#include "drivers/touch/generic/gtx_device.h"
#include "drivers/touch/generic/s3908_device.h"
#include "drivers/touch/gt9895_device.h"
#include "drivers/touch/s3908_device.h"
#include "drivers/touch/s6sy79x_device.h"
#include "sim/orv_sim_bmi160.h"
#include "sim/orv_sim_bmp380.h"
#include "sim/orv_sim_fst2.h"
#include "sim/orv_sim_ft3658.h"
#include "sim/orv_sim_gtx.h"
#include "sim/orv_sim_icm45631.h"
#include "sim/orv_sim_icp10101.h"
#include "sim/orv_sim_icp20100.h"
#include "sim/orv_sim_lis2mdl.h"
#include "sim/orv_sim_lsm6dsr.h"
#include "sim/orv_sim_lsm6dsv.h"
#include "sim/orv_sim_mlx90632.h"
#include "sim/orv_sim_mmc.h"
#include "sim/orv_sim_pacer.h"
#include "sim/orv_sim_pdm.h"
#include "sim/orv_sim_s3908.h"
#include "sim/orv_sim_s6sy79x.h"
#include "sim/orv_sim_spl07003.h"
#include "sim/orv_sim_sx932x.h"
#include "sim/orv_sim_tcs3410.h"
#include "sim/orv_sim_tcs3701.h"
#include "sim/orv_sim_tcs3720.h"
#include "sim/orv_sim_tmd2725.h"
#include "sim/orv_sim_tmd3719.h"
#include "sim/orv_sim_tmd3733.h"
#include "sim/orv_sim_vd6282.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/drivers/orv_generic_driver_rows.h"

// The chip models of each driver of the generic table, on the fixture's buses.
namespace orv::generic_driver {

using test::kMs;

// ---- The chip models of each driver ----

class Tmd2725Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x29, &chip_);
    fixture->AddI2cChip("i2c5", 0x2A, &foreign_);
  }
  void SetValue(size_t, float value) override { chip_.SetProximity(value); }
  bool PoweredDown() override { return chip_.Peek(OrvSimTmd2725::kRegEnable) == 0; }

 private:
  OrvSimTmd2725 chip_;
  OrvSimTmd2725 foreign_{0xE5};
};

class Bmi160Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddSpiChip("spi0", 1, &chip_);
    fixture->AddSpiChip("spi0", 3, &foreign_);
  }
  void SetValue(size_t index, float value) override {
    chip_.SetPhysical(index == 0 ? OrvSimBmi160::kAcc : OrvSimBmi160::kGyr, {value, 0, 0});
  }
  bool PoweredDown() override {
    return chip_.Mode(OrvSimBmi160::kAcc) == 0 && chip_.Mode(OrvSimBmi160::kGyr) == 0 &&
           chip_.Peek(OrvSimBmi160::kRegIntEn1) == 0;
  }

 private:
  OrvSimBmi160 chip_;
  OrvSimBmi160 foreign_{0xD0};
};

class Lsm6dsrModels : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x6A, &chip_);
    fixture->AddI2cChip("i2c5", 0x6B, &foreign_);
  }
  void SetValue(size_t index, float value) override {
    static constexpr OrvSimLsm6dsr::Sensor kSensors[] = {OrvSimLsm6dsr::kAcc, OrvSimLsm6dsr::kGyr,
                                                         OrvSimLsm6dsr::kTemp};
    chip_.SetPhysical(kSensors[index], {value, 0, 0});
  }
  bool PoweredDown() override {
    return (chip_.Peek(OrvSimLsm6dsr::kRegCtrl1Xl) >> 4) == 0 && (chip_.Peek(OrvSimLsm6dsr::kRegCtrl2G) >> 4) == 0;
  }

 private:
  OrvSimLsm6dsr chip_;
  OrvSimLsm6dsr foreign_{0x6A};
};

class Lsm6dsvModels : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x6A, &chip_);
    fixture->AddI2cChip("i2c5", 0x6B, &foreign_);
  }
  void SetValue(size_t index, float value) override {
    static constexpr OrvSimLsm6dsv::Sensor kSensors[] = {OrvSimLsm6dsv::kAcc, OrvSimLsm6dsv::kGyr,
                                                         OrvSimLsm6dsv::kTemp};
    chip_.SetPhysical(kSensors[index], {value, 0, 0});
  }
  bool PoweredDown() override {
    return (chip_.Peek(OrvSimLsm6dsv::kRegCtrl1) & 0x0F) == 0 && (chip_.Peek(OrvSimLsm6dsv::kRegCtrl2) & 0x0F) == 0;
  }

 private:
  OrvSimLsm6dsv chip_;
  OrvSimLsm6dsv foreign_{0x6B};
};

// The pressure chips: values in hPa and degrees Celsius.
class Bmp380Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x76, &chip_);
    fixture->AddI2cChip("i2c5", 0x77, &foreign_);
  }
  void SetValue(size_t index, float value) override {
    if (index == 0) {
      chip_.SetPressure(value * 100.0);
    } else {
      chip_.SetTemperature(value);
    }
  }
  // The power control stays in normal mode; the data-ready interrupt goes off.
  bool PoweredDown() override { return chip_.Peek(OrvSimBmp380::kRegIntCtrl) == OrvSimBmp380::kIntCtrlReset; }

 private:
  OrvSimBmp380 chip_;
  OrvSimBmp380 foreign_{0x60};
};

// Its raw steps are coarser than the resolutions it publishes (a raw count's share of the
// sensitivity): its rows allow a step.
class Spl07003Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x77, &chip_);
    fixture->AddI2cChip("i2c5", 0x78, &foreign_);
  }
  void SetValue(size_t index, float value) override {
    if (index == 0) {
      chip_.SetPressure(value * 100.0);
    } else {
      chip_.SetTemperature(value);
    }
  }
  bool PoweredDown() override { return !chip_.Measuring(); }

 private:
  OrvSimSpl07003 chip_;
  OrvSimSpl07003 foreign_{0x10};
};

// Its pressure is converted in single precision, coarser than the resolution it publishes: its row
// allows for it.
class Icp10101Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x63, &chip_);
    fixture->AddI2cChip("i2c5", 0x64, &foreign_);
  }
  void SetValue(size_t index, float value) override {
    if (index == 0) {
      chip_.SetPressure(value * 100.0);
    } else {
      chip_.SetTemperature(value);
    }
  }
  // No conversion started for a while: the driver's timers stopped.
  bool PoweredDown() override { return !chip_.MeasuredWithin(150'000'000); }

 private:
  OrvSimIcp10101 chip_;
  OrvSimIcp10101 foreign_{0x0A49};
};

// Its pressure steps (0.003 hPa) are coarser than the resolution it publishes: its row allows a
// step.
class Icp20100Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x63, &chip_);
    fixture->AddI2cChip("i2c5", 0x64, &foreign_);
  }
  void SetValue(size_t index, float value) override {
    (index == 0 ? hpa_ : celsius_) = value;
    chip_.SetPhysical(hpa_, celsius_);
  }
  bool PoweredDown() override { return !chip_.Measuring(); }

 private:
  OrvSimIcp20100 chip_;
  OrvSimIcp20100 foreign_{0x00, 0x62};
  double hpa_ = 1013.25;
  double celsius_ = 25.0;
};

// The magnetometers and the hall switch. An MMC chip of the other identity is the foreign one.
class MmcModels : public ChipModels {
 public:
  // The earth's field until the test sets another: a zero field on every axis gives no sample.
  MmcModels(uint8_t id, uint8_t other) : chip_(id), foreign_(other) { chip_.SetField(20.0f, -5.0f, -40.0f); }
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x30, &chip_);
    fixture->AddI2cChip("i2c5", 0x32, &foreign_);
  }
  void SetValue(size_t, float value) override { chip_.SetField(value, 0, 0); }
  bool PoweredDown() override { return !chip_.Continuous(); }

 private:
  OrvSimMmc chip_;
  OrvSimMmc foreign_;
};

class Lis2mdlModels : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x1E, &chip_);
    fixture->AddI2cChip("i2c5", 0x1D, &foreign_);
  }
  void SetValue(size_t index, float value) override {
    if (index == 0) {
      chip_.SetField({value, 0, 0});
    } else {
      chip_.SetTemperature(value);
    }
  }
  bool PoweredDown() override { return (chip_.Peek(OrvSimLis2mdl::kRegCfgA) & 0x03) == 0x03; }

 private:
  OrvSimLis2mdl chip_;
  OrvSimLis2mdl foreign_{0x41};
};

// The switch's pin on a GPIO controller of its own.
class Drv5032Models : public ChipModels {
 public:
  void Install(test::DriverTest*) override { gpio_->Install(); }
  void SetValue(size_t, float value) override { gpio_->SetLevel("hall", value >= 0.5f ? 0 : 1); }

 private:
  refcount::reffed_ptr<OrvSimGpioController> gpio_ =
      OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::vector<std::string>{"hall"}, std::vector<uint32_t>{});
};

// The polled output registers hold 16-bit words in the units of the 20-bit FIFO readings (16384
// per g), so about +-2 g and +-4.4 rad/s: its rows set values within them.
class Icm45631Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x68, &chip_);
    fixture->AddI2cChip("i2c5", 0x69, &foreign_);
  }
  void SetValue(size_t index, float value) override {
    const double raw = index == 0 ? value / icm45631::Icm45631Sensor::kAccelScale
                       : index == 1
                           ? value / icm45631::Icm45631Sensor::kGyroScale
                           : (value - icm45631::Icm45631Sensor::kTempOffset) / icm45631::Icm45631Sensor::kTempScale;
    ASSERT_LE(std::fabs(raw), 32767);
    const auto word = static_cast<int16_t>(std::lround(raw));
    accel_[0] = index == 0 ? word : accel_[0];
    gyro_[0] = index == 1 ? word : gyro_[0];
    temp_ = index == 2 ? word : temp_;
    chip_.SetOutputs(accel_, gyro_, temp_);
  }
  bool PoweredDown() override {
    return chip_.Peek(OrvSimIcm45631::kRegPwrMgmt0) == 0 && (chip_.Peek(OrvSimIcm45631::kRegInt1Config1) & 0x4E) == 0;
  }

 private:
  OrvSimIcm45631 chip_;
  OrvSimIcm45631 foreign_{0x6A};
  std::array<int16_t, 3> accel_{};
  std::array<int16_t, 3> gyro_{};
  int16_t temp_ = 0;
};

// The tcs3410 plays steady light and a flat flicker waveform in time, its sequencer moved on every
// millisecond by a thread of the adapter's own; its interrupt raises the fixture's first line.
class Tcs3410Models : public ChipModels {
 public:
  Tcs3410Models() {
    chip_.Play(
        [this](uint64_t) {
          return OrvSimTcs3410::Light{clear_.load(), 4000, 6000, 1800};
        },
        [](uint64_t, uint32_t k) { return static_cast<int32_t>(k % 7); });
    ticker_ = std::make_unique<OrvSimPacer>(1'000'000, [this] { chip_.Advance(OrvGetCurrentTimeNs()); });
  }
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x29, &chip_);
    fixture->AddI2cChip("i2c5", 0x2A, &foreign_);
    fixture->ConnectLine(&chip_, test::DriverTest::kFirstLine);
  }
  // The light's clear count at gain code 8. The colour follows the gain the light's run left, so
  // its row sets none.
  void SetValue(size_t, float value) override { clear_ = static_cast<uint32_t>(value); }
  bool PoweredDown() override { return chip_.Peek(OrvSimTcs3410::kRegEnable) == 0; }

 private:
  std::atomic<uint32_t> clear_{10000};
  OrvSimTcs3410 chip_;
  OrvSimTcs3410 foreign_{0x58};
  // Last, so that it stops before the chips go.
  std::unique_ptr<OrvSimPacer> ticker_;
};

// A touch controller on "spi1" behind chip select 1, its line 5, whose bus this side owns from
// each probe on. Powered down: its driver let go of the bus it shares with the AP.
template <class Chip>
class TouchModels : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture_ = fixture;
    fixture->AddSpiChip("spi1", 1, &chip_);
    fixture->ConnectLine(&chip_, test::DriverTest::kFirstLine);
  }
  void AfterProbe() override { EXPECT_EQ(OrvTbnEvent::DispatchTbnEvent(OrvTbnEvent::kXal), kOrvErrNone); }
  bool Produce(size_t index) override {
    chip_.QueueGesture(index == 0 ? Chip::kBoardTap : Chip::kBoardLongPress);
    return true;
  }
  bool PoweredDown() override { return fixture_->OpenSpiClients("spi1", 1) == 0; }

 private:
  test::DriverTest* fixture_ = nullptr;
  Chip chip_;
};
using GtxModels = TouchModels<OrvSimGtx>;

// The light's lux follows the gains and window the driver picks: its row sets a clear light in
// counts per ms at gain code 10.
class Tcs3720Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x29, &chip_);
    fixture->AddI2cChip("i2c5", 0x2A, &foreign_);
  }
  void SetValue(size_t, float value) override { chip_.SetLight({value, 0, 0, 0}); }
  bool PoweredDown() override { return chip_.Peek(OrvSimTcs3720::kRegEnable) == 0; }

 private:
  OrvSimTcs3720 chip_;
  OrvSimTcs3720 foreign_{{0x01, 0x82, 0x0C}};
};

// The chip measures in time at the VSYNC frequency the driver sets; its line is one no platform
// delivers, so the sensors' timers run the interrupt's work. Its light is a clear light in counts
// per ms at gain code 8 (the node gives the clear channel's ratio at code 7, the gain the driver
// reads it at), its proximity the PDATA count, near (0) above the near threshold.
class Tmd3733Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x39, &chip_);
    fixture->AddI2cChip("i2c5", 0x3A, &foreign_);
  }
  void SetValue(size_t index, float value) override {
    if (index == 0) {
      chip_.SetLight({value, 0, 0, 0, 0});
    } else {
      chip_.SetPdata(static_cast<uint16_t>(value));
    }
  }
  bool PoweredDown() override { return chip_.Peek(OrvSimTmd3733::kRegEnable) == 0; }

 private:
  OrvSimTmd3733 chip_;
  OrvSimTmd3733 foreign_{{0x07, 0x12, 0x89}};
};

// The TMD3719's temperature follows the raw value the model gives, its light a steady clear count
// in the model's units (4 per count); its proximity is the driver's own test's.
class Tmd3719Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x49, &chip_);
    fixture->AddI2cChip("i2c5", 0x4A, &foreign_);
  }
  void SetValue(size_t index, float value) override {
    if (index == 0) {
      chip_.SetAls({{static_cast<uint32_t>(value), 0, 0, 0, 0, 0}});
    } else {
      chip_.SetTemperatureRaw(static_cast<uint16_t>(std::lround((292.5 - value) * 1024.0 / 750.0)));
    }
  }
  bool PoweredDown() override { return chip_.Peek(OrvSimTmd3719::kRegEnable) == 0; }

 private:
  OrvSimTmd3719 chip_;
  OrvSimTmd3719 foreign_{{0x03, 0x13, 0x41}};
};

// The tcs3701 is polled: a steady scene in the middle of the gain's range, and a proximity count
// between the thresholds. Its lux follows the gain it picks: its row sets the scene's clear
// channel. Proximity reports only near or far: its own test checks it.
class Tcs3701Models : public ChipModels {
 public:
  Tcs3701Models() {
    chip_.SetScene({5, 2, 2.5, 1.5, 0, 0.5});
    chip_.SetPdata(600);
  }
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x39, &chip_);
    fixture->AddI2cChip("i2c5", 0x3A, &foreign_);
  }
  void SetValue(size_t, float value) override { chip_.SetScene({value, 2, 2.5, 1.5, 0, 0.5}); }
  bool PoweredDown() override { return chip_.Peek(OrvSimTcs3701::kRegEnable) == 0; }

 private:
  OrvSimTcs3701 chip_;
  OrvSimTcs3701 foreign_{0x09};
};

// A camera's frame signal on the fixture's first line: each pulse a frame. Powered down: the line
// left alone.
class CameraVsyncModels : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override { fixture_ = fixture; }
  bool Produce(size_t) override {
    return fixture_->RaiseLine(test::DriverTest::kFirstLine, OrvGetCurrentOrvTimestamp()) > 0;
  }
  bool PoweredDown() override { return fixture_->AttachedLines(test::DriverTest::kFirstLine) == 0; }

 private:
  test::DriverTest* fixture_ = nullptr;
};

// The SAR chip on "i2c5" at 0x28, its interrupt on the fixture's second line: each event turns the
// sensor's phase near or far. Powered down: paused, or scanning no phase.
class Sx932xModels : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x28, &chip_);
    fixture->AddI2cChip("i2c5", 0x2C, &foreign_);
    fixture->ConnectLine(&chip_, test::DriverTest::kFirstLine + 1);
  }
  bool Produce(size_t index) override {
    const uint32_t phase = static_cast<uint32_t>(index) + 1;
    near_[index] = !near_[index];
    chip_.SetPhase(phase, {.diff = static_cast<int16_t>(near_[index] ? 1000 : 100)});
    chip_.SetStatus(static_cast<uint8_t>((near_[0] ? 0x02 : 0) | (near_[1] ? 0x04 : 0)));
    // Before the chip runs the first-sample timer reports the state.
    (void)chip_.Event(near_[index] ? OrvSimSx932x::kIrqClose : OrvSimSx932x::kIrqFar);
    return true;
  }
  // The phase's DIFF before the sensor starts: its first sample reports near (0) above the phase's
  // threshold, else far (1).
  void SetValue(size_t index, float value) override {
    chip_.SetPhase(static_cast<uint32_t>(index) + 1, {.diff = static_cast<int16_t>(value)});
  }
  bool PoweredDown() override { return !chip_.Running() || chip_.EnabledPhases() == 0; }

 private:
  OrvSimSx932x chip_;
  OrvSimSx932x foreign_{0x21};
  bool near_[2] = {};
};

// The thermometer on "i2c5" at 0x3A; its first value is the ambient temperature. Powered down: not
// measuring continuously.
class Mlx90632Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x3A, &chip_);
    fixture->AddI2cChip("i2c5", 0x3C, &foreign_);
  }
  void SetValue(size_t, float value) override { chip_.SetTemperatures(35.0, value); }
  bool PoweredDown() override { return !chip_.continuous(); }

 private:
  OrvSimMlx90632 chip_;
  OrvSimMlx90632 foreign_{0x0022};
};

// The vd6282 under steady light, its PDM capture (interface 3) producing 80 samples of a ramp
// every 10 ms while it runs. Powered down: the engine stopped and no capture running.
class Vd6282Models : public ChipModels {
 public:
  Vd6282Models() {
    chip_.SetIrradiance({200, 400, 600, 800, 300, 500});
    pdm_.SetWaveform([](uint64_t k) { return static_cast<int32_t>(k % 1000) * 1000; });
    pdm_.SetPeriod(10 * kMs, 80);
  }
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x20, &chip_);
    fixture->AddI2cChip("i2c5", 0x21, &foreign_);
    pdm_.Install();
  }
  // The first channel's light, in counts per ms at a gain of 1.
  void SetValue(size_t, float value) override { chip_.SetIrradiance(0, value); }
  bool PoweredDown() override { return !chip_.EngineRunning() && !pdm_.Capturing(); }

 private:
  OrvSimVd6282 chip_;
  OrvSimVd6282 foreign_{0x71};
  OrvSimPdm pdm_{3};
};

}  // namespace orv::generic_driver
