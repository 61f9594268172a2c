// Sends sequences of sensor requests (sensor info, the sampling requests, transforms, self test,
// charging current, injection, active-state reports, list status) to the sensors of a simulated
// board, started in-process as orv-sim-host starts it (the board named by ORV_FUZZ_BOARD,
// "motion" by default). Each input is one client: its reporters, transforms and injections carry
// from one of its requests to the next; its streams go with it, and the injections it started on
// the sensors are stopped, when it ends. Input layout: fuzz/orv_fuzz_board.h, the targets being
// the board's sensors.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/orv_fuzz_board.h"
#include "msg/orv_loopback_transport.h"

namespace {

std::vector<uint32_t> g_sensors;

const std::vector<orv::OrvReqType> kTypes = {
    orv::kOrvReqTypeSensorInfo,
    orv::kOrvReqTypeSensorList,
    orv::kOrvReqTypeStartSampling,
    orv::kOrvReqTypeStopSampling,
    orv::kOrvReqTypeReconfigSampling,
    orv::kOrvReqTypeSyncTime,
    orv::kOrvReqTypeFlushSamples,
    orv::kOrvReqTypeRegSampleChannel,
    orv::kOrvReqTypeUnregSampleChannel,
    orv::kOrvReqTypeSetSampleTransform,
    orv::kOrvReqTypeClrSampleTransform,
    orv::kOrvReqTypeSelfTest,
    orv::kOrvReqTypeUsbChargingCurrent,
    orv::kOrvReqTypeGetSampleTransform,
    orv::kOrvReqTypeReportSensorActiveStateChanges,
    orv::kOrvReqTypeStartSampleInjection,
    orv::kOrvReqTypeStopSampleInjection,
    orv::kOrvReqTypeSampleInjection,
    orv::kOrvReqTypeSampleInjectionStatus,
    orv::kOrvReqTypeSampleInjectionRepeated,
    orv::kOrvReqTypeGetSensorListStatus,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::DropLogs();
  orv::fuzz::StartBoard("motion");
  g_sensors = orv::fuzz::SensorHandles();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  orv::fuzz::RunInput(data, size, g_sensors, kTypes, [](orv::OrvTransportClient* client) {
    // An injection outlives its client: stopped on every sensor, so that the next input starts
    // from the board's own samples.
    for (uint32_t handle : g_sensors) {
      orv::OrvReq stop;
      stop.SetReqType(orv::kOrvReqTypeStopSampleInjection);
      stop.SetHandle(handle);
      orv::OrvResp resp;
      (void)client->SendSyncRequest(&stop, &resp, orv::fuzz::kRequestTimeoutNs);  // any answer will do
    }
  });
  return 0;
}
