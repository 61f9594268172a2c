/*
 * Ties the shared MMC magnetometer device and sensor code to kMmc56x3xChip, with one sensor per
 * device.
 */
#include "drivers/misc/mmc56x3x_device.h"

namespace orv {

Mmc56x3xMag::Mmc56x3xMag() : OrvMmcMag(kMmc56x3xChip) {}

Mmc56x3xDevice::Mmc56x3xDevice() : OrvMmcDevice(kMmc56x3xChip) {}

OrvErr Mmc56x3xDevice::AddMag(OrvRegistryNode* node, const char* alloc_failure) {
  return AddSensor<Mmc56x3xMag>(&mag_, alloc_failure, node, priority());
}

}  // namespace orv
