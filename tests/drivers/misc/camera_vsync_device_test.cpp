// The camera vsync driver beyond the generic driver test: which nodes make a device, frames
// counted from each start and carried as two 32-bit words to a client over the stand-in channels,
// pulses merged while the driver's context is busy, and pulses that share a time.
#include "drivers/misc/camera_vsync_device.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "core/orv_clock.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/drivers/orv_remote_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::kMs;

constexpr uint32_t kLine = test::DriverTest::kFirstLine;

OrvTimestamp Ns(uint64_t ns) { return OrvMakeTimestamp(kOrvTimestampUnitNs, ns); }

// The frame number of a sample's two values.
uint64_t FrameOf(const test::StreamSample& s) {
  const float values[2] = {s.value, s.y};
  return CameraVsyncSensor::DecodeFrameCount(values);
}

class CameraVsyncTest : public test::DriverTest {
 protected:
  CameraVsyncTest() : DriverTest({{&CameraVsyncDeviceMgr::Init, &CameraVsyncDeviceMgr::Deinit}}) {}

  // Camera 0 on the fixture's first line, rising edges.
  void AddCamera() { AddChild("/dev/camera_vsync/0", "intr_id=5\nintr_trigger_type=1\n"); }
  // Raises the line at `ns` and returns once its delivery has run on the driver's context.
  void Pulse(uint64_t ns) {
    ASSERT_EQ(RaiseLine(kLine, Ns(ns)), 1);
    ASSERT_TRUE(test::RunOnWorker(sensor()->sampling_worker(), [] {}));
  }
  static refcount::reffed_ptr<OrvSensor> sensor() { return test::ListedSensor(CameraVsyncSensor::kType); }
  // The time the pulses of a test follow: after the stream started, which takes samples stamped
  // from its start on.
  static uint64_t AfterStartNs() { return OrvGetCurrentTimeNs(); }
};

TEST(CameraVsyncNumbers, TheCameraNumberIsTheNodeNamesLeadingDecimalBelow256) {
  struct Case {
    const char* name;
    OrvErr err;
    uint8_t camera;
  };
  const Case cases[] = {
      {"0", kOrvErrNone, 0},           {"255", kOrvErrNone, 255},  {"256", kOrvErrInvalidData, 0},
      {"-1", kOrvErrInvalidData, 0},   {"cam", kOrvErrNone, 0},    {" +7x", kOrvErrNone, 7},
      {"4294967296", kOrvErrInvalidData, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t camera = 99;
    EXPECT_EQ(CameraVsyncDevice::CameraNumber(c.name, &camera), c.err);
    if (c.err == kOrvErrNone) {
      EXPECT_EQ(camera, c.camera);
    }
  }
}

TEST(CameraVsyncNumbers, AFrameCountTravelsAsItsTwoWordsBitForBit) {
  for (uint64_t count : {uint64_t{0}, uint64_t{1}, uint64_t{0x7F800001}, uint64_t{0xFFFFFFFF}, uint64_t{1} << 32,
                         ~uint64_t{0}}) {
    float values[2];
    CameraVsyncSensor::EncodeFrameCount(count, values);
    EXPECT_EQ(CameraVsyncSensor::DecodeFrameCount(values), count);
  }
}

// Each node: the sensor it publishes, or the line that says why there is none.
TEST_F(CameraVsyncTest, ANodeMakesACameraOrSaysWhyNot) {
  struct Case {
    const char* name;
    const char* props;
    const char* sensor;  // null: no device
    const char* log;
    OrvErr err;  // the probe's
  };
  constexpr OrvErr kBad = kOrvErrInvalidData;
  const Case cases[] = {
      {"0", "intr_id=5\nintr_trigger_type=0\n", "Camera V-Sync 0", nullptr, kOrvErrNone},
      {"255", "intr_id=6\nintr_trigger_type=3\n", "Camera V-Sync 255", nullptr, kOrvErrNone},
      {"front", "intr_id=0\nintr_trigger_type=2\n", "Camera V-Sync 0", nullptr, kOrvErrNone},
      {"256", "intr_id=5\nintr_trigger_type=1\n", nullptr, "CAMERA_VSYNC: Failed to obtain camera ID from registry node name.", kBad},
      {"-1", "intr_id=5\nintr_trigger_type=1\n", nullptr, "CAMERA_VSYNC: Failed to obtain camera ID from registry node name.", kBad},
      {"1", "intr_id=5\nintr_trigger_type=4\n", nullptr, "CAMERA_VSYNC: Invalid interrupt trigger type: 4.", kBad},
      {"2", "intr_id=5\nintr_trigger_type=-1\n", nullptr, "CAMERA_VSYNC: Invalid interrupt trigger type: -1.", kBad},
      {"3", "intr_id=-1\nintr_trigger_type=1\n", nullptr, "CAMERA_VSYNC: Invalid interrupt ID: -1.", kBad},
      {"4", "intr_trigger_type=1\n", nullptr, "CAMERA_VSYNC: Failed to get interrupt ID from registry.", kOrvErrNotFound},
      {"5", "intr_id=5\n", nullptr, "CAMERA_VSYNC: Failed to get interrupt trigger type from registry.", kOrvErrNotFound},
      {"6", "intr_id=five\nintr_trigger_type=1\n", nullptr, "CAMERA_VSYNC: Failed to get interrupt ID from registry.", kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/dev/camera_vsync/") + c.name;
    test::LogCapture log;
    AddChild(path, c.props);
    if (c.sensor != nullptr) {
      EXPECT_EQ(test::ListedCount(c.sensor), 1u);
      // Its priority is the camera's number.
      uint8_t camera = 0;
      ASSERT_EQ(CameraVsyncDevice::CameraNumber(c.name, &camera), kOrvErrNone);
      ASSERT_TRUE(test::ListedSensor(CameraVsyncSensor::kType, camera));
      EXPECT_STREQ(test::ListedSensor(CameraVsyncSensor::kType, camera)->name(), c.sensor);
    } else {
      EXPECT_GE(log.Count(c.log), 1);
      EXPECT_GE(log.Count("Failed to probe a device under /dev/camera_vsync with error " + std::to_string(c.err) + "."), 1);
      EXPECT_EQ(Sensors().size(), 0u);
    }
    RemoveChild(path.c_str());
  }
}

TEST_F(CameraVsyncTest, TwoPulsesReachAClientOverTheStandInChannelsAsFramesOneAndTwo) {
  AddCamera();
  test::InProcessRemote remote("orv_vsync");
  const uint32_t stream =
      remote.Start(RemoteSensorHandle(remote.client(), CameraVsyncSensor::kType), CameraVsyncSensor::kMinDelayNs);
  ASSERT_NE(stream, 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return AttachedLines(kLine) == 1; }));
  const uint64_t t = AfterStartNs();
  Pulse(t + 1 * kMs);
  Pulse(t + 34 * kMs);
  const std::vector<test::StreamSample> got = remote.Received(stream, 2);
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].values.size(), 2u);
    EXPECT_EQ(FrameOf(got[i]), i + 1);
    EXPECT_EQ(got[i].timestamp_ns, t + (i == 0 ? 1 : 34) * kMs);
  }
}

TEST_F(CameraVsyncTest, PulsesMergedWhileTheContextIsBusyAreEachCountedAndLogged) {
  AddCamera();
  test::SensorStream* stream = Stream(CameraVsyncSensor::kType, CameraVsyncSensor::kMinDelayNs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  const uint64_t t = AfterStartNs();
  Pulse(t);
  // The driver's context held still while two more pulses come: the line merges them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  ASSERT_EQ(test::PostToWorker(sensor()->sampling_worker(), [&holding, released] {
              holding.set_value();
              released.wait();
            }),
            kOrvErrNone);
  holding.get_future().wait();
  test::LogCapture log;
  ASSERT_EQ(RaiseLine(kLine, Ns(t + 33 * kMs)), 1);
  ASSERT_EQ(RaiseLine(kLine, Ns(t + 66 * kMs)), 1);
  release.set_value();
  ASSERT_TRUE(test::RunOnWorker(sensor()->sampling_worker(), [] {}));
  ASSERT_TRUE(stream->WaitFor(2));
  const std::vector<test::StreamSample> got = stream->Take();
  ASSERT_EQ(got.size(), 2u);
  // The second sample counts both pulses and carries the latest one's time.
  EXPECT_EQ(FrameOf(got[1]), 3u);
  EXPECT_EQ(got[1].timestamp_ns, t + 66 * kMs);
  EXPECT_EQ(log.Count("CAMERA_VSYNC: 2 pulses merged into one sample; each is counted as a frame."), 1);
}

TEST_F(CameraVsyncTest, APulseAtTheTimeOfTheLastIsDroppedYetCountedAndARestartCountsFromOne) {
  AddCamera();
  test::SensorStream* stream = Stream(CameraVsyncSensor::kType, CameraVsyncSensor::kMinDelayNs);
  ASSERT_EQ(stream->started(), kOrvErrNone);
  const uint64_t t = AfterStartNs();
  Pulse(t);
  Pulse(t);
  Pulse(t + 33 * kMs);
  ASSERT_TRUE(stream->WaitFor(2));
  std::vector<test::StreamSample> got = stream->Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(FrameOf(got[0]), 1u);
  EXPECT_EQ(FrameOf(got[1]), 3u);
  stream->Stop();
  EXPECT_TRUE(test::WaitUntil([this] { return AttachedLines(kLine) == 0; }));

  test::SensorStream* again = Stream(CameraVsyncSensor::kType, CameraVsyncSensor::kMinDelayNs);
  ASSERT_EQ(again->started(), kOrvErrNone);
  Pulse(t + 100 * kMs);
  ASSERT_TRUE(again->WaitFor(1));
  got = again->Take();
  EXPECT_EQ(FrameOf(got[0]), 1u);
}

// Without a platform that delivers the line the sensor starts and reports nothing; it cannot poll.
TEST_F(CameraVsyncTest, ALineNoPlatformDeliversStartsTheSensorWithoutSamples) {
  AddChild("/dev/camera_vsync/0", "intr_id=77\nintr_trigger_type=1\n");
  test::LogCapture log;
  test::SensorStream* stream = Stream(CameraVsyncSensor::kType, CameraVsyncSensor::kMinDelayNs);
  EXPECT_EQ(stream->started(), kOrvErrNone);
  EXPECT_EQ(log.Count("No platform delivers interrupt line 77: nothing attached."), 1);
  ASSERT_TRUE(test::RunOnWorker(sensor()->sampling_worker(), [] {}));
  EXPECT_EQ(sensor()->hw_period_ns(), 0);
  EXPECT_EQ(stream->Count(), 0u);
}

}  // namespace
}  // namespace orv
