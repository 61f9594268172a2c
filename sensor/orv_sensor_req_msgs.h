// The requests a client sends to a sensor (and a few payloads for services outside this system):
// start, stop and reconfigure sampling, set, clear and read a sample transform, the USB charging
// current, sample injection, and the hardware-test and tuning payloads.
//
// Each request owns the builder of its payload table and has plain public fields that the caller
// fills; `Finish` (which the transport client runs when it sends the request) builds the payload
// from them. A scalar is written only when it differs from its slot's default (0, or the defaults
// named below) and a bool only when true, so the receiver reads the default from an absent slot.
// The caller sets the target server's handle (`SetHandle`); the message type is set by the
// constructor where this system defines one, written by `Finish` for the three injection
// requests, and left to the caller for the classes whose type this system does not define.
//
// Requests without a payload (sensor info, flush, self test, sensor list, sensor-list status) are
// plain `OrvReq` objects.
//
// As every request: built and sent by one thread.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_req.h"

namespace orv {

// The sensor type of the injection-sample payload, as its peers number it.
using OrvMsgSensorType = uint32_t;

// Start-request defaults: every transform level applies, and samples travel as compact batches.
constexpr uint32_t kOrvSampleTransformLevelAll = 3;
constexpr uint32_t kOrvSampleReportFormatCompactBatch = 1;

// Message type 8: a new sampling configuration (sampling id 0), or a change of an existing one.
class OrvStartSamplingReq : public OrvReq {
 public:
  OrvStartSamplingReq() { SetReqType(kOrvReqTypeStartSampling); }
  void Finish() override;

  uint32_t reporting_mode = 0;  // OrvSensorReportingMode
  int64_t period_ns = 0;
  int64_t max_latency_ns = 0;
  bool enable_src = false;
  bool passive = false;
  // Delivery on the non-wake-up channel (a payload field; the request's own channel is
  // OrvReq::SetNonWakeUp).
  bool non_wake_up = false;
  // A registered sample-event channel; 0: compact batches over the requesting transport.
  uint32_t channel_handle = 0;
  // The two words a direct channel copies into each record; the first travels bit for bit in
  // its 32-bit slot.
  uint32_t direct_value = 0;
  uint32_t direct_type = 0;
  // Transforms of levels 0 up to this one apply to the client's samples.
  uint32_t transform_level = kOrvSampleTransformLevelAll;
  uint32_t client_id = 0;  // carried zero-extended in a 64-bit slot
  uint32_t sampling_id = 0;
  bool android_time = false;
  bool low_power_memory = false;
  bool include_runtime_bias = false;
  bool unrestricted_period = false;
  uint32_t report_format = kOrvSampleReportFormatCompactBatch;

 private:
  OrvFbb<OrvMsgStartSamplingReqBuilder> payload_;
};

// Message type 9.
class OrvStopSamplingReq : public OrvReq {
 public:
  OrvStopSamplingReq() { SetReqType(kOrvReqTypeStopSampling); }
  void Finish() override;

  uint32_t sampling_id = 0;

 private:
  OrvFbb<OrvMsgStopSamplingReqBuilder> payload_;
};

// Message type 10. The passive flag is sent only with `passive_given`; without it the sensor
// keeps the configuration's flag.
class OrvReconfigSamplingReq : public OrvReq {
 public:
  OrvReconfigSamplingReq() { SetReqType(kOrvReqTypeReconfigSampling); }
  void Finish() override;

  uint32_t sampling_id = 0;
  int64_t period_ns = 0;
  int64_t max_latency_ns = 0;
  bool passive = false;
  bool passive_given = false;

 private:
  OrvFbb<OrvMsgReconfigSamplingReqBuilder> payload_;
};

// Message type 17 (set) or 18 (clear, whose receiver reads only the level). The arrays are read
// at Finish: the caller keeps them valid until then. A null array is left out.
class OrvSetSampleTransformReq : public OrvReq {
 public:
  explicit OrvSetSampleTransformReq(OrvReqType type = kOrvReqTypeSetSampleTransform) { SetReqType(type); }
  void Finish() override;

  uint32_t level = 0;
  uint32_t dimension = 0;
  const float* matrix = nullptr;  // dimension x dimension values, row after row
  const float* offset = nullptr;  // dimension values
  uint32_t accuracy = 0;

 private:
  OrvFbb<OrvMsgSetSampleTransformReqBuilder> payload_;
};

// Message type 28.
class OrvGetSampleTransformReq : public OrvReq {
 public:
  OrvGetSampleTransformReq() { SetReqType(kOrvReqTypeGetSampleTransform); }
  void Finish() override;

  uint32_t level = 0;

 private:
  OrvFbb<OrvMsgGetSampleTransformReqBuilder> payload_;
};

// Message type 20.
class OrvMsgUsbChargingCurrentReq : public OrvReq {
 public:
  OrvMsgUsbChargingCurrentReq() { SetReqType(kOrvReqTypeUsbChargingCurrent); }
  void Finish() override;

  int64_t current = 0;
  uint32_t charging_type = 0;    // non-zero: fast
  uint32_t charging_method = 0;  // non-zero: wireless

 private:
  OrvFbb<OrvMsgUsbChargingCurrentBuilder> payload_;
};

// Message type 800, written by Finish.
class OrvStartSampleInjectionReq : public OrvReq {
 public:
  void Finish() override;

  uint32_t mode = 0;
  uint64_t time_ns = 0;
  uint64_t start_time_ns = 0;
  uint64_t queue_capacity = 0;  // samples; 0: chosen by the sensor type
  bool power_down_sensor = false;
  bool use_low_power_mem = false;
  uint32_t value = 0;

 private:
  OrvFbb<OrvMsgStartSampleInjectionReqBuilder> payload_;
};

// Message type 801, written by Finish.
class OrvStopSampleInjectionReq : public OrvReq {
 public:
  void Finish() override;

  bool end_immediately = false;

 private:
  OrvFbb<OrvMsgStopSampleInjectionReqBuilder> payload_;
};

// Message type 802, written by Finish: `length` bytes (a compact sample batch) copied from `data`
// at Finish; the caller keeps them valid until then.
class OrvSampleInjectionReq : public OrvReq {
 public:
  void Finish() override;

  const uint8_t* data = nullptr;
  uint64_t length = 0;

 private:
  OrvFbb<OrvMsgSampleInjectionReqBuilder> payload_;
};

// The payload tables of a list-carrying request, built one by one as the caller adds them and
// gathered into the payload's vector at Finish.
// One thread at a time, with its request.
template <class T>
class OrvReqTableList {
 public:
  OrvReqTableList() = default;
  OrvReqTableList(const OrvReqTableList&) = delete;
  OrvReqTableList& operator=(const OrvReqTableList&) = delete;
  ~OrvReqTableList() { Free(); }

  // Room for `count` tables on the main heap, none added yet. kOrvErrNoMem (logged) when it
  // cannot be had.
  OrvErr Reserve(uint64_t count);
  // kOrvErrNotAvailable without a list of non-zero capacity, kOrvErrOutOfRange when it is full.
  OrvErr CheckRoom() const;
  void Add(flatbuffers::Offset<T> table) { offsets_[count_++] = table; }
  // A list was reserved (possibly of capacity 0) and every entry of it was added.
  bool Complete() const { return reserved_ && count_ == capacity_; }
  uint64_t capacity() const { return capacity_; }
  // The vector of the tables in the order added; then the list is freed.
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<T>>> Take(flatbuffers::FlatBufferBuilder& fbb);

 private:
  void Free();

  flatbuffers::Offset<T>* offsets_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t count_ = 0;
  bool reserved_ = false;
};

// A PPG LED channel configuration; the caller sets the message type. With a channel list
// reserved, Finish does nothing until every channel was added.
class OrvSetPpgLedChannelsReq : public OrvReq {
 public:
  void Finish() override;
  // The list of `count` channels. kOrvErrNoMem without memory, kOrvErrInvalidArg once finished.
  OrvErr BuildChannelList(uint64_t count);
  // kOrvErrNotAvailable without a list of non-zero capacity, kOrvErrOutOfRange when it is full.
  OrvErr AddChannel(uint32_t first, uint32_t second);

  uint32_t value = 0;

 private:
  OrvFbb<OrvMsgSetPpgLedChannelsReqBuilder> payload_;
  OrvReqTableList<OrvPpgLedChannel> channels_;
};

// An auto-brightness curve; the caller sets the message type. Each curve is `len` 4-byte values
// read at Finish (a null curve is left out).
class OrvSetAutoBrightnessCurveReq : public OrvReq {
 public:
  void Finish() override;

  uint8_t len = 0;
  const uint32_t* curve_0 = nullptr;
  const uint32_t* curve_1 = nullptr;

 private:
  OrvFbb<OrvMsgAutoBrightnessCurveSetReqBuilder> payload_;
};

// Samples to inject; the caller sets the message type. Finish does nothing until a list of
// non-zero capacity was reserved and filled.
class OrvInjectSampleReq : public OrvReq {
 public:
  void Finish() override;
  // The list of `count` samples of `type`, with the payload's second value. kOrvErrNoMem without
  // memory, kOrvErrInvalidArg once finished.
  OrvErr BuildSampleList(OrvMsgSensorType type, uint32_t value, uint64_t count);
  // One sample: the time travels as its low and high 32 bits. kOrvErrNotAvailable without a
  // list of non-zero capacity, kOrvErrOutOfRange when it is full, kOrvErrInvalidArg for values
  // missing.
  OrvErr AddSample(uint64_t time_ns, const float* values, uint64_t value_count);

 private:
  OrvFbb<OrvMsgInjectSampleReqBuilder> payload_;
  OrvReqTableList<OrvInjectSample> samples_;
  OrvMsgSensorType sensor_type_ = 0;
  uint32_t value_ = 0;
};

// The configuration of sample injection for a peer; the caller sets the message type.
class OrvInjectSampleConfigureReq : public OrvReq {
 public:
  void Finish() override;

  uint32_t values[5] = {};

 private:
  OrvFbb<OrvMsgInjectSampleConfigureReqBuilder> payload_;
};

// Register writes; the caller sets the message type. Finish does nothing until a list of
// non-zero capacity was reserved and filled.
class OrvRegisterWriteReq : public OrvReq {
 public:
  void Finish() override;
  // The list of `count` registers. kOrvErrNoMem without memory, kOrvErrInvalidArg once finished.
  OrvErr BuildRegisterList(uint64_t count);
  // kOrvErrNotAvailable without a list of non-zero capacity, kOrvErrOutOfRange when it is full.
  OrvErr AddRegister(uint32_t first, uint32_t second, uint32_t third);

 private:
  OrvFbb<OrvMsgRegisterWriteReqBuilder> payload_;
  OrvReqTableList<OrvMsgRegisterState> registers_;
};

}  // namespace orv
