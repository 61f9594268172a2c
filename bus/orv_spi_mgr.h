// The SPI bus manager: the "SPI bus" transfer server and the per-bus counters of "spi_bus_stat".
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_stat.h"
#include "msg/orv_server.h"
#include "msg/orv_server_with_table.h"

namespace orv {

// Its requests run on the server manager's worker.
class OrvSpiServer : public OrvServer {
 public:
  OrvSpiServer() : OrvServer(&kOrvSpiBusServerUuid) { SetName("SPI bus"); }
};

// One bus's row of "spi_bus_stat".
struct OrvSpiBusStat {
  char name[16];
  uint64_t transfer_count;
  uint64_t byte_count;
  uint64_t transfer_err_count;
};

// Init and Deinit on the start-up thread.
class OrvSpiMgr {
 public:
  static constexpr char kBusStatName[] = "spi_bus_stat";
  static const OrvStatColDesc kBusStatColList[];
  static const OrvStatRecDesc kBusStatRecDesc;

  // Starts the server and adds the table; on failure undoes both.
  static OrvErr Init();
  // Safe when nothing was started.
  static void Deinit();

  static OrvServerWithTable<OrvSpiServer> services_;
};

}  // namespace orv
