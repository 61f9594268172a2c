// A device's bus, read from its registry node once, at the probe, with one error path, and
// handed to the driver ready: register reads, writes and raw transfers, with the count of the
// bus's users (the probe, each running sensor) and the bus's lock inside. I2C and I3C go through
// OrvI2cUtilHandle, which reads "bus_name", "bus_addr", "bus_freq_hz" and the I3C keys; SPI reads
// "bus_name" and the SPI configuration ("spi_mode", "bus_freq_hz", "spi_word_size", "cs_gpio",
// "cs_clock_delay_us") and frames each access with the chip's read bit and address width. A chip
// that needs time between writes (its power mode's write spacing) sets it here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bus/orv_i2c_util_handle.h"
#include "bus/orv_spi_mgr.h"
#include "core/orv_err.h"
#include "core/orv_log.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "registry/orv_registry_node.h"

namespace orv {

enum class OrvChipBusKind : uint8_t {
  kNone,  // a device without a bus (a counter, an interrupt line only)
  kI2c,   // I2C or I3C, through OrvI2cUtilHandle
  kSpi,
};

// A driver's bus and its lines (error level; null: none), each written after the driver's prefix.
struct OrvChipBusInfo {
  OrvChipBusKind kind = OrvChipBusKind::kNone;
  // "bus_name" missing (SPI, and I2C where the driver names it), its copy (SPI; one %zu, the
  // size), the open (one %d, the error). I2C: "bus_freq_hz" and "bus_addr" missing or not numbers
  // (each may hold one %d, the error); the driver's lines come before the handle's own.
  const char* name_failure = nullptr;
  const char* name_alloc_failure = nullptr;
  const char* open_failure = nullptr;
  const char* freq_failure = nullptr;
  const char* addr_failure = nullptr;
  // I2C: the handle that cannot be allocated (null: the skeleton's own line).
  const char* handle_alloc_failure = nullptr;
  // A sensor's start that could not take the bus.
  const char* sensor_open_failure = nullptr;
  // The device's line after the bus's own when the bus's settings cannot be read.
  const char* init_failure = nullptr;
  // The probe's opens of the bus: how many it tries, `open_retry_ns` after each failure, and the
  // line after the last has failed (one %d, the tries).
  uint32_t open_tries = 1;
  uint64_t open_retry_ns = 0;
  const char* open_tries_failure = nullptr;
  // SPI framing: the bit set in the first address byte of a read, and the address bytes (the
  // register in the last, big-endian for 2).
  uint8_t spi_read_bit = 0x80;
  uint8_t spi_addr_bytes = 1;
  // The configuration that does not read (SPI's, or the I2C handle's; one %d, the error), and the
  // line that follows any failure to read the settings (one %d, the error).
  const char* config_failure = nullptr;
  const char* settings_failure = nullptr;
  // The tag of the lines above.
  const char* log_tag = kOrvLogTag;
  // The device opens the bus itself, and only while it may use it: a touch controller's bus is
  // shared with the application processor. The probe then opens nothing and the chip counts as
  // there.
  bool device_opens = false;
};

// One register write of a sequence: the register, the value, and the error-level line logged when
// it fails (after the driver's prefix; one %d, the error). `shadow`, when set, is the driver's copy
// of the register: it takes the value once the write went through, so a sequence that stops
// midway leaves each copy as the chip holds it.
struct OrvRegStep {
  uint32_t reg;
  uint8_t value;
  const char* failure;
  uint8_t* shadow = nullptr;
};

// One block write of a sequence: `data` (at least one byte) from `reg` on, in one transfer (one
// byte goes as a register write of that value), and its line as OrvRegStep's. A step that `goes_on`
// leaves a chip that still works when it fails (a FIFO clear): its line is logged and the
// sequence goes on, without its error. `shadows` are the driver's copies of the block's first
// registers (null where it keeps none), each taking its byte once the write went through.
struct OrvRegBlockStep {
  static constexpr size_t kMaxShadows = 3;

  uint32_t reg;
  std::span<const uint8_t> data;
  const char* failure;
  bool goes_on = false;
  uint8_t* shadows[kMaxShadows] = {};
};

// A field of a register `Value` wide: the register and the field's bits. Get and Set take and
// give the field's value as a number of its own (shifted down to bit 0), so no use spells a shift.
template <class Value>
struct OrvRegFieldOf {
  uint32_t reg;
  Value mask;

  constexpr int shift() const { return std::countr_zero(mask); }
  // The field's value in `reg_value`.
  constexpr Value Get(Value reg_value) const { return static_cast<Value>((reg_value & mask) >> shift()); }
  // The field's bits for `field` (the rest of the register 0).
  constexpr Value Prep(uint32_t field) const { return static_cast<Value>((field << shift()) & mask); }
  // `reg_value` with the field set to `field`.
  constexpr Value Set(Value reg_value, uint32_t field) const {
    return static_cast<Value>((reg_value & ~mask) | Prep(field));
  }
};

// A field of a byte-wide register, which the bus reads and updates (ReadField, UpdateField).
using OrvRegField = OrvRegFieldOf<uint8_t>;
// A field of a 16-bit register (a chip whose 16-bit registers sit behind a 16-bit register
// pointer, which its driver reads and writes itself).
using OrvRegField16 = OrvRegFieldOf<uint16_t>;

// Init and Deinit by the device (its probe and its teardown); the rest from any thread, one
// access at a time under the bus's lock.
class OrvChipBus {
 public:
  // Longest SPI read, in bytes after the address.
  static constexpr size_t kMaxSpiRead = 127;
  // Longest whole SPI transfer (a chip that frames its own transfers: a touch controller's
  // coordinate buffer).
  static constexpr size_t kMaxSpiTransfer = 256;
  static constexpr uint64_t kTimeoutNs = 10'000'000;

  OrvChipBus() = default;
  ~OrvChipBus() { Deinit(); }
  OrvChipBus(const OrvChipBus&) = delete;
  OrvChipBus& operator=(const OrvChipBus&) = delete;

  // Reads the bus's settings from `node`; each failure is logged (`info`'s lines after
  // `log_prefix`, the handle's own for I2C and the SPI manager's for SPI) and returned. Opens
  // nothing.
  OrvErr Init(const OrvRegistryNode* node, const OrvChipBusInfo& info, OrvHeapEnum heap, const char* log_prefix)
      ORV_EXCLUDES(mutex_);
  // Closes what is open and lets go of the settings; idempotent.
  void Deinit() ORV_EXCLUDES(mutex_);

  // One more user: the first opens the bus (its failure logged and returned). Release is one user
  // less: the last closes it.
  OrvErr Acquire() ORV_EXCLUDES(mutex_);
  void Release() ORV_EXCLUDES(mutex_);

  // One transfer each: the register, then the data. Without a user kOrvErrIo.
  OrvErr Read(uint32_t reg, void* buf, size_t len) ORV_EXCLUDES(mutex_);
  OrvErr Write(uint32_t reg, uint8_t value) ORV_EXCLUDES(mutex_);
  OrvErr Write(uint32_t reg, const void* data, size_t len) ORV_EXCLUDES(mutex_);
  // Writes the steps in order and stops at the first that fails: its line is logged after
  // `log_prefix` and its error returned.
  OrvErr WriteSteps(std::span<const OrvRegStep> steps, const char* log_prefix = "") ORV_EXCLUDES(mutex_);
  // The same over block writes: the first failure of a step that does not go on ends it.
  OrvErr WriteSteps(std::span<const OrvRegBlockStep> steps, const char* log_prefix = "") ORV_EXCLUDES(mutex_);
  // Logs (error) `log_prefix`, then `failure` with its one %d the error: a failed step's line.
  static void LogFailure(const char* log_prefix, const char* failure, OrvErr err);
  // The field's value, read from its register.
  OrvErr ReadField(const OrvRegField& field, uint8_t* value) ORV_EXCLUDES(mutex_);
  // Reads the field's register and writes it back with the field set to `value` (the other bits
  // as the chip holds them). Not atomic against another writer of the register.
  OrvErr UpdateField(const OrvRegField& field, uint32_t value) ORV_EXCLUDES(mutex_);
  // A raw transaction: I2C writes `tx` then reads `rx`; SPI exchanges max(tx_len, rx_len) bytes
  // full duplex (the rest of `tx` sent as zeros).
  OrvErr Transfer(const void* tx, size_t tx_len, void* rx, size_t rx_len) ORV_EXCLUDES(mutex_);
  // From now on no access begins before `ns` after the end of the last write.
  void SetWriteSpacingNs(uint64_t ns) ORV_EXCLUDES(mutex_);
  // I2C and I3C: a new handle read from `node` takes the place of the current one, which is
  // closed (a chip whose reset dropped its I3C address answers only a handle that assigns it
  // again). The users keep the bus: the next Acquire opens the new handle. A handle that cannot
  // be made or read leaves the current one; kOrvErrUnsupported for another bus.
  OrvErr Renew(const OrvRegistryNode* node) ORV_EXCLUDES(mutex_);

  OrvChipBusKind kind() const { return kind_; }
  // The bus's name from the node ("" before Init).
  const char* name() const;
  // The handle of an I2C or I3C device (its I3C read length, ...); null otherwise. Valid until
  // the next Renew, on the thread that renews it.
  OrvI2cUtilHandle* i2c() const ORV_NO_THREAD_SAFETY_ANALYSIS { return i2c_.get(); }
  uint32_t users() ORV_EXCLUDES(mutex_);

 private:
  OrvErr ReadI2cSettings(const OrvRegistryNode* node);
  OrvErr ReadSpiSettings(const OrvRegistryNode* node, OrvHeapEnum heap);
  // Logs `line` (when set) and the settings line with `err`, and returns it.
  OrvErr Failed(const char* line, OrvErr err) const;
  // One of `info_`'s lines (error level), after the driver's prefix.
  void LogLine(const char* line, OrvErr err) const;
  OrvErr SpiTransferLocked(const uint8_t* tx, uint8_t* rx, size_t len) ORV_REQUIRES(mutex_);
  OrvErr SpiAccessLocked(uint32_t reg, bool read, const void* data, void* buf, size_t len) ORV_REQUIRES(mutex_);
  void WaitForAccessLocked() ORV_REQUIRES(mutex_);

  OrvChipBusKind kind_ = OrvChipBusKind::kNone;
  OrvChipBusInfo info_{};
  const char* log_prefix_ = "";
  // Settings read by Init; the I2C handle is replaced by Renew, under the lock.
  refcount::reffed_ptr<OrvI2cUtilHandle> i2c_;
  char* spi_name_ = nullptr;
  OrvSpiConfig spi_config_{};

  // Guards the users and the open SPI client, and the write spacing.
  OrvMutex mutex_;
  uint32_t users_ ORV_GUARDED_BY(mutex_) = 0;
  // The opens the users hold on the current I2C handle (fewer after a Renew).
  uint32_t i2c_opens_ ORV_GUARDED_BY(mutex_) = 0;
  OrvSpiClient* spi_client_ ORV_GUARDED_BY(mutex_) = nullptr;
  uint64_t spacing_ns_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t next_access_ns_ ORV_GUARDED_BY(mutex_) = 0;
};

// One user of a bus held until it lets go, for a device that keeps its bus open beyond its sensors'
// runs (a light chip's display and registry changes, a touch controller while it owns the bus). One
// thread at a time.
class OrvChipBusUser {
 public:
  OrvChipBusUser() = default;
  ~OrvChipBusUser() { Release(); }
  OrvChipBusUser(const OrvChipBusUser&) = delete;
  OrvChipBusUser& operator=(const OrvChipBusUser&) = delete;

  // Takes `bus` (kOrvErrNone when held already); the bus logs its open failure.
  OrvErr Hold(OrvChipBus* bus);
  // Lets go of what Hold took; nothing when not held.
  void Release();
  // The bus held, or null.
  OrvChipBus* bus() const { return bus_; }

 private:
  OrvChipBus* bus_ = nullptr;
};

}  // namespace orv
