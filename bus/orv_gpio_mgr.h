// General-purpose pins by name, interrupt lines by number, a device node's PDM settings and the
// platform's PDM captures. The platform registers its GPIO controllers and its PDM captures; the
// GPIO manager routes an open by name, an attach of an interrupt line or a look-up of a PDM
// interface to them and hands out the pin, line or capture object. The Android platform registers
// no controller and no capture, so every open, attach and look-up fails with kOrvErrNotFound there.
#pragma once

#include <cstdint>

#include "core/orv_clock.h"
#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_worker.h"

namespace orv {

class OrvRegistryNode;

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

// The callback of a component that takes an interrupt: its context and the time of the edge.
using OrvIntrCallback = void (*)(void* context, const OrvTimestamp& edge);

// One interrupt line attached to a component's callback. The platform raises it from any thread;
// the callback runs on the worker it was attached with, so it is serialised with everything else
// that worker runs. Edges raised while one waits for the worker are merged into it (the line is
// latched until its callback runs): the callback gets the latest edge's time, and delivery() tells
// the first edge's time and how many edges were merged into it. Raise and Detach from any thread.
class OrvIntrLine : public OrvRefCounted {
 public:
  // What one callback stands for.
  struct Delivery {
    OrvTimestamp first;   // the edge that latched the line
    OrvTimestamp latest;  // the edge the callback is given
    uint32_t edges;       // edges merged into it, the first included
  };

  // `intr_type` is the registry's trigger kind, read by the platform only.
  OrvIntrLine(uint32_t intr_id, int32_t intr_type, OrvIntrCallback callback, void* context, OrvWorker* worker);
  uint32_t intr_id() const { return intr_id_; }
  int32_t intr_type() const { return intr_type_; }

  // Platform side: an edge at `edge`. Nothing once detached.
  void Raise(OrvTimestamp edge) ORV_EXCLUDES(mutex_);
  // No callback runs after it returns; one in progress on another thread is waited for. From
  // within the callback it returns at once. Idempotent.
  void Detach() ORV_EXCLUDES(mutex_);
  bool attached() ORV_EXCLUDES(mutex_);
  // The edges of the callback running now, or of the last one.
  Delivery delivery() ORV_EXCLUDES(mutex_);
  // The newest edge raised, whether its callback has run, runs or still waits; 0 before any.
  OrvTimestamp latest_raised() ORV_EXCLUDES(mutex_);
  // Edges that reached no callback of their own, because another one was waiting, since attaching.
  uint64_t merged_edges() ORV_EXCLUDES(mutex_);

 private:
  static void Run(OrvRefWorkData<OrvIntrLine>* data);

  const uint32_t intr_id_;
  const int32_t intr_type_;
  const OrvIntrCallback callback_;
  void* const context_;
  // Guards the attachment's state below.
  OrvMutex mutex_;
  OrvConditionVariable idle_;
  refcount::reffed_ptr<OrvWorker> worker_ ORV_GUARDED_BY(mutex_);  // null once detached
  bool pending_ ORV_GUARDED_BY(mutex_) = false;
  Delivery waiting_ ORV_GUARDED_BY(mutex_) = {};
  Delivery delivered_ ORV_GUARDED_BY(mutex_) = {};
  uint64_t merged_ ORV_GUARDED_BY(mutex_) = 0;
  bool running_ ORV_GUARDED_BY(mutex_) = false;
};

// A platform's capture of one PDM interface: it turns the PDM bit stream a chip puts out on a pin
// into PCM samples, 32-bit ones in normal capture and 16-bit ones in direct capture, and calls its
// owner back from a thread of its own as samples come in.
// Start, Take and Stop on the owner's worker; listed by the platform while nothing looks it up.
class OrvPdmCapture : public OrvRefCounted, private OrvListLinks<OrvPdmCapture> {
 public:
  struct Config {
    // 16-bit samples (direct capture); else 32-bit ones.
    bool direct = false;
    // The rate the owner announces for the samples.
    uint32_t rate_hz = 0;
  };

  explicit OrvPdmCapture(int32_t pdm_id) : pdm_id_(pdm_id) {}
  // The registry's "pdm_id" of the interface.
  int32_t pdm_id() const { return pdm_id_; }

  // Starts a capture; what an earlier one captured is gone. Until Stop, each block of samples
  // captured calls `callback(context, time of the block)` on the capture's thread.
  virtual OrvErr Start(const Config& config, OrvIntrCallback callback, void* context) = 0;
  // Moves up to `max` of the samples captured, oldest first, to `out`; how many it moved. Samples
  // of the other width are not there (0).
  virtual size_t Take(uint32_t* out, size_t max) = 0;
  virtual size_t Take(uint16_t* out, size_t max) = 0;
  // Ends the capture and drops what it holds: no callback runs after it returns, and one running
  // on the capture's thread is waited for; from within the callback it returns at once.
  // Idempotent.
  virtual void Stop() = 0;

 private:
  friend class OrvGpioMgrInst;
  friend class OrvListLinks<OrvPdmCapture>;
  const int32_t pdm_id_;
};

// OpenGpio and AttachIntr on the thread that opens the pin or attaches the line; listed by the
// platform while nothing opens pins.
class OrvGpioController : public OrvRefCounted, private OrvListLinks<OrvGpioController> {
 public:
  // Takes a reference on `line` and raises it on each edge of its line until it is detached.
  // kOrvErrNotFound when the line is not one of this controller's (the default: no interrupts).
  virtual OrvErr AttachIntr(OrvIntrLine* line) { return kOrvErrNotFound; }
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
  // Drops the controllers and captures the platform left registered.
  void Deinit();

  // Always kOrvErrNone: lists the controller at the head, with a reference.
  OrvErr InstAddController(OrvGpioController* controller);
  // Unlinks a listed controller and drops the list's reference.
  void InstRemoveController(OrvGpioController* controller);
  // Asks each controller from the head; the first pin found replaces `*gpio`. kOrvErrNotFound
  // (logged) when no controller has the pin; another failure of a controller ends the search and is
  // returned.
  OrvErr InstOpen(const char* name, refcount::reffed_ptr<OrvGpio>* gpio);
  // Attaches line `intr_id` to `callback` with `context`, run on `worker`, through the first
  // controller that has the line; `*line` is the attachment, which the caller detaches. The same
  // errors as InstOpen; without a controller for the line nothing is attached (logged).
  OrvErr InstAttachIntr(uint32_t intr_id, int32_t intr_type, OrvIntrCallback callback, void* context,
                        OrvWorker* worker, refcount::reffed_ptr<OrvIntrLine>* line);

  // Always kOrvErrNone: lists the platform's capture, with a reference.
  OrvErr InstAddPdmCapture(OrvPdmCapture* capture);
  // Unlinks a listed capture and drops the list's reference.
  void InstRemovePdmCapture(OrvPdmCapture* capture);
  // The capture of PDM interface `pdm_id`, newest listed first; kOrvErrNotFound when the platform
  // has none.
  OrvErr InstFindPdmCapture(int32_t pdm_id, refcount::reffed_ptr<OrvPdmCapture>* out);

 private:
  // The first answer other than kOrvErrNotFound of `fn(controller)` from the head, else that.
  template <class Fn>
  OrvErr FirstController(Fn fn);

  OrvGpioController* controller_head_ = nullptr;
  OrvPdmCapture* capture_head_ = nullptr;
};

// Init and Deinit on the start-up thread.
class OrvGpioMgr {
 public:
  static OrvErr Init();
  // Nothing when not running.
  static void Deinit();

  static OrvGpioMgrInst* inst_;
};

// The PDM settings of a device node, for a driver that routes a chip's PDM output.
// Not locked: read by its owner's worker.
struct OrvPdmConfig {
  // Reads "pdm_id" and "pcm_rate_hz"; a missing or unreadable one fails with its error, a rate
  // below 1 with kOrvErrInvalidArg. Fields read before a failure keep their values.
  OrvErr Init(OrvRegistryNode* node);

  int32_t pdm_id = 0;       // which PDM interface of the platform
  int32_t pcm_rate_hz = 0;  // of the PCM stream derived from it, at least 1
};

}  // namespace orv
