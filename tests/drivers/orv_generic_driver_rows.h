// The rows of the generic driver tests: what a driver publishes of each sensor, and the chip models
// its test drives (orv_generic_driver_test.cpp runs the checks over them).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tests/drivers/orv_driver_fixture.h"

// The table of drivers the generic driver tests run over: each driver's sensors as it publishes
// them and the chip models it drives.
namespace orv::generic_driver {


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
  // The line its manager logs as it starts, prefix and all.
  const char* mgr_init_line;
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

// Every row, in the table's order.
std::span<const DriverRow> Rows();

}  // namespace orv::generic_driver
