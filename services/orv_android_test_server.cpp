// The performance vote is the platform's.
#include "platform/android/orv_pal.h"
#include "services/orv_test_server.h"

namespace orv {

OrvErr OrvTestServer::PlatformSetMips(unsigned int mips) { return OrvPal::SetMips(mips); }

}  // namespace orv
