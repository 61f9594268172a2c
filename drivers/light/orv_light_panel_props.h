// What the display-coupled light drivers read alike from a device node, a per-panel node and a
// factory-calibration node: the pair of display delays (one for the panel's high-speed operating
// rate, one for its normal speed of 60 Hz), a sensor child's property table read with its required
// properties required (the device's "prox" or "als" child) or with nothing required (a panel's or
// a factory node's), and the per-panel node with its "prox" and "als" children. Each line begins
// with the driver's prefix (such as "TMD3719: ").
//
// Plain values without locks, used where the driver reads its registry: the probe, and its live
// changes on the driver's context.
#pragma once

#include <cstddef>
#include <cstdint>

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
// is logged.
struct OrvLightProp {
  enum class Type : uint8_t { kF32, kU8, kU16, kU32, kI16 };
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

  const char* name;
  Type type;
  void* out;
  bool required;
  Log log;
};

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
