// Measuring a pair of simultaneous AP and sensor-core times, and handing it to the time server.
// Exported for the host; nothing inside the framework calls these.
//
// Both block their caller, for up to 5 s for each request they wait on. The requests are answered
// by the server manager (the time server's look-up) and the time server; call them from a thread
// of the host's own, never from the default worker, which the server manager answers on.
#pragma once

#include <cstdint>

#include "core/orv_err.h"

namespace orv {

class OrvTransportClient;

// One synchronisation point: from the co-processor driver's clock-synchronisation node, or, when
// that cannot be read, from a get-time round trip to the time server over the co-processor channels
// named by OrvGetChannelNames (the AP time is then the middle of the round trip, with an error of
// up to half of it). The round trip's errors are returned; kOrvErrNotAvailable when it would have
// to run on the default worker.
OrvErr OrvGetAndroidAndSensorCoreTime(uint64_t* android_ns, uint64_t* sensor_core_ns);

// Measures a point and sends it to the time server on `client` as a sync-time request. The server
// is `*server_handle` when that is given and not 0; otherwise it is looked up by its identifier,
// and the handle found is stored through `server_handle` (when given) once the point has been
// taken, so later calls skip the look-up. kOrvErrNotAvailable on the default worker.
OrvErr OrvSyncAndroidAndSensorCoreTime(OrvTransportClient* client, uint32_t* server_handle);

}  // namespace orv
