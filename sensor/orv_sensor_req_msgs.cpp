/*
 * Turns the plain fields of each sensor request into its FlatBuffers payload when the request is
 * finished. Each Finish passes a lambda to FinishWithPayload, which runs it at most once per
 * finished request, attaches the result and calls the base class's Finish. Requests with a list
 * are used in a fixed order: the Build call sets the count, one Add call per element writes a
 * child table into the payload, and Finish joins them. In between, OrvReqTableList keeps the
 * offsets of those child tables. Vectors and child tables must be written before payload.Table()
 * opens the main table.
 */
#include "sensor/orv_sensor_req_msgs.h"

#include "core/orv_heap.h"
#include "core/orv_log.h"

namespace orv {
namespace {

namespace fb = flatbuffers;

// What building a payload came to.
enum class Built {
  kPayload,    // the table is complete
  kNoPayload,  // it cannot be had: the request goes without one and the server refuses it
  kNotYet,     // a list is incomplete: the request stays unfinished
};

// Finishes `req` once with the payload that `build(payload)` makes: it creates the vectors, then
// adds the fields through payload.Table().
template <class Builder, class Build>
void FinishWithPayload(OrvReq* req, OrvFbb<Builder>* payload, Build build) {
  // A second Finish changes nothing, so the payload is not built twice.
  if (req->IsFinished()) {
    return;
  }
  Built built = build(*payload);
  if (built == Built::kNotYet) {
    return;
  }
  if (built == Built::kPayload) {
    // A payload that cannot be attached is logged, and the request is still finished, just as with
    // kNoPayload; otherwise whoever waits for it would get no result.
    OrvErr err = req->SetPayload(payload);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to set sensor request payload with error %d.", static_cast<int>(err));
    }
  }
  // The qualified name runs the base class's version; the request's own Finish would lead straight
  // back into this function.
  req->OrvReq::Finish();
}

// Room in `payload` for vectors of `bytes` bytes that the caller sized; false (logged) when it
// cannot be had, so that a builder never has to grow beyond its memory.
template <class Builder>
bool ReserveFor(OrvFbb<Builder>& payload, uint64_t bytes) {
  // The slack is taken off the limit rather than added to the size, so a huge size cannot wrap
  // around and pass. The sum passed to Reserve below therefore stays under the limit.
  if (bytes >= FLATBUFFERS_MAX_BUFFER_SIZE - kOrvFbbFrameSlack) {
    ORV_LOGE("Sensor request payload of %llu bytes is too large.", static_cast<unsigned long long>(bytes));
    return false;
  }
  return payload.Reserve(bytes + kOrvFbbFrameSlack) == kOrvErrNone;
}

// A null pointer gives a null offset, which FlatBuffers leaves out of the table, so the reader
// gets no vector at all. A pointer with a count of 0 gives a vector that is present but empty.
template <class T>
fb::Offset<fb::Vector<T>> OptionalVector(fb::FlatBufferBuilder& fbb, const T* values, size_t count) {
  return values != nullptr ? fbb.CreateVector(values, count) : fb::Offset<fb::Vector<T>>();
}

}  // namespace

void OrvStartSamplingReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgStartSamplingReqBuilder>& payload) {
    OrvMsgStartSamplingReqBuilder* t = payload.Table();
    t->add_reporting_mode(reporting_mode);
    // The cast keeps the bits, so a negative period would arrive as a very large one.
    t->add_period_ns(static_cast<uint64_t>(period_ns));
    t->add_max_latency_ns(static_cast<uint64_t>(max_latency_ns));
    t->add_enable_src(enable_src);
    t->add_passive(passive);
    t->add_non_wake_up(non_wake_up);
    t->add_channel_handle(channel_handle);
    // Its 32 bits unchanged: as a float, a value such as 0x80000000 (-0.0) would compare equal
    // to the default and be lost.
    t->fbb_.AddElement<uint32_t>(OrvMsgStartSamplingReq::VT_DIRECT_VALUE, direct_value, 0);
    t->add_direct_tag(direct_type);
    t->add_transform_level(transform_level);
    t->add_client_id(client_id);
    // With 0 the sensor opens a new stream; the id of one of the client's running streams changes
    // that stream instead.
    t->add_sampling_id(sampling_id);
    t->add_android_time(android_time);
    t->add_low_power_memory(low_power_memory);
    t->add_include_runtime_bias(include_runtime_bias);
    t->add_unrestricted_period(unrestricted_period);
    t->add_report_format(report_format);
    return Built::kPayload;
  });
}

void OrvStopSamplingReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgStopSamplingReqBuilder>& payload) {
    payload.Table()->add_sampling_id(sampling_id);
    return Built::kPayload;
  });
}

void OrvReconfigSamplingReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgReconfigSamplingReqBuilder>& payload) {
    OrvMsgReconfigSamplingReqBuilder* t = payload.Table();
    t->add_sampling_id(sampling_id);
    t->add_period_ns(static_cast<uint64_t>(period_ns));
    t->add_max_latency_ns(static_cast<uint64_t>(max_latency_ns));
    // FlatBuffers does not store a field that equals its default, so passive = 0 would look the
    // same as not given. The extra set_passive mark tells the sensor that the value counts.
    if (passive_given) {
      t->add_passive(passive);
      t->add_set_passive(1);
    }
    return Built::kPayload;
  });
}

void OrvSetSampleTransformReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgSetSampleTransformReqBuilder>& payload) {
    // 64-bit sizes: the square of any 32-bit dimension fits.
    uint64_t n = dimension;
    // A missing vector takes no room. Dimension 3 with both vectors gives 9 + 3 = 12 floats, so 48
    // bytes are reserved.
    uint64_t matrix_count = matrix != nullptr ? n * n : 0;
    uint64_t offset_count = offset != nullptr ? n : 0;
    // The count is compared with the limit divided by four before it is multiplied: a dimension of
    // 2^31 without offsets gives 2^62 floats, whose byte size would wrap to 0 and pass ReserveFor.
    if (matrix_count + offset_count > FLATBUFFERS_MAX_BUFFER_SIZE / sizeof(float) ||
        !ReserveFor(payload, (matrix_count + offset_count) * sizeof(float))) {
      return Built::kNoPayload;
    }
    fb::FlatBufferBuilder& fbb = payload.Fbb();
    auto matrix_vec = OptionalVector(fbb, matrix, matrix_count);
    auto offset_vec = OptionalVector(fbb, offset, offset_count);
    OrvMsgSetSampleTransformReqBuilder* t = payload.Table();
    t->add_level(level);
    t->add_dimension(dimension);
    t->add_matrix(matrix_vec);
    t->add_offset(offset_vec);
    t->add_accuracy(accuracy);
    return Built::kPayload;
  });
}

void OrvGetSampleTransformReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgGetSampleTransformReqBuilder>& payload) {
    payload.Table()->add_level(level);
    return Built::kPayload;
  });
}

void OrvMsgUsbChargingCurrentReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgUsbChargingCurrentBuilder>& payload) {
    OrvMsgUsbChargingCurrentBuilder* t = payload.Table();
    t->add_current(current);
    t->add_charging_type(charging_type);
    t->add_charging_method(charging_method);
    return Built::kPayload;
  });
}

void OrvStartSampleInjectionReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgStartSampleInjectionReqBuilder>& payload) {
    // The request type is set together with the payload, so a request that is already finished
    // keeps the type it has.
    SetReqType(kOrvReqTypeStartSampleInjection);
    OrvMsgStartSampleInjectionReqBuilder* t = payload.Table();
    t->add_mode(static_cast<int32_t>(mode));
    t->add_time_ns(time_ns);
    t->add_start_time_ns(start_time_ns);
    t->add_queue_capacity(queue_capacity);
    t->add_power_down_sensor(power_down_sensor);
    t->add_param_4(value);
    t->add_use_low_power_mem(use_low_power_mem);
    return Built::kPayload;
  });
}

void OrvStopSampleInjectionReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgStopSampleInjectionReqBuilder>& payload) {
    SetReqType(kOrvReqTypeStopSampleInjection);
    payload.Table()->add_end_immediately(end_immediately);
    return Built::kPayload;
  });
}

void OrvSampleInjectionReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgSampleInjectionReqBuilder>& payload) {
    SetReqType(kOrvReqTypeSampleInjection);
    // Null data counts as no bytes, whatever the length says.
    uint64_t n = data != nullptr ? length : 0;
    if (!ReserveFor(payload, n)) {
      return Built::kNoPayload;
    }
    // Possibly empty, but always present.
    static constexpr uint8_t kNone = 0;
    // With n at 0 the vector needs a valid pointer but copies nothing from it, so kNone never
    // reaches the payload.
    auto samples = payload.Fbb().CreateVector(n > 0 ? data : &kNone, static_cast<size_t>(n));
    payload.Table()->add_samples(samples);
    return Built::kPayload;
  });
}

void OrvSetAutoBrightnessCurveReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgAutoBrightnessCurveSetReqBuilder>& payload) {
    fb::FlatBufferBuilder& fbb = payload.Fbb();
    // Both curves share one length, so each pointer that is not null must have len values behind
    // it. A null curve is left out while len is still sent.
    auto first = OptionalVector(fbb, curve_0, len);
    auto second = OptionalVector(fbb, curve_1, len);
    OrvMsgAutoBrightnessCurveSetReqBuilder* t = payload.Table();
    t->add_len(len);
    t->add_curve_0(first);
    t->add_curve_1(second);
    return Built::kPayload;
  });
}

void OrvInjectSampleConfigureReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgInjectSampleConfigureReqBuilder>& payload) {
    OrvMsgInjectSampleConfigureReqBuilder* t = payload.Table();
    t->add_param_0(values[0]);
    t->add_param_1(values[1]);
    t->add_param_2(values[2]);
    t->add_param_3(values[3]);
    t->add_param_4(values[4]);
    return Built::kPayload;
  });
}

// ---- Lists -----------------------------------------------------------------------------------

template <class T>
OrvErr OrvReqTableList<T>::Reserve(uint64_t count) {
  // Reserving again starts the list over. The offsets added so far are forgotten, although their
  // child tables stay in the payload's buffer. After a failure the list is as if it had never been
  // reserved.
  Free();
  if (count > FLATBUFFERS_MAX_BUFFER_SIZE / sizeof(fb::uoffset_t)) {
    ORV_LOGE("Failed to allocate a list of %llu request tables.", static_cast<unsigned long long>(count));
    return kOrvErrNoMem;
  }
  if (count > 0) {
    offsets_ = static_cast<fb::Offset<T>*>(OrvAlloc(kOrvHeapMain, count * sizeof(fb::Offset<T>)));
    if (offsets_ == nullptr) {
      ORV_LOGE("Failed to allocate a list of %llu request tables.", static_cast<unsigned long long>(count));
      return kOrvErrNoMem;
    }
  }
  capacity_ = count;
  // Set for a count of 0 too, which needs no memory; this tells an empty list from one that was
  // never asked for.
  reserved_ = true;
  return kOrvErrNone;
}

// Tested before a child table is written, so a refused element leaves nothing behind in the
// payload. With two places and two elements the answer is kOrvErrOutOfRange; with no places at all
// it is kOrvErrNotAvailable.
template <class T>
OrvErr OrvReqTableList<T>::CheckRoom() const {
  if (capacity_ == 0) {
    return kOrvErrNotAvailable;
  }
  return count_ < capacity_ ? kOrvErrNone : kOrvErrOutOfRange;
}

template <class T>
fb::Offset<fb::Vector<fb::Offset<T>>> OrvReqTableList<T>::Take(fb::FlatBufferBuilder& fbb) {
  // Copies the offsets into the payload, after which the list's own memory can go. It creates a
  // vector, so no table may be open at this point.
  auto vec = fbb.CreateVector(offsets_, static_cast<size_t>(count_));
  Free();
  return vec;
}

template <class T>
void OrvReqTableList<T>::Free() {
  OrvFree(offsets_);
  offsets_ = nullptr;
  capacity_ = 0;
  count_ = 0;
  reserved_ = false;
}

// The member functions are defined in this source file, so every element type used elsewhere needs
// a line here, or linking fails.
template class OrvReqTableList<OrvPpgLedChannel>;
template class OrvReqTableList<OrvInjectSample>;
template class OrvReqTableList<OrvMsgRegisterState>;

namespace {

// Reserves `list` unless `req` is already finished.
template <class T>
OrvErr BuildList(const OrvReq* req, OrvReqTableList<T>* list, uint64_t count) {
  // Once the request is finished its payload has been handed over, so a list begun now could not
  // be sent any more.
  return req->IsFinished() ? kOrvErrInvalidArg : list->Reserve(count);
}

// Adds the table `create(fbb)` makes when `list` has room.
template <class T, class Create>
OrvErr AddToList(OrvReqTableList<T>* list, fb::FlatBufferBuilder& fbb, Create create) {
  // An Add call after a successful Finish stops here as well: Take has emptied the list, so its
  // capacity is 0.
  OrvErr err = list->CheckRoom();
  if (err == kOrvErrNone) {
    list->Add(create(fbb));
  }
  return err;
}

}  // namespace

OrvErr OrvSetPpgLedChannelsReq::BuildChannelList(uint64_t count) { return BuildList(this, &channels_, count); }

OrvErr OrvSetPpgLedChannelsReq::AddChannel(uint32_t first, uint32_t second) {
  return AddToList(&channels_, payload_.Fbb(),
                   [&](fb::FlatBufferBuilder& fbb) { return CreateOrvPpgLedChannel(fbb, first, second); });
}

void OrvSetPpgLedChannelsReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgSetPpgLedChannelsReqBuilder>& payload) {
    // Without a list the payload has none; a list must be complete.
    bool has_list = channels_.Complete();
    // A list of three with only two channels added leaves the request unfinished, and Finish can
    // be called again after the third. A list never reserved has capacity 0, and the request goes
    // out without one.
    if (!has_list && channels_.capacity() > 0) {
      return Built::kNotYet;
    }
    auto list = has_list ? channels_.Take(payload.Fbb()) : fb::Offset<fb::Vector<fb::Offset<OrvPpgLedChannel>>>();
    OrvMsgSetPpgLedChannelsReqBuilder* t = payload.Table();
    t->add_param_0(value);
    t->add_led_channels(list);
    return Built::kPayload;
  });
}

OrvErr OrvInjectSampleReq::BuildSampleList(OrvMsgSensorType type, uint32_t value, uint64_t count) {
  OrvErr err = BuildList(this, &samples_, count);
  // The type and value are kept only when the list was reserved; Finish reads them from the
  // members.
  if (err == kOrvErrNone) {
    sensor_type_ = type;
    value_ = value;
  }
  return err;
}

OrvErr OrvInjectSampleReq::AddSample(uint64_t time_ns, const float* values, uint64_t value_count) {
  // Null is accepted with a count of 0, and the sample then has no value vector.
  if (values == nullptr && value_count > 0) {
    return kOrvErrInvalidArg;
  }
  return AddToList(&samples_, payload_.Fbb(), [&](fb::FlatBufferBuilder& fbb) {
    // The values are written first, because the sample's table refers to them and no vector can be
    // created inside an open table.
    auto vec = OptionalVector(fbb, values, static_cast<size_t>(value_count));
    // The 64-bit time travels as its low and high halves: 4,294,967,298 ns is sent as 2 and 1.
    return CreateOrvInjectSample(fbb, static_cast<uint32_t>(time_ns), static_cast<uint32_t>(time_ns >> 32), vec);
  });
}

void OrvInjectSampleReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgInjectSampleReqBuilder>& payload) {
    // Unlike the LED channels, the samples are required: with no list, or one of length 0, the
    // request stays unfinished.
    if (samples_.capacity() == 0 || !samples_.Complete()) {
      return Built::kNotYet;
    }
    auto list = samples_.Take(payload.Fbb());
    OrvMsgInjectSampleReqBuilder* t = payload.Table();
    t->add_sensor_type(sensor_type_);
    t->add_param_1(value_);
    t->add_sample_list(list);
    return Built::kPayload;
  });
}

OrvErr OrvRegisterWriteReq::BuildRegisterList(uint64_t count) { return BuildList(this, &registers_, count); }

OrvErr OrvRegisterWriteReq::AddRegister(uint32_t first, uint32_t second, uint32_t third) {
  return AddToList(&registers_, payload_.Fbb(),
                   [&](fb::FlatBufferBuilder& fbb) { return CreateOrvMsgRegisterState(fbb, first, second, third); });
}

void OrvRegisterWriteReq::Finish() {
  FinishWithPayload(this, &payload_, [this](OrvFbb<OrvMsgRegisterWriteReqBuilder>& payload) {
    // The register list is required too: Finish has no effect until as many registers have been
    // added as BuildRegisterList announced.
    if (registers_.capacity() == 0 || !registers_.Complete()) {
      return Built::kNotYet;
    }
    // Kept as a step of its own, so that the vector is complete before Table() opens the main
    // table.
    auto list = registers_.Take(payload.Fbb());
    payload.Table()->add_registers(list);
    return Built::kPayload;
  });
}

}  // namespace orv
