#include "drivers/touch/touch_spi_link.h"

#include "core/orv_power_mgr.h"

namespace orv::touch {

OrvErr SpiLink::Open(OrvChipBus* bus) {
  if (bus_ != nullptr) {
    return kOrvErrNone;
  }
  OrvErr err = bus->Acquire();
  if (err == kOrvErrNone) {
    bus_ = bus;
  }
  return err;
}

void SpiLink::Close() {
  if (bus_ != nullptr) {
    bus_->Release();
    bus_ = nullptr;
  }
}

OrvErr SpiLink::Transfer(const uint8_t* tx, uint8_t* rx, size_t len) {
  if (bus_ == nullptr) {
    return kOrvErrIo;
  }
  const bool granted = OrvPowerMgr::RequestHighPowerMemory(__builtin_return_address(0)) == kOrvErrNone;
  OrvErr err = bus_->Transfer(tx, tx != nullptr ? len : 0, rx, rx != nullptr ? len : 0);
  if (granted) {
    OrvPowerMgr::ExitLowPowerMemoryMode(nullptr);
    (void)OrvPowerMgr::ReleaseHighPowerMemory();  // releases the request above; nothing to report
  }
  return err;
}

}  // namespace orv::touch
