#include "bus/orv_device_mgr.h"

#include <gtest/gtest.h>

#include <atomic>

#include "bus/orv_device_list.h"
#include "core/orv_precondition.h"
#include "core/orv_startup_mgr.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_script.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// A chip is "detected" when its node has the property "present=1". Counts what the manager does.
std::atomic<int> g_live_devices{0};
std::atomic<int> g_deinit_derived{0};

class TestDevice : public OrvDevice {
 public:
  OrvErr InitDerived() override {
    int present = 0;
    // Without the property the chip is not there.
    detected_ = node()->GetPropValue("present", &present) == kOrvErrNone && present == 1;
    ++g_live_devices;
    return kOrvErrNone;
  }
  // Runs once per device and tolerates the second call.
  void DeinitDerived() override {
    ++g_deinit_derived;
    if (!gone_) {
      gone_ = true;
      --g_live_devices;
    }
  }
  uint32_t GetActivityRate() const override { return 10; }

 private:
  bool gone_ = false;
};

class TestController : public OrvDeviceController {
 public:
  const char* GetDeviceRegistryPath() const override { return "/dev/chip"; }
  OrvErr CreateDevice(refcount::reffed_ptr<OrvDevice>* out) override {
    *out = OrvMakeReffed<TestDevice>(kOrvHeapLowPower);
    return *out ? kOrvErrNone : kOrvErrNoMem;
  }
};

class OtherController : public TestController {
 public:
  const char* GetDeviceRegistryPath() const override { return "/dev/none"; }
};

// The driver pattern: a static manager holding its controller.
template <class C>
struct TestDriver {
  static OrvErr Init() {
    OrvErr err = OrvDeviceMgr::CreateAndAddController<C>(&controller_);
    if (err != kOrvErrNone) {
      Deinit();
    }
    return err;
  }
  static void Deinit() {
    if (controller_) {
      OrvDeviceMgr::inst_->RemoveController(controller_.get());
      controller_ = nullptr;
    }
  }
  static refcount::reffed_ptr<C> controller_;
};
template <class C>
refcount::reffed_ptr<C> TestDriver<C>::controller_;

class DeviceMgrTest : public test::RuntimeTest {
 protected:
  void SetUp() override {
    g_live_devices = 0;
    g_deinit_derived = 0;
    test::RuntimeTest::SetUp();
    ASSERT_EQ(OrvPreconditionMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvStartupMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvServerMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvRegistryMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvDeviceMgr::Init(), kOrvErrNone);
  }
  void TearDown() override {
    OrvStartupMgr::DeinitDevices();
    OrvDeviceMgr::Deinit();
    EXPECT_EQ(OrvDeviceMgr::inst_, nullptr);
    OrvRegistryMgr::Deinit();
    OrvServerMgr::Deinit();
    OrvStartupMgr::Deinit();
    OrvPreconditionMgr::Deinit();
    test::RuntimeTest::TearDown();
    EXPECT_EQ(g_live_devices.load(), 0);
  }

  static void Script(const char* text) { ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript(text, 0, 0), kOrvErrNone); }
  static bool PhysicalReady() {
    refcount::reffed_ptr<OrvPrecondition> p = OrvStartupMgr::GetPrecondition(OrvStartupMgr::kPhysicalDevicesReady);
    return p->Wait(10'000'000'000) == kOrvErrNone;
  }
  test::LogCapture log_;
};

TEST_F(DeviceMgrTest, ProbesEveryChildAndSetsPhysicalDevicesReady) {
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&TestDriver<TestController>::Init, &TestDriver<TestController>::Deinit));
  ASSERT_TRUE(
      OrvDeviceList::RegisterDeviceMgr(&TestDriver<OtherController>::Init, &TestDriver<OtherController>::Deinit));
  Script("+/dev/chip/a\npresent=1\n+/dev/chip/b\npresent=1\n+/dev/chip/c\npresent=0\n+/\nloaded=1\n");
  ASSERT_TRUE(PhysicalReady());
  EXPECT_TRUE(log_.Contains("Device probes scheduled."));
  EXPECT_EQ(log_.Count("Devices probed and initialized."), 1);
  // "c" is absent: its device went again at once.
  EXPECT_EQ(OrvDeviceMgr::inst_->GetTotalActivityRate(), 20u);
  EXPECT_EQ(g_live_devices.load(), 2);
  EXPECT_TRUE(OrvDeviceMgr::inst_->AllDeviceControllersInitProbed());
  ASSERT_TRUE(test::WaitUntil([] {
    refcount::reffed_ptr<OrvPrecondition> p = OrvStartupMgr::GetPrecondition(OrvStartupMgr::kOrvReady);
    return p->IsMet();
  }));
}

TEST_F(DeviceMgrTest, FollowsNodesAddedAndRemovedUnderDev) {
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&TestDriver<TestController>::Init, &TestDriver<TestController>::Deinit));
  Script("+/dev/chip/a\npresent=1\n+/\nloaded=1\n");
  ASSERT_TRUE(PhysicalReady());
  EXPECT_EQ(OrvDeviceMgr::inst_->GetTotalActivityRate(), 10u);
  // A new node is probed; probing again creates no second device for "a".
  Script("+/dev/chip/b\npresent=1\n");
  ASSERT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 20u; }));
  EXPECT_TRUE(test::WaitUntil([&] { return log_.Count("Devices probed and initialized.") == 2; }));
  // Removing one node takes its device down; removing "/dev" takes every device down.
  refcount::reffed_ptr<OrvRegistryNode> node;
  ASSERT_EQ(OrvRegistryMgr::inst_->FindNodeByPath("/dev/chip/a", &node), kOrvErrNone);
  node->Remove();
  ASSERT_TRUE(test::WaitUntil([] { return OrvDeviceMgr::inst_->GetTotalActivityRate() == 10u; }));
  // The device leaves the rate before its last reference goes.
  EXPECT_TRUE(test::WaitUntil([] { return g_live_devices.load() == 1; }));
  ASSERT_EQ(OrvRegistryMgr::inst_->FindNodeByPath("/dev", &node), kOrvErrNone);
  node->Remove();
  ASSERT_TRUE(test::WaitUntil([] { return g_live_devices.load() == 0; }));
  EXPECT_EQ(OrvDeviceMgr::inst_->GetTotalActivityRate(), 0u);
}

TEST_F(DeviceMgrTest, ShutdownOfTheDriverTakesItsDevicesDown) {
  ASSERT_TRUE(OrvDeviceList::RegisterDeviceMgr(&TestDriver<TestController>::Init, &TestDriver<TestController>::Deinit));
  Script("+/dev/chip/a\npresent=1\n+/dev/chip/b\npresent=1\n+/\nloaded=1\n");
  ASSERT_TRUE(PhysicalReady());
  EXPECT_EQ(g_live_devices.load(), 2);
  OrvStartupMgr::DeinitDevices();
  EXPECT_EQ(g_live_devices.load(), 0);
  EXPECT_FALSE(TestDriver<TestController>::controller_);
  // Removing a controller twice is harmless.
  refcount::reffed_ptr<TestController> c;
  ASSERT_EQ(OrvDeviceMgr::CreateAndAddController<TestController>(&c), kOrvErrNone);
  OrvDeviceMgr::inst_->RemoveController(c.get());
  OrvDeviceMgr::inst_->RemoveController(c.get());
  EXPECT_TRUE(OrvDeviceMgr::inst_->AllDeviceControllersInitProbed());
}

TEST_F(DeviceMgrTest, InitFailuresLeaveNoInstance) {
  OrvDeviceMgr::Deinit();
  long failures = test::SweepAllocFailures([] { return OrvDeviceMgr::Init(); },
                                           [](long, OrvErr err, const test::LogCapture&) {
                                             EXPECT_EQ(err, kOrvErrNoMem);
                                             EXPECT_EQ(OrvDeviceMgr::inst_, nullptr);
                                           });
  EXPECT_GE(failures, 1);
}

}  // namespace
}  // namespace orv
