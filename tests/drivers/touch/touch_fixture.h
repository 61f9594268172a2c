// What the touch drivers' tests share: the library with the driver fixture's buses and lines, a
// touch-bus negotiation server that records what the touch drivers tell it (preset before start-up,
// which keeps it), the owners announced as the negotiation does, and the GTX chip model on the touch
// bus "spi1" behind chip select 1 with its interrupt on line kLine.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/orv_tbn_server_mgr.h"
#include "compat/orv_compat.h"
#include "drivers/common/orv_chip_bus.h"
#include "drivers/touch/generic/touch_device.h"
#include "drivers/touch/gesture_params.h"
#include "sim/orv_sim_gtx.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

// Any thread: the touch drivers call it on their context, the test reads it.
class RecordingTbnServer : public OrvTbnServer {
 public:
  OrvErr Init() override { return kOrvErrNone; }
  void ApRequestsAck(bool long_press) override { Record(long_press ? "request:1" : "request:0"); }
  void ApReleasesAck() override { Record("release"); }
  void NotifyReset() override {
    std::lock_guard<std::mutex> lock(mutex_);
    resets_++;
  }
  void SendsLptwEventToAp(TbnLptwEvent* event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lptw_.push_back(*event);
  }

  // The acknowledgements, in order.
  std::vector<std::string> acks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acks_;
  }
  int resets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
  }
  std::vector<TbnLptwEvent> lptw() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lptw_;
  }

 private:
  void Record(const char* ack) {
    std::lock_guard<std::mutex> lock(mutex_);
    acks_.push_back(ack);
  }

  std::mutex mutex_;
  std::vector<std::string> acks_;
  int resets_ = 0;
  std::vector<TbnLptwEvent> lptw_;
};

// Calls a controller operation's `step` as a touch device does, again while it answers 12 (at most
// `limit` times): its last answer, and in `calls` how many calls it took.
inline OrvErr RunSteps(const std::function<OrvErr()>& step, int* calls = nullptr, int limit = 1000) {
  OrvErr err = kOrvErrNotReady;
  int n = 0;
  while (err == kOrvErrNotReady && n < limit) {
    err = step();
    n++;
  }
  if (calls != nullptr) *calls = n;
  return err;
}

// The 25 gesture parameters as node properties, `first`, `first` + 1, ... in their order.
inline std::string GestureParamLines(int first) {
  std::string props;
  for (size_t i = 0; i < touch::kGestureParamPropCount; i++) {
    props += std::string(touch::kGestureParamProps[i].name) + "=" + std::to_string(first + static_cast<int>(i)) + "\n";
  }
  return props;
}

class TouchTest : public DriverTest {
 public:
  static constexpr uint32_t kLine = kFirstLine;
  // The touch node's SPI settings on the model's bus and chip select.
  static constexpr char kSpi[] = "bus_name=spi1\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\ncs_gpio=1\n";

 protected:
  explicit TouchTest(std::vector<DriverEntry> drivers) : DriverTest(std::move(drivers)) {
    AddSpiChip("spi1", 1, &chip_);
    gpio_->ConnectChip(&chip_, kLine);
  }
  void SetUp() override {
    {
      OrvLockGuard lock(OrvTbnServerMgr::mutex_);
      OrvTbnServerMgr::tbn_server_ = server_;
    }
    DriverTest::SetUp();
  }

  void TearDown() override {
    DriverTest::TearDown();
    compat::SetClockNs(-1);  // a test may have stopped it
  }

  // Streams gesture sensor `type`; its start answered 0.
  SensorStream* StartGesture(OrvSensorType type) {
    SensorStream* stream = Stream(type, 10 * kMs);
    EXPECT_EQ(stream->started(), kOrvErrNone);
    return stream;
  }
  // A self-contained driver's device at `path` with `props`: the sensors of `gesture_type` (2 the
  // tap `tap_type` into tap_, 3 the long press `press_type` into press_, 4 both) started, this
  // side given the bus; waits for `enabled_line` (the lines meanwhile in `lines`, where given).
  void EnableGestures(const char* path, const std::string& props, int gesture_type, OrvSensorType tap_type,
                      OrvSensorType press_type, const char* enabled_line, LogCapture* lines = nullptr) {
    AddChild(path, props);
    // One capture at a time sees the lines.
    std::optional<LogCapture> own;
    if (lines == nullptr) own.emplace();
    LogCapture& log = lines != nullptr ? *lines : *own;
    if (gesture_type != 3) tap_ = StartGesture(tap_type);
    if (gesture_type != 2) press_ = StartGesture(press_type);
    Announce(OrvTbnEvent::kXal);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains(enabled_line); }));
  }

  // The negotiation announces `owner`.
  static void Announce(OrvTbnEvent::SubType owner) { ASSERT_EQ(OrvTbnEvent::DispatchTbnEvent(owner), kOrvErrNone); }
  // Waits until `n` acknowledgements came.
  bool WaitForAcks(size_t n) {
    return WaitUntil([&] { return server_->acks().size() >= n; });
  }

  refcount::reffed_ptr<RecordingTbnServer> server_ = OrvMakeReffed<RecordingTbnServer>(kOrvHeapMain);
  OrvSimGtx chip_;
  SensorStream* tap_ = nullptr;
  SensorStream* press_ = nullptr;
};

// A controller's step operations `Ops` on a bus of their own (the node `path` with `spi`), called
// directly as the generic touch device calls them, beside the chip models of `Base`.
template <class Ops, class Base = TouchTest>
class OpsTest : public Base {
 protected:
  OpsTest(const char* path, const char* spi) : Base({}), path_(path), spi_(spi) {}

  void SetUp() override {
    Base::SetUp();
    this->LoadScript((std::string("+") + path_ + "\n" + spi_).c_str());
    ASSERT_EQ(bus_.Init(this->Node(path_).get(), touch::kBusInfo, kOrvHeapMain, ""), kOrvErrNone);
    ASSERT_EQ(ops_.Init(&bus_), kOrvErrNone);
  }
  void TearDown() override {
    ops_.Deinit();
    bus_.Deinit();
    Base::TearDown();
  }

  OrvChipBus bus_;
  Ops ops_;

 private:
  const char* path_;
  const char* spi_;
};

}  // namespace orv::test
