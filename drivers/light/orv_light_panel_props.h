// What the display-coupled light drivers read alike from a device node, a per-panel node and a
// factory-calibration node: the pair of display delays (one for the panel's high-speed operating
// rate, one for its normal speed of 60 Hz), a sensor child's property table read with its required
// properties required (the device's "prox" or "als" child) or with nothing required (a panel's or
// a factory node's), a device's table of live properties (a change of one property read into its
// row's place and applied by the row's writer), and the per-panel node with its "prox" and "als"
// children. Each line begins with the driver's prefix (such as "TMD3719: ").
//
// Plain values without locks, used where the driver reads its registry: the probe, and its live
// changes on the driver's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "registry/orv_registry_node.h"

namespace orv {

// The two display delays of a light device in ns. Read from several nodes one after the other;
// each read overwrites only what the node holds.
struct OrvLightDelayPair {
  // Reads `high_speed_name` then `normal_speed_name` (u32) of `node`. A present value is stored
  // and flagged. A value that does not parse logs 'Bad "<name>" property. (%d)'; on the first
  // property it ends the reading with its error. Otherwise the result is that of the second read,
  // so kOrvErrNotFound when the node lacks it (callers that accept an absent pair take 0 and 7).
  OrvErr Read(const OrvRegistryNode* node, const char* high_speed_name, const char* normal_speed_name,
              const char* prefix);

  // What the last Read found (cleared at its start).
  bool read_high_speed = false;
  bool read_normal_speed = false;
  uint32_t high_speed_ns = 0;
  uint32_t normal_speed_ns = 0;
};

// One property of a sensor child's table: its name, where its value goes (the type follows from
// the pointer), whether it is required where the table is read as required, and how a value read
// is logged. A text property goes into an OrvRegistryPropValue. A live row may have a type and no
// place: the value is kept with the change; a presence row only tells whether the property is
// there.
struct OrvLightProp {
  enum class Type : uint8_t { kF32, kU8, kU16, kU32, kI16, kText, kPresence };
  // "<name>: <value>", "<name> = <value>", or nothing.
  enum class Log : uint8_t { kColon, kEquals, kNone };

  OrvLightProp(const char* n, float* p, bool req, Log l = Log::kColon)
      : name(n), type(Type::kF32), out(p), required(req), log(l) {}
  OrvLightProp(const char* n, uint8_t* p, bool req, Log l = Log::kColon)
      : name(n), type(Type::kU8), out(p), required(req), log(l) {}
  OrvLightProp(const char* n, uint16_t* p, bool req, Log l = Log::kColon)
      : name(n), type(Type::kU16), out(p), required(req), log(l) {}
  OrvLightProp(const char* n, uint32_t* p, bool req, Log l = Log::kColon)
      : name(n), type(Type::kU32), out(p), required(req), log(l) {}
  OrvLightProp(const char* n, int16_t* p, bool req, Log l = Log::kColon)
      : name(n), type(Type::kI16), out(p), required(req), log(l) {}
  OrvLightProp(const char* n, OrvRegistryPropValue* p, bool req, Log l = Log::kNone)
      : name(n), type(Type::kText), out(p), required(req), log(l) {}
  OrvLightProp(const char* n, Type t) : name(n), type(t), out(nullptr), required(false), log(Log::kNone) {}

  // Reads the value of `node` into its place (written only on success), without a line.
  OrvErr Read(const OrvRegistryNode* node) const;
  // Stores `value` in the place, converted to its type (nothing for a text or presence row).
  void Store(double value) const;

  const char* name;
  Type type;
  void* out;
  bool required;
  Log log;
  // The place is a statistics column that another thread reads: a value is stored whole.
  bool statistic = false;
};

// One live change of a property as a table's writer sees it.
struct OrvLightPropChange {
  OrvLightPropChange(const OrvRegistryNode* n, const char* prop, bool fac_cal = false)
      : node(n), name(prop), from_fac_cal(fac_cal) {}

  const OrvRegistryNode* node;  // the node that holds the property
  const char* name;
  bool from_fac_cal;  // heard on the factory-calibration node, not the device's own
  // Filled by the reader: the read of the property into the row's place: kOrvErrNone (stored),
  // kOrvErrNotFound (the property was removed) or the error of a value that does not parse.
  OrvErr err = kOrvErrNone;
  const OrvLightProp* row = nullptr;
  // The row's own number among the like rows that share a writer (a power mode, a photodiode).
  uint8_t arg = 0;
  // Set by a writer that stopped its engine for the change: the caller starts it again if it ran.
  bool restart = false;

  // Where a row without a place has its value read (`row` then points at `bound`).
  OrvLightProp bound{nullptr, OrvLightProp::Type::kPresence};
  float f32 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  int16_t i16 = 0;
  OrvRegistryPropValue text_value;

  // The value read, converted to T (0 for a text or presence row).
  template <class T>
  T value() const {
    using Type = OrvLightProp::Type;
    switch (row->type) {
      case Type::kF32:
        return static_cast<T>(*static_cast<const float*>(row->out));
      case Type::kU8:
        return static_cast<T>(*static_cast<const uint8_t*>(row->out));
      case Type::kU16:
        return static_cast<T>(*static_cast<const uint16_t*>(row->out));
      case Type::kU32:
        return static_cast<T>(*static_cast<const uint32_t*>(row->out));
      case Type::kI16:
        return static_cast<T>(*static_cast<const int16_t*>(row->out));
      case Type::kText:
      case Type::kPresence:
        break;
    }
    return T{};
  }
  // The text read by a text row; null for none.
  const char* text() const {
    return row->type == OrvLightProp::Type::kText ? static_cast<const OrvRegistryPropValue*>(row->out)->text()
                                                  : nullptr;
  }
};

// A row of a device's table of live properties: the property and its place as the probe reads
// them, and the writer that applies a change of it to the chip (null: storing the value is all a
// change does). Like rows share one writer and tell themselves apart by `arg`.
template <class Owner>
struct OrvLightLiveProp {
  using Writer = void (*)(Owner& owner, OrvLightPropChange& change);
  // How a row takes its changes, or-ed.
  enum Flags : uint8_t {
    kAnywhere = 0,
    // The same name on the factory-calibration node does nothing.
    kDeviceNodeOnly = 1,
    // The writer runs only for a value that parses: a removal or a bad value changes nothing.
    kOnValue = 2,
    // The writer runs for a value that parses or a removal: a bad value changes nothing.
    kOnValueOrRemoval = 4,
  };
  // When a row's cleared value replaces what its place holds.
  enum class Clear : uint8_t { kNever, kOnRemoval };

  static constexpr OrvLightProp::Type kF32 = OrvLightProp::Type::kF32;
  static constexpr OrvLightProp::Type kU8 = OrvLightProp::Type::kU8;
  static constexpr OrvLightProp::Type kU16 = OrvLightProp::Type::kU16;
  static constexpr OrvLightProp::Type kU32 = OrvLightProp::Type::kU32;
  static constexpr OrvLightProp::Type kI16 = OrvLightProp::Type::kI16;
  static constexpr OrvLightProp::Type kText = OrvLightProp::Type::kText;
  static constexpr OrvLightProp::Type kPresence = OrvLightProp::Type::kPresence;

  // A value stored in the device's `place`.
  template <class T>
  OrvLightLiveProp(const char* n, T* place, Writer w, uint8_t f = kAnywhere, uint8_t a = 0)
      : prop(n, place, false, OrvLightProp::Log::kNone), writer(w), flags(f), arg(a) {}
  // A value of type `t` that only the writer takes, from the change.
  OrvLightLiveProp(const char* n, OrvLightProp::Type t, Writer w, uint8_t f = kAnywhere, uint8_t a = 0)
      : prop(n, t), writer(w), flags(f), arg(a) {}
  // A row whose place is a statistics column, stored and nothing else.
  template <class T>
  static OrvLightLiveProp Statistic(const char* n, T* place) {
    OrvLightLiveProp row(n, place, nullptr);
    row.prop.statistic = true;
    return row;
  }
  // A value stored as it comes, and `cleared` in its place when the property goes (an override
  // that ends); a value that does not parse leaves the place as it was. Then the writer, if any,
  // runs.
  template <class T>
  static OrvLightLiveProp Cleared(const char* n, T* place, T cleared, Clear when = Clear::kOnRemoval,
                                  uint8_t f = kAnywhere, Writer w = nullptr) {
    OrvLightLiveProp row(n, place, w, f);
    row.clear = when;
    row.cleared = static_cast<double>(cleared);
    return row;
  }

  OrvLightProp prop;
  Writer writer;
  uint8_t flags;
  uint8_t arg = 0;
  Clear clear = Clear::kNever;
  double cleared = 0;  // holds any value of the place's types exactly
};

// Reads a changed property into `row`'s place and fills `change->err` and `change->row`.
void OrvReadLightPropChange(const OrvLightProp& row, OrvLightPropChange* change);

// Finds the row named `change->name`, reads the value into its place (or clears it, where the row
// says so) and runs its writer (where the row's writer runs for the outcome). False
// where no row has the name; true for a device-node row heard on the factory node, which does
// nothing.
template <class Owner, size_t N>
bool OrvApplyLightProp(Owner& owner, const OrvLightLiveProp<Owner> (&rows)[N], OrvLightPropChange* change) {
  for (const OrvLightLiveProp<Owner>& row : rows) {
    if (std::strcmp(row.prop.name, change->name) != 0) {
      continue;
    }
    if ((row.flags & OrvLightLiveProp<Owner>::kDeviceNodeOnly) != 0 && change->from_fac_cal) {
      return true;
    }
    change->arg = row.arg;
    OrvReadLightPropChange(row.prop, change);
    using Clear = typename OrvLightLiveProp<Owner>::Clear;
    if (row.clear == Clear::kOnRemoval && change->err == kOrvErrNotFound) {
      change->row->Store(row.cleared);
    }
    using Row = OrvLightLiveProp<Owner>;
    const bool runs = change->err == kOrvErrNone ||
                      ((row.flags & Row::kOnValue) == 0 &&
                       ((row.flags & Row::kOnValueOrRemoval) == 0 || change->err == kOrvErrNotFound));
    if (row.writer != nullptr && runs) {
      row.writer(owner, *change);
    }
    return true;
  }
  return false;
}

// A live `lux_scale` of the "als" child, as the display-coupled chips take it. From the device
// node it is refused while the factory node (`fac_cal_node`, null while not held) has an "als"
// child with a `lux_scale` ("Don't allow device registry changes to override lux_scale.", debug);
// a value that does not read logs "Failed to get lux_scale value. (%d)" (error). A value read is
// stored whole in `*scale` (a statistics column) and logged "sensor_cal write lux_scale: %f"
// (debug), for a change from the device node only where `device_line`. True when it was stored.
bool OrvTakeLightLuxScale(const OrvLightPropChange& change, const OrvRegistryNode* fac_cal_node, bool device_line,
                          float* scale, const char* prefix);

// Reads `props` of `node` (the sensor child named `child`, "prox" or "als") in order. A present
// value is stored, logged at info level (floats "%f", u16 "%hu", u8 "%d", u32 "%u", i16 "%hd") and
// its bit set in `*read` (bit i for props[i], at most 64; may be null). An absent one is skipped,
// unless `required` and the property is: then, like a value that does not parse, it logs
// 'Bad "<name>" <child> property. (%d)' and ends the reading with the error. Values read before it
// stay stored.
OrvErr OrvReadLightProps(const OrvRegistryNode* node, const char* child, const OrvLightProp* props, size_t count,
                         bool required, uint64_t* read, const char* prefix);

template <size_t N>
OrvErr OrvReadLightProps(const OrvRegistryNode* node, const char* child, const OrvLightProp (&props)[N], bool required,
                         uint64_t* read, const char* prefix) {
  static_assert(N <= 64, "one bit per property");
  return OrvReadLightProps(node, child, props, N, required, read, prefix);
}

// The device node's child named like the display's panel, and its "prox" and "als" children,
// each of which may be missing.
class OrvLightPanelNode {
 public:
  // Finds the panel's node. Missing: "No node found for '%s' panel name." (info) and kOrvErrNone
  // with found() false; another failure "Unable to get the node for panel '%s'. (%d)" (error),
  // returned.
  OrvErr Find(const OrvRegistryNode* device_node, const char* panel_name, const char* prefix);
  bool found() const { return static_cast<bool>(panel_); }
  OrvRegistryNode* node() const { return panel_.get(); }

  // The panel node's "prox" child into `*out`. Missing: "No prox node found for the 2nd source
  // panel" (info), kOrvErrNone and a null `*out`; another failure "Failed to get proximity sensor
  // parameters. (%d)" (error), returned.
  OrvErr Prox(refcount::reffed_ptr<OrvRegistryNode>* out, const char* prefix) const;
  // The same for "als": "No als node found for the 2nd source panel." and "Failed to get ambient
  // light sensor parameters. (%d)".
  OrvErr Als(refcount::reffed_ptr<OrvRegistryNode>* out, const char* prefix) const;

 private:
  refcount::reffed_ptr<OrvRegistryNode> panel_;
};

}  // namespace orv
