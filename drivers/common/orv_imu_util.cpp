/*
 * Helpers for an inertial sensor's sample path: they build the calibration path, read detector
 * settings, convert raw words, choose a data rate and date the frames of a FIFO drain. They keep
 * no state between calls, so a caller passes in what must carry over, such as the last timestamp
 * delivered.
 */
#include "drivers/common/orv_imu_util.h"

#include "core/orv_log.h"
#include "core/orv_string.h"
#include "registry/orv_registry_mgr.h"
#include "sensor/orv_sensor.h"

namespace orv {

OrvErr OrvImuFacCalPath(const OrvRegistryNode* node, const char* log_prefix, OrvString* path) {
  // Built in place: if the node's own path cannot be fetched, `path` is left holding the prefix
  // alone.
  OrvErr err = path->assign(OrvSensor::kFacCalPathPrefix);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to assign fac_cal_node_path. (%d)", log_prefix, static_cast<int>(err));
    return err;
  }
  OrvString node_path;
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  err = registry != nullptr ? registry->GetNodePath(node, &node_path) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to get device registry node path. (%d)", log_prefix, static_cast<int>(err));
    return err;
  }
  err = path->appendf("%s", node_path.c_str());
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to append fac_cal_node_path. (%d)", log_prefix, static_cast<int>(err));
  }
  return err;
}

OrvErr OrvImuReadFakeMotionRequest(const OrvRegistryNode* node, OrvImuFakeMotionRequest* out) {
  int values[2] = {};
  OrvErr err = node->GetPropArray("fake_motion_detect", 2, values);
  if (err != kOrvErrNone) {
    return err;
  }
  *out = {values[0] > 0 ? static_cast<uint32_t>(values[0]) : 0, values[1] != 0, values[0]};
  // `out` is filled even for a refused request: {-5, 1} gives seconds 0, periodic true and
  // asked_seconds -5, so the caller can report what was asked.
  return values[0] < 0 ? kOrvErrInvalidData : kOrvErrNone;
}

OrvErr OrvImuReadSuppress(const OrvRegistryNode* node, bool* suppress) {
  unsigned char value = 0;
  OrvErr err = node->GetPropValue("suppress", &value);
  // On an error `*suppress` keeps the caller's value.
  if (err == kOrvErrNone) {
    *suppress = value != 0;
  }
  return err;
}

void OrvImuWordsToSi(const uint8_t* words, float scale, float* out, size_t count) {
  for (size_t i = 0; i < count; i++) {
    // The low byte comes first, and the 16-bit cast restores the sign: 0x18, 0xFC make 0xFC18,
    // which is -1000.
    const auto raw = static_cast<int16_t>(static_cast<uint16_t>(words[2 * i] | words[2 * i + 1] << 8));
    out[i] = scale * static_cast<float>(raw);
  }
}

const OrvImuOdrRow* OrvImuSelectOdr(const OrvImuOdrRow* table, size_t rows, int64_t period_ns) {
  for (size_t i = 0; i < rows; i++) {
    // With periods of 40, 20 and 10 ms, a request for 25 ms skips 40 and takes 20. This relies on
    // the slowest-first order.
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
  // The test against `span` comes first so that the unsigned subtraction cannot wrap. With drain
  // 1000, period 100, last 650 and 4 frames, the times are 700, 800, 900 and 1000.
  if (period_ns != 0 && drain_ns >= span && drain_ns - span > last_ns) {
    for (size_t i = 0; i < count; i++) {
      out[i] = drain_ns - period_ns * (count - 1 - i);
    }
    return;
  }
  // With last 750 in that example, 700 would be too early, so the step is 250 / 4 = 62 and the
  // frames get 812, 874, 936 and 998.
  const uint64_t step = drain_ns > last_ns ? (drain_ns - last_ns) / count : 0;
  for (size_t i = 0; i < count; i++) {
    // With less than 1 ns per frame the times count up from `last_ns` and may pass `drain_ns`:
    // order matters more here than the exact time.
    out[i] = step != 0 ? last_ns + step * (i + 1) : last_ns + i + 1;
  }
  // Makes up for the division's remainder: the 998 above becomes 1000.
  if (step != 0) {
    out[count - 1] = drain_ns;
  }
}

}  // namespace orv
