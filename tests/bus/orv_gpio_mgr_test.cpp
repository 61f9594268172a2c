#include "bus/orv_gpio_mgr.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

class TestGpio : public OrvGpio {
 public:
  OrvErr Write(uint32_t level) override { return kOrvErrNone; }
  OrvErr Read(uint32_t* level) override { return kOrvErrNone; }
  OrvErr Configure(bool input) override { return kOrvErrNone; }
  OrvErr SetPull(Pull pull) override { return kOrvErrNone; }
};

// Owns the pins named `pin`; answers `other` for any other name.
class TestGpioController : public OrvGpioController {
 public:
  TestGpioController(std::string pin, OrvErr other) : pin_(std::move(pin)), other_(other) {}
  OrvErr OpenGpio(const char* name, refcount::reffed_ptr<OrvGpio>* gpio) override {
    if (pin_ != name) {
      return other_;
    }
    *gpio = OrvMakeReffed<TestGpio>(kOrvHeapMain);
    return kOrvErrNone;
  }

 private:
  const std::string pin_;
  const OrvErr other_;
};

class GpioMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OrvGpioMgr::Init(), kOrvErrNone); }
  void TearDown() override {
    OrvGpioMgr::Deinit();
    EXPECT_EQ(OrvGpioMgr::inst_, nullptr);
  }
  static refcount::reffed_ptr<OrvGpioController> Add(const char* pin, OrvErr other) {
    refcount::reffed_ptr<OrvGpioController> c = OrvMakeReffed<TestGpioController>(kOrvHeapMain, pin, other);
    EXPECT_EQ(OrvGpioMgr::inst_->InstAddController(c.get()), kOrvErrNone);
    return c;
  }
  test::LogCapture log_;
};

TEST_F(GpioMgrTest, WithoutControllersEveryOpenFailsWithNotFound) {
  refcount::reffed_ptr<OrvGpio> gpio;
  EXPECT_EQ(OrvGpioMgr::inst_->InstOpen("ap2xal", &gpio), kOrvErrNotFound);
  EXPECT_FALSE(gpio);
  EXPECT_TRUE(log_.Contains("Failed to find GPIO \"ap2xal\"."));
}

TEST_F(GpioMgrTest, TheSearchGoesOnPastNotFoundAndStopsAtOtherErrors) {
  auto first = Add("b", kOrvErrNotFound);   // asked second
  auto second = Add("a", kOrvErrNotFound);  // the head: asked first
  refcount::reffed_ptr<OrvGpio> gpio;
  EXPECT_EQ(OrvGpioMgr::inst_->InstOpen("b", &gpio), kOrvErrNone);
  EXPECT_TRUE(gpio);
  auto failing = Add("c", kOrvErrIo);
  gpio = nullptr;
  EXPECT_EQ(OrvGpioMgr::inst_->InstOpen("b", &gpio), kOrvErrIo);
  EXPECT_FALSE(gpio);
  OrvGpioMgr::inst_->InstRemoveController(failing.get());
  OrvGpioMgr::inst_->InstRemoveController(failing.get());
  EXPECT_EQ(OrvGpioMgr::inst_->InstOpen("b", &gpio), kOrvErrNone);
  OrvGpioMgr::inst_->InstRemoveController(second.get());
  EXPECT_EQ(second->RefCount(), 1u);
  // Shutdown drops what the platform left registered.
  OrvGpioMgr::Deinit();
  EXPECT_EQ(first->RefCount(), 1u);
}

}  // namespace
}  // namespace orv
