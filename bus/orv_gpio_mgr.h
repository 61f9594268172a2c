// General-purpose pins by name. The platform registers its GPIO controllers; the GPIO manager
// routes an open by name to them and hands out the pin object. The Android platform registers no
// controller, so every open fails with kOrvErrNotFound there.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_refcount.h"

namespace orv {

// A platform pin, used by its owner's worker.
class OrvGpio : public OrvRefCounted {
 public:
  // The platform's pull-resistor settings.
  using Pull = uint32_t;

  // 0 drives the pin low, 1 high.
  virtual OrvErr Write(uint32_t level) = 0;
  // The level, 0 or 1.
  virtual OrvErr Read(uint32_t* level) = 0;
  // True for a pin that is read, false for one that is driven.
  virtual OrvErr Configure(bool input) = 0;
  virtual OrvErr SetPull(Pull pull) = 0;
};

// OpenGpio on the thread that opens the pin; listed by the platform while nothing opens pins.
class OrvGpioController : public OrvRefCounted, private OrvListLinks<OrvGpioController> {
 public:
  // kOrvErrNotFound when `name` is not one of this controller's pins.
  virtual OrvErr OpenGpio(const char* name, refcount::reffed_ptr<OrvGpio>* gpio) = 0;

 private:
  friend class OrvGpioMgrInst;
  friend class OrvListLinks<OrvGpioController>;
};

// Takes no lock: the platform adds and removes its controllers while nothing opens pins.
// Made and dropped by OrvGpioMgr on the start-up thread.
class OrvGpioMgrInst : public OrvBase {
 public:
  OrvGpioMgrInst() = default;
  virtual ~OrvGpioMgrInst() = default;
  OrvErr Init() { return kOrvErrNone; }
  // Drops the controllers the platform left registered.
  void Deinit();

  // Always kOrvErrNone: lists the controller at the head, with a reference.
  OrvErr InstAddController(OrvGpioController* controller);
  // Unlinks a listed controller and drops the list's reference.
  void InstRemoveController(OrvGpioController* controller);
  // Asks each controller from the head; the first pin found replaces `*gpio`. kOrvErrNotFound
  // (logged) when no controller has the pin; another failure of a controller ends the search and is
  // returned.
  OrvErr InstOpen(const char* name, refcount::reffed_ptr<OrvGpio>* gpio);

 private:
  OrvGpioController* controller_head_ = nullptr;
};

// Init and Deinit on the start-up thread.
class OrvGpioMgr {
 public:
  static OrvErr Init();
  // Nothing when not running.
  static void Deinit();

  static OrvGpioMgrInst* inst_;
};

}  // namespace orv
