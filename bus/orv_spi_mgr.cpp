#include "bus/orv_spi_mgr.h"

#include <cstddef>

namespace orv {

OrvServerWithTable<OrvSpiServer> OrvSpiMgr::services_;

const OrvStatColDesc OrvSpiMgr::kBusStatColList[] = {
    ORV_STAT_COL(OrvSpiBusStat, kOrvStatTypeString, name, kOrvStatResetKeep),
    ORV_STAT_COL(OrvSpiBusStat, kOrvStatTypeU64, transfer_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvSpiBusStat, kOrvStatTypeU64, byte_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvSpiBusStat, kOrvStatTypeU64, transfer_err_count, kOrvStatResetCounter),
};
const OrvStatRecDesc OrvSpiMgr::kBusStatRecDesc = OrvStatRecDescOf<OrvSpiBusStat>(kBusStatColList);

OrvErr OrvSpiMgr::Init() {
  return services_.Start("Failed to create a ORV SPI server.", kBusStatName, &kBusStatRecDesc);
}

void OrvSpiMgr::Deinit() { services_.Stop(); }

}  // namespace orv
