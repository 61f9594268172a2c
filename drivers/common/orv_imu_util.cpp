#include "drivers/common/orv_imu_util.h"

namespace orv {

void OrvImuWordsToSi(const uint8_t* words, float scale, float* out, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const auto raw = static_cast<int16_t>(static_cast<uint16_t>(words[2 * i] | words[2 * i + 1] << 8));
    out[i] = scale * static_cast<float>(raw);
  }
}

const OrvImuOdrRow* OrvImuSelectOdr(const OrvImuOdrRow* table, size_t rows, int64_t period_ns) {
  for (size_t i = 0; i < rows; i++) {
    if (period_ns >= static_cast<int64_t>(table[i].period_ns)) {
      return &table[i];
    }
  }
  return nullptr;
}

void OrvImuFrameTimes(uint64_t drain_ns, uint64_t period_ns, uint64_t last_ns, size_t count, uint64_t* out) {
  if (count == 0) {
    return;
  }
  const uint64_t span = period_ns * (count - 1);
  if (period_ns != 0 && drain_ns >= span && drain_ns - span > last_ns) {
    for (size_t i = 0; i < count; i++) {
      out[i] = drain_ns - period_ns * (count - 1 - i);
    }
    return;
  }
  const uint64_t step = drain_ns > last_ns ? (drain_ns - last_ns) / count : 0;
  for (size_t i = 0; i < count; i++) {
    out[i] = step != 0 ? last_ns + step * (i + 1) : last_ns + i + 1;
  }
  if (step != 0) {
    out[count - 1] = drain_ns;
  }
}

}  // namespace orv
