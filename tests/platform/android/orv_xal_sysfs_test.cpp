/*
 * Checks how the path of a sysfs node is built and how the node's text is read as two unsigned
 * decimal numbers, ticks first. A missing node gives an I/O error and unparsable text gives
 * invalid data, each with its own log line.
 */
#include "platform/android/orv_xal_sysfs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/orv_fake_xal_node.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr char kOpenFailed[] =
    "Failed to open \"/sys/devices/platform/19000000.xal/xal_clock_and_kernel_boottime\" to read xal "
    "clock and kernel boot time.";
constexpr char kReadFailed[] = "Failed to read xal clock and kernel boot time from sysfs.";

TEST(OrvXalSysfsTest, NodePath) {
  char path[128];
  ASSERT_TRUE(XalSysfsNodePath("xal_clock_and_kernel_boottime", path, sizeof(path)));
  EXPECT_STREQ(path, "/sys/devices/platform/19000000.xal/xal_clock_and_kernel_boottime");
  // Room for 15 characters and the terminator: the call reports failure, yet leaves a cut,
  // terminated string.
  char small[16];
  EXPECT_FALSE(XalSysfsNodePath("xal_clock_and_kernel_boottime", small, sizeof(small)));
  EXPECT_STREQ(small, "/sys/devices/pl");
}

TEST(OrvXalSysfsTest, ReadsTicksThenBootTime) {
  struct Case {
    std::optional<std::string> node;  // none: no node at all
    OrvErr err;
    uint64_t ticks;
    uint64_t boot_ns;
    const char* log;
  };
  // UINT64_MAX passes and one more is refused. Text after the second number is ignored, but a
  // sign, a hex prefix or a letter touching the first number is not. Leading blanks are fine in
  // small numbers, while 200 of them make two good numbers unreadable.
  const Case cases[] = {
      {"123456 987654321\n", kOrvErrNone, 123456, 987654321, nullptr},
      {"  7\t\t8", kOrvErrNone, 7, 8, nullptr},
      {"18446744073709551615 0 trailing", kOrvErrNone, UINT64_MAX, 0, nullptr},
      {"123456\n", kOrvErrInvalidData, 0, 0, kReadFailed},
      {"", kOrvErrInvalidData, 0, 0, kReadFailed},
      {"12 -5", kOrvErrInvalidData, 0, 0, kReadFailed},
      {"12x 5", kOrvErrInvalidData, 0, 0, kReadFailed},
      {"0x10 5", kOrvErrInvalidData, 0, 0, kReadFailed},
      {"18446744073709551616 5", kOrvErrInvalidData, 0, 0, kReadFailed},
      {std::string(200, ' ') + "1 2", kOrvErrInvalidData, 0, 0, kReadFailed},
      {std::nullopt, kOrvErrIo, 0, 0, kOpenFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node ? "\"" + *c.node + "\"" : "no node");
    // Made anew for each row; the last row writes nothing and needs no node left over from earlier
    // ones.
    test::FakeXalClockNode node;
    if (c.node) {
      node.Write(*c.node);
    }
    test::LogCapture log;
    // Failing rows expect both to stay 0, even for "12 -5", where the first number alone is valid.
    uint64_t ticks = 0;
    uint64_t boot_ns = 0;
    EXPECT_EQ(OrvReadXalClockAndBootTime(&ticks, &boot_ns), c.err);
    EXPECT_EQ(ticks, c.ticks);
    EXPECT_EQ(boot_ns, c.boot_ns);
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log), 1);
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

}  // namespace
}  // namespace orv
