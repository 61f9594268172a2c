#include "drivers/misc/icp10101_device.h"

#include <algorithm>

#include "core/orv_clock.h"
#include "drivers/common/orv_chip_log.h"

namespace orv::icp10101 {

ORV_CHIP_LOG_MODULE(kIcp10101Driver);

namespace {

constexpr uint8_t kOtpAddress[5] = {0xC5, 0x95, 0x00, 0x66, 0x9C};
constexpr size_t kMaxWords = 4;

}  // namespace

// ---- Pure pieces ----

uint8_t Crc8(const uint8_t* data, size_t len) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < len; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++) {
      crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x31 : crc << 1);
    }
  }
  return crc;
}

uint32_t ModeFor(uint64_t period_ns) {
  if (period_ns > Device::kWaits[4].wait_ns) {
    return 3;
  }
  if (period_ns > Device::kWaits[3].wait_ns) {
    return 2;
  }
  return period_ns > Device::kWaits[2].wait_ns ? 1 : 0;
}

Sample Convert(const int16_t c[4], uint32_t raw_p, uint16_t raw_t, uint64_t timestamp_ns) {
  constexpr float kP0 = 45000.0f;
  constexpr float kP1 = 80000.0f;
  constexpr float kP2 = 105000.0f;
  const float t = static_cast<float>(raw_t) - 32768.0f;
  const float s = t * t * (1.0f / 16777216.0f);
  const float l0 = 3670016.0f + c[0] * s;
  const float l1 = 2048.0f * c[3] + c[1] * s;
  const float l2 = 12058624.0f + c[2] * s;
  const float cc = (l0 * l1 * (kP0 - kP1) + l1 * l2 * (kP1 - kP2) + l2 * l0 * (kP2 - kP0)) /
                   (l2 * (kP0 - kP1) + l0 * (kP1 - kP2) + l1 * (kP2 - kP0));
  const float a = (kP0 * l0 - kP1 * l1 - (kP1 - kP0) * cc) / (l0 - l1);
  const float b = (kP0 - a) * (l0 + cc);
  const float pressure = (a + b / (cc + static_cast<float>(raw_p))) / 100.0f;
  const float temperature = -45.0f + static_cast<float>(raw_t) * (175.0f / 65536.0f);
  return {pressure, temperature, timestamp_ns};
}

// ---- Sensors ----

Sensor::Sensor(bool temperature) : temperature_(temperature) {
  vendor_ = "InvenSense";
  min_delay_ns_ = kMinDelayNs;
  max_delay_ns_ = kMaxDelayNs;
  src_supported_ = true;
  device_runs_ = true;
}

BaroSensor::BaroSensor() : Sensor(false) {
  SetName("ICP10101 Pressure Sensor");
  sensor_type_ = kType;
  max_range_ = 1100.0f;
  resolution_ = 0.0001f;
}

TempSensor::TempSensor() : Sensor(true) {
  SetName("ICP10101 Temperature");
  sensor_type_ = kType;
  max_range_ = 65.0f;
  resolution_ = 0.01f;
}

void Sensor::ReadGoldenBias(const OrvRegistryNode* node) {
  golden_bias_enabled_ = false;
  if (node == nullptr) {
    return;
  }
  OrvErr err = node->GetPropValue("golden_bias", &golden_bias_);
  if (err == kOrvErrNotFound) {
    return;
  }
  if (err == kOrvErrNone) {
    err = node->GetPropValue("min_bias", &min_bias_);
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get golden bias or min bias.");
    return;
  }
  ORV_CHIP_LOGD("Support golden bias %f for min bias %f.", static_cast<double>(golden_bias_),
                static_cast<double>(min_bias_));
  golden_bias_enabled_ = true;
}

OrvErr Sensor::SetTransform(OrvSensorTransformLevel level, int dim, const float* matrix, const float* offset,
                            OrvSampleAccuracy accuracy) {
  if (dim != 1) {
    ORV_CHIP_LOGE("Incorrect dim (%d).", dim);
    return kOrvErrUnsupported;
  }
  if (level == kOrvSensorTransformLevelFactoryCal && golden_bias_enabled_ && offset != nullptr &&
      offset[0] < min_bias_) {
    ORV_CHIP_LOGI("Apply golden bias.");
    return OrvSensor::SetTransform(level, dim, matrix, &golden_bias_, accuracy);
  }
  return OrvSensor::SetTransform(level, dim, matrix, offset, accuracy);
}

OrvErr Sensor::PowerUp(Device& device) {
  const int64_t period = std::clamp(period_ns_, kMinDelayNs, kMaxDelayNs);
  if (temperature_) {
    ORV_CHIP_LOGV("%s", "virtual OrvErr orv::icp10101::TempSensor::StartSampling()");
    return device.OnTempStartSampling(period, latency_ns_);
  }
  ORV_CHIP_LOGV("%s", "virtual OrvErr orv::icp10101::BaroSensor::StartSampling()");
  return device.OnBaroStartSampling(period, latency_ns_);
}

OrvErr Sensor::PowerDown(Device& device) {
  if (temperature_) {
    ORV_CHIP_LOGV("%s", "virtual OrvErr orv::icp10101::TempSensor::StopSampling()");
    return device.OnTempStopSampling();
  }
  ORV_CHIP_LOGV("%s", "virtual OrvErr orv::icp10101::BaroSensor::StopSampling()");
  return device.OnBaroStopSampling();
}

void Sensor::ReportSample(const icp10101::Sample& sample) {
  Deliver(temperature_ ? &sample.temperature : &sample.pressure, 1, sample.timestamp_ns);
}

// ---- Device: bus ----

OrvErr Device::SendCommand(uint16_t command) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command)};
  OrvErr err = bus().Transfer(bytes, sizeof(bytes), nullptr, 0);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to send command to device: err = %d.", static_cast<int>(err));
  }
  return err;
}

OrvErr Device::ReadResponse(size_t words, uint16_t* out, bool* valid, bool log_crc) {
  if (words == 0 || out == nullptr) {
    ORV_CHIP_LOGE("Invalid response buffer or size.");
    return kOrvErrInvalidData;
  }
  if (words > kMaxWords) {
    ORV_CHIP_LOGE("Communication request contains invalid response length %zu.", words);
    return kOrvErrInvalidData;
  }
  uint8_t bytes[3 * kMaxWords] = {};
  OrvErr err = bus().Transfer(nullptr, 0, bytes, 3 * words);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read response from device: err = %d.", static_cast<int>(err));
    return err;
  }
  for (size_t i = 0; i < words; i++) {
    const uint8_t* w = bytes + 3 * i;
    if (valid != nullptr) {
      valid[i] = true;
    }
    out[i] = static_cast<uint16_t>(w[0] << 8 | w[1]);
    const uint8_t crc = Crc8(w, 2);
    if (crc == w[2]) {
      continue;
    }
    if (log_crc) {
      ORV_CHIP_LOGE("CRC validation failed on word %u (0x%04X expect %02X, not %02X).", static_cast<unsigned>(i),
                    out[i], crc, w[2]);
    }
    if (valid == nullptr) {
      return kOrvErrIo;
    }
    valid[i] = false;
  }
  return kOrvErrNone;
}

OrvErr Device::Communicate(uint16_t command, uint16_t* out, size_t words, bool* valid) {
  if (out == nullptr) {
    words = 0;
  }
  if (words > kMaxWords) {
    ORV_CHIP_LOGE("Communication request contains invalid response length %zu.", words);
    return kOrvErrInvalidData;
  }
  OrvErr err = SendCommand(command);
  if (err != kOrvErrNone) {
    return err;
  }
  for (const WaitRow& row : kWaits) {
    if (row.command == command) {
      OrvSleepNs(row.wait_ns);
    }
  }
  return words != 0 ? ReadResponse(words, out, valid, true) : kOrvErrNone;
}

OrvErr Device::EnterOtpReadMode() { return bus().Transfer(kOtpAddress, sizeof(kOtpAddress), nullptr, 0); }

OrvErr Device::SoftReset() { return Communicate(kCmdSoftReset, nullptr, 0, nullptr); }

OrvErr Device::ReadCalibrationParameters() {
  OrvErr err = EnterOtpReadMode();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set device to OTP read mode.");
    return err;
  }
  for (size_t i = 0; i < 4; i++) {
    uint16_t word = 0;
    err = Communicate(kCmdOtpRead, &word, 1, nullptr);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to read OTP registers, err = %d.", static_cast<int>(err));
      return err;
    }
    calib_[i] = static_cast<int16_t>(word);
    ORV_CHIP_LOGD("calibration_parameter[%zu] = %d.", i, calib_[i]);
  }
  return kOrvErrNone;
}

// ---- Device: probe ----

OrvErr Device::Identify(bool* present) {
  uint16_t id = 0;
  // A bus error means no chip.
  if (Communicate(kCmdReadId, &id, 1, nullptr) == kOrvErrNone) {
    ORV_CHIP_LOGD("Probed device ID = 0x%04x.", id);
    *present = (id & kIdProductMask) == kIdProduct;
  }
  return kOrvErrNone;
}

OrvErr Device::Publish() {
  ORV_CHIP_LOGD("ICP10101 detected on bus.");
  OrvErr err = ReadCalibrationParameters();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read calibration parameters.");
    return err;
  }
  err = SoftReset();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to soft reset device.");
    return err;
  }
  // The golden bias is read before the sensor loads its factory calibration, which it may replace.
  refcount::reffed_ptr<OrvRegistryNode> baro = OrvFindSensorNode(*this, "ICP10101", "baro");
  err = AddSensorWithSetup<BaroSensor, Sensor>(&baro_, "Failed to create Baro sensor instance.", baro.get(),
                                               0, [&](Sensor& s) {
                                                 s.ReadGoldenBias(baro.get());
                                                 s.SetInterpEnabled(1.02);
                                               });
  if (err != kOrvErrNone) {
    return err;
  }
  refcount::reffed_ptr<OrvRegistryNode> temp = OrvFindSensorNode(*this, "ICP10101", "temp");
  return AddSensorWithSetup<TempSensor, Sensor>(&temp_, "Failed to create Temp sensor instance.", temp.get(),
                                                0, [&](Sensor& s) {
                                                  s.ReadGoldenBias(temp.get());
                                                  s.SetInterpEnabled(1.02);
                                                });
}

void Device::StopOnContext() { StopSamplingTimer(); }

uint32_t Device::GetActivityRate() const { return OrvDeviceActivityRateHz(static_cast<int64_t>(current_period_ns())); }

// ---- Device: sampling ----

OrvErr Device::UpdateOperatingMode() {
  const uint64_t target = static_cast<uint64_t>(requests_.MinPeriodNs());
  if (target == current_period_ns()) {
    // A sensor joining at a longer period runs at the one in force, and says so.
    requests_.ReportPeriod(baro_, temp_, static_cast<int64_t>(target));
    return kOrvErrNone;
  }
  StopSamplingTimer();
  OrvErr err = target != 0 ? StartSamplingTimer(target) : kOrvErrNone;
  requests_.ReportPeriod(baro_, temp_, static_cast<int64_t>(current_period_ns()));
  return err;
}

OrvErr Device::StartSamplingTimer(uint64_t period_ns) {
  // The first conversion starts at once, the timer's ticks start the others. The period is in
  // force before the first is queued: the context may run it before this thread goes on, and a
  // conversion without a period is dropped (the first sample would then wait a whole period).
  current_period_ns_.store(period_ns, std::memory_order_relaxed);
  OrvErr err = context()->worker()->Enqueue(&SamplingTimerCallback, this);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to queue first sampling work item, err = %d.", static_cast<int>(err));
  } else {
    err = OrvTimer::AddTimer(OrvChrono::FromNs(period_ns), OrvTimer::kPeriodic, context()->worker(),
                             &SamplingTimerCallback, this, &sampling_timer_, kOrvHeapLowPower);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to start sampling timer, err = %d.", static_cast<int>(err));
    }
  }
  if (err != kOrvErrNone) {
    StopSamplingTimer();
  }
  return err;
}

void Device::StopSamplingTimer() {
  current_period_ns_.store(0, std::memory_order_relaxed);
  for (refcount::reffed_ptr<OrvTimer>* timer : {&sampling_timer_, &reporting_timer_}) {
    refcount::reffed_ptr<OrvTimer> t = std::move(*timer);
    if (t) {
      t->Cancel();
    }
  }
}

void Device::SamplingTimerCallback(void* device) { static_cast<Device*>(device)->OnSamplingTimer(); }

void Device::ReportingTimerCallback(void* device) { static_cast<Device*>(device)->OnReportingTimer(); }

void Device::OnSamplingTimer() {
  const uint64_t period = current_period_ns();
  if (period == 0) {
    return;
  }
  const uint64_t now = OrvGetCurrentTimeNs();
  if (now < ready_ns_) {
    // A conversion is still running.
    return;
  }
  mode_ = ModeFor(period);
  OrvErr err = SendCommand(kCmdMeasure[mode_]);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to perform a measurement, err = %d.", static_cast<int>(err));
    return;
  }
  const uint64_t wait = kWaits[mode_ + 1].wait_ns;
  ready_ns_ = now + wait;
  if (reporting_timer_) {
    err = reporting_timer_->Restart(wait);
  } else {
    err = OrvTimer::AddTimer(OrvChrono::FromNs(wait), OrvTimer::kOneShot, context()->worker(), &ReportingTimerCallback,
                             this, &reporting_timer_, kOrvHeapLowPower);
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to schedule reporting timer, err = %d.", static_cast<int>(err));
  }
}

void Device::OnReportingTimer() {
  if (current_period_ns() == 0) {
    return;
  }
  uint16_t words[3] = {};
  bool valid[3] = {};
  OrvErr err = ReadResponse(3, words, valid, false);
  if (err == kOrvErrNone && !(valid[0] && valid[1] && valid[2])) {
    // Read once more, logging what is still wrong.
    err = ReadResponse(3, words, valid, true);
  }
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read measurement result, err = %d.", static_cast<int>(err));
    return;
  }
  const uint64_t timestamp = OrvGetCurrentTimeNs();
  // The pressure's conversion takes the temperature too: it stands only with all three words.
  const bool pressure_valid = valid[0] && valid[1] && valid[2];
  const bool temperature_valid = valid[2];
  if (!pressure_valid && !temperature_valid) {
    ORV_CHIP_LOGE("Both pressure and temperature data are invalid.");
    return;
  }
  const icp10101::Sample sample =
      Convert(calib_, static_cast<uint32_t>(words[0]) << 8 | words[1] >> 8, words[2], timestamp);
  if (requests_.baro().enabled && pressure_valid && baro_) {
    baro_.get()->ReportSample(sample);
  }
  if (requests_.temp().enabled && temperature_valid && temp_) {
    temp_.get()->ReportSample(sample);
  }
}

}  // namespace orv::icp10101
