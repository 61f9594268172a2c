/*
 * Keeps the latest request of a barometer and of a temperature sensor, and folds the two into one
 * period and latency for the chip. A request stays stored after a stop, and its flag decides
 * whether it counts.
 */
#include "drivers/misc/orv_pressure_pair.h"

#include <algorithm>
#include <cstring>

namespace orv {

void OrvPressurePairRequests::Update(bool temperature, int64_t period_ns, int64_t latency_ns) {
  Request& r = temperature ? temp_ : baro_;
  if (period_ns == 0) {
    ORV_LOGD(temperature ? "%s: Temperature stops sampling." : "%s: Barometer stops sampling.", chip_);
    r.enabled = false;
    return;
  }
  ORV_LOGD(temperature ? "%s: Temperature starts sampling: period_ns = %ld, max_latency_ns = %ld."
                       : "%s: Barometer starts sampling: period_ns = %ld, max_latency_ns = %ld.",
           chip_, static_cast<long>(period_ns), static_cast<long>(latency_ns));
  // On a start from off, the values are in place before the flag turns true.
  r.period_ns = period_ns;
  r.latency_ns = latency_ns;
  r.enabled = true;
}

// With the barometer at 40 ms and the temperature at 20 ms the result is 20 ms.
int64_t OrvPressurePairRequests::MinPeriodNs() const {
  if (both()) {
    return std::min(baro_.period_ns, temp_.period_ns);
  }
  return baro_.enabled ? baro_.period_ns : temp_.enabled ? temp_.period_ns : 0;
}

int64_t OrvPressurePairRequests::MinLatencyNs() const {
  if (both()) {
    return std::min(baro_.latency_ns, temp_.latency_ns);
  }
  return baro_.enabled ? baro_.latency_ns : temp_.enabled ? temp_.latency_ns : 0;
}

// The registry path must contain a '/': the warning prints what follows the last one.
refcount::reffed_ptr<OrvRegistryNode> OrvFindSensorNode(const OrvChipDevice& device, const char* chip,
                                                        const char* name) {
  refcount::reffed_ptr<OrvRegistryNode> child = device.ChildNode(name);
  if (!child) {
    ORV_LOGW("%s: Cannot find '%s' under '%s/%s'", chip, name, std::strrchr(device.info().registry_path, '/') + 1,
             device.node()->name());
  }
  return child;
}

}  // namespace orv
