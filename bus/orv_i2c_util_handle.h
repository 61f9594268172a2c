// A driver's handle on its chip's bus: reads the device's bus settings from its registry node,
// opens the bus on first use (on an I3C bus assigning the dynamic address and agreeing the maximum
// read length first), counts nested opens and closes, serialises the device's register accesses
// and logs each failure in one format. OrvI2cUtilConnection holds the bus open over a block of
// accesses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/orv_i2c_mgr.h"
#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "registry/orv_registry_node.h"

namespace orv {

// Init once by the driver; every other operation from any thread (the handle's lock serialises
// them). The ...Locked forms are for a caller that holds the lock already.
class OrvI2cUtilHandle : public OrvRefCounted {
 public:
  static constexpr uint64_t kTimeoutNs = 10'000'000;
  static constexpr uint32_t kMaxI2cFreqHz = 400000;
  static constexpr uint32_t kDefaultMaxReadLen = 8;
  static constexpr uint16_t kDefaultI3cMrl = 64;
  static constexpr uint32_t kDefaultDutyPct = 50;
  // DISEC: no in-band interrupts, controller-role requests or hot-join.
  static constexpr uint8_t kDisecAll = 0x0B;

  OrvI2cUtilHandle() = default;
  // Closes and deletes an open client.
  ~OrvI2cUtilHandle() override;

  // Reads "bus_name", "bus_addr", "bus_freq_hz" and, for an I3C device, "i3c_addr", "i3c_freq_hz",
  // "i3c_push_pull_duty_cycle_pct" and "i3c_mrl". Each failing read is logged and its code
  // returned; an "i3c_addr" of 127 or more is kOrvErrInvalidData. Does not open the bus.
  OrvErr Init(const OrvRegistryNode* node);

  // The first open opens the client (an I3C device's first one assigns its address first); later
  // ones only count.
  OrvErr Open() ORV_EXCLUDES(mutex_);
  // Counts down; more closes than opens log and change nothing. The client stays open.
  void Close() ORV_EXCLUDES(mutex_);
  OrvErr OpenLocked(const OrvI2cConfig* config) ORV_REQUIRES(mutex_);
  // kOrvErrNotReady at count 0.
  OrvErr CloseLocked() ORV_REQUIRES(mutex_);
  // Closes and deletes the client; the open count stays.
  void ClearBus() ORV_EXCLUDES(mutex_);

  // Register accesses: the register byte, then the data. Without an open client kOrvErrIo.
  OrvErr Read(uint8_t reg, void* buf, size_t len) ORV_EXCLUDES(mutex_);
  OrvErr Read(uint8_t reg, uint8_t* value) ORV_EXCLUDES(mutex_) { return Read(reg, value, 1); }
  OrvErr Write(uint8_t reg, const void* data, size_t len) ORV_EXCLUDES(mutex_);
  OrvErr Write(uint8_t reg, uint8_t value) ORV_EXCLUDES(mutex_);
  OrvErr Transfer(const void* tx, size_t tx_len, void* rx, size_t rx_len) ORV_EXCLUDES(mutex_);
  OrvErr TransferLocked(const void* tx, size_t tx_len, void* rx, size_t rx_len) ORV_REQUIRES(mutex_);
  // Agrees the maximum read length again (I3C only, else kOrvErrUnsupported).
  OrvErr SetI3cMaxReadLength() ORV_EXCLUDES(mutex_);

  bool is_i3c() const { return i3c_config_ != nullptr; }
  // The address transfers go to: the dynamic one on I3C.
  uint32_t addr() const { return i3c_config_ != nullptr ? i3c_config_->addr : i2c_config_.addr; }
  // The I3C read length agreed with the device (8 before any).
  uint32_t max_read_len() ORV_EXCLUDES(mutex_);
  uint32_t open_count() ORV_EXCLUDES(mutex_);
  bool has_client() ORV_EXCLUDES(mutex_);

  OrvMutex mutex_;

 private:
  OrvErr SetI3cAddrLocked() ORV_REQUIRES(mutex_);
  OrvErr SetI3cMaxReadLengthLocked() ORV_REQUIRES(mutex_);
  void ClearBusLocked() ORV_REQUIRES(mutex_);
  const char* kind() const { return i3c_config_ != nullptr ? "I3C" : "I2C"; }

  OrvRegistryPropValue bus_name_;
  // Set by Init; a plain device's configuration is complete and zero past its first two fields, so
  // a controller of an "i3c" bus never reads anything unset.
  OrvI2cConfig i2c_config_{};
  // Heap 2, owned; null for a plain I2C device.
  OrvI2cConfig* i3c_config_ = nullptr;
  // Guarded by mutex_ (the lock the handle's users share).
  OrvI2cClient* client_ ORV_GUARDED_BY(mutex_) = nullptr;
  uint32_t open_count_ ORV_GUARDED_BY(mutex_) = 0;
  bool dynamic_addr_set_ ORV_GUARDED_BY(mutex_) = false;
  uint32_t max_read_len_ ORV_GUARDED_BY(mutex_) = kDefaultMaxReadLen;
};

// A scope that holds a handle's bus open. On the thread that made it.
class OrvI2cUtilConnection : public OrvBase {
 public:
  explicit OrvI2cUtilConnection(refcount::reffed_ptr<OrvI2cUtilHandle> handle);
  virtual ~OrvI2cUtilConnection();
  OrvI2cUtilConnection(const OrvI2cUtilConnection&) = delete;
  OrvI2cUtilConnection& operator=(const OrvI2cUtilConnection&) = delete;

  // Whether the handle's Open succeeded.
  bool opened() const { return opened_; }

 private:
  bool opened_ = false;
  refcount::reffed_ptr<OrvI2cUtilHandle> handle_;
};

}  // namespace orv
