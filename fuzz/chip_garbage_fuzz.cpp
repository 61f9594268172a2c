// Every I2C and SPI chip of a simulated board answers reads with the input's bytes, while each of
// its sensors samples and each interrupt line that a driver attached is pulsed, so that the
// drivers' decoding paths (status, FIFO words, frames, calibration data) meet garbage. The board
// is started in-process as orv-sim-host starts it (the board named by ORV_FUZZ_BOARD, "example"
// by default), and every sensor is started once, continuous or on change. An input's bytes go, in
// turn, to whichever reads come first on either controller; once they are read, or after
// kInputNs, the chips answer as themselves again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/orv_clock.h"
#include "fuzz/orv_fuzz_board.h"
#include "msg/orv_fbb.h"
#include "msg/orv_loopback_transport.h"
#include "msg/orv_msg.h"
#include "sim/orv_sim_gpio.h"
#include "sim/orv_sim_i2c.h"
#include "sim/orv_sim_spi.h"

namespace {

constexpr uint64_t kInputNs = 100'000'000;
// Interrupt lines are looked for up to this id.
constexpr uint32_t kMaxIntrId = 256;

orv::OrvSimBoard* g_board = nullptr;
std::vector<uint32_t> g_lines;

// Starts `handle` continuous at 20 ms, or on change when it refuses that.
void StartSensor(orv::OrvTransportClient* client, uint32_t handle) {
  for (uint32_t mode : {orv::kOrvSensorReportingModeContinuous, orv::kOrvSensorReportingModeOnChange}) {
    orv::OrvFbb<orv::OrvMsgStartSamplingReqBuilder> payload;
    payload.Table()->add_reporting_mode(mode);
    payload.Table()->add_period_ns(20'000'000);
    orv::OrvReq req;
    req.SetReqType(orv::kOrvReqTypeStartSampling);
    req.SetHandle(handle);
    orv::fuzz::Check(req.SetPayload(&payload));
    orv::OrvResp resp;
    if (client->SendSyncRequest(&req, &resp, orv::fuzz::kRequestTimeoutNs) == orv::kOrvErrNone &&
        resp.Err() == orv::kOrvErrNone) {
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::DropLogs();
  g_board = orv::fuzz::StartBoard("example");
  orv::OrvTransportClient* shared = orv::OrvSharedLoopbackTransportClient::transport_client_.get();
  for (uint32_t handle : orv::fuzz::SensorHandles()) {
    StartSensor(shared, handle);
  }
  if (orv::OrvSimGpioController* gpio = g_board->gpio()) {
    for (uint32_t id = 0; id < kMaxIntrId; ++id) {
      if (gpio->Attached(id) > 0) {
        g_lines.push_back(id);
      }
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  orv::OrvSimI2cController* i2c = g_board->i2c();
  orv::OrvSimSpiController* spi = g_board->spi();
  if (i2c != nullptr) i2c->read_garbage().Set(data, size);
  if (spi != nullptr) spi->read_garbage().Set(data, size);
  for (uint32_t id : g_lines) {
    (void)g_board->gpio()->Raise(id, orv::OrvGetCurrentOrvTimestamp());  // a line nobody reads any more is fine
  }
  uint64_t end = orv::OrvGetCurrentTimeNs() + kInputNs;
  while (orv::OrvGetCurrentTimeNs() < end && !((i2c == nullptr || i2c->read_garbage().UsedUp()) &&
                                                (spi == nullptr || spi->read_garbage().UsedUp()))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (i2c != nullptr) i2c->read_garbage().Set(nullptr, 0);
  if (spi != nullptr) spi->read_garbage().Set(nullptr, 0);
  return 0;
}
