#include "drivers/light/tmd2725_device.h"

#include <cstring>
#include <limits>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_number.h"
#include "core/orv_stat_counter.h"
#include "registry/orv_registry_node.h"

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

OrvErr Tmd2725Sensor::Init(Tmd2725Device* device, OrvDeviceSensor<Tmd2725Sensor>* owner) {
  {
    OrvLockGuard lock(device_mutex_);
    device_ = device;
  }
  return owner->Publish(refcount::reffed_ptr<Tmd2725Sensor>(this), nullptr);
}

void Tmd2725Sensor::Detach() {
  OrvLockGuard lock(device_mutex_);
  DisableUnderLock();
  device_ = nullptr;
}

void Tmd2725Sensor::DisableUnderLock() {
  if (!bus_enabled_ || device_ == nullptr) {
    return;
  }
  // The chip may be gone already; the bus is given up either way.
  OrvErr err = device_->WriteReg(Tmd2725Device::kRegEnable, 0);
  if (err != kOrvErrNone) {
    ORV_LOGD("TMD2725 disable failed with error %d.", static_cast<int>(err));
  }
  device_->CloseBus(Tmd2725Device::kBusUseSampling);
  bus_enabled_ = false;
}

OrvErr Tmd2725Sensor::StartSampling() {
  {
    OrvLockGuard lock(device_mutex_);
    if (device_ == nullptr) {
      return kOrvErrNotAvailable;
    }
    OrvErr err = device_->OpenBus(Tmd2725Device::kBusUseSampling);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to open the bus to the sensor.");
      return err;
    }
    bus_enabled_ = true;
    // On failure the bus stays held for StopSampling.
    err = device_->WriteReg(Tmd2725Device::kRegEnable, Tmd2725Device::kEnableProx);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return StartSampleTimer(static_cast<uint64_t>(period_ns_));
}

OrvErr Tmd2725Sensor::StopSampling() {
  StopSampleTimer();
  OrvLockGuard lock(device_mutex_);
  DisableUnderLock();
  return kOrvErrNone;
}

void Tmd2725Sensor::ProcessSamples(uint64_t now_ns) {
  uint8_t count = 0;
  {
    OrvLockGuard lock(device_mutex_);
    if (device_ == nullptr || !bus_enabled_) {
      return;
    }
    // A failed read skips this sample; the bus counts the error and the next tick reads again.
    OrvErr err = device_->ReadReg(Tmd2725Device::kRegPdata, &count, 1);
    if (err != kOrvErrNone) {
      ORV_LOGD("TMD2725 proximity read failed with error %d.", static_cast<int>(err));
      return;
    }
  }
  uint64_t time_ns = now_ns != 0 ? now_ns : OrvGetCurrentTimeNs();
  if (time_ns == 0) {
    return;
  }
  float value = static_cast<float>(count);
  OrvErr err = ProcessSampleEvent(&value, 1, time_ns, 0, false);
  // A tick not after the last sample is dropped by the framework.
  if (err != kOrvErrNone && err != kOrvErrInvalidData) {
    ORV_LOGE("TMD2725 proximity sample was not delivered with error %u.", err);
  }
}

Tmd2725Device::~Tmd2725Device() {
  if (client_ != nullptr) {
    client_->Close();
    delete client_;
  }
  OrvFree(bus_name_);
}

bool Tmd2725Device::ParseU32(const char* text, uint32_t* out) {
  const char* end = text;
  bool out_of_range = false;
  unsigned long v = OrvStrToUL(text, &end, &out_of_range);
  if (end == text || *end != '\0' || out_of_range || v > std::numeric_limits<uint32_t>::max()) {
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

namespace {

// The text of a required property; an empty one counts as missing. Logs `failure` when there is none.
OrvErr ReadRequiredText(const OrvRegistryNode* node, const char* name, const char* failure,
                        OrvRegistryPropValue* text) {
  OrvErr err = node->GetPropValue(name, text);
  if (err == kOrvErrNone && text->text() == nullptr) {
    err = kOrvErrNotFound;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("%s", failure);
  }
  return err;
}

}  // namespace

OrvErr Tmd2725Device::InitDerived() {
  OrvRegistryPropValue text;
  OrvErr err = ReadRequiredText(node_.get(), "bus_name", "Failed to get the TMD2725 bus name.", &text);
  if (err != kOrvErrNone) {
    return err;
  }
  size_t len = std::strlen(text.text()) + 1;
  OrvFree(bus_name_);
  bus_name_ = static_cast<char*>(OrvAlloc(GetOrvHeap(this), len));
  if (bus_name_ == nullptr) {
    ORV_LOGE("Failed to allocate %zu bytes for TMD2725 bus name.", len);
    return kOrvErrNoMem;
  }
  std::memcpy(bus_name_, text.text(), len);

  i2c_config_ = OrvI2cConfig{};
  err = ReadRequiredText(node_.get(), "bus_freq_hz", "Failed to get TMD2725 bus frequency.", &text);
  if (err != kOrvErrNone) {
    return err;
  }
  if (!ParseU32(text.text(), &i2c_config_.freq_hz)) {
    ORV_LOGE("Failed to parse TMD2725 bus frequency string \"%s\".", text.text());
    return kOrvErrInvalidData;
  }
  err = ReadRequiredText(node_.get(), "bus_addr", "Failed to get TMD2725 bus address.", &text);
  if (err != kOrvErrNone) {
    return err;
  }
  if (!ParseU32(text.text(), &i2c_config_.addr)) {
    ORV_LOGE("Failed to parse TMD2725 bus address string \"%s\".", text.text());
    return kOrvErrInvalidData;
  }

  // A bus that cannot be opened, a silent chip or a foreign one: no device, and no error.
  if (OpenBus(kBusUseProbe) != kOrvErrNone) {
    return kOrvErrNone;
  }
  uint8_t id = 0;
  err = ReadReg(kRegId, &id, 1);
  if (err == kOrvErrNone) {
    ORV_LOGD("Probe TMD2725 device ID = %02x.", id);
  }
  // Given up before the sensor is published: from then on its sampling owns the bus state.
  CloseBus(kBusUseProbe);
  return err == kOrvErrNone && id == kId ? PublishSensor() : kOrvErrNone;
}

OrvErr Tmd2725Device::PublishSensor() {
  detected_ = true;
  sensor_.Withdraw();
  refcount::reffed_ptr<Tmd2725Prox> prox = OrvMakeReffed<Tmd2725Prox>(GetOrvHeap(this));
  if (!prox) {
    ORV_LOGE("Failed to create a TMD2725 proximity sensor instance.");
    return kOrvErrNoMem;
  }
  return prox->Init(this, &sensor_);
}

void Tmd2725Device::DeinitDerived() {
  ORV_LOGD("Deinitializing the TMD2725 device.");
  if (Tmd2725Sensor* sensor = sensor_.get()) {
    sensor->Detach();
  }
  sensor_.Withdraw();
  OrvFree(bus_name_);
  bus_name_ = nullptr;
}

uint32_t Tmd2725Device::GetActivityRate() const {
  Tmd2725Sensor* sensor = sensor_.get();
  // Written by the sensor's request worker.
  return detected_ && sensor != nullptr ? OrvStatLoad(sensor->sensor_stat().activity_rate_hz) : 0;
}

OrvErr Tmd2725Device::OpenBus(BusUseType use) {
  if (client_ == nullptr) {
    OrvErr err = OrvI2cMgr::OpenBus(bus_name_, &i2c_config_, &client_);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to open I2C bus with error %d.", static_cast<int>(err));
      client_ = nullptr;
      return err;
    }
  }
  bus_users_ |= 1u << use;
  return kOrvErrNone;
}

void Tmd2725Device::CloseBus(BusUseType use) {
  bus_users_ &= ~(1u << use);
  if (bus_users_ == 0 && client_ != nullptr) {
    client_->Close();
    delete client_;
    client_ = nullptr;
  }
}

OrvErr Tmd2725Device::ReadReg(uint8_t reg, uint8_t* buf, size_t len) {
  if (client_ == nullptr) {
    return kOrvErrNotAvailable;
  }
  return client_->Transfer(&reg, 1, buf, len, kTransferTimeoutNs);
}

OrvErr Tmd2725Device::WriteReg(uint8_t reg, uint8_t value) {
  if (client_ == nullptr) {
    return kOrvErrNotAvailable;
  }
  const uint8_t tx[2] = {reg, value};
  return client_->Transfer(tx, sizeof(tx), nullptr, 0, kTransferTimeoutNs);
}

}  // namespace orv
