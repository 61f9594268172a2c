// What every driver does, over each registered driver in a table: the probe of a present, an
// absent and a foreign chip; the identity of its sensors; a physical value set in the chip model
// arriving scaled; a start and stop leaving the chip in its power-down state; and the node removed
// while its sensors sample. A new driver adds one row (and a chip model adapter); its own test
// file covers only what is its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

namespace orv {
namespace {

using test::kMs;

// A value the chip model is set to measure for a sensor (ChipModels::SetValue: in the sensor's unit,
// or in the model's own where its adapter says so) and the first value of each sample it arrives
// as. Without `set`: a value at 0.3 of the range on the sensor's steps,
// arriving as set within one step. Where the value depends on a gain or a window the driver
// chooses, `expect` is what the driver delivers at the model's fixed setting.
struct Scaled {
  std::optional<float> set;
  float expect = 0;
  float tolerance = 0;
};

// A sensor's identity as its driver publishes it. A sensor of 0 values sends its clients events of
// its own in place of samples (a flicker sensor): the rows check that it starts and stops.
struct SensorRow {
  OrvSensorType type;
  const char* name;
  const char* vendor;
  float max_range;
  float resolution;
  int64_t min_delay_ns;
  int64_t max_delay_ns;
  uint64_t values;
  // Reports only when its event happens (a motion or a fall): started and stopped, not waited
  // for.
  bool events = false;
  // What tells it from another sensor of its type.
  uint32_t priority = 0;
  // None: its chip model sets no value it measures.
  std::optional<Scaled> scaled = std::nullopt;
};

// A driver's chip models on the fixture's buses, as the table drives them.
class ChipModels {
 public:
  virtual ~ChipModels() = default;
  // The present chip, and a chip of another identity, where the driver has a bus.
  virtual void Install(test::DriverTest* fixture) {}
  // Every later sample of sensor `index` (a sensor whose row has `scaled`) measures `value` on its
  // first axis, in the sensor's unit.
  virtual void SetValue(size_t index, float value) { ADD_FAILURE() << "the model sets no value of sensor " << index; }
  // Whether the chip is in its power-down state.
  virtual bool PoweredDown() { return true; }
  // After each probe of the row's node: what the driver waits for before it drives the chip.
  virtual void AfterProbe() {}
  // A chip whose sensors report events (a gesture): makes sensor `index` report one; false for a
  // chip that samples on its own.
  virtual bool Produce(size_t index) { return false; }
};

struct DriverRow {
  const char* name;
  test::DriverEntry entry;
  const char* node;
  // The present chip's node; an absent one's and a foreign one's ("" where there is none).
  const char* props;
  const char* absent_props;
  const char* foreign_props;
  std::vector<SensorRow> sensors;
  std::function<std::unique_ptr<ChipModels>()> models;
  // Its sensors report the chip's events (ChipModels::Produce), one sample each, with no period
  // and no activity rate of their own.
  bool events = false;
};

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

constexpr int64_t kNoMax = std::numeric_limits<int64_t>::max();
#define BMI160_SPI "bus_name=spi0\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\n"
#define LSM6DSR_PROPS "intr_id=0\ntrigger_type=2\nmd_threshold_m_per_s_sq=1.2264\nmd_window_ms=20\nsd_window_ms=5000\n"
#define LSM6DSR_I2C(addr) "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=" addr "\n" LSM6DSR_PROPS
#define I2C5 "bus_name=i2c5\nbus_freq_hz=400000\n"
#define LSM6DSV_I2C(addr) I2C5 "bus_addr=" addr "\nmd_threshold_m_per_s_sq=1.0\nsd_window_ms=5000\n"
// Interrupt line 30 is not delivered: the magnetometer's and the switch's timers stand in.
#define LIS2MDL_I2C I2C5 "intr_id=30\n"
#define SX932X_NODE(addr) "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=" addr "\nintr_id=6\nprox_threshold23=40\n"
#define MLX90632_NODE(addr) "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=" addr "\n"
// On a line the fixture's GPIO controller does not deliver: the sensors sample on their timers.
#define ICM45631_I2C "bus_name=i2c5\nbus_freq_hz=400000\nintr_id=60\ntrigger_type=2\n"
#define ICM45631_CHILDREN                                                                                  \
  "+/dev/icm45631/0/accel\n+/dev/icm45631/0/gyro\n+/dev/icm45631/0/temp\n+/dev/icm45631/0/motion_detect\n" \
  "+/dev/icm45631/0/stationary_detect\n+/dev/icm45631/0/freefall_detect\n"
// Rounds of 5 ms: a lux every 10 ms.
#define TCS3410_CHILDREN                                                                                    \
  "+/dev/tcs3410/0/als\ngain=10\nsample_time=100\nals_nr_samples=36\nlux_coeff=50\nred_coeffs=0.861 -1.37 " \
  "0.461\ngreen_coeffs=2.004 -1.197 -0.186\nblue_coeffs=0.132 -0.659 0.778\nclear_coeffs=-1.895 1.808 "     \
  "0.199\nwide_coeffs=0.671 0.015 -0.051\nir_compensate_ratio_low=0.078\nir_compensate_ratio_high=0.131\n"  \
  "+/dev/tcs3410/0/color\nct_coeffs=1568 4269 2818\n+/dev/tcs3410/0/flicker\nfd_nr_samples=36\n"
#define TCS3410_BUS "bus_name=i2c5\nbus_freq_hz=400000\nintr_id=5\n"
#define VD6282_BUS "bus_name=i2c5\nbus_freq_hz=400000\npdm_id=3\npcm_rate_hz=8000\n"
#define ECHO_TOUCH_NODE                                                                                                \
  "bus_name=spi1\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\ncs_gpio=1\nintr_id=5\nintr_type=1\ngesture_type=" \
  "4\n"
#define TOUCH_NODE                                                                                        \
  "bus_name=spi1\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\ncs_gpio=1\nintr_id=5\nintr_type=1\n" \
  "panel_height_pixel=2400\npanel_height_mm=150\n"                                                        \
  "single_press_motion_tolerance=30\nsingle_press_max_touch_size=400\nsingle_tap_min_frame_count=2\n"     \
  "single_tap_max_frame_count=20\nsingle_tap_min_x=0\nsingle_tap_max_x=1080\nsingle_tap_min_y=0\n"        \
  "single_tap_max_y=2400\nlong_press_min_x=100\nlong_press_max_x=980\nlong_press_min_y=1200\n"            \
  "long_press_max_y=2200\nlong_press_min_frame_count=30\nlong_press_motion_tolerance_inner=20\n"          \
  "long_press_max_touch_size=600\nlong_press_marginal_min_x=40\nlong_press_marginal_max_x=1040\n"         \
  "long_press_marginal_min_y=1100\nlong_press_marginal_max_y=2300\nlong_press_monitor_channel_min_tx=4\n" \
  "long_press_monitor_channel_max_tx=28\nlong_press_monitor_channel_min_rx=10\n"                          \
  "long_press_monitor_channel_max_rx=50\nlong_press_min_node_count=6\nlong_press_motion_tolerance_outer=60\n"
// The tmd3733's "als" and "prox" children, and a line no platform delivers.
#define TMD3733_BUS "bus_name=i2c5\nbus_freq_hz=400000\n"
#define TMD3733_CHILDREN                                                                                            \
  "intr_id=30\n+/dev/tmd3733/0/als\nlux_scale=0.25\nc_coef=1\nr_coef=0\ng_coef=0\nb_coef=0\n"                       \
  "itime_table_brightness=1023\nitime_table=3000000\nmax_gain_table=12\nfast_filter_size=2\n"                       \
  "slow_filter_size=4\naod_fast_filter_size=3\naod_slow_filter_size=3\nclear_gain7_ratio=2\n+/dev/tmd3733/0/prox\n" \
  "vcsel_ma=10\ngain1=8\ngain2=2.5\npulse_count=1\npulse_len_us=476\nfilter_len=1\nskip_count=0\n"                  \
  "pdata_scale=1\nfar_threshold=100\nnear_threshold=200\n"
// The chip's "als" child in the same script: its addition probes the node again if the node's own
// addition was probed before the child came.
#define TCS3720_ALS                                                                           \
  "+/dev/tcs3720/0/als\nlux_scale=0.25\nc_coef=1\nr_coef=0\ng_coef=0\nb_coef=0\n"             \
  "itime_table_brightness=1023\nitime_table=3000000\nmax_gain_table=12\nfast_filter_size=2\n" \
  "slow_filter_size=4\naod_fast_filter_size=3\naod_slow_filter_size=3\nclear_gain9_ratio=2\n"

// The TMD3719's children, all required properties given.
#define TMD3719_CHILDREN                                                                                  \
  "anti_aliasing=1\n+/dev/tmd3719/0/als\nlux_scale=0.05\nc_coef=1\nr_coef=0\ng_coef=0\nb_coef=0\n"        \
  "fast_filter_size=2\nslow_filter_size=4\naod_fast_filter_size=3\naod_slow_filter_size=3\n"              \
  "itime_table_brightness=1023\nitime_table=25000000\nmax_gain_table=11\nmax_lux=60000\n"                 \
  "+/dev/tmd3719/0/prox\nvcsel_ma=5\nburst_delay_aod=10\ngain0=4\ngain1=4\nhxtalk=0\npulse_count=16\n"    \
  "pd0_far_threshold=150\npd1_far_threshold=150\npd0_near_threshold=300\npd1_near_threshold=300\n"        \
  "pulse_len_us=32\nfilter_len=2\nskip_count=0\npdata0_scale=1\npdata1_scale=1\nhp_gain0=8\nhp_gain1=8\n" \
  "hp_pulse_len_us=64\nhp_filter_len=4\nhp_skip_count=1\nhp_pdata0_scale=0.5\nhp_pdata1_scale=0.5\n"

// The tcs3701's children in the same script, as the tcs3720's.
#define TCS3701_CHILDREN                                                                              \
  "+/dev/tcs3701/0/als\nlux_scale=0.01\nc_coef=1\nr_coef=0\ng_coef=0\nb_coef=0\nfast_filter_size=2\n" \
  "slow_filter_size=4\naod_fast_filter_size=2\naod_slow_filter_size=4\n"                              \
  "itime_table_brightness=29 123 205 287 2047\nitime_table=2291670 1741670 1188890 636110 266670\n"   \
  "+/dev/tcs3701/0/prox\nfar=400\nnear=800\n"

const DriverRow kDrivers[] = {
    {.name = "Counter",
     .entry = {&CounterDeviceMgr::Init, &CounterDeviceMgr::Deinit},
     .node = "/dev/counter/0",
     .props = "",
     .absent_props = "",
     .foreign_props = "",
     .sensors = {{.type = kOrvSensorTypeCounter,
                  .name = "Counter Sensor",
                  .vendor = "Brenta",
                  .max_range = 16777216.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = 500'000,
                  .max_delay_ns = 2'000'000'000,
                  .values = 1}},
     .models = [] { return std::make_unique<ChipModels>(); }},
    {.name = "Tmd2725",
     .entry = {&Tmd2725DeviceMgr::Init, &Tmd2725DeviceMgr::Deinit},
     .node = "/dev/tmd2725/0",
     .props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x29\n",
     .absent_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x30\n",
     .foreign_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x2A\n",
     .sensors = {{.type = kOrvSensorTypeProximity,
                  .name = "TMD2725 proximity sensor",
                  .vendor = "Unknown",
                  .max_range = 255.0f,
                  .resolution = 0.0f,
                  .min_delay_ns = 0,
                  .max_delay_ns = kNoMax,
                  .values = 1,
                  .scaled = Scaled{}}},
     .models = [] { return std::make_unique<Tmd2725Models>(); }},
    {.name = "Bmi160",
     .entry = {&Bmi160DeviceMgr::Init, &Bmi160DeviceMgr::Deinit},
     .node = "/dev/bmi160/0",
     .props = BMI160_SPI "cs_gpio=1\n",
     .absent_props = BMI160_SPI "cs_gpio=4\n",
     .foreign_props = BMI160_SPI "cs_gpio=3\n",
     .sensors = {{.type = kOrvSensorTypeAccelerometer,
                  .name = "BMI160 accelerometer",
                  .vendor = "Unknown",
                  .max_range = 156.9064f,
                  .resolution = 0.0047884034f,
                  .min_delay_ns = 1'250'000,
                  .max_delay_ns = 80'000'000,
                  .values = 3,
                  .scaled = Scaled{}},
                 {.type = kOrvSensorTypeGyroscope,
                  .name = "BMI160 gyroscope",
                  .vendor = "Unknown",
                  .max_range = 34.906555f,
                  .resolution = 0.0010652635f,
                  .min_delay_ns = 1'250'000,
                  .max_delay_ns = 40'000'000,
                  .values = 3,
                  .scaled = Scaled{}}},
     .models = [] { return std::make_unique<Bmi160Models>(); }},
    {.name = "Lsm6dsr",
     .entry = {&Lsm6dsrDeviceMgr::Init, &Lsm6dsrDeviceMgr::Deinit},
     .node = "/dev/lsm6dsr/0",
     .props = LSM6DSR_I2C("0x6A") "+/dev/lsm6dsr/0/accel\n+/dev/lsm6dsr/0/gyro\n+/dev/lsm6dsr/0/temp\n",
     .absent_props = LSM6DSR_I2C("0x6C"),
     .foreign_props = LSM6DSR_I2C("0x6B"),
     .sensors = {{.type = kOrvSensorTypeAccelerometer,
                  .name = "LSM6DSR Accelerometer",
                  .vendor = "STMicro",
                  .max_range = 156.9064f,
                  .resolution = 0.0047856453f,
                  .min_delay_ns = 300300,
                  .max_delay_ns = 76923076,
                  .values = 3,
                  .scaled = Scaled{}},
                 {.type = kOrvSensorTypeGyroscope,
                  .name = "LSM6DSR Gyroscope",
                  .vendor = "STMicro",
                  .max_range = 34.906586f,
                  .resolution = 0.0012217305f,
                  .min_delay_ns = 602409,
                  .max_delay_ns = 76923076,
                  .values = 3,
                  .scaled = Scaled{}},
                 {.type = kOrvSensorTypeImuTemperature,
                  .name = "LSM6DSR Temperature",
                  .vendor = "STMicro",
                  .max_range = 85.0f,
                  .resolution = 0.00390625f,
                  .min_delay_ns = 19230769,
                  .max_delay_ns = 76923076,
                  .values = 1,
                  .scaled = Scaled{}}},
     .models = [] { return std::make_unique<Lsm6dsrModels>(); }},
    {.name = "Lsm6dsv",
     .entry = {&lsm6dsv::Lsm6dsvDeviceMgr::Init, &lsm6dsv::Lsm6dsvDeviceMgr::Deinit},
     .node = "/dev/lsm6dsv/0",
     .props = LSM6DSV_I2C("0x6A") "+/dev/lsm6dsv/0/accel\n+/dev/lsm6dsv/0/gyro\n+/dev/lsm6dsv/0/temp\n",
     .absent_props = LSM6DSV_I2C("0x6C"),
     .foreign_props = LSM6DSV_I2C("0x6B"),
     .sensors = {{.type = kOrvSensorTypeAccelerometer,
                  .name = "LSM6DSV Accelerometer",
                  .vendor = "STMicro",
                  .max_range = 156.9064f,
                  .resolution = 0.0047856453f,
                  .min_delay_ns = 260416,
                  .max_delay_ns = 66666666,
                  .values = 3,
                  .scaled = Scaled{}},
                 {.type = kOrvSensorTypeGyroscope,
                  .name = "LSM6DSV Gyroscope",
                  .vendor = "STMicro",
                  .max_range = 34.906586f,
                  .resolution = 0.0012217305f,
                  .min_delay_ns = 520833,
                  .max_delay_ns = 66666666,
                  .values = 3,
                  .scaled = Scaled{}},
                 {.type = kOrvSensorTypeImuTemperature,
                  .name = "LSM6DSV Temperature",
                  .vendor = "STMicro",
                  .max_range = 85.0f,
                  .resolution = 0.00390625f,
                  .min_delay_ns = 16666666,
                  .max_delay_ns = 66666666,
                  .values = 1,
                  .scaled = Scaled{}}},
     .models = [] { return std::make_unique<Lsm6dsvModels>(); }},
    {.name = "Bmp380",
     .entry = {&Bmp380DeviceMgr::Init, &Bmp380DeviceMgr::Deinit},
     .node = "/dev/bmp380/0",
     .props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x76\n",
     .absent_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x75\n",
     .foreign_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x77\n",
     .sensors = {{.type = kOrvSensorTypePressure,
                  .name = "BMP380 Pressure Sensor",
                  .vendor = "Bosch",
                  .max_range = 1250.0f,
                  .resolution = 0.0066f,
                  .min_delay_ns = 5'000'000,
                  .max_delay_ns = 655'360'000'000,
                  .values = 1,
                  .scaled = Scaled{}},
                 {.type = kOrvSensorTypePressureTemperature,
                  .name = "BMP380 Temperature",
                  .vendor = "Bosch",
                  .max_range = 85.0f,
                  .resolution = 0.005f,
                  .min_delay_ns = 5'000'000,
                  .max_delay_ns = 655'360'000'000,
                  .values = 1,
                  .scaled = Scaled{}}},
     .models = [] { return std::make_unique<Bmp380Models>(); }},
    {.name = "Spl07003",
     .entry = {&spl07003::Spl07003DeviceMgr::Init, &spl07003::Spl07003DeviceMgr::Deinit},
     .node = "/dev/spl07003/0",
     .props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x77\n",
     .absent_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x79\n",
     .foreign_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x78\n",
     .sensors = {{.type = kOrvSensorTypePressure,
                  .name = "SPL07003 Barometer",
                  .vendor = "Goermicro",
                  .max_range = 1100.0f,
                  .resolution = 1.2715658e-7f,
                  .min_delay_ns = 40'000'000,
                  .max_delay_ns = 40'000'000,
                  .values = 1,
                  .scaled = Scaled{.set = 1013.25f, .expect = 1013.25f, .tolerance = 0.001f}},
                 {.type = kOrvSensorTypePressureTemperature,
                  .name = "SPL07003 Temperature",
                  .vendor = "Goermicro",
                  .max_range = 85.0f,
                  .resolution = 1.0f / 524288.0f,
                  .min_delay_ns = 40'000'000,
                  .max_delay_ns = 40'000'000,
                  .values = 1,
                  .scaled = Scaled{.set = 25.0f, .expect = 25.0f, .tolerance = 0.001f}}},
     .models = [] { return std::make_unique<Spl07003Models>(); }},
    {.name = "Icp10101",
     .entry = {&icp10101::DeviceMgr::Init, &icp10101::DeviceMgr::Deinit},
     .node = "/dev/icp10101/0",
     .props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x63\n",
     .absent_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x65\n",
     .foreign_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x64\n",
     .sensors = {{.type = kOrvSensorTypePressure,
                  .name = "ICP10101 Pressure Sensor",
                  .vendor = "InvenSense",
                  .max_range = 1100.0f,
                  .resolution = 0.0001f,
                  .min_delay_ns = 20'000'000,
                  .max_delay_ns = 10'000'000'000,
                  .values = 1,
                  .scaled = Scaled{.set = 1013.25f, .expect = 1013.25f, .tolerance = 0.01f}},
                 {.type = kOrvSensorTypePressureTemperature,
                  .name = "ICP10101 Temperature",
                  .vendor = "InvenSense",
                  .max_range = 65.0f,
                  .resolution = 0.01f,
                  .min_delay_ns = 20'000'000,
                  .max_delay_ns = 10'000'000'000,
                  .values = 1,
                  .scaled = Scaled{}}},
     .models = [] { return std::make_unique<Icp10101Models>(); }},
    {.name = "Icp20100",
     .entry = {&icp20100::DeviceMgr::Init, &icp20100::DeviceMgr::Deinit},
     .node = "/dev/icp20100/0",
     .props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x63\n",
     .absent_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x65\n",
     .foreign_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x64\n",
     .sensors = {{.type = kOrvSensorTypePressure,
                  .name = "ICP20100 Pressure Sensor",
                  .vendor = "InvenSense",
                  .max_range = 1100.0f,
                  .resolution = 0.0001f,
                  .min_delay_ns = 8'460'000,
                  .max_delay_ns = 1'000'000'000,
                  .values = 1,
                  .scaled = Scaled{.set = 1013.25f, .expect = 1013.25f, .tolerance = 0.003f}},
                 {.type = kOrvSensorTypePressureTemperature,
                  .name = "ICP20100 Temperature",
                  .vendor = "InvenSense",
                  .max_range = 85.0f,
                  .resolution = 0.01f,
                  .min_delay_ns = 8'460'000,
                  .max_delay_ns = 1'000'000'000,
                  .values = 1,
                  .scaled = Scaled{}}},
     .models = [] { return std::make_unique<Icp20100Models>(); }},
    {.name = "Mmc5616",
     .entry = {&mmc5616::Mmc5616DeviceMgr::Init, &mmc5616::Mmc5616DeviceMgr::Deinit},
     .node = "/dev/mmc5616/0",
     .props = I2C5 "bus_addr=0x30\n+/dev/mmc5616/0/mag\n",
     .absent_props = I2C5 "bus_addr=0x31\n",
     .foreign_props = I2C5 "bus_addr=0x32\n",
     .sensors = {{.type = kOrvSensorTypeMagneticField,
                  .name = "MMC5616 Magnetometer",
                  .vendor = "MEMSIC",
                  .max_range = 3198.1567f,
                  .resolution = 0.0976f,
                  .min_delay_ns = 10'000'000,
                  .max_delay_ns = 100'000'000,
                  .values = 3,
                  .scaled = Scaled{}}},
     .models = [] { return std::make_unique<MmcModels>(OrvSimMmc::kMmc5616Id, OrvSimMmc::kMmc56x3xId); }},
    {.name = "Mmc56x3x",
     .entry = {&Mmc56x3xDeviceMgr::Init, &Mmc56x3xDeviceMgr::Deinit},
     .node = "/dev/mmc56x3x/0",
     .props = I2C5 "bus_addr=0x30\n+/dev/mmc56x3x/0/mag\n",
     .absent_props = I2C5 "bus_addr=0x31\n",
     .foreign_props = I2C5 "bus_addr=0x32\n",
     .sensors = {{.type = kOrvSensorTypeMagneticField,
                  .name = "MMC56X3X Magnetometer",
                  .vendor = "MEMSIC",
                  .max_range = 3198.1567f,
                  .resolution = 0.0976f,
                  .min_delay_ns = 10'000'000,
                  .max_delay_ns = 100'000'000,
                  .values = 3,
                  .scaled = Scaled{}}},
     .models = [] { return std::make_unique<MmcModels>(OrvSimMmc::kMmc56x3xId, OrvSimMmc::kMmc5616Id); }},
    {.name = "Lis2mdl",
     .entry = {&Lis2mdlDeviceMgr::Init, &Lis2mdlDeviceMgr::Deinit},
     .node = "/dev/lis2mdl/0",
     .props = LIS2MDL_I2C "bus_addr=0x1E\n+/dev/lis2mdl/0/mag\n+/dev/lis2mdl/0/temp\n",
     .absent_props = LIS2MDL_I2C "bus_addr=0x1F\n",
     .foreign_props = LIS2MDL_I2C "bus_addr=0x1D\n",
     .sensors = {{.type = kOrvSensorTypeMagneticField,
                  .name = "LIS2MDL Magnetometer",
                  .vendor = "STMicro",
                  .max_range = 4915.2f,
                  .resolution = 0.15f,
                  .min_delay_ns = 10'000'000,
                  .max_delay_ns = 100'000'000,
                  .values = 3,
                  .scaled = Scaled{}},
                 {.type = kOrvSensorTypeMagnetometerTemperature,
                  .name = "LIS2MDL Temperature",
                  .vendor = "STMicro",
                  .max_range = 85.0f,
                  .resolution = 0.125f,
                  .min_delay_ns = 10'000'000,
                  .max_delay_ns = 100'000'000,
                  .values = 1,
                  .scaled = Scaled{}}},
     .models = [] { return std::make_unique<Lis2mdlModels>(); }},
    {.name = "Drv5032",
     .entry = {&Drv5032DeviceMgr::Init, &Drv5032DeviceMgr::Deinit},
     .node = "/dev/drv5032/0",
     .props = "intr_id=30\ngpio_id=hall\n",
     .absent_props = "intr_id=-1\ngpio_id=hall\n",
     .foreign_props = "intr_id=30\ngpio_id=nopin\n",
     .sensors = {{.type = kOrvSensorTypeHallSwitch,
                  .name = "DRV5032 Hall Effect Sensor",
                  .vendor = "Texas Instruments",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = 0,
                  .max_delay_ns = 1'000'000'000,
                  .values = 1,
                  .scaled = Scaled{}}},
     .models = [] { return std::make_unique<Drv5032Models>(); }},
    {.name = "Icm45631",
     .entry = {&icm45631::Icm45631DeviceMgr::Init, &icm45631::Icm45631DeviceMgr::Deinit},
     .node = "/dev/icm45631/0",
     .props = ICM45631_I2C "bus_addr=0x68\n" ICM45631_CHILDREN,
     .absent_props = ICM45631_I2C "bus_addr=0x6A\n",
     .foreign_props = ICM45631_I2C "bus_addr=0x69\n",
     .sensors = {{.type = kOrvSensorTypeAccelerometer,
                  .name = "ICM45631 Accelerometer",
                  .vendor = "Invensense",
                  .max_range = 156.9064f,
                  .resolution = 0.0005985504f,
                  .min_delay_ns = 312500,
                  .max_delay_ns = 83333333,
                  .values = 3,
                  .scaled = Scaled{.set = 9.80665f, .expect = 9.80665f, .tolerance = 0.0006f}},
                 {.type = kOrvSensorTypeGyroscope,
                  .name = "ICM45631 Gyroscope",
                  .vendor = "Invensense",
                  .max_range = 34.906586f,
                  .resolution = 0.00013323124f,
                  .min_delay_ns = 312500,
                  .max_delay_ns = 83333333,
                  .values = 3,
                  .scaled = Scaled{.set = 3.0f, .expect = 3.0f, .tolerance = 0.00014f}},
                 {.type = kOrvSensorTypeImuTemperature,
                  .name = "ICM45631 Temperature",
                  .vendor = "Invensense",
                  .max_range = 85.0f,
                  .resolution = 0.0078125f,
                  .min_delay_ns = 20000000,
                  .max_delay_ns = 83333333,
                  .values = 1,
                  .scaled = Scaled{}},
                 {.type = kOrvSensorTypeMotionDetect,
                  .name = "ICM45631 Motion Detect",
                  .vendor = "Invensense",
                  .max_range = 1.0f,
                  .resolution = 0.0f,
                  .min_delay_ns = 0,
                  .max_delay_ns = kNoMax,
                  .values = 1,
                  .events = true},
                 {.type = kOrvSensorTypeStationaryDetect,
                  .name = "ICM45631 Stationary Detect",
                  .vendor = "Invensense",
                  .max_range = 1.0f,
                  .resolution = 0.0f,
                  .min_delay_ns = 0,
                  .max_delay_ns = kNoMax,
                  .values = 1,
                  .events = true},
                 {.type = kOrvSensorTypeFreeFall,
                  .name = "ICM45631 FreeFall Detect",
                  .vendor = "Invensense",
                  .max_range = 1.0f,
                  .resolution = 0.0f,
                  .min_delay_ns = 0,
                  .max_delay_ns = kNoMax,
                  .values = 1,
                  .events = true}},
     .models = [] { return std::make_unique<Icm45631Models>(); }},
    {.name = "Tcs3410",
     .entry = {&tcs3410::Tcs3410DeviceMgr::Init, &tcs3410::Tcs3410DeviceMgr::Deinit},
     .node = "/dev/tcs3410/0",
     .props = TCS3410_BUS "bus_addr=0x29\n" TCS3410_CHILDREN,
     .absent_props = TCS3410_BUS "bus_addr=0x30\n",
     .foreign_props = TCS3410_BUS "bus_addr=0x2A\n",
     .sensors = {{.type = kOrvSensorTypeAmbientLight,
                  .name = "TCS3410 Ambient Light",
                  .vendor = "AMS",
                  .max_range = 1e6f,
                  .resolution = 0.01f,
                  .min_delay_ns = 100'000'000,
                  .max_delay_ns = 100'000'000,
                  .values = 8,
                  .scaled = Scaled{.set = 5000.0f, .expect = 231.8148f, .tolerance = 0.01f}},
                 {.type = kOrvSensorTypeColor,
                  .name = "TCS3410 Color",
                  .vendor = "AMS",
                  .max_range = 1e6f,
                  .resolution = 0.01f,
                  .min_delay_ns = 100'000'000,
                  .max_delay_ns = 100'000'000,
                  .values = 8},
                 {.type = kOrvSensorTypeFlicker,
                  .name = "TCS3410 Flicker",
                  .vendor = "AMS",
                  .max_range = 65535.0f,
                  .resolution = 0.0f,
                  .min_delay_ns = 15'000'000,
                  .max_delay_ns = 15'000'000,
                  .values = 0}},
     .models = [] { return std::make_unique<Tcs3410Models>(); }},
    {.name = "Gtx",
     .entry = {&wvd_gtx::DeviceMgr::Init, &wvd_gtx::DeviceMgr::Deinit},
     .node = "/dev/gtx/0",
     .props = TOUCH_NODE "gesture_type=3\n",
     .absent_props = "",
     .foreign_props = "",
     .sensors = {{.type = kOrvSensorTypeTouchSingleTap,
                  .name = "Touch Single Tap Sensor",
                  .vendor = "Brenta",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6},
                 {.type = kOrvSensorTypeTouchLongPress,
                  .name = "Touch Long Press Sensor",
                  .vendor = "Brenta",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6}},
     .models = [] { return std::make_unique<GtxModels>(); },
     .events = true},
    {.name = "Gt9895",
     .entry = {&gt9895::DeviceMgr::Init, &gt9895::DeviceMgr::Deinit},
     .node = "/dev/gt9895/0",
     .props = TOUCH_NODE "gesture_type=2\n",
     .absent_props = "",
     .foreign_props = "",
     .sensors = {{.type = kOrvSensorTypeTouchSingleTap,
                  .name = "GT9895 Touch Gesture Sensor",
                  .vendor = "Goodix",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6}},
     .models = [] { return std::make_unique<GtxModels>(); },
     .events = true},
    {.name = "Fst2",
     .entry = {&fst2::DeviceMgr::Init, &fst2::DeviceMgr::Deinit},
     .node = "/dev/fst2/0",
     .props = ECHO_TOUCH_NODE,
     .absent_props = "",
     .foreign_props = "",
     .sensors = {{.type = kOrvSensorTypeTouchSingleTap,
                  .name = "FST2 Touch Gesture Sensor",
                  .vendor = "STMicro",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6},
                 {.type = kOrvSensorTypeTouchLongPress,
                  .name = "FST2 Touch Long Press",
                  .vendor = "STMicro",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6}},
     .models = [] { return std::make_unique<TouchModels<OrvSimFst2>>(); },
     .events = true},
    {.name = "Ftm5",
     .entry = {&ftm5::DeviceMgr::Init, &ftm5::DeviceMgr::Deinit},
     .node = "/dev/ftm5/0",
     .props = ECHO_TOUCH_NODE,
     .absent_props = "",
     .foreign_props = "",
     .sensors = {{.type = kOrvSensorTypeTouchSingleTap,
                  .name = "FTM5 Touch Gesture Sensor",
                  .vendor = "STMicro",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6},
                 {.type = kOrvSensorTypeTouchLongPress,
                  .name = "FTM5 Touch Long Press",
                  .vendor = "STMicro",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6}},
     .models = [] { return std::make_unique<TouchModels<OrvSimFtm5>>(); },
     .events = true},
    {.name = "S6sy79x",
     .entry = {&s6sy79x::DeviceMgr::Init, &s6sy79x::DeviceMgr::Deinit},
     .node = "/dev/s6sy79x/0",
     .props = ECHO_TOUCH_NODE,
     .absent_props = "",
     .foreign_props = "",
     .sensors = {{.type = kOrvSensorTypeTouchSingleTap,
                  .name = "S6SY79X Touch Gesture Sensor",
                  .vendor = "Samsung",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6},
                 {.type = kOrvSensorTypeTouchLongPress,
                  .name = "S6SY79X Touch Long Press",
                  .vendor = "Samsung",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6}},
     .models = [] { return std::make_unique<TouchModels<OrvSimS6sy79x>>(); },
     .events = true},
    {.name = "S3908Generic",
     .entry = {&wvd_s3908::DeviceMgr::Init, &wvd_s3908::DeviceMgr::Deinit},
     .node = "/dev/s3908/0",
     .props = TOUCH_NODE "gesture_type=3\n",
     .absent_props = "",
     .foreign_props = "",
     .sensors = {{.type = kOrvSensorTypeTouchSingleTap,
                  .name = "Touch Single Tap Sensor",
                  .vendor = "Brenta",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6},
                 {.type = kOrvSensorTypeTouchLongPress,
                  .name = "Touch Long Press Sensor",
                  .vendor = "Brenta",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6}},
     .models = [] { return std::make_unique<TouchModels<OrvSimS3908>>(); },
     .events = true},
    {.name = "S3908",
     .entry = {&s3908::S3908DeviceMgr::Init, &s3908::S3908DeviceMgr::Deinit},
     .node = "/dev/s3908/0",
     .props = TOUCH_NODE "gesture_type=4\npixels_per_mm=3\n",
     .absent_props = "",
     .foreign_props = "",
     .sensors = {{.type = kOrvSensorTypeTouchSingleTap,
                  .name = "S3908 Touch Gesture Sensor",
                  .vendor = "Synaptics",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6},
                 {.type = kOrvSensorTypeTouchLongPress,
                  .name = "S3908 Touch Long Press",
                  .vendor = "Synaptics",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6}},
     .models = [] { return std::make_unique<TouchModels<OrvSimS3908>>(); },
     .events = true},
    {.name = "Ft3658",
     .entry = {&ft3658::DeviceMgr::Init, &ft3658::DeviceMgr::Deinit},
     .node = "/dev/ft3658/0",
     .props = TOUCH_NODE "gesture_type=4\nmm2px=3\n",
     .absent_props = "",
     .foreign_props = "",
     .sensors = {{.type = kOrvSensorTypeTouchSingleTap,
                  .name = "FT3658 Touch Gesture Sensor",
                  .vendor = "Focaltech",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6},
                 {.type = kOrvSensorTypeTouchLongPress,
                  .name = "FT3658 Touch Long Press",
                  .vendor = "Focaltech",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = -1,
                  .max_delay_ns = 0,
                  .values = 6}},
     .models = [] { return std::make_unique<TouchModels<OrvSimFt3658>>(); },
     .events = true},
    {.name = "CameraVsync",
     .entry = {&CameraVsyncDeviceMgr::Init, &CameraVsyncDeviceMgr::Deinit},
     .node = "/dev/camera_vsync/0",
     .props = "intr_id=5\nintr_trigger_type=1\n",
     .absent_props = "",
     .foreign_props = "",
     .sensors = {{.type = kOrvSensorTypeCameraVsync,
                  .name = "Camera V-Sync 0",
                  .vendor = "Brenta",
                  .max_range = std::numeric_limits<float>::max(),
                  .resolution = 0.0f,
                  .min_delay_ns = 16'666'666,
                  .max_delay_ns = 1'000'000'000,
                  .values = 2}},
     .models = [] { return std::make_unique<CameraVsyncModels>(); },
     .events = true},
    {.name = "Sx932x",
     .entry = {&sx932x::DeviceMgr::Init, &sx932x::DeviceMgr::Deinit},
     .node = "/dev/sx932x/0",
     .props = SX932X_NODE("0x28") "+/dev/sx932x/0/ph1\npriority=0\n+/dev/sx932x/0/ph2\npriority=1\n",
     .absent_props = SX932X_NODE("0x2B"),
     .foreign_props = SX932X_NODE("0x2C"),
     .sensors = {{.type = kOrvSensorTypeSarProximity,
                  .name = "SX932X SAR Sensor Phase 1",
                  .vendor = "Semtech",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = 0,
                  .max_delay_ns = 1'000'000'000,
                  .values = 5,
                  .scaled = Scaled{.set = 1000.0f, .expect = 0.0f, .tolerance = 0.0f}},
                 {.type = kOrvSensorTypeSarProximity,
                  .name = "SX932X SAR Sensor Phase 2",
                  .vendor = "Semtech",
                  .max_range = 1.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = 0,
                  .max_delay_ns = 1'000'000'000,
                  .values = 5,
                  .priority = 1,
                  .scaled = Scaled{.set = 10.0f, .expect = 1.0f, .tolerance = 0.0f}}},
     .models = [] { return std::make_unique<Sx932xModels>(); },
     .events = true},
    {.name = "Mlx90632",
     .entry = {&mlx90632::DeviceMgr::Init, &mlx90632::DeviceMgr::Deinit},
     .node = "/dev/mlx90632/0",
     .props = MLX90632_NODE("0x3A") "+/dev/mlx90632/0/temp\n+/dev/mlx90632/0/ext_temp\n",
     .absent_props = MLX90632_NODE("0x3B"),
     .foreign_props = MLX90632_NODE("0x3C"),
     .sensors = {{.type = kOrvSensorTypeInfraredTemperature,
                  .name = "MLX90632 FIR Temperature",
                  .vendor = "Melexis",
                  .max_range = 42.0f,
                  .resolution = 0.01f,
                  .min_delay_ns = 15'625'000,
                  .max_delay_ns = 15'625'000,
                  .values = 6,
                  .scaled = Scaled{}},
                 {.type = kOrvSensorTypeInfraredTemperatureExtended,
                  .name = "MLX90632 FIR Extended Temperature",
                  .vendor = "Melexis",
                  .max_range = 200.0f,
                  .resolution = 0.02f,
                  .min_delay_ns = 50'000'000,
                  .max_delay_ns = 50'000'000,
                  .values = 6,
                  .scaled = Scaled{}}},
     .models = [] { return std::make_unique<Mlx90632Models>(); }},
    {.name = "Vd6282",
     .entry = {&Vd6282DeviceMgr::Init, &Vd6282DeviceMgr::Deinit},
     .node = "/dev/vd6282/0",
     .props = VD6282_BUS "bus_addr=0x20\n+/dev/vd6282/0/rls\nlux_scale=1.0\n",
     .absent_props = VD6282_BUS "bus_addr=0x22\n",
     .foreign_props = VD6282_BUS "bus_addr=0x21\n",
     .sensors = {{.type = kOrvSensorTypeSpectralLight,
                  .name = "VD6282 Spectral Sensor",
                  .vendor = "STMicro",
                  .max_range = 65535.0f,
                  .resolution = 0.0f,
                  .min_delay_ns = 16'000'000,
                  .max_delay_ns = 409'600'000,
                  .values = 14,
                  .scaled = Scaled{.set = 300.0f, .expect = 24000.0f, .tolerance = 0.5f}},
                 {.type = kOrvSensorTypeFlicker,
                  .name = "VD6282 Flicker Sensor",
                  .vendor = "STMicro",
                  .max_range = 65535.0f,
                  .resolution = 0.0f,
                  .min_delay_ns = 38'200'000,
                  .max_delay_ns = 1'000'000'000,
                  .values = 1},
                 {.type = kOrvSensorTypeRearLight,
                  .name = "VD6282 Rear Light Sensor",
                  .vendor = "STMicro",
                  .max_range = 1'000'000.0f,
                  .resolution = 0.0f,
                  .min_delay_ns = 16'000'000,
                  .max_delay_ns = 409'600'000,
                  .values = 1,
                  .scaled = Scaled{.set = 300.0f, .expect = 1.5625f, .tolerance = 0.001f}}},
     .models = [] { return std::make_unique<Vd6282Models>(); }},
    {.name = "Tcs3720",
     .entry = {&tcs3720::DeviceMgr::Init, &tcs3720::DeviceMgr::Deinit},
     .node = "/dev/tcs3720/0",
     .props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x29\n" TCS3720_ALS,
     .absent_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x31\n",
     .foreign_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x2A\n",
     .sensors = {{.type = kOrvSensorTypeAmbientLight,
                  .name = "TCS3720 Ambient Light",
                  .vendor = "AMS",
                  .max_range = 1'000'000.0f,
                  .resolution = 0.01f,
                  .min_delay_ns = 0,
                  .max_delay_ns = kNoMax,
                  .values = 16,
                  .scaled = Scaled{.set = 50.0f, .expect = 12.50025f, .tolerance = 0.01f}}},
     .models = [] { return std::make_unique<Tcs3720Models>(); }},
    {.name = "Tmd3733",
     .entry = {&tmd3733::DeviceMgr::Init, &tmd3733::DeviceMgr::Deinit},
     .node = "/dev/tmd3733/0",
     .props = TMD3733_BUS "bus_addr=0x39\n" TMD3733_CHILDREN,
     .absent_props = TMD3733_BUS "bus_addr=0x3B\n",
     .foreign_props = TMD3733_BUS "bus_addr=0x3A\n",
     .sensors = {{.type = kOrvSensorTypeAmbientLight,
                  .name = "TMD3733 Ambient Light",
                  .vendor = "AMS",
                  .max_range = 1'000'000.0f,
                  .resolution = 0.01f,
                  .min_delay_ns = 0,
                  .max_delay_ns = kNoMax,
                  .values = 16,
                  .scaled = Scaled{.set = 50.0f, .expect = 12.5f, .tolerance = 0.01f}},
                 {.type = kOrvSensorTypeProximity,
                  .name = "TMD3733 Proximity",
                  .vendor = "AMS",
                  .max_range = 5.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = 10'000'000,
                  .max_delay_ns = kNoMax,
                  .values = 16,
                  .scaled = Scaled{.set = 300.0f, .expect = 0.0f, .tolerance = 0.0f}},
                 {.type = kOrvSensorTypeLightProximityFusionInfo,
                  .name = "ALSP Fusion Info",
                  .vendor = "Brenta",
                  .max_range = 1'000'000.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = 10'000'000,
                  .max_delay_ns = 100'000'000,
                  .values = 8}},
     .models = [] { return std::make_unique<Tmd3733Models>(); }},
    {.name = "Tmd3719",
     .entry = {&tmd3719::DeviceMgr::Init, &tmd3719::DeviceMgr::Deinit},
     .node = "/dev/tmd3719/0",
     .props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x49\n" TMD3719_CHILDREN,
     .absent_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x4B\n",
     .foreign_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x4A\n",
     .sensors = {{.type = kOrvSensorTypeAmbientLight,
                  .name = "TMD3719 Ambient Light",
                  .vendor = "AMS",
                  .max_range = 1'000'000.0f,
                  .resolution = 0.01f,
                  .min_delay_ns = 16'666'666,
                  .max_delay_ns = 1'000'000'000,
                  .values = 15,
                  .scaled = Scaled{.set = 400.0f, .expect = 0.2f, .tolerance = 0.001f}},
                 {.type = kOrvSensorTypeAmbientLightRaw,
                  .name = "TMD3719 Ambient Light Raw",
                  .vendor = "AMS",
                  .max_range = 1'000'000.0f,
                  .resolution = 0.01f,
                  .min_delay_ns = 16'666'666,
                  .max_delay_ns = 1'000'000'000,
                  .values = 15},
                 {.type = kOrvSensorTypeProximity,
                  .name = "TMD3719 Proximity",
                  .vendor = "AMS",
                  .max_range = 5.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = 25'000'000,
                  .max_delay_ns = 1'000'000'000,
                  .values = 15},
                 {.type = kOrvSensorTypeLightProximityFusionInfo,
                  .name = "ALSP Fusion Info",
                  .vendor = "Brenta",
                  .max_range = 1'000'000.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = 250'000'000,
                  .max_delay_ns = 1'000'000'000,
                  .values = 8},
                 {.type = kOrvSensorTypeLightChipTemperature,
                  .name = "TMD3719 Temperature",
                  .vendor = "AMS",
                  .max_range = 292.5f,
                  .resolution = 0.7f,
                  .min_delay_ns = 250'000'000,
                  .max_delay_ns = kNoMax,
                  .values = 1,
                  .scaled = Scaled{}}},
     .models = [] { return std::make_unique<Tmd3719Models>(); }},
    {.name = "Tcs3701",
     .entry = {&Tcs3701DeviceMgr::Init, &Tcs3701DeviceMgr::Deinit},
     .node = "/dev/tcs3701/0",
     .props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x39\n" TCS3701_CHILDREN,
     .absent_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x31\n",
     .foreign_props = "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x3A\n",
     .sensors = {{.type = kOrvSensorTypeAmbientLight,
                  .name = "TCS3701 Ambient Light",
                  .vendor = "AMS",
                  .max_range = 1'000'000.0f,
                  .resolution = 0.01f,
                  .min_delay_ns = 8'333'333,
                  .max_delay_ns = 1'000'000'000,
                  .values = 13,
                  .scaled = Scaled{.set = 5.0f, .expect = 36.864f, .tolerance = 0.01f}},
                 {.type = kOrvSensorTypeAmbientLightRaw,
                  .name = "TCS3701 Ambient Light Raw",
                  .vendor = "AMS",
                  .max_range = 1'000'000.0f,
                  .resolution = 0.01f,
                  .min_delay_ns = 8'333'333,
                  .max_delay_ns = 1'000'000'000,
                  .values = 13},
                 {.type = kOrvSensorTypeProximity,
                  .name = "TCS3701 Proximity",
                  .vendor = "AMS",
                  .max_range = 5.0f,
                  .resolution = 1.0f,
                  .min_delay_ns = 16'666'666,
                  .max_delay_ns = 1'000'000'000,
                  .values = 3}},
     .models = [] { return std::make_unique<Tcs3701Models>(); }},
};

class GenericDriverTest : public test::DriverTest, public ::testing::WithParamInterface<size_t> {
 protected:
  GenericDriverTest() : DriverTest({kDrivers[GetParam()].entry}), row_(kDrivers[GetParam()]), models_(row_.models()) {
    models_->Install(this);
  }

  // The row's sensors as listed, in the row's order (null where one is missing).
  std::vector<refcount::reffed_ptr<OrvSensor>> RowSensors() const {
    std::vector<refcount::reffed_ptr<OrvSensor>> out;
    for (const SensorRow& s : row_.sensors) {
      out.push_back(test::ListedSensor(s.type, s.priority));
    }
    return out;
  }
  size_t ListedOfRow() const {
    size_t n = 0;
    for (const refcount::reffed_ptr<OrvSensor>& s : Sensors()) {
      for (const SensorRow& r : row_.sensors) {
        n += s->sensor_type() == r.type && std::string(s->name()) == r.name ? 1 : 0;
      }
    }
    return n;
  }
  // A period every sensor of the row runs at.
  int64_t Period(const SensorRow& s) const { return std::max<int64_t>(s.min_delay_ns, 10 * kMs); }
  test::SensorStream* StreamOf(const SensorRow& s) { return Stream(s.type, Period(s), 0, s.priority); }
  // The samples a running sensor shows it runs by: none for a sensor without values or one that
  // reports only events.
  static size_t Samples(const SensorRow& s) { return s.values == 0 || s.events ? 0 : 3; }
  // The row's node, probed.
  void AddRowChild() {
    AddChild(row_.node, row_.props);
    models_->AfterProbe();
  }
  // Waits for the samples of sensor `index` (none of a sensor of 0 values); of a row whose sensors
  // report events, for one that the chip makes (again while the driver is not ready for it yet).
  bool Await(test::SensorStream* stream, size_t index) {
    if (!row_.events) {
      return stream->WaitFor(Samples(row_.sensors[index]));
    }
    for (int tries = 0; tries < 50; tries++) {
      if (!models_->Produce(index)) {
        return false;
      }
      if (test::WaitUntil([&] { return stream->Count() >= 1; }, std::chrono::milliseconds(200))) {
        return true;
      }
    }
    return false;
  }

  const DriverRow& row_;
  std::unique_ptr<ChipModels> models_;
};

TEST_P(GenericDriverTest, APresentChipPublishesItsSensorsWithTheirIdentity) {
  AddRowChild();
  for (const SensorRow& s : row_.sensors) {
    SCOPED_TRACE(s.name);
    refcount::reffed_ptr<OrvSensor> sensor = test::ListedSensor(s.type, s.priority);
    ASSERT_TRUE(sensor);
    EXPECT_STREQ(sensor->name(), s.name);
    EXPECT_STREQ(sensor->vendor(), s.vendor);
    EXPECT_EQ(sensor->max_range(), s.max_range);
    EXPECT_EQ(sensor->resolution(), s.resolution);
    EXPECT_EQ(sensor->min_delay_ns(), s.min_delay_ns);
    EXPECT_EQ(sensor->max_delay_ns(), s.max_delay_ns);
    EXPECT_EQ(sensor->GetDataVectorSize(), s.values);
  }
  EXPECT_EQ(ListedOfRow(), row_.sensors.size());
  EXPECT_EQ(OrvDeviceMgr::inst_->GetTotalActivityRate(), 0u);
  EXPECT_TRUE(models_->PoweredDown());
}

// Over the rows with a chip to be absent and a foreign one.
class GenericDriverAbsentChipTest : public GenericDriverTest {};

TEST_P(GenericDriverAbsentChipTest, AnAbsentOrForeignChipLeavesNoDevice) {
  std::string node = row_.node;
  node = node.substr(0, node.rfind('/') + 1);
  AddChild(node + "absent", row_.absent_props);
  AddChild(node + "foreign", row_.foreign_props);
  EXPECT_EQ(ListedOfRow(), 0u);
  // The good chip next to them is kept.
  AddRowChild();
  EXPECT_EQ(ListedOfRow(), row_.sensors.size());
}

// Over the rows with a sensor whose chip model sets a value.
class GenericDriverScaledValueTest : public GenericDriverTest {};

TEST_P(GenericDriverScaledValueTest, AValueSetInTheChipModelArrivesScaled) {
  AddRowChild();
  for (size_t i = 0; i < row_.sensors.size(); i++) {
    const SensorRow& s = row_.sensors[i];
    if (!s.scaled) {
      continue;
    }
    SCOPED_TRACE(s.name);
    Scaled want = *s.scaled;
    if (!want.set) {
      // A value within the range, on the sensor's steps.
      want.set = s.resolution > 0 ? std::round(0.3f * s.max_range / s.resolution) * s.resolution
                                  : std::round(0.3f * s.max_range);
      want.expect = *want.set;
      want.tolerance = std::max(s.resolution, 1e-6f);
    }
    models_->SetValue(i, *want.set);
    test::SensorStream* stream = StreamOf(s);
    ASSERT_EQ(stream->started(), kOrvErrNone);
    // A sensor that reports its chip's events reports the state it starts in.
    ASSERT_TRUE(stream->WaitFor(row_.events ? 1 : 3));
    std::vector<test::StreamSample> got = stream->Take();
    stream->Stop();
    for (const test::StreamSample& g : got) {
      EXPECT_NEAR(g.value, want.expect, want.tolerance) << g.timestamp_ns;
    }
  }
}

TEST_P(GenericDriverTest, AStartThenAStopLeavesTheChipPoweredDown) {
  AddRowChild();
  for (size_t i = 0; i < row_.sensors.size(); i++) {
    const SensorRow& s = row_.sensors[i];
    SCOPED_TRACE(s.name);
    refcount::reffed_ptr<OrvSensor> sensor = test::ListedSensor(s.type, s.priority);
    ASSERT_TRUE(sensor);
    test::SensorStream* stream = StreamOf(s);
    ASSERT_EQ(stream->started(), kOrvErrNone);
    ASSERT_TRUE(Await(stream, i));
    if (!row_.events) {
      EXPECT_GT(sensor->hw_period_ns(), 0);
      EXPECT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() > 0; }));
    }
    stream->Stop();
    // Samples at increasing times, none twice.
    std::vector<test::StreamSample> got = stream->Take();
    for (size_t i = 1; i < got.size(); i++) {
      EXPECT_GT(got[i].timestamp_ns, got[i - 1].timestamp_ns) << i;
    }
    EXPECT_TRUE(test::WaitUntil([&] { return models_->PoweredDown(); }));
    EXPECT_EQ(sensor->hw_period_ns(), 0);
    EXPECT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 0; }));
  }
}

TEST_P(GenericDriverTest, TheNodeRemovedWhileItsSensorsSample) {
  AddRowChild();
  std::vector<test::SensorStream*> streams;
  for (const SensorRow& s : row_.sensors) {
    streams.push_back(StreamOf(s));
    ASSERT_EQ(streams.back()->started(), kOrvErrNone);
  }
  for (size_t i = 0; i < streams.size(); i++) {
    ASSERT_TRUE(Await(streams[i], i));
  }
  RemoveChild(row_.node);
  // The teardown comes with the device's last reference, which interrupt work in flight may hold
  // a little longer.
  EXPECT_TRUE(test::WaitUntil([&] { return ListedOfRow() == 0; }));
  EXPECT_TRUE(test::WaitUntil([&] { return models_->PoweredDown(); }));
  EXPECT_EQ(OrvDeviceMgr::inst_->GetTotalActivityRate(), 0u);
  // The streams ended with their sensors; a new node brings the chip back.
  for (test::SensorStream* stream : streams) {
    stream->Stop();
  }
  AddRowChild();
  EXPECT_EQ(ListedOfRow(), row_.sensors.size());
}

// The rows `has` holds for, by their index.
std::vector<size_t> RowsWith(const std::function<bool(const DriverRow&)>& has) {
  std::vector<size_t> out;
  for (size_t i = 0; i < std::size(kDrivers); i++) {
    if (has(kDrivers[i])) {
      out.push_back(i);
    }
  }
  return out;
}
std::string RowName(const ::testing::TestParamInfo<size_t>& info) { return kDrivers[info.param].name; }

INSTANTIATE_TEST_SUITE_P(Drivers, GenericDriverTest, ::testing::Range<size_t>(0, std::size(kDrivers)), RowName);
INSTANTIATE_TEST_SUITE_P(Drivers, GenericDriverAbsentChipTest,
                         ::testing::ValuesIn(RowsWith([](const DriverRow& r) { return r.absent_props[0] != '\0'; })),
                         RowName);
INSTANTIATE_TEST_SUITE_P(Drivers, GenericDriverScaledValueTest, ::testing::ValuesIn(RowsWith([](const DriverRow& r) {
                           return std::any_of(r.sensors.begin(), r.sensors.end(),
                                              [](const SensorRow& s) { return s.scaled.has_value(); });
                         })),
                         RowName);

}  // namespace
}  // namespace orv
