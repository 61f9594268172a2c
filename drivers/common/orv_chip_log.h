// A driver names itself once. At the top of its .cpp, inside its namespace:
//
//   ORV_CHIP_LOG_MODULE(kFooDriver);
//
// and every ORV_CHIP_LOGx line of that file begins with kFooDriver.log_prefix ("FOO: "), so a
// format never spells the chip again: ORV_CHIP_LOGE("Failed to read ID. (%d)", err) writes
// "FOO: Failed to read ID. (7)". A class whose lines carry another prefix declares its own
// `static constexpr const char* kOrvChipLogPrefix`, which its members find first.
//
// The lines a driver hands the skeleton (its OrvChipDriverInfo's, its bus's and its interrupt
// line's, a sensor's allocation line) name no chip either: the skeleton writes them through
// OrvChipLogLine, after the driver's prefix, in the same form.
#pragma once

#include "core/orv_log.h"

namespace orv {

// Longest line OrvChipLogLine writes after its prefix; a longer one is cut.
inline constexpr int kOrvChipLogLineMax = 256;

// Logs `prefix`, then `line` (a format: a literal % is written %%) with the arguments that follow,
// at `prio` under `tag`. Any thread.
void OrvChipLogLine(int prio, const char* tag, const char* prefix, const char* line, ...);

}  // namespace orv

#define ORV_CHIP_LOG_MODULE(info)                                              \
  namespace {                                                                  \
  [[maybe_unused]] constexpr const char* kOrvChipLogPrefix = (info).log_prefix; \
  }                                                                            \
  static_assert(true, "")

// The format must be a string literal: the prefix goes in as the first %s.
#define ORV_CHIP_LOG(prio, fmt, ...) ORV_LOG(prio, "%s" fmt, kOrvChipLogPrefix __VA_OPT__(, ) __VA_ARGS__)
#define ORV_CHIP_LOGV(fmt, ...) ORV_CHIP_LOG(ANDROID_LOG_VERBOSE, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ORV_CHIP_LOGD(fmt, ...) ORV_CHIP_LOG(ANDROID_LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ORV_CHIP_LOGI(fmt, ...) ORV_CHIP_LOG(ANDROID_LOG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ORV_CHIP_LOGW(fmt, ...) ORV_CHIP_LOG(ANDROID_LOG_WARN, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ORV_CHIP_LOGE(fmt, ...) ORV_CHIP_LOG(ANDROID_LOG_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
