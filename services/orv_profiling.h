// The profiling test's micro-benchmarks: 40 primitive operations of the runtime, each run in a
// fixed pattern of repetitions and reported with its average time per call.
#pragma once

#include <cstdint>

#include "core/orv_heap.h"
#include "core/orv_string.h"
#include "core/orv_vector.h"

namespace orv::test {

// One result entry: "<name> (inner rep: %u, outer rep: %u)", a reserved 0 and the average.
struct OrvProfilingResult {
  OrvString name;
  uint64_t reserved = 0;
  uint64_t average_ns = 0;
};

using OrvProfilingResults = OrvVector<OrvProfilingResult, kOrvHeapMain>;

// A measured operation. Not locked: one thread at a time. Both counts stay below 256.
class ProfilingTarget : public OrvBase {
 public:
  ProfilingTarget(const char* name, uint32_t inner, uint32_t outer) : inner_(inner), outer_(outer) {
    // A target without its name still measures; its entry then carries only the suffix.
    (void)name_.assign(name);
  }
  virtual ~ProfilingTarget() = default;
  virtual void Setup() {}
  virtual void RoutineUnderTest(uint32_t index) = 0;
  virtual void Cleanup() {}

  // Runs the pattern: outer × (Setup, the timed inner loop, Cleanup).
  OrvProfilingResult Profile();

 private:
  OrvString name_;
  uint32_t inner_;
  uint32_t outer_;
};

// Measures the 40 targets into `results` (which starts empty), in table order; it stays empty
// without memory for the list.
void RunProfilingTest(OrvProfilingResults* results);

// The number of targets RunProfilingTest measures.
inline constexpr uint32_t kProfilingTargetCount = 40;

}  // namespace orv::test
