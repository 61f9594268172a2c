// What every driver does, over each registered driver in a table: its manager's start-up line; the
// probe of a present, an absent and a foreign chip; the identity of its sensors; a physical value
// set in the chip model arriving scaled; a start and stop leaving the chip in its power-down state;
// and the node removed while its sensors sample. A new driver adds one row (and a chip model adapter); its own test
// file covers only what is its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus/orv_device_mgr.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/drivers/orv_generic_driver_rows.h"

namespace orv {
namespace {

using generic_driver::ChipModels;
using generic_driver::DriverRow;
using generic_driver::Rows;
using generic_driver::Scaled;
using generic_driver::SensorRow;
using test::kMs;

class GenericDriverTest : public test::DriverTest, public ::testing::WithParamInterface<size_t> {
 protected:
  GenericDriverTest() : DriverTest({Rows()[GetParam()].entry}), row_(Rows()[GetParam()]), models_(row_.models()) {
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

// Over every row, with the lines of the start-up captured.
class GenericDriverLogTest : public GenericDriverTest {
 protected:
  // Made before the fixture's SetUp starts the library, and with it the driver's manager.
  test::LogCapture log_;
};

TEST_P(GenericDriverLogTest, TheManagerLogsItsStartWithItsPrefixOnce) { EXPECT_EQ(log_.Count(row_.mgr_init_line), 1); }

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
  for (size_t i = 0; i < Rows().size(); i++) {
    if (has(Rows()[i])) {
      out.push_back(i);
    }
  }
  return out;
}
std::string RowName(const ::testing::TestParamInfo<size_t>& info) { return Rows()[info.param].name; }

INSTANTIATE_TEST_SUITE_P(Drivers, GenericDriverTest, ::testing::Range<size_t>(0, Rows().size()), RowName);
INSTANTIATE_TEST_SUITE_P(Drivers, GenericDriverLogTest, ::testing::Range<size_t>(0, Rows().size()), RowName);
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
