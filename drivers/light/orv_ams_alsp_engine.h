// The engine of the AMS light and proximity chips (TCS3701, TMD3719, TCS3720, TMD3733): the flow
// they share, written once, with a row per chip (OrvAmsAlspChip) holding what differs. A chip's
// device derives from OrvAmsAlspEngine, hands it its row and implements the hooks for what its
// own rules decide (which handler a registry change goes to).
//
// The engine's flows: the chip's identity check, the device node's and the factory-calibration
// mirror's registry listeners (their paths, their start and stop).
//
// Everything runs where the device runs it: the probe and the teardown on the device manager's
// thread, the listeners' calls and the rest on the driver's context. The engine takes no lock of
// its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/orv_err.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/light/orv_light_frame.h"
#include "registry/orv_registry_event.h"

namespace orv {

// A chip's ID: its first register, its width in bytes (1, or 3 little-endian) and its value.
struct OrvAmsAlspId {
  uint8_t reg;
  uint8_t bytes;
  uint32_t value;
};

// What one chip of the family is: constants and register addresses the engine reads.
struct OrvAmsAlspChip {
  OrvAmsAlspId id;
  // The sensor children of the device node that the listeners hear ("als", "prox", ...).
  std::span<const char* const> sensor_children;
  // The registry set-up lines carry the driver's prefix (else none), and the device-node path
  // failure begins with this word ("Failed" or "failed").
  bool registry_lines_prefixed;
  const char* path_failure_word;
};

class OrvAmsAlspEngine : public OrvChipDevice {
 protected:
  explicit OrvAmsAlspEngine(const OrvAmsAlspChip& chip) : chip_(chip) {}

  // Reads the ID: a silent chip is no device (0 without `*present`), another ID kOrvErrInvalidArg.
  OrvErr Identify(bool* present) override;

  // The device listener's filter on the device node's path and the chip's sensor children.
  OrvErr InitDeviceListener();
  // The factory-calibration listener's filter on the mirror's `path`.
  OrvErr InitFacCalListener(const char* path);
  // Starts both listeners on the context (last in the probe: from then on their calls run beside
  // the sensors' work); kOrvErrNotAvailable when one cannot listen.
  OrvErr ListenRegistry();
  void StopListeners();

  // A property change below the device node (its own, its sensor children's, its panel's) and an
  // addition or change below the factory-calibration mirror, on the context.
  virtual void OnDeviceNodeChange(OrvRegistryEvent* event) = 0;
  virtual void OnFacCalNodeChange(OrvRegistryEvent* event) = 0;

  const char* tag() const { return info().log_prefix; }

  const OrvAmsAlspChip& chip_;
  OrvLightListener device_listener_;
  OrvLightListener fac_cal_listener_;

 private:
  static void OnDeviceNodeRegistryEvent(void* ctx, OrvRegistryEvent* event);
  static void OnFacCalNodeRegistryEvent(void* ctx, OrvRegistryEvent* event);
  // The prefix of the registry set-up lines.
  const char* registry_prefix() const { return chip_.registry_lines_prefixed ? tag() : ""; }
};

}  // namespace orv
