/*
 * Packs a batch of sensor samples into one compact byte message. Write checks the limits and the
 * buffer, writes a fixed header, then one record per sample holding time, accuracy and values.
 * Put32 and Put64 store numbers byte by byte, so the layout does not depend on the host's byte
 * order.
 */
#include "msg/orv_compact_sample_batch.h"

#include <cstring>

#include "core/orv_log.h"

namespace orv {
namespace {

// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

OrvErr OrvCompactSampleBatchMsg::Write(const OrvSampleEventBatch& batch, uint32_t sensor_type, uint32_t client_id,
                                       uint32_t sampling_id, TimeConvertFn to_android_time, uint8_t* buffer,
                                       size_t size) {
  const uint32_t values = batch.values_per_sample;
  const uint32_t count = batch.sample_count;
  // Checked before the sizes are computed and the counts packed into the header.
  if (values > kOrvSampleEventMaxValues || count > kOrvSampleEventBatchMaxSamples) {
    ORV_LOGE("Sample batch of %u samples of %u values exceeds the compact batch limits.", count, values);
    return kOrvErrInvalidArg;
  }
  if (buffer == nullptr || size < Size(values, count)) {
    ORV_LOGE("Compact sample batch needs %zu bytes, buffer has %zu.", Size(values, count), size);
    return kOrvErrTooSmall;
  }
  Put32(buffer, kVersion);
  Put32(buffer + 4, client_id);
  Put32(buffer + 8, sampling_id);
  Put32(buffer + 12, values << kValuesShift | (count & kCountMask) << kCountShift | (sensor_type & kTypeMask));
  uint8_t* record = buffer + kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    const OrvSampleEvent& sample = batch.samples[i];
    uint64_t ts = sample.timestamp_ns;
    uint64_t android_ns = 0;
    // Without a converter, or when it fails, the sample keeps its original timestamp.
    if (to_android_time != nullptr && to_android_time(ts, &android_ns) == kOrvErrNone) {
      ts = android_ns;
    }
    // Accuracy is cut to 4 bits and widened before the shift, so it shares the 64-bit word with
    // the masked time.
    Put64(record, (ts & kTimestampMask) | static_cast<uint64_t>(sample.accuracy & 0xF) << kAccuracyShift);
    for (uint32_t v = 0; v < values; ++v) {
      uint32_t bits;
      std::memcpy(&bits, &sample.values[v], sizeof(bits));
      Put32(record + 8 + 4 * v, bits);
    }
    record += 8 + 4 * values;
  }
  return kOrvErrNone;
}

}  // namespace orv
