// On Android the system log is the log server: there is nothing to start or stop.
#include "platform/android/orv_logcat_server.h"

namespace orv {

OrvErr LogcatServerInit() { return kOrvErrNone; }

void LogcatServerDeinit() {}

}  // namespace orv
