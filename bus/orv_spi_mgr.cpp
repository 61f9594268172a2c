#include "bus/orv_spi_mgr.h"

#include <cstddef>

namespace orv {

OrvServerWithTable<OrvSpiServer> OrvSpiMgr::services_;

#define ORV_SPI_COL(type, field, name, reset) \
  {type, sizeof(OrvSpiBusStat::field), offsetof(OrvSpiBusStat, field), name, reset}
const OrvStatColDesc OrvSpiMgr::kBusStatColList[] = {
    ORV_SPI_COL(kOrvStatTypeString, name, "name", kOrvStatResetKeep),
    ORV_SPI_COL(kOrvStatTypeU64, transfer_count, "transfer_count", kOrvStatResetCounter),
    ORV_SPI_COL(kOrvStatTypeU64, byte_count, "byte_count", kOrvStatResetCounter),
    ORV_SPI_COL(kOrvStatTypeU64, transfer_err_count, "transfer_err_count", kOrvStatResetCounter),
};
#undef ORV_SPI_COL
const OrvStatRecDesc OrvSpiMgr::kBusStatRecDesc = {
    kBusStatColList, sizeof(kBusStatColList) / sizeof(kBusStatColList[0]), sizeof(OrvSpiBusStat)};

OrvErr OrvSpiMgr::Init() { return services_.Start("Failed to create a ORV SPI server.", kBusStatName, &kBusStatRecDesc); }

void OrvSpiMgr::Deinit() { services_.Stop(); }

}  // namespace orv
