// The tcs3410 ambient light, colour and flicker driver on I2C: one Tcs3410Device per child of
// "/dev/tcs3410" whose chip answers 0x92 with (value & 0xFC) == 0x5C, publishing an ambient light
// sensor (lux, type 9), a colour sensor (colour temperature, type 10) and a flicker sensor (type 13)
// that reports no samples but sends its clients flicker format and data events.
//
// The chip's sequencer writes two light steps of three channels each and, while flicker runs, a
// compressed stream of fast samples of one photodiode into its FIFO; it raises its interrupt when
// the FIFO reaches its threshold and when a flicker capture ends (the capture's bytes, a 5-byte end
// marker, then the light block). Each interrupt drains the FIFO: flicker bytes go out as data
// events as read (at most 512 bytes a transfer), the light block of step 1 gives one lux and one
// colour temperature from the step 0 and step 1 records, and the gain follows the light. Where no
// platform delivers the interrupt the sensors' sample timers drain the FIFO instead (the flicker
// sensor at its minimum delay, whatever its clients' period).
//
// All three sensors answer the spectral parameter-access request (1001) with the values the
// device's state gives; nothing on the chip changes through it.
//
// Registry: the device node carries the bus keys, "intr_id", "fifo_threshold" and "priority"; its
// children "als", "color" and "flicker" the measurement settings; "/fac_cal" followed by the node's
// path may carry factory scales under "als". Overrides under "als" and "color" act while running.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/orv_string.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/light/orv_flicker_events.h"
#include "drivers/light/orv_light_frame.h"
#include "drivers/light/orv_light_param_access.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor_types.h"

namespace orv::tcs3410 {

class Tcs3410Device;

enum SensorType : uint8_t { kAmbientLight = 0, kColor = 1, kFlicker = 2 };

// The slots of a light and of a colour sample.
enum Slot : size_t {
  // The light sample's lux; the colour sample's colour temperature in kelvin (-1 when it cannot be
  // computed).
  kSlotLux,
  kSlotCct = kSlotLux,
  kSlotRed,
  kSlotGreen,
  kSlotBlue,
  // A wide channel this configuration does not measure: 0.
  kSlotWide,
  kSlotClear,
  // The gain code the measurement was taken at.
  kSlotGainCode,
  kSlotIrRatio,
  kSlotCount
};

// What the parameter-access answers read of the device.
struct AccessState {
  float integration_ms;
  uint8_t gain_code;
};
// The answers: nothing on the chip changes; the context is an AccessState.
extern const OrvSpectralAccessTable kAccessTable;

// The nominal gain of a gain code: 0.5 for 0, else 2^(code - 1).
float NominalGain(uint8_t code);

// The on-change rule of the light and colour sensors: a change of more than 7.5 % of the last
// reported value (at least 0.5), or a fall to 0. On its sensor's sampling worker.
class OnChangeSampleReporter : public OrvOnChangeSampleReporter {
 public:
  bool IsChangeEvent(const float* values, int count) override;
};

// Requests, samples and the device's calls on the driver's context.
class Tcs3410Sensor : public OrvChipSensor<Tcs3410Device> {
 public:
  SensorType type() const { return type_; }
  // The child of the device node that holds the sensor's settings.
  virtual const char* GetRegistryNodeName() const = 0;
  // 1001 answered from the device's state; the rest as every sensor.
  OrvErr ProcessReq(OrvServerReq* req) override;
  // The chip runs at its own rate: a client's period changes nothing on it.
  PeriodChange period_change() const override { return PeriodChange::kLive; }
  // A measurement of the device, stamped `time_ns`, while the sensor is enabled.
  void OnSample(const float* values, uint64_t time_ns);

 protected:
  explicit Tcs3410Sensor(SensorType type);
  OrvErr PowerUp(Tcs3410Device& device) override;
  OrvErr PowerDown(Tcs3410Device& device) override;
  // The sample timer where no interrupt comes: one drain of the FIFO.
  void Sample(Tcs3410Device& device, uint64_t time_ns) override;

 private:
  const SensorType type_;
};

class AmbientLightSensor : public Tcs3410Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeAmbientLight;
  AmbientLightSensor();
  uint64_t GetDataVectorSize() const override { return kSlotCount; }
  const char* GetRegistryNodeName() const override { return "als"; }
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;
};

class ColorSensor : public Tcs3410Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeColor;
  ColorSensor();
  uint64_t GetDataVectorSize() const override { return kSlotCount; }
  const char* GetRegistryNodeName() const override { return "color"; }
  OrvErr CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override;
};

class FlickerSensor : public Tcs3410Sensor {
 public:
  static constexpr OrvSensorType kType = kOrvSensorTypeFlicker;
  static constexpr uint8_t kChannelMask = 0x20;
  FlickerSensor();
  uint64_t GetDataVectorSize() const override { return 0; }
  const char* GetRegistryNodeName() const override { return "flicker"; }
  // The stream starts at `rate_hz`, compressed1, its offsets from 0; or its rate changed.
  void StartStream(uint32_t rate_hz);
  void SendFormatMsg(uint32_t rate_hz);
  // `length` flicker bytes at stream offset `offset`, measured at `gain`; `discontinuous` for the
  // first bytes of a capture.
  void ProcessFlickerData(uint64_t offset, const uint8_t* data, size_t length, float gain, bool discontinuous);
  const OrvFlickerEventSender& sender() const { return sender_; }

 protected:
  // The FIFO fills at the flicker rate, whatever the clients' period.
  int64_t PollPeriodNs() const override { return min_delay_ns_; }

 private:
  OrvFlickerEventSender sender_{"TCS3410"};
};

// Probed on the default worker; the rest on the driver's context.
class Tcs3410Device : public OrvChipDevice {
 public:
  static constexpr uint8_t kRegEnable = 0x80;
  static constexpr uint8_t kRegMeasMode = 0x81;
  static constexpr uint8_t kRegSampleTime = 0x83;
  static constexpr uint8_t kRegId = 0x92;
  static constexpr uint8_t kRegStatus = 0x93;
  static constexpr uint8_t kRegStatus2 = 0x9D;
  static constexpr uint8_t kRegConfig = 0xA1;
  static constexpr uint8_t kRegFifoControl = 0xB1;
  static constexpr uint8_t kRegIntEnable = 0xBA;
  static constexpr uint8_t kRegSequencer = 0xCF;
  static constexpr uint8_t kRegModGain = 0xD4;
  static constexpr uint8_t kRegPhdMux = 0xDC;
  static constexpr uint8_t kRegFifoConfig = 0xF9;
  static constexpr uint8_t kRegFifoThreshold = 0xFC;
  static constexpr uint8_t kRegFifoLevel = 0xFD;
  static constexpr uint8_t kRegFifoData = 0xFF;

  // ENABLE: power on, measurement, flicker.
  static constexpr OrvRegField kEnablePowerOn{kRegEnable, 0x01};
  static constexpr OrvRegField kEnableMeasure{kRegEnable, 0x02};
  static constexpr OrvRegField kEnableFlicker{kRegEnable, 0x40};
  // The sample times: each count less one, its low byte in the first register of its pair and its
  // bits 8 to 10 in the second.
  static constexpr OrvRegField kSampleTimeHigh{kRegSampleTime + 1, 0x07};
  // The identity's upper six bits.
  static constexpr OrvRegField kIdField{kRegId, 0xFC};
  static constexpr uint8_t kId = 0x17;
  // STATUS: the FIFO reached its threshold.
  static constexpr OrvRegField kStatusFifo{kRegStatus, 0x04};
  // STATUS2: a light block is in; the flicker channel saturated (analog, digital).
  static constexpr OrvRegField kStatus2AlsReady{kRegStatus2, 0x40};
  static constexpr OrvRegField kStatus2AnalogSat{kRegStatus2, 0x04};
  static constexpr OrvRegField kStatus2DigitalSat{kRegStatus2, 0x08};
  // STATUS5: a flicker capture ended.
  static constexpr OrvRegField kStatus5CaptureEnd{kRegStatus2 + 3, 0x02};
  // The configuration's bit 0 of the FIFO threshold, whose upper bits are FIFO_THRESHOLD.
  static constexpr OrvRegField kConfigThresholdBit{kRegConfig + 2, 0x01};
  // The sequencer's flicker step.
  static constexpr OrvRegField kSequencerFlicker{kRegSequencer + 1, 0x20};
  // Each modulator's gain code, in both nibbles of the first register of its pair.
  static constexpr OrvRegField kModGainLow{kRegModGain, 0x0F};
  static constexpr OrvRegField kModGainHigh{kRegModGain, 0xF0};
  // The FIFO level's low two bits beside the underflow and overflow flags (the level's upper bits
  // are the register before).
  static constexpr OrvRegField kFifoLevelLow{kRegFifoLevel + 1, 0x03};
  static constexpr OrvRegField kFifoUnderflow{kRegFifoLevel + 1, 0x40};
  static constexpr OrvRegField kFifoOverflow{kRegFifoLevel + 1, 0x80};
  static constexpr size_t kFifoBufferSize = 512;
  static constexpr size_t kAlsBlockSize = 12;
  static constexpr size_t kEndMarkerSize = 5;
  static constexpr uint8_t kMaxGainCode = 13;
  static constexpr uint16_t kMaxSampleSteps = 2047;
  static constexpr uint16_t kMaxFlickerSamples = 2048;
  static constexpr uint8_t kNoGainOverride = 255;
  static constexpr uint16_t kNoStepOverride = 65535;
  // One sample-time step is 1/720 ms.
  static constexpr double kStepMs = 0.001388889;

  // The sensors' start and stop of type `type`: the chip is (re)configured for the types started.
  OrvErr OnStartSampling(SensorType type);
  OrvErr OnStopSampling(SensorType type);
  // The enable register from the started types; `pause` keeps the measurement off.
  OrvErr UpdateSensorEnable(bool pause);
  // The modulators' gain registers for the gain in force, from MOD_GAIN on.
  using ModGains = std::array<uint8_t, 8>;
  ModGains ModGainBytes() const;
  OrvErr ConfigModGain();
  OrvErr ConfigIntegrationTime();

  // One interrupt: the status read and cleared, the FIFO drained.
  void InterruptTask(uint64_t time_ns) override;
  // The sample timer's drain where no interrupt is delivered.
  void PollTask(uint64_t time_ns);

  // The period at which the chip gives a sensor of `type` new data.
  int64_t HwPeriodNs(SensorType type) const;
  AccessState access_state() const { return {integration_ms_, GainInForce()}; }

 protected:
  OrvErr Identify(bool* present) override;
  OrvErr Publish() override;
  void StopOnContext() override;
  void Unpublish() override;

 private:
  // The record of one light step as its block gave it.
  struct Step {
    uint32_t a, b, c;
    uint8_t gain;
    uint8_t gain_high;
    bool valid;
  };
  // The flicker capture being drained.
  struct Capture {
    bool active;
    // The next bytes begin the capture.
    bool first;
    // Bytes drained in it (compared with `fd_nr_samples`).
    uint32_t drained;
    // What the FIFO holds may not begin a capture: its bytes are dropped up to the next end.
    bool resync;
  };

  static void PublishOnContext(void* ctx);
  OrvErr PublishNow();
  OrvErr InitRegistry();
  OrvErr InitRegistryAmbientLight(OrvRegistryNode* als);
  OrvErr InitRegistryColor();
  OrvErr InitRegistryFlicker();
  OrvErr InitRegistryAmbientLightFacCal();
  OrvErr UpdateFacCalRegNode();
  static void OnDeviceNodeRegistryEvent(void* ctx, OrvRegistryEvent* event);
  static void OnFacCalNodeRegistryEvent(void* ctx, OrvRegistryEvent* event);
  void OnRegistryEventLight(OrvRegistryEvent* event);
  void OnRegistryEventColor(OrvRegistryEvent* event);

  uint8_t GainInForce() const { return gain_override_ != kNoGainOverride ? gain_override_ : gain_code_; }
  uint16_t SampleTimeSteps() const;
  uint16_t AlsSamples() const;
  // FIFO_THRESHOLD: the threshold's bits above the one the configuration holds.
  uint8_t FifoThresholdHigh() const;
  // The flicker rate, full scale and integration time of the sample times in force.
  void DeriveTiming();
  OrvErr ProcessFifo(uint64_t time_ns, bool als_ready, bool fifo, bool flicker_end);
  // Reads `count` FIFO bytes into the buffer, once more after a failure.
  OrvErr ReadFifo(size_t count);
  // Hands `length` bytes from the buffer's start to the flicker sensor at the stream offset.
  void SendFlicker(size_t length);
  void ResetCapture();
  void ProcessAlsData(uint64_t time_ns, size_t offset);
  OrvErr UpdateGain(float clear, uint8_t gain_code, bool saturated);
  bool Started(SensorType type) const { return (mask_ & (1u << type)) != 0; }

  OrvDeviceSensor<AmbientLightSensor> als_;
  OrvDeviceSensor<ColorSensor> color_;
  OrvDeviceSensor<FlickerSensor> flicker_;
  // Set on the context as the device goes: nothing reaches the sensors any more.
  bool gone_ = false;

  OrvLightListener node_listener_;
  OrvLightListener fac_cal_listener_;
  OrvLightFacCalNode fac_cal_;
  uint32_t priority_ = 0;

  uint8_t mask_ = 0;
  uint8_t gain_code_ = 10;
  uint8_t gain_override_ = kNoGainOverride;
  float integration_ms_ = 0;
  uint32_t flicker_rate_hz_ = 0;
  uint32_t full_scale_ = 0;
  uint16_t sample_time_ = 100;
  uint16_t sample_time_override_ = kNoStepOverride;
  uint16_t als_nr_samples_ = 200;
  uint16_t als_nr_samples_override_ = kNoStepOverride;
  uint16_t fd_nr_samples_ = 1000;
  uint16_t fifo_threshold_ = 50;
  // The drains came from the sample timer: no interrupt was delivered.
  bool polled_ = false;

  float ir_ratio_low_ = 0.078f;
  float ir_ratio_high_ = 0.131f;
  float lux_coeff_ = 50.0f;
  float lux_scale_ = 1.0f;
  float cct_scale_ = 1.0f;
  float lux_overwrite_ = -1.0f;
  float cct_overwrite_ = -1.0f;
  float ct_coeffs_[3] = {1568.0f, 4269.0f, 2818.0f};
  float red_coeffs_[3] = {0.861f, -1.37f, 0.461f};
  float green_coeffs_[3] = {2.004f, -1.197f, -0.186f};
  float blue_coeffs_[3] = {0.132f, -0.659f, 0.778f};
  float clear_coeffs_[3] = {-1.895f, 1.808f, 0.199f};
  float wide_coeffs_[3] = {0.671f, 0.015f, -0.051f};
  uint32_t ir_level_ = 3;

  uint8_t fifo_[kFifoBufferSize] = {};
  Step steps_[2] = {};
  Capture capture_ = {};
  uint64_t stream_offset_ = 0;
};

inline constexpr OrvChipDriverInfo kTcs3410Driver{
    .registry_path = "/dev/tcs3410",
    .mgr_init_line = "Initializing the TCS3410 device manager.",
    .mgr_deinit_line = "Deinitializing the TCS3410 device manager.",
    .device_alloc_failure = "Failed to create a TCS3410 device.",
    .device_deinit_line = "Deinitializing the TCS3410 device.",
    .context_name = "TCS3410",
    .bus = {.kind = OrvChipBusKind::kI2c, .sensor_open_failure = "Bus connection failed."},
    .intr = {.used = true,
             .id_failure = "Failed to get interrupt ID. (%d)",
             .attach_failure = "Interrupt line %d is not delivered. (%d)"},
    .log_prefix = "TCS3410: ",
};

class Tcs3410DeviceController : public OrvChipDeviceController<Tcs3410Device, kTcs3410Driver> {};

// The host registers Tcs3410DeviceMgr::Init and Tcs3410DeviceMgr::Deinit.
class Tcs3410DeviceMgr : public OrvChipDeviceMgr<Tcs3410DeviceController, kTcs3410Driver> {};

}  // namespace orv::tcs3410
