/*
 * Moves registry properties of a light device into the driver's variables through tables of rows,
 * each giving a name, a type and a destination. A whole table is read at once for a node, while a
 * single live change is read through its row, into the change itself when the row has no
 * destination. Both paths end in the row's own read, which picks the number type in one shared
 * switch. Around this sit the lookup of a panel's node with its sensor children, the rule that
 * factory lux scales win, and a pair of delays. An absent property is mostly an ordinary outcome,
 * kept apart from a failed read.
 */
#include "drivers/light/orv_light_panel_props.h"

#include <cstdio>
#include <type_traits>

#include "core/orv_log.h"
#include "core/orv_stat_counter.h"

namespace orv {

// The result is that of the last lookup made: with only the high speed present it is
// kOrvErrNotFound although high_speed_ns was set. The two flags, not the result, tell which delays
// were read.
OrvErr OrvLightDelayPair::Read(const OrvRegistryNode* node, const char* high_speed_name, const char* normal_speed_name,
                               const char* prefix) {
  // Cleared first so that a reused pair doesn't report an earlier read; the delays themselves keep
  // their old values when a property is absent.
  read_high_speed = false;
  read_normal_speed = false;
  uint32_t value = 0;
  OrvErr err = node->GetPropValue(high_speed_name, &value);
  if (err == kOrvErrNone) {
    high_speed_ns = value;
    read_high_speed = true;
  } else if (err != kOrvErrNotFound) {
    ORV_LOGE("%sBad \"%s\" property. (%d)", prefix, high_speed_name, static_cast<int>(err));
    return err;
  }
  err = node->GetPropValue(normal_speed_name, &value);
  if (err == kOrvErrNone) {
    normal_speed_ns = value;
    read_normal_speed = true;
  } else if (err != kOrvErrNotFound) {
    ORV_LOGE("%sBad \"%s\" property. (%d)", prefix, normal_speed_name, static_cast<int>(err));
  }
  return err;
}

namespace {

// Calls `f` with a null pointer of the place's number type; false for a text or presence row.
template <class F>
bool ForNumber(OrvLightProp::Type type, F&& f) {
  using Type = OrvLightProp::Type;
  // The null pointer only carries the type to the generic callable, which must never dereference
  // it.
  switch (type) {
    case Type::kF32:
      f(static_cast<float*>(nullptr));
      return true;
    case Type::kU8:
      f(static_cast<uint8_t*>(nullptr));
      return true;
    case Type::kU16:
      f(static_cast<uint16_t*>(nullptr));
      return true;
    case Type::kU32:
      f(static_cast<uint32_t*>(nullptr));
      return true;
    case Type::kI16:
      f(static_cast<int16_t*>(nullptr));
      return true;
    case Type::kText:
    case Type::kPresence:
      break;
  }
  return false;
}

// The change's own place for a value of a row without one.
float* Slot(OrvLightPropChange* c, float*) { return &c->f32; }
// The unnamed pointer selects the overload, so a number type added to ForNumber needs a slot here
// too.
uint8_t* Slot(OrvLightPropChange* c, uint8_t*) { return &c->u8; }
uint16_t* Slot(OrvLightPropChange* c, uint16_t*) { return &c->u16; }
uint32_t* Slot(OrvLightPropChange* c, uint32_t*) { return &c->u32; }
int16_t* Slot(OrvLightPropChange* c, int16_t*) { return &c->i16; }

// Into a statistics column as one relaxed store, elsewhere plainly.
template <class T>
void Put(T* place, T value, bool statistic) {
  if (statistic) {
    OrvStatStore(*place, value);
  } else {
    *place = value;
  }
}

}  // namespace

OrvErr OrvLightProp::Read(const OrvRegistryNode* node) const {
  OrvErr err = kOrvErrNone;
  if (ForNumber(type, [&](auto* typed) {
        using T = std::remove_pointer_t<decltype(typed)>;
        // Read into a local first, so a failed lookup leaves the destination untouched.
        T value{};
        err = node->GetPropValue(name, &value);
        if (err == kOrvErrNone) {
          Put(static_cast<T*>(out), value, statistic);
        }
      })) {
    return err;
  }
  if (type == Type::kText) {
    return node->GetPropValue(name, static_cast<OrvRegistryPropValue*>(out));
  }
  // For a presence row only the lookup's result counts; the value is dropped, and `out` may be
  // null.
  OrvRegistryPropValue value;
  return node->GetPropValue(name, &value);
}

// The conversion drops the fraction for integer rows (2.9 becomes 2 in a kU8 row), and the value
// must fit the row's type. A number row needs a non-null `out`.
void OrvLightProp::Store(double value) const {
  (void)ForNumber(type, [&](auto* typed) {  // a text or presence row has nothing to store
    using T = std::remove_pointer_t<decltype(typed)>;
    Put(static_cast<T*>(out), static_cast<T>(value), statistic);
  });
}

// The caller sets change->node beforehand. Afterwards change->row points either at `row`, which
// must then outlive the change, or into the change itself, so a copied change would still refer to
// the first one.
void OrvReadLightPropChange(const OrvLightProp& row, OrvLightPropChange* change) {
  change->row = &row;
  if (row.out == nullptr && row.type != OrvLightProp::Type::kPresence) {
    change->bound = row;
    if (!ForNumber(row.type, [&](auto* typed) { change->bound.out = Slot(change, typed); })) {
      change->bound.out = &change->text_value;  // a text row
    }
    change->row = &change->bound;
  }
  change->err = change->row->Read(change->node);
}

namespace {

const char* TextOf(const OrvRegistryPropValue& value) { return value.text() != nullptr ? value.text() : ""; }

// Reads one property into its place and logs the value; the place is written only on success.
OrvErr ReadOne(const OrvRegistryNode* node, const OrvLightProp& prop, const char* prefix) {
  using Type = OrvLightProp::Type;
  const OrvErr err = prop.Read(node);
  if (err != kOrvErrNone || prop.log == OrvLightProp::Log::kNone) {
    return err;
  }
  // Holds the longest float exactly: a sign, 39 digits, the point, 6 decimals and the terminator
  // make 48. A longer text is cut in the log line only, not in the stored property.
  char text[48] = {};
  switch (prop.type) {
    case Type::kF32:
      snprintf(text, sizeof(text), "%f", static_cast<double>(*static_cast<float*>(prop.out)));
      break;
    case Type::kU8:
      snprintf(text, sizeof(text), "%d", static_cast<int>(*static_cast<uint8_t*>(prop.out)));
      break;
    case Type::kU16:
      snprintf(text, sizeof(text), "%hu", *static_cast<uint16_t*>(prop.out));
      break;
    case Type::kU32:
      snprintf(text, sizeof(text), "%u", *static_cast<uint32_t*>(prop.out));
      break;
    case Type::kI16:
      snprintf(text, sizeof(text), "%hd", *static_cast<int16_t*>(prop.out));
      break;
    case Type::kText:
      snprintf(text, sizeof(text), "%s", TextOf(*static_cast<OrvRegistryPropValue*>(prop.out)));
      break;
    case Type::kPresence:
      break;
  }
  ORV_LOGI("%s%s%s%s", prefix, prop.name, prop.log == OrvLightProp::Log::kEquals ? " = " : ": ", text);
  return err;
}

}  // namespace

OrvErr OrvReadLightProps(const OrvRegistryNode* node, const char* child, const OrvLightProp* props, size_t count,
                         bool required, uint64_t* read, const char* prefix) {
  if (read != nullptr) {
    *read = 0;
  }
  // Each row owns one bit of the 64-bit `*read`, and a shift by 64 or more would be undefined.
  if (count > 64) {
    return kOrvErrTooBig;
  }
  for (size_t i = 0; i < count; i++) {
    const OrvLightProp& prop = props[i];
    OrvErr err = ReadOne(node, prop, prefix);
    if (err == kOrvErrNone) {
      if (read != nullptr) {
        *read |= uint64_t{1} << i;
      }
      continue;
    }
    // Absence is an error only when both the caller and the row require the property. With rows 0
    // and 2 present and an optional row 1 absent, `*read` ends as 5. Any other error stops the
    // loop, leaving the earlier rows stored and their bits set.
    if (err == kOrvErrNotFound && !(required && prop.required)) {
      continue;
    }
    ORV_LOGE("%sBad \"%s\" %s property. (%d)", prefix, prop.name, child, static_cast<int>(err));
    return err;
  }
  return kOrvErrNone;
}

bool OrvTakeLightLuxScale(const OrvLightPropChange& change, const OrvRegistryNode* fac_cal_node, bool device_line,
                          float* scale, const char* prefix) {
  refcount::reffed_ptr<OrvRegistryNode> fac_als;
  float held = 0;
  // A device change yields only if the factory node really has a readable lux_scale; a missing
  // "als" child or property lets the device's value through. A change from the factory node skips
  // the lookup.
  if (!change.from_fac_cal && fac_cal_node != nullptr && fac_cal_node->FindChild("als", &fac_als) == kOrvErrNone &&
      fac_als->GetPropValue("lux_scale", &held) == kOrvErrNone) {
    ORV_LOGD("%sDon't allow device registry changes to override lux_scale.", prefix);
    return false;
  }
  // Checked before value<float>() is used, so a failed read leaves the scale in force.
  if (change.err != kOrvErrNone) {
    ORV_LOGE("%sFailed to get lux_scale value. (%d)", prefix, static_cast<int>(change.err));
    return false;
  }
  OrvStatStore(*scale, change.value<float>());
  if (change.from_fac_cal || device_line) {
    ORV_LOGD("%ssensor_cal write lux_scale: %f", prefix, *scale);
  }
  return true;
}

OrvErr OrvLightPanelNode::Find(const OrvRegistryNode* device_node, const char* panel_name, const char* prefix) {
  // Dropped before the lookup, so a panel found earlier can't survive a failed or empty search.
  panel_ = nullptr;
  OrvErr err = device_node->FindChild(panel_name, &panel_);
  if (err == kOrvErrNotFound) {
    panel_ = nullptr;
    ORV_LOGI("%sNo node found for '%s' panel name.", prefix, panel_name);
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    panel_ = nullptr;
    ORV_LOGE("%sUnable to get the node for panel '%s'. (%d)", prefix, panel_name, static_cast<int>(err));
  }
  return err;
}

namespace {

OrvErr FindPanelChild(const OrvRegistryNode* panel, const char* child, const char* missing, const char* failure,
                      refcount::reffed_ptr<OrvRegistryNode>* out, const char* prefix) {
  *out = nullptr;
  // Without a held panel the child counts as absent, so Prox and Als may be called after a Find
  // that found nothing. They then return kOrvErrNone with a null `*out`, which the caller has to
  // test.
  OrvErr err = panel != nullptr ? panel->FindChild(child, out) : kOrvErrNotFound;
  if (err == kOrvErrNotFound) {
    *out = nullptr;
    ORV_LOGI("%s%s", prefix, missing);
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    *out = nullptr;
    ORV_LOGE("%s%s (%d)", prefix, failure, static_cast<int>(err));
  }
  return err;
}

}  // namespace

OrvErr OrvLightPanelNode::Prox(refcount::reffed_ptr<OrvRegistryNode>* out, const char* prefix) const {
  return FindPanelChild(panel_.get(), "prox", "No prox node found for the 2nd source panel",
                        "Failed to get proximity sensor parameters.", out, prefix);
}

OrvErr OrvLightPanelNode::Als(refcount::reffed_ptr<OrvRegistryNode>* out, const char* prefix) const {
  return FindPanelChild(panel_.get(), "als", "No als node found for the 2nd source panel.",
                        "Failed to get ambient light sensor parameters.", out, prefix);
}

}  // namespace orv
