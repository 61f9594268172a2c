// The registry load of a simulated co-processor, as orv-sim-host does it at start-up: shared by
// the host and the fuzz targets that start a board in-process. From the host's main thread, once
// OrvInit has run.
#pragma once

#include <vector>

#include "core/orv_err.h"
#include "sim/orv_sim_board.h"

namespace orv {

// Loads the scripts at `path` through the registry server, as any client of it would, sets what
// the board's chips count (`props`), and then sets the root's "loaded", as the last script of a
// phone does. The first error.
OrvErr OrvSimLoadRegistry(const char* path, const std::vector<OrvSimBoard::RegistryProp>& props);

}  // namespace orv
