#include "bus/orv_i2c_mgr.h"

#include <cstring>

#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg_generated.h"
#include "msg/orv_msg_reassembler.h"

namespace orv {

OrvServerWithTable<OrvI2cServer> OrvI2cMgr::services_;
constinit OrvMutex OrvI2cMgr::i2c_controller_mutex_;
OrvI2cController* OrvI2cMgr::i2c_controller_list_head_ = nullptr;

const OrvStatColDesc OrvI2cMgr::kBusStatColList[] = {
    ORV_STAT_COL(OrvI2cBusStat, kOrvStatTypeString, name, kOrvStatResetKeep),
    ORV_STAT_COL(OrvI2cBusStat, kOrvStatTypeU64, transfer_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvI2cBusStat, kOrvStatTypeU64, tx_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvI2cBusStat, kOrvStatTypeU64, rx_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvI2cBusStat, kOrvStatTypeU64, ccc_count, kOrvStatResetCounter),
    ORV_STAT_COL(OrvI2cBusStat, kOrvStatTypeU64, transfer_err_count, kOrvStatResetCounter),
};
const OrvStatRecDesc OrvI2cMgr::kBusStatRecDesc = OrvStatRecDescOf<OrvI2cBusStat>(kBusStatColList);

OrvErr OrvI2cMgr::Init() {
  return services_.Start("Failed to create a ORV I2C server.", kBusStatName, &kBusStatRecDesc);
}

void OrvI2cMgr::Deinit() { services_.Stop(); }

OrvErr OrvI2cMgr::AddController(OrvI2cController* controller) {
  OrvLockGuard lock(i2c_controller_mutex_);
  OrvI2cController::ListController(controller, &i2c_controller_list_head_);
  return kOrvErrNone;
}

void OrvI2cMgr::RemoveController(OrvI2cController* controller) {
  OrvLockGuard lock(i2c_controller_mutex_);
  OrvI2cController::UnlistController(controller, &i2c_controller_list_head_);
}

OrvErr OrvI2cMgr::OpenBus(const char* name, const OrvI2cConfig* config, OrvI2cClient** client) {
  OrvLockGuard lock(i2c_controller_mutex_);
  return OrvI2cController::OpenOnControllers(i2c_controller_list_head_, name, config, client);
}

// ---- Buses ------------------------------------------------------------------------------------

OrvErr OrvI2cBus::Init(const char* name) {
  SetName(name);
  is_i3c_ = std::strstr(this->name(), "i3c") != nullptr;
  SetNumberFromName();
  return AddRow();
}

OrvStatTable* OrvI2cBus::Table() { return OrvI2cMgr::services_.table.get(); }

void OrvI2cBus::CountTransfer(size_t tx_len, size_t rx_len) {
  OrvStatAdd<uint64_t>(stat_.transfer_count, 1);
  OrvStatAdd<uint64_t>(stat_.tx_count, tx_len);
  OrvStatAdd<uint64_t>(stat_.rx_count, rx_len);
}

void OrvI2cBus::CountCcc(bool is_write, size_t len) {
  OrvStatAdd<uint64_t>(stat_.ccc_count, 1);
  OrvStatAdd<uint64_t>(stat_.transfer_count, 1);
  OrvStatAdd<uint64_t>(is_write ? stat_.tx_count : stat_.rx_count, len);
}

void OrvI2cBus::CountError() { OrvStatAdd<uint64_t>(stat_.transfer_err_count, 1); }

// ---- Clients ----------------------------------------------------------------------------------

OrvErr OrvI2cClient::Transfer(const void* tx, size_t tx_len, void* rx, size_t rx_len, uint64_t timeout_ns) {
  OrvErr err = DoTransfer(tx, tx_len, rx, rx_len, timeout_ns);
  if (err == kOrvErrNone) {
    bus_->CountTransfer(tx_len, rx_len);
  } else {
    bus_->CountError();
  }
  return err;
}

OrvErr OrvI2cClient::TransferCcc(uint8_t code, bool is_write, void* buf, size_t len, uint64_t timeout_ns) {
  OrvErr err = DoTransferCcc(code, is_write, buf, len, timeout_ns);
  if (err == kOrvErrNone) {
    bus_->CountCcc(is_write, len);
  } else {
    bus_->CountError();
  }
  return err;
}

// ---- The "I2C bus" server ---------------------------------------------------------------------

OrvErr OrvI2cServer::ProcessReq(OrvServerReq* req) {
  if (req->Header()->req_type() == kOrvReqTypeI2cTransfer) {
    return ProcessI2cTransferReq(req);
  }
  return OrvServer::ProcessReq(req);
}

OrvErr OrvI2cServer::ProcessI2cTransferReq(OrvServerReq* req) {
  const OrvMsgI2cTransferReq* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  const char* name = nullptr;
  err = OrvBusServerReqName(msg->bus(), "I2C", &name);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvI2cConfig config{};
  config.addr = msg->addr();
  if (std::strstr(name, "i3c") != nullptr) {
    config.freq_hz = 400000;
    config.i3c_freq_hz = msg->freq_hz();
    config.push_pull_duty_pct = 50;
  } else {
    config.freq_hz = msg->freq_hz();
  }
  const uint32_t rx_len = msg->rx_size();
  // More than one message can carry is refused before anything is opened or allocated.
  if (rx_len > OrvMsgReassembler::kMaxTotalSize) {
    ORV_LOGE("Invalid ORV I2C read length %u.", rx_len);
    return kOrvErrMsg;
  }
  OrvBusServerTransfer<OrvI2cClient> transfer;
  err = OrvI2cMgr::OpenBus(name, &config, &transfer.client);
  if (err != kOrvErrNone) {
    return err;
  }
  if (rx_len != 0) {
    transfer.rx = static_cast<uint8_t*>(OrvAlloc(kOrvHeapLowPower, rx_len));
    if (transfer.rx == nullptr) {
      ORV_LOGE("Failed to allocate receive data buffer.");
      return kOrvErrNoMem;
    }
  }
  const flatbuffers::Vector<uint8_t>* tx = msg->tx();
  const uint8_t* tx_data = tx != nullptr ? tx->data() : nullptr;
  const size_t tx_len = tx != nullptr ? tx->size() : 0;
  if (msg->ccc() != 0) {
    const bool is_write = tx_len != 0;
    // The command's data is the caller's to send, and the client only reads it.
    void* buf = is_write ? const_cast<uint8_t*>(tx_data) : transfer.rx;
    err = transfer.client->TransferCcc(static_cast<uint8_t>(msg->ccc_code()), is_write, buf, is_write ? tx_len : rx_len,
                                       OrvI2cMgr::kServerTransferTimeoutNs);
  } else {
    err = transfer.client->Transfer(tx_data, tx_len, transfer.rx, rx_len, OrvI2cMgr::kServerTransferTimeoutNs);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  OrvFbb<OrvMsgI2cTransferRespBuilder> payload;
  // A CCC write reads nothing back.
  const uint32_t answered = msg->ccc() != 0 && tx_len != 0 ? 0 : rx_len;
  err = payload.Reserve(answered + kOrvFbbFrameSlack);
  if (err != kOrvErrNone) {
    return err;
  }
  auto rx_vec = payload.Fbb().CreateVector(transfer.rx, answered);
  payload.Table()->add_rx(rx_vec);
  return SendResp(req, kOrvReqTypeI2cTransfer, &payload);
}

}  // namespace orv
