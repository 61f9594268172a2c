// What the command-echo touch controllers (the FST2 and the FTM5) share: a controller that confirms
// each command with an echo event in its 8-byte event FIFO, reached over an SPI bus that the
// application processor (AP) shares. The device talks to it only while the touch-bus negotiation
// has given this side the bus and a client has started one of its two gesture sensors: it then
// checks the chip id, resets the controller (the ready event 0x03), puts it into its low-power scan,
// drains the FIFO and programs the gestures wanted; it reads the FIFO on each interrupt, and turns
// the controller's sensing off and closes the bus when the AP takes the bus back or no client wants
// gestures any more. Commands wait for their echo synchronously on the driver's context (3 tries).
//
// Registry node: "bus_name" and the SPI keys, "priority" (both sensors'), "intr_id", "intr_type"
// (0..3), "dchip_id_0" and "dchip_id_1" (both non-zero, else the chip's default), "gesture_type"
// (1..4; others: no gesture), the single-tap and long-press parameters. Absent values are 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "drivers/common/orv_chip_driver.h"
#include "drivers/touch/gesture_device.h"
#include "drivers/touch/gesture_params.h"
#include "drivers/touch/gesture_sensor.h"
#include "drivers/touch/touch_spi_link.h"

namespace orv::touch {

inline constexpr size_t kEchoEventSize = 8;
inline constexpr size_t kEchoMaxFrame = 16;
// The events one drain or one gesture read handles at most: a controller whose FIFO never reads
// empty (a bus answering all ones) must not hold the driver's context for ever.
inline constexpr uint32_t kEchoMaxEvents = 100;

// Event ids of the FIFO.
inline constexpr uint8_t kEventNone = 0x00;
inline constexpr uint8_t kEventReady = 0x03;
inline constexpr uint8_t kEventStatus = 0x43;
inline constexpr uint8_t kEventGesture = 0x53;
inline constexpr uint8_t kEventError = 0xF3;
inline constexpr uint8_t kEventAllOnes = 0xFF;
// Status reports (byte 1 of a 0x43 event).
inline constexpr uint8_t kStatusEcho = 0x01;
inline constexpr uint8_t kStatusForceCal = 0x05;
// Gesture reports (byte 1 of a 0x53 event).
inline constexpr uint8_t kGestureReport = 0x02;

// The gesture codes a sample carries.
inline constexpr uint32_t kCodeTapNoPosition = 1;
inline constexpr uint32_t kCodeTap = 2;
inline constexpr uint32_t kCodeLongPress = 3;

// The parameters as the node gives them, in the controllers' order and widths.
struct EchoTapParams {
  uint16_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  uint8_t min_frame_count = 0, max_frame_count = 0, motion_tolerance = 0, max_touch_size = 0;
};
struct EchoLongPressParams {
  uint16_t min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  uint8_t min_frame_count = 0;
  uint16_t motion_tolerance = 0;
  uint8_t max_touch_size = 0;
  uint8_t extended = 0;
  uint16_t marginal_min_x = 0, marginal_max_x = 0, marginal_min_y = 0, marginal_max_y = 0;
  uint16_t motion_tolerance_outer = 0;
  uint8_t min_touch_node_count = 0;
  uint16_t monitor_min_tx = 0, monitor_max_tx = 0, monitor_min_rx = 0, monitor_max_rx = 0;
};

// The 12 single-tap bytes both controllers take (u16 values little-endian).
void PackTapParams(const EchoTapParams& tap, uint8_t out[12]);

// What tells one echo controller from the other.
struct EchoChipInfo {
  Log log;
  LinkLines links;
  uint8_t default_chip_id[2];
  // The system reset frame (6 bytes).
  uint8_t reset_frame[6];
  // The echo wait: its time-out, the sleep before its first read and between empty reads.
  uint64_t echo_wait_ns;
  uint64_t echo_first_sleep_ns;
  uint64_t echo_poll_ns;
  // Byte 1 of a rejected-gesture status report.
  uint8_t reject_status;
  // The wanted mask's single-tap bit (the long press is bit 25, type 1's gesture bit 5).
  uint32_t tap_bit;
  // The AP's bus request is acknowledged with whether the last gesture was a long press (else
  // always false).
  bool ack_long_press;
  // A wrong chip id's line names no ids.
  bool terse_chip_id_line;
  // The enable's and the disable's info lines (no prefix).
  const char* enabled_line;
  const char* disabled_line;
};

class EchoDevice;

// The command-echo controllers' sensors are hidden.
class EchoSensor : public GestureSensor<EchoDevice> {
 protected:
  EchoSensor(const char* name, const char* vendor, OrvSensorType type, GestureType gesture)
      : GestureSensor<EchoDevice>(name, vendor, type, gesture) {
    this->hidden_ = true;
  }
};

// Probed on the device manager's worker; everything else on the driver's context.
class EchoDevice : public GestureDevice {
 public:
  static constexpr uint32_t kTries = 3;
  static constexpr uint32_t kLongPressBit = 25;
  static constexpr uint32_t kTypeOneBit = 5;

  OrvErr OnHostEnable(GestureType bit);
  OrvErr OnHostDisable(GestureType bit);

  // Writes `frame` (up to kEchoMaxFrame bytes) and waits for its echo: the ready event when
  // echo[0] is 0x03, else 0x43 0x01 and the first (at most 4) echo bytes. 3 tries; the last result
  // (the transfer's error, 7 without a client or 16).
  OrvErr WriteThenCheckEcho(const uint8_t* frame, size_t length, const uint8_t* echo, size_t echo_length);
  // Reads events until the first `length` (at most 8) bytes of one are `expected`, consuming the
  // others; 16 at the deadline.
  OrvErr WaitForEvent(const uint8_t* expected, size_t length, uint64_t timeout_ns);
  OrvErr DrainPendingEvents();
  OrvErr CheckChipID();
  OrvErr ReadDetectedGesture(uint64_t timestamp_ns);

  uint32_t programmed_mask() const { return mask_; }

 protected:
  explicit EchoDevice(const EchoChipInfo& chip);

  // ---- What each controller does its own way ----
  // One 8-byte event from the FIFO (kEventNone when empty).
  virtual OrvErr ReadEvent(uint8_t event[kEchoEventSize]) = 0;
  virtual OrvErr SetScanModeLowPower() = 0;
  virtual void TurnOffSensing() = 0;
  virtual OrvErr WriteTapParams() = 0;
  virtual OrvErr WriteLongPressParams() = 0;
  virtual OrvErr WriteGestureMask(uint32_t mask) = 0;
  // A gesture report (event 0x53 0x02): its code (0 for an id the controller does not send, which
  // the caller logs) and the sample's values, or the read error that ends the gesture read.
  virtual OrvErr DecodeGesture(const uint8_t event[kEchoEventSize], uint32_t* code, Sample* sample) = 0;
  // The "Gesture ... triggered" line.
  virtual void LogGesture(uint32_t code, const Sample& sample) = 0;
  // What a controller reads beyond the shared node values.
  virtual OrvErr ReadExtraConfig(const OrvDriverProps& props) { return kOrvErrNone; }

  // The single-tap sensor, then (gesture types 3 and 4) the long-press sensor, at the node's
  // priority, each initialised with the device's node.
  template <class Tap, class LongPress>
  OrvErr PublishEchoSensors() {
    OrvErr err = PublishNamedSensor<Tap, EchoSensor>(&tap_sensor_, node_.get(), priority_, "", "sttw");
    if (err != kOrvErrNone || (gesture_type_ != 3 && gesture_type_ != 4)) {
      return err;
    }
    return PublishNamedSensor<LongPress, EchoSensor>(&long_press_sensor_, node_.get(), priority_, " LPTW", "LPTW");
  }

  OrvErr ReadConfig(const OrvDriverProps& props) override;
  void Unpublish() override;
  void OnOwner(OrvTbnEvent* event) override;
  // The parameters are read once, at the probe.
  void OnParamChanged() override {}
  void OnGesture(uint64_t time_ns) override;
  // The device arms no timer of its own.
  void StopTimers() override {}
  GestureParams* params() override { return &ignored_params_; }

  // One full-duplex transfer in place (`buffer` is sent and overwritten by the reply); 7 without
  // a client.
  OrvErr Transfer(uint8_t* buffer, size_t length);

  const EchoChipInfo& chip_;
  uint32_t priority_ = 0;
  uint8_t gesture_type_ = 0;
  uint8_t last_gesture_ = 0;
  EchoTapParams tap_;
  EchoLongPressParams long_press_;
  OrvDeviceSensor<EchoSensor> tap_sensor_;
  OrvDeviceSensor<EchoSensor> long_press_sensor_;
  SpiLink link_;

 private:
  OrvErr UpdateDeviceState();
  OrvErr EnableDevice();
  void DisableDevice();
  OrvErr ConfigureWakeupGesture();
  void LogEvent(const char* what, const uint8_t event[kEchoEventSize]);

  bool host_enabled_ = false;
  bool enabled_ = false;
  bool bus_owned_ = false;
  uint8_t chip_id_[2] = {};
  uint32_t mask_ = 0;
  GestureParams ignored_params_;
};

}  // namespace orv::touch
