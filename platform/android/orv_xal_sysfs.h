// The co-processor driver's sysfs nodes, and the clock pair its clock-synchronisation node holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"

namespace orv {

constexpr char kXalSysfsDir[] = "/sys/devices/platform/19000000.xal/";
constexpr char kXalClockAndBootTimeNode[] = "xal_clock_and_kernel_boottime";

// Writes the node's path, kXalSysfsDir followed by `name`, into `out` (always terminated);
// false when it does not fit.
bool XalSysfsNodePath(const char* name, char* out, size_t size);

// Reads the clock-synchronisation node: the co-processor clock in ticks and the kernel boot time in
// ns, two unsigned decimal numbers separated by white space, taken by the driver at one instant. A
// node that cannot be opened gives kOrvErrIo, one that does not hold two such numbers
// kOrvErrInvalidData.
OrvErr OrvReadXalClockAndBootTime(uint64_t* ticks, uint64_t* boot_ns);

}  // namespace orv
