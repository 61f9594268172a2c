#include "bus/orv_i2c_util_handle.h"

#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"

namespace orv {

namespace {

// Closes and deletes `*client` and clears it.
void CloseClient(OrvI2cClient** client) {
  if (*client != nullptr) {
    (*client)->Close();
    delete *client;
    *client = nullptr;
  }
}

}  // namespace

OrvI2cUtilHandle::~OrvI2cUtilHandle() {
  ClearBus();
  OrvFree(i3c_config_);
}

OrvErr OrvI2cUtilHandle::Init(const OrvRegistryNode* node) {
  OrvErr err = node->GetPropValue("bus_name", &bus_name_);
  // An empty name names no bus.
  if (err == kOrvErrNone && bus_name_.text() == nullptr) {
    err = kOrvErrInvalidData;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get I2C bus name. (%d)", err);
    return err;
  }
  int addr = 0;
  err = node->GetPropValue("bus_addr", &addr);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get I2C bus address. (%d)", err);
    return err;
  }
  int freq = 0;
  err = node->GetPropValue("bus_freq_hz", &freq);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get bus frequency. (%d)", err);
    return err;
  }
  i2c_config_ = OrvI2cConfig{};
  OrvFree(i3c_config_);
  i3c_config_ = nullptr;
  i2c_config_.addr = static_cast<uint32_t>(addr);
  i2c_config_.freq_hz = static_cast<uint32_t>(freq) > kMaxI2cFreqHz ? kMaxI2cFreqHz : static_cast<uint32_t>(freq);

  int i3c_addr = 0;
  err = node->GetPropValue("i3c_addr", &i3c_addr);
  if (err == kOrvErrNotFound) {
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get I3C address. (%d)", err);
    return err;
  }
  if (i3c_addr < 0 || i3c_addr >= 127) {
    ORV_LOGE("Invalid I3C address: %d.", i3c_addr);
    return kOrvErrInvalidData;
  }
  auto* config = static_cast<OrvI2cConfig*>(OrvAlloc(kOrvHeapLowPower, sizeof(OrvI2cConfig)));
  if (config == nullptr) {
    ORV_LOGE("Failed to allocate I3C bus configuration.");
    return kOrvErrNoMem;
  }
  *config = OrvI2cConfig{};
  config->freq_hz = static_cast<uint32_t>(freq);
  config->addr = static_cast<uint32_t>(i3c_addr);
  i3c_config_ = config;

  int i3c_freq = freq;
  err = node->GetPropValue("i3c_freq_hz", &i3c_freq);
  if (err == kOrvErrNotFound) {
    i3c_freq = freq;
  } else if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get I3C frequency. (%d)", err);
    return err;
  }
  config->i3c_freq_hz = static_cast<uint32_t>(i3c_freq);

  int duty = 0;
  if (node->GetPropValue("i3c_push_pull_duty_cycle_pct", &duty) != kOrvErrNone) {
    duty = kDefaultDutyPct;
  }
  config->push_pull_duty_pct = duty <= 1 ? 1 : duty > 100 ? 100 : static_cast<uint32_t>(duty);

  unsigned short mrl = 0;
  if (node->GetPropValue("i3c_mrl", &mrl) != kOrvErrNone) {
    mrl = kDefaultI3cMrl;
  }
  config->max_read_len = mrl < kDefaultMaxReadLen ? kDefaultMaxReadLen : mrl;
  return kOrvErrNone;
}

OrvErr OrvI2cUtilHandle::Open() {
  OrvLockGuard lock(mutex_);
  if (client_ != nullptr) {
    ++open_count_;
    return kOrvErrNone;
  }
  const OrvI2cConfig* config = i3c_config_ != nullptr ? i3c_config_ : &i2c_config_;
  OrvErr err;
  if (i3c_config_ != nullptr && !dynamic_addr_set_) {
    err = SetI3cAddrLocked();
  } else {
    err = OrvI2cMgr::OpenBus(bus_name_.text(), config, &client_);
    if (err == kOrvErrNone) {
      ++open_count_;
    }
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Err %d opening %s bus, addr %d freq %d.", err, kind(), static_cast<int>(config->addr),
             static_cast<int>(config->freq_hz));
  }
  return err;
}

void OrvI2cUtilHandle::Close() {
  OrvLockGuard lock(mutex_);
  if (open_count_ == 0) {
    ORV_LOGE("Err %d closing %s bus.", kOrvErrNotReady, kind());
    return;
  }
  --open_count_;
}

OrvErr OrvI2cUtilHandle::OpenLocked(const OrvI2cConfig* config) {
  if (client_ == nullptr) {
    OrvErr err = OrvI2cMgr::OpenBus(bus_name_.text(), config, &client_);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  ++open_count_;
  return kOrvErrNone;
}

OrvErr OrvI2cUtilHandle::CloseLocked() {
  if (open_count_ == 0) {
    return kOrvErrNotReady;
  }
  --open_count_;
  return kOrvErrNone;
}

void OrvI2cUtilHandle::ClearBus() {
  OrvLockGuard lock(mutex_);
  ClearBusLocked();
}

void OrvI2cUtilHandle::ClearBusLocked() { CloseClient(&client_); }

OrvErr OrvI2cUtilHandle::Read(uint8_t reg, void* buf, size_t len) {
  OrvLockGuard lock(mutex_);
  if (client_ == nullptr) {
    return kOrvErrIo;
  }
  OrvErr err = client_->Transfer(&reg, 1, buf, len, kTimeoutNs);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to read from %s device %#04x at %#04x. (%d)", kind(), addr(), reg, err);
  }
  return err;
}

OrvErr OrvI2cUtilHandle::Write(uint8_t reg, const void* data, size_t len) {
  auto* buf = static_cast<uint8_t*>(OrvAlloc(kOrvHeapLowPower, len + 1));
  if (buf == nullptr) {
    ORV_LOGE("Failed to allocate write buffer.");
    return kOrvErrNoMem;
  }
  buf[0] = reg;
  if (len != 0) {
    std::memcpy(buf + 1, data, len);
  }
  OrvErr err;
  {
    OrvLockGuard lock(mutex_);
    if (client_ == nullptr) {
      err = kOrvErrIo;
    } else {
      err = client_->Transfer(buf, len + 1, nullptr, 0, kTimeoutNs);
      if (err != kOrvErrNone) {
        ORV_LOGE("Failed to write %zu byte%s to %s device %#04x at %#04x. (%d)", len, len == 1 ? "" : "s", kind(),
                 addr(), reg, err);
      }
    }
  }
  OrvFree(buf);
  return err;
}

OrvErr OrvI2cUtilHandle::Write(uint8_t reg, uint8_t value) {
  OrvLockGuard lock(mutex_);
  if (client_ == nullptr) {
    return kOrvErrIo;
  }
  const uint8_t buf[2] = {reg, value};
  OrvErr err = client_->Transfer(buf, sizeof(buf), nullptr, 0, kTimeoutNs);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to write single byte to %s device %#04x at %#04x. (%d)", kind(), addr(), reg, err);
  }
  return err;
}

OrvErr OrvI2cUtilHandle::Transfer(const void* tx, size_t tx_len, void* rx, size_t rx_len) {
  OrvLockGuard lock(mutex_);
  if (client_ == nullptr) {
    return kOrvErrIo;
  }
  OrvErr err = TransferLocked(tx, tx_len, rx, rx_len);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to perform transfer on %s device %#04x. (%d)", kind(), addr(), err);
  }
  return err;
}

OrvErr OrvI2cUtilHandle::TransferLocked(const void* tx, size_t tx_len, void* rx, size_t rx_len) {
  if (client_ == nullptr) {
    return kOrvErrIo;
  }
  return client_->Transfer(tx, tx_len, rx, rx_len, kTimeoutNs);
}

OrvErr OrvI2cUtilHandle::SetI3cMaxReadLength() {
  OrvLockGuard lock(mutex_);
  OrvErr err = SetI3cMaxReadLengthLocked();
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to set I3C maximum read length. (%d)", err);
  }
  return err;
}

uint32_t OrvI2cUtilHandle::max_read_len() {
  OrvLockGuard lock(mutex_);
  return max_read_len_;
}

uint32_t OrvI2cUtilHandle::open_count() {
  OrvLockGuard lock(mutex_);
  return open_count_;
}

bool OrvI2cUtilHandle::has_client() {
  OrvLockGuard lock(mutex_);
  return client_ != nullptr;
}

OrvErr OrvI2cUtilHandle::SetI3cAddrLocked() {
  if (i3c_config_ == nullptr) {
    return kOrvErrUnsupported;
  }
  // SETDASA goes to the static address at the capped clock.
  OrvI2cClient* temp = nullptr;
  OrvErr err = OrvI2cMgr::OpenBus(bus_name_.text(), &i2c_config_, &temp);
  if (err != kOrvErrNone) {
    return err;
  }
  uint8_t dynamic = static_cast<uint8_t>(i3c_config_->addr << 1);
  OrvErr setdasa = temp->TransferCcc(kOrvI3cCccSetdasa, true, &dynamic, 1, kTimeoutNs);
  if (setdasa != kOrvErrNone) {
    // The device may own its dynamic address from an earlier start.
    ORV_LOGW("Failed to set i3c addr: %d", setdasa);
  }
  CloseClient(&temp);
  OrvSleepNs(100'000);

  err = OpenLocked(i3c_config_);
  if (err != kOrvErrNone) {
    return err;
  }
  if (setdasa != kOrvErrNone) {
    uint8_t status[2] = {};
    err = client_->TransferCcc(kOrvI3cCccGetstatus, false, status, sizeof(status), kTimeoutNs);
  }
  if (err == kOrvErrNone) {
    uint8_t events = kDisecAll;
    err = client_->TransferCcc(kOrvI3cCccDisec, true, &events, 1, kTimeoutNs);
  }
  if (err == kOrvErrNone) {
    dynamic_addr_set_ = true;
    err = SetI3cMaxReadLengthLocked();
  }
  if (err != kOrvErrNone) {
    if (open_count_ > 0) {
      --open_count_;
    }
    ClearBusLocked();
  }
  return err;
}

OrvErr OrvI2cUtilHandle::SetI3cMaxReadLengthLocked() {
  if (i3c_config_ == nullptr) {
    return kOrvErrUnsupported;
  }
  if (client_ == nullptr) {
    OrvErr err = OrvI2cMgr::OpenBus(bus_name_.text(), i3c_config_, &client_);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  ++open_count_;
  const uint16_t mrl = i3c_config_->max_read_len;
  uint8_t buf[2] = {static_cast<uint8_t>(mrl >> 8), static_cast<uint8_t>(mrl)};
  OrvErr err = client_->TransferCcc(kOrvI3cCccSetmrl, true, buf, sizeof(buf), kTimeoutNs);
  if (err == kOrvErrNone) {
    max_read_len_ = mrl;
  } else {
    uint8_t got[2] = {};
    err = client_->TransferCcc(kOrvI3cCccGetmrl, false, got, sizeof(got), kTimeoutNs);
    max_read_len_ = err == kOrvErrNone ? static_cast<uint32_t>(got[0] << 8 | got[1]) : kDefaultMaxReadLen;
  }
  if (open_count_ > 0) {
    --open_count_;
  }
  return err;
}

OrvI2cUtilConnection::OrvI2cUtilConnection(refcount::reffed_ptr<OrvI2cUtilHandle> handle) : handle_(std::move(handle)) {
  opened_ = handle_ && handle_->Open() == kOrvErrNone;
}

OrvI2cUtilConnection::~OrvI2cUtilConnection() {
  if (opened_) {
    handle_->Close();
    opened_ = false;
  }
}

}  // namespace orv
