// Android offers no control over the processor load.
#include "services/orv_test_server.h"

namespace orv {

OrvErr OrvTestServer::PlatformSetMips(unsigned int mips) { return kOrvErrUnsupported; }

}  // namespace orv
