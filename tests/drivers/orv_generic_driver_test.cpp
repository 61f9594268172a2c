// What every driver does, over each registered driver in a table: the probe of a present, an
// absent and a foreign chip; the identity of its sensors; a physical value set in the chip model
// arriving scaled; a start and stop leaving the chip in its power-down state; and the node removed
// while its sensors sample. A new driver adds one row (and a chip model adapter); its own test
// file covers only what is its own.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/orv_clock.h"
#include "drivers/light/tcs3410_device.h"
#include "drivers/light/tcs3701_device.h"
#include "drivers/light/tcs3720_device.h"
#include "drivers/light/tmd3719_device.h"
#include "drivers/light/tmd2725_device.h"
#include "drivers/light/tmd3733_device.h"
#include "drivers/light/vd6282_device.h"
#include "drivers/misc/bmp380_device.h"
#include "drivers/misc/camera_vsync_device.h"
#include "drivers/misc/counter_device.h"
#include "drivers/misc/drv5032_device.h"
#include "drivers/misc/icp10101_device.h"
#include "drivers/misc/icp20100_device.h"
#include "drivers/misc/lis2mdl_device.h"
#include "drivers/misc/mmc5616_device.h"
#include "drivers/misc/mmc56x3x_device.h"
#include "drivers/misc/mlx90632_device.h"
#include "drivers/misc/spl07003_device.h"
#include "drivers/misc/sx932x_device.h"
#include "drivers/motion/bmi160_device.h"
#include "drivers/motion/icm45631_device.h"
#include "drivers/motion/lsm6dsr_device.h"
#include "drivers/motion/lsm6dsv_device.h"
#include "drivers/touch/generic/gtx_device.h"
#include "drivers/touch/fst2_device.h"
#include "drivers/touch/ftm5_device.h"
#include "drivers/touch/s6sy79x_device.h"
#include "drivers/touch/gt9895_device.h"
#include "drivers/touch/ft3658_device.h"
#include "drivers/touch/generic/s3908_device.h"
#include "drivers/touch/s3908_device.h"
#include "sim/orv_sim_pacer.h"
#include "sim/orv_sim_bmi160.h"
#include "sim/orv_sim_bmp380.h"
#include "sim/orv_sim_fst2.h"
#include "sim/orv_sim_s6sy79x.h"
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
#include "sim/orv_sim_spl07003.h"
#include "sim/orv_sim_s3908.h"
#include "sim/orv_sim_sx932x.h"
#include "sim/orv_sim_tcs3410.h"
#include "sim/orv_sim_tcs3701.h"
#include "sim/orv_sim_tcs3720.h"
#include "sim/orv_sim_tmd3719.h"
#include "sim/orv_sim_tmd2725.h"
#include "sim/orv_sim_tmd3733.h"
#include "sim/orv_sim_pdm.h"
#include "sim/orv_sim_vd6282.h"
#include "tests/drivers/orv_driver_fixture.h"

namespace orv {
namespace {

using test::kMs;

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
};

// A driver's chip models on the fixture's buses, as the table drives them.
class ChipModels {
 public:
  virtual ~ChipModels() = default;
  // The present chip, and a chip of another identity, where the driver has a bus.
  virtual void Install(test::DriverTest* fixture) {}
  // Every later sample of sensor `index` measures `value` on its first axis, in SI units; false
  // for a driver whose chip measures nothing the test sets.
  virtual bool SetValue(size_t index, float value) { return false; }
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
  bool SetValue(size_t, float value) override {
    chip_.SetProximity(value);
    return true;
  }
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
  bool SetValue(size_t index, float value) override {
    chip_.SetPhysical(index == 0 ? OrvSimBmi160::kAcc : OrvSimBmi160::kGyr, {value, 0, 0});
    return true;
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
  bool SetValue(size_t index, float value) override {
    static constexpr OrvSimLsm6dsr::Sensor kSensors[] = {OrvSimLsm6dsr::kAcc, OrvSimLsm6dsr::kGyr,
                                                         OrvSimLsm6dsr::kTemp};
    chip_.SetPhysical(kSensors[index], {value, 0, 0});
    return true;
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
  bool SetValue(size_t index, float value) override {
    static constexpr OrvSimLsm6dsv::Sensor kSensors[] = {OrvSimLsm6dsv::kAcc, OrvSimLsm6dsv::kGyr,
                                                         OrvSimLsm6dsv::kTemp};
    chip_.SetPhysical(kSensors[index], {value, 0, 0});
    return true;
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
  bool SetValue(size_t index, float value) override {
    if (index == 0) {
      chip_.SetPressure(value * 100.0);
    } else {
      chip_.SetTemperature(value);
    }
    return true;
  }
  // The power control stays in normal mode; the data-ready interrupt goes off.
  bool PoweredDown() override { return chip_.Peek(OrvSimBmp380::kRegIntCtrl) == OrvSimBmp380::kIntCtrlReset; }

 private:
  OrvSimBmp380 chip_;
  OrvSimBmp380 foreign_{0x60};
};

// Its steps are coarser than the resolutions it publishes (a raw count's share of the sensitivity):
// its own test checks its compensation.
class Spl07003Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x77, &chip_);
    fixture->AddI2cChip("i2c5", 0x78, &foreign_);
  }
  bool PoweredDown() override { return !chip_.Measuring(); }

 private:
  OrvSimSpl07003 chip_;
  OrvSimSpl07003 foreign_{0x10};
};

// Its pressure is converted in single precision, coarser than the resolution it publishes: its own
// test checks the conversion.
class Icp10101Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x63, &chip_);
    fixture->AddI2cChip("i2c5", 0x64, &foreign_);
  }
  bool SetValue(size_t index, float value) override {
    if (index == 0) {
      return false;
    }
    chip_.SetTemperature(value);
    return true;
  }
  // No conversion started for a while: the driver's timers stopped.
  bool PoweredDown() override { return !chip_.MeasuredWithin(150'000'000); }

 private:
  OrvSimIcp10101 chip_;
  OrvSimIcp10101 foreign_{0x0A49};
};

// Its pressure steps (0.003 hPa) are coarser than the resolution it publishes: its own test
// checks the conversion.
class Icp20100Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x63, &chip_);
    fixture->AddI2cChip("i2c5", 0x64, &foreign_);
  }
  bool SetValue(size_t index, float value) override {
    if (index == 0) {
      return false;
    }
    chip_.SetPhysical(1013.25, value);
    return true;
  }
  bool PoweredDown() override { return !chip_.Measuring(); }

 private:
  OrvSimIcp20100 chip_;
  OrvSimIcp20100 foreign_{0x00, 0x62};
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
  bool SetValue(size_t, float value) override {
    chip_.SetField(value, 0, 0);
    return true;
  }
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
  bool SetValue(size_t index, float value) override {
    if (index == 0) {
      chip_.SetField({value, 0, 0});
    } else {
      chip_.SetTemperature(value);
    }
    return true;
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
  bool SetValue(size_t, float value) override {
    gpio_->SetLevel("hall", value >= 0.5f ? 0 : 1);
    return true;
  }

 private:
  refcount::reffed_ptr<OrvSimGpioController> gpio_ =
      OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::vector<std::string>{"hall"}, std::vector<uint32_t>{});
};

// The polled output registers hold 16-bit words in the units of the 20-bit FIFO readings (16384
// per g), so about +-2 g and +-4.4 rad/s: a value beyond them is not one the chip can show.
class Icm45631Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x68, &chip_);
    fixture->AddI2cChip("i2c5", 0x69, &foreign_);
  }
  bool SetValue(size_t index, float value) override {
    const double raw = index == 0   ? value / icm45631::Icm45631Sensor::kAccelScale
                       : index == 1 ? value / icm45631::Icm45631Sensor::kGyroScale
                       : index == 2 ? (value - icm45631::Icm45631Sensor::kTempOffset) / icm45631::Icm45631Sensor::kTempScale
                                    : 1e9;
    if (std::fabs(raw) > 32767) {
      return false;
    }
    const auto word = static_cast<int16_t>(std::lround(raw));
    accel_[0] = index == 0 ? word : accel_[0];
    gyro_[0] = index == 1 ? word : gyro_[0];
    temp_ = index == 2 ? word : temp_;
    chip_.SetOutputs(accel_, gyro_, temp_);
    return true;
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
    chip_.Play([](uint64_t) { return OrvSimTcs3410::Light{10000, 4000, 6000, 1800}; },
               [](uint64_t, uint32_t k) { return static_cast<int32_t>(k % 7); });
    ticker_ = std::make_unique<OrvSimPacer>(1'000'000, [this] { chip_.Advance(OrvGetCurrentTimeNs()); });
  }
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x29, &chip_);
    fixture->AddI2cChip("i2c5", 0x2A, &foreign_);
    fixture->ConnectLine(&chip_, test::DriverTest::kFirstLine);
  }
  bool PoweredDown() override { return chip_.Peek(OrvSimTcs3410::kRegEnable) == 0; }

 private:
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

// The light's lux follows the gains and window the driver picks: the tcs3720's own test checks it.
class Tcs3720Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x29, &chip_);
    fixture->AddI2cChip("i2c5", 0x2A, &foreign_);
  }
  bool PoweredDown() override { return chip_.Peek(OrvSimTcs3720::kRegEnable) == 0; }

 private:
  OrvSimTcs3720 chip_;
  OrvSimTcs3720 foreign_{{0x01, 0x82, 0x0C}};
};

// The chip measures in time at the VSYNC frequency the driver sets; its line is one no platform
// delivers, so the sensors' timers run the interrupt's work. The tmd3733's own test checks lux and
// proximity.
class Tmd3733Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x39, &chip_);
    fixture->AddI2cChip("i2c5", 0x3A, &foreign_);
  }
  bool PoweredDown() override { return chip_.Peek(OrvSimTmd3733::kRegEnable) == 0; }

 private:
  OrvSimTmd3733 chip_;
  OrvSimTmd3733 foreign_{{0x07, 0x12, 0x89}};
};

// The TMD3719's temperature follows the raw value the model gives; its light and proximity are
// the driver's own test's.
class Tmd3719Models : public ChipModels {
 public:
  void Install(test::DriverTest* fixture) override {
    fixture->AddI2cChip("i2c5", 0x49, &chip_);
    fixture->AddI2cChip("i2c5", 0x4A, &foreign_);
  }
  bool SetValue(size_t index, float value) override {
    if (index != 4) {
      return false;
    }
    chip_.SetTemperatureRaw(static_cast<uint16_t>(std::lround((292.5 - value) * 1024.0 / 750.0)));
    return true;
  }
  bool PoweredDown() override { return chip_.Peek(OrvSimTmd3719::kRegEnable) == 0; }

 private:
  OrvSimTmd3719 chip_;
  OrvSimTmd3719 foreign_{{0x03, 0x13, 0x41}};
};

// The tcs3701 is polled: a steady scene in the middle of the gain's range, and a proximity count
// between the thresholds. Its lux follows the gain it picks, and proximity reports only near or
// far: its own test checks them.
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
  bool Produce(size_t) override { return fixture_->RaiseLine(test::DriverTest::kFirstLine, OrvGetCurrentOrvTimestamp()) > 0; }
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
  bool SetValue(size_t, float value) override {
    chip_.SetTemperatures(35.0, value);
    return true;
  }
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
  bool PoweredDown() override { return !chip_.EngineRunning() && !pdm_.Capturing(); }

 private:
  OrvSimVd6282 chip_;
  OrvSimVd6282 foreign_{0x71};
  OrvSimPdm pdm_{3};
};

constexpr int64_t kNoMax = std::numeric_limits<int64_t>::max();
#define BMI160_SPI "bus_name=spi0\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\n"
#define LSM6DSR_PROPS \
  "intr_id=0\ntrigger_type=2\nmd_threshold_m_per_s_sq=1.2264\nmd_window_ms=20\nsd_window_ms=5000\n"
#define LSM6DSR_I2C(addr) "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=" addr "\n" LSM6DSR_PROPS
#define I2C5 "bus_name=i2c5\nbus_freq_hz=400000\n"
#define LSM6DSV_I2C(addr) I2C5 "bus_addr=" addr "\nmd_threshold_m_per_s_sq=1.0\nsd_window_ms=5000\n"
// Interrupt line 30 is not delivered: the magnetometer's and the switch's timers stand in.
#define LIS2MDL_I2C I2C5 "intr_id=30\n"
#define SX932X_NODE(addr) "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=" addr "\nintr_id=6\nprox_threshold23=40\n"
#define MLX90632_NODE(addr) "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=" addr "\n"
// On a line the fixture's GPIO controller does not deliver: the sensors sample on their timers.
#define ICM45631_I2C "bus_name=i2c5\nbus_freq_hz=400000\nintr_id=60\ntrigger_type=2\n"
#define ICM45631_CHILDREN                                                                            \
  "+/dev/icm45631/0/accel\n+/dev/icm45631/0/gyro\n+/dev/icm45631/0/temp\n+/dev/icm45631/0/motion_detect\n" \
  "+/dev/icm45631/0/stationary_detect\n+/dev/icm45631/0/freefall_detect\n"
// Rounds of 5 ms: a lux every 10 ms.
#define TCS3410_CHILDREN                                                                                       \
  "+/dev/tcs3410/0/als\ngain=10\nsample_time=100\nals_nr_samples=36\nlux_coeff=50\nred_coeffs=0.861 -1.37 " \
  "0.461\ngreen_coeffs=2.004 -1.197 -0.186\nblue_coeffs=0.132 -0.659 0.778\nclear_coeffs=-1.895 1.808 "      \
  "0.199\nwide_coeffs=0.671 0.015 -0.051\nir_compensate_ratio_low=0.078\nir_compensate_ratio_high=0.131\n"   \
  "+/dev/tcs3410/0/color\nct_coeffs=1568 4269 2818\n+/dev/tcs3410/0/flicker\nfd_nr_samples=36\n"
#define TCS3410_BUS "bus_name=i2c5\nbus_freq_hz=400000\nintr_id=5\n"
#define VD6282_BUS "bus_name=i2c5\nbus_freq_hz=400000\npdm_id=3\npcm_rate_hz=8000\n"
#define ECHO_TOUCH_NODE \
  "bus_name=spi1\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\ncs_gpio=1\nintr_id=5\nintr_type=1\ngesture_type=4\n"
#define TOUCH_NODE                                                                                     \
  "bus_name=spi1\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\ncs_gpio=1\nintr_id=5\nintr_type=1\n" \
  "panel_height_pixel=2400\npanel_height_mm=150\n"                                                   \
  "single_press_motion_tolerance=30\nsingle_press_max_touch_size=400\nsingle_tap_min_frame_count=2\n"  \
  "single_tap_max_frame_count=20\nsingle_tap_min_x=0\nsingle_tap_max_x=1080\nsingle_tap_min_y=0\n"     \
  "single_tap_max_y=2400\nlong_press_min_x=100\nlong_press_max_x=980\nlong_press_min_y=1200\n"         \
  "long_press_max_y=2200\nlong_press_min_frame_count=30\nlong_press_motion_tolerance_inner=20\n"       \
  "long_press_max_touch_size=600\nlong_press_marginal_min_x=40\nlong_press_marginal_max_x=1040\n"      \
  "long_press_marginal_min_y=1100\nlong_press_marginal_max_y=2300\nlong_press_monitor_channel_min_tx=4\n" \
  "long_press_monitor_channel_max_tx=28\nlong_press_monitor_channel_min_rx=10\n"                       \
  "long_press_monitor_channel_max_rx=50\nlong_press_min_node_count=6\nlong_press_motion_tolerance_outer=60\n"
// The tmd3733's "als" and "prox" children, and a line no platform delivers.
#define TMD3733_BUS "bus_name=i2c5\nbus_freq_hz=400000\n"
#define TMD3733_CHILDREN                                                                             \
  "intr_id=30\n+/dev/tmd3733/0/als\nlux_scale=0.25\nc_coef=1\nr_coef=0\ng_coef=0\nb_coef=0\n"    \
  "itime_table_brightness=1023\nitime_table=3000000\nmax_gain_table=12\nfast_filter_size=2\n"       \
  "slow_filter_size=4\naod_fast_filter_size=3\naod_slow_filter_size=3\n+/dev/tmd3733/0/prox\n"      \
  "vcsel_ma=10\ngain1=8\ngain2=2.5\npulse_count=1\npulse_len_us=476\nfilter_len=1\nskip_count=0\n"  \
  "pdata_scale=1\nfar_threshold=100\nnear_threshold=200\n"
// The chip's "als" child in the same script: its addition probes the node again if the node's own
// addition was probed before the child came.
#define TCS3720_ALS                                                                                  \
  "+/dev/tcs3720/0/als\nlux_scale=0.25\nc_coef=1\nr_coef=0\ng_coef=0\nb_coef=0\n"                     \
  "itime_table_brightness=1023\nitime_table=3000000\nmax_gain_table=12\nfast_filter_size=2\n"          \
  "slow_filter_size=4\naod_fast_filter_size=3\naod_slow_filter_size=3\nclear_gain9_ratio=2\n"

// The TMD3719's children, all required properties given.
#define TMD3719_CHILDREN                                                                               \
  "anti_aliasing=1\n+/dev/tmd3719/0/als\nlux_scale=0.05\nc_coef=1\nr_coef=0\ng_coef=0\nb_coef=0\n"        \
  "fast_filter_size=2\nslow_filter_size=4\naod_fast_filter_size=3\naod_slow_filter_size=3\n"             \
  "itime_table_brightness=1023\nitime_table=25000000\nmax_gain_table=11\nmax_lux=60000\n"               \
  "+/dev/tmd3719/0/prox\nvcsel_ma=5\nburst_delay_aod=10\ngain0=4\ngain1=4\nhxtalk=0\npulse_count=16\n" \
  "pd0_far_threshold=150\npd1_far_threshold=150\npd0_near_threshold=300\npd1_near_threshold=300\n"        \
  "pulse_len_us=32\nfilter_len=2\nskip_count=0\npdata0_scale=1\npdata1_scale=1\nhp_gain0=8\nhp_gain1=8\n" \
  "hp_pulse_len_us=64\nhp_filter_len=4\nhp_skip_count=1\nhp_pdata0_scale=0.5\nhp_pdata1_scale=0.5\n"

// The tcs3701's children in the same script, as the tcs3720's.
#define TCS3701_CHILDREN                                                                             \
  "+/dev/tcs3701/0/als\nlux_scale=0.01\nc_coef=1\nr_coef=0\ng_coef=0\nb_coef=0\nfast_filter_size=2\n" \
  "slow_filter_size=4\naod_fast_filter_size=2\naod_slow_filter_size=4\n"                               \
  "itime_table_brightness=29 123 205 287 2047\nitime_table=2291670 1741670 1188890 636110 266670\n"      \
  "+/dev/tcs3701/0/prox\nfar=400\nnear=800\n"

const DriverRow kDrivers[] = {
    {"Counter",
     {&CounterDeviceMgr::Init, &CounterDeviceMgr::Deinit},
     "/dev/counter/0",
     "",
     "",
     "",
     {{CounterSensor::kType, "Counter Sensor", "Brenta", 16777216.0f, 1.0f, 500'000, 2'000'000'000, 1}},
     [] { return std::make_unique<ChipModels>(); }},
    {"Tmd2725",
     {&Tmd2725DeviceMgr::Init, &Tmd2725DeviceMgr::Deinit},
     "/dev/tmd2725/0",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x29\n",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x30\n",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x2A\n",
     {{Tmd2725Prox::kType, "TMD2725 proximity sensor", "Unknown", 255.0f, 0.0f, 0, kNoMax, 1}},
     [] { return std::make_unique<Tmd2725Models>(); }},
    {"Bmi160",
     {&Bmi160DeviceMgr::Init, &Bmi160DeviceMgr::Deinit},
     "/dev/bmi160/0",
     BMI160_SPI "cs_gpio=1\n",
     BMI160_SPI "cs_gpio=4\n",
     BMI160_SPI "cs_gpio=3\n",
     {{Bmi160Accel::kType, "BMI160 accelerometer", "Unknown", 156.9064f, 0.0047884034f, 1'250'000, 80'000'000, 3},
      {Bmi160Gyro::kType, "BMI160 gyroscope", "Unknown", 34.906555f, 0.0010652635f, 1'250'000, 40'000'000, 3}},
     [] { return std::make_unique<Bmi160Models>(); }},
    {"Lsm6dsr",
     {&Lsm6dsrDeviceMgr::Init, &Lsm6dsrDeviceMgr::Deinit},
     "/dev/lsm6dsr/0",
     LSM6DSR_I2C("0x6A") "+/dev/lsm6dsr/0/accel\n+/dev/lsm6dsr/0/gyro\n+/dev/lsm6dsr/0/temp\n",
     LSM6DSR_I2C("0x6C"),
     LSM6DSR_I2C("0x6B"),
     {{Lsm6dsrAccel::kType, "LSM6DSR Accelerometer", "STMicro", 156.9064f, 0.0047856453f, 300300, 76923076, 3},
      {Lsm6dsrGyro::kType, "LSM6DSR Gyroscope", "STMicro", 34.906586f, 0.0012217305f, 602409, 76923076, 3},
      {Lsm6dsrTemp::kType, "LSM6DSR Temperature", "STMicro", 85.0f, 0.00390625f, 19230769, 76923076, 1}},
     [] { return std::make_unique<Lsm6dsrModels>(); }},
    {"Lsm6dsv",
     {&lsm6dsv::Lsm6dsvDeviceMgr::Init, &lsm6dsv::Lsm6dsvDeviceMgr::Deinit},
     "/dev/lsm6dsv/0",
     LSM6DSV_I2C("0x6A") "+/dev/lsm6dsv/0/accel\n+/dev/lsm6dsv/0/gyro\n+/dev/lsm6dsv/0/temp\n",
     LSM6DSV_I2C("0x6C"),
     LSM6DSV_I2C("0x6B"),
     {{lsm6dsv::Lsm6dsvAccel::kType, "LSM6DSV Accelerometer", "STMicro", 156.9064f, 0.0047856453f, 260416, 66666666, 3},
      {lsm6dsv::Lsm6dsvGyro::kType, "LSM6DSV Gyroscope", "STMicro", 34.906586f, 0.0012217305f, 520833, 66666666, 3},
      {lsm6dsv::Lsm6dsvTemp::kType, "LSM6DSV Temperature", "STMicro", 85.0f, 0.00390625f, 16666666, 66666666, 1}},
     [] { return std::make_unique<Lsm6dsvModels>(); }},
    {"Bmp380",
     {&Bmp380DeviceMgr::Init, &Bmp380DeviceMgr::Deinit},
     "/dev/bmp380/0",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x76\n",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x75\n",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x77\n",
     {{Bmp380Baro::kType, "BMP380 Pressure Sensor", "Bosch", 1250.0f, 0.0066f, 5'000'000, 655'360'000'000, 1},
      {Bmp380Temp::kType, "BMP380 Temperature", "Bosch", 85.0f, 0.005f, 5'000'000, 655'360'000'000, 1}},
     [] { return std::make_unique<Bmp380Models>(); }},
    {"Spl07003",
     {&spl07003::Spl07003DeviceMgr::Init, &spl07003::Spl07003DeviceMgr::Deinit},
     "/dev/spl07003/0",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x77\n",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x79\n",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x78\n",
     {{spl07003::Spl07003Baro::kType, "SPL07003 Barometer", "Goermicro", 1100.0f, 1.2715658e-7f, 40'000'000, 40'000'000, 1},
      {spl07003::Spl07003Temp::kType, "SPL07003 Temperature", "Goermicro", 85.0f, 1.0f / 524288.0f, 40'000'000,
       40'000'000, 1}},
     [] { return std::make_unique<Spl07003Models>(); }},
    {"Icp10101",
     {&icp10101::DeviceMgr::Init, &icp10101::DeviceMgr::Deinit},
     "/dev/icp10101/0",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x63\n",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x65\n",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x64\n",
     {{icp10101::BaroSensor::kType, "ICP10101 Pressure Sensor", "InvenSense", 1100.0f, 0.0001f, 20'000'000,
       10'000'000'000, 1},
      {icp10101::TempSensor::kType, "ICP10101 Temperature", "InvenSense", 65.0f, 0.01f, 20'000'000, 10'000'000'000,
       1}},
     [] { return std::make_unique<Icp10101Models>(); }},
    {"Icp20100",
     {&icp20100::DeviceMgr::Init, &icp20100::DeviceMgr::Deinit},
     "/dev/icp20100/0",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x63\n",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x65\n",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x64\n",
     {{icp20100::BaroSensor::kType, "ICP20100 Pressure Sensor", "InvenSense", 1100.0f, 0.0001f, 8'460'000,
       1'000'000'000, 1},
      {icp20100::TempSensor::kType, "ICP20100 Temperature", "InvenSense", 85.0f, 0.01f, 8'460'000, 1'000'000'000, 1}},
     [] { return std::make_unique<Icp20100Models>(); }},
    {"Mmc5616",
     {&mmc5616::Mmc5616DeviceMgr::Init, &mmc5616::Mmc5616DeviceMgr::Deinit},
     "/dev/mmc5616/0",
     I2C5 "bus_addr=0x30\n+/dev/mmc5616/0/mag\n",
     I2C5 "bus_addr=0x31\n",
     I2C5 "bus_addr=0x32\n",
     {{OrvMmcMag::kType, "MMC5616 Magnetometer", "MEMSIC", 3198.1567f, 0.0976f, 10'000'000, 100'000'000, 3}},
     [] { return std::make_unique<MmcModels>(OrvSimMmc::kMmc5616Id, OrvSimMmc::kMmc56x3xId); }},
    {"Mmc56x3x",
     {&Mmc56x3xDeviceMgr::Init, &Mmc56x3xDeviceMgr::Deinit},
     "/dev/mmc56x3x/0",
     I2C5 "bus_addr=0x30\n+/dev/mmc56x3x/0/mag\n",
     I2C5 "bus_addr=0x31\n",
     I2C5 "bus_addr=0x32\n",
     {{OrvMmcMag::kType, "MMC56X3X Magnetometer", "MEMSIC", 3198.1567f, 0.0976f, 10'000'000, 100'000'000, 3}},
     [] { return std::make_unique<MmcModels>(OrvSimMmc::kMmc56x3xId, OrvSimMmc::kMmc5616Id); }},
    {"Lis2mdl",
     {&Lis2mdlDeviceMgr::Init, &Lis2mdlDeviceMgr::Deinit},
     "/dev/lis2mdl/0",
     LIS2MDL_I2C "bus_addr=0x1E\n+/dev/lis2mdl/0/mag\n+/dev/lis2mdl/0/temp\n",
     LIS2MDL_I2C "bus_addr=0x1F\n",
     LIS2MDL_I2C "bus_addr=0x1D\n",
     {{Lis2mdlMag::kType, "LIS2MDL Magnetometer", "STMicro", 4915.2f, 0.15f, 10'000'000, 100'000'000, 3},
      {Lis2mdlTemp::kType, "LIS2MDL Temperature", "STMicro", 85.0f, 0.125f, 10'000'000, 100'000'000, 1}},
     [] { return std::make_unique<Lis2mdlModels>(); }},
    {"Drv5032",
     {&Drv5032DeviceMgr::Init, &Drv5032DeviceMgr::Deinit},
     "/dev/drv5032/0",
     "intr_id=30\ngpio_id=hall\n",
     "intr_id=-1\ngpio_id=hall\n",
     "intr_id=30\ngpio_id=nopin\n",
     {{Drv5032Sensor::kType, "DRV5032 Hall Effect Sensor", "Texas Instruments", 1.0f, 1.0f, 0, 1'000'000'000, 1}},
     [] { return std::make_unique<Drv5032Models>(); }},
    {"Icm45631",
     {&icm45631::Icm45631DeviceMgr::Init, &icm45631::Icm45631DeviceMgr::Deinit},
     "/dev/icm45631/0",
     ICM45631_I2C "bus_addr=0x68\n" ICM45631_CHILDREN,
     ICM45631_I2C "bus_addr=0x6A\n",
     ICM45631_I2C "bus_addr=0x69\n",
     {{icm45631::Icm45631Accel::kType, "ICM45631 Accelerometer", "Invensense", 156.9064f, 0.0005985504f, 312500,
       83333333, 3},
      {icm45631::Icm45631Gyro::kType, "ICM45631 Gyroscope", "Invensense", 34.906586f, 0.00013323124f, 312500, 83333333,
       3},
      {icm45631::Icm45631Temp::kType, "ICM45631 Temperature", "Invensense", 85.0f, 0.0078125f, 20000000, 83333333, 1},
      {icm45631::Icm45631MD::kType, "ICM45631 Motion Detect", "Invensense", 1.0f, 0.0f, 0, kNoMax, 1, true},
      {icm45631::Icm45631SD::kType, "ICM45631 Stationary Detect", "Invensense", 1.0f, 0.0f, 0, kNoMax, 1, true},
      {icm45631::Icm45631FF::kType, "ICM45631 FreeFall Detect", "Invensense", 1.0f, 0.0f, 0, kNoMax, 1, true}},
     [] { return std::make_unique<Icm45631Models>(); }},
    {"Tcs3410",
     {&tcs3410::Tcs3410DeviceMgr::Init, &tcs3410::Tcs3410DeviceMgr::Deinit},
     "/dev/tcs3410/0",
     TCS3410_BUS "bus_addr=0x29\n" TCS3410_CHILDREN,
     TCS3410_BUS "bus_addr=0x30\n",
     TCS3410_BUS "bus_addr=0x2A\n",
     {{tcs3410::AmbientLightSensor::kType, "TCS3410 Ambient Light", "AMS", 1e6f, 0.01f, 100'000'000, 100'000'000, 8},
      {tcs3410::ColorSensor::kType, "TCS3410 Color", "AMS", 1e6f, 0.01f, 100'000'000, 100'000'000, 8},
      {tcs3410::FlickerSensor::kType, "TCS3410 Flicker", "AMS", 65535.0f, 0.0f, 15'000'000, 15'000'000, 0}},
     [] { return std::make_unique<Tcs3410Models>(); }},
    {"Gtx",
     {&wvd_gtx::DeviceMgr::Init, &wvd_gtx::DeviceMgr::Deinit},
     "/dev/gtx/0",
     TOUCH_NODE "gesture_type=3\n",
     "",
     "",
     {{touch::GestureTap::kType, "Touch Single Tap Sensor", "Brenta", 1.0f, 1.0f, -1, 0, 6},
      {touch::GestureLPTW::kType, "Touch Long Press Sensor", "Brenta", 1.0f, 1.0f, -1, 0, 6}},
     [] { return std::make_unique<GtxModels>(); },
     true},
    {"Gt9895",
     {&gt9895::DeviceMgr::Init, &gt9895::DeviceMgr::Deinit},
     "/dev/gt9895/0",
     TOUCH_NODE "gesture_type=2\n",
     "",
     "",
     {{gt9895::GestureGeneric::kType, "GT9895 Touch Gesture Sensor", "Goodix", 1.0f, 1.0f, -1, 0, 6}},
     [] { return std::make_unique<GtxModels>(); },
     true},
    {"Fst2",
     {&fst2::DeviceMgr::Init, &fst2::DeviceMgr::Deinit},
     "/dev/fst2/0",
     ECHO_TOUCH_NODE,
     "",
     "",
     {{fst2::GestureGeneric::kType, "FST2 Touch Gesture Sensor", "STMicro", 1.0f, 1.0f, -1, 0, 6},
      {fst2::GestureLPTW::kType, "FST2 Touch Long Press", "STMicro", 1.0f, 1.0f, -1, 0, 6}},
     [] { return std::make_unique<TouchModels<OrvSimFst2>>(); },
     true},
    {"Ftm5",
     {&ftm5::DeviceMgr::Init, &ftm5::DeviceMgr::Deinit},
     "/dev/ftm5/0",
     ECHO_TOUCH_NODE,
     "",
     "",
     {{ftm5::GestureGeneric::kType, "FTM5 Touch Gesture Sensor", "STMicro", 1.0f, 1.0f, -1, 0, 6},
      {ftm5::GestureLPTW::kType, "FTM5 Touch Long Press", "STMicro", 1.0f, 1.0f, -1, 0, 6}},
     [] { return std::make_unique<TouchModels<OrvSimFtm5>>(); },
     true},
    {"S6sy79x",
     {&s6sy79x::DeviceMgr::Init, &s6sy79x::DeviceMgr::Deinit},
     "/dev/s6sy79x/0",
     ECHO_TOUCH_NODE,
     "",
     "",
     {{s6sy79x::GestureGeneric::kType, "S6SY79X Touch Gesture Sensor", "Samsung", 1.0f, 1.0f, -1, 0, 6},
      {s6sy79x::GestureLPTW::kType, "S6SY79X Touch Long Press", "Samsung", 1.0f, 1.0f, -1, 0, 6}},
     [] { return std::make_unique<TouchModels<OrvSimS6sy79x>>(); },
     true},
    {"S3908Generic",
     {&wvd_s3908::DeviceMgr::Init, &wvd_s3908::DeviceMgr::Deinit},
     "/dev/s3908/0",
     TOUCH_NODE "gesture_type=3\n",
     "",
     "",
     {{touch::GestureTap::kType, "Touch Single Tap Sensor", "Brenta", 1.0f, 1.0f, -1, 0, 6},
      {touch::GestureLPTW::kType, "Touch Long Press Sensor", "Brenta", 1.0f, 1.0f, -1, 0, 6}},
     [] { return std::make_unique<TouchModels<OrvSimS3908>>(); },
     true},
    {"S3908",
     {&s3908::S3908DeviceMgr::Init, &s3908::S3908DeviceMgr::Deinit},
     "/dev/s3908/0",
     TOUCH_NODE "gesture_type=4\npixels_per_mm=3\n",
     "",
     "",
     {{s3908::GestureGeneric::kType, "S3908 Touch Gesture Sensor", "Synaptics", 1.0f, 1.0f, -1, 0, 6},
      {s3908::GestureLPTW::kType, "S3908 Touch Long Press", "Synaptics", 1.0f, 1.0f, -1, 0, 6}},
     [] { return std::make_unique<TouchModels<OrvSimS3908>>(); },
     true},
    {"Ft3658",
     {&ft3658::DeviceMgr::Init, &ft3658::DeviceMgr::Deinit},
     "/dev/ft3658/0",
     TOUCH_NODE "gesture_type=4\nmm2px=3\n",
     "",
     "",
     {{ft3658::GestureGeneric::kType, "FT3658 Touch Gesture Sensor", "Focaltech", 1.0f, 1.0f, -1, 0, 6},
      {ft3658::GestureLPTW::kType, "FT3658 Touch Long Press", "Focaltech", 1.0f, 1.0f, -1, 0, 6}},
     [] { return std::make_unique<TouchModels<OrvSimFt3658>>(); },
     true},
    {"CameraVsync",
     {&CameraVsyncDeviceMgr::Init, &CameraVsyncDeviceMgr::Deinit},
     "/dev/camera_vsync/0",
     "intr_id=5\nintr_trigger_type=1\n",
     "",
     "",
     {{CameraVsyncSensor::kType, "Camera V-Sync 0", "Brenta", std::numeric_limits<float>::max(), 0.0f, 16'666'666,
       1'000'000'000, 2}},
     [] { return std::make_unique<CameraVsyncModels>(); },
     true},
    {"Sx932x",
     {&sx932x::DeviceMgr::Init, &sx932x::DeviceMgr::Deinit},
     "/dev/sx932x/0",
     SX932X_NODE("0x28") "+/dev/sx932x/0/ph1\npriority=0\n+/dev/sx932x/0/ph2\npriority=1\n",
     SX932X_NODE("0x2B"),
     SX932X_NODE("0x2C"),
     {{sx932x::SarSensor::kType, "SX932X SAR Sensor Phase 1", "Semtech", 1.0f, 1.0f, 0, 1'000'000'000, 5, false, 0},
      {sx932x::SarSensor::kType, "SX932X SAR Sensor Phase 2", "Semtech", 1.0f, 1.0f, 0, 1'000'000'000, 5, false, 1}},
     [] { return std::make_unique<Sx932xModels>(); },
     true},
    {"Mlx90632",
     {&mlx90632::DeviceMgr::Init, &mlx90632::DeviceMgr::Deinit},
     "/dev/mlx90632/0",
     MLX90632_NODE("0x3A") "+/dev/mlx90632/0/temp\n+/dev/mlx90632/0/ext_temp\n",
     MLX90632_NODE("0x3B"),
     MLX90632_NODE("0x3C"),
     {{mlx90632::TemperatureSensor::kType, "MLX90632 FIR Temperature", "Melexis", 42.0f, 0.01f, 15'625'000, 15'625'000, 6},
      {mlx90632::ExtendedTemperatureSensor::kType, "MLX90632 FIR Extended Temperature", "Melexis", 200.0f, 0.02f,
       50'000'000, 50'000'000, 6}},
     [] { return std::make_unique<Mlx90632Models>(); }},
    {"Vd6282",
     {&Vd6282DeviceMgr::Init, &Vd6282DeviceMgr::Deinit},
     "/dev/vd6282/0",
     VD6282_BUS "bus_addr=0x20\n+/dev/vd6282/0/rls\nlux_scale=1.0\n",
     VD6282_BUS "bus_addr=0x22\n",
     VD6282_BUS "bus_addr=0x21\n",
     {{Vd6282SpectralSensor::kType, "VD6282 Spectral Sensor", "STMicro", 65535.0f, 0.0f, 16'000'000, 409'600'000, 14},
      {Vd6282FlickerSensor::kType, "VD6282 Flicker Sensor", "STMicro", 65535.0f, 0.0f, 38'200'000, 1'000'000'000, 1},
      {Vd6282RearLightSensor::kType, "VD6282 Rear Light Sensor", "STMicro", 1'000'000.0f, 0.0f, 16'000'000,
       409'600'000, 1}},
     [] { return std::make_unique<Vd6282Models>(); }},
    {"Tcs3720",
     {&tcs3720::DeviceMgr::Init, &tcs3720::DeviceMgr::Deinit},
     "/dev/tcs3720/0",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x29\n" TCS3720_ALS,
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x31\n",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x2A\n",
     {{tcs3720::AmbientLightSensor::kType, "TCS3720 Ambient Light", "AMS", 1'000'000.0f, 0.01f, 0, kNoMax, 16}},
     [] { return std::make_unique<Tcs3720Models>(); }},
    {"Tmd3733",
     {&tmd3733::DeviceMgr::Init, &tmd3733::DeviceMgr::Deinit},
     "/dev/tmd3733/0",
     TMD3733_BUS "bus_addr=0x39\n" TMD3733_CHILDREN,
     TMD3733_BUS "bus_addr=0x3B\n",
     TMD3733_BUS "bus_addr=0x3A\n",
     {{tmd3733::AmbientLightSensor::kType, "TMD3733 Ambient Light", "AMS", 1'000'000.0f, 0.01f, 0, kNoMax, 16},
      {tmd3733::ProximitySensor::kType, "TMD3733 Proximity", "AMS", 5.0f, 1.0f, 10'000'000, kNoMax, 16},
      {tmd3733::AlspFusionInfoSensor::kType, "ALSP Fusion Info", "Brenta", 1'000'000.0f, 1.0f, 10'000'000,
       100'000'000, 8}},
     [] { return std::make_unique<Tmd3733Models>(); }},
    {"Tmd3719",
     {&tmd3719::DeviceMgr::Init, &tmd3719::DeviceMgr::Deinit},
     "/dev/tmd3719/0",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x49\n" TMD3719_CHILDREN,
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x4B\n",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x4A\n",
     {{tmd3719::AmbientLightSensor::kType, "TMD3719 Ambient Light", "AMS", 1'000'000.0f, 0.01f, 16'666'666,
       1'000'000'000, 15},
      {tmd3719::AmbientLightRawSensor::kType, "TMD3719 Ambient Light Raw", "AMS", 1'000'000.0f, 0.01f, 16'666'666,
       1'000'000'000, 15},
      {tmd3719::ProximitySensor::kType, "TMD3719 Proximity", "AMS", 5.0f, 1.0f, 25'000'000, 1'000'000'000, 15},
      {tmd3719::AlspFusionInfoSensor::kType, "ALSP Fusion Info", "Brenta", 1'000'000.0f, 1.0f, 250'000'000,
       1'000'000'000, 8},
      {tmd3719::TemperatureSensor::kType, "TMD3719 Temperature", "AMS", 292.5f, 0.7f, 250'000'000, kNoMax, 1}},
     [] { return std::make_unique<Tmd3719Models>(); }},
    {"Tcs3701",
     {&Tcs3701DeviceMgr::Init, &Tcs3701DeviceMgr::Deinit},
     "/dev/tcs3701/0",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x39\n" TCS3701_CHILDREN,
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x31\n",
     "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x3A\n",
     {{Tcs3701AmbientLightSensor::kType, "TCS3701 Ambient Light", "AMS", 1'000'000.0f, 0.01f, 8'333'333,
       1'000'000'000, 13},
      {Tcs3701AmbientLightRawSensor::kType, "TCS3701 Ambient Light Raw", "AMS", 1'000'000.0f, 0.01f, 8'333'333,
       1'000'000'000, 13},
      {Tcs3701ProximitySensor::kType, "TCS3701 Proximity", "AMS", 5.0f, 1.0f, 16'666'666, 1'000'000'000, 3}},
     [] { return std::make_unique<Tcs3701Models>(); }},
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

TEST_P(GenericDriverTest, AnAbsentOrForeignChipLeavesNoDevice) {
  if (row_.absent_props[0] == '\0') {
    GTEST_SKIP() << "no chip to be absent";
  }
  std::string node = row_.node;
  node = node.substr(0, node.rfind('/') + 1);
  AddChild(node + "absent", row_.absent_props);
  AddChild(node + "foreign", row_.foreign_props);
  EXPECT_EQ(ListedOfRow(), 0u);
  // The good chip next to them is kept.
  AddRowChild();
  EXPECT_EQ(ListedOfRow(), row_.sensors.size());
}

TEST_P(GenericDriverTest, AValueSetInTheChipModelArrivesScaled) {
  AddRowChild();
  bool any = false;
  for (size_t i = 0; i < row_.sensors.size(); i++) {
    const SensorRow& s = row_.sensors[i];
    SCOPED_TRACE(s.name);
    // A value within the range, on the sensor's steps.
    const float value = s.resolution > 0 ? std::round(0.3f * s.max_range / s.resolution) * s.resolution
                                         : std::round(0.3f * s.max_range);
    if (!models_->SetValue(i, value)) {
      continue;
    }
    any = true;
    test::SensorStream* stream = StreamOf(s);
    ASSERT_EQ(stream->started(), kOrvErrNone);
    ASSERT_TRUE(stream->WaitFor(3));
    std::vector<test::StreamSample> got = stream->Take();
    stream->Stop();
    for (const test::StreamSample& g : got) {
      EXPECT_NEAR(g.value, value, std::max(s.resolution, 1e-6f)) << g.timestamp_ns;
    }
  }
  if (!any) {
    GTEST_SKIP() << "no value the test sets";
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

INSTANTIATE_TEST_SUITE_P(Drivers, GenericDriverTest, ::testing::Range<size_t>(0, std::size(kDrivers)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kDrivers[info.param].name; });

}  // namespace
}  // namespace orv
