// What the ICP barometers share: the requests of their pressure and temperature sensors, which the
// device folds into one run of the chip, and the registry child each sensor reads.
#pragma once

#include <atomic>
#include <cstdint>

#include "drivers/common/orv_chip_driver.h"
#include "registry/orv_registry_node.h"

namespace orv {

// On the driver's context; the enabled flags from any thread.
class OrvPressurePairRequests {
 public:
  struct Request {
    std::atomic<bool> enabled{false};
    int64_t period_ns = 0;
    int64_t latency_ns = 0;
  };

  // `chip` begins the log lines ("ICP10101").
  explicit OrvPressurePairRequests(const char* chip) : chip_(chip) {}

  // A sensor starts at `period_ns` and `latency_ns`, or stops at a period of 0 (debug lines).
  void Update(bool temperature, int64_t period_ns, int64_t latency_ns);
  const Request& baro() const { return baro_; }
  const Request& temp() const { return temp_; }
  bool any() const { return baro_.enabled || temp_.enabled; }
  bool both() const { return baro_.enabled && temp_.enabled; }
  // The smaller period and latency of the enabled sensors; 0 with none.
  int64_t MinPeriodNs() const;
  int64_t MinLatencyNs() const;

  // Each enabled sensor's hardware period: the one the chip runs at.
  template <class S>
  void ReportPeriod(OrvDeviceSensor<S>& baro, OrvDeviceSensor<S>& temp, int64_t period_ns) const {
    if (baro_.enabled && baro) {
      baro.get()->ReportPeriod(period_ns);
    }
    if (temp_.enabled && temp) {
      temp.get()->ReportPeriod(period_ns);
    }
  }

 private:
  const char* const chip_;
  Request baro_;
  Request temp_;
};

// The child `name` of `device`'s node for a sensor, or null with the warning
// "<chip>: Cannot find '<name>' under '<driver's node>/<device's node>'".
refcount::reffed_ptr<OrvRegistryNode> OrvFindSensorNode(const OrvChipDevice& device, const char* chip,
                                                        const char* name);

}  // namespace orv
