#include "drivers/misc/mmc5616_device.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_timer.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

// A device's lines, and its sensor's, begin with the chip's name and the device's instance number
// ("MMC56161: "). ORV_MMC_LOG takes the chip row and the instance; the others, in a member of the
// device or its sensor, take the member's own. A failure line handed to a helper (a write's, a
// read's) holds only its one %d, the error: the helper logs it after the device's prefix.
#define ORV_MMC_LOG(prio, chip, instance, fmt, ...) \
  ORV_LOG(prio, "%s%d: " fmt, (chip).name, static_cast<int>(instance) __VA_OPT__(, ) __VA_ARGS__)
#define ORV_MMC_LOGD(fmt, ...) ORV_MMC_LOG(ANDROID_LOG_DEBUG, chip_, priority_, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ORV_MMC_LOGI(fmt, ...) ORV_MMC_LOG(ANDROID_LOG_INFO, chip_, priority_, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ORV_MMC_LOGW(fmt, ...) ORV_MMC_LOG(ANDROID_LOG_WARN, chip_, priority_, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ORV_MMC_LOGE(fmt, ...) ORV_MMC_LOG(ANDROID_LOG_ERROR, chip_, priority_, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr uint64_t kSetResetWaitNs = 1'000'000;
constexpr uint64_t kSelfTestClearWaitNs = 20'000'000;
constexpr uint64_t kSelfTestMeasureWaitNs = 10'000'000;
// The SET/RESET self test's limits: the SET/RESET difference of at least one axis above the low
// one, of none at the high one, and no axis's offset at its limit.
constexpr uint32_t kSelfTestDeltaLow = 99;
constexpr uint32_t kSelfTestDeltaHigh = 61442;
constexpr uint32_t kSelfTestSumHigh = 10242;
// The limits as the failure lines show them, in half counts.
constexpr int kSelfTestDeltaLowHalf = 50;
constexpr int kSelfTestDeltaHighHalf = 30720;
constexpr int kSelfTestSumHighHalf = 5120;
// A self test that ran and failed answers 2.
constexpr OrvErr kSelfTestFailed = OrvErrFromWire(2);

// The eight charging-current factor sets of the sensor's node.
struct FactorProp {
  const char* name;
  OrvMagSensor::ChargingType type;
  OrvMagSensor::ChargingMethod method;
  OrvMagSensor::LidState lid;
  const char* failure;  // after the sensor's prefix
};
constexpr FactorProp kFactorProps[] = {
    {"curr_comp_factors", OrvMagSensor::kChargingTypeNormal, OrvMagSensor::kChargingMethodWired,
     OrvMagSensor::kLidStateOpen, "Failed to update charging current compensation factors."},
    {"curr_comp_factors_fast", OrvMagSensor::kChargingTypeFast, OrvMagSensor::kChargingMethodWired,
     OrvMagSensor::kLidStateOpen, "Failed to update fast charging current compensation factors."},
    {"curr_comp_factors_wireless", OrvMagSensor::kChargingTypeNormal, OrvMagSensor::kChargingMethodWireless,
     OrvMagSensor::kLidStateOpen, "Failed to update wireless charging current compensation factors."},
    {"curr_comp_factors_wireless_fast", OrvMagSensor::kChargingTypeFast, OrvMagSensor::kChargingMethodWireless,
     OrvMagSensor::kLidStateOpen, "Failed to update wireless fast charging current compensation factors."},
    {"curr_comp_factors_lid", OrvMagSensor::kChargingTypeNormal, OrvMagSensor::kChargingMethodWired,
     OrvMagSensor::kLidStateClosed, "Failed to update lid charging current compensation factors."},
    {"curr_comp_factors_lid_fast", OrvMagSensor::kChargingTypeFast, OrvMagSensor::kChargingMethodWired,
     OrvMagSensor::kLidStateClosed, "Failed to update lid fast charging current compensation factors."},
    {"curr_comp_factors_lid_wireless", OrvMagSensor::kChargingTypeNormal, OrvMagSensor::kChargingMethodWireless,
     OrvMagSensor::kLidStateClosed, "Failed to update lid wireless charging current compensation factors."},
    {"curr_comp_factors_lid_wireless_fast", OrvMagSensor::kChargingTypeFast, OrvMagSensor::kChargingMethodWireless,
     OrvMagSensor::kLidStateClosed, "Failed to update lid wireless fast charging current compensation factors."},
};

uint16_t Word(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }

}  // namespace

// ---- Sensor ----

OrvMmcMag::OrvMmcMag(const OrvMmcChip& chip) : chip_(chip) {
  SetName(chip.sensor_name);
  vendor_ = "MEMSIC";
  sensor_type_ = kType;
  max_range_ = kMaxRange;
  resolution_ = kResolution;
  min_delay_ns_ = kMinDelayNs;
  max_delay_ns_ = kMaxDelayNs;
}

OrvMmcMag::~OrvMmcMag() { RemoveLidListener(); }

int64_t OrvMmcMag::ChipPeriodNs(int64_t period_ns) { return OrvMmcDevice::OdrForPeriod(period_ns).period_ns; }

OrvErr OrvMmcMag::Configure(OrvRegistryNode* node) {
  OrvErr err = UpdateParametersFromRegistry(node);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to update %s factory calibration parameters.", chip_.name);
    return err;
  }
  SetInterpEnabled(kInterpRatio);
  err = OrvSensorMgr::inst_ != nullptr ? OrvSensorMgr::inst_->lid_event_type_->AddListenerRcCtx(
                                             request_worker().get(), &LidEventHandler, this, &lid_listener_)
                                       : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_MMC_LOGE("Failed to add a listener for lid state event.");
    return err;
  }
  err = RegisterChargingStateEvent();
  if (err != kOrvErrNone) {
    ORV_MMC_LOGE("Failed to add a listener for charging state event.");
  }
  return err;
}

OrvErr OrvMmcMag::UpdateParametersFromRegistry(const OrvRegistryNode* node) {
  InitCurrentCorrectionFactors();
  for (const FactorProp& p : kFactorProps) {
    // A set that does not parse stays at zero; the others are still read.
    if (UpdateCurrentCorrectionFactorsFromRegistry(node, p.name, p.type, p.method, p.lid) != kOrvErrNone) {
      ORV_MMC_LOGE("%s", p.failure);
    }
  }
  return UpdateOrientationFromRegistry(node, "orientation_transform", false);
}

void OrvMmcMag::Deinit() {
  // The listeners first: no event reaches the sensor once its teardown is queued.
  UnregisterChargingStateEvent();
  RemoveLidListener();
  OrvChipSensor::Deinit();
}

void OrvMmcMag::RemoveLidListener() {
  if (lid_listener_ != nullptr && OrvSensorMgr::inst_ != nullptr) {
    OrvSensorMgr::inst_->lid_event_type_->RemoveListener(lid_listener_);
  }
  lid_listener_ = nullptr;
}

void OrvMmcMag::LidEventHandler(void* sensor, OrvEvent* event) {
  static_cast<OrvMmcMag*>(sensor)->UpdateFactoryCalibrationByLidState(static_cast<OrvLidEvent*>(event)->subtype());
}

void OrvMmcMag::UpdateFactoryCalibrationByLidState(OrvLidEvent::SubType subtype) {
  UpdateLidState(subtype);
  const char* name =
      subtype == OrvLidEvent::kSubTypeClosed ? kPropertyNameFacCalTransformLidDet : kPropertyNameFacCalTransformLidRel;
  if (SetFacCalPropName(name) != kOrvErrNone) {
    ORV_LOGE("Failed to set factory calibration property name to %s.", name);
    return;
  }
  if (UpdateFactoryCalibrationFromRegistry() != kOrvErrNone) {
    ORV_LOGE("Failed to update factory calibration data from registry.");
  }
}

OrvErr OrvMmcMag::ApplyConfig() { return period_ns_ != 0 ? StartMag() : StopMag(); }

OrvErr OrvMmcMag::StartMag() {
  const uint64_t now = OrvGetCurrentTimeNs();
  OrvMmcDevice* dev = device();
  const uint64_t disabled = dev != nullptr ? dev->disable_time_ns() : 0;
  // Each start begins without a charging bias, until the next charging event.
  (void)OrvMagSensor::StartSampling();
  if (pending_start_) {
    return kOrvErrNone;
  }
  if (disabled == 0 || now - disabled > kStartGapNs) {
    return ApplyConfigOnDevice();
  }
  pending_start_.reset(this);
  OrvErr err =
      OrvTimer::AddTimer(OrvChrono::FromNs(disabled + kStartGapNs - now), OrvTimer::kOneShot, request_worker().get(),
                         &DeferredMagConfigCallback, this, &deferred_timer_, kOrvHeapMain);
  if (err != kOrvErrNone) {
    pending_start_ = nullptr;
  }
  return err;
}

OrvErr OrvMmcMag::StopMag() {
  if (pending_start_) {
    // The chip was not started.
    DropPendingStart();
    return kOrvErrNone;
  }
  return StopOnDevice();
}

void OrvMmcMag::DropPendingStart() {
  refcount::reffed_ptr<OrvTimer> timer = std::move(deferred_timer_);
  if (timer) {
    timer->Cancel();
  }
  pending_start_ = nullptr;
}

void OrvMmcMag::DeferredMagConfigCallback(void* sensor) {
  if (sensor != nullptr) {
    static_cast<OrvMmcMag*>(sensor)->DeferredMagConfig();
  }
}

void OrvMmcMag::DeferredMagConfig() {
  refcount::reffed_ptr<OrvTimer> timer = std::move(deferred_timer_);
  if (timer) {
    timer->Cancel();
  }
  if (!pending_start_) {
    return;
  }
  if (OrvMmcDevice* dev = device()) {
    dev->ClearDisableTime();
  }
  refcount::reffed_ptr<OrvMmcMag> hold = std::move(pending_start_);
  OrvErr err = StartMag();
  UpdateActivityRates();
  if (OrvSensorMgr::inst_ != nullptr) {
    OrvSensorMgr::inst_->UpdateSamplingInfo();
  }
  if (err != kOrvErrNone) {
    ORV_MMC_LOGE("DeferredMagConfig failed with error %d", static_cast<int>(err));
  }
}

OrvErr OrvMmcMag::PowerUp(OrvMmcDevice& device) {
  // The sample timer runs at the chip's period, which the framework's is from now on.
  period_ns_ = ChipPeriodNs(period_ns_);
  return device.OnMagStartSampling(period_ns_, latency_ns_);
}

OrvErr OrvMmcMag::PowerDown(OrvMmcDevice& device) { return device.OnMagStopSampling(); }

void OrvMmcMag::Sample(OrvMmcDevice& device, uint64_t time_ns) { device.OnProcessSamples(time_ns); }

void OrvMmcMag::OnNewSample(const MagSample& sample) {
  if (!sample.valid) {
    return;
  }
  const float values[3] = {sample.x, sample.y, sample.z};
  OrvErr err = ProcessSampleEvent(values, 3, sample.timestamp_ns, sample.accuracy, false);
  if (err != kOrvErrNone) {
    ORV_MMC_LOGE("Process sample event error (%d).", static_cast<int>(err));
  }
}

OrvErr OrvMmcMag::RunSelfTest(bool* passed) {
  OrvMmcDevice* dev = device();
  const OrvErr err = dev != nullptr ? dev->RunBuiltInSelfTest() : kOrvErrNotAvailable;
  *passed = err == kOrvErrNone;
  return err;
}

// ---- Device: pure pieces ----

OrvMmcDevice::Odr OrvMmcDevice::OdrForPeriod(int64_t period_ns) {
  if (period_ns >= 100'000'000) {
    return {10, 100'000'000};
  }
  if (period_ns >= 50'000'000) {
    return {20, 50'000'000};
  }
  if (period_ns >= 20'000'000) {
    return {50, 20'000'000};
  }
  return {100, 10'000'000};
}

uint8_t OrvMmcDevice::SelfTestThreshold(uint8_t reference) {
  const int value = static_cast<int8_t>(reference);
  const int t = 4096 - 32 * std::abs(value);
  return t < 2550 ? static_cast<uint8_t>(t / 10) : uint8_t{255};
}

OrvErr OrvMmcDevice::JudgeSelfTest(const uint16_t set[3], const uint16_t reset[3], const OrvMmcChip& chip,
                                   uint32_t priority) {
  uint32_t delta[3];
  uint32_t sum[3];
  for (int i = 0; i < 3; i++) {
    delta[i] = static_cast<uint32_t>(std::abs(int{set[i]} - int{reset[i]}));
    sum[i] = static_cast<uint32_t>(std::abs(int{set[i]} + int{reset[i]} - 65536));
  }
  ORV_MMC_LOG(ANDROID_LOG_DEBUG, chip, priority, "delta_data[%d,%d,%d], sum_data[%d,%d,%d].",
              static_cast<int>(delta[0] / 2), static_cast<int>(delta[1] / 2), static_cast<int>(delta[2] / 2),
              static_cast<int>(sum[0] / 2), static_cast<int>(sum[1] / 2), static_cast<int>(sum[2] / 2));
  if (delta[0] <= kSelfTestDeltaLow && delta[1] <= kSelfTestDeltaLow && delta[2] <= kSelfTestDeltaLow) {
    ORV_MMC_LOG(ANDROID_LOG_DEBUG, chip, priority, "Mag self-test failed, delta[%d,%d,%d] < low threshold[%d].",
                static_cast<int>(delta[0] / 2), static_cast<int>(delta[1] / 2), static_cast<int>(delta[2] / 2),
                kSelfTestDeltaLowHalf);
    return kSelfTestFailed;
  }
  if (delta[0] >= kSelfTestDeltaHigh || delta[1] >= kSelfTestDeltaHigh || delta[2] >= kSelfTestDeltaHigh) {
    ORV_MMC_LOG(ANDROID_LOG_DEBUG, chip, priority, "Mag self-test failed, delta[%d,%d,%d] > high threshold[%d].",
                static_cast<int>(delta[0] / 2), static_cast<int>(delta[1] / 2), static_cast<int>(delta[2] / 2),
                kSelfTestDeltaHighHalf);
    return kSelfTestFailed;
  }
  if (sum[0] >= kSelfTestSumHigh || sum[1] >= kSelfTestSumHigh || sum[2] >= kSelfTestSumHigh) {
    ORV_MMC_LOG(ANDROID_LOG_DEBUG, chip, priority, "Mag self-test failed, sum[%d,%d,%d] > threshold offset[%d].",
                static_cast<int>(sum[0] / 2), static_cast<int>(sum[1] / 2), static_cast<int>(sum[2] / 2),
                kSelfTestSumHighHalf);
    return kSelfTestFailed;
  }
  return kOrvErrNone;
}

// ---- Device: probe and teardown ----

OrvMmcDevice::OrvMmcDevice(const OrvMmcChip& chip)
    : chip_(chip),
      counters_({"kXHighByteErr", "kXLowByteErr", "kYHighByteErr", "kYLowByteErr", "kZHighByteErr", "kZLowByteErr",
                 "kBadSampleCount"}) {}

OrvErr OrvMmcDevice::ReadConfig(const OrvDriverProps& props) {
  ORV_LOGD("Initializing the %s device (reg_node:%s).", chip_.name, node()->name());
  priority_ = props.GetOr<uint32_t>("priority", 0, "The priority defaults to 0 when the property is absent.");
  std::snprintf(log_prefix_, sizeof(log_prefix_), "%s%d: ", chip_.name, static_cast<int>(priority_));
  return kOrvErrNone;
}

OrvErr OrvMmcDevice::Identify(bool* present) {
  uint8_t id = 0;
  OrvErr err = bus().Read(kRegWhoAmI, &id, 1);
  if (err != kOrvErrNone) {
    ORV_MMC_LOGE("Failed to read chip ID register: err = %d.", static_cast<int>(err));
    return kOrvErrNone;
  }
  ORV_MMC_LOGD("Probed device ID = %02x.", id);
  *present = id == chip_.product_id;
  return kOrvErrNone;
}

OrvErr OrvMmcDevice::Publish() {
  const int p = static_cast<int>(priority_);
  refcount::reffed_ptr<OrvRegistryNode> mag_node;
  OrvErr err = node()->FindChild("mag", &mag_node);
  if (err == kOrvErrNotFound) {
    ORV_MMC_LOGW("No child named '%s' under '%s', initializing w/o sensor node.", "mag", node()->name());
  } else if (err != kOrvErrNone) {
    ORV_MMC_LOGE("OrvRegistryNode::FindChild() failed with %d.", static_cast<int>(err));
    return err;
  }
  if (!mag_node) {
    // The sensor requires its node: no device without it.
    ORV_LOGE("%s sensor registry configuration unavailable.", chip_.name);
    return kOrvErrNotAvailable;
  }
  char alloc_failure[64];
  std::snprintf(alloc_failure, sizeof(alloc_failure), "%sFailed to create mag sensor instance.", log_prefix_);
  err = AddMag(mag_node.get(), alloc_failure);
  if (err == kOrvErrNone) {
    err = UpdateAutoSelftestThreshold();
  }
  if (err == kOrvErrNone && chip_.stat_format != nullptr) {
    char table[32];
    std::snprintf(table, sizeof(table), chip_.stat_format, p);
    err = OrvStatMgr::AddTable(table, &kOrvDeviceEventStatDesc, &stat_table_);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  OrvErr dump = dump_.Register(chip_.dump_format, p, &OrvMmcDevice::DumpCallback, this);
  if (dump != kOrvErrNone) {
    ORV_MMC_LOGE("Failed to register debug callback, error = %d.", static_cast<int>(dump));
  }
  return stat_table_ ? counters_.AddRows(stat_table_.get()) : kOrvErrNone;
}

void OrvMmcDevice::StopOnContext() {
  ORV_MMC_LOGD("Deinitializing the %s device.", chip_.name);
  if (OrvMmcMag* mag = mag_.get()) {
    mag->DropPendingStart();
  }
}

void OrvMmcDevice::Unpublish() {
  dump_.Unregister();
  counters_.RemoveRows();
  refcount::reffed_ptr<OrvStatTable> table = std::move(stat_table_);
  if (table) {
    OrvStatMgr::RemoveTable(table.get());
  }
}

uint32_t OrvMmcDevice::GetActivityRate() const {
  return active_.load(std::memory_order_relaxed) ? OrvDeviceActivityRateHz(period_ns_.load(std::memory_order_relaxed))
                                                 : 0;
}

// ---- Device: measurement ----

OrvErr OrvMmcDevice::WriteReg(uint8_t reg, uint8_t value, const char* failure) {
  const OrvRegStep step{reg, value, failure};
  return bus().WriteSteps({&step, 1}, log_prefix_);
}

void OrvMmcDevice::SetMode(uint32_t read_mode, bool set_pending, uint32_t sat_state) {
  read_mode_.store(read_mode, std::memory_order_relaxed);
  set_pending_.store(set_pending, std::memory_order_relaxed);
  sat_state_.store(sat_state, std::memory_order_relaxed);
}

OrvErr OrvMmcDevice::OnMagStartSampling(int64_t period_ns, int64_t latency_ns) {
  const OrvErr power = OrvPowerMgr::RequestHighPowerMemory(this);
  period_ns_.store(period_ns, std::memory_order_relaxed);
  latency_ns_ = latency_ns;
  active_.store(true, std::memory_order_relaxed);
  const OrvErr err = EnableMeasure();
  if (power == kOrvErrNone) {
    OrvPowerMgr::ExitLowPowerMemoryMode(nullptr);
    (void)OrvPowerMgr::ReleaseHighPowerMemory();  // releases the request above; nothing to report
  }
  return err;
}

OrvErr OrvMmcDevice::EnableMeasure() {
  read_mode_.store(kContinuous, std::memory_order_relaxed);
  sat_state_.store(kSatIdle, std::memory_order_relaxed);
  OrvErr err = WriteReg(kRegCtrl1, kBw, "Failed to write BW to REG_CTRL1, err = %d.");
  if (err != kOrvErrNone) {
    return err;
  }
  const Odr odr = OdrForPeriod(period_ns_.load(std::memory_order_relaxed));
  ORV_MMC_LOGD("%s_enable_measure odr = %d.", chip_.lower_name, static_cast<int>(odr.hz));
  err = WriteReg(kRegOdr, odr.hz, "Failed to write REG_ODR register, err = %d.");
  if (err != kOrvErrNone) {
    return err;
  }
  odr_.store(odr.hz, std::memory_order_relaxed);
  if (OrvMmcMag* mag = mag_.get()) {
    mag->SetChipPeriod(active_.load(std::memory_order_relaxed) ? odr.period_ns : 0);
  }
  err = WriteReg(kRegCtrl0, kCmmFreqEnAutoSrEn, "Failed to write (CMM_FREQ_EN | AUTO_SR_EN), err = %d.");
  if (err == kOrvErrNone) {
    err = WriteReg(kRegCtrl2, kCmmEn, "Failed to write CMM_EN, err = %d.");
  }
  if (err == kOrvErrNone) {
    enable_ns_.store(OrvGetCurrentTimeNs(), std::memory_order_relaxed);
  }
  return err;
}

OrvErr OrvMmcDevice::OnMagStopSampling() {
  if (!active_.load(std::memory_order_relaxed)) {
    return kOrvErrNone;
  }
  active_.store(false, std::memory_order_relaxed);
  period_ns_.store(0, std::memory_order_relaxed);
  return DisableMeasure();
}

OrvErr OrvMmcDevice::DisableMeasure() {
  ORV_MMC_LOGD("Mag disables measuring.");
  OrvErr err = WriteReg(kRegCtrl2, 0, "Failed to clear REG_CTR_2 register, err = %d.");
  if (err == kOrvErrNone) {
    disable_ns_.store(OrvGetCurrentTimeNs(), std::memory_order_relaxed);
  }
  return err;
}

void OrvMmcDevice::OnProcessSamples(uint64_t fire_time_ns) {
  MagSample sample{};
  HandleMagSample(&sample);
  sample.timestamp_ns = fire_time_ns;
  if (OrvMmcMag* mag = mag_.get()) {
    mag->OnNewSample(sample);
  }
  last_sample_ns_.store(fire_time_ns, std::memory_order_relaxed);
}

OrvErr OrvMmcDevice::ReadMagData(uint8_t six_bytes[6]) {
  OrvErr err = kOrvErrIo;
  for (int attempt = 0; attempt < kReadAttempts && err != kOrvErrNone; attempt++) {
    err = bus().Read(kRegData, six_bytes, 6);
  }
  return err;
}

void OrvMmcDevice::HandleMagSample(MagSample* sample) {
  uint8_t raw[6];
  if (sat_state_.load(std::memory_order_relaxed) == kSatRunning) {
    // The chip is busy with its automatic self test: the last reading stands in.
    std::memcpy(raw, last_raw_, sizeof(raw));
  } else {
    OrvErr err = ReadMagData(raw);
    if (err != kOrvErrNone) {
      ORV_MMC_LOGE("Failed to read data registers: err = %d.", static_cast<int>(err));
      return;
    }
    if (chip_.stat_format != nullptr) {
      for (size_t i = 0; i < 6; i++) {
        if (raw[i] == 0xFF) {
          counters_.RecordEvent(kXHighByteErr + i);
        }
      }
    }
    if (chip_.stat_format != nullptr && raw[4] == 0xFF && raw[5] == 0xFF) {
      ORV_LOGE("Abnormal mag raw data: %x %x %x %x %x %x", raw[0], raw[1], raw[2], raw[3], raw[4], raw[5]);
      counters_.RecordEvent(kBadSampleCount);
      std::memcpy(raw, last_raw_, sizeof(raw));
    } else {
      std::memcpy(last_raw_, raw, sizeof(raw));
    }
  }
  const uint16_t words[3] = {Word(raw), Word(raw + 2), Word(raw + 4)};
  if ((words[0] == 0 && words[1] == 0 && words[2] == 0) ||
      (words[0] == kZeroField && words[1] == kZeroField && words[2] == kZeroField)) {
    return;
  }
  float xyz[3];
  for (int i = 0; i < 3; i++) {
    xyz[i] = static_cast<float>(int{words[i]} - kZeroField) * kUtPerCount;
  }
  // A mode change that failed is logged where it failed; the reading stands.
  (void)UpdateOperatingMode(xyz, &sample->accuracy);
  sample->x = xyz[0];
  sample->y = xyz[1];
  sample->z = xyz[2];
  sample->valid = true;
}

OrvErr OrvMmcDevice::UpdateOperatingMode(const float xyz[3], OrvSampleAccuracy* accuracy) {
  *accuracy = 4;
  const float x = std::fabs(xyz[0]);
  const float y = std::fabs(xyz[1]);
  const uint64_t now = OrvGetCurrentTimeNs();
  OrvErr err = kOrvErrNone;
  if (read_mode_.load(std::memory_order_relaxed) == kContinuous) {
    if (x > kStrongFieldUt || y > kStrongFieldUt) {
      op_state_.store(kOpToSingle, std::memory_order_relaxed);
      *accuracy = 1;
      read_mode_.store(kSingle, std::memory_order_relaxed);
      err = WriteReg(kRegCtrl2, 0, "Failed to clear REG_CTR_2 register, err = %d.");
      if (err != kOrvErrNone) {
        return err;
      }
      set_pending_.store(true, std::memory_order_relaxed);
      single_entry_ns_ = now;
    } else {
      op_state_.store(kOpNormal, std::memory_order_relaxed);
    }
  } else if (set_pending_.load(std::memory_order_relaxed)) {
    op_state_.store(kOpWaitSet, std::memory_order_relaxed);
    *accuracy = 1;
    if (now - single_entry_ns_ >= kSetDelayNs) {
      set_pending_.store(false, std::memory_order_relaxed);
      err = DoSet();
      if (err == kOrvErrNone) {
        err = DoTmm();
      }
    }
  } else if (x < kNormalFieldUt && y < kNormalFieldUt) {
    op_state_.store(kOpToContinuous, std::memory_order_relaxed);
    read_mode_.store(kContinuous, std::memory_order_relaxed);
    err = WriteReg(kRegCtrl0, kCmmFreqEnAutoSrEn, "Failed to write (CMM_FREQ_EN | AUTO_SR_EN) register, err = %d.");
    if (err == kOrvErrNone) {
      err = WriteReg(kRegCtrl2, kCmmEn, "Failed to write CMD_CMM_EN, err = %d.");
    }
  } else {
    op_state_.store(kOpStrong, std::memory_order_relaxed);
    if (sat_state_.load(std::memory_order_relaxed) == kSatRunning) {
      *accuracy = 1;
    }
    err = CheckSaturation();
    if (err == kOrvErrNone) {
      if (sat_state_.load(std::memory_order_relaxed) == kSatRunning) {
        // No measurement while the self test runs.
        *accuracy = 1;
      } else {
        err = DoTmm();
      }
    }
  }
  if (err != kOrvErrNone) {
    return err;
  }
  if (sat_state_.load(std::memory_order_relaxed) != kSatRunning) {
    sat_state_.store(kSatIdle, std::memory_order_relaxed);
  }
  return kOrvErrNone;
}

OrvErr OrvMmcDevice::CheckSaturation() {
  const uint64_t now = OrvGetCurrentTimeNs();
  if (now - sat_last_check_ns_ < sat_interval_ns_) {
    return kOrvErrNone;
  }
  const uint32_t state = sat_state_.load(std::memory_order_relaxed);
  if (state == kSatIdle) {
    OrvErr err = StartSaturationChecking();
    if (err == kOrvErrNone) {
      sat_start_ns_ = now;
    }
    return err;
  }
  if (state != kSatRunning || now - sat_start_ns_ < kSatTestNs) {
    return kOrvErrNone;
  }
  sat_last_check_ns_ = now;
  OrvErr err = StopSaturationChecking();
  if (sat_state_.load(std::memory_order_relaxed) == kSatSaturated) {
    sat_interval_ns_ = kSatIntervalSaturatedNs;
    return DoSet();
  }
  sat_interval_ns_ = kSatIntervalNs;
  return err;
}

OrvErr OrvMmcDevice::StartSaturationChecking() {
  OrvErr err = WriteReg(kRegCtrl0, kCmdAutoStEn, "Failed to write CMD_AUTO_ST_EN, err = %d.");
  if (err == kOrvErrNone) {
    sat_state_.store(kSatRunning, std::memory_order_relaxed);
  }
  return err;
}

OrvErr OrvMmcDevice::StopSaturationChecking() {
  uint8_t status = 0;
  OrvErr err = bus().Read(kRegStatus1, &status, 1);
  if (err != kOrvErrNone) {
    OrvChipBus::LogFailure(log_prefix_, chip_.status1_failure, err);
    return err;
  }
  sat_state_.store(kStatus1Saturated.Get(status) != 0 ? kSatSaturated : kSatClear, std::memory_order_relaxed);
  return kOrvErrNone;
}

OrvErr OrvMmcDevice::DoSet() {
  OrvErr err = WriteReg(kRegCtrl0, kCmdSet, "Failed to write CMD_SET, err = %d.");
  OrvSleepNs(kSetResetWaitNs);
  return err;
}

OrvErr OrvMmcDevice::DoReset() {
  OrvErr err = WriteReg(kRegCtrl0, kCmdReset, "Failed to write CMD_RESET, err = %d.");
  OrvSleepNs(kSetResetWaitNs);
  return err;
}

OrvErr OrvMmcDevice::DoTmm() { return WriteReg(kRegCtrl0, kCmdTmm, "Failed to write CMD_TMM, err = %d."); }

OrvErr OrvMmcDevice::UpdateAutoSelftestThreshold() {
  uint8_t reference[3] = {};
  OrvErr err = bus().Read(kRegStXVal, reference, sizeof(reference));
  if (err != kOrvErrNone) {
    ORV_MMC_LOGE("Failed to read REG_ST_X_VAL register, err = %d.", static_cast<int>(err));
    return err;
  }
  const uint8_t thresholds[3] = {SelfTestThreshold(reference[0]), SelfTestThreshold(reference[1]),
                                 SelfTestThreshold(reference[2])};
  err = bus().Write(kRegXThd, thresholds, sizeof(thresholds));
  if (err != kOrvErrNone) {
    ORV_MMC_LOGE("Failed to write REG_X_THD register, err = %d.", static_cast<int>(err));
  }
  return err;
}

// ---- Device: self test ----

OrvErr OrvMmcDevice::RunBuiltInSelfTest() {
  // A sensor that runs holds the bus already.
  const bool active = active_.load(std::memory_order_relaxed);
  if (!active && bus().Acquire() != kOrvErrNone) {
    return kOrvErrNotAvailable;
  }
  const OrvErr err = ExecuteSelfTestRoutine();
  if (err != kOrvErrNone) {
    ORV_MMC_LOGE("Self test routine failed with err = %d.", static_cast<int>(err));
  }
  ORV_MMC_LOGI("Self test result: %s.", err == kOrvErrNone ? "PASS" : "FAIL");
  if (active) {
    // The test left measurement off: a running sensor measures again, or it would report the
    // registers the test left.
    if (EnableMeasure() != kOrvErrNone) {
      ORV_MMC_LOGE("Failed to resume measuring after the self test.");
    }
  } else {
    bus().Release();
  }
  return err;
}

OrvErr OrvMmcDevice::ExecuteSelfTestRoutine() {
  (void)DisableMeasure();  // logged where it failed; the test goes on
  OrvErr err = WriteReg(kRegCtrl1, kCmdStEnp, "Failed to write CMD_ST_ENP, err = %d.");
  if (err != kOrvErrNone) {
    return err;
  }
  for (int attempt = 0;; attempt++) {
    err = RunSelfTest();
    if (err == kOrvErrNone) {
      return kOrvErrNone;
    }
    ORV_MMC_LOGD("Self-test failed, retry cnt(%d).", attempt);
    OrvErr clear = WriteReg(kRegCtrl1, 0, "Failed to clear REG_CTRL1 register, err = %d.");
    if (clear != kOrvErrNone) {
      return clear;
    }
    if (attempt + 1 == kSelfTestAttempts) {
      return err;
    }
    OrvErr again = WriteReg(kRegCtrl1, kCmdStEnp, "Failed to write CMD_ST_ENP, err = %d.");
    if (again != kOrvErrNone) {
      return again;
    }
  }
}

OrvErr OrvMmcDevice::RunSelfTest() {
  ORV_MMC_LOGD("Mag do self-test.");
  OrvErr err = WriteReg(kRegCtrl2, 0, "Failed to clear REG_CTRL2 register, err = %d.");
  if (err != kOrvErrNone) {
    return err;
  }
  OrvSleepNs(kSelfTestClearWaitNs);
  err = WriteReg(kRegCtrl0, 0, "Failed to clear REG_CTRL0 register, err = %d.");
  if (err == kOrvErrNone) {
    err = WriteReg(kRegCtrl1, 0, "Failed to write REG_CTRL1 register, err = %d.");
  }
  uint8_t reset[6] = {};
  uint8_t set[6] = {};
  if (err == kOrvErrNone) {
    err = MeasureAfter(&OrvMmcDevice::DoReset, reset, "Failed to read mag data after DoReset, err = %d.");
  }
  if (err == kOrvErrNone) {
    err = MeasureAfter(&OrvMmcDevice::DoSet, set, "Failed to read mag data after DoSet, err = %d.");
  }
  if (err != kOrvErrNone) {
    return err;
  }
  const uint16_t s[3] = {Word(set), Word(set + 2), Word(set + 4)};
  const uint16_t r[3] = {Word(reset), Word(reset + 2), Word(reset + 4)};
  ORV_MMC_LOGD("data_set[%d,%d,%d], data_reset[%d,%d,%d].", s[0], s[1], s[2], r[0], r[1], r[2]);
  return JudgeSelfTest(s, r, chip_, priority_);
}

OrvErr OrvMmcDevice::MeasureAfter(OrvErr (OrvMmcDevice::*pulse)(), uint8_t six_bytes[6], const char* failure) {
  OrvErr err = (this->*pulse)();
  if (err == kOrvErrNone) {
    err = DoTmm();
  }
  if (err != kOrvErrNone) {
    return err;
  }
  OrvSleepNs(kSelfTestMeasureWaitNs);
  err = ReadMagData(six_bytes);
  if (err != kOrvErrNone) {
    OrvChipBus::LogFailure(log_prefix_, failure, err);
  }
  return err;
}

// ---- Device: text dump ----

void OrvMmcDevice::DumpCallback(void* device, char* buffer, size_t size) {
  if (device != nullptr) {
    static_cast<const OrvMmcDevice*>(device)->DumpCallback(buffer, size);
  }
}

void OrvMmcDevice::DumpCallback(char* buffer, size_t size) const {
  OrvDumpText text(buffer, size);
  text.Append("Priority: %d\n", static_cast<int>(priority_));
  text.Append("Active: %d\n", active_.load(std::memory_order_relaxed) ? 1 : 0);
  text.Append("ODR: %d\nRead_mode: %d\nOP state: %d\nFlag(D/S): %d/%d\n", odr_.load(std::memory_order_relaxed),
              static_cast<int>(read_mode_.load(std::memory_order_relaxed)), op_state_.load(std::memory_order_relaxed),
              set_pending_.load(std::memory_order_relaxed) ? 1 : 0,
              static_cast<int>(sat_state_.load(std::memory_order_relaxed)));
  text.Append("Enable time %lu ms\nDisable time %lu ms\nLast intr@ %lu ms\n",
              static_cast<unsigned long>(enable_ns_.load(std::memory_order_relaxed) / 1'000'000),
              static_cast<unsigned long>(disable_ns_.load(std::memory_order_relaxed) / 1'000'000),
              static_cast<unsigned long>(last_sample_ns_.load(std::memory_order_relaxed) / 1'000'000));
}

}  // namespace orv
