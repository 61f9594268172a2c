// The MEMSIC MMC56X3X magnetometer: the MMC5616's device and sensor (mmc5616_device.h) with its
// own identity and names, without the event table and without the check of data bytes that read
// 0xFF. One Mmc56x3xDevice per child of "/dev/mmc56x3x", publishing one Mmc56x3xMag.
#pragma once

#include "drivers/misc/mmc5616_device.h"

namespace orv {

inline constexpr OrvMmcChip kMmc56x3xChip{
    .name = "MMC56X3X",
    .lower_name = "mmc56x3x",
    .product_id = 0x10,
    .sensor_name = "MMC56X3X Magnetometer",
    .dump_format = "mmc56x3x%d_dump",
    .stat_format = nullptr,
    .status1_failure = "Failed to write REG_STATUS1 register, err = %d.",
};

class Mmc56x3xMag : public OrvMmcMag {
 public:
  Mmc56x3xMag();
};

class Mmc56x3xDevice : public OrvMmcDevice {
 public:
  Mmc56x3xDevice();

 protected:
  OrvErr AddMag(OrvRegistryNode* node, const char* alloc_failure) override;
};

inline constexpr OrvChipDriverInfo kMmc56x3xDriver{
    .registry_path = "/dev/mmc56x3x",
    .mgr_init_line = "Initializing the MMC56X3X device manager.",
    .mgr_deinit_line = "Deinitializing the MMC56X3X device manager.",
    .device_alloc_failure = "Failed to create a MMC56X3X device.",
    .device_deinit_line = nullptr,
    .context_name = "MMC56X3X",
    .bus = {.kind = OrvChipBusKind::kI2c, .init_failure = "Failed to initialize MMC56X3X parameters from registry."},
};

class Mmc56x3xDeviceController : public OrvChipDeviceController<Mmc56x3xDevice, kMmc56x3xDriver> {};

// The host registers Mmc56x3xDeviceMgr::Init and Mmc56x3xDeviceMgr::Deinit.
class Mmc56x3xDeviceMgr : public OrvChipDeviceMgr<Mmc56x3xDeviceController, kMmc56x3xDriver> {};

}  // namespace orv
