// Sends sequences of requests to the servers drivers and tools talk to: the I2C (7) and SPI (6)
// transfer servers, the registry, statistics, time, DMA, debug and test servers, on a simulated
// board started in-process as orv-sim-host starts it (the board named by ORV_FUZZ_BOARD,
// "example" by default, whose chips answer the transfers). Each input is one client; what its
// requests change (registry nodes, statistics resets) carries to the next. Input layout:
// fuzz/orv_fuzz_board.h, the targets being the servers the board runs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/orv_fuzz_board.h"
#include "msg/orv_loopback_transport.h"
#include "msg/orv_msg.h"
#include "msg/orv_transport_client.h"

namespace {

std::vector<uint32_t> g_servers;

const std::vector<orv::OrvReqType> kTypes = {
    orv::kOrvReqTypeEcho,           orv::kOrvReqTypeStatGetRows,      orv::kOrvReqTypeSpiTransfer,
    orv::kOrvReqTypeI2cTransfer,    orv::kOrvReqTypeSyncTime,         orv::kOrvReqTypeRegistryGet,
    orv::kOrvReqTypeRegistrySet,    orv::kOrvReqTypeRegistryRemove,   orv::kOrvReqTypeRegistryLoadScript,
    orv::kOrvReqTypeGetTime,        orv::kOrvReqTypeTest,             orv::kOrvReqTypeRegistryProdScript,
    orv::kOrvReqTypeStatList,       orv::kOrvReqTypeStatReset,        orv::kOrvReqTypeDmaWrite,
    orv::kOrvReqTypeDebugGetBuffer,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::DropLogs();
  orv::fuzz::StartBoard("example");
  orv::OrvTransportClient* shared = orv::OrvSharedLoopbackTransportClient::transport_client_.get();
  for (const orv::OrvUuid& id : {orv::kOrvI2cBusServerUuid, orv::kOrvSpiBusServerUuid, orv::kOrvRegistryServerUuid,
                                 orv::kOrvStatServerUuid, orv::kOrvTimeServerUuid, orv::kOrvDmaServerUuid,
                                 orv::kOrvDebugServerUuid, orv::kOrvTestServerUuid}) {
    uint32_t handle = 0;
    if (orv::OrvClientGetServer(shared, &id, &handle) == orv::kOrvErrNone) {
      g_servers.push_back(handle);
    }
  }
  if (g_servers.empty()) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  orv::fuzz::RunInput(data, size, g_servers, kTypes, [](orv::OrvTransportClient*) {});
  return 0;
}
