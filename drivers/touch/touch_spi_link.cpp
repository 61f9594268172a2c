#include "drivers/touch/touch_spi_link.h"

#include "core/orv_power_mgr.h"

namespace orv::touch {

OrvErr SpiLink::Transfer(const uint8_t* tx, uint8_t* rx, size_t len) {
  OrvChipBus* bus = user_.bus();
  if (bus == nullptr) {
    return kOrvErrIo;
  }
  const bool granted = OrvPowerMgr::RequestHighPowerMemory(__builtin_return_address(0)) == kOrvErrNone;
  OrvErr err = bus->Transfer(tx, tx != nullptr ? len : 0, rx, rx != nullptr ? len : 0);
  if (granted) {
    OrvPowerMgr::ExitLowPowerMemoryMode(nullptr);
    (void)OrvPowerMgr::ReleaseHighPowerMemory();  // releases the request above; nothing to report
  }
  return err;
}

}  // namespace orv::touch
