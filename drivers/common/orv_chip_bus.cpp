/*
 * Gives a driver one register interface over an I2C handle or an SPI client. Init reads the
 * settings, Acquire opens the bus and counts a user, and accesses made while the count is 0 end in
 * kOrvErrIo. Under mutex_, an access waits out the write spacing, then goes to the I2C handle or,
 * for SPI, is framed into local buffers and exchanged through the client. Step sequences and field
 * updates are built from those single accesses, so the lock is free between their parts.
 * OrvChipBusUser pairs one Acquire with one Release for a longer hold.
 */
#include "drivers/common/orv_chip_bus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/common/orv_driver_props.h"

namespace orv {

OrvErr OrvChipBus::Init(const OrvRegistryNode* node, const OrvChipBusInfo& info, OrvHeapEnum heap,
                        const char* log_prefix) {
  // A repeated Init has to free the earlier name copy first, since ReadSpiSettings overwrites
  // spi_name_ without looking at it.
  Deinit();
  info_ = info;
  log_prefix_ = log_prefix;
  kind_ = info.kind;
  if (kind_ == OrvChipBusKind::kI2c) {
    return ReadI2cSettings(node);
  }
  return kind_ == OrvChipBusKind::kSpi ? ReadSpiSettings(node, heap) : kOrvErrNone;
}

void OrvChipBus::LogLine(const char* line, OrvErr err) const {
  OrvChipLogLine(ANDROID_LOG_ERROR, info_.log_tag, log_prefix_, line, static_cast<int>(err));
}

OrvErr OrvChipBus::Failed(const char* line, OrvErr err) const {
  if (line != nullptr) {
    LogLine(line, err);
  }
  if (info_.settings_failure != nullptr) {
    LogLine(info_.settings_failure, err);
  }
  return err;
}

OrvErr OrvChipBus::ReadI2cSettings(const OrvRegistryNode* node) {
  OrvDriverProps props(node);
  if (info_.name_failure != nullptr) {
    OrvRegistryPropValue text;
    OrvErr err = props.GetText("bus_name", &text, nullptr);
    if (err != kOrvErrNone) {
      return Failed(info_.name_failure, err);
    }
  }
  // The driver's lines for its keys come before the handle reads them with its own.
  const struct {
    const char* key;
    const char* line;
  } keys[] = {{"bus_freq_hz", info_.freq_failure}, {"bus_addr", info_.addr_failure}};
  for (const auto& k : keys) {
    int value = 0;
    // The value is thrown away, as only the error matters here. A key without a line of its own is
    // skipped and left to the handle's Init.
    OrvErr err = k.line != nullptr ? props.Get(k.key, &value, nullptr) : kOrvErrNone;
    if (err != kOrvErrNone) {
      return Failed(k.line, err);
    }
  }
  i2c_ = OrvMakeReffed<OrvI2cUtilHandle>(kOrvHeapLowPower);
  if (!i2c_) {
    if (info_.handle_alloc_failure != nullptr) {
      return Failed(info_.handle_alloc_failure, kOrvErrNoMem);
    }
    ORV_LOGE("Failed to allocate the I2C handle.");
    return kOrvErrNoMem;
  }
  OrvErr err = i2c_->Init(node);
  return err != kOrvErrNone ? Failed(info_.config_failure, err) : kOrvErrNone;
}

OrvErr OrvChipBus::ReadSpiSettings(const OrvRegistryNode* node, OrvHeapEnum heap) {
  OrvRegistryPropValue text;
  OrvErr err = OrvDriverProps(node).GetText("bus_name", &text, nullptr);
  if (err != kOrvErrNone) {
    return Failed(info_.name_failure, err);
  }
  // The copy outlives `text`, because Acquire needs the name long after this returns. The extra
  // byte is the terminator, so a 4-character name takes 5 bytes.
  const size_t len = std::strlen(text.text()) + 1;
  spi_name_ = static_cast<char*>(OrvAlloc(heap, len));
  if (spi_name_ == nullptr) {
    if (info_.name_alloc_failure != nullptr) {
      OrvChipLogLine(ANDROID_LOG_ERROR, info_.log_tag, log_prefix_, info_.name_alloc_failure, len);
    }
    return kOrvErrNoMem;
  }
  std::memcpy(spi_name_, text.text(), len);
  err = OrvSpiMgr::GetConfig(node, &spi_config_);
  return err != kOrvErrNone ? Failed(info_.config_failure, err) : kOrvErrNone;
}

void OrvChipBus::Deinit() {
  {
    OrvLockGuard lock(mutex_);
    // Closes whatever the user count says. With the counts at 0, a late Release from a former user
    // returns early.
    if (spi_client_ != nullptr) {
      spi_client_->Close();
      delete spi_client_;
      spi_client_ = nullptr;
    }
    users_ = 0;
    i2c_opens_ = 0;
  }
  // The handle closes its client when it goes.
  i2c_ = nullptr;
  OrvFree(spi_name_);
  spi_name_ = nullptr;
}

const char* OrvChipBus::name() const { return spi_name_ != nullptr ? spi_name_ : ""; }

uint32_t OrvChipBus::users() {
  OrvLockGuard lock(mutex_);
  return users_;
}

// I2C opens the handle on every call, SPI only while there is no client: three users make three
// handle opens but one OpenBus. A kNone device is just counted. A failed call adds no user, so its
// caller must not call Release, which would take away another user's count.
OrvErr OrvChipBus::Acquire() {
  OrvLockGuard lock(mutex_);
  OrvErr err = kOrvErrNone;
  if (kind_ == OrvChipBusKind::kI2c) {
    // The handle counts its opens and logs a failure.
    err = i2c_ ? i2c_->Open() : kOrvErrNotAvailable;
    if (err != kOrvErrNone && info_.open_failure != nullptr) {
      // The I2C open's line has the framework's tag.
      OrvChipLogLine(ANDROID_LOG_ERROR, kOrvLogTag, log_prefix_, info_.open_failure, static_cast<int>(err));
    }
    i2c_opens_ += err == kOrvErrNone ? 1 : 0;
  } else if (kind_ == OrvChipBusKind::kSpi && spi_client_ == nullptr) {
    err = spi_name_ != nullptr ? OrvSpiMgr::OpenBus(spi_name_, &spi_config_, &spi_client_) : kOrvErrNotAvailable;
    if (err != kOrvErrNone) {
      // The open is tried only while the client is null, so this lets the next Acquire try again.
      spi_client_ = nullptr;
      if (info_.open_failure != nullptr) {
        LogLine(info_.open_failure, err);
      }
    }
  }
  if (err == kOrvErrNone) {
    users_++;
  }
  return err;
}

void OrvChipBus::Release() {
  OrvLockGuard lock(mutex_);
  // Keeps the unsigned count from wrapping below 0.
  if (users_ == 0) {
    return;
  }
  users_--;
  if (kind_ == OrvChipBusKind::kI2c) {
    // After a Renew the users remain but this count is 0, so with two users from before it, both
    // releases lower users_ and neither closes the new handle.
    if (i2c_opens_ > 0) {
      i2c_opens_--;
      i2c_->Close();
    }
  } else if (users_ == 0 && spi_client_ != nullptr) {
    spi_client_->Close();
    delete spi_client_;
    spi_client_ = nullptr;
  }
}

OrvErr OrvChipBus::Renew(const OrvRegistryNode* node) {
  if (kind_ != OrvChipBusKind::kI2c) {
    return kOrvErrUnsupported;
  }
  // Made and initialised before the lock is taken, so other threads go on using the current handle
  // meanwhile and a failure leaves it untouched.
  refcount::reffed_ptr<OrvI2cUtilHandle> handle = OrvMakeReffed<OrvI2cUtilHandle>(kOrvHeapLowPower);
  if (!handle) {
    ORV_LOGE("Failed to allocate the I2C handle.");
    return kOrvErrNoMem;
  }
  OrvErr err = handle->Init(node);
  if (err != kOrvErrNone) {
    return err;
  }
  {
    OrvLockGuard lock(mutex_);
    // `handle` now has the old one and is declared outside this block, so its reference is dropped
    // after the lock is.
    std::swap(i2c_, handle);
    i2c_opens_ = 0;
  }
  // The old handle closes its client as it goes.
  return kOrvErrNone;
}

void OrvChipBus::SetWriteSpacingNs(uint64_t ns) {
  OrvLockGuard lock(mutex_);
  spacing_ns_ = ns;
}

// The sleep keeps mutex_ held, so accesses from other threads queue behind it and cannot slip into
// the gap.
void OrvChipBus::WaitForAccessLocked() {
  const uint64_t now = OrvGetCurrentTimeNs();
  if (now < next_access_ns_) {
    // On the device's own worker, which nothing else waits for.
    OrvSleepNs(next_access_ns_ - now);
  }
}

OrvErr OrvChipBus::Read(uint32_t reg, void* buf, size_t len) {
  OrvLockGuard lock(mutex_);
  if (users_ == 0) {
    return kOrvErrIo;
  }
  WaitForAccessLocked();
  if (kind_ == OrvChipBusKind::kI2c) {
    return i2c_->Read(static_cast<uint8_t>(reg), buf, len);
  }
  return SpiAccessLocked(reg, true, nullptr, buf, len);
}

OrvErr OrvChipBus::Write(uint32_t reg, uint8_t value) { return Write(reg, &value, 1); }

OrvErr OrvChipBus::Write(uint32_t reg, const void* data, size_t len) {
  OrvLockGuard lock(mutex_);
  if (users_ == 0) {
    return kOrvErrIo;
  }
  WaitForAccessLocked();
  OrvErr err;
  if (kind_ == OrvChipBusKind::kI2c) {
    err = len == 1 ? i2c_->Write(static_cast<uint8_t>(reg), *static_cast<const uint8_t*>(data))
                   : i2c_->Write(static_cast<uint8_t>(reg), data, len);
  } else {
    err = SpiAccessLocked(reg, false, data, nullptr, len);
  }
  if (err == kOrvErrNone) {
    // Measured from the end of a write that succeeded. With a spacing of 450,000 ns and a write
    // ending at 1,000,000, an access at 1,200,000 sleeps 250,000 ns. Spacing 0 gives no wait.
    next_access_ns_ = OrvGetCurrentTimeNs() + spacing_ns_;
  }
  return err;
}

// The lock is taken per step, so another thread's access may fall between two steps, and the write
// spacing applies between them too.
OrvErr OrvChipBus::WriteSteps(std::span<const OrvRegStep> steps, const char* log_prefix) {
  for (const OrvRegStep& step : steps) {
    const OrvErr err = Write(step.reg, step.value);
    if (err != kOrvErrNone) {
      if (step.failure != nullptr) {
        LogFailure(log_prefix, step.failure, err);
      }
      return err;
    }
    if (step.shadow != nullptr) {
      *step.shadow = step.value;
    }
  }
  return kOrvErrNone;
}

OrvErr OrvChipBus::WriteSteps(std::span<const OrvRegBlockStep> steps, const char* log_prefix) {
  for (const OrvRegBlockStep& step : steps) {
    const OrvErr err = Write(step.reg, step.data.data(), step.data.size());
    if (err == kOrvErrNone) {
      // Bounded by both sizes: a 2-byte block fills at most two shadows, an 8-byte block at most
      // three.
      for (size_t i = 0; i < OrvRegBlockStep::kMaxShadows && i < step.data.size(); i++) {
        if (step.shadows[i] != nullptr) {
          *step.shadows[i] = step.data[i];
        }
      }
      continue;
    }
    if (step.failure != nullptr) {
      LogFailure(log_prefix, step.failure, err);
    }
    if (!step.goes_on) {
      return err;
    }
  }
  return kOrvErrNone;
}

void OrvChipBus::LogFailure(const char* log_prefix, const char* failure, OrvErr err) {
  OrvChipLogLine(ANDROID_LOG_ERROR, kOrvLogTag, log_prefix, failure, static_cast<int>(err));
}

// `value` is left as it was when the read fails. With mask 0x30, a register of 0xA5 gives 2.
OrvErr OrvChipBus::ReadField(const OrvRegField& field, uint8_t* value) {
  uint8_t reg_value = 0;
  const OrvErr err = Read(field.reg, &reg_value, 1);
  if (err == kOrvErrNone) {
    *value = field.Get(reg_value);
  }
  return err;
}

// A failed read writes nothing. With mask 0x30, setting 1 in 0xA5 writes 0x95; bits of `value` too
// high for the field are masked off.
OrvErr OrvChipBus::UpdateField(const OrvRegField& field, uint32_t value) {
  uint8_t reg_value = 0;
  const OrvErr err = Read(field.reg, &reg_value, 1);
  return err != kOrvErrNone ? err : Write(field.reg, field.Set(reg_value, value));
}

OrvErr OrvChipBus::Transfer(const void* tx, size_t tx_len, void* rx, size_t rx_len) {
  OrvLockGuard lock(mutex_);
  if (users_ == 0) {
    return kOrvErrIo;
  }
  WaitForAccessLocked();
  if (kind_ == OrvChipBusKind::kI2c) {
    return i2c_->Transfer(tx, tx_len, rx, rx_len);
  }
  // Both directions are clocked together, so `rx` starts with the byte received during the first
  // `tx` byte. Sending 2 bytes and asking for 6 exchanges 6, the last 4 sent as zeros.
  const size_t len = std::max(tx_len, rx_len);
  if (len > kMaxSpiTransfer) {
    ORV_LOGE("Transfer length %zu too long.", len);
    return kOrvErrTooBig;
  }
  uint8_t out[kMaxSpiTransfer] = {};
  uint8_t in[kMaxSpiTransfer] = {};
  if (tx_len != 0) {
    std::memcpy(out, tx, tx_len);
  }
  OrvErr err = SpiTransferLocked(out, in, len);
  if (err == kOrvErrNone && rx_len != 0) {
    std::memcpy(rx, in, rx_len);
  }
  return err;
}

OrvErr OrvChipBus::SpiTransferLocked(const uint8_t* tx, uint8_t* rx, size_t len) {
  // Also where accesses on a kNone device end, since Acquire counts its users without opening a
  // client.
  if (spi_client_ == nullptr) {
    return kOrvErrIo;
  }
  return spi_client_->Transfer(tx, rx, len, kTimeoutNs);
}

OrvErr OrvChipBus::SpiAccessLocked(uint32_t reg, bool read, const void* data, void* buf, size_t len) {
  // Holds for writes as well, before anything is copied: the buffers have room for 127 data bytes
  // and up to 4 address bytes.
  if (len > kMaxSpiRead) {
    ORV_LOGE(read ? "Read length %zu too long." : "Write length %zu too long.", len);
    return kOrvErrTooBig;
  }
  const size_t addr_bytes = info_.spi_addr_bytes;
  uint8_t tx[kMaxSpiRead + 4] = {};
  uint8_t rx[kMaxSpiRead + 4] = {};
  // The register's bytes, big-endian, the read bit in the first.
  for (size_t i = 0; i < addr_bytes; i++) {
    // Register 0x1234 with two address bytes goes out as 0x12, 0x34.
    tx[i] = static_cast<uint8_t>(reg >> (8 * (addr_bytes - 1 - i)));
  }
  if (read) {
    tx[0] = static_cast<uint8_t>(tx[0] | info_.spi_read_bit);
  } else {
    // Cleared explicitly, so a register number that has this bit set cannot turn a write into a
    // read. With bit 0x80, register 0x12 is read as 0x92 and written as 0x12.
    tx[0] = static_cast<uint8_t>(tx[0] & ~info_.spi_read_bit);
    std::memcpy(tx + addr_bytes, data, len);
  }
  OrvErr err = SpiTransferLocked(tx, rx, addr_bytes + len);
  if (err == kOrvErrNone && read) {
    // Skips what came in while the address went out: reading 6 bytes behind one address byte
    // exchanges 7 and copies rx[1] to rx[6].
    std::memcpy(buf, rx + addr_bytes, len);
  }
  return err;
}

OrvErr OrvChipBusUser::Hold(OrvChipBus* bus) {
  // A repeated Hold takes no second user, so one Release balances them all.
  if (bus_ != nullptr) {
    return kOrvErrNone;
  }
  OrvErr err = bus->Acquire();
  if (err == kOrvErrNone) {
    // Set only on success, so Release never gives back a user that was not taken.
    bus_ = bus;
  }
  return err;
}

void OrvChipBusUser::Release() {
  OrvChipBus* bus = bus_;
  // Cleared first, so a second Release, or the destructor after one, does nothing.
  bus_ = nullptr;
  if (bus != nullptr) {
    bus->Release();
  }
}

}  // namespace orv
