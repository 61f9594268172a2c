/*
 * Formats a driver's line into a stack buffer, then logs it behind the prefix.
 */
#include "drivers/common/orv_chip_log.h"

#include <cstdarg>
#include <cstdio>

namespace orv {

void OrvChipLogLine(int prio, const char* tag, const char* prefix, const char* line, ...) {
  // Tested first, so a disabled priority costs no formatting.
  if (!OrvLogEnabled(prio)) {
    return;
  }
  char text[kOrvChipLogLineMax];
  va_list args;
  va_start(args, line);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(text, sizeof(text), line, args);
#pragma GCC diagnostic pop
  va_end(args);
  ORV_LOG_TAG(prio, tag, "%s%s", prefix, text);
}

}  // namespace orv
