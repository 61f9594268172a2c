// One sample, and the batch of samples a reporter hands to a channel.
#pragma once

#include <cstdint>

namespace orv {

// Accuracy code of a sample; only its low 4 bits travel in compact sample batches.
using OrvSampleAccuracy = uint32_t;

constexpr uint32_t kOrvSampleEventMaxValues = 16;
constexpr uint32_t kOrvSampleEventBatchMaxSamples = 21;

struct OrvSampleEvent {
  float values[kOrvSampleEventMaxValues];
  uint32_t value_count;  // 0 to 16
  uint64_t timestamp_ns;
  OrvSampleAccuracy accuracy;
};
static_assert(sizeof(OrvSampleEvent) == 88, "one sample is 88 bytes");

struct OrvSampleEventBatch {
  uint32_t values_per_sample;
  uint32_t sample_count;  // 0 to 21
  OrvSampleEvent samples[kOrvSampleEventBatchMaxSamples];
};
static_assert(sizeof(OrvSampleEventBatch) == 1856, "a batch fills one 1856-byte pool block");

}  // namespace orv
