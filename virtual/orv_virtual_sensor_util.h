// What the virtual sensors share: they live on the server manager's worker, and are taken down
// either there (a registry node removed) or on the start-up thread (their manager's Deinit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/orv_heap.h"
#include "core/orv_refcount.h"
#include "core/orv_worker.h"
#include "registry/orv_registry_node.h"
#include "sensor/orv_sample_reporter.h"

namespace orv {

// Returns once what was handed to `worker` (the server manager's) before is done: the sensor's
// teardown, requests and callbacks that still reach it. Nothing when called on that worker, where
// that work runs after the caller and finds what the caller left.
void OrvVirtualSensorDrainWorker(OrvWorker* worker);

// One registry setting of a virtual service: its property name, and the member that reads it from
// the node and applies it (kOrvErrNotFound when the property is missing).
template <class Owner>
struct OrvVirtualSetting {
  const char* name;
  OrvErr (Owner::*read)(OrvRegistryNode* node, const char* name);
};

// The setting of `table` called `name`, or null.
template <class Owner, size_t N>
const OrvVirtualSetting<Owner>* OrvFindVirtualSetting(const OrvVirtualSetting<Owner> (&table)[N], const char* name) {
  for (const OrvVirtualSetting<Owner>& setting : table) {
    if (std::strcmp(setting.name, name) == 0) {
      return &setting;
    }
  }
  return nullptr;
}

// A virtual sensor's own on-change reporter, on the sensor's heap.
template <class Reporter>
OrvErr OrvVirtualSensorReporter(const void* sensor, refcount::reffed_ptr<OrvSampleReporter>* out) {
  out->reset(new (GetOrvHeap(sensor)) Reporter(), refcount::kAdoptRef);
  return *out ? kOrvErrNone : kOrvErrNoMem;
}

}  // namespace orv
