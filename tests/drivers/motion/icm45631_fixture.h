// What the ICM45631 driver's tests share: the simulated chip on a plain I2C bus ("i2c1", 0x68)
// and an I3C one on a bus of its own ("i3c1", static 0x6A, dynamic 8), each wired to an interrupt
// line the fixture's GPIO controller delivers, the device node with its six sensor children, and
// the device reached on its context.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "drivers/motion/icm45631_device.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sim/orv_sim_i2c.h"
#include "sim/orv_sim_icm45631.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

using icm45631::Icm45631Device;
using icm45631::Icm45631Sensor;
using icm45631::ImuSensorType;
using Dev = icm45631::Icm45631Device;
using Sim = OrvSimIcm45631;
using Log = std::vector<OrvSimRegChip::LogEntry>;

class Icm45631Test : public DriverTest {
 protected:
  static constexpr uint32_t kLine = kFirstLine;         // the I2C chip's
  static constexpr uint32_t kI3cLine = kFirstLine + 1;  // the I3C chip's
  static constexpr uint32_t kNoSuchLine = 60;           // not delivered
  static constexpr char kPath[] = "/dev/icm45631/0";

  Icm45631Test() : DriverTest({{&icm45631::Icm45631DeviceMgr::Init, &icm45631::Icm45631DeviceMgr::Deinit}}) {
    AddI2cChip("i2c1", 0x68, &chip_);
    i3c_.AddI3cChip("i3c1", 0x6A, &i3c_chip_);
    OrvSimInstallController<OrvI2cMgr>(&i3c_);
    ConnectLine(&chip_, kLine);
    ConnectLine(&i3c_chip_, kI3cLine);
  }
  void TearDown() override {
    DriverTest::TearDown();
    compat::SetClockNs(-1);
  }

  // The node's lines: the I2C chip's bus (or `bus` lines), the line `intr_id`, `extra` lines, and
  // the sensors' children (all six, or those of `children`).
  static std::string NodeText(uint32_t intr_id, const std::string& extra = "", const std::string& bus = "",
                              const std::vector<std::string>& children = {"accel", "gyro", "temp", "motion_detect",
                                                                          "stationary_detect", "freefall_detect"},
                              const std::string& path = kPath) {
    std::string text = bus.empty() ? "bus_name=i2c1\nbus_addr=0x68\nbus_freq_hz=400000\n" : bus;
    text += "intr_id=" + std::to_string(intr_id) + "\ntrigger_type=2\n" + extra;
    for (const std::string& child : children) {
      text += "+" + path + "/" + child + "\n";
    }
    return text;
  }
  static std::string I3cBus(uint32_t mrl = 64) {
    return "bus_name=i3c1\nbus_addr=0x6A\nbus_freq_hz=400000\ni3c_addr=8\ni3c_mrl=" + std::to_string(mrl) + "\n";
  }
  // Probes the I2C chip's node on line `intr_id` and returns its device (null when none).
  Icm45631Device* Probe(uint32_t intr_id = kLine, const std::string& extra = "") {
    AddChild(kPath, NodeText(intr_id, extra));
    return Device();
  }
  Icm45631Device* ProbeI3c(uint32_t mrl = 64, const std::string& extra = "") {
    AddChild(kPath, NodeText(kI3cLine, extra, I3cBus(mrl)));
    return Device();
  }

  // The listed sensor of `type`.
  static refcount::reffed_ptr<OrvSensor> Listed(OrvSensorType type) { return ListedSensor(type); }
  // The device of the first listed ICM45631 sensor; null without one.
  static Icm45631Device* Device() {
    for (const refcount::reffed_ptr<OrvSensor>& sensor : Sensors()) {
      if (std::string(sensor->name()).rfind("ICM45631", 0) == 0) {
        Icm45631Device* device = nullptr;
        EXPECT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] {
          device = static_cast<Icm45631Device*>(static_cast<OrvChipSensorBase*>(sensor.get())->linked_device());
        }));
        return device;
      }
    }
    return nullptr;
  }
  // Runs `fn` on the device's context and waits for it.
  static void OnContext(Icm45631Device* device, const std::function<void()>& fn) {
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(RunOnWorker(device->context()->worker(), fn));
  }
  // A value of the device read on its context.
  template <class T>
  static T Read(Icm45631Device* device, const std::function<T()>& fn) {
    T value{};
    OnContext(device, [&] { value = fn(); });
    return value;
  }
  static uint32_t Count(Icm45631Device* device, Icm45631Device::Icm45631EventId id) { return device->EventCount(id); }

  // Gives the sensor's FIFO an entry pool, so that a whole drain reaches its client. After the
  // stream started.
  void GivePool(OrvSensorType type) {
    refcount::reffed_ptr<OrvSensor> sensor = Listed(type);
    ASSERT_TRUE(sensor);
    pools_.emplace_back();
    ASSERT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, 4096, 3, &pools_.back()), kOrvErrNone);
    ASSERT_TRUE(RunOnWorker(sensor->sampling_worker(), [&] {
      ASSERT_NE(sensor->sample_fifo(), nullptr);
      EXPECT_EQ(sensor->sample_fifo()->SetEntryPool(pools_.back().get()), kOrvErrNone);
    }));
  }

  // Stops the boot clock where it is: from now on only the test (and the driver's sleeps) move it.
  static uint64_t StopClock() {
    const uint64_t now = OrvGetCurrentTimeNs();
    compat::SetClockNs(static_cast<int64_t>(now));
    return now;
  }
  // Waits until the context ran what was posted to it before (an interrupt task, say).
  static void Settle(Icm45631Device* device) { OnContext(device, [] {}); }

  // The transactions of `log` that write `reg` first, and those that read it.
  static Log Writes(const Log& log, uint8_t reg) {
    Log out;
    for (const OrvSimRegChip::LogEntry& e : log) {
      if (!e.ccc && e.tx.size() > 1 && e.tx[0] == reg) {
        out.push_back(e);
      }
    }
    return out;
  }
  static Log Reads(const Log& log, uint8_t reg) {
    Log out;
    for (const OrvSimRegChip::LogEntry& e : log) {
      if (!e.ccc && e.tx.size() == 1 && e.tx[0] == reg && !e.rx.empty()) {
        out.push_back(e);
      }
    }
    return out;
  }

  Sim chip_;
  Sim i3c_chip_;
  OrvSimI2cController i3c_{{"i3c1"}};
  std::vector<refcount::reffed_ptr<OrvSampleEventFifoEntryPool>> pools_;
};

}  // namespace orv::test
