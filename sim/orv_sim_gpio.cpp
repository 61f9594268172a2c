/*
 * Keeps a record for each named pin and a list of attached interrupt lines, and can be registered
 * through platform hooks as a GPIO controller. Opened pins hold no state of their own: their
 * operations go through PinOp to the shared record, where a test sets levels and failures and
 * reads back a log. Raise delivers an edge to the attached lines of an interrupt id.
 */
#include "sim/orv_sim_gpio.h"

#include <algorithm>

#include "compat/orv_compat.h"

namespace orv {

namespace {

// One opened pin: everything goes to the controller's record of the pin.
class OrvSimGpio : public OrvGpio {
 public:
  // Each operation passes PinOp one non-null pointer, which is how PinOp knows what to do.
  OrvSimGpio(OrvSimGpioController* controller, std::string name) : controller_(controller), name_(std::move(name)) {}
  OrvErr Write(uint32_t level) override { return controller_->PinOp(name_, nullptr, &level, nullptr, nullptr); }
  OrvErr Read(uint32_t* level) override { return controller_->PinOp(name_, level, nullptr, nullptr, nullptr); }
  OrvErr Configure(bool input) override { return controller_->PinOp(name_, nullptr, nullptr, &input, nullptr); }
  OrvErr SetPull(Pull pull) override { return controller_->PinOp(name_, nullptr, nullptr, nullptr, &pull); }

 private:
  // Counted, so the controller lives at least as long as any pin opened from it.
  const refcount::reffed_ptr<OrvSimGpioController> controller_;
  const std::string name_;
};

uint32_t InstallHook(void* ctx) {
  OrvGpioMgrInst* mgr = OrvGpioMgr::inst_;
  return mgr != nullptr ? mgr->InstAddController(static_cast<OrvSimGpioController*>(ctx)) : kOrvErrNotAvailable;
}

void RemoveHook(void* ctx) {
  if (OrvGpioMgrInst* mgr = OrvGpioMgr::inst_) {
    mgr->InstRemoveController(static_cast<OrvSimGpioController*>(ctx));
  }
}

}  // namespace

OrvSimGpioController::OrvSimGpioController(std::vector<std::string> pin_names, std::vector<uint32_t> intr_ids)
    : intr_ids_(std::move(intr_ids)) {
  OrvLockGuard lock(mutex_);
  for (std::string& name : pin_names) {
    // Indexing creates the record, and a repeated name yields just one. Later lookups use at or
    // find, so no pin is added after this.
    pins_[std::move(name)];
  }
}

void OrvSimGpioController::SetLevel(const std::string& pin, uint32_t level) {
  OrvLockGuard lock(mutex_);
  // Changes only what a read returns; an interrupt needs a separate Raise.
  pins_.at(pin).level = level;
}

void OrvSimGpioController::SetFailure(const std::string& pin, OrvErr err) {
  OrvLockGuard lock(mutex_);
  pins_.at(pin).failure = err;
}

OrvSimGpioController::PinLog OrvSimGpioController::Log(const std::string& pin) {
  OrvLockGuard lock(mutex_);
  return pins_.at(pin).log;
}

int OrvSimGpioController::Raise(uint32_t intr_id, OrvTimestamp edge) {
  std::vector<refcount::reffed_ptr<OrvIntrLine>> lines;
  {
    OrvLockGuard lock(mutex_);
    // Detached lines are dropped here, and the matching ones copied as counted references, which
    // keeps them alive once the lock is gone.
    std::erase_if(lines_, [](const refcount::reffed_ptr<OrvIntrLine>& l) { return !l->attached(); });
    for (const refcount::reffed_ptr<OrvIntrLine>& l : lines_) {
      if (l->intr_id() == intr_id) {
        lines.push_back(l);
      }
    }
  }
  // Raised outside the lock: a line posts to its worker.
  for (const refcount::reffed_ptr<OrvIntrLine>& l : lines) {
    l->Raise(edge);
  }
  return static_cast<int>(lines.size());
}

void OrvSimGpioController::ConnectChip(OrvSimRegChip* chip, uint32_t intr_id) {
  // Only assertion raises the interrupt, not release. The callback holds a plain this, so the
  // controller must outlive the chip's use of it.
  chip->SetIrqLine([this, intr_id](bool asserted) {
    if (asserted) {
      Raise(intr_id, OrvGetCurrentOrvTimestamp());
    }
  });
}

// Lines are pruned only in Raise and AttachIntr, so detached ones may still be listed and have to
// be skipped.
int OrvSimGpioController::Attached(uint32_t intr_id) {
  OrvLockGuard lock(mutex_);
  return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const refcount::reffed_ptr<OrvIntrLine>& l) {
    return l->intr_id() == intr_id && l->attached();
  }));
}

void OrvSimGpioController::Install() { compat::AddPlatformControllerHooks(&InstallHook, &RemoveHook, this); }

void OrvSimGpioController::Uninstall() { compat::SetPlatformControllerHooks(nullptr, nullptr, nullptr); }

OrvErr OrvSimGpioController::OpenGpio(const char* name, refcount::reffed_ptr<OrvGpio>* gpio) {
  {
    // The lock can be released before the pin object is made, because pins are not removed and the
    // answer stays true.
    OrvLockGuard lock(mutex_);
    if (pins_.find(name) == pins_.end()) {
      return kOrvErrNotFound;
    }
  }
  refcount::reffed_ptr<OrvGpio> made = OrvMakeReffed<OrvSimGpio>(kOrvHeapMain, this, name);
  if (!made) {
    return kOrvErrNoMem;
  }
  *gpio = std::move(made);
  return kOrvErrNone;
}

OrvErr OrvSimGpioController::AttachIntr(OrvIntrLine* line) {
  if (std::find(intr_ids_.begin(), intr_ids_.end(), line->intr_id()) == intr_ids_.end()) {
    return kOrvErrNotFound;
  }
  OrvLockGuard lock(mutex_);
  // Pruning at each attach keeps repeated attaching and detaching from growing the list.
  std::erase_if(lines_, [](const refcount::reffed_ptr<OrvIntrLine>& l) { return !l->attached(); });
  lines_.emplace_back(line);
  return kOrvErrNone;
}

OrvErr OrvSimGpioController::PinOp(const std::string& pin, uint32_t* read, const uint32_t* write, const bool* input,
                                   const OrvGpio::Pull* pull) {
  OrvLockGuard lock(mutex_);
  Pin& p = pins_.at(pin);
  // A set failure affects reads and writes alone; configuring and pulls still succeed. A failed
  // write is not logged.
  if ((read != nullptr || write != nullptr) && p.failure != kOrvErrNone) {
    return p.failure;
  }
  if (read != nullptr) {
    *read = p.level;
  }
  // A write is logged but leaves the level alone, so reads keep returning what SetLevel last set.
  if (write != nullptr) {
    p.log.writes.push_back(*write);
  }
  if (input != nullptr) {
    p.log.configs.push_back(*input);
  }
  if (pull != nullptr) {
    p.log.pulls.push_back(*pull);
  }
  return kOrvErrNone;
}

}  // namespace orv
