// The sample-event channel manager: numbers and keeps the registered channels (local channels of
// in-process clients, direct channels into shared memory), serves their registration through the
// "Sample event channel" server, and keeps the "local_sample_event_channel_stat" table.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "msg/orv_server.h"
#include "msg/orv_server_with_table.h"

namespace orv {

// Its requests run on the server manager's worker.
class OrvSampleEventChannelServer : public OrvServer {
 public:
  OrvSampleEventChannelServer() : OrvServer(&kOrvSampleEventChannelServerUuid) { SetName("Sample event channel"); }
};

// One local channel's row.
struct OrvLocalSampleEventChannelStat {
  static constexpr char kStatName[] = "local_sample_event_channel_stat";
  static const OrvStatColDesc kColList[];
  static const OrvStatRecDesc kRecDesc;

  char client_name[8];  // cut to 7 characters; "UNKNOWN" without a name
  uint32_t packet_count;
  uint32_t pause_count;
  uint64_t total_pause_time;    // ticks
  uint64_t longest_pause_time;  // ticks
};

// Init and Deinit on the start-up thread.
class OrvSampleEventChannelMgr {
 public:
  // Starts the server and adds the table; a failure undoes both.
  static OrvErr Init();
  // Safe when nothing was started.
  static void Deinit();

  // The "Sample event channel" server and "local_sample_event_channel_stat".
  static OrvServerWithTable<OrvSampleEventChannelServer> services_;
};

}  // namespace orv
