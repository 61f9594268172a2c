#include "drivers/motion/st_imu_sensor.h"

#include <algorithm>

#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "drivers/common/orv_chip_log.h"

namespace orv {

StImuSensor::StImuSensor(const StImuSensorInfo& info)
    : sensor_slot_(info.slot), info_(info), kOrvChipLogPrefix(info.log_prefix) {
  ORV_LOGV("%s::%s", info.class_name, info.class_name);
  SetName(info.name);
  vendor_ = "STMicro";
  sensor_type_ = info.type;
  max_range_ = info.max_range;
  resolution_ = info.resolution;
  min_delay_ns_ = info.min_delay_ns;
  if (info.max_delay_ns != 0) {
    max_delay_ns_ = info.max_delay_ns;
  }
  src_supported_ = info.src_supported;
  if (info.event) {
    polls_ = false;
    starts_without_line_ = true;
  }
}

float StImuSensor::ConvertRawData(int16_t raw) const { return static_cast<float>(raw) * info_.scale + info_.offset; }

OrvErr StImuSensor::OnSample(const StImuSample& sample) {
  if (info_.discards && discard_count_ != 0) {
    discard_count_--;
    return kOrvErrNone;
  }
  const float values[3] = {sample.x, sample.y, sample.z};
  return ProcessSampleEvent(values, info_.values, sample.timestamp_ns, 0, false);
}

int64_t StImuSensor::GetMinDelayNs(long floor_ns) const {
  const int64_t floor = std::max<int64_t>(floor_ns, min_delay_ns_);
  const StImuDevice* d = device();
  return d != nullptr ? d->GetHwPeriodNs(floor) : floor;
}

OrvErr StImuSensor::RunSelfTest(bool* passed) {
  StImuDevice* d = device();
  const OrvErr err = d != nullptr ? d->RunSelfTest(sensor_slot_) : kOrvErrNotAvailable;
  *passed = err == kOrvErrNone;
  return err;
}

void StImuSensor::UpdateActivityRates() {
  OrvSensor::UpdateActivityRates();
  const StImuDevice* d = device();
  if (d == nullptr || OrvStatLoad(sensor_stat_.activity_rate_hz) == 0) {
    return;
  }
  const StImuDevice::SensorInfo& r = d->record(sensor_slot_);
  uint32_t hz = d->OdrRow(sensor_slot_ <= kImuTemp ? r.run_index : r.odr_index).hz;
  if (d->fifo().in_use_ && d->fifo().interrupts_per_s_ < hz) {
    hz = d->fifo().interrupts_per_s_;
  }
  OrvStatStore(sensor_stat_.activity_rate_hz, hz);
}

OrvErr StImuSensor::FlushHwFifo() {
  StImuDevice* d = device();
  return d != nullptr ? d->FlushFifo() : kOrvErrNone;
}

OrvErr StImuSensor::StartSampleTimer(uint64_t period_ns) {
  const StImuDevice* d = device();
  if (sensor_slot_ == kImuGyro && d != nullptr && d->GyroDeferred()) {
    // The deferred restart starts it.
    return kOrvErrNone;
  }
  return OrvSensor::StartSampleTimer(std::max<uint64_t>(period_ns, static_cast<uint64_t>(GetMinDelayNs(0))));
}

OrvErr StImuSensor::Configure(OrvRegistryNode* node) {
  if (node == nullptr || !info_.reads_orientation) {
    return kOrvErrNone;
  }
  OrvErr err = UpdateOrientationFromRegistry(node, "orientation_transform", false);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to update device orientation parameters.");
    return err;
  }
  if (info_.reads_additional_orientation) {
    err = UpdateOrientationFromRegistry(node, "additional_orientation_transform", true);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to update additional orientation parameters.");
    }
  }
  return err;
}

OrvErr StImuSensor::PowerUp(StImuDevice& device) {
  ORV_LOGV("%s::%s", info_.log_name, "StartSampling");
  OrvErr err = device.ResetDevice();
  if (err != kOrvErrNone) {
    return err;
  }
  return device.ConfigSampling(sensor_slot_, period_ns_, latency_ns_);
}

OrvErr StImuSensor::PowerDown(StImuDevice& device) {
  ORV_LOGV("%s::%s", info_.log_name, "StopSampling");
  return device.ConfigSampling(sensor_slot_, 0, 0);
}

void StImuSensor::Sample(StImuDevice& device, uint64_t time_ns) {
  StImuSample sample{};
  // Nothing new (or a failed read): the next expiry reads again.
  if (device.ReadSample(sensor_slot_, &sample) != kOrvErrNone) {
    return;
  }
  sample.timestamp_ns = time_ns;
  sample.x = ConvertRawData(static_cast<int16_t>(sample.x));
  sample.y = ConvertRawData(static_cast<int16_t>(sample.y));
  sample.z = ConvertRawData(static_cast<int16_t>(sample.z));
  (void)OnSample(sample);
}

}  // namespace orv
