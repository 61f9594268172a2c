// Every touch driver's sensors as they are listed: the hidden flag of their chip's identity, and the
// device's node for the sensors initialised with it (its name, hidden flag and calibration path);
// and the device's own line for an interrupt line it cannot attach.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "drivers/touch/fst2_device.h"
#include "drivers/touch/ft3658_device.h"
#include "drivers/touch/ftm5_device.h"
#include "drivers/touch/generic/gtx_device.h"
#include "drivers/touch/generic/s3908_device.h"
#include "drivers/touch/generic/touch_device.h"
#include "drivers/touch/gt9895_device.h"
#include "drivers/touch/s3908_device.h"
#include "drivers/touch/s6sy79x_device.h"
#include "tests/drivers/touch/touch_fixture.h"

namespace orv {
namespace {

struct IdentityRow {
  const char* name;
  test::DriverEntry entry;
  const char* path;
  const char* tap_name;
  const char* press_name;
  bool hidden;
  // The sensors are initialised with the device's node.
  bool with_node;
  // The node's "gesture_type" of both gestures (the generic device's is a mask).
  int both = 4;
  // The device's line when its node names an interrupt line there is none of (empty: the device
  // attaches none).
  const char* attach_line = "";
};

void PrintTo(const IdentityRow& row, std::ostream* os) { *os << row.name; }

const IdentityRow kRows[] = {
    {.name = "Gt9895", .entry = {&gt9895::DeviceMgr::Init, &gt9895::DeviceMgr::Deinit}, .path = "/dev/gt9895",
     .tap_name = "GT9895 Touch Gesture Sensor", .press_name = "GT9895 Touch Long Press", .hidden = false,
     .with_node = false,
     .attach_line = "GT9895: Failed to attach interrupt line 99 with error 7: no gesture will be read."},
    {.name = "Gtx", .entry = {&wvd_gtx::DeviceMgr::Init, &wvd_gtx::DeviceMgr::Deinit}, .path = "/dev/gtx",
     .tap_name = "Touch Single Tap Sensor", .press_name = "Touch Long Press Sensor", .hidden = false,
     .with_node = true, .both = 3,
     .attach_line = "Failed to attach interrupt line 99 with error 7: no gesture will be read."},
    {.name = "S3908Generic", .entry = {&wvd_s3908::DeviceMgr::Init, &wvd_s3908::DeviceMgr::Deinit},
     .path = "/dev/s3908", .tap_name = "Touch Single Tap Sensor", .press_name = "Touch Long Press Sensor",
     .hidden = false, .with_node = true, .both = 3,
     .attach_line = "Failed to attach interrupt line 99 with error 7: no gesture will be read."},
    {.name = "S3908", .entry = {&s3908::S3908DeviceMgr::Init, &s3908::S3908DeviceMgr::Deinit}, .path = "/dev/s3908",
     .tap_name = "S3908 Touch Gesture Sensor", .press_name = "S3908 Touch Long Press", .hidden = false,
     .with_node = false,
     .attach_line = "S3908: Failed to attach interrupt line 99 with error 7: no gesture will be read."},
    {.name = "Ft3658", .entry = {&ft3658::DeviceMgr::Init, &ft3658::DeviceMgr::Deinit}, .path = "/dev/ft3658",
     .tap_name = "FT3658 Touch Gesture Sensor", .press_name = "FT3658 Touch Long Press", .hidden = true,
     .with_node = false,
     .attach_line = "FT3658: Failed to attach interrupt line 99 with error 7: no gesture will be read."},
    {.name = "S6sy79x", .entry = {&s6sy79x::DeviceMgr::Init, &s6sy79x::DeviceMgr::Deinit}, .path = "/dev/s6sy79x",
     .tap_name = "S6SY79X Touch Gesture Sensor", .press_name = "S6SY79X Touch Long Press", .hidden = true,
     .with_node = false,
     .attach_line = "S6SY79X: Failed to attach interrupt line 99 with error 7: only the read after each enable "
                    "finds gestures."},
    {.name = "Fst2", .entry = {&fst2::DeviceMgr::Init, &fst2::DeviceMgr::Deinit}, .path = "/dev/fst2",
     .tap_name = "FST2 Touch Gesture Sensor", .press_name = "FST2 Touch Long Press", .hidden = true,
     .with_node = true},
    {.name = "Ftm5", .entry = {&ftm5::DeviceMgr::Init, &ftm5::DeviceMgr::Deinit}, .path = "/dev/ftm5",
     .tap_name = "FTM5 Touch Gesture Sensor", .press_name = "FTM5 Touch Long Press", .hidden = true,
     .with_node = true},
};

class TouchIdentityTest : public test::TouchTest, public ::testing::WithParamInterface<IdentityRow> {
 protected:
  TouchIdentityTest() : TouchTest({GetParam().entry}) {}
};

TEST_P(TouchIdentityTest, EachSensorIsHiddenAsItsChipSaysAndCarriesItsNodeWhereItHasOne) {
  const IdentityRow& row = GetParam();
  const std::string node = std::string(row.path) + "/0";
  test::LogCapture log;
  // Both gestures; the properties every touch driver reads.
  AddChild(node, std::string(kSpi) +
                     "intr_id=99\nintr_type=1\npanel_height_pixel=2400\npanel_height_mm=150\nmm2px=3\ngesture_type=" +
                     std::to_string(row.both) + "\n" +
                     test::GestureParamLines(20));
  // The board has no line 99; the line is attached on the driver's context.
  if (*row.attach_line != '\0') {
    EXPECT_TRUE(test::WaitUntil([&] { return log.Contains(row.attach_line); })) << row.attach_line;
  }
  for (const char* name : {row.tap_name, row.press_name}) {
    SCOPED_TRACE(name);
    refcount::reffed_ptr<OrvSensor> sensor;
    for (const refcount::reffed_ptr<OrvSensor>& s : Sensors()) {
      if (std::string(s->name()) == name) sensor = s;
    }
    ASSERT_TRUE(sensor);
    EXPECT_EQ(sensor->hidden(), row.hidden);
    EXPECT_EQ(std::string(sensor->node_path().c_str()), row.with_node ? node : "");
  }
}

INSTANTIATE_TEST_SUITE_P(Touch, TouchIdentityTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<IdentityRow>& info) { return info.param.name; });

}  // namespace
}  // namespace orv
