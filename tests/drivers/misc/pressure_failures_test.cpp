// The pressure drivers' failures, one table each over all four: a data or FIFO read that fails
// skips that sample (the ICP20100's FIFO keeps its samples for the next read) and sampling goes on;
// a node without its bus keys leaves no device, with the driver's lines; a device node without its
// "temp" child gives the driver's warning and a temperature sensor without a node.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/misc/bmp380_device.h"
#include "drivers/misc/icp10101_device.h"
#include "drivers/misc/icp20100_device.h"
#include "drivers/misc/spl07003_device.h"
#include "sensor/orv_sensor_types.h"
#include "sim/orv_sim_bmp380.h"
#include "sim/orv_sim_icp10101.h"
#include "sim/orv_sim_icp20100.h"
#include "sim/orv_sim_spl07003.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::kMs;

// Holds the four chip models on simulated I2C buses and registers the four device managers; each
// test then adds one chip's registry node at a time, checks it and removes it before the next.
// Sensors are looked up by type alone, so two pressure nodes present together would make a lookup
// ambiguous. The tests provoke failures through the model's registers or the text of the node, and
// judge them by the captured log and the streamed samples.
class PressureFailuresTest : public test::DriverTest {
 protected:
  PressureFailuresTest()
      : DriverTest({{&Bmp380DeviceMgr::Init, &Bmp380DeviceMgr::Deinit},
                    {&icp10101::DeviceMgr::Init, &icp10101::DeviceMgr::Deinit},
                    {&icp20100::DeviceMgr::Init, &icp20100::DeviceMgr::Deinit},
                    {&spl07003::Spl07003DeviceMgr::Init, &spl07003::Spl07003DeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x76, &bmp380_);
    AddI2cChip("i2c5", 0x63, &icp10101_);
    // The ICP20100 answers at 0x63 like the ICP10101, so it sits on i2c1; the other three share
    // i2c5 at different addresses.
    AddI2cChip("i2c1", 0x63, &icp20100_);
    AddI2cChip("i2c5", 0x77, &spl07003_);
    // ICP20100 sample n: a pressure that tells the samples apart.
    icp20100_.SetSource([](uint64_t n) { return OrvSimIcp20100::Raw{static_cast<int32_t>(n), 0}; });
  }

  struct Chip {
    const char* name;
    const char* node;
    const char* bus;
    OrvSimRegChip* model;
  };
  // The order matters: the tables below pick a chip by its index here, 0 for the BMP380 up to 3
  // for the SPL07003. The bus texts must match the AddI2cChip calls of the constructor, and each
  // ends in a newline so that more registry lines can be appended.
  std::vector<Chip> Chips() {
    return {
        {"bmp380", "/dev/bmp380/0", "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x76\n", &bmp380_},
        {"icp10101", "/dev/icp10101/0", "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x63\n", &icp10101_},
        {"icp20100", "/dev/icp20100/0", "bus_name=i2c1\nbus_freq_hz=400000\nbus_addr=0x63\n", &icp20100_},
        {"spl07003", "/dev/spl07003/0", "bus_name=i2c5\nbus_freq_hz=400000\nbus_addr=0x77\n", &spl07003_},
    };
  }

  OrvSimBmp380 bmp380_;
  OrvSimIcp10101 icp10101_;
  OrvSimIcp20100 icp20100_{0xB2};
  OrvSimSpl07003 spl07003_;
};

TEST_F(PressureFailuresTest, AFailedReadSkipsItsSampleAndSamplingGoesOn) {
  struct Case {
    size_t chip;
    uint8_t reg;  // the register whose next access fails (the ICP10101's reads count as 0)
    const char* line;
  } const cases[] = {
      {0, OrvSimBmp380::kRegData, "Failed to read pressure and temperature data, err = 14."},
      {1, 0x00, "ICP10101: Failed to read measurement result, err = 14."},
      {2, OrvSimIcp20100::kRegFifoData, "ICP20100: Failed to read measurement result, err = 14."},
      {3, OrvSimSpl07003::kRegPressure, "Spl07003Device: Failed to read data register for 0 sensor, err: 14."},
  };
  const std::vector<Chip> chips = Chips();
  for (const Case& c : cases) {
    const Chip& chip = chips[c.chip];
    SCOPED_TRACE(chip.name);
    AddChild(chip.node, chip.bus);
    test::SensorStream* s = Stream(kOrvSensorTypePressure, 40 * kMs);
    ASSERT_EQ(s->started(), kOrvErrNone);
    // Three samples first, so the failure hits a stream that already runs and not its start.
    ASSERT_TRUE(s->WaitFor(3));
    test::LogCapture log;
    // Just one access fails. The log is captured before this, so the driver's line can't slip by
    // unseen.
    chip.model->FailRegister(c.reg, 1, kOrvErrIo);
    ASSERT_TRUE(test::WaitUntil([&] { return log.Contains(c.line); })) << c.line;
    // Counted after the failure was logged, so the three further samples show that sampling went
    // on.
    const size_t seen = s->Count();
    ASSERT_TRUE(s->WaitFor(seen + 3));
    s->Stop();
    std::vector<test::StreamSample> got = s->Take();
    for (size_t i = 1; i < got.size(); i++) {
      EXPECT_GT(got[i].timestamp_ns, got[i - 1].timestamp_ns) << i;
    }
    if (chip.model == &icp20100_) {
      // Every sample of the run once, the ones the failed read left included.
      for (size_t i = 1; i < got.size(); i++) {
        // Sample n has raw pressure n, so neighbours differ by one raw step, 400 / 131072 = about
        // 0.00305. A lost sample would give about 0.0061 and a repeated one 0, both well outside
        // the 0.0001 allowed.
        EXPECT_NEAR(got[i].value - got[i - 1].value, 400.0f / 131072.0f, 1e-4f) << i;
      }
    }
    RemoveChild(chip.node);
  }
}

TEST_F(PressureFailuresTest, ANodeWithoutItsBusKeysLeavesNoDeviceWithTheDriversLines) {
  struct Case {
    const char* node;
    std::vector<const char*> lines;
  } const cases[] = {
      {"/dev/icp10101/0",
       {"Failed to get I2C bus name. (7)", "ICP10101: Failed to intialize bus parameters from registry.",
        "ICP10101: Failed to initialize parameters from registry."}},
      {"/dev/icp20100/0",
       {"Failed to get I2C bus name. (7)", "ICP20100: Failed to initialize bus parameters from registry.",
        "ICP20100: Failed to initialize parameters from registry."}},
      {"/dev/spl07003/0", {"Failed to get I2C bus name. (7)", "Spl07003Device: Failed to initialize parameters from registry."}},
      {"/dev/bmp380/0", {"Failed to get the BMP380 bus name."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    test::LogCapture log;
    // Only bus_name is missing. The same text does for all four, though two of the models sit at
    // 0x76 and 0x77.
    AddChild(c.node, "bus_freq_hz=400000\nbus_addr=0x63\n");
    EXPECT_FALSE(test::ListedSensor(kOrvSensorTypePressure));
    for (const char* line : c.lines) {
      EXPECT_TRUE(log.Contains(line)) << line;
    }
    RemoveChild(c.node);
  }
}

TEST_F(PressureFailuresTest, ANodeWithoutItsTemperatureChildGivesTheWarningAndASensorWithoutNode) {
  struct Case {
    // Index into Chips(); the rows cover 1 to 3.
    size_t chip;
    const char* line;
  } const cases[] = {
      {1, "ICP10101: Cannot find 'temp' under 'icp10101/0'"},
      {2, "ICP20100: Cannot find 'temp' under 'icp20100/0'"},
      {3, "Spl07003Sensor: Node '0/temp' not valid."},
  };
  const std::vector<Chip> chips = Chips();
  for (const Case& c : cases) {
    const Chip& chip = chips[c.chip];
    SCOPED_TRACE(chip.name);
    test::LogCapture log;
    // The appended line creates the "baro" child alone. For the ICP10101 the text ends in
    // "+/dev/icp10101/0/baro", with no "temp" beside it.
    AddChild(chip.node, chip.bus + ("+" + std::string(chip.node) + "/baro\n"));
    refcount::reffed_ptr<OrvSensor> baro = test::ListedSensor(kOrvSensorTypePressure);
    refcount::reffed_ptr<OrvSensor> temp = test::ListedSensor(kOrvSensorTypePressureTemperature);
    ASSERT_TRUE(baro && temp);
    // Exactly once: a warning repeated for the same node fails too.
    EXPECT_EQ(log.Count(c.line), 1) << c.line;
    // The pressure sensor's node was found, so the null one below comes from the absent child and
    // not from the device node.
    EXPECT_NE(baro->reg_node(), nullptr);
    EXPECT_EQ(temp->reg_node(), nullptr);
    // It still streams.
    test::SensorStream* s = Stream(kOrvSensorTypePressureTemperature, 40 * kMs);
    ASSERT_EQ(s->started(), kOrvErrNone);
    // Unlike the ASSERT above, a failure here still lets the stream stop and the node go before
    // the next chip.
    EXPECT_TRUE(s->WaitFor(2));
    s->Stop();
    RemoveChild(chip.node);
  }
}

}  // namespace
}  // namespace orv
