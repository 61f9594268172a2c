// The spectral and flicker client (api/orv_light_flicker_api.h) over one client API object: the
// sensors' fixed sampling requests, the parameter transactions of request type 1001 routed to the
// sensor that serves each parameter, and the flicker events decoded by the sample converter into
// the caller's buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "api/orv_api.h"
#include "api/orv_api_impl.h"
#include "api/orv_light_flicker_api.h"
#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_vector.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_resp.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

// As OrvSpectralApi. The client API callbacks and the message handlers run on the client API's
// worker; the converter and the sample rate are touched only there.
class OrvSpectralImpl : public OrvSpectralApi, public OrvApiCallbackInterface {
 public:
  // Not locked: one thread at a time (the client API worker).
  class SampleConverter {
   public:
    // Starts in the default format delivering 24-bit samples, so data that arrives before any
    // format event converts to its values rather than to zeros.
    SampleConverter() = default;
    virtual ~SampleConverter() = default;

    // Starts a new flicker capture into `buffer` (`capacity` samples) delivering samples
    // `output_bits` wide (1 to 32): clears the configured flag and the counters; the input
    // format and the compressed stream's position stay. False (nothing changed) for a width
    // outside 1 to 32, or a null buffer with a capacity.
    bool Enable(int32_t* buffer, size_t capacity, uint8_t output_bits);

    // Fixed-size samples of `sample_bytes` (2 to 4) with `msb_ignore_bits` high and
    // `lsb_ignore_bits` low bits carrying no signal. False, with a warning and nothing changed,
    // for a combination outside the limits.
    bool ConfigureUncompressedInputFormat(size_t sample_bytes, uint8_t msb_ignore_bits, uint8_t lsb_ignore_bits,
                                          bool little_endian);
    void ConfigureCompressed1InputFormat();
    // Little-endian 4-byte samples whose top byte carries no signal; the input format stays.
    void ConfigureDefaultFormat();

    // Converts one message's bytes and advances the sequence number and received bytes.
    bool Convert(const uint8_t* data, size_t length, bool discontinuous);
    bool ConvertUncompressed(const uint8_t* data, size_t length);
    bool ConvertCompressed1(const uint8_t* data, size_t length, bool discontinuous);
    // Reads the next delta of the compressed stream at the bit position and advances past it;
    // false (position unchanged) when the message ends first or the delta is invalid.
    bool GetUncompressed1Sample(const uint8_t* data, size_t length, int& delta);
    // After a conversion: counts the converted message into the sequence number and received
    // bytes. Convert does it itself.
    void Count(size_t length);

    // The sequence number of the first sample of a message whose stream offset is `offset`.
    uint32_t GetSeqNum(uint32_t offset) const;

    int32_t* buffer() const { return buffer_; }
    bool compressed1() const { return input_format_ == kOrvFlickerSampleCompressed1; }
    bool configured() const { return configured_; }
    size_t produced() const { return produced_; }
    uint32_t seq_num() const { return seq_num_; }
    uint32_t received_bytes() const { return received_bytes_; }

   private:
    enum class Read { kDelta, kNeedMore, kInvalid };
    Read ReadDelta(const uint8_t* data, size_t length, int32_t* delta);
    // The 8 stream bits from bit `pos` on; false when they run past the message.
    bool ReadGroup(const uint8_t* data, size_t length, int64_t pos, uint8_t* group) const;
    int32_t ShiftCompressed(int32_t value) const;
    void SetRightShift();

    int32_t* buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t produced_ = 0;
    // Compressed samples decoded by the last conversion, stored or not: the sequence number
    // counts them all, so it stays exact when the buffer overflows.
    size_t decoded_ = 0;
    OrvMsgFlickerFormatSampleWidth input_format_ = 0;
    bool configured_ = false;
    bool little_endian_ = true;
    size_t sample_bytes_ = 4;
    uint32_t mask_ = 0xFFFFFFFF;
    uint8_t output_bits_ = 24;
    uint8_t left_shift_ = 8;
    int8_t right_shift_ = 8;
    uint32_t seq_num_ = 0;
    uint32_t received_bytes_ = 0;
    // The compressed stream's read position in bits from the current message's first byte;
    // negative positions lie in the bytes carried from the messages before.
    int64_t bit_pos_ = 0;
    // The last bytes of the messages before that hold the first groups of a sample cut by them:
    // up to three, since a fourth group always ends a sample.
    static constexpr size_t kMaxCarried = 3;
    uint8_t carried_[kMaxCarried] = {};
    size_t carried_len_ = 0;
    int32_t running_value_ = 0;
  };

  // One parameter transaction: the request table as the operation fills it, then the answer.
  // Not locked: one thread at a time.
  class SpectralSensorDeviceAccess : public OrvBase {
   public:
    SpectralSensorDeviceAccess() = default;
    virtual ~SpectralSensorDeviceAccess() = default;

    // The request table; the first call starts it.
    Vd6282MsgAccessReqRespBuilder* Table() { return fbb_.Table(); }
    // Sends the table to the server `handle` as request 1001 and verifies the answer: 0;
    // kOrvErrNotFound for handle 0; the send's error; kOrvErrMsg when the answer carries no valid
    // table (a refusal or a timeout included).
    OrvErr Transact(OrvApiImpl* api, uint32_t handle);
    // The verified answer, after a successful Transact.
    const Vd6282MsgAccessReqResp* Resp() const { return resp_msg_; }

   private:
    OrvFbb<Vd6282MsgAccessReqRespBuilder> fbb_;
    OrvResp resp_;
    const Vd6282MsgAccessReqResp* resp_msg_ = nullptr;
  };

  static constexpr OrvSensorType kAmbientLightSensorType = kOrvSensorTypeSpectralLight;
  static constexpr OrvSensorType kFlickerSensorType = kOrvSensorTypeFlicker;
  static constexpr unsigned long kAmbientLightPeriodNs = 100'000'000;
  static constexpr unsigned long kFlickerPeriodNs = 10'000'000'000;
  static constexpr unsigned int kAmbientLightClientId = 0x30001;
  static constexpr unsigned int kFlickerClientId = 0x30002;
  static constexpr uint32_t kDefaultSampleRateHz = 24000;
  // The parameters (by bit) that each sensor serves; 9 and 15 on are served by neither.
  static constexpr uint32_t kAmbientLightParams = 0x4dd1;
  static constexpr uint32_t kFlickerParams = 0x302e;

  // A new object on the main heap, connected: `*out` takes it. On failure it is taken down again
  // and the error returned, `*out` unchanged.
  static OrvErr Create(OrvSpectralImpl** out, OrvSpectralApiCallbackInterface* cb);
  // Deinit, then the object goes; `*api` is cleared. Nothing when it is null.
  static void Destroy(OrvSpectralImpl** api);

  // Creates the client API with this object as its callback and finds the two sensors.
  OrvErr Init(OrvSpectralApiCallbackInterface* cb);
  // Destroys the client API.
  void Deinit();

  OrvErr EnableAmbientLightSensor(SensorReportingMode mode) override;
  OrvErr ChangeAmbientLightSensorReporting(SensorReportingMode mode) override;
  OrvErr EnableFlickerSensor(int* buffer, unsigned long capacity, unsigned char output_bits) override;
  OrvErr DisableAmbientLightSensor() override;
  OrvErr DisableFlickerSensor() override;
  OrvErr GetFlickerAutoGainEnabled(bool* enabled) override;
  OrvErr GetFlickerConfig(unsigned int* channel_mask, float* gain) override;
  OrvErr GetFlickerFrequencyMetrics(FlickerFrequencyMetrics* metrics) override;
  OrvErr GetFlickerSaturation(unsigned short* count) override;
  OrvErr GetRegister(unsigned char address, unsigned char* value) override;
  OrvErr GetSpectralAutoGainEnabled(bool* enabled) override;
  OrvErr GetSpectralApplyFacCal(bool* enabled) override;
  OrvErr GetDeviceUid(unsigned long* uid) override;
  bool IsSensorSupported(SensorType type) const override;
  OrvErr SetExposureTime(unsigned int exposure_us, unsigned int* applied_us) override;
  OrvErr SetFlickerAutoGainEnabled(bool enable) override;
  OrvErr SetFlickerChannel(unsigned char channel_mask, unsigned char secondary_channel_mask) override;
  OrvErr SetFlickerPedestal(unsigned char pedestal) override;
  OrvErr SetGain(unsigned char channel_mask, float gain, float* applied_gain) override;
  OrvErr SetRegister(unsigned char address, unsigned char value) override;
  OrvErr SetSamplingPeriod(unsigned int period, unsigned int* applied_period) override;
  OrvErr SetSpectralAutoGainEnabled(bool enable) override;
  OrvErr SetSpectralApplyFacCalEnabled(bool enable) override;
  OrvErr SetTorchLightState(bool on) override;

  // The client API's callbacks.
  void SensorEventCallback(OrvSensorType type, const OrvVector<float, kOrvHeapMain>& values) override;
  void UnhandledOrvMsgCallback(uint32_t type, const void* data) override;
  void ConnectCallback() override;
  void DisconnectCallback() override;

  // Finds the handles of the two sensors in the client API's list; a sensor not listed keeps
  // its handle.
  void GetSpectralSensorInfos();
  // Adds the access and the parameter to `access` and runs it on the sensor serving `param`.
  OrvErr GetParam(SpectralSensorDeviceAccess* access, Vd6282MsgParam param);
  OrvErr SetParam(SpectralSensorDeviceAccess* access, Vd6282MsgParam param);
  // The handle of the sensor serving `param`; 0 (logged) when it is absent or serves nothing.
  uint32_t LookUpServer(Vd6282MsgParam param) const;
  // The event handlers; `data` is the event's data vector (its u32 length, then the bytes).
  void HandleFlickerDataMsg(const void* data);
  void HandleFlickerFormatMsg(const void* data);

 protected:
  OrvSpectralImpl() = default;
  // Everything was released by Deinit.
  ~OrvSpectralImpl() override = default;

 private:
  OrvErr Access(SpectralSensorDeviceAccess* access, Vd6282MsgAccess kind, Vd6282MsgParam param);
  OrvApiImpl* api() const { return api_.load(std::memory_order_acquire); }

  // Written on the worker on each connection change, read by the operations.
  std::atomic<uint32_t> ambient_light_handle_{0};
  std::atomic<uint32_t> flicker_handle_{0};
  // Owned. Set by Init once the client API exists; its worker may call back before that.
  std::atomic<OrvApiImpl*> api_{nullptr};
  OrvSpectralApiCallbackInterface* callback_ = nullptr;
  // The mode ambient light was last enabled in; 0 while not enabled.
  std::atomic<uint32_t> ambient_light_mode_{0};
  // Worker only.
  uint32_t sample_rate_hz_ = kDefaultSampleRateHz;
  SampleConverter converter_;
};

}  // namespace orv
