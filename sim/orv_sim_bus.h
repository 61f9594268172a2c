// What the simulated bus controllers share: their buses by a fixed list of names, and their
// registration through the platform's controller hooks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"

namespace orv {

// The opens a simulated controller remembers for inspection: the newest ones. Clients are opened
// for every utility transfer, so a log of them all would grow for as long as the board runs.
constexpr size_t kOrvSimOpenLogSize = 64;

// Appends `open` to `log`, dropping the oldest record once it holds kOrvSimOpenLogSize.
template <class Open>
void OrvSimLogOpen(std::vector<Open>* log, Open open) {
  if (log->size() >= kOrvSimOpenLogSize) {
    log->erase(log->begin());
  }
  log->push_back(std::move(open));
}

// Bytes that replace what the chips answer to a controller's reads, so that the drivers' decoding
// meets garbage (the chip fuzz target): each read takes the next of them into its first bytes;
// once they run out the chips answer as themselves. Set from any thread; filled on the drivers'.
class OrvSimReadGarbage {
 public:
  void Set(const uint8_t* data, size_t size) ORV_EXCLUDES(mutex_) {
    OrvLockGuard lock(mutex_);
    bytes_.assign(data, data + size);
    at_ = 0;
  }
  void Fill(uint8_t* rx, size_t len) ORV_EXCLUDES(mutex_) {
    OrvLockGuard lock(mutex_);
    size_t n = std::min(len, bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, rx);
    at_ += n;
  }
  // Whether every byte set has been read.
  bool UsedUp() ORV_EXCLUDES(mutex_) {
    OrvLockGuard lock(mutex_);
    return at_ == bytes_.size();
  }

 private:
  // Guards the bytes and the read position.
  OrvMutex mutex_;
  std::vector<uint8_t> bytes_ ORV_GUARDED_BY(mutex_);
  size_t at_ ORV_GUARDED_BY(mutex_) = 0;
};

// A new, initialised `Bus` for a name in `names`; kOrvErrNotFound for another, so the open passes
// on to the next controller.
template <class Bus>
OrvErr OrvSimCreateBus(const std::vector<std::string>& names, const char* name, refcount::reffed_ptr<Bus>* bus) {
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    return kOrvErrNotFound;
  }
  auto made = OrvMakeReffed<Bus>(kOrvHeapMain);
  if (!made) {
    return kOrvErrNoMem;
  }
  OrvErr err = made->Init(name);
  if (err != kOrvErrNone) {
    return err;
  }
  *bus = std::move(made);
  return kOrvErrNone;
}

// Adds to the platform's controller hooks so that start-up adds `controller` to `Mgr` and
// shutdown removes it and takes its buses down (other simulated controllers may be installed
// beside it). Before OrvInit; OrvSimUninstallController, which clears every hook, after OrvDeinit.
template <class Mgr, class Controller>
void OrvSimInstallController(Controller* controller) {
  compat::AddPlatformControllerHooks(
      [](void* ctx) -> uint32_t { return Mgr::AddController(static_cast<Controller*>(ctx)); },
      [](void* ctx) {
        auto* c = static_cast<Controller*>(ctx);
        Mgr::RemoveController(c);
        c->Deinit();
      },
      controller);
}

inline void OrvSimUninstallController() { compat::SetPlatformControllerHooks(nullptr, nullptr, nullptr); }

}  // namespace orv
