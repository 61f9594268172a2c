// A simulated GPIO controller for tests and the demo: it owns a fixed set of pin names (any other
// name is kOrvErrNotFound, so an open passes on) and a fixed set of interrupt lines. A pin records
// every write, configuration and pull and reads the level the test sets; a test or a chip model
// raises a line, which reaches every component attached to it. Install() registers the controller
// through the platform's controller hooks, so the library's start-up adds it and its shutdown
// removes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bus/orv_gpio_mgr.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_reg_chip.h"

namespace orv {

// Set up by the test before start-up; the pins and lines on the components' threads; the levels,
// failures, raises and inspection from any thread. Made with OrvMakeReffed; the test keeps a
// reference until after OrvDeinit.
class OrvSimGpioController : public OrvGpioController {
 public:
  // What was done to one pin, in order.
  struct PinLog {
    std::vector<uint32_t> writes;
    std::vector<bool> configs;  // true: input
    std::vector<OrvGpio::Pull> pulls;
  };

  OrvSimGpioController(std::vector<std::string> pin_names, std::vector<uint32_t> intr_ids);

  // The level Read answers (0 at first). Any value, as a platform might report.
  void SetLevel(const std::string& pin, uint32_t level) ORV_EXCLUDES(mutex_);
  // Every later Read and Write of `pin` fails with `err` (kOrvErrNone mends).
  void SetFailure(const std::string& pin, OrvErr err) ORV_EXCLUDES(mutex_);
  PinLog Log(const std::string& pin) ORV_EXCLUDES(mutex_);
  // An edge of line `intr_id` at `edge` to every attachment of the line; how many it reached.
  int Raise(uint32_t intr_id, OrvTimestamp edge) ORV_EXCLUDES(mutex_);
  // Wires the chip's interrupt output to line `intr_id`: each assertion raises the line at the
  // current time. The controller must outlive the chip's use of the line.
  void ConnectChip(OrvSimRegChip* chip, uint32_t intr_id);
  // Attachments of `intr_id` not yet detached.
  int Attached(uint32_t intr_id) ORV_EXCLUDES(mutex_);

  // Adds to the platform's controller hooks so that start-up adds this controller and shutdown
  // removes it, beside any other simulated controller installed. Before OrvInit; Uninstall
  // clears every hook after OrvDeinit.
  void Install();
  static void Uninstall();

  OrvErr OpenGpio(const char* name, refcount::reffed_ptr<OrvGpio>* gpio) override ORV_EXCLUDES(mutex_);
  OrvErr AttachIntr(OrvIntrLine* line) override ORV_EXCLUDES(mutex_);

  // For the pins: records the operation given (one of the four) on `pin`; a read or write answers
  // the pin's failure.
  OrvErr PinOp(const std::string& pin, uint32_t* read, const uint32_t* write, const bool* input,
               const OrvGpio::Pull* pull) ORV_EXCLUDES(mutex_);

 private:
  struct Pin {
    uint32_t level = 0;
    OrvErr failure = kOrvErrNone;
    PinLog log;
  };

  const std::vector<uint32_t> intr_ids_;
  // Guards the pins and the attachments.
  OrvMutex mutex_;
  std::map<std::string, Pin> pins_ ORV_GUARDED_BY(mutex_);
  std::vector<refcount::reffed_ptr<OrvIntrLine>> lines_ ORV_GUARDED_BY(mutex_);
};

}  // namespace orv
