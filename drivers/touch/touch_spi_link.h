// A touch controller's SPI bus as its driver uses it: the device's bus (read from its node by the
// skeleton) opened only while this side owns the touch bus, and each transfer inside a
// high-power-memory request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "drivers/common/orv_chip_bus.h"

namespace orv::touch {

// On the driver's context, like everything of a touch device.
class SpiLink {
 public:
  // Opens `bus` (kOrvErrNone when it is open already); the bus logs its open failure.
  OrvErr Open(OrvChipBus* bus) { return user_.Hold(bus); }
  // Closes what Open opened; nothing when closed.
  void Close() { user_.Release(); }
  bool open() const { return user_.bus() != nullptr; }

  // One full-duplex transfer of `len` bytes (`tx` null: zeros are sent; `rx` null: nothing is
  // kept). kOrvErrIo while closed.
  OrvErr Transfer(const uint8_t* tx, uint8_t* rx, size_t len);
  // One full-duplex transfer in place: `buffer`'s `len` bytes are sent and the bytes received take
  // their place. kOrvErrNotFound while closed; kOrvErrTooBig beyond `capacity` bytes (the
  // controller's longest frame, at most OrvChipBus::kMaxSpiTransfer).
  OrvErr TransferInPlace(uint8_t* buffer, size_t len, size_t capacity);

 private:
  OrvChipBusUser user_;
};

}  // namespace orv::touch
