// The event of one change to the registry tree: a node added, a node removed, or a property set
// with notification or removed. Only changes to nodes that are in the registry (the root and
// everything below it) become events.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_refcount.h"
#include "core/orv_string.h"
#include "registry/orv_registry_node.h"

namespace orv {

// Any thread: it does not change after it is made.
class OrvRegistryEvent : public OrvEvent {
 public:
  // A listener's mask selects subtypes by bit (1 << subtype).
  enum SubType : uint32_t {
    kNodeAdded = 1,    // once for each node of a newly attached subtree
    kNodeRemoved = 2,  // only for the node that was removed
    kPropChanged = 3,  // a property set with notification, or removed
  };

  // Builds the event for `node` (with the property name for kPropChanged) and dispatches it on the
  // registry's event type, on this thread. kOrvErrNone without dispatching when the node is not in
  // the registry; kOrvErrNoMem or the path's error when the event cannot be made.
  static OrvErr DispatchNodeEvent(SubType subtype, OrvRegistryNode* node, char const* prop);
  // Whether `node` is the registry's root or below it.
  static bool InRegistry(OrvRegistryNode const* node);

  // True for a change of property `prop` at exactly `path`, and for a node added or removed at
  // `path` or at one of its ancestors (the event's path is a string prefix of `path`). Lets a
  // listener that watches one property skip unrelated events.
  bool PropMayHaveChanged(char const* path, char const* prop) const;

  SubType subtype() const { return subtype_; }
  // The node concerned; its path may have changed since.
  OrvRegistryNode* node() const { return node_.get(); }
  // The node's path when the event was made.
  char const* path() const { return path_.c_str(); }
  // The property's name; empty for node events.
  char const* prop() const { return prop_.c_str(); }

 private:
  OrvRegistryEvent(SubType subtype, OrvRegistryNode* node);

  SubType const subtype_;
  refcount::reffed_ptr<OrvRegistryNode> const node_;
  OrvString path_;
  OrvString prop_;
};

}  // namespace orv
