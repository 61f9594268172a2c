// A driver's own execution context: one thread worker named after the driver, and a worker group
// whose two proxies both run on it. The driver's sensors take the group (their requests and their
// sample timers' work), its devices post their interrupt work, timers and waits for a chip there,
// so all of a driver's work runs one item at a time and none of it waits behind, or holds up,
// another driver's or a server's work (the server manager's worker runs every server, probe and
// registry event).
#pragma once

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "sensor/orv_sensor.h"

namespace orv {

// Create on any thread; the workers from any thread; Run and Stop from any thread.
class OrvDriverContext : public OrvRefCounted {
 public:
  // A context named `name` (its thread and its group, on the low-power heap).
  static OrvErr Create(const char* name, refcount::reffed_ptr<OrvDriverContext>* out);
  ~OrvDriverContext() override;

  // The group for OrvSensor::SetWorkerGroup.
  OrvSensorLowLatencySamplingWorkerGroup* group() const { return group_.get(); }
  // Where the driver's own work goes (timers, interrupt work): through the group, so it never
  // runs beside the sensors' requests and samples.
  OrvWorker* worker() const { return group_->sampling_proxy(); }
  // Whether the caller runs on the context.
  bool IsCurrent() const { return thread_->IsCurrentThread(); }

  // Runs fn(ctx) on the context and returns once it ran: at once on the context itself, and on
  // the calling thread once the context has stopped (nothing else runs there then). Needs no
  // memory, so a device's last work on the context never fails for the lack of it.
  void Run(OrvWorker::Fn fn, void* ctx) ORV_EXCLUDES(run_mutex_, state_mutex_);
  // Once what was posted has run, the thread ends; later posts are refused. Idempotent.
  void Stop();

 private:
  class RunData;
  OrvDriverContext() = default;
  static void RunHandler(void* data);
  void Finish(bool ran) ORV_EXCLUDES(state_mutex_);

  refcount::reffed_ptr<OrvThreadWorker> thread_;
  refcount::reffed_ptr<OrvSensorLowLatencySamplingWorkerGroup> group_;
  // One Run at a time owns the item below and the call it carries.
  OrvMutex run_mutex_;
  OrvWork run_item_ ORV_GUARDED_BY(run_mutex_) = {};
  // Written by Run before it posts the item, read by the item's handler.
  OrvWorker::Fn run_fn_ = nullptr;
  void* run_ctx_ = nullptr;
  // Guards the outcome of the Run in progress.
  OrvMutex state_mutex_;
  OrvConditionVariable finished_;
  bool done_ ORV_GUARDED_BY(state_mutex_) = false;
  bool ran_ ORV_GUARDED_BY(state_mutex_) = false;
};

}  // namespace orv
