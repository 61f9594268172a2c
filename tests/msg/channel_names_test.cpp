#include <gtest/gtest.h>

#include <string>

#include "msg/orv_channel_names.h"

namespace orv {
namespace {

TEST(ChannelNamesTest, SettingAcceptsOnlyPlainFileNames) {
  struct Case {
    const char* name;
    OrvErr err;
  };
  const std::string too_long(64, 'x');
  const Case cases[] = {
      {"orv_kfe", kOrvErrNone}, {"", kOrvErrInvalidArg},   {"a/b", kOrvErrInvalidArg},
      {".", kOrvErrInvalidArg}, {"..", kOrvErrInvalidArg}, {too_long.c_str(), kOrvErrInvalidArg},
      {"x", kOrvErrNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrvSetWakeUpChannelName(c.name), c.err) << c.name;
  }
  // Refused names leave the last accepted one in place.
  OrvChannelNames names = OrvGetChannelNames();
  EXPECT_STREQ(names.wake_up, "x");
  EXPECT_STREQ(names.non_wake_up, "x.non_wake_up");

  ASSERT_EQ(OrvSetWakeUpChannelName(nullptr), kOrvErrNone);
  names = OrvGetChannelNames();
  EXPECT_STREQ(names.wake_up, kOrvDefaultWakeUpChannelName);
  EXPECT_EQ(std::string(names.non_wake_up), std::string(kOrvDefaultWakeUpChannelName) + ".non_wake_up");
}

}  // namespace
}  // namespace orv
