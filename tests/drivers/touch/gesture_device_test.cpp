// How a touch device reads its node's settings: each rule's answer to a setting that reads, one
// that is missing and one that does not read, with its line.
#include "drivers/touch/gesture_device.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

class NodeSettingsTest : public test::SensorTest {
 protected:
  void SetUp() override {
    SensorTest::SetUp();
    LoadScript("+/dev/settings/0\nsound=0x21\nbad=12z\nwide=300\nnext=7\n");
  }
};

TEST_F(NodeSettingsTest, EachRuleMeetsAMissingAndABadSettingItsWay) {
  using Rule = touch::SettingRule;
  constexpr touch::Log kLog{kOrvLogTag, "CHIP: "};
  constexpr Rule kRequiredPrefixed{Rule::Missing::kFails, true, Rule::Line::kPrefixed};
  struct Case {
    const char* what;
    const Rule& rule;
    const char* name;
    OrvErr err;
    // The field (it held 5), the setting after it (it held 9: read only when the first does not
    // stop the reading), and the one line, or none.
    uint8_t value;
    uint16_t next;
    const char* line;
  } const cases[] = {
      {"required, sound", touch::kRequiredSettings, "sound", kOrvErrNone, 0x21, 7, nullptr},
      {"required, missing", touch::kRequiredSettings, "none", kOrvErrNotFound, 5, 9, "Failed to get none, err: 7"},
      {"required, bad", touch::kRequiredSettings, "bad", kOrvErrInvalidData, 5, 9, "Failed to get bad, err: 15"},
      {"required, beyond the type", touch::kRequiredSettings, "wide", kOrvErrTooBig, 5, 9,
       "Failed to get wide, err: 3"},
      {"optional, missing", touch::kOptionalSettings, "none", kOrvErrNone, 0, 7, nullptr},
      {"optional, bad", touch::kOptionalSettings, "bad", kOrvErrInvalidData, 5, 9,
       "CHIP: Failed to get bad, err: 15."},
      {"kept, missing", touch::kKeptSettings, "none", kOrvErrNone, 5, 7, nullptr},
      {"kept, bad", touch::kKeptSettings, "bad", kOrvErrNone, 5, 7, nullptr},
      {"logged, missing", touch::kLoggedSettings, "none", kOrvErrNone, 5, 7, "CHIP: Failed to get property none."},
      {"logged, bad", touch::kLoggedSettings, "bad", kOrvErrNone, 5, 7, "CHIP: Failed to get property bad."},
      {"required with the prefix, missing", kRequiredPrefixed, "none", kOrvErrNotFound, 5, 9,
       "CHIP: Failed to get none, err: 7."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    uint8_t value = 5;
    uint16_t next = 9;
    const touch::NodeSetting settings[] = {{c.name, &value}, {"next", &next}};
    EXPECT_EQ(touch::ReadSettings(Node("/dev/settings/0").get(), kLog, c.rule, settings), c.err);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(next, c.next);
    if (c.line == nullptr) {
      EXPECT_EQ(log.CountContaining("Failed to get"), 0);
    } else {
      EXPECT_EQ(log.Count(c.line), 1) << c.line;
      EXPECT_EQ(log.CountContaining("Failed to get"), 1);
    }
  }
}

}  // namespace
}  // namespace orv
