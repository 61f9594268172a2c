// The sensor-request targets, one a board: each sends sequences of sensor requests (sensor info,
// the sampling requests, transforms, self test, charging current, injection, active-state
// reports, list status) to the sensors of one simulated board, started in-process as orv-sim-host
// starts it (ORV_FUZZ_BOARD names another). Each input is one client: its reporters, transforms
// and injections carry from one of its requests to the next; its streams go with it, and the
// injections it started on the sensors are stopped, when it ends. Input layout:
// fuzz/orv_fuzz_board.h, the targets being the board's sensors. From the fuzzer's callbacks (one
// thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/orv_fuzz_board.h"
#include "msg/orv_loopback_transport.h"

namespace orv::fuzz {

inline std::vector<uint32_t>& FuzzedSensors() {
  static std::vector<uint32_t> sensors;
  return sensors;
}

inline const std::vector<OrvReqType>& SensorRequestTypes() {
  static const std::vector<OrvReqType> types = {
      kOrvReqTypeSensorInfo,
      kOrvReqTypeSensorList,
      kOrvReqTypeStartSampling,
      kOrvReqTypeStopSampling,
      kOrvReqTypeReconfigSampling,
      kOrvReqTypeSyncTime,
      kOrvReqTypeFlushSamples,
      kOrvReqTypeRegSampleChannel,
      kOrvReqTypeUnregSampleChannel,
      kOrvReqTypeSetSampleTransform,
      kOrvReqTypeClrSampleTransform,
      kOrvReqTypeSelfTest,
      kOrvReqTypeUsbChargingCurrent,
      kOrvReqTypeGetSampleTransform,
      kOrvReqTypeReportSensorActiveStateChanges,
      kOrvReqTypeStartSampleInjection,
      kOrvReqTypeStopSampleInjection,
      kOrvReqTypeSampleInjection,
      kOrvReqTypeSampleInjectionStatus,
      kOrvReqTypeSampleInjectionRepeated,
      kOrvReqTypeGetSensorListStatus,
  };
  return types;
}

inline void StartSensorRequests(const char* board) {
  DropLogs();
  StartBoard(board);
  FuzzedSensors() = SensorHandles();
}

inline void RunSensorRequests(const uint8_t* data, size_t size) {
  RunInput(data, size, FuzzedSensors(), SensorRequestTypes(), [](OrvTransportClient* client) {
    // An injection outlives its client: stopped on every sensor, so that the next input starts
    // from the board's own samples.
    for (uint32_t handle : FuzzedSensors()) {
      OrvReq stop;
      stop.SetReqType(kOrvReqTypeStopSampleInjection);
      stop.SetHandle(handle);
      OrvResp resp;
      (void)client->SendSyncRequest(&stop, &resp, kRequestTimeoutNs);  // any answer will do
    }
  });
}

}  // namespace orv::fuzz

// The libFuzzer entry points of the target for `board`.
#define ORV_FUZZ_SENSOR_REQUESTS(board)                                  \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                   \
    orv::fuzz::StartSensorRequests(board);                               \
    return 0;                                                            \
  }                                                                      \
  extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { \
    orv::fuzz::RunSensorRequests(data, size);                            \
    return 0;                                                            \
  }
