// The spectral and flicker client: drives the spectral light sensor (sensor type 12) and the
// flicker sensor (type 13) of the spectral chip on the co-processor through one client API object
// (api/orv_api.h). It starts and stops the two sensors, reads and writes the chip's parameters,
// and decodes the flicker sensor's sample stream into 32-bit samples in a buffer the caller
// supplies, handing each decoded block to the caller's callback.
//
//   orv::OrvSpectralApi* api = nullptr;
//   if (orv::OrvSpectralApi::Create(&api, &my_callbacks) == orv::kOrvErrNone) {
//     api->EnableAmbientLightSensor(orv::kSensorReportingModeContinuous);
//     api->EnableFlickerSensor(samples, kSampleCount, 24);
//     ...  // my_callbacks.FlickerDataCallback(block) for each flicker data message
//     api->DisableFlickerSensor();
//     orv::OrvSpectralApi::Destroy(&api);
//   }
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_vector.h"
#include "sensor/orv_sensor.h"

namespace orv {

// The sensors of IsSensorSupported.
enum SensorType : uint32_t {
  kSensorTypeAmbientLight = 0,
  kSensorTypeFlicker = 1,
};

// The ambient-light sensor's reporting mode, passed on as the OrvSensorReportingMode of the same
// value; other values are refused.
enum SensorReportingMode : uint32_t {
  kSensorReportingModeContinuous = 1,
  kSensorReportingModeOnChange = 2,
};

// The flicker frequency block as the chip reports it.
struct FlickerFrequencyMetrics {
  uint16_t freq_metric_0;
  uint16_t freq_metric_1;
  uint16_t saturation;
  uint8_t freq_metric_byte;
};

// One decoded flicker data message.
struct FlickerDataBlock {
  // The chip began a new capture: the samples do not continue the previous block's.
  bool is_discontinuous;
  uint8_t channel_mask;
  uint16_t saturation_count;
  // Samples written at the start of `samples` for this message.
  uint32_t sample_count;
  // The number of this block's first sample since flicker sampling was enabled.
  uint32_t sequence_number;
  uint32_t sample_rate_hz;
  // -1.0 each when the message carries no metadata (and then mask and count are 0).
  float gain;
  float dc_offset;
  float lux;
  // The caller's buffer.
  int32_t* samples;
};

// Implemented by the caller. Every call arrives on the client API object's thread
// "OrvApiWorker", one at a time.
class OrvSpectralApiCallbackInterface {
 public:
  virtual ~OrvSpectralApiCallbackInterface() = default;
  // The newest sample of each report of a started sensor, with the sensor's type.
  virtual void SensorEventCallback(OrvSensorType type, const OrvVector<float, kOrvHeapMain>& values) = 0;
  // `block` and its samples are valid during the call only.
  virtual void FlickerDataCallback(const FlickerDataBlock* block) = 0;
  // The connection is back; ambient light sampling has been started again in the mode last
  // enabled, flicker sampling has not.
  virtual void ConnectCallback() = 0;
  // The connection went: until ConnectCallback every operation on a sensor fails with
  // kOrvErrNotFound.
  virtual void DisconnectCallback() = 0;
};

// Create and Destroy from the caller's threads (not from a callback); the operations from any
// thread of the caller, a callback included.
//
// Sensor operations give 0; kOrvErrInvalidArg for a mode other than 1 or 2; kOrvErrNotFound when
// the sensor is absent or (for a stop) not started; kOrvErrExists when already started;
// kOrvErrClient when the request failed. Parameter operations give 0; kOrvErrInvalidData for a
// null result pointer (nothing sent); kOrvErrNotFound when the sensor serving the parameter is
// absent; the send's error; kOrvErrMsg when the answer is unusable (a refusal or no answer in 5 s
// included).
class OrvSpectralApi : public OrvBase {
 public:
  // A connected object in `*out`. Any failure is logged ("Failed to create a ORV spectral API
  // implementation.") and gives kOrvErrNoMem, `*out` unchanged.
  static OrvErr Create(OrvSpectralApi** out, OrvSpectralApiCallbackInterface* cb);
  // Disconnects, destroys the object and clears `*api`; nothing when it is null.
  static void Destroy(OrvSpectralApi** api);

  // Ambient light every 100 ms in `mode`; remembered and started again after a reconnection.
  virtual OrvErr EnableAmbientLightSensor(SensorReportingMode mode) = 0;
  // Stops ambient light and starts it again in `mode`; after a failed stop it stays off.
  virtual OrvErr ChangeAmbientLightSensorReporting(SensorReportingMode mode) = 0;
  // Starts flicker sampling into `buffer` (`capacity` samples, at most that many per block), the
  // samples `output_bits` (1 to 32) wide, sign-extended; kOrvErrInvalidArg for another width or a
  // null buffer with a capacity. The buffer must stay valid until the
  // next EnableFlickerSensor or the object's destruction; once this returns no block of an
  // earlier buffer is delivered any more.
  virtual OrvErr EnableFlickerSensor(int* buffer, unsigned long capacity, unsigned char output_bits) = 0;
  virtual OrvErr DisableAmbientLightSensor() = 0;
  virtual OrvErr DisableFlickerSensor() = 0;
  virtual OrvErr GetFlickerAutoGainEnabled(bool* enabled) = 0;
  // The flicker channel in force (as a mask) and its nominal gain.
  virtual OrvErr GetFlickerConfig(unsigned int* channel_mask, float* gain) = 0;
  virtual OrvErr GetFlickerFrequencyMetrics(FlickerFrequencyMetrics* metrics) = 0;
  virtual OrvErr GetFlickerSaturation(unsigned short* count) = 0;
  virtual OrvErr GetRegister(unsigned char address, unsigned char* value) = 0;
  virtual OrvErr GetSpectralAutoGainEnabled(bool* enabled) = 0;
  virtual OrvErr GetSpectralApplyFacCal(bool* enabled) = 0;
  virtual OrvErr GetDeviceUid(unsigned long* uid) = 0;
  // Whether the sensor was found on the co-processor (false while disconnected).
  virtual bool IsSensorSupported(SensorType type) const = 0;
  virtual OrvErr SetExposureTime(unsigned int exposure_us, unsigned int* applied_us) = 0;
  virtual OrvErr SetFlickerAutoGainEnabled(bool enable) = 0;
  // A secondary mask of 0 leaves the fallback channels as they are.
  virtual OrvErr SetFlickerChannel(unsigned char channel_mask, unsigned char secondary_channel_mask) = 0;
  virtual OrvErr SetFlickerPedestal(unsigned char pedestal) = 0;
  virtual OrvErr SetGain(unsigned char channel_mask, float gain, float* applied_gain) = 0;
  virtual OrvErr SetRegister(unsigned char address, unsigned char value) = 0;
  virtual OrvErr SetSamplingPeriod(unsigned int period, unsigned int* applied_period) = 0;
  virtual OrvErr SetSpectralAutoGainEnabled(bool enable) = 0;
  virtual OrvErr SetSpectralApplyFacCalEnabled(bool enable) = 0;
  virtual OrvErr SetTorchLightState(bool on) = 0;

  virtual ~OrvSpectralApi() = default;
};

}  // namespace orv
