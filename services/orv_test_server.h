// The "Test Services" server, through which a host-side tool measures the running framework.
#pragma once

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "msg/orv_server.h"

namespace orv {

// Start and Stop on the start-up thread; its requests run on the server manager's worker.
class OrvTestServer : public OrvServer {
 public:
  OrvTestServer() : OrvServer(&kOrvTestServerUuid) { SetName("Test Services"); }

  // Creates and registers the server; on failure nothing stays registered.
  static OrvErr Start();
  // Nothing without a server.
  static void Stop();

  // Sets the processor load the profiling, bandwidth and low-noise tests run at. A platform without
  // load control returns kOrvErrUnsupported and the tests go on without a load setting.
  static OrvErr PlatformSetMips(unsigned int mips);

  static refcount::reffed_ptr<OrvTestServer> test_server_;
};

}  // namespace orv
