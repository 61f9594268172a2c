/*
 * Brings the light chip up, reads its settings and calibration from the registry, and runs one
 * spectral engine for two sensors, spectral and rear light; flicker uses a separate capture.
 * Publish does the bring-up on the device's context, whose worker also gets the timer and the
 * registry events. A one-shot timer drives PollSpectral, which checks the engine, reads and
 * corrects a sample, hands it out and picks the next exposure and gains. While that timer runs,
 * requested settings wait as pending values for the next poll. The copies of the exposure and gain
 * registers change after a good write, because later calculations rely on them.
 */
#include "drivers/light/vd6282_device.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/light/orv_light_panel_props.h"
#include "drivers/light/vd6282_parts.h"
#include "registry/orv_registry_mgr.h"

namespace orv {

ORV_CHIP_LOG_MODULE(kVd6282Driver);

namespace {

// The probe's work on the context and its result.
struct PublishCall {
  // Publish reads err as soon as Run returns, so the call can live on its stack but has to finish
  // inside Run.
  Vd6282Device* device;
  OrvErr err;
};

OrvRegistryMgrInst* Registry() { return OrvRegistryMgr::inst_; }

// The children whose live changes the device acts on, below its node and below its factory node.
constexpr const char* kListenedChildren[] = {"rls", "flicker"};
// The spectral child is listened to here but not below the device's own node: its golden values
// and limits are read at start-up, its factory values also later.
constexpr const char* kFacCalChildren[] = {"rls", "spectral"};

}  // namespace

// ---- Value conversions ----

uint16_t Vd6282DoubleRegValue::FromUs(uint32_t us) {
  // Multiplying by 2684355 and dropping 32 bits divides by 1600 and rounds down: 10000 us give 6
  // steps. The product needs 64 bits. The clamp keeps the result within 1 to 1000 steps, so an
  // exposure of 0 steps cannot come out.
  const uint64_t clamped = std::clamp<uint32_t>(us, 1600, 1'600'000);
  return static_cast<uint16_t>((clamped * 2684355) >> 32);
}

// 6 steps are 9600 us, so a request for 10000 us is reported back as the shorter time really used.
uint32_t Vd6282DoubleRegValue::ToUs(uint16_t reg) { return std::min<uint32_t>((reg & kStepsMask) * 1600u, 1'600'000); }

uint16_t Vd6282ExposureToSaturation16(uint16_t reg) {
  const uint32_t steps = reg & Vd6282DoubleRegValue::kStepsMask;
  // Each step raises the level at which a channel counts as full by 910: 6 steps give 5460 and 71
  // give 64610. From 72 steps on it is the 16-bit maximum.
  return steps < 72 ? static_cast<uint16_t>(steps * 910) : uint16_t{65535};
}

uint8_t Vd6282RegValue::FromUs(uint32_t us) {
  // Adding 10250, half a step, rounds to the nearest 20500 us; the multiplication and shift do the
  // division. 100000 us give 5, which ToUs turns into 102500. The cap of 5227500 us is 255 steps,
  // the most a uint8_t holds.
  const uint64_t v = std::min<uint32_t>(us, 5'227'500) + 10250;
  return static_cast<uint8_t>((v * 13408679) >> 38);
}

uint32_t Vd6282RegValue::ToUs(uint8_t reg) { return reg * 20500u; }

// Sorted from the highest gain to the lowest, which the lookups rely on, so a larger index means
// less gain. The codes start again at 0 at gain 100: 250 and 66.67 are both code 1, and the
// channel's boost bit tells them apart.
const Vd6282AlsGain::Entry Vd6282AlsGain::kTable[kCount] = {
    {0, 500.0f}, {1, 250.0f}, {2, 166.0f}, {3, 125.0f}, {0, 100.0f}, {1, 66.67f}, {2, 50.0f},
    {3, 33.0f},  {4, 25.0f},  {5, 16.0f},  {6, 10.0f},  {7, 7.1f},   {8, 5.0f},   {9, 3.33f},
    {10, 2.5f},  {11, 1.67f}, {12, 1.25f}, {13, 1.0f},  {14, 0.83f}, {15, 0.71f},
};

// The halfway points between neighbouring gains, such as 375 between 500 and 250. There is one
// entry fewer than in kTable, because the last gain has no lower neighbour.
const float Vd6282AlsGain::kTableAvg[kCount - 1] = {375.0f, 208.0f, 145.5f, 112.5f, 83.335f, 58.335f, 41.5f,
                                                    29.0f,  20.5f,  13.0f,  8.55f,  6.05f,   4.165f,  2.915f,
                                                    2.085f, 1.46f,  1.125f, 0.915f, 0.77f};

// Finds the first entry from start whose gain, or halfway point, is not above the wanted gain, and
// gives end when there is none. kExact therefore rounds down, while the halfway points lead to the
// nearest entry: 60 gives 50 with the first and 66.67 with the second.
size_t Vd6282AlsGain::LookupGainIdx(float gain, LookupMode mode, size_t start, size_t end) {
  // The end is limited first and the start against it, so a reversed range gives end and the
  // shorter table of halfway points is not read past its last entry.
  end = std::min(end, kLowest);
  start = std::min(start, end);
  for (size_t i = start; i < end; i++) {
    const float value = mode == kExact ? kTable[i].gain : kTableAvg[i];
    if (value <= gain) {
      return i;
    }
  }
  return end;
}

uint32_t Vd6282OtpData::GetGain(size_t channel) const {
  // A factor of 0 would turn the channel's reading into 0 in PollSpectral, so such a byte is
  // treated like missing data.
  if (channel >= Vd6282Sample::kChannels || !Valid() || bytes[channel] == 0) {
    return kUnityGain;
  }
  return bytes[channel];
}

uint64_t Vd6282OtpData::GetUid() const {
  uint64_t v = 0;
  // Bytes 8 to 14 form a 56-bit number with the first byte highest.
  for (size_t i = 8; i <= 14; i++) {
    v = v << 8 | bytes[i];
  }
  // Rotates the 56 bits right by three: the lowest three bits move to bits 53 to 55.
  const uint64_t w = (v & 7) << 53 | v >> 3;
  uint64_t uid = 0;
  // Each round XORs in the number moved down by another hex digit, so a digit of the result is the
  // XOR of that digit and all the digits above it: 0x12 would become 0x13.
  for (int shift = 0; shift <= 52; shift += 4) {
    uid ^= w >> shift;
  }
  return uid;
}

namespace {

constexpr OrvStatColDesc kStatsCols[] = {
    ORV_STAT_COL(Vd6282Stats, kOrvStatTypeU32, flicker_data_dropped, kOrvStatResetCounter),
    ORV_STAT_COL(Vd6282Stats, kOrvStatTypeU32, flicker_data_sent, kOrvStatResetCounter),
    ORV_STAT_COL(Vd6282Stats, kOrvStatTypeU32, rls_good_polls, kOrvStatResetCounter),
    ORV_STAT_COL(Vd6282Stats, kOrvStatTypeU32, rls_early_polls, kOrvStatResetCounter),
    ORV_STAT_COL(Vd6282Stats, kOrvStatTypeU32, watchdog_triggers, kOrvStatResetCounter),
    ORV_STAT_COL(Vd6282Stats, kOrvStatTypeU32, als_recoveries, kOrvStatResetCounter),
};

}  // namespace

const OrvStatRecDesc kVd6282StatsDesc = OrvStatRecDescOf<Vd6282Stats>(kStatsCols);

// ---- Probe, bring-up and teardown ----

Vd6282Device::Vd6282Device() { ORV_CHIP_LOGD("Creating device."); }

Vd6282Device::~Vd6282Device() = default;

OrvErr Vd6282Device::ReadConfig(const OrvDriverProps&) {
  ORV_CHIP_LOGD("Initializing device.");
  return pdm_config_.Init(node_.get());
}

// A failed ID read returns kOrvErrNone with the present flag untouched, so a chip that does not
// answer is not an error. A wrong ID is kOrvErrInvalidArg. The flag is set once the ID matches and
// the capture for the flicker signal has been found.
OrvErr Vd6282Device::Identify(bool* present) {
  uint8_t id = 0;
  OrvErr err = bus().Read(kRegId, &id, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read DEVICE_ID register. (%d)", static_cast<int>(err));
    return kOrvErrNone;
  }
  if (id != kId) {
    ORV_CHIP_LOGE("Unexpected ID %#04x != %#04x.", id, kId);
    return kOrvErrInvalidArg;
  }
  ORV_CHIP_LOGD("Verified ID %#04x.", id);
  OrvGpioMgrInst* gpio = OrvGpioMgr::inst_;
  // Without a GPIO manager the capture counts as not found.
  err = gpio != nullptr ? gpio->InstFindPdmCapture(pdm_config_.pdm_id, &capture_) : kOrvErrNotFound;
  if (err != kOrvErrNone) {
    // The chip is there, but its flicker signal has nowhere to go: the device is not kept.
    detected_ = true;
    ORV_CHIP_LOGI("No PDM capture %d on this platform.", static_cast<int>(pdm_config_.pdm_id));
    return kOrvErrUnsupported;
  }
  *present = true;
  return kOrvErrNone;
}

OrvErr Vd6282Device::Publish() {
  // On the context, so that the registry's events and the sensors' first requests, which run there,
  // come after the device has brought the chip up and read its settings.
  PublishCall call{this, kOrvErrNone};
  context()->Run(&PublishOnContext, &call);
  return call.err;
}

void Vd6282Device::PublishOnContext(void* ctx) {
  auto* call = static_cast<PublishCall*>(ctx);
  call->err = call->device->PublishNow();
}

OrvErr Vd6282Device::PublishNow() {
  normal_rate_hz_ = static_cast<uint32_t>(pdm_config_.pcm_rate_hz);
  // The order matters. The chip comes up first; the settings are parsed before the sensors are
  // made, because the spectral sensor is given change_thresholds_; the factory values come after
  // them, because ParseRlsFacCalRegistry does nothing while there is no rear light sensor.
  OrvErr err = Configure();
  if (err == kOrvErrNone) {
    err = InitRegistry();
  }
  if (err != kOrvErrNone) {
    return err;
  }
  refcount::reffed_ptr<OrvRegistryNode> nodes[3];
  const char* names[] = {"spectral", "flicker", "rls"};
  for (size_t i = 0; i < std::size(names); i++) {
    // A missing child gives its sensor no node; the rear light needs its own.
    (void)node_->FindChild(names[i], &nodes[i]);
  }
  err = AddSensor(&spectral_, "Failed to allocate spectral sensor.", nodes[0].get());
  if (err == kOrvErrNone) {
    spectral_.get()->SetChangeThresholds(change_thresholds_);
    err = AddSensor(&flicker_, "Failed to allocate flicker sensor.", nodes[1].get());
  }
  if (err == kOrvErrNone) {
    Vd6282RearLightSensor::Settings settings;
    // The settings are read before the sensor is made, so bad ones leave rls_ empty and fail the
    // whole publish.
    err = Vd6282RearLightSensor::ReadSettings(nodes[2].get(), &settings);
    if (err == kOrvErrNone) {
      err = AddSensor<Vd6282RearLightSensor>(&rls_, "Failed to allocate rear light sensor.", nodes[2].get(), 0,
                                             settings);
    }
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Init failed for RLS %d", static_cast<int>(err));
    }
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = InitFacCalRegistry();
  // The device also works without a statistics table. The row is added last, so an earlier failure
  // leaves none to take back.
  if (err == kOrvErrNone && stat_table() != nullptr) {
    err = stat_table()->AddRow(&stats_, &stat_row_);
  }
  return err;
}

// Resets the chip, waits for its factory data, trims the oscillators and puts the channels on one
// known gain. The channels are enabled in the last step, once trim, clamp and gain are in place.
// Measuring does not begin here; StartAls starts the engine.
OrvErr Vd6282Device::Configure() {
  constexpr OrvRegStep kReset[] = {
      {kRegReset, 1, "Failed to reset. (%d)"},
      {kRegReset, 0, "Failed to release reset. (%d)"},
      {kRegOtpRequest, 0, "Failed to request OTP data. (%d)"},
  };
  OrvErr err = bus().WriteSteps(kReset, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  bool ready = false;
  // The wait is bounded by a number of reads, not by time, and a bus error ends it at once.
  for (int i = 0; i < kOtpStatusReads && !ready; i++) {
    uint8_t status = 0;
    err = vd6282_parts::Logged("%sFailed to read OTP status. (%d)", bus().Read(kRegOtpStatus, &status, 1));
    if (err != kOrvErrNone) {
      return err;
    }
    // Any one of the ready bits is enough.
    ready = (status & vd6282_parts::kOtpReadyBits) != 0;
  }
  if (!ready) {
    ORV_CHIP_LOGE("Timed out waiting for OTP data.");
    return kOrvErrTimeout;
  }
  OrvErr otp = bus().Read(kRegOtpData, otp_.bytes, sizeof(otp_.bytes));
  // A failed read may have filled part of the block, so all of it is replaced by a default one and
  // the bring-up goes on.
  if (otp != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to read OTP data. Falling back to defaults. (%d)", static_cast<int>(otp));
    otp_ = Vd6282OtpData{};
  }
  uint8_t trim[4];
  std::copy(std::begin(vd6282_parts::kOscTrimDefaults), std::end(vd6282_parts::kOscTrimDefaults), trim);
  // The first trim byte keeps its default in either case. The other three come from the factory
  // data, and trim[2] is put together from two fields.
  if (otp_.Valid()) {
    trim[1] = otp_.Field(Vd6282OtpData::kTrimA);
    trim[2] = static_cast<uint8_t>(kOscTrimBHigh.Prep(otp_.Field(Vd6282OtpData::kTrimBHigh)) |
                                   kOscTrimBLow.Prep(otp_.Field(Vd6282OtpData::kTrimBLow)));
    trim[3] = otp_.Field(Vd6282OtpData::kTrimC);
  }
  uint8_t gains[kChannels];
  std::fill(std::begin(gains), std::end(gains), vd6282_parts::kBringUpGainCode);
  const OrvRegBlockStep front_end[] = {
      {.reg = kRegOscTrim, .data = trim, .failure = "Failed to trim oscillators. (%d)"},
      {.reg = kRegClamp, .data = vd6282_parts::kChannelsOn, .failure = "Failed to enable clamp. (%d)"},
      {.reg = kRegSpare1, .data = {&vd6282_parts::kSpare1, 1}, .failure = "Failed to configure SPARE1. (%d)"},
      {.reg = kRegSelPd, .data = vd6282_parts::kSelPdBringUp, .failure = "Failed to select photodiodes. (%d)"},
      {.reg = kRegGain, .data = gains, .failure = "Failed to initialize gain. (%d)"},
  };
  // The gains' copies follow their write, whatever comes after it.
  static constexpr OrvRegBlockStep kChannelsUp[] = {
      {.reg = kRegPedestal,
       .data = {&vd6282_parts::kBringUpPedestal, 1},
       .failure = "Failed to initialize pedestal. (%d)"},
      {.reg = kRegChannelEnable, .data = vd6282_parts::kChannelsOn, .failure = "Failed to enable ALS channels. (%d)"},
  };
  err = bus().WriteSteps(front_end, kOrvChipLogPrefix);
  if (err != kOrvErrNone) {
    return err;
  }
  std::copy(std::begin(gains), std::end(gains), gain_codes_);
  return bus().WriteSteps(kChannelsUp, kOrvChipLogPrefix);
}

void Vd6282Device::StopOnContext() {
  // Nothing of the device's own reaches the chip or the sensors after this: no registry event, no
  // spectral poll and no capture.
  gone_ = true;
  // The flag set above comes first: an event that is already queued finds it and returns without
  // touching the device's settings.
  DeinitRegistry();
  if (spectral_timer_) {
    spectral_timer_->Cancel();
    spectral_timer_ = nullptr;
  }
  EndFlicker();
}

// Repeats the registry and timer steps of StopOnContext; after that call the timer is already null
// and is skipped.
void Vd6282Device::Unpublish() {
  DeinitRegistry();
  if (spectral_timer_) {
    spectral_timer_->Cancel();
    spectral_timer_ = nullptr;
  }
  // The capture is stopped before channel_ and capture_ are let go, so that nothing is still being
  // captured for a channel that is gone.
  if (capture_) {
    capture_->Stop();
  }
  channel_ = nullptr;
  capture_ = nullptr;
  if (stat_row_ && stat_table() != nullptr) {
    stat_table()->RemoveRow(stat_row_.get());
  }
  stat_row_ = nullptr;
}

// Runs op with the bus held and releases it whatever op returns. If the bus cannot be had, the
// caller sees kOrvErrIo and not the original error. The ApplyPending functions do not take the bus
// themselves, because PollSpectral calls them while it already holds it.
template <class Op>
OrvErr Vd6282Device::WithBus(Op op) {
  OrvErr err = bus().Acquire();
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Bus connection failed.");
    return kOrvErrIo;
  }
  err = op();
  bus().Release();
  return err;
}

// ---- Registry ----

OrvErr Vd6282Device::InitRegistry() {
  // -1 marks a value that is not known; the calibration asks for values above 0 before it is
  // applied.
  std::fill(std::begin(fac_cal_), std::end(fac_cal_), -1.0f);
  std::fill(std::begin(golden_), std::end(golden_), -1.0f);
  OrvRegistryMgrInst* registry = Registry();
  OrvErr err = registry != nullptr ? registry->GetNodePath(node_.get(), &node_path_) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to get device registry node path. (%d)", static_cast<int>(err));
    return err;
  }
  ORV_CHIP_LOGD("reg_node_path=%s", node_path_.c_str());
  // Only the device's own children: a node of that name deeper down, or under a sibling whose name
  // begins with the device's, is not theirs.
  err = node_listener_.filter().Init(node_path_.c_str(), kListenedChildren, std::size(kListenedChildren));
  if (err != kOrvErrNone) {
    return err;
  }
  // Listening starts before the settings are parsed, so a change that comes in between is reported
  // and not lost.
  if (node_listener_.Listen(OrvRegistryMgr::kPropChangedBit, &OnDeviceNodeRegistryEvent, this, context()->worker()) !=
      kOrvErrNone) {
    ORV_LOGE("Failed to listen on device registry.");
    return kOrvErrNotAvailable;
  }
  ParseSpectralRegistry();
  ParseFlickerRegistry();
  return kOrvErrNone;
}

namespace {

// An exposure setting: rounded down to the exposure's steps, then within [lo, hi].
uint32_t ExposureSetting(uint32_t us, uint32_t lo, uint32_t hi) {
  return std::clamp(us / vd6282_parts::kExposureStepUs * vd6282_parts::kExposureStepUs, lo, hi);
}

// A property with a default: missing gives `fallback`; one that does not read keeps `*value`.
template <class T>
bool ReadOr(const OrvRegistryNode* node, const char* name, T fallback, T* value) {
  // Reads into a local, so a failed read cannot disturb the caller's value. The result is true for
  // a value read or defaulted and false for one that is there but does not read.
  T read{};
  OrvErr err = node->GetPropValue(name, &read);
  if (err == kOrvErrNotFound) {
    *value = fallback;
    return true;
  }
  if (err != kOrvErrNone) {
    return false;
  }
  *value = read;
  return true;
}

}  // namespace

void Vd6282Device::ParseSpectralRegistry() {
  refcount::reffed_ptr<OrvRegistryNode> node;
  if (node_->FindChild("spectral", &node) != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to get \"spectral\" registry node.");
    return;
  }
  uint8_t byte = 0;
  // If auto_gain is missing the setting stays as it is, unlike the two indexes below, which go to
  // their defaults.
  if (node->GetPropValue("auto_gain", &byte) == kOrvErrNone) {
    spectral_auto_gain_ = byte != 0;
  }
  uint8_t lowest = static_cast<uint8_t>(spectral_lowest_idx_);
  uint8_t highest = static_cast<uint8_t>(spectral_highest_idx_);
  (void)ReadOr<uint8_t>(node.get(), "auto_gain_min_gain_idx", Vd6282AlsGain::kLowest, &lowest);
  (void)ReadOr<uint8_t>(node.get(), "auto_gain_max_gain_idx", 7, &highest);
  // The minimum gain has the larger index, since the table runs downwards. Both indexes are capped
  // at kLowest because they are used on kTable without another check.
  spectral_lowest_idx_ = std::min<uint64_t>(lowest, Vd6282AlsGain::kLowest);
  spectral_highest_idx_ = std::min<uint64_t>(highest, Vd6282AlsGain::kLowest);
  uint32_t us = 0;
  if (node->GetPropValue("on_change_max_exposure_time_us", &us) == kOrvErrNone) {
    on_change_max_exposure_us_ = ExposureSetting(us, vd6282_parts::kMinExposureSettingUs, vd6282_parts::kMaxExposureUs);
  }
  if (node->GetPropValue("saturation_recovery_exposure_time_us", &us) == kOrvErrNone) {
    recovery_exposure_us_ = ExposureSetting(us, vd6282_parts::kMinExposureSettingUs, vd6282_parts::kRecoveryCeilingUs);
  }
  // Done once both values are known, so that recovery cannot use a longer exposure than on-change
  // mode permits: 100000 us under a limit of 50000 become 50000.
  recovery_exposure_us_ = std::min(recovery_exposure_us_, on_change_max_exposure_us_);
  for (size_t i = 0; i < kChannels; i++) {
    float value = -1.0f;
    // A golden value that does not read goes back to -1, which the calibration treats as absent.
    golden_[i] = node->GetPropValue(vd6282_parts::kGoldenNames[i], &value) == kOrvErrNone ? value : -1.0f;
    if (node->GetPropArray(vd6282_parts::kThreshNames[i], 2, change_thresholds_[i]) != kOrvErrNone) {
      // Both limits are cleared together, so a pair that was read halfway is not used.
      change_thresholds_[i][0] = 0;
      change_thresholds_[i][1] = 0;
    }
  }
  ORV_CHIP_LOGI("spectral_auto_gain_min_gain_idx_:%d (%3.2fx).", static_cast<int>(spectral_lowest_idx_),
                static_cast<double>(Vd6282AlsGain::kTable[spectral_lowest_idx_].gain));
  ORV_CHIP_LOGI("spectral_auto_gain_max_gain_idx_:%d (%3.2fx).", static_cast<int>(spectral_highest_idx_),
                static_cast<double>(Vd6282AlsGain::kTable[spectral_highest_idx_].gain));
  ORV_CHIP_LOGI("On-change max ET:%d us recovery ET:%d us", static_cast<int>(on_change_max_exposure_us_),
                static_cast<int>(recovery_exposure_us_));
}

// Runs at start-up and again in full when a flicker property changes. A removed property then
// returns to its default, while one that does not read keeps the setting in use; byte and word are
// loaded with the present setting before such a read for that reason.
void Vd6282Device::ParseFlickerRegistry() {
  refcount::reffed_ptr<OrvRegistryNode> node;
  if (node_->FindChild("flicker", &node) != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed to get \"flicker\" registry node.");
    return;
  }
  const OrvRegistryNode* n = node.get();
  uint8_t byte = flicker_auto_gain_ ? 1 : 0;
  (void)ReadOr<uint8_t>(n, "auto_gain", 0, &byte);
  flicker_auto_gain_ = byte != 0;
  ORV_CHIP_LOGI("flicker_auto_gain_enabled_:%d.", flicker_auto_gain_ ? 1 : 0);
  byte = static_cast<uint8_t>(flicker_lowest_idx_);
  (void)ReadOr<uint8_t>(n, "auto_gain_min_gain_idx", Vd6282AlsGain::kLowest, &byte);
  flicker_lowest_idx_ = std::min<uint64_t>(byte, Vd6282AlsGain::kLowest);
  ORV_CHIP_LOGI("flicker_auto_gain_min_gain_idx_:%d (%3.2fx).", static_cast<int>(flicker_lowest_idx_),
                static_cast<double>(Vd6282AlsGain::kTable[flicker_lowest_idx_].gain));
  byte = static_cast<uint8_t>(flicker_highest_idx_);
  (void)ReadOr<uint8_t>(n, "auto_gain_max_gain_idx", 4, &byte);
  flicker_highest_idx_ = std::min<uint64_t>(byte, Vd6282AlsGain::kLowest);
  ORV_CHIP_LOGI("flicker_auto_gain_max_gain_idx_:%d (%3.2fx).", static_cast<int>(flicker_highest_idx_),
                static_cast<double>(Vd6282AlsGain::kTable[flicker_highest_idx_].gain));
  (void)ReadOr<uint8_t>(n, "sel_pd", 31, &sel_pd_);
  ORV_CHIP_LOGI("flicker_sel_pds_:%d.", sel_pd_);
  byte = static_cast<uint8_t>(flicker_mode_);
  (void)ReadOr<uint8_t>(n, "flicker_mode", 0, &byte);
  // A mode out of range gives mode 0, not the mode that was in use.
  if (byte > vd6282_parts::kMaxFlickerMode) {
    ORV_CHIP_LOGE("Invalid flicker_mode=%d, fallback to default=%d.", byte, 0);
    byte = 0;
  }
  flicker_mode_ = byte;
  ORV_CHIP_LOGI("flicker_capture_mode_:%d.", static_cast<int>(flicker_mode_));
  uint16_t word = sample_upshift_;
  (void)ReadOr<uint16_t>(n, "sample_upshift", 0, &word);
  sample_upshift_ = static_cast<uint8_t>(word);
  ORV_CHIP_LOGI("sample_upshift_:%d.", sample_upshift_);
  (void)ReadOr<uint16_t>(n, "hpf_wc", 0, &hpf_wc_);
  ORV_CHIP_LOGI("hpf_wc_:%d.", hpf_wc_);
  word = dc_normal_rst_duration_reg_;
  (void)ReadOr<uint16_t>(n, "dc_normal_rst_duration_reg", 10, &word);
  dc_normal_rst_duration_reg_ = static_cast<uint8_t>(word);
  ORV_CHIP_LOGI("dc_normal_rst_duration_reg:0x%x.", dc_normal_rst_duration_reg_);
  word = 0;
  // An unreadable rate skips this block and keeps the present chunk size; a missing one is checked
  // with the default rate.
  if (ReadOr<uint16_t>(n, "direct_mode_sample_rate_hz", vd6282_parts::kDefaultDirectRateHz, &word)) {
    const uint64_t chunk = word != 0 ? vd6282_parts::kDirectClockHz / word : 0;
    // The chunk must be a whole number of bytes: a quotient of 96 bits is kept, 100 is not. A rate
    // of 0 skips the division above and ends in the fallback as well.
    if (chunk == 0 || chunk % 8 != 0) {
      ORV_CHIP_LOGE("Invalid direct_mode_sample_rate_hz=%d, fallback to %d.", word, vd6282_parts::kDefaultDirectRateHz);
      direct_chunk_bits_ = vd6282_parts::kDefaultChunkBits;
    } else {
      direct_chunk_bits_ = chunk;
    }
  }
  ORV_CHIP_LOGI("direct_mode_chunk_size_in_bits_:%d (Hz:%d).", static_cast<int>(direct_chunk_bits_),
                static_cast<int>(vd6282_parts::kDirectClockHz / direct_chunk_bits_));
  word = direct_sel_dig_test_reg_;
  (void)ReadOr<uint16_t>(n, "direct_sel_dig_test_reg", 1, &word);
  direct_sel_dig_test_reg_ = static_cast<uint8_t>(word);
  ORV_CHIP_LOGI("direct_sel_dig_test_reg_:0x%x.", direct_sel_dig_test_reg_);
  word = pdm_hpf_ ? 1 : 0;
  (void)ReadOr<uint16_t>(n, "pdm_hpf", 0, &word);
  pdm_hpf_ = word != 0;
  ORV_CHIP_LOGI("pdm_hpf_enabled_:%d.", pdm_hpf_ ? 1 : 0);
}

// Factory calibration is optional: a listener that cannot start or a node that is not there is
// logged and still gives success. A path or filter that cannot be built is an error and fails the
// publish.
OrvErr Vd6282Device::InitFacCalRegistry() {
  // Built as a string of any length: a path cut short could name another device's node.
  OrvErr err = fac_cal_node_.BuildPath(node_.get(), kOrvChipLogPrefix);
  if (err == kOrvErrNone) {
    err = fac_cal_listener_.filter().Init(fac_cal_node_.path(), kFacCalChildren, std::size(kFacCalChildren));
  }
  if (err != kOrvErrNone) {
    return err;
  }
  ORV_CHIP_LOGD("fac_cal_node_path=%s", fac_cal_node_.path());
  // Listening comes before the lookup, so a calibration node that is added later still arrives as
  // an event.
  if (fac_cal_listener_.Listen(OrvRegistryMgr::kNodeAddedBit | OrvRegistryMgr::kPropChangedBit,
                               &OnFacCalNodeRegistryEvent, this, context()->worker()) != kOrvErrNone) {
    ORV_LOGE("Failed to listen on factory calibration registry.");
    return kOrvErrNone;
  }
  err = fac_cal_node_.Update(kOrvChipLogPrefix, false, false);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Did not find fac_cal node (err:%d)!", static_cast<int>(err));
    return kOrvErrNone;
  }
  ORV_CHIP_LOGD("Found fac_cal node.");
  OrvRegistryNode* fac_cal = fac_cal_node_.node();
  refcount::reffed_ptr<OrvRegistryNode> child;
  err = fac_cal->FindChild("rls", &child);
  if (err == kOrvErrNone) {
    ORV_CHIP_LOGD("Found fac_cal RLS node.");
    ParseRlsFacCalRegistry(child.get());
  } else {
    ORV_CHIP_LOGW("Did not find RLS fac_cal node (err:%d)!", static_cast<int>(err));
  }
  err = fac_cal->FindChild("spectral", &child);
  if (err == kOrvErrNone) {
    ORV_CHIP_LOGD("Found fac_cal spectral node.");
    ParseSpectralFacCalRegistry(child.get(), nullptr);
  } else {
    ORV_CHIP_LOGW("Did not find spectral fac_cal node (err:%d)!", static_cast<int>(err));
  }
  return kOrvErrNone;
}

// A name limits the reading to that one property, and null reads the values of all channels. A
// value that does not read leaves the earlier one in place.
void Vd6282Device::ParseSpectralFacCalRegistry(const OrvRegistryNode* node, const char* name) {
  for (size_t i = 0; i < kChannels; i++) {
    if (name != nullptr && std::strcmp(name, vd6282_parts::kFacCalNames[i]) != 0) {
      continue;
    }
    float value = 0;
    if (node->GetPropValue(vd6282_parts::kFacCalNames[i], &value) == kOrvErrNone) {
      fac_cal_[i] = value;
    }
  }
  // The correction is switched on when every channel has a golden and a measured value above 0;
  // one missing value switches it off for the whole chip. Both directions are handled, so a later
  // event can turn it on or off.
  bool apply = true;
  for (size_t i = 0; i < kChannels; i++) {
    apply = apply && fac_cal_[i] > 0 && golden_[i] > 0;
  }
  if (apply != apply_fac_cal_) {
    ORV_CHIP_LOGD("Apply spectral fac_cal data control changed from %d to %d.", apply_fac_cal_ ? 1 : 0, apply ? 1 : 0);
    apply_fac_cal_ = apply;
  }
}

void Vd6282Device::ParseRlsFacCalRegistry(const OrvRegistryNode* rls_node) {
  Vd6282RearLightSensor* rls = rls_.get();
  if (rls_node == nullptr || rls == nullptr) {
    return;
  }
  float g_to_lux = -1.0f;
  const OrvErr found = rls_node->GetPropValue("g_to_lux", &g_to_lux);
  if (found != kOrvErrNone) {
    g_to_lux = -1.0f;
  }
  // The sensor is told in either case: -1 stands for a factor that is missing or did not read, so
  // a removed property reaches it too.
  if (rls->SetGToLux(g_to_lux) != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to set 'g_to_lux'.");
  }
  float transform[2] = {};
  // The transform is the second choice: it is used when g_to_lux is missing, but not when g_to_lux
  // is there and does not read.
  if (found == kOrvErrNotFound && rls_node->GetPropArray("fac_cal_transform", 2, transform) == kOrvErrNone) {
    // A transform the rear light refuses is logged there.
    (void)rls->SetTransform(kOrvSensorTransformLevelFactoryCal, 1, &transform[0], &transform[1], 4);
  }
}

void Vd6282Device::DeinitRegistry() {
  node_listener_.Stop();
  fac_cal_listener_.Stop();
  fac_cal_node_.Clear();
}

void Vd6282Device::OnDeviceNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  auto* device = static_cast<Vd6282Device*>(ctx);
  if (device->gone_ || event->node() == nullptr) {
    return;
  }
  const char* child = nullptr;
  if (device->node_listener_.filter().Classify(event->path(), &child) != OrvLightPathFilter::Place::kChild) {
    return;
  }
  if (std::strcmp(child, "rls") == 0) {
    using Row = OrvLightLiveProp<Vd6282Device>;
    const Row rows[] = {{"lux_overwrite", Row::kF32,
                         [](Vd6282Device& d, OrvLightPropChange& c) {
                           if (d.rls_) {
                             d.rls_.get()->SetLuxOverwrite(c.value<float>());
                           }
                         },
                         Row::kOnValue}};
    OrvLightPropChange change{event->node(), event->prop()};
    (void)OrvApplyLightProp(*device, rows, &change);  // a name without a row changes nothing
  } else if (std::strcmp(child, "flicker") == 0) {
    // Any change below the flicker child parses the whole node again, so the order in which
    // properties change does not matter.
    device->ParseFlickerRegistry();
  }
}

void Vd6282Device::OnFacCalNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  auto* device = static_cast<Vd6282Device*>(ctx);
  if (device->gone_ || event->node() == nullptr) {
    return;
  }
  const char* name = nullptr;
  if (device->fac_cal_listener_.filter().Classify(event->path(), &name) != OrvLightPathFilter::Place::kChild) {
    return;
  }
  // An added node is read whole and its event's property is not looked at; a changed property is
  // read alone.
  const bool added = event->subtype() == OrvRegistryEvent::kNodeAdded;
  if (std::strcmp(name, "rls") == 0) {
    if (added || std::strcmp(event->prop(), "g_to_lux") == 0) {
      device->ParseRlsFacCalRegistry(event->node());
    }
  } else if (std::strcmp(name, "spectral") == 0) {
    device->ParseSpectralFacCalRegistry(event->node(), added ? nullptr : event->prop());
  }
}

// ---- Sensors' calls ----

OrvErr Vd6282Device::OnStartSampling(SensorType type) {
  switch (type) {
    case Vd6282Sensor::kSpectral:
    case Vd6282Sensor::kRearLight: {
      // spectral_users_ has one bit for each sensor type, so a repeated start of the same sensor
      // does nothing and the two sensors can share the engine.
      const uint8_t bit = static_cast<uint8_t>(1u << type);
      if ((spectral_users_ & bit) != 0) {
        return kOrvErrNone;
      }
      // The first of the two starts the engine; the second finds it running.
      if (spectral_users_ == 0) {
        OrvErr err = EnableSpectral();
        if (err != kOrvErrNone) {
          return err;
        }
      }
      // Set after the engine has started, so that a failed start can simply be tried again.
      spectral_users_ |= bit;
      Vd6282Sensor* sensor = type == Vd6282Sensor::kSpectral ? static_cast<Vd6282Sensor*>(spectral_.get())
                                                             : static_cast<Vd6282Sensor*>(rls_.get());
      if (sensor != nullptr) {
        // Tells the sensor the real polling period, which a long exposure can make longer than the
        // one it asked for.
        sensor->NoteHwPeriod(static_cast<int64_t>(GetSpectralTimerPeriodNs()));
      }
      return kOrvErrNone;
    }
    case Vd6282Sensor::kFlicker:
      return EnableFlicker();
  }
  ORV_CHIP_LOGE("Sampling started with invalid sensor type: %d.", static_cast<int>(type));
  return kOrvErrInvalidData;
}

OrvErr Vd6282Device::OnStopSampling(SensorType type) {
  switch (type) {
    case Vd6282Sensor::kSpectral:
    case Vd6282Sensor::kRearLight: {
      const uint8_t bit = static_cast<uint8_t>(1u << type);
      if ((spectral_users_ & bit) == 0) {
        return kOrvErrNone;
      }
      spectral_users_ &= static_cast<uint8_t>(~bit);
      // While the other sensor still has its bit set, the engine and its timer keep running.
      if (spectral_users_ != 0) {
        return kOrvErrNone;
      }
      OrvErr err = DisableSpectral();
      if (err != kOrvErrNone) {
        // The next stop tries again.
        spectral_users_ |= bit;
      }
      return err;
    }
    case Vd6282Sensor::kFlicker:
      return DisableFlicker();
  }
  ORV_CHIP_LOGE("Sampling stopped with invalid sensor type: %d.", static_cast<int>(type));
  return kOrvErrInvalidData;
}

void Vd6282Device::Poll(SensorType type, uint64_t now_ns) {
  if (type != Vd6282Sensor::kFlicker) {
    ORV_CHIP_LOGE("Polled unexpected sensor type: %d.", static_cast<int>(type));
    return;
  }
  vd6282_parts::PowerVote vote;
  PollFlicker(now_ns);
}

// ---- Chip and channel operations ----

OrvErr Vd6282Device::SetExposureTime(uint32_t us, uint32_t* applied_us) {
  const uint16_t reg = Vd6282DoubleRegValue::FromUs(us);
  // Register values are compared, not times: with 9600 us set, a request for 10000 us gives the
  // same 6 steps and causes no write.
  if (reg == exposure_reg_) {
    *applied_us = Vd6282DoubleRegValue::ToUs(exposure_reg_);
    return kOrvErrNone;
  }
  pending_exposure_ = reg;
  *applied_us = Vd6282DoubleRegValue::ToUs(reg);
  // While the spectral timer runs, its next poll applies it.
  return SpectralTimerRuns() ? kOrvErrNone : WithBus([&] { return ApplyPendingExposure(); });
}

// The caller must hold the bus. After a failed write the value stays pending, so the next poll
// tries it again.
OrvErr Vd6282Device::ApplyPendingExposure() {
  if (pending_exposure_ == kNoPendingExposure) {
    return kOrvErrNone;
  }
  // The register takes the high byte first.
  const uint8_t value[2] = {static_cast<uint8_t>(pending_exposure_ >> 8), static_cast<uint8_t>(pending_exposure_)};
  OrvErr err = vd6282_parts::Logged("%sFailed to set exposure time. (%d)",
                                    bus().Write(kRegExposure, value, sizeof(value)));
  if (err == kOrvErrNone) {
    // This copy describes what the chip really measures with: the saturation level, the timer
    // period and the exposure in a sample are derived from it.
    exposure_reg_ = pending_exposure_;
    pending_exposure_ = kNoPendingExposure;
  }
  return err;
}

// Rounds the wanted gain to the nearest table entry for the channels in the mask, so 60 becomes
// 66.67. The flicker channel is written at once, while the other channels wait for the next poll
// if the spectral timer runs.
OrvErr Vd6282Device::SetGain(uint8_t channel_mask, float gain, float* applied) {
  uint8_t mask = channel_mask & vd6282_parts::kAllChannels;
  const size_t index = Vd6282AlsGain::LookupGainIdx(gain, Vd6282AlsGain::kMidpoint, 0, Vd6282AlsGain::kLowest);
  *applied = Vd6282AlsGain::kTable[index].gain;
  const uint8_t flicker_bit = static_cast<uint8_t>(1u << flicker_channel_);
  if ((mask & flicker_bit) != 0) {
    // The whole request is refused here, before a gain for any other channel has been queued.
    if (channel_) {
      ORV_CHIP_LOGE("Cannot update flicker gain while flicker sensor is active!");
      return kOrvErrInvalidData;
    }
    pending_gain_idx_[flicker_channel_] = index;
    pending_gain_mask_ |= flicker_bit;
    // A write that failed is the request's answer, never a gain reported as applied.
    OrvErr err = WithBus([&] { return ApplyPendingGains(flicker_bit); });
    if (err != kOrvErrNone) {
      return err;
    }
    mask &= static_cast<uint8_t>(~flicker_bit);
  }
  if (mask == 0) {
    return kOrvErrNone;
  }
  for (size_t ch = 0; ch < kChannels; ch++) {
    if ((mask >> ch & 1) != 0) {
      pending_gain_idx_[ch] = index;
    }
  }
  pending_gain_mask_ |= mask;
  return SpectralTimerRuns() ? kOrvErrNone : WithBus([&] { return ApplyPendingGains(pending_gain_mask_); });
}

// The caller must hold the bus. The gain registers go out as one block, so the block starts from
// the present codes and the channels outside the mask keep theirs.
OrvErr Vd6282Device::ApplyPendingGains(uint8_t mask) {
  uint8_t codes[kChannels];
  std::copy(std::begin(gain_codes_), std::end(gain_codes_), codes);
  uint8_t boost = boost_mask_;
  for (size_t ch = 0; ch < kChannels; ch++) {
    if ((mask >> ch & 1) == 0) {
      continue;
    }
    const size_t index = std::min<uint64_t>(pending_gain_idx_[ch], Vd6282AlsGain::kLowest);
    codes[ch] = static_cast<uint8_t>(Vd6282AlsGain::kTable[index].code);
    const uint8_t bit = static_cast<uint8_t>(1u << ch);
    // Entries before kFirstNormal need the boost bit. For the others it must be cleared, or code 1
    // would give 250 in place of 66.67.
    boost = index < Vd6282AlsGain::kFirstNormal ? boost | bit : boost & static_cast<uint8_t>(~bit);
  }
  if (boost != boost_mask_) {
    OrvErr err =
        vd6282_parts::Logged("%sFailed to write BOOST_GAIN_ENABLE register. (%d)", bus().Write(kRegBoost, boost));
    if (err != kOrvErrNone) {
      return err;
    }
    // Stored right after its own write: if the gain write below fails, the copy still matches the
    // boost register.
    boost_mask_ = boost;
  }
  OrvErr err =
      vd6282_parts::Logged("%sFailed to write gain registers. (%d)", bus().Write(kRegGain, codes, sizeof(codes)));
  if (err == kOrvErrNone) {
    std::copy(std::begin(codes), std::end(codes), gain_codes_);
    // The bits stay set after a failure, so the next poll tries these gains again.
    pending_gain_mask_ &= static_cast<uint8_t>(~mask);
  }
  return err;
}

// The period reported back is the one rounded to steps of 20500 us, 102500 for a request of
// 100000. After a failure it is left alone.
OrvErr Vd6282Device::SetSamplingPeriod(uint32_t us, uint32_t* applied_us) {
  const uint8_t reg = Vd6282RegValue::FromUs(us);
  OrvErr err = WithBus([&] { return bus().Write(kRegPeriod, reg); });
  if (vd6282_parts::Logged("%sFailed to set sampling period. (%d)", err) == kOrvErrNone) {
    *applied_us = Vd6282RegValue::ToUs(reg);
  }
  return err;
}

OrvErr Vd6282Device::SetPedestal(uint8_t value) {
  if (value > kMaxPedestal) {
    ORV_CHIP_LOGE("Requested pedestal value is too big: %u > %u.\n", value, kMaxPedestal);
    return kOrvErrTooBig;
  }
  return vd6282_parts::Logged("%sFailed to set pedestal value. (%d)",
                              WithBus([&] { return bus().Write(kRegPedestal, value); }));
}

// Writes past the device's own copies: gain_codes_, exposure_reg_ and expected_als_ctrl_ do not
// follow. A different value in the ALS control register, for example, makes WatchdogCheck report a
// trigger, and the next poll restarts the engine.
OrvErr Vd6282Device::SetRegister(uint8_t addr, uint8_t value) {
  OrvErr err = WithBus([&] { return bus().Write(addr, value); });
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to write %#04x to register %#04x. (%d)", value, addr, static_cast<int>(err));
  }
  return err;
}

OrvErr Vd6282Device::GetRegister(uint8_t addr, uint8_t* value) {
  OrvErr err = WithBus([&] { return bus().Read(addr, value, 1); });
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to read register %#04x. (%d)", addr, static_cast<int>(err));
  }
  return err;
}

OrvErr Vd6282Device::ConvertChannelMaskToIndex(uint8_t mask, uint8_t* index) {
  if (mask == 0) {
    ORV_CHIP_LOGE("Zero channels in given channel mask.");
    return kOrvErrInvalidData;
  }
  // mask & (mask - 1) removes the lowest set bit: 0x04 leaves 0 and passes as channel 2, while
  // 0x06 leaves 0x04 and is refused. Zero is caught above, because the result of __builtin_ctz(0)
  // is undefined.
  if ((mask & (mask - 1)) != 0) {
    ORV_CHIP_LOGE("Multiple channels given in channel mask.");
    return kOrvErrInvalidData;
  }
  const uint8_t n = static_cast<uint8_t>(__builtin_ctz(mask));
  if (n >= kChannels) {
    ORV_CHIP_LOGE("Invalid channel %u.", n);
    return kOrvErrInvalidArg;
  }
  *index = n;
  return kOrvErrNone;
}

OrvErr Vd6282Device::SetFlickerChannel(uint8_t mask) {
  if (channel_) {
    // The running capture set its channel's photodiode and excludes it from the spectral poll;
    // its stop restores that channel.
    ORV_CHIP_LOGE("Cannot update flicker channel while flicker sensor is active!");
    return kOrvErrInvalidData;
  }
  uint8_t index = 0;
  OrvErr err = ConvertChannelMaskToIndex(mask, &index);
  if (err == kOrvErrNone) {
    flicker_primary_ = index;
    flicker_channel_ = index;
  }
  return err;
}

OrvErr Vd6282Device::SetFlickerChannelFallback(uint8_t mask) {
  uint8_t index = 0;
  OrvErr err = ConvertChannelMaskToIndex(mask, &index);
  if (err == kOrvErrNone) {
    flicker_fallback_ = index;
  }
  return err;
}

// Switching off copies the old state into torch_latch_, because the sample being measured may
// still have seen the torch. PollSpectral gives that sample the low accuracy and then clears the
// latch.
void Vd6282Device::SetTorchLightState(bool on) {
  if (!on) {
    torch_latch_ = torch_;
  }
  torch_ = on;
  ORV_CHIP_LOGD("Torch light state is now:%d", on ? 1 : 0);
}

// Reads the values in one transfer, so that they belong to the same moment. The 16-bit ones have
// the high byte first: 0x01, 0x2C is 300. The output is left alone after a failure.
OrvErr Vd6282Device::GetFlickerFrequency(Vd6282FlickerFreqData* data) {
  uint8_t b[7] = {};
  OrvErr err = WithBus([&] { return bus().Read(kRegFlicker, b, sizeof(b)); });
  if (err == kOrvErrNone) {
    data->saturation = static_cast<uint16_t>(b[0] << 8 | b[1]);
    data->metric_0 = static_cast<uint16_t>(b[2] << 8 | b[3]);
    data->metric_byte = b[4];
    data->metric_1 = static_cast<uint16_t>(b[5] << 8 | b[6]);
  }
  return err;
}

OrvErr Vd6282Device::GetFlickerSaturation(uint16_t* count) {
  uint8_t b[2] = {};
  OrvErr err = WithBus([&] { return bus().Read(kRegFlicker, b, sizeof(b)); });
  if (err == kOrvErrNone) {
    *count = static_cast<uint16_t>(b[0] << 8 | b[1]);
  }
  return err;
}

// Turns the register copies back into a gain, the reverse of ApplyPendingGains: code 1 is 250 with
// the channel's boost bit set and 66.67 without it. The caps keep a large code inside its part of
// the table, and a channel number past the end takes the last channel.
float Vd6282Device::GetNominalGain(size_t channel) const {
  channel = std::min(channel, kChannels - 1);
  const uint8_t code = gain_codes_[channel];
  if ((boost_mask_ >> channel & 1) != 0) {
    return Vd6282AlsGain::kTable[std::min<size_t>(code, Vd6282AlsGain::kFirstNormal - 1)].gain;
  }
  return Vd6282AlsGain::kTable[std::min<size_t>(code + Vd6282AlsGain::kFirstNormal, Vd6282AlsGain::kLowest)].gain;
}

float Vd6282Device::ChannelGain(size_t channel) const { return GetNominalGain(channel); }

void Vd6282Device::CountDataDropped(uint64_t n) { OrvStatAdd(stats_.flicker_data_dropped, static_cast<uint32_t>(n)); }

void Vd6282Device::CountDataSent(uint64_t n) { OrvStatAdd(stats_.flicker_data_sent, static_cast<uint32_t>(n)); }

// ---- Spectral ----

OrvErr Vd6282Device::StartAls() {
  OrvErr err = vd6282_parts::Logged("%sFailed to start spectral sensor. (%d)",
                                    bus().Write(kRegAlsCtrl, vd6282_parts::kAlsRun));
  // Whatever the write did, the watchdog expects the engine to run now.
  expected_als_ctrl_ = vd6282_parts::kAlsRun;
  // 0 means that no wait for data has begun, so the time before this start does not count against
  // the engine.
  watchdog_ns_ = 0;
  // Drops a latch left from before: a torch that went off before the start does not mark the first
  // sample.
  torch_latch_ = torch_;
  return err;
}

OrvErr Vd6282Device::StopAls() {
  OrvErr err =
      vd6282_parts::Logged("%sFailed to stop spectral sensor. (%d)", bus().Write(kRegAlsCtrl, uint8_t{0}));
  // The engine may still be running after a failed write, so the expected control value stays as
  // it was.
  if (err != kOrvErrNone) {
    return err;
  }
  expected_als_ctrl_ = 0;
  err = bus().Write(kRegIntrStatus, uint8_t{0});
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGW("Failed clearing CLR_INTR. (%d)", static_cast<int>(err));
  }
  return err;
}

void Vd6282Device::RestartEngine() {
  // Both log what fails; the next poll looks at the engine again.
  (void)StopAls();
  (void)StartAls();
}

uint64_t Vd6282Device::GetSpectralTimerPeriodNs() const {
  // The exposure plus 2% plus 7 ms: 9600 us give 16.792 ms. This puts the poll after the end of
  // the measurement; a poll that comes earlier finds no data.
  const uint64_t e = static_cast<uint64_t>(Vd6282DoubleRegValue::ToUs(exposure_reg_)) * 1000;
  uint64_t period = e + e / 50 + 7'000'000;
  // Just the spectral sensor's period is looked at here, not the rear light's.
  if (recovery_count_ == 0 && spectral_) {
    // During saturation recovery the clients' period does not slow the polls down.
    period = std::max<uint64_t>(period, static_cast<uint64_t>(std::max<int64_t>(spectral_.get()->period_ns(), 0)));
  }
  return period;
}

OrvErr Vd6282Device::EnableSpectral() {
  OrvErr err = StartAls();
  if (err == kOrvErrNone) {
    // Armed after the engine has started, so the first poll comes a full period later. The timer
    // fires once, and PollSpectral arms the next one.
    err = OrvTimer::AddTimer(OrvChrono::FromNs(GetSpectralTimerPeriodNs()), OrvTimer::kOneShot, context()->worker(),
                             &OnSpectralTimer, this, &spectral_timer_, kOrvHeapLowPower);
    vd6282_parts::LogFailure("%sFailed to start spectral sampling timer. (%d)", err);
  }
  // Measuring starts afresh, so without a running capture the flicker channel need not be left out
  // of the first sample.
  if (!channel_) {
    flicker_stopped_ = false;
  }
  if (err != kOrvErrNone) {
    // The first failure is the answer; the undoing logs its own.
    (void)DisableSpectral();
  }
  return err;
}

OrvErr Vd6282Device::DisableSpectral() {
  // The timer goes before the engine, so that no poll finds an engine stopped on purpose and
  // restarts it.
  if (spectral_timer_) {
    spectral_timer_->Cancel();
    spectral_timer_ = nullptr;
  }
  return StopAls();
}

void Vd6282Device::OnSpectralTimer(void* ctx) {
  auto* device = static_cast<Vd6282Device*>(ctx);
  // An expiry that was already queued when the timer was cancelled finds the pointer null and does
  // nothing.
  if (!device->gone_ && device->spectral_timer_) {
    device->PollSpectral();
  }
}

// The flicker channel is left out while a capture runs. flicker_stopped_ keeps it out for one more
// good poll, which clears the flag once no capture is running.
bool Vd6282Device::FlickerExcluded() const { return channel_ || flicker_stopped_; }

// Checks the engine, reads and corrects the sample, chooses the next settings, hands the sample
// out, writes the settings and acknowledges the measurement, in that order. The first failure is
// kept in err and skips the steps that depend on it. The timer is armed again at the end in any
// case, so polling goes on after an error.
void Vd6282Device::PollSpectral() {
  vd6282_parts::PowerVote vote;
  if (bus().Acquire() != kOrvErrNone) {
    ORV_CHIP_LOGE("Bus connection failed.");
  } else {
    const uint64_t t = OrvGetCurrentTimeNs();
    uint8_t status = 0;
    uint8_t data[23] = {};
    OrvErr err =
        vd6282_parts::Logged("%sFailed to read INTERRUPT_CTRL. (%d)", bus().Read(kRegIntrStatus, &status, 1));
    // A failed read inside WatchdogCheck counts as a trigger too and restarts the engine. The
    // error set below keeps this poll from reading data from an engine that has just been
    // restarted.
    if (err == kOrvErrNone && WatchdogCheck(status, t) != kOrvErrNone) {
      OrvStatAdd(stats_.watchdog_triggers, 1u);
      OrvStatAdd(stats_.als_recoveries, 1u);
      RestartEngine();
      err = vd6282_parts::kWatchdogTriggered;
    }
    // A poll that comes too early ends here, without a sample and without an acknowledgement.
    if (err == kOrvErrNone && (status & vd6282_parts::kStatusNoData) != 0) {
      OrvStatAdd(stats_.rls_early_polls, 1u);
      err = kOrvErrNotReady;
    }
    if (err == kOrvErrNone) {
      OrvStatAdd(stats_.rls_good_polls, 1u);
      err = vd6282_parts::Logged("%sFailed to read ALS channel registers. (%d)",
                                 bus().Read(kRegChannelData, data, sizeof(data)));
    }
    if (err == kOrvErrNone) {
      Vd6282Sample sample;
      sample.timestamp_ns = t;
      // Taken from exposure_reg_ and not from a pending value, because the sample was measured
      // with what the chip had until now. The gains below follow the same rule.
      const uint16_t sat16 = Vd6282ExposureToSaturation16(exposure_reg_);
      sample.exposure_ms = static_cast<float>(Vd6282DoubleRegValue::ToUs(exposure_reg_)) / 1000.0f;
      const int excluded = FlickerExcluded() ? flicker_channel_ : -1;
      bool saturated = false;
      for (size_t i = 0; i < kChannels; i++) {
        sample.gains[i] = ChannelGain(i);
        if (static_cast<int>(i) == excluded) {
          continue;
        }
        const uint8_t* p = data + 4 * i;
        // The channels lie four bytes apart, each beginning with a 24-bit value, high byte first.
        // Index 5 starts at byte 20 and its value ends at byte 22, the last of the 23 bytes read.
        const uint32_t raw = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
        // The saturation level has 16 bits, so the raw value is compared without its low byte. At
        // 6 steps the level is 5460, and raw values from 5460 * 256 = 1397760 up count as full
        // scale.
        if ((raw >> 8) >= sat16) {
          sample.values[i] = Vd6282Sample::kFullScale;
          saturated = true;
          continue;
        }
        // A factor of 128 leaves the value unchanged, and 144 turns 1000 into 1125. Thanks to the
        // mask, the product of 24 and 8 bits fits into 32.
        float value = static_cast<float>((raw * (otp_.GetGain(i) & 0xFF)) >> 7);
        // A client may switch the calibration on before its values came: a channel without both
        // stays as measured.
        if (apply_fac_cal_ && golden_[i] > 0 && fac_cal_[i] > 0) {
          value *= golden_[i] / fac_cal_[i];
        }
        sample.values[i] = std::min(value, Vd6282Sample::kFullScale);
      }
      if (torch_ || torch_latch_) {
        // The torch lights the scene: no automatic control for this sample.
        sample.accuracy = 1;
        // Clears the latch when the torch is off, so one sample after the switch is marked and the
        // next one is normal again.
        torch_latch_ = torch_;
      } else {
        sample.accuracy = 4;
        if (spectral_auto_gain_) {
          const uint8_t mask = excluded < 0 ? vd6282_parts::kAllChannels
                                            : static_cast<uint8_t>(vd6282_parts::kAllChannels & ~(1u << excluded));
          // In on-change mode the exposure is held to a limit of its own, which the registry can
          // shorten; otherwise the general maximum applies.
          const bool on_change = spectral_ && spectral_.get()->reporting_mode() == kOrvSensorReportingModeOnChange;
          UpdateGainAndExposure(sample, mask, saturated,
                                on_change ? on_change_max_exposure_us_ : vd6282_parts::kMaxExposureUs);
        }
      }
      if (!channel_) {
        flicker_stopped_ = false;
      }
      if (spectral_ && spectral_.get()->enabled()) {
        spectral_.get()->OnSample(sample, channel_ ? flicker_channel_ : -1);
      }
      if (rls_ && rls_.get()->enabled()) {
        rls_.get()->ProcessSpectralSample(sample);
      }
      // Both log what fails; the settings stay as they were.
      (void)ApplyPendingExposure();
      // The new settings go out between reading this sample and acknowledging it, so they do not
      // fall into the measurement just handed out.
      if (pending_gain_mask_ != 0) {
        (void)ApplyPendingGains(pending_gain_mask_);
      }
      // If the acknowledgement does not take hold, a later poll could not tell new data from old,
      // so the engine is restarted.
      if (AlsHandshake() != kOrvErrNone) {
        OrvStatAdd(stats_.als_recoveries, 1u);
        RestartEngine();
      }
    }
    bus().Release();
  }
  // Worked out after the control step, because the exposure and the recovery state may have
  // changed in this poll.
  const uint64_t period = GetSpectralTimerPeriodNs();
  vd6282_parts::LogFailure("%sFailed to start spectral sampling timer. (%d)",
                           OrvTimer::AddTimer(OrvChrono::FromNs(period), OrvTimer::kOneShot, context()->worker(),
                                              &OnSpectralTimer, this, &spectral_timer_, kOrvHeapLowPower));
  for (Vd6282Sensor* s : {static_cast<Vd6282Sensor*>(spectral_.get()), static_cast<Vd6282Sensor*>(rls_.get())}) {
    if (s != nullptr && s->enabled()) {
      s->NoteHwPeriod(static_cast<int64_t>(period));
    }
  }
}

// Decides whether the engine still works. Data, no fault bit and the expected control value
// together restart the clock. A fault bit or a wrong control value fails at once; missing data
// alone is tolerated for kWatchdogNs, counted from the last good poll or, after a start, from the
// first poll without data.
OrvErr Vd6282Device::WatchdogCheck(uint8_t interrupt_status, uint64_t now_ns) {
  uint8_t ctrl = 0;
  OrvErr err = bus().Read(kRegAlsCtrl, &ctrl, 1);
  if (err != kOrvErrNone) {
    ORV_CHIP_LOGE("Failed to check for data ready. (%d)", static_cast<int>(err));
    return err;
  }
  const bool ctrl_ok = ctrl == expected_als_ctrl_;
  if ((interrupt_status & (vd6282_parts::kStatusNoData | vd6282_parts::kStatusFault)) == 0 && ctrl_ok) {
    watchdog_ns_ = now_ns;
    return kOrvErrNone;
  }
  // Evaluated before the clock is started below, so the first poll after a start cannot time out.
  const bool timed_out = watchdog_ns_ != 0 && now_ns > watchdog_ns_ + kWatchdogNs;
  if (watchdog_ns_ == 0) {
    watchdog_ns_ = now_ns;
  }
  const bool no_fault = (interrupt_status & vd6282_parts::kStatusFault) == 0;
  // No new measurement yet is normal for up to 2 s.
  if (!timed_out && no_fault && ctrl_ok) {
    return kOrvErrNone;
  }
  ORV_CHIP_LOGE("Recovery timed-out:%d ag:%d ic:%d als_ctrl:%x intr_clr:%x!", timed_out ? 1 : 0, ctrl_ok ? 1 : 0,
                no_fault ? 1 : 0, ctrl, interrupt_status);
  return vd6282_parts::kWatchdogTriggered;
}

// Acknowledges a measurement by raising and lowering bit 0, then reads the status back to see
// whether its low two bits show no data waiting. It tries three times before giving up. The first
// try writes plain 1 and 0; the later ones keep the other bits as read, so 0x06 is answered with
// 0x07 and then 0x06.
OrvErr Vd6282Device::AlsHandshake() {
  uint8_t value = 0;
  for (int attempt = 0; attempt < 3; attempt++) {
    const uint8_t set = attempt == 0 ? uint8_t{1} : static_cast<uint8_t>(value | 1);
    const uint8_t clear = attempt == 0 ? uint8_t{0} : static_cast<uint8_t>(value & ~1);
    OrvErr err = bus().Write(kRegIntrStatus, set);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGW("Failed to clear interrupt. (%d)", static_cast<int>(err));
      return err;
    }
    err = bus().Write(kRegIntrStatus, clear);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGW("Failed to complete handshake. (%d)", static_cast<int>(err));
      return err;
    }
    err = bus().Read(kRegIntrStatus, &value, 1);
    if (err != kOrvErrNone) {
      ORV_CHIP_LOGE("Failed to check for data ready. (%d)", static_cast<int>(err));
      return err;
    }
    if ((value & 3) == vd6282_parts::kStatusNoData) {
      return kOrvErrNone;
    }
  }
  ORV_CHIP_LOGE("Failed clearing INTR_ST!");
  return kOrvErrTimeout;
}

// Does for the automatic control what SetExposureTime does for a client, without an answer. The
// caller must hold the bus, since ApplyPendingExposure does not take it.
void Vd6282Device::SetAutoExposure(uint32_t us) {
  const uint16_t reg = Vd6282DoubleRegValue::FromUs(us);
  if (reg == exposure_reg_) {
    return;
  }
  pending_exposure_ = reg;
  if (!SpectralTimerRuns()) {
    // Logged there.
    (void)ApplyPendingExposure();
  }
}

void Vd6282Device::SetNormalizedGains(uint8_t mask, const float* r, float rmax, float g) {
  for (size_t i = 0; i < kChannels; i++) {
    if ((mask >> i & 1) == 0) {
      continue;
    }
    // A channel gets the gain g raised by how much dimmer it is than the brightest: with rmax
    // 1000, r 250 and g 5 the wish is 20, and the table gives 16, the next gain not above it. r
    // counts as at least 1, so a nearly dark channel does not cause a division by almost 0.
    const float gain = Vd6282AlsGain::LookupGain(rmax / std::max(r[i], 1.0f) * g, Vd6282AlsGain::kExact,
                                                 spectral_highest_idx_, spectral_lowest_idx_)
                           .gain;
    // A channel that already has the right gain is skipped, so steady light queues no writes.
    if (gain != ChannelGain(i)) {
      float applied = 0;
      // Register failures are logged there and leave the gain as it was.
      (void)SetGain(static_cast<uint8_t>(1u << i), gain, &applied);
    }
  }
}

// Steers towards a level of 30% to 70% of saturation for the brightest channel and sets the other
// channels' gains in proportion to it. The steps run in order, and a return ends the control for
// this sample. New values are judged with the next sample, since they cannot change the one at
// hand.
void Vd6282Device::UpdateGainAndExposure(const Vd6282Sample& sample, uint8_t channel_mask, bool saturated,
                                         uint32_t max_exposure_us) {
  const uint32_t e = Vd6282DoubleRegValue::ToUs(exposure_reg_);
  const uint32_t e0 = std::min(max_exposure_us, vd6282_parts::kRecoveryCeilingUs);
  const uint32_t r_exp = recovery_exposure_us_;
  const float lowest_gain = Vd6282AlsGain::kTable[spectral_lowest_idx_].gain;
  // 1. Saturation recovery.
  if (saturated && recovery_count_ < vd6282_parts::kRecoverySamples) {
    // The count limits how many saturated samples keep the short recovery exposure. A dark sample,
    // or an unsaturated one that reaches step 9, sets it back to 0.
    const uint8_t was = recovery_count_++;
    if (was == 0) {
      SetAutoExposure(r_exp);
      // A sample from so long an exposure says little about which gains fit the recovery exposure,
      // so the gains wait for the next one.
      if (e > vd6282_parts::kRecoveryCeilingUs) {
        return;
      }
    }
    // After the last recovery sample the exposure returns to e0 even if the scene still saturates,
    // and lower gains have to do the rest.
    if (recovery_count_ == vd6282_parts::kRecoverySamples) {
      SetAutoExposure(e0);
    }
  }
  // 2. Saturated channels go to the lowest gain; the others with light are valid.
  bool any_saturated = false;
  bool any_light = false;
  uint8_t valid = 0;
  // Ends up as the smallest gain among the valid channels, or stays at kStartGain if they are all
  // above it.
  float gmin = vd6282_parts::kStartGain;
  for (size_t i = 0; i < kChannels; i++) {
    if ((channel_mask >> i & 1) == 0) {
      continue;
    }
    if (sample.values[i] >= sample.full_scale) {
      any_saturated = true;
      if (sample.gains[i] > lowest_gain) {
        float applied = 0;
        (void)SetGain(static_cast<uint8_t>(1u << i), lowest_gain, &applied);  // logged there
      }
    } else if (sample.values[i] > 0) {
      any_light = true;
      valid |= static_cast<uint8_t>(1u << i);
      gmin = std::min(gmin, sample.gains[i]);
    }
  }
  // 3. Dark: the longest exposure and the highest gain.
  if (!any_saturated && !any_light) {
    // Without any light a recovery has nothing left to do.
    recovery_count_ = 0;
    SetAutoExposure(max_exposure_us);
    const float highest_gain = Vd6282AlsGain::kTable[spectral_highest_idx_].gain;
    for (size_t i = 0; i < kChannels; i++) {
      if ((channel_mask >> i & 1) != 0) {
        float applied = 0;
        (void)SetGain(static_cast<uint8_t>(1u << i), highest_gain, &applied);  // logged there
      }
    }
    return;
  }
  // 4.
  if (valid == 0) {
    return;
  }
  // 5. Each valid channel's level referred to the smallest gain; the brightest leads.
  float n[kChannels] = {};
  float r[kChannels] = {};
  float rmax = 0;
  size_t b = kChannels;
  for (size_t i = 0; i < kChannels; i++) {
    if ((valid >> i & 1) == 0) {
      continue;
    }
    // Drops 8 of the 24 bits, so that the level can be compared with the 16-bit saturation level.
    n[i] = sample.values[i] / 256.0f;
    // Takes each channel's own gain out of the comparison: with gmin 5, a level of 3000 at gain 10
    // becomes 1500 and one of 1000 at gain 5 stays 1000, so the first channel leads.
    r[i] = gmin * n[i] / sample.gains[i];
    if (b == kChannels || r[i] > rmax) {
      rmax = std::max(r[i], 0.0f);
      b = i;
    }
  }
  const float nb = n[b];
  const float gb = sample.gains[b];
  // 6.
  const float sat = static_cast<float>(Vd6282ExposureToSaturation16(exposure_reg_));
  // At 6 steps the saturation level is 5460, so the wanted range runs from 1638 to 3822.
  const float hi = 0.7f * sat;
  const float lo = 0.3f * sat;
  // 7. Within range at an allowed exposure: gains only.
  if (e <= max_exposure_us && !(recovery_count_ != 0 && !saturated) && lo <= nb && nb <= hi) {
    SetNormalizedGains(valid, r, rmax, gb);
    return;
  }
  // 8. The exposure changes.
  float need = (nb > 1 ? hi / nb : 100.0f) * gb;
  // need starts as the gain that brings the brightest channel to 70% at the present exposure: a
  // level of 1000 at gain 5 with hi at 3822 asks for 19.1. e_lim is the exposure to plan with: the
  // recovery exposure while recovering, otherwise e0.
  const uint32_t e_lim = recovery_count_ < vd6282_parts::kRecoverySamples && saturated ? r_exp : e0;
  if (e >= vd6282_parts::kRecoveryCeilingUs || e_lim >= vd6282_parts::kRecoveryCeilingUs) {
    // A shorter exposure collects less light, so need grows by the same factor: going from twice
    // the ceiling down to it doubles need. Both times count as at least the ceiling, so changes
    // below it leave need alone.
    need = need * static_cast<float>(std::max(e, vd6282_parts::kRecoveryCeilingUs)) /
           static_cast<float>(std::max(e_lim, vd6282_parts::kRecoveryCeilingUs));
  }
  const float g_new =
      Vd6282AlsGain::LookupGain(need, Vd6282AlsGain::kExact, spectral_highest_idx_, spectral_lowest_idx_).gain;
  // 9.
  if (!saturated) {
    // An unsaturated sample ends the recovery, which also lets the client's period count again in
    // the polling period.
    recovery_count_ = 0;
  }
  if (!saturated && max_exposure_us >= vd6282_parts::kRecoveryCeilingUs) {
    // The exposure makes up what the gain steps cannot: need 19.1 with a table gain of 16 is a
    // ratio of 1.19, so the exposure becomes 1.19 times e0, at most max_exposure_us. A ratio of 1
    // or less keeps e0.
    const float ratio = need / g_new;
    const uint32_t e_new =
        ratio > 1 ? static_cast<uint32_t>(std::min(ratio * static_cast<float>(e0), static_cast<float>(max_exposure_us)))
                  : e0;
    SetAutoExposure(e_new);
  } else if (e_lim != e) {
    // While saturated, or with a limit below the ceiling, the exposure is not stretched; it just
    // moves to e_lim if it is not there yet.
    SetAutoExposure(e_lim);
  }
  // 10.
  SetNormalizedGains(valid, r, rmax, g_new);
}

}  // namespace orv
