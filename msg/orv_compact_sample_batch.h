// The compact sample batch: the data of an envelope of kind 9, a plain little-endian record
// list rather than a FlatBuffers buffer.
//
//   offset 0   u32 version (1)
//   offset 4   u32 client id
//   offset 8   u32 sampling id
//   offset 12  u32 bits 0-15 sensor type, bits 16-25 sample count, bits 26-31 values per sample
//   offset 16  count records of a u64 (bits 0-59 timestamp ns, bits 60-63 accuracy) followed by
//              `values` f32; record i starts at 16 + i * (8 + 4 * values), so its u64 may be
//              only 4-byte aligned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "msg/orv_sample_event.h"

namespace orv {

// Any thread: it keeps no state.
class OrvCompactSampleBatchMsg {
 public:
  static constexpr uint32_t kVersion = 1;
  static constexpr size_t kHeaderSize = 16;
  // The header word at offset 12.
  static constexpr uint32_t kTypeMask = 0xFFFF;
  static constexpr int kCountShift = 16;
  static constexpr uint32_t kCountMask = 0x3FF;
  static constexpr int kValuesShift = 26;
  // A record's first word.
  static constexpr uint64_t kTimestampMask = (uint64_t{1} << 60) - 1;
  static constexpr int kAccuracyShift = 60;

  // Converts a sensor-core timestamp to Android time; non-zero when it cannot (no clock
  // synchronisation yet), and the sample then keeps its sensor timestamp.
  using TimeConvertFn = OrvErr (*)(uint64_t sensor_ns, uint64_t* android_ns);

  // Exactly the bytes a batch of `count` samples of `values` values takes.
  static constexpr size_t Size(uint32_t values, uint32_t count) {
    return kHeaderSize + static_cast<size_t>(count) * (8 + 4 * static_cast<size_t>(values));
  }

  // Writes `batch` into `buffer`. `to_android_time` is null for sensor timestamps.
  // kOrvErrInvalidArg when the batch has more than 16 values per sample or more than 21 samples,
  // kOrvErrTooSmall when `size` is smaller than Size() of the batch; nothing is written then.
  static OrvErr Write(const OrvSampleEventBatch& batch, uint32_t sensor_type, uint32_t client_id, uint32_t sampling_id,
                      TimeConvertFn to_android_time, uint8_t* buffer, size_t size);
};

}  // namespace orv
