#include "sensor/orv_sensor_sample_report.h"

#include <cstring>

#include "core/orv_log.h"
#include "msg/orv_compact_sample_batch.h"

namespace orv {
namespace {

using Batch = OrvCompactSampleBatchMsg;

// Little-endian words at any alignment: with an odd number of values a record's u64 is only
// 4-byte aligned.
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

uint32_t PackedWord(const uint8_t* data) { return Get32(data + 12); }

uint32_t SampleCount(const uint8_t* data) { return PackedWord(data) >> Batch::kCountShift & Batch::kCountMask; }

uint32_t ValueCount(const uint8_t* data) { return PackedWord(data) >> Batch::kValuesShift; }

}  // namespace

refcount::reffed_ptr<OrvSensorSampleReport> CreateSensorSampleReport(const OrvTransportMsgEvent* event, OrvErr* err) {
  OrvErr result = kOrvErrNone;
  refcount::reffed_ptr<OrvSensorSampleReport> report;
  if (event == nullptr) {
    result = kOrvErrInvalidArg;
  } else if (event->event() != nullptr || event->data() == nullptr || event->size() < 4 ||
             Get32(event->data()) != Batch::kVersion) {
    result = kOrvErrUnsupported;
  } else {
    const uint8_t* data = event->data();
    size_t size = event->size();
    // The bytes come from a peer: every record the header announces must be there, and must fit
    // a sample event.
    if (size < Batch::kHeaderSize || ValueCount(data) > kOrvSampleEventMaxValues ||
        size < Batch::Size(ValueCount(data), SampleCount(data))) {
      ORV_LOGE("Malformed compact sample batch of %zu bytes.", size);
      result = kOrvErrInvalidData;
    } else {
      report.reset(new (GetOrvHeap(data)) OrvCompactSensorSampleReport(data), refcount::kAdoptRef);
      if (!report) {
        result = kOrvErrNoMem;
      }
    }
  }
  if (err != nullptr) {
    *err = result;
  }
  return report;
}

uint32_t OrvCompactSensorSampleReport::GetClientId() const { return Get32(data_ + 4); }

uint32_t OrvCompactSensorSampleReport::GetSamplingId() const { return Get32(data_ + 8); }

OrvSensorType OrvCompactSensorSampleReport::GetSensorType() const { return PackedWord(data_) & Batch::kTypeMask; }

int OrvCompactSensorSampleReport::GetSampleCount() const { return static_cast<int>(SampleCount(data_)); }

uint32_t OrvCompactSensorSampleReport::ValuesPerSample() const { return ValueCount(data_); }

const uint8_t* OrvCompactSensorSampleReport::Record(int index) const {
  if (index < 0 || index >= GetSampleCount()) {
    ORV_LOGE("No sample at index %d.", index);
    return nullptr;
  }
  // Within the bytes: the count and the value count were checked against the size at creation.
  return data_ + Batch::Size(ValuesPerSample(), static_cast<uint32_t>(index));
}

OrvErr OrvCompactSensorSampleReport::GetSample(int index, OrvSampleEvent* event) const {
  const uint8_t* record = Record(index);
  if (record == nullptr) {
    return kOrvErrOutOfRange;
  }
  uint64_t word = Get64(record);
  event->timestamp_ns = word & Batch::kTimestampMask;
  event->accuracy = static_cast<OrvSampleAccuracy>(word >> Batch::kAccuracyShift);
  event->value_count = ValuesPerSample();
  for (uint32_t v = 0; v < event->value_count; ++v) {
    uint32_t bits = Get32(record + 8 + 4 * v);
    std::memcpy(&event->values[v], &bits, sizeof(bits));
  }
  return kOrvErrNone;
}

OrvErr OrvCompactSensorSampleReport::GetSampleTime(int index, uint64_t& time_ns) const {
  const uint8_t* record = Record(index);
  if (record == nullptr) {
    return kOrvErrOutOfRange;
  }
  time_ns = Get64(record) & Batch::kTimestampMask;
  return kOrvErrNone;
}

}  // namespace orv
