// The I2C bus manager: the "I2C bus" transfer server and the per-bus counters of "i2c_bus_stat".
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_stat.h"
#include "msg/orv_server.h"
#include "msg/orv_server_with_table.h"

namespace orv {

// Its requests run on the server manager's worker.
class OrvI2cServer : public OrvServer {
 public:
  OrvI2cServer() : OrvServer(&kOrvI2cBusServerUuid) { SetName("I2C bus"); }
};

// One bus's row of "i2c_bus_stat".
struct OrvI2cBusStat {
  char name[16];
  uint64_t transfer_count;
  uint64_t tx_count;
  uint64_t rx_count;
  uint64_t ccc_count;
  uint64_t transfer_err_count;
};

// Init and Deinit on the start-up thread.
class OrvI2cMgr {
 public:
  static constexpr char kBusStatName[] = "i2c_bus_stat";
  static const OrvStatColDesc kBusStatColList[];
  static const OrvStatRecDesc kBusStatRecDesc;

  // Starts the server and adds the table; on failure undoes both.
  static OrvErr Init();
  // Safe when nothing was started.
  static void Deinit();

  static OrvServerWithTable<OrvI2cServer> services_;
};

}  // namespace orv
