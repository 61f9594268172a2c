// What the virtual sensors share: they live on the server manager's worker, and are taken down
// either there (a registry node removed) or on the start-up thread (their manager's Deinit).
#pragma once

#include "core/orv_worker.h"

namespace orv {

// Returns once what was handed to `worker` (the server manager's) before is done: the sensor's
// teardown, requests and callbacks that still reach it. Nothing when called on that worker, where
// that work runs after the caller and finds what the caller left.
void OrvVirtualSensorDrainWorker(OrvWorker* worker);

}  // namespace orv
