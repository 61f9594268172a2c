// A simulated PDM capture for tests and the demo: the platform's capture of one PDM interface
// (its "pdm_id"), which hands the library PCM samples of a waveform the test sets. While a capture
// runs, the stand-in's own thread captures a block of samples every period the test sets (or one
// block each time the test asks for it) and calls the capture's callback; normal capture gives
// 32-bit samples, the waveform's value in the top 24 bits and the sample's index in the low 8 (bits
// a decoder ignores), and direct capture 16-bit ones, the top 16 bits of the value. Sample k is
// counted from the capture's start. A fault refuses a start. Install() lists the capture through
// the platform's controller hooks, so the library's start-up finds it and its shutdown drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>

#include "bus/orv_gpio_mgr.h"
#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"

namespace orv {

// Set up by the test, the board or a scene from any thread; the capture's operations from the
// library's threads. It must outlive the library that uses it.
class OrvSimPdm {
 public:
  // The value of sample k of a capture, a 24-bit signed number.
  using Waveform = std::function<int32_t(uint64_t k)>;
  // What the capture holds at most; samples beyond it are lost (and counted).
  static constexpr size_t kMaxHeld = 65536;

  explicit OrvSimPdm(int32_t pdm_id);
  ~OrvSimPdm();
  OrvSimPdm(const OrvSimPdm&) = delete;
  OrvSimPdm& operator=(const OrvSimPdm&) = delete;

  void SetWaveform(Waveform waveform) ORV_EXCLUDES(mutex_);
  // While a capture runs, a block of `samples` samples every `period_ns` of real time; a period
  // of 0 captures only what Produce asks for.
  void SetPeriod(uint64_t period_ns, size_t samples) ORV_EXCLUDES(mutex_);
  // One block of `samples` samples on the capture's thread now; false when no capture runs.
  bool Produce(size_t samples) ORV_EXCLUDES(mutex_);
  // Every later start fails with `err` (kOrvErrNone mends).
  void FailStart(OrvErr err) ORV_EXCLUDES(mutex_);

  // ---- Inspection ----
  int32_t pdm_id() const { return pdm_id_; }
  bool Capturing() ORV_EXCLUDES(mutex_);
  // Starts that succeeded, and those refused.
  uint64_t Starts() ORV_EXCLUDES(mutex_);
  uint64_t RefusedStarts() ORV_EXCLUDES(mutex_);
  // The configuration of the last start.
  OrvPdmCapture::Config config() ORV_EXCLUDES(mutex_);
  // Samples of the running capture so far, and those lost to a full buffer since it was made.
  uint64_t Produced() ORV_EXCLUDES(mutex_);
  uint64_t Lost() ORV_EXCLUDES(mutex_);
  // Blocks whose callback has returned, over every capture.
  uint64_t Callbacks() ORV_EXCLUDES(mutex_);

  // Adds to the platform's controller hooks, so that start-up lists the capture with the GPIO
  // manager and shutdown drops it. Before OrvInit; the hooks are cleared after OrvDeinit by
  // whoever clears the others (OrvSimUninstallController, the board).
  void Install();

 private:
  class Capture;
  friend class Capture;

  OrvErr Start(const OrvPdmCapture::Config& config, OrvIntrCallback callback, void* context) ORV_EXCLUDES(mutex_);
  template <class T>
  size_t Take(bool direct, T* out, size_t max) ORV_EXCLUDES(mutex_);
  void Stop() ORV_EXCLUDES(mutex_);
  void Run() ORV_EXCLUDES(mutex_);
  void CaptureLocked(size_t samples) ORV_REQUIRES(mutex_);

  const int32_t pdm_id_;
  refcount::reffed_ptr<Capture> capture_;
  // Guards everything below.
  OrvMutex mutex_;
  OrvConditionVariable wake_;
  OrvConditionVariable idle_;
  Waveform waveform_ ORV_GUARDED_BY(mutex_);
  uint64_t period_ns_ ORV_GUARDED_BY(mutex_) = 0;
  size_t block_ ORV_GUARDED_BY(mutex_) = 0;
  OrvErr start_failure_ ORV_GUARDED_BY(mutex_) = kOrvErrNone;
  bool capturing_ ORV_GUARDED_BY(mutex_) = false;
  OrvPdmCapture::Config config_ ORV_GUARDED_BY(mutex_);
  OrvIntrCallback callback_ ORV_GUARDED_BY(mutex_) = nullptr;
  void* context_ ORV_GUARDED_BY(mutex_) = nullptr;
  // Blocks asked for by Produce and not yet captured.
  std::deque<size_t> asked_ ORV_GUARDED_BY(mutex_);
  std::deque<uint32_t> held_ ORV_GUARDED_BY(mutex_);
  uint64_t next_k_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t starts_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t refused_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t lost_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t callbacks_ ORV_GUARDED_BY(mutex_) = 0;
  // A callback runs on the thread, outside the lock.
  bool running_ ORV_GUARDED_BY(mutex_) = false;
  bool quit_ ORV_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace orv
