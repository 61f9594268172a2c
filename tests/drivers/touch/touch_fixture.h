// What the touch drivers' tests share: the library with the driver fixture's buses and lines, a
// touch-bus negotiation server that records what the touch drivers tell it (preset before start-up,
// which keeps it), the owners announced as the negotiation does, and the GTX chip model on the touch
// bus "spi1" behind chip select 1 with its interrupt on line kLine.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bus/orv_tbn_server_mgr.h"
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

  // The negotiation announces `owner`.
  static void Announce(OrvTbnEvent::SubType owner) { ASSERT_EQ(OrvTbnEvent::DispatchTbnEvent(owner), kOrvErrNone); }
  // Waits until `n` acknowledgements came.
  bool WaitForAcks(size_t n) {
    return WaitUntil([&] { return server_->acks().size() >= n; });
  }

  refcount::reffed_ptr<RecordingTbnServer> server_ = OrvMakeReffed<RecordingTbnServer>(kOrvHeapMain);
  OrvSimGtx chip_;
};

}  // namespace orv::test
