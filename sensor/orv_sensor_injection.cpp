// Sample injection: requests 800 (start), 801 (stop), 802 (inject), 803 (status) and 804
// (repeat) on the request worker, and the injection timer on the sampling worker.
#include "sensor/orv_sensor_injection.h"

#include <endian.h>

#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "msg/orv_compact_sample_batch.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor.h"

namespace orv {

namespace {

using Batch = OrvCompactSampleBatchMsg;

// Little-endian words at any alignment: with an odd number of values a record's u64 is only
// 4-byte aligned.
uint32_t GetLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return le32toh(v);
}

uint64_t GetLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return le64toh(v);
}

// The one answer of an injection request, with `result` in its error slot. A handler that has
// answered returns 0, so the server manager adds no error response; an answer that cannot be sent
// is the client's timeout.
template <class Builder = OrvMsgStopSampleInjectionRespBuilder>
void SendInjectionResp(OrvSensor* sensor, OrvServerReq* req, OrvReqType type, OrvErr result,
                       OrvFbb<Builder>* payload = nullptr) {
  OrvServerResp resp;
  resp.SetRespType(type);
  resp.SetErr(result);
  OrvErr err = payload != nullptr ? resp.SetPayload(payload) : kOrvErrNone;
  if (err == kOrvErrNone) {
    err = sensor->SendResp(req, &resp);
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to answer injection request %u of %s with error %u.", type, sensor->name(), err);
  }
}

}  // namespace

OrvErr OrvStartInjectionTiming(int32_t mode, uint64_t time_value_ns, uint64_t start_time_ns, uint64_t now_ns,
                               OrvInjectionTiming* timing, bool* report_time) {
  *report_time = false;
  switch (mode) {
    case kOrvInjectionModeNow:
    case kOrvInjectionModeFollow:
    case kOrvInjectionModeRecorded:
      return kOrvErrNone;
    case kOrvInjectionModeAnchored:
      timing->time_offset_ns = time_value_ns;
      timing->start_time_ns = start_time_ns != 0 ? start_time_ns : now_ns;
      *report_time = true;
      return kOrvErrNone;
    case kOrvInjectionModeShifted:
      timing->start_time_ns = start_time_ns != 0 ? start_time_ns : now_ns;
      timing->time_offset_ns = timing->start_time_ns - time_value_ns;
      *report_time = true;
      return kOrvErrNone;
    case kOrvInjectionModePreload:
      ORV_LOGE("Preload mode not implemented!");
      return kOrvErrUnsupported;
    case kOrvInjectionModeRepeat:
      timing->repeat_period_ns = time_value_ns;
      // 0: the start of the replay.
      timing->start_time_ns = start_time_ns;
      timing->repeat_count = 0;
      return kOrvErrNone;
    default:
      ORV_LOGE("Invalid injection mode type!");
      return kOrvErrInvalidData;
  }
}

uint64_t OrvInjectedTimestamp(int32_t mode, uint64_t recorded_ns, uint64_t now_ns, OrvInjectionTiming* timing) {
  switch (mode) {
    case kOrvInjectionModeNow:
      return now_ns;
    case kOrvInjectionModeFollow:
      if (timing->first_sample_pending) {
        timing->first_sample_pending = false;
        timing->time_offset_ns = now_ns - recorded_ns;
      }
      return recorded_ns + timing->time_offset_ns;
    case kOrvInjectionModeAnchored:
      if (timing->first_sample_pending) {
        timing->first_sample_pending = false;
        // From here on the offset takes a record from its recorded time to its place after the
        // anchor, start time + time value, where the first record goes.
        timing->time_offset_ns = timing->start_time_ns + timing->time_offset_ns - recorded_ns;
      }
      return recorded_ns + timing->time_offset_ns;
    case kOrvInjectionModeShifted:
      return recorded_ns + timing->time_offset_ns;
    default:
      return recorded_ns;
  }
}

OrvErr OrvStartInjectionRepeat(uint64_t first_ns, uint64_t last_ns, uint64_t count, bool in_order, uint64_t now_ns,
                               OrvInjectionTiming* timing) {
  if (!in_order || count == 0) {
    return kOrvErrInvalidData;
  }
  uint64_t period = timing->repeat_period_ns;
  if (period == 0) {
    period = count >= 2 ? (last_ns - first_ns) / (count - 1) : kOrvInjectionSingleSamplePeriodNs;
  }
  // Samples that take no time at all would replay without end in one go.
  if (period == 0) {
    return kOrvErrInvalidData;
  }
  if (timing->start_time_ns == 0) {
    timing->start_time_ns = now_ns;
  }
  timing->time_offset_ns = timing->start_time_ns - first_ns;
  timing->repeat_period_ns = period;
  return kOrvErrNone;
}

void OrvEndInjectionRepeatPass(uint64_t reported_ns, uint64_t first_ns, OrvInjectionTiming* timing) {
  timing->time_offset_ns = reported_ns - first_ns + timing->repeat_period_ns;
}

OrvErr OrvInjectedBatch::Read(const uint8_t* data, size_t size, OrvInjectedBatch* out) {
  if (data == nullptr || size < kHeadSize) {
    return kOrvErrInvalidData;
  }
  uint32_t word = GetLe32(data + 12);
  uint32_t count = word >> Batch::kCountShift & Batch::kCountMask;
  uint32_t dim = word >> Batch::kValuesShift;
  if (dim > kOrvSampleEventMaxValues) {
    return kOrvErrTooBig;
  }
  // At most 1023 records of 72 bytes: no overflow.
  if (size < Batch::Size(dim, count)) {
    return kOrvErrInvalidData;
  }
  out->records = data + kHeadSize;
  out->count = count;
  out->dim = dim;
  return kOrvErrNone;
}

void OrvInjectedBatch::Get(uint32_t index, OrvSampleEvent* out) const {
  // Records start 16 bytes into the batch.
  const uint8_t* record = records + (Batch::Size(dim, index) - kHeadSize);
  uint64_t stamp = GetLe64(record);
  *out = {};
  out->timestamp_ns = stamp & Batch::kTimestampMask;
  out->accuracy = static_cast<OrvSampleAccuracy>(stamp >> Batch::kAccuracyShift);
  out->value_count = dim;
  for (uint32_t v = 0; v < dim; ++v) {
    uint32_t bits = GetLe32(record + 8 + 4 * v);
    std::memcpy(&out->values[v], &bits, sizeof(bits));
  }
}

// --- the sensor's side ---

OrvErr OrvSensor::StartDataInjection(bool power_down_sensor) {
  return power_down_sensor ? kOrvErrUnsupported : kOrvErrNone;
}

OrvErr OrvSensor::StopDataInjection(OrvServerReq* /*req*/) { return kOrvErrNone; }

OrvErr OrvSensor::ProcessStartDataInjectionReq(OrvServerReq* req) {
  if (injection_active_) {
    ORV_LOGE("Data injection already active for this sensor.");
    return kOrvErrExists;
  }
  OrvMsgStartSampleInjectionReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get start data injection request.");
    return err;
  }
  // The low 32 bits of the peer's capacity; the bytes they take are counted in 64.
  uint32_t capacity = static_cast<uint32_t>(msg->queue_capacity());
  if (capacity == 0) {
    capacity = GetCDDMinSampleFifoEventCap();
  }
  if (capacity == 0) {
    ORV_LOGE("Failed to allocate sample queue.");
    return kOrvErrInvalidArg;
  }
  uint32_t max_capacity = OrvInjectionQueueMaxCapacity(GetCDDMinSampleFifoEventCap());
  if (capacity > max_capacity) {
    ORV_LOGE("Sample queue capacity %u exceeds the limit of %u samples.", static_cast<unsigned>(capacity),
             static_cast<unsigned>(max_capacity));
    return kOrvErrInvalidArg;
  }
  err = injection_queue_.Create(capacity, msg->use_low_power_mem() ? kOrvHeapLowPower : kOrvHeapMain);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to allocate sample queue.");
    return err;
  }
  uint64_t now = OrvGetCurrentTimeNs();
  injection_mode_ = msg->mode();
  injection_timing_ = {};
  bool report_time = false;
  err = OrvStartInjectionTiming(injection_mode_, msg->time_ns(), msg->start_time_ns(), now, &injection_timing_,
                                &report_time);
  // A refused mode never reaches the hardware.
  if (err == kOrvErrNone) {
    err = StartDataInjection(msg->power_down_sensor());
    if (err != kOrvErrNone) {
      ORV_LOGE("Sensor %s returned error %d on start injection", name(), static_cast<int>(err));
    }
  }
  if (err != kOrvErrNone) {
    injection_queue_.Release();
    injection_mode_ = kOrvInjectionModeNow;
    injection_timing_ = {};
    return err;
  }
  injection_active_ = true;
  injection_timing_.first_sample_pending = true;
  // Injected samples reach every reporter as they were recorded; the stop request gives each its
  // own level back.
  for (OrvSampleReporter* r = reporters_; r != nullptr; r = r->ReporterLinks::next_) {
    r->set_transform_level(-1);
  }
  OrvFbb<OrvMsgStartSampleInjectionRespBuilder> payload;
  if (report_time) {
    payload.Table()->add_time_data(now);
  }
  SendInjectionResp(this, req, kOrvReqTypeStartSampleInjection, kOrvErrNone, &payload);
  return kOrvErrNone;
}

OrvErr OrvSensor::ProcessStopDataInjectionReq(OrvServerReq* req) {
  OrvErr result = StopDataInjection(req);
  ORV_LOGD("Stopping injection for %s. Dropped=%u Delivered=%u", name(), static_cast<unsigned>(injected_dropped_),
           static_cast<unsigned>(injected_delivered_));
  for (OrvSampleReporter* r = reporters_; r != nullptr; r = r->ReporterLinks::next_) {
    // A reporter's level comes from its start request alone.
    r->set_transform_level(r->start_msg() != nullptr ? static_cast<int32_t>(r->start_msg()->transform_level())
                                                     : static_cast<int32_t>(OrvSampleReporter::kDefaultTransformLevel));
  }
  injection_active_ = false;
  injection_mode_ = kOrvInjectionModeNow;
  injection_timing_ = {};
  injected_dropped_ = 0;
  injected_delivered_ = 0;
  injection_timer_.Drop();
  injection_queue_.Release();
  OrvFbb<OrvMsgStopSampleInjectionRespBuilder> payload;
  SendInjectionResp(this, req, kOrvReqTypeStopSampleInjection, result, &payload);
  return kOrvErrNone;
}

OrvErr OrvSensor::ProcessDataInjectionReq(OrvServerReq* req) {
  OrvErr result = kOrvErrInvalidData;
  if (injection_active_) {
    OrvMsgSampleInjectionReq const* msg = nullptr;
    result = OrvServerReqGetMsg(req, &msg);
    if (result != kOrvErrNone) {
      ORV_LOGE("Failed to get data injection request.");
    } else {
      result = InjectSamples(msg);
    }
  }
  OrvFbb<OrvMsgSampleInjectionRespBuilder> payload;
  SendInjectionResp(this, req, kOrvReqTypeSampleInjection, result, &payload);
  return kOrvErrNone;
}

OrvErr OrvSensor::InjectSamples(const OrvMsgSampleInjectionReq* msg) {
  if (msg->samples() == nullptr) {
    ORV_LOGE("Injected data was null.");
    return kOrvErrInvalidArg;
  }
  OrvInjectedBatch batch;
  OrvErr err = OrvInjectedBatch::Read(msg->samples()->data(), msg->samples()->size(), &batch);
  if (err != kOrvErrNone) {
    return err;
  }
  if (OrvInjectionModeUsesQueue(injection_mode_) && injection_queue_.free_room() < batch.count) {
    ORV_LOGE("Not enough space for provided samples.");
    return kOrvErrTooBig;
  }
  for (uint32_t i = 0; i < batch.count; ++i) {
    OrvSampleEvent event;
    batch.Get(i, &event);
    uint64_t now = OrvGetCurrentTimeNs();
    event.timestamp_ns = OrvInjectedTimestamp(injection_mode_, event.timestamp_ns, now, &injection_timing_);
    if (injection_mode_ != kOrvInjectionModeRepeat && check_timestamps_ && has_last_sample_ &&
        last_sample_.timestamp_ns >= event.timestamp_ns) {
      injected_dropped_++;
      ORV_LOGW("S %d dropped injected sample ts %lu ns. Last valid ts = %lu ns.", static_cast<int>(sensor_type_),
               static_cast<unsigned long>(event.timestamp_ns), static_cast<unsigned long>(last_sample_.timestamp_ns));
      continue;
    }
    if (injection_mode_ == kOrvInjectionModeRepeat) {
      err = injection_queue_.Push(event);
    } else if (OrvInjectionModeQueues(injection_mode_)) {
      int64_t delay = OrvInjectionDelayNs(event.timestamp_ns, now);
      if (delay > 0 || !injection_queue_.empty()) {
        // The timer runs while anything is queued; one that could not be armed before (the
        // slot is empty then) is armed for the queue's head now. Armed before the sample joins,
        // so that a sample refused here is never delivered later.
        if (injection_queue_.empty() || !injection_timer_.timer) {
          OrvSampleEvent head = event;
          (void)injection_queue_.Peek(0, &head);  // an empty queue leaves this sample the head
          int64_t head_delay = OrvInjectionDelayNs(head.timestamp_ns, now);
          err = ArmInjectionTimer(head_delay > 0 ? static_cast<uint64_t>(head_delay) : 1);
        }
        if (err == kOrvErrNone) {
          err = injection_queue_.Push(event);
        }
      } else {
        err = ProcessSampleEvent(event.values, event.value_count, event.timestamp_ns, event.accuracy, true);
      }
    } else {
      err = ProcessSampleEvent(event.values, event.value_count, event.timestamp_ns, event.accuracy, true);
    }
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to process injected event.");
      injected_dropped_ += batch.count - i;
      return err;
    }
  }
  return kOrvErrNone;
}

OrvErr OrvSensor::ArmInjectionTimer(uint64_t delay_ns) {
  return OrvTimer::AddTimer(OrvChrono::FromNs(delay_ns), OrvTimer::kOneShot, sampling_worker_.get(),
                            &OrvSensor::InjectedSampleTimerCallback, this, &injection_timer_.timer, kOrvHeapLowPower);
}

void OrvSensor::InjectedSampleTimerCallback(void* sensor) {
  static_cast<OrvSensor*>(sensor)->InjectedSampleTimerCallback();
}

void OrvSensor::InjectedSampleTimerCallback() {
  uint64_t n = injection_queue_.size();
  if (n == 0) {
    return;
  }
  bool repeat = injection_mode_ == kOrvInjectionModeRepeat;
  // A replay hands out at most one whole pass per expiry, so that requests get their turn.
  for (uint64_t released = 0;; ++released) {
    OrvSampleEvent event;
    uint64_t index = repeat ? injection_timing_.repeat_count % n : 0;
    if (injection_queue_.Peek(index, &event) != kOrvErrNone) {
      return;
    }
    if (repeat) {
      event.timestamp_ns += injection_timing_.time_offset_ns;
    }
    int64_t delay = OrvInjectionDelayNs(event.timestamp_ns, OrvGetCurrentTimeNs());
    if (delay <= 0 && released == n) {
      delay = 1;
    }
    if (delay > 0) {
      if (ArmInjectionTimer(static_cast<uint64_t>(delay)) != kOrvErrNone) {
        ORV_LOGE("Failed to start inject sample timer.");
      }
      return;
    }
    if (ProcessSampleEvent(event.values, event.value_count, event.timestamp_ns, event.accuracy, true) != kOrvErrNone) {
      ORV_LOGE("Failed to report injected sample.");
    }
    if (!repeat) {
      (void)injection_queue_.Pop(&event);  // the sample just peeked is there
    } else if (++injection_timing_.repeat_count % n == 0) {
      OrvSampleEvent first;
      (void)injection_queue_.Peek(0, &first);  // the queue holds n samples
      OrvEndInjectionRepeatPass(event.timestamp_ns, first.timestamp_ns, &injection_timing_);
    }
    if (injection_queue_.empty()) {
      return;
    }
  }
}

OrvErr OrvSensor::ProcessDataInjectionStatusReq(OrvServerReq* req) {
  OrvFbb<OrvMsgSampleInjectionStatusRespBuilder> payload;
  OrvMsgSampleInjectionStatusRespBuilder* status = payload.Table();
  status->add_active(injection_active_);
  if (injection_active_ && injection_queue_.exists()) {
    status->add_free_samples(injection_queue_.free_room());
  }
  SendInjectionResp(this, req, kOrvReqTypeSampleInjectionStatus, kOrvErrNone, &payload);
  return kOrvErrNone;
}

OrvErr OrvSensor::ProcessDataInjectionRepeatedReq(OrvServerReq* req) {
  OrvErr result = kOrvErrInvalidData;
  uint64_t n = injection_queue_.size();
  if (injection_active_ && injection_mode_ == kOrvInjectionModeRepeat && injection_timing_.repeat_count == 0 &&
      n != 0) {
    OrvSampleEvent first;
    OrvSampleEvent last;
    (void)injection_queue_.Peek(0, &first);  // n samples are queued
    last = first;
    bool in_order = true;
    for (uint64_t i = 1; i < n; ++i) {
      OrvSampleEvent next;
      (void)injection_queue_.Peek(i, &next);
      in_order = in_order && next.timestamp_ns >= last.timestamp_ns;
      last = next;
    }
    result = OrvStartInjectionRepeat(first.timestamp_ns, last.timestamp_ns, n, in_order, OrvGetCurrentTimeNs(),
                                     &injection_timing_);
    if (result != kOrvErrNone) {
      ORV_LOGE("Injected samples of %s cannot be replayed: they go back in time or take none.", name());
    } else {
      result = ArmInjectionTimer(1);
    }
  }
  SendInjectionResp(this, req, kOrvReqTypeSampleInjectionRepeated, result);
  return kOrvErrNone;
}

}  // namespace orv
