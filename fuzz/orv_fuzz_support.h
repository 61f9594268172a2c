// What the fuzz targets share: a quiet log, and set-up steps that must not fail. From the
// fuzzer's initialisation and input callbacks (one thread).
#pragma once

#include <cstdlib>

#include "compat/orv_compat.h"
#include "core/orv_err.h"

namespace orv::fuzz {

// Log lines would only slow the run down; what the targets look for is a crash or a hang.
inline void DropLogs() {
  compat::SetLogSink([](void*, int, char const*, char const*) {}, nullptr);
}

// A set-up step that fails leaves nothing worth fuzzing.
inline void Check(OrvErr err) {
  if (err != kOrvErrNone) {
    std::abort();
  }
}

}  // namespace orv::fuzz
