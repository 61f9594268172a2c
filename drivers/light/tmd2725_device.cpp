#include "drivers/light/tmd2725_device.h"

#include <limits>

namespace orv {

Tmd2725Prox::Tmd2725Prox() {
  ORV_LOGD("Creating a TMD2725 proximity sensor instance.");
  SetName("TMD2725 proximity sensor");
  sensor_type_ = kType;
  max_range_ = 255.0f;
  resolution_ = 0.0f;
  // A change of at least 2 counts: the squared difference reaches 4.
  change_threshold_ = 4.0f;
  min_delay_ns_ = 0;
  max_delay_ns_ = std::numeric_limits<int64_t>::max();
}

OrvErr Tmd2725Prox::PowerUp(Tmd2725Device& device) {
  return device.bus().Write(Tmd2725Device::kRegEnable, Tmd2725Device::kEnableProx);
}

OrvErr Tmd2725Prox::PowerDown(Tmd2725Device& device) { return device.bus().Write(Tmd2725Device::kRegEnable, 0); }

void Tmd2725Prox::Sample(Tmd2725Device& device, uint64_t time_ns) {
  uint8_t count = 0;
  // A failed read (logged by the bus) skips this sample; the next tick reads again.
  if (device.bus().Read(Tmd2725Device::kRegPdata, &count, 1) == kOrvErrNone) {
    const float value = count;
    Deliver(&value, 1, time_ns);
  }
}

OrvErr Tmd2725Device::Identify(bool* present) {
  uint8_t id = 0;
  if (bus().Read(kRegId, &id, 1) == kOrvErrNone) {
    ORV_LOGD("Probe TMD2725 device ID = %02x.", id);
    *present = id == kId;
  }
  return kOrvErrNone;
}

OrvErr Tmd2725Device::Publish() { return AddSensor(&prox_, "Failed to create a TMD2725 proximity sensor instance."); }

}  // namespace orv
