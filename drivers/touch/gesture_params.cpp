/*
 * Holds the table that links each gesture parameter's node property to its gesture and its field,
 * and turns a long-press sample into the event sent over the touch bus. The device code walks the
 * table to read settings at the probe and searches it by name when a property changes. The event
 * conversion clamps each float to 16 bits.
 */
#include "drivers/touch/gesture_params.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace orv::touch {

namespace {

// Leaves the u8 member pointer null, which is how ParamSetting knows that the field is 16 bits
// wide.
constexpr GestureParamProp U16(const char* name, GestureType gesture, uint16_t GestureParams::*field) {
  return {name, gesture, field, nullptr};
}
// The counterpart for 8-bit fields: with the u16 pointer null, ParamSetting falls through to the
// u8 one.
constexpr GestureParamProp U8(const char* name, GestureType gesture, uint8_t GestureParams::*field) {
  return {name, gesture, nullptr, field};
}

// Truncated toward zero; NaN reads 0 and values beyond 16 bits the nearest end.
int16_t Truncate16(float value) {
  // NaN compares false with both limits below and would reach the cast, where converting it to an
  // integer is undefined.
  if (std::isnan(value)) {
    return 0;
  }
  // The limits are tested before the cast because converting an out-of-range float is undefined
  // too. 40000 gives 32767, -40000 gives -32768, and -3.7 passes both tests and becomes -3.
  if (value >= static_cast<float>(std::numeric_limits<int16_t>::max())) {
    return std::numeric_limits<int16_t>::max();
  }
  if (value <= static_cast<float>(std::numeric_limits<int16_t>::min())) {
    return std::numeric_limits<int16_t>::min();
  }
  return static_cast<int16_t>(value);
}

}  // namespace

// Row order matters: NodeConfig::ReadKeeping stores row i in params[i], so moving or inserting a
// row shifts the slots its callers see. Each row's gesture decides whether NodeConfig::Read asks
// for it when not all parameters are wanted, and its builder must match the field's width.
const GestureParamProp kGestureParamProps[] = {
    U16("single_press_motion_tolerance", kGestureTap, &GestureParams::single_press_motion_tolerance),
    U16("single_press_max_touch_size", kGestureTap, &GestureParams::single_press_max_touch_size),
    U16("single_tap_min_frame_count", kGestureTap, &GestureParams::single_tap_min_frame_count),
    U16("single_tap_max_frame_count", kGestureTap, &GestureParams::single_tap_max_frame_count),
    U16("single_tap_min_x", kGestureTap, &GestureParams::single_tap_min_x),
    U16("single_tap_max_x", kGestureTap, &GestureParams::single_tap_max_x),
    U16("single_tap_min_y", kGestureTap, &GestureParams::single_tap_min_y),
    U16("single_tap_max_y", kGestureTap, &GestureParams::single_tap_max_y),
    U16("long_press_min_x", kGestureLongPress, &GestureParams::long_press_min_x),
    U16("long_press_max_x", kGestureLongPress, &GestureParams::long_press_max_x),
    U16("long_press_min_y", kGestureLongPress, &GestureParams::long_press_min_y),
    U16("long_press_max_y", kGestureLongPress, &GestureParams::long_press_max_y),
    U16("long_press_min_frame_count", kGestureLongPress, &GestureParams::long_press_min_frame_count),
    U16("long_press_motion_tolerance_inner", kGestureLongPress, &GestureParams::long_press_motion_tolerance_inner),
    U16("long_press_max_touch_size", kGestureLongPress, &GestureParams::long_press_max_touch_size),
    U16("long_press_marginal_min_x", kGestureLongPress, &GestureParams::long_press_marginal_min_x),
    U16("long_press_marginal_max_x", kGestureLongPress, &GestureParams::long_press_marginal_max_x),
    U16("long_press_marginal_min_y", kGestureLongPress, &GestureParams::long_press_marginal_min_y),
    U16("long_press_marginal_max_y", kGestureLongPress, &GestureParams::long_press_marginal_max_y),
    U8("long_press_monitor_channel_min_tx", kGestureLongPress, &GestureParams::long_press_monitor_channel_min_tx),
    U8("long_press_monitor_channel_max_tx", kGestureLongPress, &GestureParams::long_press_monitor_channel_max_tx),
    U8("long_press_monitor_channel_min_rx", kGestureLongPress, &GestureParams::long_press_monitor_channel_min_rx),
    U8("long_press_monitor_channel_max_rx", kGestureLongPress, &GestureParams::long_press_monitor_channel_max_rx),
    U16("long_press_min_node_count", kGestureLongPress, &GestureParams::long_press_min_node_count),
    U16("long_press_motion_tolerance_outer", kGestureLongPress, &GestureParams::long_press_motion_tolerance_outer),
};
// Arrays elsewhere are sized by this count and filled by looping up to it, so a row added without
// raising the count must not compile.
static_assert(std::size(kGestureParamProps) == kGestureParamPropCount);

// Exact, case-sensitive match; `name` must not be null. The result points into the static table,
// so it stays valid and is not to be freed. Null means that the property is no gesture parameter,
// which PropHandler simply ignores.
const GestureParamProp* FindGestureParam(const char* name) {
  for (const GestureParamProp& prop : kGestureParamProps) {
    if (std::strcmp(prop.name, name) == 0) {
      return &prop;
    }
  }
  return nullptr;
}

// Does no scaling of its own: values go out in whatever units the sample holds, so ScaleLongPress
// has to run earlier if pixels are wanted. An orientation it scaled to 4096 is sent as 4096, while
// a size of 80.9 is sent as 80.
TbnLptwEvent LptwEventOf(const Sample& sample) {
  TbnLptwEvent event;
  event.x = Truncate16(sample.data[0]);
  event.y = Truncate16(sample.data[1]);
  // The sizes start at index 3; data[2] is not carried into the event.
  event.size1 = Truncate16(sample.data[3]);
  event.size2 = Truncate16(sample.data[4]);
  event.orientation = Truncate16(sample.data[5]);
  return event;
}

}  // namespace orv::touch
