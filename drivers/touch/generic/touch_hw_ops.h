// The seam between the generic touch gesture device and a touch controller: the controller's
// operations and the records that cross it. Every operation is a step function: 0 done, 12 call
// again later (the device calls again about 1 ms later), anything else failed and ended. Each
// keeps its own step in the operations object; its cancel sets the step back to 0 and sends
// nothing, and the device calls the cancel once before each sequence. An operation that completed
// keeps its final step and returns 0 again without bus traffic until it is cancelled.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "drivers/common/orv_chip_bus.h"
#include "drivers/touch/gesture_params.h"
#include "drivers/touch/touch_spi_link.h"

namespace orv::touch {

// What GetGestureEvent read; the caller zeroes it. `type` stays 0 for a gesture the controller
// reports that is neither a tap nor a long press.
struct GestureEvent {
  GestureType type = kGestureNone;
  int8_t orientation = 0;
  uint16_t x = 0;
  uint16_t y = 0;
  float size_a = 0;
  float size_b = 0;
};

// The controller's scan state.
using ScanMode = uint32_t;
inline constexpr ScanMode kScanNormal = 2;
inline constexpr ScanMode kScanGesture = 3;
inline constexpr ScanMode kScanGestureLowPower = 4;
inline constexpr ScanMode kScanDeepSleep = 5;
inline bool IsGestureScan(ScanMode mode) { return mode == kScanGesture || mode == kScanGestureLowPower; }

// Owned by its device and used on the driver's context.
class HardwareOperations {
 public:
  virtual ~HardwareOperations() = default;

  // Opens the controller's bus (the device's, from its node) at each enable; the bus logs a
  // failure. Deinit closes it at each disable or failed enable; nothing when closed.
  virtual OrvErr Init(OrvChipBus* bus) { return link_.Open(bus); }
  virtual void Deinit() { link_.Close(); }
  bool open() const { return link_.open(); }

  virtual OrvErr EnterGestureMode(const GestureParams& params) = 0;
  virtual OrvErr CancelEnterGestureMode() = 0;
  virtual OrvErr EnterDeepSleepMode() = 0;
  virtual OrvErr CancelEnterDeepSleepMode() = 0;
  // A controller that needs neither a reset nor a coordinate filter (both GTX and S3908) keeps
  // these: both complete at once.
  virtual OrvErr Reset() { return kOrvErrNone; }
  virtual OrvErr CancelReset() { return kOrvErrNone; }
  virtual OrvErr SetCoordFilterEnabled(bool enabled) { return kOrvErrNone; }
  virtual OrvErr CancelSetCoordFilterEnabled() { return kOrvErrNone; }
  virtual OrvErr GetScanMode(ScanMode& mode) = 0;
  virtual OrvErr CancelGetScanMode() = 0;
  virtual OrvErr GetGestureEvent(GestureEvent& event) = 0;
  // The most calls the longest of its step operations can take before its own tries and polls end
  // it: the device drives an operation at least that long (0: no bound of its own).
  virtual uint32_t MaxCalls() const { return 0; }

 protected:
  SpiLink& link() { return link_; }

 private:
  SpiLink link_;
};

}  // namespace orv::touch
