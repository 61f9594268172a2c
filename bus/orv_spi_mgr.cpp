/*
 * Turns registry properties into an SPI configuration, opens a bus by name through the listed
 * controllers and counts what each transfer did. A driver calls GetConfig, hands the result to
 * OpenBus and then uses the client's Transfer, which adds to the row of its bus. The server builds
 * its configuration from a message and takes the same OpenBus and Transfer path, so remote
 * transfers appear in the same counters. GetConfig checks only the mode; frequency and word size
 * are checked when the bus is opened.
 */
#include "bus/orv_spi_mgr.h"

#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg_generated.h"

namespace orv {

OrvServerWithTable<OrvSpiServer> OrvSpiMgr::services_;
constinit OrvMutex OrvSpiMgr::spi_controller_mutex_;
OrvSpiController* OrvSpiMgr::spi_controller_list_head_ = nullptr;

// Each entry names a field of OrvSpiBusStat, so a new counter needs the field, an entry here and
// code that adds to it.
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

OrvErr OrvSpiMgr::AddController(OrvSpiController* controller) {
  OrvLockGuard lock(spi_controller_mutex_);
  OrvSpiController::ListController(controller, &spi_controller_list_head_);
  return kOrvErrNone;
}

// Waits for an open in progress, so after the return no open is still walking this controller.
// Clients already opened through it are not touched.
void OrvSpiMgr::RemoveController(OrvSpiController* controller) {
  OrvLockGuard lock(spi_controller_mutex_);
  OrvSpiController::UnlistController(controller, &spi_controller_list_head_);
}

// Collects everything in locals and fills `config` at the end. Mode 0, 1000000 Hz and word size 8
// without "cs_gpio" give {1, 1000000, 8, -1, 0}.
OrvErr OrvSpiMgr::GetConfig(const OrvRegistryNode* node, OrvSpiConfig* config) {
  int mode = 0;
  OrvErr err = node->GetPropValue("spi_mode", &mode);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get SPI bus mode.");
    return err;
  }
  // Checked while still signed: -1 cast to unsigned and raised by one would wrap to 0, the unset
  // mode.
  if (mode < 0 || mode > 3) {
    ORV_LOGE("Invalid SPI mode: %d.", mode);
    return kOrvErrInvalidData;
  }
  int freq = 0;
  err = node->GetPropValue("bus_freq_hz", &freq);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get SPI bus frequency.");
    return err;
  }
  int word_size = 0;
  err = node->GetPropValue("spi_word_size", &word_size);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get SPI bus word size.");
    return err;
  }
  int cs_gpio = -1;
  int delay = 0;
  err = node->GetPropValue("cs_gpio", &cs_gpio);
  // Only an absent property selects the automatic chip select; any other error fails the read, so
  // a bad entry is not mistaken for a missing one.
  if (err == kOrvErrNotFound) {
    cs_gpio = -1;
    ORV_LOGV("Use auto CS mode.");
  } else if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get SPI CS gpio.");
    return err;
  } else {
    ORV_LOGV("Use manual CS mode.");
    // The value is clamped before the cast below: 2500 becomes 1000, and -5 becomes 0 instead of a
    // huge unsigned delay.
    err = node->GetPropValue("cs_clock_delay_us", &delay);
    if (err == kOrvErrNotFound) {
      delay = 0;
    } else if (err != kOrvErrNone) {
      ORV_LOGE("Failed to get SPI CS-clock delay.");
      return err;
    }
    // A negative delay is no delay.
    delay = delay < 0 ? 0 : delay > static_cast<int>(kMaxCsClockDelayUs) ? static_cast<int>(kMaxCsClockDelayUs) : delay;
    ORV_LOGV("SPI CS-clock delay is %d us.", delay);
  }
  config->mode = static_cast<uint32_t>(mode) + 1;
  config->freq_hz = freq;
  // A negative word size becomes a large unsigned number here, which OpenBus refuses because it
  // accepts just 8, 16 and 32.
  config->word_size = static_cast<uint32_t>(word_size);
  config->cs_gpio = cs_gpio;
  config->cs_clock_delay_us = static_cast<uint32_t>(delay);
  return kOrvErrNone;
}

OrvErr OrvSpiMgr::OpenBus(const char* name, const OrvSpiConfig* config, OrvSpiClient** client) {
  if (config->mode < 1 || config->mode > 4) {
    ORV_LOGE("Invalid SPI bus mode %d.", static_cast<int>(config->mode));
    return kOrvErrInvalidArg;
  }
  if (config->freq_hz < 1) {
    ORV_LOGE("Invalid SPI bus frequency %d.", static_cast<int>(config->freq_hz));
    return kOrvErrInvalidArg;
  }
  if (config->word_size != 8 && config->word_size != 16 && config->word_size != 32) {
    ORV_LOGE("Invalid SPI bus word size %d.", static_cast<int>(config->word_size));
    return kOrvErrInvalidArg;
  }
  OrvErr err;
  {
    // A controller's own open code runs under this lock, so a slow one holds up other opens and
    // list changes. The block ends before the logging below.
    OrvLockGuard lock(spi_controller_mutex_);
    err = OrvSpiController::OpenOnControllers(spi_controller_list_head_, name, config, client);
  }
  if (err == kOrvErrNotFound) {
    ORV_LOGE("Could not find SPI bus %s.", name);
  }
  return err;
}

// ---- Buses ------------------------------------------------------------------------------------

OrvErr OrvSpiBus::Init(const char* name) {
  SetName(name);
  OrvErr err = AddRow();
  if (err != kOrvErrNone) {
    return err;
  }
  // Needs the name stored above, and is skipped when the row could not be added.
  SetNumberFromName();
  return kOrvErrNone;
}

OrvStatTable* OrvSpiBus::Table() { return OrvSpiMgr::services_.table.get(); }

// Bytes count once although they move both ways: a 4-byte transfer adds 1 and 4. The two additions
// are separate, so a reader may see the first without the second.
void OrvSpiBus::CountTransfer(size_t len) {
  OrvStatAdd<uint64_t>(stat_.transfer_count, 1);
  OrvStatAdd<uint64_t>(stat_.byte_count, len);
}

void OrvSpiBus::CountError() { OrvStatAdd<uint64_t>(stat_.transfer_err_count, 1); }

// ---- Clients ----------------------------------------------------------------------------------

OrvErr OrvSpiClient::Transfer(const void* tx, void* rx, size_t len, uint64_t timeout_ns) {
  // Controllers implement DoTransfer; calling it directly would bypass the counters. The length of
  // a failed transfer is not added to the byte count.
  OrvErr err = DoTransfer(tx, rx, len, timeout_ns);
  if (err == kOrvErrNone) {
    bus_->CountTransfer(len);
  } else {
    bus_->CountError();
  }
  return err;
}

// ---- The "SPI bus" server ---------------------------------------------------------------------

OrvErr OrvSpiServer::ProcessReq(OrvServerReq* req) {
  if (req->Header()->req_type() == kOrvReqTypeSpiTransfer) {
    return ProcessSpiTransferReq(req);
  }
  return OrvServer::ProcessReq(req);
}

OrvErr OrvSpiServer::ProcessSpiTransferReq(OrvServerReq* req) {
  const OrvMsgSpiTransferReq* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  const char* name = nullptr;
  err = OrvBusServerReqName(msg->bus(), "SPI", &name);
  if (err != kOrvErrNone) {
    return err;
  }
  // A remote transfer drives GPIO 0 as its chip select, with no delay before the clock.
  OrvSpiConfig config{};
  // Taken over unshifted, so the sender must already use the 1 to 4 form: SPI mode 0 is sent as 1,
  // and a 0 is refused by OpenBus.
  config.mode = msg->mode();
  config.freq_hz = static_cast<int32_t>(msg->freq_hz());
  config.word_size = msg->word_size();
  config.cs_gpio = 0;
  config.cs_clock_delay_us = 0;
  OrvBusServerTransfer<OrvSpiClient> transfer;
  err = OrvSpiMgr::OpenBus(name, &config, &transfer.client);
  if (err != kOrvErrNone) {
    return err;
  }
  const flatbuffers::Vector<uint8_t>* tx = msg->tx();
  // Tested after the open, so a request with both a bad bus and no data is answered with the bus
  // error.
  if (tx == nullptr || tx->size() == 0) {
    ORV_LOGE("Invalid ORV SPI transmit data buffer.");
    return kOrvErrMsg;
  }
  const size_t len = tx->size();
  transfer.rx = static_cast<uint8_t*>(OrvAlloc(kOrvHeapLowPower, len));
  if (transfer.rx == nullptr) {
    ORV_LOGE("Failed to allocate receive data buffer.");
    return kOrvErrNoMem;
  }
  err = transfer.client->Transfer(tx->data(), transfer.rx, len, OrvSpiMgr::kServerTransferTimeoutNs);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvFbb<OrvMsgSpiTransferRespBuilder> payload;
  err = payload.Reserve(len + kOrvFbbFrameSlack);
  if (err != kOrvErrNone) {
    return err;
  }
  // FlatBuffers forbids creating a vector while a table is being built, so the bytes are copied in
  // first and the table receives only their offset.
  auto rx_vec = payload.Fbb().CreateVector(transfer.rx, len);
  payload.Table()->add_rx(rx_vec);
  return SendResp(req, kOrvReqTypeSpiTransfer, &payload);
}

}  // namespace orv
