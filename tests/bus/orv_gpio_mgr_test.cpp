/*
 * Checks in which order the GPIO manager asks its controllers for a pin, which answers end that
 * search, and how a PDM configuration is read from a registry node. The manager is a single shared
 * instance, so the fixture creates it before each test and takes it down afterwards. Fake
 * controllers with fixed answers make the search order visible through the error that comes back.
 * Reference counts show when the manager lets a controller go.
 */
#include "bus/orv_gpio_mgr.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Every call succeeds without doing anything, and Read leaves `*level` unwritten. The tests look
// only at whether a GPIO was handed out.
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
    // Compares the text, so `name` must not be null. On a mismatch `*gpio` keeps whatever the
    // caller had in it.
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
  // The returned pointer is the test's own reference. The manager holds another one, so a count of
  // 1 later means that the manager has dropped its share.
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
  // Cleared because the pin from the first open would otherwise still be there and hide that this
  // open hands out nothing.
  gpio = nullptr;
  EXPECT_EQ(OrvGpioMgr::inst_->InstOpen("b", &gpio), kOrvErrIo);
  EXPECT_FALSE(gpio);
  OrvGpioMgr::inst_->InstRemoveController(failing.get());
  // Removing a controller that is no longer registered changes nothing: the search below still
  // gets from "a" to "b".
  OrvGpioMgr::inst_->InstRemoveController(failing.get());
  EXPECT_EQ(OrvGpioMgr::inst_->InstOpen("b", &gpio), kOrvErrNone);
  OrvGpioMgr::inst_->InstRemoveController(second.get());
  EXPECT_EQ(second->RefCount(), 1u);
  // Shutdown drops what the platform left registered.
  OrvGpioMgr::Deinit();
  EXPECT_EQ(first->RefCount(), 1u);
}

class PdmConfigTest : public test::SensorTest {
 protected:
  test::LogCapture log_;
};

TEST_F(PdmConfigTest, ReadsBothSettingsAndStopsAtTheFirstBadOne) {
  struct Case {
    const char* props;
    OrvErr err;
    // The values expected after Init, on failure too: -1 means the field was never written, while
    // a rejected rate such as 0 is still stored.
    int32_t pdm_id;
    int32_t pcm_rate_hz;
    const char* log;
  } cases[] = {
      {"pdm_id=2\npcm_rate_hz=48000\n", kOrvErrNone, 2, 48000, nullptr},
      {"pdm_id=1\npcm_rate_hz=1\n", kOrvErrNone, 1, 1, nullptr},
      {"pdm_id=1\npcm_rate_hz=0\n", kOrvErrInvalidArg, 1, 0, "Invalid PCM sample rate: 0 Hz."},
      {"pdm_id=1\npcm_rate_hz=-8000\n", kOrvErrInvalidArg, 1, -8000, "Invalid PCM sample rate: -8000 Hz."},
      {"pcm_rate_hz=0\n", kOrvErrNotFound, -1, -1, "Failed to get PDM ID with error 7."},
      {"pdm_id=3\n", kOrvErrNotFound, 3, -1, "Failed to get PCM sample rate with error 7."},
      {"pdm_id=3\npcm_rate_hz=fast\n", kOrvErrInvalidData, 3, -1, "Failed to get PCM sample rate with error 15."},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new path for each case, n0, n1 and so on, keeps the settings of one case out of the next.
    const std::string path = "/dev/pdm/n" + std::to_string(n++);
    LoadScript(("+" + path + "\n" + c.props).c_str());
    OrvPdmConfig config{-1, -1};
    // The capture lives as long as the test, so a line from an earlier case could satisfy this
    // one's check.
    log_.Clear();
    EXPECT_EQ(config.Init(Node(path.c_str()).get()), c.err) << c.props;
    EXPECT_EQ(config.pdm_id, c.pdm_id) << c.props;
    EXPECT_EQ(config.pcm_rate_hz, c.pcm_rate_hz) << c.props;
    if (c.log != nullptr) {
      EXPECT_TRUE(log_.Contains(c.log)) << c.props;
    }
  }
}

}  // namespace
}  // namespace orv
