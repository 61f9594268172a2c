#include "bus/orv_i2c_mgr.h"

#include <cstddef>

namespace orv {

OrvServerWithTable<OrvI2cServer> OrvI2cMgr::services_;

const OrvStatColDesc OrvI2cMgr::kBusStatColList[] = {
    ORV_STAT_COL(OrvI2cBusStat, kOrvStatTypeString, name, kOrvStatResetKeep),
    ORV_STAT_COL(OrvI2cBusStat, kOrvStatTypeU64, transfer_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvI2cBusStat, kOrvStatTypeU64, tx_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvI2cBusStat, kOrvStatTypeU64, rx_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvI2cBusStat, kOrvStatTypeU64, ccc_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvI2cBusStat, kOrvStatTypeU64, transfer_err_count, kOrvStatResetCounter),
};
const OrvStatRecDesc OrvI2cMgr::kBusStatRecDesc = OrvStatRecDescOf<OrvI2cBusStat>(kBusStatColList);

OrvErr OrvI2cMgr::Init() {
  return services_.Start("Failed to create a ORV I2C server.", kBusStatName, &kBusStatRecDesc);
}

void OrvI2cMgr::Deinit() { services_.Stop(); }

}  // namespace orv
