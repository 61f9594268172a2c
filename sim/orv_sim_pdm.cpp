/*
 * A thread owned by each object captures blocks of samples into held_ and calls the library's
 * callback with the mutex released. Start, Produce and SetPeriod change the shared state and wake
 * that thread; Run serves a requested block first, then a periodic one, and otherwise sleeps. Take
 * drains held_ in order, while Stop empties it and waits for a callback in progress. The nested
 * Capture only forwards the platform's calls to this object.
 */
#include "sim/orv_sim_pdm.h"

#include <chrono>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"

namespace orv {

namespace {

// The capture whose callback this thread runs, so that a Stop from within it does not wait for
// itself.
thread_local const OrvSimPdm* t_calling = nullptr;

}  // namespace

// What the GPIO manager lists: the platform's side of the stand-in.
class OrvSimPdm::Capture : public OrvPdmCapture {
 public:
  explicit Capture(OrvSimPdm* pdm) : OrvPdmCapture(pdm->pdm_id()), pdm_(pdm) {}
  OrvErr Start(const Config& config, OrvIntrCallback callback, void* context) override {
    return pdm_->Start(config, callback, context);
  }
  // The buffer's type tells which mode the caller expects: 32-bit samples for normal capture,
  // 16-bit ones for direct capture.
  size_t Take(uint32_t* out, size_t max) override { return pdm_->Take(false, out, max); }
  size_t Take(uint16_t* out, size_t max) override { return pdm_->Take(true, out, max); }
  void Stop() override { pdm_->Stop(); }

 private:
  OrvSimPdm* const pdm_;
};

OrvSimPdm::OrvSimPdm(int32_t pdm_id) : pdm_id_(pdm_id), capture_(OrvMakeReffed<Capture>(kOrvHeapMain, this)) {
  thread_ = std::thread([this] { Run(); });
}

// Not to be run from the capture's callback, since the thread would then join itself.
OrvSimPdm::~OrvSimPdm() {
  {
    OrvLockGuard lock(mutex_);
    quit_ = true;
  }
  wake_.NotifyAll();
  thread_.join();
}

void OrvSimPdm::SetWaveform(Waveform waveform) {
  OrvLockGuard lock(mutex_);
  waveform_ = std::move(waveform);
}

void OrvSimPdm::SetPeriod(uint64_t period_ns, size_t samples) {
  {
    OrvLockGuard lock(mutex_);
    period_ns_ = period_ns;
    block_ = samples;
  }
  // A wait for a periodic block keeps its old due time; a new non-zero period counts from the
  // block after it.
  wake_.NotifyAll();
}

bool OrvSimPdm::Produce(size_t samples) {
  {
    OrvLockGuard lock(mutex_);
    if (!capturing_) {
      return false;
    }
    // True means queued, not captured: Callbacks() rises once the block's callback has returned,
    // and a Stop before its turn drops it.
    asked_.push_back(samples);
  }
  wake_.NotifyAll();
  return true;
}

void OrvSimPdm::FailStart(OrvErr err) {
  OrvLockGuard lock(mutex_);
  start_failure_ = err;
}

bool OrvSimPdm::Capturing() {
  OrvLockGuard lock(mutex_);
  return capturing_;
}

uint64_t OrvSimPdm::Starts() {
  OrvLockGuard lock(mutex_);
  return starts_;
}

uint64_t OrvSimPdm::RefusedStarts() {
  OrvLockGuard lock(mutex_);
  return refused_;
}

OrvPdmCapture::Config OrvSimPdm::config() {
  OrvLockGuard lock(mutex_);
  return config_;
}

uint64_t OrvSimPdm::Produced() {
  OrvLockGuard lock(mutex_);
  return next_k_;
}

uint64_t OrvSimPdm::Lost() {
  OrvLockGuard lock(mutex_);
  return lost_;
}

uint64_t OrvSimPdm::Callbacks() {
  OrvLockGuard lock(mutex_);
  return callbacks_;
}

void OrvSimPdm::Install() {
  compat::AddPlatformControllerHooks(
      [](void* ctx) -> uint32_t {
        OrvGpioMgrInst* mgr = OrvGpioMgr::inst_;
        return mgr != nullptr ? mgr->InstAddPdmCapture(static_cast<Capture*>(ctx)) : kOrvErrNotAvailable;
      },
      [](void* ctx) {
        if (OrvGpioMgrInst* mgr = OrvGpioMgr::inst_) {
          mgr->InstRemovePdmCapture(static_cast<Capture*>(ctx));
        }
      },
      capture_.get());
}

OrvErr OrvSimPdm::Start(const OrvPdmCapture::Config& config, OrvIntrCallback callback, void* context) {
  // Ends the previous capture and waits out its callback before the new context is stored. A start
  // that is then refused has still stopped the old capture.
  Stop();
  {
    OrvLockGuard lock(mutex_);
    if (start_failure_ != kOrvErrNone) {
      refused_++;
      return start_failure_;
    }
    starts_++;
    capturing_ = true;
    config_ = config;
    callback_ = callback;
    context_ = context;
    next_k_ = 0;
  }
  wake_.NotifyAll();
  return kOrvErrNone;
}

template <class T>
size_t OrvSimPdm::Take(bool direct, T* out, size_t max) {
  OrvLockGuard lock(mutex_);
  // A width that does not match the running mode gets nothing, rather than samples cut short or
  // misread.
  if (!capturing_ || config_.direct != direct) {
    return 0;
  }
  size_t n = 0;
  for (; n < max && !held_.empty(); n++) {
    out[n] = static_cast<T>(held_.front());
    held_.pop_front();
  }
  return n;
}

void OrvSimPdm::Stop() {
  OrvLockGuard lock(mutex_);
  capturing_ = false;
  callback_ = nullptr;
  context_ = nullptr;
  held_.clear();
  asked_.clear();
  // Run calls its own copies of the callback and context, so clearing the members does not end a
  // call under way; waiting lets the caller free the context afterwards. On the capture's own
  // thread running_ cannot fall until the callback returns, so waiting there would never end.
  while (running_ && t_calling != this) {
    idle_.Wait(mutex_);
  }
}

void OrvSimPdm::CaptureLocked(size_t samples) {
  for (size_t i = 0; i < samples; i++) {
    // The index also advances for samples that are lost, so a gap shows in the low byte of the
    // 32-bit samples.
    const uint64_t k = next_k_++;
    // The waveform runs with mutex_ held, so it must not call this object's locking methods.
    const int32_t value = waveform_ ? waveform_(k) : 0;
    // For value 0x123456 and k = 5, direct capture gives 0x1234 and normal capture 0x12345605.
    const uint32_t sample = config_.direct ? static_cast<uint16_t>(static_cast<uint32_t>(value) >> 8)
                                           : static_cast<uint32_t>(value) << 8 | static_cast<uint8_t>(k);
    if (held_.size() >= kMaxHeld) {
      lost_++;
      continue;
    }
    held_.push_back(sample);
  }
}

void OrvSimPdm::Run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point due = Clock::now();
  mutex_.Lock();
  while (!quit_) {
    size_t samples = 0;
    if (capturing_ && !asked_.empty()) {
      samples = asked_.front();
      asked_.pop_front();
    } else if (capturing_ && period_ns_ > 0) {
      const Clock::time_point now = Clock::now();
      if (now < due) {
        (void)wake_.WaitFor(mutex_, static_cast<uint64_t>(std::chrono::nanoseconds(due - now).count()));
        // Starts over after any wake, because a stop, a request or a new period may have changed
        // what is due.
        continue;
      }
      // Counted from the due time and not from now, so late wakes do not add up. With a 10 ms
      // period, a block due at 10 and taken at 12 is followed by one at 20; taken at 35, by one at
      // 45.
      due += std::chrono::nanoseconds(period_ns_);
      // A block that falls behind is not made up.
      if (due < now) {
        due = now + std::chrono::nanoseconds(period_ns_);
      }
      samples = block_;
    } else {
      wake_.Wait(mutex_);
      // A capture started while the thread was idle gets its first periodic block a full period
      // after the wake.
      due = Clock::now() + std::chrono::nanoseconds(period_ns_);
      continue;
    }
    CaptureLocked(samples);
    OrvIntrCallback callback = callback_;
    void* context = context_;
    // Set before the unlock, so that a Stop taking the lock next sees the call and waits for it.
    running_ = true;
    mutex_.Unlock();
    t_calling = this;
    if (callback != nullptr) {
      // Called without the lock because the callback may itself call Take or Stop, which lock
      // mutex_.
      callback(context, OrvMakeTimestamp(kOrvTimestampUnitNs, OrvGetCurrentTimeNs()));
    }
    t_calling = nullptr;
    mutex_.Lock();
    running_ = false;
    callbacks_++;
    idle_.NotifyAll();
  }
  mutex_.Unlock();
}

}  // namespace orv
