// A registry listener that records every event it is called with.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/orv_refcount.h"
#include "core/orv_worker.h"
#include "registry/orv_registry_event.h"
#include "registry/orv_registry_mgr.h"

namespace orv::test {

// What one listener saw: "subtype path [prop]" per call, in order.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::string tag;
  std::vector<std::string>* shared = nullptr;  // a log that several recorders append to

  static void Record(void* ctx, OrvRegistryEvent* event) {
    auto* r = static_cast<Recorder*>(ctx);
    std::string line = std::to_string(event->subtype()) + " " + event->path();
    if (event->prop()[0] != '\0') {
      line += std::string(" ") + event->prop();
    }
    std::lock_guard<std::mutex> lock(r->mutex);
    r->calls.push_back(line);
    if (r->shared != nullptr) {
      r->shared->push_back(r->tag);
    }
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
};

inline refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> Listen(
    char const* path, uint32_t mask, Recorder* r, refcount::reffed_ptr<OrvWorker> const& worker = nullptr) {
  return OrvRegistryMgr::RegisterEventListener(path, mask, &Recorder::Record, r, worker);
}

}  // namespace orv::test
