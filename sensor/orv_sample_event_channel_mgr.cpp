#include "sensor/orv_sample_event_channel_mgr.h"

#include <cstddef>

namespace orv {

OrvServerWithTable<OrvSampleEventChannelServer> OrvSampleEventChannelMgr::services_;

#define ORV_LOCAL_COL(type, field, reset) ORV_STAT_COL(OrvLocalSampleEventChannelStat, type, field, reset)
const OrvStatColDesc OrvLocalSampleEventChannelStat::kColList[] = {
    ORV_LOCAL_COL(kOrvStatTypeString, client_name, kOrvStatResetKeep),
    ORV_LOCAL_COL(kOrvStatTypeU32, packet_count, kOrvStatResetCounter),
    ORV_LOCAL_COL(kOrvStatTypeU32, pause_count, kOrvStatResetCounter),
    ORV_LOCAL_COL(kOrvStatTypeTicks, total_pause_time, kOrvStatResetCounter),
    ORV_LOCAL_COL(kOrvStatTypeTicks, longest_pause_time, kOrvStatResetCounter),
};
#undef ORV_LOCAL_COL
const OrvStatRecDesc OrvLocalSampleEventChannelStat::kRecDesc =
    OrvStatRecDescOf<OrvLocalSampleEventChannelStat>(kColList);

OrvErr OrvSampleEventChannelMgr::Init() {
  return services_.Start("Failed to create a ORV sample event channel server.",
                         OrvLocalSampleEventChannelStat::kStatName, &OrvLocalSampleEventChannelStat::kRecDesc);
}

void OrvSampleEventChannelMgr::Deinit() { services_.Stop(); }

}  // namespace orv
