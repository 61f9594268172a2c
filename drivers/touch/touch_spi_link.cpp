/*
 * Moves frames over the held bus; the in-place form snapshots the outgoing bytes, then goes
 * through the plain transfer.
 */
#include "drivers/touch/touch_spi_link.h"

#include <algorithm>
#include <cstring>

#include "core/orv_power_mgr.h"

namespace orv::touch {

OrvErr SpiLink::Transfer(const uint8_t* tx, uint8_t* rx, size_t len) {
  OrvChipBus* bus = user_.bus();
  if (bus == nullptr) {
    return kOrvErrIo;
  }
  // A named local, so the request lasts until the bus call below has returned.
  OrvHighPowerMemoryVote memory(__builtin_return_address(0));
  return bus->Transfer(tx, tx != nullptr ? len : 0, rx, rx != nullptr ? len : 0);
}

OrvErr SpiLink::TransferInPlace(uint8_t* buffer, size_t len, size_t capacity) {
  if (!open()) {
    return kOrvErrNotFound;
  }
  uint8_t tx[OrvChipBus::kMaxSpiTransfer];
  // Checked before the copy, which would otherwise overrun the stack array.
  if (len > std::min(capacity, sizeof(tx))) {
    return kOrvErrTooBig;
  }
  std::memcpy(tx, buffer, len);
  return Transfer(tx, buffer, len);
}

}  // namespace orv::touch
