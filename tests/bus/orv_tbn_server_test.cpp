// Touch-bus negotiation: the server of each mode, its owner events and its pin writes.
#include "bus/orv_tbn_server_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/orv_mutex.h"
#include "core/orv_precondition.h"
#include "core/orv_startup_mgr.h"
#include "sim/orv_sim_gpio.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr uint32_t kLine = 12;
constexpr char kMode1[] = "+/tbn\ntbn_mode=1\nap2xal_intr_id=12\nap2xal_gpio_id=ap2xal\nxal2ap_gpio_id=xal2ap\nap2xal_intr_type=2\n";

// The owners announced, "A" for the AP and "X" for the co-processor, in order.
class OwnerLog {
 public:
  void Listen(OrvEventType* type) { ASSERT_EQ(type->AddListener(&OnEvent, this, &listener_), kOrvErrNone); }
  void Stop(OrvEventType* type) {
    type->RemoveListener(listener_);
    listener_ = nullptr;
  }
  std::string Owners() {
    OrvLockGuard lock(mutex_);
    return owners_;
  }

 private:
  static void OnEvent(void* ctx, OrvEvent* event) {
    auto* self = static_cast<OwnerLog*>(ctx);
    OrvLockGuard lock(self->mutex_);
    self->owners_ += static_cast<OrvTbnEvent*>(event)->owner() == OrvTbnEvent::kAp ? 'A' : 'X';
  }
  // Guards the owners: the events come from the test thread and the server's worker.
  OrvMutex mutex_;
  std::string owners_ ORV_GUARDED_BY(mutex_);
  OrvEventListener* listener_ = nullptr;
};

class TbnServerTest : public test::SensorTest {
 protected:
  void SetUp() override {
    SensorTest::SetUp();
    LoadScript("+/\nloaded=1\n");
    ASSERT_EQ(OrvStartupMgr::GetPrecondition(OrvStartupMgr::kBusesReady)->Wait(10'000'000'000), kOrvErrNone);
    // Each case starts its own server on the registry it sets.
    OrvTbnServerMgr::Deinit();
  }

  // Replaces "/tbn" with the nodes of `script` (none for "").
  static void SetTbnNode(const char* script) {
    refcount::reffed_ptr<OrvRegistryNode> node;
    if (OrvRegistryMgr::inst_->FindNodeByPath("/tbn", &node) == kOrvErrNone) {
      node->Remove();
    }
    if (*script != '\0') {
      LoadScript(script);
    }
  }

  // A new event type for the manager's next Init to take.
  static refcount::reffed_ptr<OrvEventType> PresetEventType() {
    refcount::reffed_ptr<OrvEventType> type(OrvEventType::Create(kOrvHeapMain), refcount::kAdoptRef);
    OrvLockGuard lock(OrvTbnServerMgr::mutex_);
    OrvTbnServerMgr::tbn_event_type_ = type;
    return type;
  }

  test::LogCapture log_;
};

// Steps: 'r' ApRequestsAck, 'l' ApReleasesAck, 'n' NotifyReset, 'H'/'L'/'U' the AP's pin at 1, 0
// or 2, 'i' an edge of the AP's line (waited for), 'F' the AP's pin fails to read, 'W' the
// co-processor's pin fails to write.
TEST_F(TbnServerTest, ModeRegistryPinLevelAndAcknowledgementsGiveOwnersAndPinWrites) {
  struct Case {
    const char* name;
    std::string tbn;
    uint32_t level;  // of the AP's pin at start
    OrvErr init;
    const char* steps;
    const char* owners;  // start, steps and shutdown
    std::vector<uint32_t> writes;
    const char* log;  // a line logged, or null
  } cases[] = {
      {"no node", "", 1, kOrvErrNone, "rln", "", {}, "TBN mode: 0"},
      {"mode 0", "+/tbn\ntbn_mode=0\n", 1, kOrvErrNone, "rl", "", {}, "TBN mode: 0"},
      {"bad mode", "+/tbn\ntbn_mode=5\n", 1, kOrvErrNone, "rl", "", {}, "Invalid TBN mode 5!"},
      {"co-processor owns at start", kMode1, 1, kOrvErrNone, "", "XA", {}, "TBN mode: 1"},
      {"AP owns at start", kMode1, 0, kOrvErrNone, "", "AA", {}, "Change bus owner to AP."},
      {"a line no platform delivers",
       "+/tbn\ntbn_mode=1\nap2xal_intr_id=13\nap2xal_gpio_id=ap2xal\nxal2ap_gpio_id=xal2ap\nap2xal_intr_type=2\n", 1,
       kOrvErrNone, "iLn", "XAA", {}, "RegisterInterrupt ap2xal_intr_id_ = 13."},
      {"undefined level", kMode1, 2, kOrvErrNone, "", "A", {}, nullptr},
      {"one device", kMode1, 0, kOrvErrNone, "rlr", "AA", {0, 1, 0}, "Ack request for AP releases bus"},
      {"two devices", kMode1 + std::string("device_count=2\n"), 0, kOrvErrNone, "rrll", "AA", {0, 1, 1},
       "Ack request for AP requests bus"},
      {"unreadable count", kMode1 + std::string("device_count=many\n"), 0, kOrvErrNone, "r", "AA", {0}, nullptr},
      {"edges restart the count", kMode1 + std::string("device_count=2\n"), 0, kOrvErrNone, "rHirrLirl", "AXAA",
       {0, 1}, nullptr},
      {"edges follow the pin", kMode1, 0, kOrvErrNone, "HiLiUi", "AXAA", {}, nullptr},
      {"reset keeps the count", kMode1 + std::string("device_count=2\n"), 0, kOrvErrNone, "rHnr", "AXA", {0},
       "Notify the touch driver has been reset"},
      {"failed read", kMode1, 1, kOrvErrNone, "FinH", "XA", {}, "Fail to read AP2XAL pin level, err = 14."},
      {"failed write", kMode1, 1, kOrvErrNone, "Wr", "XA", {}, "Fail to set XAL2AP pin to Low."},
      {"failed high write", kMode1, 1, kOrvErrNone, "Wl", "XA", {}, "Fail to set XAL2AP pin to High."},
      {"no interrupt line", "+/tbn\ntbn_mode=1\nap2xal_gpio_id=ap2xal\nxal2ap_gpio_id=xal2ap\nap2xal_intr_type=2\n", 0,
       kOrvErrNotFound, "", "A", {}, "Failed to get ap2xal_intr_id with error 7!"},
      {"no co-processor pin", "+/tbn\ntbn_mode=1\nap2xal_intr_id=12\nap2xal_gpio_id=ap2xal\nap2xal_intr_type=2\n", 0,
       kOrvErrNotFound, "", "A", {}, "Failed to get xal2ap_gpio_id with error 7!"},
      {"no trigger kind", "+/tbn\ntbn_mode=1\nap2xal_intr_id=12\nap2xal_gpio_id=ap2xal\nxal2ap_gpio_id=xal2ap\n", 0,
       kOrvErrNotFound, "", "A", {}, "Failed to get ap2xal_intr_type with error 7!"},
      {"foreign AP pin", "+/tbn\ntbn_mode=1\nap2xal_intr_id=12\nap2xal_gpio_id=nope\nxal2ap_gpio_id=xal2ap\nap2xal_intr_type=2\n",
       0, kOrvErrNotFound, "", "A", {}, "Failed to open AP2XAL GPIO with error 7!"},
      {"foreign co-processor pin",
       "+/tbn\ntbn_mode=1\nap2xal_intr_id=12\nap2xal_gpio_id=ap2xal\nxal2ap_gpio_id=nope\nap2xal_intr_type=2\n", 0,
       kOrvErrNotFound, "", "A", {}, "Failed to open XAL2AP GPIO with error 7!"},
      {"raw messages", "+/tbn\ntbn_mode=2\ndevice_count=3\n", 1, kOrvErrNone, "rlnHi", "AX", {}, "TBN mode: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetTbnNode(c.tbn.c_str());
    auto controller = OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::vector<std::string>{"ap2xal", "xal2ap"},
                                                          std::vector<uint32_t>{kLine});
    ASSERT_EQ(OrvGpioMgr::inst_->InstAddController(controller.get()), kOrvErrNone);
    controller->SetLevel("ap2xal", c.level);
    // The manager takes the event type it finds, so the owners are seen from the start.
    refcount::reffed_ptr<OrvEventType> type = PresetEventType();
    OwnerLog owners;
    owners.Listen(type.get());
    log_.Clear();

    EXPECT_EQ(OrvTbnServerMgr::Init(), c.init);
    refcount::reffed_ptr<OrvTbnServer> server = OrvTbnServerMgr::tbn_server();
    EXPECT_EQ(static_cast<bool>(server), c.init == kOrvErrNone);
    EXPECT_EQ(static_cast<bool>(OrvTbnServerMgr::tbn_event_type()), c.init == kOrvErrNone);
    for (const char* s = c.steps; server && *s != '\0'; ++s) {
      switch (*s) {
        case 'r':
          server->ApRequestsAck(true);
          break;
        case 'l':
          server->ApReleasesAck();
          break;
        case 'n':
          server->NotifyReset();
          break;
        case 'H':
        case 'L':
        case 'U':
          controller->SetLevel("ap2xal", *s == 'H' ? 1 : *s == 'L' ? 0 : 2);
          break;
        case 'i':
          controller->Raise(kLine, 0);
          ASSERT_TRUE(test::RunOnWorker(server->worker().get(), [] {}));
          break;
        case 'F':
          controller->SetFailure("ap2xal", kOrvErrIo);
          break;
        case 'W':
          controller->SetFailure("xal2ap", kOrvErrIo);
          break;
      }
    }
    server = nullptr;
    OrvTbnServerMgr::Deinit();
    EXPECT_EQ(owners.Owners(), c.owners);
    EXPECT_EQ(controller->Log("xal2ap").writes, c.writes);
    EXPECT_EQ(controller->Attached(kLine), 0);
    if (c.log != nullptr) {
      EXPECT_TRUE(log_.Contains(c.log)) << c.log;
    }
    owners.Stop(type.get());
    OrvGpioMgr::inst_->InstRemoveController(controller.get());
  }
}

TEST_F(TbnServerTest, GpioModeConfiguresItsPinsAndAttachesItsLine) {
  SetTbnNode(kMode1);
  auto controller = OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, std::vector<std::string>{"ap2xal", "xal2ap"},
                                                        std::vector<uint32_t>{kLine});
  ASSERT_EQ(OrvGpioMgr::inst_->InstAddController(controller.get()), kOrvErrNone);
  ASSERT_EQ(OrvTbnServerMgr::Init(), kOrvErrNone);
  EXPECT_EQ(controller->Log("ap2xal").configs, std::vector<bool>{true});
  EXPECT_EQ(controller->Log("xal2ap").configs, std::vector<bool>{false});
  EXPECT_EQ(controller->Attached(kLine), 1);
  EXPECT_FALSE(log_.Contains("RegisterInterrupt"));
  OrvTbnServerMgr::Deinit();
  EXPECT_EQ(controller->Attached(kLine), 0);
  OrvGpioMgr::inst_->InstRemoveController(controller.get());
}

TEST_F(TbnServerTest, RawModeTakesExactlyEightByteMessages) {
  SetTbnNode("+/tbn\ntbn_mode=2\n");
  refcount::reffed_ptr<OrvEventType> type = PresetEventType();
  ASSERT_EQ(OrvTbnServerMgr::Init(), kOrvErrNone);
  OwnerLog owners;
  owners.Listen(type.get());
  refcount::reffed_ptr<OrvTbnServer> held = OrvTbnServerMgr::tbn_server();
  auto* server = static_cast<OrvRawMsgTbnServer*>(held.get());
  struct Case {
    std::vector<uint32_t> words;
    size_t size;  // bytes of the words sent
    OrvErr err;
    const char* owners;  // after the message
    const char* log;
  } cases[] = {
      {{5, 2}, 8, kOrvErrNone, "A", "Receive TBN event id: 5, op: 2"},
      {{6, 1}, 8, kOrvErrNone, "AX", "Receive TBN event id: 6, op: 1"},
      {{5, 3}, 8, kOrvErrNone, "AX", "Receive unknown operation: 3"},
      {{5, 2}, 7, kOrvErrInvalidData, "AX", nullptr},
      {{5, 2, 0}, 9, kOrvErrInvalidData, "AX", nullptr},
      {{5, 2, 0, 0}, 16, kOrvErrInvalidData, "AX", nullptr},
      {{}, 0, kOrvErrInvalidData, "AX", nullptr},
  };
  for (const Case& c : cases) {
    server->ApRequestsAck(true);
    const uint8_t ack_before = server->ack_count();
    MsgDesc desc{c.size, reinterpret_cast<const uint8_t*>(c.words.data()), 0};
    log_.Clear();
    EXPECT_EQ(server->ReceiveMessage(&desc), c.err) << c.size;
    EXPECT_EQ(owners.Owners(), c.owners) << c.size;
    // A taken message restarts the acknowledgements; a refused one leaves them.
    EXPECT_EQ(server->ack_count(), c.err == kOrvErrNone ? 0 : ack_before) << c.size;
    if (c.log != nullptr) {
      EXPECT_TRUE(log_.Contains(c.log)) << c.log;
    }
  }
  MsgDesc no_data{8, nullptr, 0};
  EXPECT_EQ(server->ReceiveMessage(&no_data), kOrvErrInvalidData);
  EXPECT_EQ(server->ReceiveMessage(nullptr), kOrvErrInvalidData);
  OrvTbnServerMgr::Deinit();
  EXPECT_EQ(owners.Owners(), "AXX");
  owners.Stop(type.get());
}

// Owners dispatched from another thread (as the raw-message receive thread does) while the manager
// stops: each finds the event type or none, never a slot half written (TSan).
TEST_F(TbnServerTest, OwnersDispatchedWhileTheManagerStopsFindTheTypeOrNone) {
  SetTbnNode("+/tbn\ntbn_mode=2\n");
  // A few rounds, since one overlap may fall where other locks already order the two threads.
  for (int round = 0; round < 8; round++) {
    refcount::reffed_ptr<OrvEventType> type = PresetEventType();
    ASSERT_EQ(OrvTbnServerMgr::Init(), kOrvErrNone);
    // Relaxed, so that nothing but the manager's own guard orders the two threads.
    std::atomic<bool> dispatched{false};
    std::thread receiver([&dispatched] {
      while (OrvTbnEvent::DispatchTbnEvent(OrvTbnEvent::kAp) == kOrvErrNone) {
        dispatched.store(true, std::memory_order_relaxed);
      }
    });
    while (!dispatched.load(std::memory_order_relaxed)) {
    }
    OrvTbnServerMgr::Deinit();
    receiver.join();
    EXPECT_FALSE(OrvTbnServerMgr::tbn_event_type());
    EXPECT_FALSE(OrvTbnServerMgr::tbn_server());
  }
}

// The whole path: start-up opens the pins of the simulated controller, and an edge of the AP's
// line announces the owner to a touch driver that listens on its worker.
class TbnStartupTest : public TbnServerTest {
 protected:
  void SetUp() override {
    controller_->Install();
    test::SensorTest::SetUp();
  }
  void TearDown() override {
    test::SensorTest::TearDown();
    OrvSimGpioController::Uninstall();
  }
  refcount::reffed_ptr<OrvSimGpioController> controller_ = OrvMakeReffed<OrvSimGpioController>(
      kOrvHeapMain, std::vector<std::string>{"ap2xal", "xal2ap"}, std::vector<uint32_t>{kLine});
};

TEST_F(TbnStartupTest, AnEdgeOfTheApLineReannouncesTheOwner) {
  LoadScript((kMode1 + std::string("+/\nloaded=1\n")).c_str());
  ASSERT_EQ(OrvStartupMgr::GetPrecondition(OrvStartupMgr::kBusesReady)->Wait(10'000'000'000), kOrvErrNone);
  ASSERT_TRUE(OrvTbnServerMgr::tbn_server());
  EXPECT_TRUE(log_.Contains("TBN mode: 1"));
  refcount::reffed_ptr<OrvEventType> type = OrvTbnServerMgr::tbn_event_type();
  OwnerLog owners;
  owners.Listen(type.get());
  controller_->SetLevel("ap2xal", 1);
  EXPECT_EQ(controller_->Raise(kLine, 0), 1);
  ASSERT_TRUE(test::WaitUntil([&] { return owners.Owners() == "X"; }));
  controller_->SetLevel("ap2xal", 0);
  EXPECT_EQ(controller_->Raise(kLine, 0), 1);
  ASSERT_TRUE(test::WaitUntil([&] { return owners.Owners() == "XA"; }));
  owners.Stop(type.get());
}

}  // namespace
}  // namespace orv
