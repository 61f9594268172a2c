// Hooks of the log server; nothing inside the framework calls them.
#pragma once

#include "core/orv_err.h"

namespace orv {

OrvErr LogcatServerInit();
void LogcatServerDeinit();

}  // namespace orv
