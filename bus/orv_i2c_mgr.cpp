#include "bus/orv_i2c_mgr.h"

#include <cstddef>

namespace orv {

OrvServerWithTable<OrvI2cServer> OrvI2cMgr::services_;

#define ORV_I2C_COL(type, field, name, reset) \
  {type, sizeof(OrvI2cBusStat::field), offsetof(OrvI2cBusStat, field), name, reset}
const OrvStatColDesc OrvI2cMgr::kBusStatColList[] = {
    ORV_I2C_COL(kOrvStatTypeString, name, "name", kOrvStatResetKeep),
    ORV_I2C_COL(kOrvStatTypeU64, transfer_count, "transfer_count", kOrvStatResetCounter),
    ORV_I2C_COL(kOrvStatTypeU64, tx_count, "tx_count", kOrvStatResetCounter),
    ORV_I2C_COL(kOrvStatTypeU64, rx_count, "rx_count", kOrvStatResetCounter),
    ORV_I2C_COL(kOrvStatTypeU64, ccc_count, "ccc_count", kOrvStatResetCounter),
    ORV_I2C_COL(kOrvStatTypeU64, transfer_err_count, "transfer_err_count", kOrvStatResetCounter),
};
#undef ORV_I2C_COL
const OrvStatRecDesc OrvI2cMgr::kBusStatRecDesc = {
    kBusStatColList, sizeof(kBusStatColList) / sizeof(kBusStatColList[0]), sizeof(OrvI2cBusStat)};

OrvErr OrvI2cMgr::Init() { return services_.Start("Failed to create a ORV I2C server.", kBusStatName, &kBusStatRecDesc); }

void OrvI2cMgr::Deinit() { services_.Stop(); }

}  // namespace orv
