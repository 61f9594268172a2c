// The drivers' shared vocabulary: register fields and the driver's log prefix.
#include <gtest/gtest.h>

#include "drivers/common/orv_chip_bus.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/common/orv_chip_log.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr OrvChipDriverInfo kVocabularyDriver{.registry_path = "/dev/vocabulary",
                                              .mgr_init_line = "",
                                              .mgr_deinit_line = "",
                                              .device_alloc_failure = "",
                                              .device_deinit_line = nullptr,
                                              .context_name = "vocabulary",
                                              .log_prefix = "VOCAB: "};
ORV_CHIP_LOG_MODULE(kVocabularyDriver);

struct OtherPrefix {
  static constexpr const char* kOrvChipLogPrefix = "Other: ";
  static void Log() { ORV_CHIP_LOGW("Fallback to polling mode."); }
};

TEST(ChipVocabularyTest, RegisterFieldsGetAndSetTheirBitsOnly) {
  struct Case {
    uint8_t mask;
    uint8_t reg_value;
    uint32_t field;
    uint8_t get;  // the field in reg_value
    uint8_t set;  // reg_value with the field set to `field`
  } const cases[] = {
      {0x60, 0x44, 3, 0x2, 0x64},  // two bits in the middle
      {0x0F, 0xA5, 0x3, 0x5, 0xA3},
      {0x80, 0x7F, 1, 0, 0xFF},    // the top bit
      {0x01, 0xFF, 0, 1, 0xFE},    // the bottom bit cleared
      {0x60, 0x00, 0x7, 0, 0x60},  // a value too wide keeps to the field
      {0xFF, 0x12, 0x34, 0x12, 0x34},
  };
  for (const Case& c : cases) {
    const OrvRegField f{0x10, c.mask};
    EXPECT_EQ(f.Get(c.reg_value), c.get) << int{c.mask};
    EXPECT_EQ(f.Set(c.reg_value, c.field), c.set) << int{c.mask};
  }
  static_assert(OrvRegField{0, 0x60}.shift() == 5);
  static_assert(OrvRegField{0, 0x60}.Prep(2) == 0x40);
}

TEST(ChipVocabularyTest, ALineCarriesItsDriversPrefixOrItsClasssOwn) {
  test::LogCapture log;
  ORV_CHIP_LOGE("Failed to read ID. (%d)", 7);
  ORV_CHIP_LOGD("Start.");
  OtherPrefix::Log();
  EXPECT_TRUE(log.Contains("VOCAB: Failed to read ID. (7)"));
  EXPECT_TRUE(log.Contains("VOCAB: Start."));
  EXPECT_TRUE(log.Contains("Other: Fallback to polling mode."));
}

}  // namespace
}  // namespace orv
