/*
 * Brings the hosted framework up by running a table of start functions, publishing two statistics
 * tables, then starting the platform layer and the test server. Start stops at the first failure,
 * and Init answers that with a full Deinit, which keeps no note of how far start-up got: it calls
 * every stop step regardless. A manager added here therefore needs a stop function that copes with
 * its start never having run.
 */
#include "host/init.h"

#include <atomic>
#include <cstddef>
#include <cstdio>

#include "bus/orv_device_mgr.h"
#include "bus/orv_dma_mgr.h"
#include "bus/orv_gpio_mgr.h"
#include "bus/orv_i2c_mgr.h"
#include "bus/orv_spi_mgr.h"
#include "core/orv_log.h"
#include "core/orv_mem_pool.h"
#include "core/orv_power_mgr.h"
#include "core/orv_precondition.h"
#include "core/orv_profile.h"
#include "core/orv_startup_mgr.h"
#include "core/orv_stat.h"
#include "core/orv_text_dump.h"
#include "core/orv_thread.h"
#include "core/orv_time.h"
#include "core/orv_work.h"
#include "msg/orv_event_server.h"
#include "msg/orv_flat_buffer_mgr.h"
#include "msg/orv_loopback_transport.h"
#include "msg/orv_server_mgr.h"
#include "msg/orv_sh_mem_transport.h"
#include "msg/orv_transport_mgr.h"
#include "platform/android/orv_pal.h"
#include "registry/orv_registry_mgr.h"
#include "sensor/orv_sample_event_channel_mgr.h"
#include "sensor/orv_sensor_mgr.h"
#include "services/orv_debug_mgr.h"
#include "services/orv_pavo_server_mgr.h"
#include "services/orv_test_server.h"

namespace orv {

const char* const kOrvBuildTime = "undefined";

namespace {

constexpr char kBuildStatName[] = "build_stat";
const OrvStatColDesc kBuildStatColList[] = {
    ORV_STAT_COL(OrvBuildStat, kOrvStatTypeString, build_time, kOrvStatResetKeep),
};
const OrvStatRecDesc kBuildStatRecDesc = OrvStatRecDescOf<OrvBuildStat>(kBuildStatColList);

// What start-up published; shutdown removes it.
OrvBuildStat g_build_stat;
refcount::reffed_ptr<OrvStatTable> g_build_stat_table;
refcount::reffed_ptr<OrvStatRow> g_build_stat_row;
refcount::reffed_ptr<OrvStatTable> g_mem_stat_table;
// Indexed by heap enum value, not by order of publication; a slot whose heap is not published
// stays null and is skipped on removal.
refcount::reffed_ptr<OrvStatRow> g_mem_stat_rows[3];

// True from the entry to Init until Deinit has finished, so it does not mean that start-up is
// complete.
std::atomic<bool> g_running{false};

// The managers in start-up order. The request manager has nothing to start: its id counter and
// callback mutex live as long as the process.
OrvErr (*const kStartSteps[])() = {
    &OrvPal::PreOrvInit,
    &OrvStatMgr::Init,
    &OrvTextDumpMgr::Init,
    &OrvProfileMgr::Init,
    &OrvMemPoolMgr::Init,
    &OrvFlatBufferMgr::Init,
    &OrvThreadMgr::Init,
    &OrvWorkMgr::Init,
    &OrvPreconditionMgr::Init,
    &OrvStartupMgr::Init,
    &OrvServerMgr::Init,
    &OrvEventServerMgr::Init,
    &OrvStatMgr::InitServer,
    &OrvTimeMgr::Init,
    &OrvRegistryMgr::Init,
    &OrvLogMgr::Init,
    &OrvDebugMgr::Init,
    &OrvDebugMgr::InitServer,
    &OrvTransportMgr::Init,
    &OrvSharedLoopbackTransportClient::Create,
    &OrvShMemTransportMgr::Init,
    &OrvPowerMgr::Init,
    &OrvDeviceMgr::Init,
    &OrvPavoServerMgr::Init,
    &OrvGpioMgr::Init,
    &OrvDmaMgr::Init,
    &OrvSpiMgr::Init,
    &OrvI2cMgr::Init,
    &OrvSampleEventChannelMgr::Init,
    &OrvSensorMgr::Init,
};

// Reverse order, except that the pavo server manager goes after the device and power managers.
void (*const kStopSteps[])() = {
    &OrvSensorMgr::Deinit,
    &OrvSampleEventChannelMgr::Deinit,
    &OrvI2cMgr::Deinit,
    &OrvSpiMgr::Deinit,
    &OrvDmaMgr::Deinit,
    &OrvGpioMgr::Deinit,
    &OrvDeviceMgr::Deinit,
    &OrvPowerMgr::Deinit,
    &OrvPavoServerMgr::Deinit,
    &OrvShMemTransportMgr::Deinit,
    &OrvSharedLoopbackTransportClient::Destroy,
    &OrvTransportMgr::Deinit,
    &OrvDebugMgr::DeinitServer,
    &OrvDebugMgr::Deinit,
    &OrvLogMgr::Deinit,
    &OrvRegistryMgr::Deinit,
    &OrvTimeMgr::Deinit,
    &OrvStatMgr::DeinitServer,
    &OrvEventServerMgr::Deinit,
    &OrvServerMgr::Deinit,
    &OrvStartupMgr::Deinit,
    &OrvPreconditionMgr::Deinit,
    &OrvWorkMgr::Deinit,
    &OrvThreadMgr::Deinit,
    &OrvFlatBufferMgr::Deinit,
    &OrvMemPoolMgr::Deinit,
    &OrvProfileMgr::Deinit,
    &OrvTextDumpMgr::Deinit,
    &OrvStatMgr::Deinit,
};

OrvErr PublishBuildStat() {
  std::snprintf(g_build_stat.build_time, sizeof(g_build_stat.build_time), "%s", kOrvBuildTime);
  OrvErr err = OrvStatMgr::AddTable(kBuildStatName, &kBuildStatRecDesc, &g_build_stat_table);
  if (err == kOrvErrNone) {
    err = g_build_stat_table->AddRow(&g_build_stat, &g_build_stat_row);
  }
  return err;
}

OrvErr PublishMemStat() {
  OrvErr err = OrvStatMgr::AddTable(kMemStatName, &kMemStatRecDesc, &g_mem_stat_table);
  const struct {
    OrvHeapEnum heap;
    const char* name;
  } heaps[] = {{kOrvHeapMain, "Main"}, {kOrvHeapLowPower, "Low Power"}};
  for (const auto& h : heaps) {
    // Also catches a failed AddTable on the first pass, when there is no table to add a row to.
    if (err != kOrvErrNone) {
      break;
    }
    // The enum value picks both the record and the row slot, so a heap added to the list needs a
    // value below 3, the size of g_mem_stat_rows and the count Deinit passes.
    OrvMemStat& record = g_mem_stat_list[h.heap];
    std::snprintf(record.heap_name, sizeof(record.heap_name), "%s", h.name);
    err = g_mem_stat_table->AddRow(&record, &g_mem_stat_rows[h.heap]);
  }
  return err;
}

// Takes the rows out before their table, since a row is removed through it. Each reference is
// cleared once handled, so a second call, or one after a start-up that never published, finds
// nulls and does nothing.
void RemoveStat(refcount::reffed_ptr<OrvStatTable>* table, refcount::reffed_ptr<OrvStatRow>* rows, size_t row_count) {
  for (size_t i = 0; i < row_count; ++i) {
    if (rows[i]) {
      (*table)->RemoveRow(rows[i].get());
      rows[i] = nullptr;
    }
  }
  if (*table) {
    OrvStatMgr::RemoveTable(table->get());
    *table = nullptr;
  }
}

OrvErr Start() {
  for (OrvErr (*step)() : kStartSteps) {
    OrvErr err = step();
    if (err != kOrvErrNone) {
      return err;
    }
  }
  OrvErr err = PublishBuildStat();
  if (err == kOrvErrNone) {
    err = PublishMemStat();
  }
  // The platform layer comes up after both tables, but Deinit also takes it down after them, so
  // this part is not undone in strict reverse.
  if (err == kOrvErrNone) {
    err = OrvPal::Init();
  }
  if (err == kOrvErrNone) {
    err = OrvTestServer::Start();
  }
  return err;
}

}  // namespace

OrvErr Init() {
  // The exchange lets one of several concurrent callers through; the others leave without touching
  // what is running.
  if (g_running.exchange(true)) {
    ORV_LOGE("ORV is already initialized.");
    return kOrvErrExists;
  }
  ORV_LOGD("Initializing ORV. Build time: %s", kOrvBuildTime);
  OrvErr err = Start();
  if (err != kOrvErrNone) {
    // Also clears g_running, so a later Init may try again.
    Deinit();
    return err;
  }
  OrvStartupMgr::SetStageMet(OrvStartupMgr::kServicesReady);
  return kOrvErrNone;
}

void Deinit() {
  ORV_LOGD("Deinitializing ORV.");
  // Devices, the test server and the tables go first, while the managers are still up.
  OrvStartupMgr::DeinitDevices();
  OrvTestServer::Stop();
  RemoveStat(&g_mem_stat_table, g_mem_stat_rows, 3);
  RemoveStat(&g_build_stat_table, &g_build_stat_row, 1);
  OrvPal::Deinit();
  for (void (*step)() : kStopSteps) {
    step();
  }
  // The counterpart of PreOrvInit, the first start step; it runs after the whole stop table.
  OrvPal::PostOrvDeinit();
  g_running.store(false);
}

}  // namespace orv

extern "C" uint32_t OrvInit() { return orv::Init(); }

extern "C" void OrvDeinit() { orv::Deinit(); }
