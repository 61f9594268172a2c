// The worker load voter's settings, read from its registry node.
#include <cstdint>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_mips.h"
#include "registry/orv_registry_node.h"

namespace orv {

namespace {

// 0 and `*value` set when the property parses; 7 when it is absent (silently); otherwise the
// parse error, logged.
template <class T>
OrvErr ReadMipsSetting(OrvRegistryNode const* node, char const* prop, T* value) {
  OrvErr err = node->GetPropValue(prop, value);
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    ORV_LOGE("Failed to parse MIPS voter property '%s'.", prop);
  }
  return err;
}

}  // namespace

// A null node counts as success and changes nothing. Each property is handled on its own: one that
// is absent or does not parse leaves its field at the value it had, and the ones after it are
// still read.
OrvErr OrvWorkerMipsVoter::UpdateMipsSettingsFromRegistry(OrvRegistryNode* node) {
  if (node == nullptr) {
    return kOrvErrNone;
  }
  unsigned int mips = 0;
  if (ReadMipsSetting(node, kMipsPerWorkerPropName, &mips) == kOrvErrNone) {
    mips_per_worker_ = mips;
    ORV_LOGD("Set MIPS voter %s to %u", kMipsPerWorkerPropName, mips);
  }
  struct Watermark {
    char const* prop;
    char const* what;
    uint8_t* field;
  };
  // Pairs each property with the field it fills, so one loop serves all three. `what` is only the
  // word put into the log line and is empty for the plain watermark.
  Watermark const watermarks[] = {
      {kWorkLoadWatermarkPropName, "", &workload_watermark_},
      {kWorkLoadHighWatermarkPropName, "high ", &workload_high_watermark_},
      {kWorkLoadLowWatermarkPropName, "low ", &workload_low_watermark_},
  };
  for (Watermark const& w : watermarks) {
    unsigned char value = 0;
    if (ReadMipsSetting(node, w.prop, &value) == kOrvErrNone) {
      *w.field = value;
      ORV_LOGD("Set workload %swatermark %s to %d", w.what, w.prop, value);
    }
  }
  unsigned int threshold_ms = 0;
  OrvErr err = ReadMipsSetting(node, kExecutionTimeThresholdMsPropName, &threshold_ms);
  if (err == kOrvErrNone) {
    // Widened to 64 bits before the multiplication, since 32 bits would overflow from 4295 ms on.
    // A setting of 5 becomes 5,000,000 ns and is then stored in ticks.
    execution_time_threshold_ticks_ = OrvNsToTicks(uint64_t{threshold_ms} * 1'000'000);
    ORV_LOGD("Set execution time threshold %s to %u", kExecutionTimeThresholdMsPropName, threshold_ms);
  }
  // An absent threshold is a normal configuration, so it is reported as success.
  return err == kOrvErrNotFound ? kOrvErrNone : err;
}

}  // namespace orv
