// What the touch drivers share of a wake gesture: its type, the gesture parameters a device node
// lists (the single tap's and the long press's, in the controller's own units), the sample a
// gesture becomes, how a long press is forwarded to the application processor, and where the
// drivers' lines go.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/orv_tbn_server_mgr.h"
#include "core/orv_err.h"
#include "core/orv_log.h"
#include "registry/orv_registry_node.h"

namespace orv::touch {

// Where a touch driver's lines go: its tag, and the prefix of each line.
struct Log {
  const char* tag;
  const char* prefix;
};

#define TOUCH_LOG(log, prio, format, ...) \
  ORV_LOG_TAG(ANDROID_LOG_##prio, (log).tag, "%s" format, (log).prefix __VA_OPT__(, ) __VA_ARGS__)

// A bit mask: single tap, long press, or both.
using GestureType = uint8_t;
inline constexpr GestureType kGestureNone = 0;
inline constexpr GestureType kGestureTap = 1;
inline constexpr GestureType kGestureLongPress = 2;

// The gesture configuration handed to a controller; each controller says which fields it sends
// and how. The registry property of the same name fills each field.
struct GestureParams {
  GestureType gesture_mask = 0;
  uint16_t single_tap_min_x = 0;
  uint16_t single_tap_max_x = 0;
  uint16_t single_tap_min_y = 0;
  uint16_t single_tap_max_y = 0;
  uint16_t single_tap_min_frame_count = 0;
  uint16_t single_tap_max_frame_count = 0;
  uint16_t single_press_motion_tolerance = 0;
  uint16_t single_press_max_touch_size = 0;
  uint16_t long_press_min_x = 0;
  uint16_t long_press_max_x = 0;
  uint16_t long_press_min_y = 0;
  uint16_t long_press_max_y = 0;
  uint16_t long_press_min_frame_count = 0;
  uint16_t long_press_max_touch_size = 0;
  uint16_t long_press_marginal_min_x = 0;
  uint16_t long_press_marginal_max_x = 0;
  uint16_t long_press_marginal_min_y = 0;
  uint16_t long_press_marginal_max_y = 0;
  uint8_t long_press_monitor_channel_min_tx = 0;
  uint8_t long_press_monitor_channel_max_tx = 0;
  uint8_t long_press_monitor_channel_min_rx = 0;
  uint8_t long_press_monitor_channel_max_rx = 0;
  uint16_t long_press_min_node_count = 0;
  uint16_t long_press_motion_tolerance_inner = 0;
  uint16_t long_press_motion_tolerance_outer = 0;
};

// One gesture parameter of a touch device's node: a u16 or a u8 property.
struct GestureParamProp {
  const char* name;
  // The gesture it configures.
  GestureType gesture;
  uint16_t GestureParams::*u16;
  uint8_t GestureParams::*u8;
};

// Every parameter, in the order a device reads them: the single tap's, then the long press's.
inline constexpr size_t kGestureParamPropCount = 25;
extern const GestureParamProp kGestureParamProps[kGestureParamPropCount];

// The parameter named `name`, or null.
const GestureParamProp* FindGestureParam(const char* name);

// One gesture as a sensor reports it: x, y, the gesture (2 tap, 3 long press), then what the
// driver gives of the contact (sizes, orientation).
struct Sample {
  uint64_t timestamp_ns = 0;
  float data[6] = {};
};

// A long press's sample as the application processor takes it: x, y, the two sizes and the
// orientation, each truncated toward zero and held within 16 bits.
TbnLptwEvent LptwEventOf(const Sample& sample);

}  // namespace orv::touch
