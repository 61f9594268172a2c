// The MLX90632 driver beyond the generic driver test: its CRC, read ranges and temperature
// algorithms; the product codes it takes; the EEPROM validation and the accuracy it gives; the
// chip's modes as its sensors start and stop; failed reads; and temperatures at a client over the
// stand-in channels.
#include "drivers/misc/mlx90632_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sim/orv_sim_mlx90632.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/drivers/orv_remote_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using mlx90632::Constants;
using mlx90632::ExtendedTemperatureSensor;
using mlx90632::Measurement;
using mlx90632::Mlx90632Device;
using mlx90632::TemperatureSensor;

constexpr char kNode[] = "/dev/mlx90632/0";
#define MLX90632_AT(addr) "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=" addr "\n"
#define MLX90632_CHILDREN "+/dev/mlx90632/0/temp\n+/dev/mlx90632/0/ext_temp\n"

// The driver's constants of what a model's EEPROM holds.
Constants ConstantsOf(OrvSimMlx90632& chip) {
  uint8_t calibration[74];
  for (int i = 0; i < 37; i++) {
    const uint16_t word = chip.GetWord(static_cast<uint16_t>(0x240C + i));
    calibration[2 * i] = static_cast<uint8_t>(word >> 8);
    calibration[2 * i + 1] = static_cast<uint8_t>(word);
  }
  uint8_t customer[4];
  for (int i = 0; i < 2; i++) {
    const uint16_t word = chip.GetWord(static_cast<uint16_t>(0x2481 + i));
    customer[2 * i] = static_cast<uint8_t>(word >> 8);
    customer[2 * i + 1] = static_cast<uint8_t>(word);
  }
  Constants c{};
  Mlx90632Device::DecodeCalibration(calibration, &c);
  Mlx90632Device::DecodeCustomer(customer, &c);
  return c;
}

TEST(Mlx90632Algorithms, TheCrcIsCcittSixteenWithInitialValueZero) {
  const char check[] = "123456789";
  EXPECT_EQ(Mlx90632Device::CrcCcitt16(reinterpret_cast<const uint8_t*>(check), 9), 0x31C3);
  const uint8_t zeros[78] = {};
  EXPECT_EQ(Mlx90632Device::CrcCcitt16(zeros, 78), 0);
}

TEST(Mlx90632Algorithms, AReadOutsideTheChipsRegistersIsRefused) {
  struct Case {
    uint16_t addr;
    size_t len;
    bool buffer;
    OrvErr err;
    const char* log;
  };
  const Case cases[] = {
      {0x240C, 74, true, kOrvErrNone, nullptr},
      {0x2405, 7222, true, kOrvErrNone, nullptr},
      {0x4033, 16, true, kOrvErrNone, nullptr},
      {0x240C, 0, true, kOrvErrInvalidData, "MLX90632: Invalid read buffer or size."},
      {0x240C, 7223, true, kOrvErrInvalidData, "MLX90632: Invalid read buffer or size."},
      {0x240C, 2, false, kOrvErrInvalidData, "MLX90632: Invalid read buffer or size."},
      {0x2404, 2, true, kOrvErrInvalidData, "MLX90632: Invalid register address."},
      {0x403C, 2, true, kOrvErrInvalidData, "MLX90632: Invalid register address."},
      {0x403B, 4, true, kOrvErrInvalidData, "MLX90632: Invalid read register range: 16443/4"},
  };
  uint8_t buf[8];
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.addr) + "/" + std::to_string(c.len));
    test::LogCapture log;
    EXPECT_EQ(Mlx90632Device::CheckReadRange(c.addr, c.buffer ? buf : nullptr, c.len), c.err);
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log), 1);
    }
  }
}

// With S1 + S2 = 0 (so STO = 0) and Hb = 0 the object is at the die's temperature, TAdut.
TEST(Mlx90632Algorithms, WithoutAnObjectSignalTheObjectIsAtTheDiesTemperature) {
  OrvSimMlx90632 chip;
  const Constants c = ConstantsOf(chip);
  for (int16_t ambient_word : {int16_t{20000}, int16_t{25500}, int16_t{31000}}) {
    SCOPED_TRACE(ambient_word);
    const double a = ambient_word / 12.0;
    const double amb = a / (a * c.cal[Mlx90632Device::kGb] + 30000) * 524288.0;
    const double ta_dut = (amb - c.cal[Mlx90632Device::kEb]) / c.cal[Mlx90632Device::kEa] + 25.0;
    for (uint16_t cycle : {1, 2}) {
      const int16_t normal[6] = {700, -700, ambient_word, -300, 300, 30000};
      const Measurement m = Mlx90632Device::NormalTemperatures(c, normal, cycle);
      EXPECT_NEAR(m.object, ta_dut, 1e-9);
      EXPECT_EQ(m.raw[0], cycle == 1 ? 700.0f : -300.0f);
      EXPECT_EQ(m.raw[2], ambient_word);
      EXPECT_EQ(m.raw[3], 30000.0f);
    }
    // (X0 - X1 - X3 + X4) / 2 + X6 + X7 = 0.
    const int16_t extended[8] = {50, 100, ambient_word, 100, 50, 30000, 25, 25};
    EXPECT_NEAR(Mlx90632Device::ExtendedTemperatures(c, extended).object, ta_dut, 1e-9);
  }
}

// The model's words of a temperature, computed from its EEPROM, read back by the driver's
// algorithm within the rounding of the words.
TEST(Mlx90632Algorithms, TemperaturesRoundTripThroughTheChipsWords) {
  struct Case {
    double object;
    double ambient;
  };
  const Case cases[] = {{37.0, 25.0}, {20.0, 30.0}, {42.0, 0.0}, {-10.0, 20.0}, {150.0, 40.0}, {5.0, 60.0}};
  OrvSimMlx90632 chip;
  chip.SetCalibration({.hb = 0.5});
  const Constants c = ConstantsOf(chip);
  EXPECT_EQ(c.hb, 0.5);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.object) + " " + std::to_string(k.ambient));
    chip.SetTemperatures(k.object, k.ambient);
    const std::vector<int16_t> normal = chip.NormalWords();
    const std::vector<int16_t> extended = chip.ExtendedWords();
    const Measurement n = Mlx90632Device::NormalTemperatures(c, normal.data(), 2);
    const Measurement x = Mlx90632Device::ExtendedTemperatures(c, extended.data());
    EXPECT_NEAR(n.ambient, k.ambient, 0.01);
    EXPECT_NEAR(x.ambient, k.ambient, 0.01);
    EXPECT_NEAR(x.object, k.object, 0.02);
    // The normal range's object words run out of their 16 bits before 150 C.
    if (k.object < 100) {
      EXPECT_NEAR(n.object, k.object, 0.01);
    }
  }
}

class Mlx90632Test : public test::DriverTest {
 protected:
  Mlx90632Test() : DriverTest({{&mlx90632::DeviceMgr::Init, &mlx90632::DeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x3A, &chip_);
    chip_.SetTemperatures(36.6, 24.0);
  }

  void AddDevice() { AddChild(kNode, MLX90632_AT("0x3A") MLX90632_CHILDREN); }
  static refcount::reffed_ptr<OrvSensor> Sensor(OrvSensorType type) { return test::ListedSensor(type); }
  // `fn` with the device, on the driver's context.
  static void OnDevice(const std::function<void(Mlx90632Device&)>& fn) {
    refcount::reffed_ptr<OrvSensor> sensor = Sensor(TemperatureSensor::kType);
    ASSERT_TRUE(sensor);
    ASSERT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] {
      auto* device = static_cast<Mlx90632Device*>(static_cast<TemperatureSensor*>(sensor.get())->linked_device());
      ASSERT_NE(device, nullptr);
      fn(*device);
    }));
  }
  static uint32_t Accuracy() {
    uint32_t accuracy = 0;
    OnDevice([&](Mlx90632Device& d) { accuracy = d.accuracy(); });
    return accuracy;
  }
  // Whether the sensor has delivered a sample, asked on its worker after what runs there.
  static bool Sampled(OrvSensorType type) {
    bool sampled = false;
    refcount::reffed_ptr<OrvSensor> sensor = Sensor(type);
    EXPECT_TRUE(test::RunOnWorker(sensor->sampling_worker(), [&] { sampled = sensor->has_last_sample(); }));
    return sampled;
  }

  // A chip of `product` at `addr` on "i2c5", kept until the library goes.
  OrvSimMlx90632& AddChip(uint32_t addr, uint16_t product = OrvSimMlx90632::kProduct) {
    OrvSimMlx90632& chip = more_.emplace_back(product);
    chip.SetTemperatures(36.6, 24.0);
    AddI2cChip("i2c5", addr, &chip);
    return chip;
  }

  OrvSimMlx90632 chip_;
  std::deque<OrvSimMlx90632> more_;
};

TEST_F(Mlx90632Test, TheProductCodesOfTheChip) {
  struct Case {
    uint16_t code;
    const char* addr;
    bool present;
  };
  AddChip(0x3B, 0x0221);
  AddChip(0x3C, 0x0022);
  const Case cases[] = {{0x0021, "0x3A", true}, {0x0221, "0x3B", true}, {0x0022, "0x3C", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    test::LogCapture log;
    AddChild(kNode, std::string("bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=") + c.addr + "\n");
    char line[64];
    std::snprintf(line, sizeof(line), "MLX90632: Probed product code = 0x%04x.", c.code);
    // A chip of another product is asked once more.
    EXPECT_EQ(log.Count(line), c.present ? 1 : 2);
    EXPECT_EQ(log.Count("MLX90632: MLX90632 detected on bus."), c.present ? 1 : 0);
    EXPECT_EQ(Sensors().size(), c.present ? 2u : 0u);
    EXPECT_EQ(log.CountContaining("Failed to probe"), 0);
    RemoveChild(kNode);
  }
}

TEST_F(Mlx90632Test, TheEepromValidationGivesTheAccuracyOfEverySample) {
  struct Case {
    const char* what;
    std::function<void(OrvSimMlx90632&)> damage;
    const char* log;
    int times;
    uint32_t accuracy;
  };
  const Case cases[] = {
      {"sound", [](OrvSimMlx90632&) {}, "MLX90632: EEPROM validated successfully", 1, 4},
      {"damaged", [](OrvSimMlx90632& c) { c.CorruptCrc(true); }, "MLX90632: Invalid EEPROM CRC", 3, 1},
      {"unreadable", [](OrvSimMlx90632& c) { c.FailAddress(0x24D4, 3, kOrvErrIo); },
       "MLX90632: Failed to read EEPROM settings registers", 3, 1},
      {"read at the third try", [](OrvSimMlx90632& c) { c.FailAddress(0x24D4, 2, kOrvErrIo); },
       "MLX90632: EEPROM validated successfully", 1, 4},
      // Settings only logged: the CRC decides.
      {"no calibration flag", [](OrvSimMlx90632& c) { c.SetWord(0x24C0, 0); },
       "MLX90632: Device calibration not present", 1, 4},
      {"no CRC flag", [](OrvSimMlx90632& c) { c.SetWord(0x24C1, 0); }, "MLX90632: Device CRC not present", 1, 4},
      {"EE control", [](OrvSimMlx90632& c) { c.SetWord(0x24D4, 3); }, "MLX90632: Invalid POR EE_CONTROL value", 1, 4},
      {"refresh rate", [](OrvSimMlx90632& c) { c.SetWord(0x24F2, 0x0600); },
       "MLX90632: Invalid refresh rate setting #7", 1, 4},
  };
  uint32_t addr = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage(AddChip(addr));
    test::LogCapture log;
    AddChild(kNode, "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=" + std::to_string(addr++) + "\n");
    EXPECT_EQ(log.Count(c.log), c.times);
    EXPECT_EQ(log.Count("MLX90632: EEPROM failed to validate"), c.accuracy == 1 ? 1 : 0);
    EXPECT_EQ(Accuracy(), c.accuracy);
    RemoveChild(kNode);
  }
}

// Bus settings that do not read fail the probe with the chip's own lines.
TEST_F(Mlx90632Test, BusSettingsThatDoNotReadLogTheChipsLines) {
  test::LogCapture log;
  AddChild(kNode, "bus_name=i2c5\nbus_freq_hz=400000\n" MLX90632_CHILDREN);
  EXPECT_GE(log.Count("MLX90632: Failed to initialize bus parameters from registry."), 1);
  EXPECT_GE(log.Count("MLX90632: Failed to initialize parameters from registry."), 1);
  EXPECT_EQ(Sensors().size(), 0u);
}

TEST_F(Mlx90632Test, TheChipIdlesInExtendedModeAfterTheProbe) {
  AddDevice();
  EXPECT_EQ(chip_.resets(), 1u);
  // Stepping (power bits 0x2) with measurement select 0x0110.
  EXPECT_EQ(chip_.control(), 0x0112);
  EXPECT_EQ(OrvDeviceMgr::inst_->GetTotalActivityRate(), 0u);
}

TEST_F(Mlx90632Test, TheExtendedSensorAloneRunsTheChipInExtendedModeFromPosition19) {
  AddDevice();
  chip_.SetCycleAdvance(false);
  chip_.SetCyclePosition(18);
  test::SensorStream* stream = Stream(ExtendedTemperatureSensor::kType, ExtendedTemperatureSensor::kPeriodNs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  // Continuous (0x6) with measurement select 0x0110, after a reset.
  EXPECT_EQ(chip_.control(), 0x0116);
  EXPECT_EQ(chip_.resets(), 2u);
  EXPECT_EQ(OrvDeviceMgr::inst_->GetTotalActivityRate(), 20u);
  // The cycle held at 18: status read, no sample.
  chip_.SetCyclePosition(18);
  const uint32_t reads = chip_.status_reads();
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.status_reads() >= reads + 3; }));
  EXPECT_FALSE(Sampled(ExtendedTemperatureSensor::kType));
  chip_.SetCyclePosition(19);
  ASSERT_TRUE(stream->WaitFor(1));
  // From then on every tick measures, wherever the cycle stands.
  chip_.SetCycleAdvance(true);
  ASSERT_TRUE(stream->WaitFor(4));
  for (const test::StreamSample& s : stream->Take()) {
    EXPECT_NEAR(s.value, 24.0f, 0.02f);
    EXPECT_NEAR(s.y, 36.6f, 0.02f);
    EXPECT_EQ(s.z, 0.0f);  // no raw words in extended mode
  }
}

TEST_F(Mlx90632Test, WithBothSensorsTheChipStaysNormalAndTheExtendedSensorRepeatsTheNormalValues) {
  AddDevice();
  test::SensorStream* normal = Stream(TemperatureSensor::kType, TemperatureSensor::kPeriodNs);
  test::SensorStream* extended = Stream(ExtendedTemperatureSensor::kType, ExtendedTemperatureSensor::kPeriodNs);
  ASSERT_EQ(normal->started(), kOrvErrNone);
  ASSERT_EQ(extended->started(), kOrvErrNone);
  EXPECT_EQ(chip_.control() & 0x01F6, 0x0006);
  EXPECT_EQ(OrvDeviceMgr::inst_->GetTotalActivityRate(), 64u);
  ASSERT_TRUE(normal->WaitFor(4));
  ASSERT_TRUE(extended->WaitFor(4));
  const std::vector<test::StreamSample> n = normal->Take();
  const std::vector<test::StreamSample> x = extended->Take();
  std::set<uint64_t> normal_times;
  for (const test::StreamSample& s : n) normal_times.insert(s.timestamp_ns);
  for (const test::StreamSample& s : x) {
    // The normal measurement's values, its raw words included (the extended one has none).
    EXPECT_EQ(s.value, n.back().value);
    EXPECT_EQ(s.y, n.back().y);
    EXPECT_EQ(s.z, n.back().z);
    EXPECT_NE(s.z, 0.0f);
    EXPECT_EQ(normal_times.count(s.timestamp_ns), 0u);
  }
  // The normal sensor stops: the extended one takes the chip over in its mode.
  const uint32_t resets = chip_.resets();
  normal->Stop();
  EXPECT_TRUE(test::WaitUntil([&] { return chip_.extended() && chip_.continuous(); }));
  EXPECT_EQ(chip_.resets(), resets + 1);
  extended->Take();
  ASSERT_TRUE(extended->WaitFor(2));
  EXPECT_EQ(extended->Take().back().z, 0.0f);
  extended->Stop();
  EXPECT_TRUE(test::WaitUntil([&] { return !chip_.continuous(); }));
}

// While both run the extended sensor repeats the normal sensor's measurement; before the normal
// sensor has completed one since the mode changed (here: while its reads fail) there is none to
// repeat, and the extended sensor reports nothing (it reported 0.0 degrees with accuracy 4).
TEST_F(Mlx90632Test, TheExtendedSensorReportsNoValueThatWasNeverMeasured) {
  AddDevice();
  chip_.FailAddress(mlx90632::Mlx90632Device::kRegNormalResults, 1'000'000, kOrvErrIo);
  test::SensorStream* normal = Stream(TemperatureSensor::kType, TemperatureSensor::kPeriodNs);
  test::SensorStream* extended = Stream(ExtendedTemperatureSensor::kType, ExtendedTemperatureSensor::kPeriodNs);
  ASSERT_EQ(normal->started(), kOrvErrNone);
  ASSERT_EQ(extended->started(), kOrvErrNone);
  const uint32_t reads = chip_.status_reads();
  ASSERT_TRUE(test::WaitUntil([&] { return chip_.status_reads() >= reads + 12; }));
  EXPECT_FALSE(Sampled(ExtendedTemperatureSensor::kType));
  EXPECT_FALSE(Sampled(TemperatureSensor::kType));
  // Once the normal sensor measures, the extended sensor repeats it.
  chip_.FailAddress(mlx90632::Mlx90632Device::kRegNormalResults, 0, kOrvErrNone);
  ASSERT_TRUE(extended->WaitFor(1));
  EXPECT_NEAR(extended->Take().front().value, 24.0f, 0.02f);
}

// A read that fails drops that sample with its line, and the next tick reads again.
TEST_F(Mlx90632Test, AFailedReadDropsOnlyItsSample) {
  AddDevice();
  test::SensorStream* stream = Stream(TemperatureSensor::kType, TemperatureSensor::kPeriodNs);
  ASSERT_TRUE(stream->WaitFor(2));
  struct Case {
    std::function<void()> fault;
    const char* log;
  };
  const int16_t nothing[6] = {100, 100, 0, 100, 100, 0};
  const Case cases[] = {
      {[&] { chip_.FailAddress(0x3FFF, 1, kOrvErrIo); }, "MLX90632: Failed to read register at 0x3fff: err = 14."},
      {[&] { chip_.FailAddress(0x4005, 1, kOrvErrIo); }, "MLX90632: OnSamplingTimer: Error reading sensor output."},
      // Words no measurement gives: no ambient and no reference signal.
      {[&] { chip_.SetNormalWords(nothing); }, "MLX90632: OnSamplingTimer: Error reading sensor output."},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    const size_t before = stream->Count();
    c.fault();
    EXPECT_TRUE(test::WaitUntil([&] { return log.Count(c.log) >= 1; })) << c.log;
    chip_.SetTemperatures(30.0, 22.0);
    ASSERT_TRUE(stream->WaitFor(before + 2));
  }
  for (const test::StreamSample& s : stream->Take()) {
    EXPECT_TRUE(std::isfinite(s.value) && std::isfinite(s.y));
  }
}

// Every sample carries the accuracy of the chip's EEPROM: 4 validated, 1 not.
TEST_F(Mlx90632Test, TemperaturesReachAClientOverTheStandInChannels) {
  AddChip(0x3D).CorruptCrc(true);
  test::InProcessRemote remote("orv_mlx90632");
  for (const char* addr : {"0x3A", "0x3D"}) {
    SCOPED_TRACE(addr);
    AddChild(kNode, std::string("bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=") + addr + "\n");
    const uint32_t stream =
        remote.Start(RemoteSensorHandle(remote.client(), TemperatureSensor::kType), TemperatureSensor::kPeriodNs);
    ASSERT_NE(stream, 0u);
    for (const test::StreamSample& s : remote.Received(stream, 5)) {
      EXPECT_EQ(s.values.size(), 6u);
      EXPECT_NEAR(s.value, 24.0f, 0.01f);
      EXPECT_NEAR(s.y, 36.6f, 0.01f);
      EXPECT_EQ(s.accuracy, std::string(addr) == "0x3A" ? 4u : 1u);
    }
    RemoveChild(kNode);
  }
}

}  // namespace
}  // namespace orv
