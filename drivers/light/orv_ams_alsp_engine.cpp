/*
 * Drives light and proximity sensor chips over a register bus: it checks the chip's ID, loads
 * settings from the registry, programs integration time, gains and the light threshold band, and
 * reprograms them as the display changes. OrvAmsAlspEngine holds the register access and registry
 * loading; OrvAmsSyncEngine adds client counting and the reaction to display and registry events.
 * OrvAmsDisplay keeps the last display state, against which each new event is compared. Cached
 * copies such as enable_, pers_ and gains_ let calls skip the bus, so a register write and its
 * copy must change together. Publish fixes the set-up order, and its callbacks run on the
 * context's worker.
 */
#include "drivers/light/orv_ams_alsp_engine.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat.h"
#include "core/orv_stat_counter.h"
#include "core/orv_string.h"
#include "drivers/light/orv_light_panel_props.h"
#include "registry/orv_registry_mgr.h"

namespace orv {

// Compares an event with the stored state, fills change, then stores the event. Returns false,
// with change untouched, for another display. True means only that the event was ours;
// change->update tells whether the chip must be reprogrammed.
bool OrvAmsDisplay::Take(const OrvDispInfoContent& content, const alsp_utils::BrightnessTable& table,
                         const char* prefix, Change* change) {
  if (content.display_id != display_id) {
    return false;
  }
  // Narrowed before the comparisons, so that new and stored values are compared in the same width.
  const auto new_brightness = static_cast<uint16_t>(content.brightness);
  const auto new_refresh = static_cast<uint8_t>(content.refresh_rate);
  const auto new_status = static_cast<uint8_t>(content.status);
  const bool status_changed = new_status != status;
  const bool brightness_changed = new_brightness != brightness;
  change->op_changed = content.op_hz != op_hz;
  change->update = status_changed || new_refresh != refresh_rate || change->op_changed;
  // Brightness alone asks for an update only when it moves to another row of the table. A step
  // within one row, or any step with an empty table, is stored without touching the chip.
  // RowOf(brightness) still sees the old value here, because the members are assigned further
  // down.
  if (!change->update && brightness_changed && table.row_count != 0) {
    change->update = table.RowOf(brightness) != table.RowOf(new_brightness);
  }
  if (status_changed || brightness_changed || change->op_changed) {
    ORV_LOGD("%sdbv:%d leakage:%f refresh_rate:%d status:%d op_hz:%d [%d]", prefix, new_brightness, content.leakage,
             new_refresh, new_status, content.op_hz, change->update ? 1 : 0);
  }
  // Must be worked out before status is overwritten below. Going from 0 to 2 sets it; going from 1
  // to 2 does not.
  change->turned_on = status == 0 && new_status != 0;
  brightness = new_brightness;
  refresh_rate = new_refresh;
  // prev_status moves only on a real change, so repeated events with the same status keep the last
  // different one. After 2, 0, 0 it still holds 2.
  if (status_changed) {
    prev_status = status;
    status = new_status;
  }
  leakage = content.leakage;
  luma = content.luma;
  op_hz = content.op_hz;
  return true;
}

// Decides whether a new integration time may be written at once (true) or must wait for the timer
// (false). Only increases wait. With 50 ms in force, a target of 100 ms starts the timer and
// returns false; once Fire has marked the wait as due, the next call returns true and goes back to
// idle.
bool OrvAmsItimeDelay::WriteNow(uint64_t target, uint64_t current_ns, OrvWorker* worker, OrvTimer::Fn fn, void* ctx,
                                const char* prefix) {
  switch (state_) {
    case kIdle: {
      // A current time of 0 means there is nothing to delay against, and an equal or shorter
      // target gains nothing from waiting.
      if (current_ns == 0 || target <= current_ns) {
        return true;
      }
      OrvErr err =
          OrvTimer::AddTimer(OrvChrono::FromNs(delay_ns), OrvTimer::kOneShot, worker, fn, ctx, &timer_, rules_.heap);
      // Without a timer nothing would ever end the wait, so the caller is told to write now
      // instead.
      if (err != kOrvErrNone) {
        ORV_LOGE("%sFailed to start delay astep timer. (%d)", prefix, static_cast<int>(err));
        Cancel();
        return true;
      }
      state_ = kPending;
      pending_ns_ = target;
      return false;
    }
    case kPending: {
      // Unless the rules ask for a restart, repeating the pending target lets the running timer
      // finish. Otherwise a steady stream of equal requests would keep pushing the write back.
      if (!rules_.restart_same_target && target == pending_ns_) {
        return false;
      }
      // Checked before the comparison below, which would treat an equal target as a reason to
      // cancel. With keep_at_current set, the pending wait goes on.
      if (target == current_ns && rules_.keep_at_current) {
        return false;
      }
      if (target <= current_ns) {
        Cancel();
        return true;
      }
      // A different, still longer target starts the full delay again. With 50 ms in force and 100
      // ms pending, a target of 120 ms restarts the timer, while 40 ms has already cancelled it
      // above. A missing timer counts as a failure and leads to an immediate write.
      OrvErr err = timer_ ? timer_->Restart(static_cast<unsigned long>(delay_ns)) : kOrvErrNotAvailable;
      if (err != kOrvErrNone) {
        ORV_LOGE("%sFailed to restart delay astep timer. (%d)", prefix, static_cast<int>(err));
        Cancel();
        return true;
      }
      pending_ns_ = target;
      return false;
    }
    default:
      // Due: the wait is over.
      Cancel();
      return true;
  }
}

// Called for the timer's expiry. Returns false if the wait was cancelled in the meantime, so a
// late expiry cannot turn an idle delay into a due one. The state stays due until the next
// WriteNow or Cancel.
bool OrvAmsItimeDelay::Fire() {
  if (state_ != kPending) {
    return false;
  }
  state_ = kDue;
  return true;
}

void OrvAmsItimeDelay::Cancel() {
  // The member is emptied before the timer is cancelled, so timer_ is already null during that
  // call. The local reference keeps the timer alive until the function returns.
  refcount::reffed_ptr<OrvTimer> timer = std::move(timer_);
  if (timer) {
    timer->Cancel();
  }
  state_ = kIdle;
}

// Absent properties leave the members as they are. is_fac_cal is read last because it overrides
// anti_aliasing: a node that sets both ends with anti_aliasing at 0.
void OrvAmsDisplay::ReadDeviceNode(const OrvRegistryNode* node) {
  uint32_t value = 0;
  if (node->GetPropValue("display_id", &value) == kOrvErrNone) {
    display_id = static_cast<uint8_t>(value);
  }
  if (node->GetPropValue("anti_aliasing", &value) == kOrvErrNone && value != 0) {
    anti_aliasing = 1;
  }
  if (node->GetPropValue("is_fac_cal", &value) == kOrvErrNone && value != 0) {
    is_fac_cal = true;
    anti_aliasing = 0;
  }
}

// Entering factory calibration switches anti-aliasing off. Leaving it does not switch it back on;
// that takes a new anti_aliasing property event. A removed or unreadable property changes nothing.
void OrvAmsDisplay::TakeIsFacCal(const OrvLightPropChange& change) {
  if (change.err == kOrvErrNone) {
    is_fac_cal = change.value<uint32_t>() != 0;
    if (is_fac_cal) {
      anti_aliasing = 0;
    }
  }
}

// A removed property counts as 0 and is still a change to act on. Any other error returns false
// and keeps the old value.
bool OrvAmsDisplay::TakeAntiAliasing(const OrvLightPropChange& change) {
  if (change.err != kOrvErrNone && change.err != kOrvErrNotFound) {
    return false;
  }
  anti_aliasing = change.err == kOrvErrNone && change.value<uint32_t>() != 0 ? 1 : 0;
  return true;
}

void OrvAmsDisplay::DumpPanel(OrvLightDumpWriter* dump) const {
  if (panel.named()) {
    dump->Text("panel_name", panel.name.text());
  }
  dump->Append("%s = %d\n", "fac_cal_data_is_valid", static_cast<int>(panel.validity));
}

// Tells three outcomes apart. A failed read returns kOrvErrNone without setting *present, a wrong
// ID returns an error, and only a match sets *present.
OrvErr OrvAmsAlspEngine::Identify(bool* present) {
  const char* prefix = tag();
  ORV_LOGD("%sInitializing device %s.", prefix, node()->name());
  uint8_t id[3] = {};
  const size_t bytes = chip_.id.bytes == 1 ? 1 : 3;
  // The ID's width in the lines: "0x18", "0x0b8201".
  const int width = bytes == 1 ? 4 : 8;
  OrvErr err = bus().Read(chip_.id.reg, id, bytes);
  if (err != kOrvErrNone) {
    // An absent or silent chip: no device.
    ORV_LOGE("%sFailed to read ID register%s. (%d)", prefix, bytes == 1 ? "" : "s", static_cast<int>(err));
    return kOrvErrNone;
  }
  // The first register holds the lowest byte: 0x01, 0x82, 0x0b gives 0x0b8201. With a one-byte ID
  // the other two bytes are still 0 from the initializer, so the same expression serves both
  // widths.
  const uint32_t value = static_cast<uint32_t>(id[0] | id[1] << 8 | id[2] << 16);
  if (value != chip_.id.value) {
    ORV_LOGE("%sUnexpected ID %#0*x != %#0*x.", prefix, width, value, width, chip_.id.value);
    return kOrvErrInvalidArg;
  }
  ORV_LOGD("%sVerified ID %#0*x.", prefix, width, value);
  *present = true;
  return kOrvErrNone;
}

// Runs the steps in order and stops at the first error. The device listener's filter is set up
// before InitRegistry, which may hand it the panel name. Events are asked for only later: the
// display's once the registry is read and the sensors are published, the registry's at the very
// end.
OrvErr OrvAmsAlspEngine::Publish() {
  // Set before the first step that can fail, so that ReleaseBus also cleans up after a Publish
  // that stopped halfway.
  published_ = true;
  OrvErr err = bus_hold_.Hold(&bus());
  if (err == kOrvErrNone) {
    err = InitDeviceListener();
  }
  if (err == kOrvErrNone) {
    err = InitRegistry();
  }
  if (err == kOrvErrNone) {
    err = PublishSensors();
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = display_.Start(context()->worker(), &OnDisplayInfo, this);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to register display info event listener, err = %d", tag(), static_cast<int>(err));
    return err;
  }
  err = PublishRecords();
  if (err != kOrvErrNone) {
    return err;
  }
  return ListenRegistry();
}

void OrvAmsAlspEngine::ReleaseBus() {
  // Clearing the flag while testing it makes a second call, or a call without a Publish, do
  // nothing.
  if (std::exchange(published_, false)) {
    if (bus_hold_.bus() == nullptr) {
      ORV_LOGE("%sAttempt to disable uninitialized bus handle.", tag());
    }
    bus_hold_.Release();
  }
}

// enable_ follows the register only after a successful write, so after a failure it still shows
// the last value known to be written. WriteEnable, in contrast, leaves enable_ alone.
OrvErr OrvAmsAlspEngine::SetEnable(uint8_t value) {
  OrvErr err = bus().Write(chip_.enable_reg, value);
  if (err == kOrvErrNone) {
    enable_ = value;
  }
  return err;
}

OrvErr OrvAmsAlspEngine::PowerOff() {
  // Stopped before the chip is disabled, so the watchdog is not left running for a chip that was
  // switched off on purpose.
  watchdog_.Cancel();
  OrvErr err = SetEnable(0);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to clear ENABLE register. (%d)", tag(), static_cast<int>(err));
  }
  return err;
}

// Clears one engine's bit and leaves the others running: with enable_ at 0x03, bit 0x02 writes
// 0x01. A bit that is already clear costs no bus access. The bit leaves enable_ before the write
// and stays out even if the write fails.
OrvErr OrvAmsAlspEngine::EngineOff(uint8_t bit, const char* what) {
  if ((enable_ & bit) == 0) {
    return kOrvErrNone;
  }
  enable_ = static_cast<uint8_t>(enable_ & ~bit);
  OrvErr err = bus().Write(chip_.enable_reg, enable_);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to disable %s sensor. (%d)", tag(), what, static_cast<int>(err));
  }
  return err;
}

namespace {

// The band around a clear count in the chip's arithmetic (float or double rounds the bounds).
template <typename T>
void LightBand(uint32_t clear, uint32_t cap, uint32_t* low, uint32_t* high) {
  *low = 0;
  *high = 5;
  // A clear count of 0 keeps the fixed band 0 to 5 set above, since a percentage of 0 would give
  // no width.
  if (clear != 0) {
    const T c = static_cast<T>(clear);
    // The margin is 5% of the count but at least 5, so the percentage takes over above 100. A
    // count of 1000 gives 950 to 1050, 40 gives 35 to 45, and 3 gives 1 to 8, because the lower
    // bound stops at 1 when the margin would reach 0 or below.
    const T margin = std::max(static_cast<T>(0.05) * c, static_cast<T>(5));
    *low = margin < c ? static_cast<uint32_t>(c - margin) : 1;
    *high = static_cast<uint32_t>(std::min(c + margin, static_cast<T>(cap)));
  }
}

}  // namespace

// Moves the threshold band around a new clear count. Returns true only when a new band was
// written; a count inside the present band, bounds included, needs no bus access.
bool OrvAmsAlspEngine::UpdateLightBand(uint32_t clear, uint32_t cap) {
  if (band_low_ <= clear && clear <= band_high_) {
    return false;
  }
  uint32_t low = 0;
  uint32_t high = 0;
  // The two types can round a bound differently, so the chip's flag picks the arithmetic to use.
  if (chip_.band_in_double) {
    LightBand<double>(clear, cap, &low, &high);
  } else {
    LightBand<float>(clear, cap, &low, &high);
  }
  // Limits both bounds to band_max, whatever cap the caller passed.
  low = std::min(low, chip_.band_max);
  high = std::min(high, chip_.band_max);
  // A count outside the band can still yield the same band after clamping. With band_max at 65535
  // and a large cap, counts of 100000 and 110000 both give 65535 for both bounds, and the second
  // needs no write.
  if (low == band_low_ && high == band_high_) {
    return false;
  }
  (void)PauseLight();  // logged; the reading's end enables the light again
  uint8_t bytes[6] = {};
  // Low bound first, then the high bound, each band_bytes long with the lowest byte first. For 2
  // bytes, 950 and 1050 become B6 03 1A 04. The buffer has room for at most 3 bytes per bound.
  const size_t n = chip_.band_bytes;
  for (size_t i = 0; i < n; i++) {
    bytes[i] = static_cast<uint8_t>(low >> (8 * i));
    bytes[n + i] = static_cast<uint8_t>(high >> (8 * i));
  }
  OrvErr err = bus().Write(chip_.band_reg, bytes, 2 * n);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to update ALS thresholds (%d)!", tag(), static_cast<int>(err));
    return false;
  }
  // Stored only after the write succeeded; after a failure the old band stays cached, so the next
  // count outside it tries again.
  band_low_ = low;
  band_high_ = high;
  return true;
}

// Switches the persistence field between zero and non-zero. The light is paused around the write
// and resumed afterwards even if the write failed.
OrvErr OrvAmsAlspEngine::WriteApers(uint8_t want) {
  const OrvRegField apers{chip_.pers_reg, 0x0F};
  // Only zero against non-zero matters. If the field holds 3 and 1 is wanted, nothing is written
  // and 3 stays.
  if ((apers.Get(pers_) == 0) == (want == 0)) {
    return kOrvErrNone;
  }
  // Built from the cached register value rather than from a fresh read, so pers_ has to match the
  // chip; it is therefore replaced only after a successful write.
  const uint8_t pers = apers.Set(pers_, want);
  (void)PauseLight();  // logged
  OrvErr err = bus().Write(chip_.pers_reg, pers);
  if (err == kOrvErrNone) {
    pers_ = pers;
  } else if (chip_.pers_failure != nullptr) {
    ORV_LOGE("%s%s (%d)", tag(), chip_.pers_failure, static_cast<int>(err));
  }
  if (err == kOrvErrNone || !chip_.apers_line_when_written) {
    ORV_LOGD("%s[ALS]New APERS: %d", tag(), want);
  }
  (void)ResumeLight();  // logged
  return err;
}

// The step goes out low byte first: 599 (0x0257) is sent as 57 02. No copy is kept here.
OrvErr OrvAmsAlspEngine::WriteAstepReg(uint16_t astep) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(astep), static_cast<uint8_t>(astep >> 8)};
  OrvErr err = bus().Write(chip_.astep_reg, bytes, sizeof(bytes));
  if (err != kOrvErrNone) {
    ORV_LOGE("%s%s (%d)", tag(), chip_.astep_failure, static_cast<int>(err));
  }
  return err;
}

OrvErr OrvAmsAlspEngine::WriteLe16(uint8_t reg, uint16_t value, const char* failure) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  const OrvRegBlockStep steps[] = {{reg, bytes, failure}};
  return bus().WriteSteps(steps, tag());
}

// Writes both gain registers and records them in gains_, which ChangeGains later compares against.
// The error is returned unlogged, so callers log it.
OrvErr OrvAmsAlspEngine::WriteGains(const uint8_t gains[2]) {
  OrvErr err = bus().Write(chip_.gain_reg, gains, 2);
  if (err == kOrvErrNone) {
    gains_[0] = gains[0];
    gains_[1] = gains[1];
  }
  return err;
}

// Writes the first n gain bytes only if they differ from gains_. True means the chip now has new
// gains; equal gains and a failed write both return false, and neither changes gains_.
bool OrvAmsAlspEngine::ChangeGains(const uint8_t* bytes, size_t n) {
  if (std::equal(bytes, bytes + n, gains_)) {
    return false;
  }
  (void)PauseLight();  // logged; the reading's end enables the light again
  OrvErr err = bus().Write(chip_.gain_reg, bytes, n);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to update ALS gain values. (%d)", tag(), static_cast<int>(err));
    return false;
  }
  std::copy(bytes, bytes + n, gains_);
  return true;
}

// Holds back gain increases until they have been asked for five times in a row. With now at 3 and
// next at 5, four calls return 3 and the fifth returns 5. An equal or lower gain passes at once
// and resets the channel's count, as does at_once for an increase.
uint8_t OrvAmsAlspEngine::DebounceGain(uint8_t next, uint8_t now, uint8_t channel, bool at_once) {
  if (next > now) {
    gain_increases_[channel]++;
    if (gain_increases_[channel] <= 4 && !at_once) {
      return now;
    }
  }
  gain_increases_[channel] = 0;
  return next;
}

bool OrvAmsAlspEngine::ReadPriority(const char* missing) {
  if (node()->GetPropValue("priority", &priority_) != kOrvErrNone) {
    ORV_LOGW("%s%s", tag(), missing);
    return false;
  }
  return true;
}

OrvErr OrvAmsAlspEngine::InitDeviceListener() {
  OrvString path;
  OrvErr err = OrvRegistryMgr::inst_->GetNodePath(node(), &path);
  if (err != kOrvErrNone) {
    ORV_LOGE("%s%s to obtain the device registry node path, err = %d", registry_prefix(), chip_.path_failure_word,
             static_cast<int>(err));
    return err;
  }
  return device_listener_.filter().Init(path.c_str(), chip_.sensor_children.data(), chip_.sensor_children.size());
}

// Both the filter and later fac_cal_ updates depend on the path built here, so BuildPath has to
// come first.
OrvErr OrvAmsAlspEngine::InitFacCal() {
  OrvErr err = fac_cal_.BuildPath(node(), tag());
  if (err != kOrvErrNone) {
    return err;
  }
  return fac_cal_listener_.filter().Init(fac_cal_.path(), chip_.sensor_children.data(), chip_.sensor_children.size());
}

// The panel is read first because its name goes into the device listener's filter, which must
// already be initialized. A missing factory calibration node is no error: the path and filter are
// ready for a node that is added later.
OrvErr OrvAmsAlspEngine::ReadPanelAndFacCal(OrvAmsDisplay* disp) {
  OrvErr err = disp->panel.Read(disp->display_id, disp->is_fac_cal, tag());
  if (err != kOrvErrNone) {
    return err;
  }
  err = device_listener_.filter().SetPanel(disp->panel.named() ? disp->panel.name.text() : "");
  if (err == kOrvErrNone) {
    err = InitFacCal();
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = fac_cal_.Update(tag());
  return err == kOrvErrNotFound ? kOrvErrNone : err;
}

// Returns the calibration child, or null when it must not be used: validity is not kValid, there
// is no calibration node, the child is absent, or the lookup failed. Callers then keep the values
// they already have.
refcount::reffed_ptr<OrvRegistryNode> OrvAmsAlspEngine::FacCalChild(const char* child, const char* label) {
  const char* prefix = tag();
  const OrvLightFacCalValidity valid = validity();
  refcount::reffed_ptr<OrvRegistryNode> found;
  if (valid == OrvLightFacCalValidity::kUnset && chip_.logs_unset_validity) {
    ORV_LOGE("%sfac_cal_data_is_valid_ is not set!", prefix);
    return found;
  }
  if (valid != OrvLightFacCalValidity::kValid || fac_cal_.node() == nullptr) {
    return found;
  }
  OrvErr err = fac_cal_.node()->FindChild(child, &found);
  if (err == kOrvErrNotFound) {
    ORV_LOGD("%sNo factory calibration node for %s found.", prefix, label);
    return nullptr;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("%sUnable to get factory calibration for %s. (%d)", prefix, label, static_cast<int>(err));
    return nullptr;
  }
  ORV_LOGI("%sApplying factory-calibrated parameters for %s.", prefix, label);
  return found;
}

// Applies the panel's own settings over those read before. A panel without a node, or a node
// without light settings, is a success that changes nothing further. Absent delays and an absent
// lux scale are tolerated too, while a malformed value ends the read with its error.
OrvErr OrvAmsAlspEngine::ReadPanelNode(const char* panel_name, alsp_utils::BrightnessTable* table) {
  const char* prefix = tag();
  OrvLightPanelNode panel;
  OrvErr err = panel.Find(node(), panel_name, prefix);
  if (err != kOrvErrNone || !panel.found()) {
    return err;
  }
  err = ReadDelays(panel.node());
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  err = ReadPanelProx(panel);
  if (err != kOrvErrNone) {
    return err;
  }
  refcount::reffed_ptr<OrvRegistryNode> als;
  err = panel.Als(&als, prefix);
  if (err != kOrvErrNone || !als) {
    return err;
  }
  float scale = 0;
  err = als->GetPropValue("lux_scale", &scale);
  if (err == kOrvErrNone) {
    OrvStatStore(lux_scale_, scale);
    ORV_LOGI("%slux_scale: %f", prefix, scale);
  } else if (err != kOrvErrNotFound) {
    ORV_LOGE("%sBad \"lux_scale\" als property. (%d)", prefix, static_cast<int>(err));
    return err;
  }
  // The panel may give only some of the table's arrays.
  err = chip_.table_lines_prefixed ? table->ParseFromRegistry(als.get(), prefix) : table->ParseFromRegistry(als.get());
  if (err != kOrvErrNone && err != kOrvErrNotFound) {
    return err;
  }
  err = ReadPanelLight(als.get());
  if (err != kOrvErrNone) {
    return err;
  }
  return ReadRatios(als.get());
}

void OrvAmsAlspEngine::ReadEmCycles(const OrvRegistryNode* als) {
  if (als->GetPropValue("EM_cycle_count_60Hz", &em_cycles_) != kOrvErrNone) {
    ORV_LOGE("%sMissing \"EM_cycle_count_60Hz\" als property, use default", tag());
  }
}

void OrvAmsAlspEngine::ReadRotationStep(const OrvRegistryNode* als) {
  if (als->GetPropValue("rotation_step_size", &rotation_step_) != kOrvErrNone) {
    ORV_LOGE("%s%s \"rotation_step_size\" als property, use default", tag(), chip_.rotation_step_word);
  }
}

// Fills coef_ in the order clear, red, green, blue, which the positions in kCoefs fix. All four
// are required; the first one that cannot be read ends the loop, with the earlier ones already
// stored.
OrvErr OrvAmsAlspEngine::ReadLightCoefficients(const OrvRegistryNode* als) {
  static constexpr const char* kCoefs[] = {"c_coef", "r_coef", "g_coef", "b_coef"};
  for (size_t i = 0; i < std::size(kCoefs); i++) {
    OrvErr err = als->GetPropValue(kCoefs[i], &coef_[i]);
    if (err != kOrvErrNone) {
      ORV_LOGE("%sBad \"%s\" als property. (%d)", tag(), kCoefs[i], static_cast<int>(err));
      return err;
    }
  }
  return kOrvErrNone;
}

OrvErr OrvAmsAlspEngine::EnableInterrupts(uint8_t reg, uint8_t bits) {
  // A device without an interrupt line succeeds here without touching the register.
  if (!intr().configured()) {
    return kOrvErrNone;
  }
  OrvErr err = bus().Write(reg, bits);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to enable interrupts. (%d)", tag(), static_cast<int>(err));
  }
  return err;
}

// A removed property ends the override, and any other read error is ignored. A new value is
// clamped and recorded first, then written with the light paused. AfterGainOverride decides
// whether the caller resumes the light, and it is asked even if the write failed.
void OrvAmsAlspEngine::TakeGainOverride(OrvLightPropChange* change) {
  if (change->err == kOrvErrNotFound) {
    // The chip keeps its gains until the automatic gain changes them.
    EndGainOverride();
    return;
  }
  if (change->err != kOrvErrNone) {
    return;
  }
  const uint8_t code = SetGainOverride(change->value<uint8_t>());
  (void)PauseLight();  // logged
  OrvErr err = WriteGainOverride(code);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to set ALS gain values. (%d)", tag(), static_cast<int>(err));
  }
  change->restart = AfterGainOverride(code);
}

// Limits the code to the chip's highest gain and stores it signed, because a negative
// gain_override_ means that no override is set.
uint8_t OrvAmsSyncEngine::SetGainOverride(uint8_t value) {
  const uint8_t code = std::min(value, chip_.max_gain_code);
  gain_override_ = static_cast<int8_t>(code);
  return code;
}

OrvErr OrvAmsSyncEngine::WriteGainOverride(uint8_t code) {
  // Each gain register holds two codes, one per half byte, and the override puts the same one in
  // all four places: code 4 gives 0x44 in both registers.
  const auto both = static_cast<uint8_t>(code | code << 4);
  const uint8_t gains[2] = {both, both};
  return WriteGains(gains);
}

void OrvAmsAlspEngine::OnLightPropChange(const OrvRegistryNode* node, const char* name, bool from_fac_cal) {
  // Sampled before the handlers run, since a handler may pause the light, as TakeGainOverride
  // does. Testing it afterwards could leave a light that had been running switched off.
  const bool was_on = (enable_ & chip_.als_enable) != 0;
  OrvLightPropChange change{node, name, from_fac_cal};
  if (!ApplyLightProp(&change)) {
    OnOtherLightProp(&change);
  }
  if (change.restart && was_on) {
    (void)ResumeLight();  // logged
  }
}

// False covers both a failed read and a status of 0, so the caller has an interrupt to handle only
// on true.
bool OrvAmsAlspEngine::ReadInterruptStatus(uint8_t reg, const char* name, uint8_t* status) {
  *status = 0;
  OrvErr err = bus().Read(reg, status, 1);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to read %s register. (%d)", tag(), name, static_cast<int>(err));
    return false;
  }
  return *status != 0;
}

void OrvAmsAlspEngine::ClearInterruptStatus(uint8_t reg, const char* name, uint8_t status) {
  OrvErr err = bus().Write(reg, status);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to clear %s register. (%d)", tag(), name, static_cast<int>(err));
  }
}

// Collects the chip's state for a reading that got stuck. The returned ENABLE value comes from the
// chip, not from enable_, so the two can be compared. A failed status read is logged and does not
// stop the ENABLE read.
uint8_t OrvAmsAlspEngine::ReadStuckRegisters(uint8_t status_reg, uint8_t* status, size_t n) {
  OrvErr err = bus().Read(status_reg, status, n);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to read STATUS registers (%d).", tag(), static_cast<int>(err));
  }
  uint8_t enable = 0;
  err = bus().Read(chip_.enable_reg, &enable, 1);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to read ENABLE register (%d).", tag(), static_cast<int>(err));
  }
  return enable;
}

// A failed start also cancels the watchdog, so no half-started timer is left behind.
OrvErr OrvAmsAlspEngine::StartWatchdog(OrvTimer::Type type) {
  OrvErr err = watchdog_.Start(context()->worker(), &OnWatchdog, this, type);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to start Watchdog timer. (%d)", tag(), static_cast<int>(err));
    watchdog_.Cancel();
  }
  return err;
}

OrvErr OrvAmsAlspEngine::ListenRegistry() {
  OrvWorker* worker = context()->worker();
  if (device_listener_.Listen(OrvRegistryMgr::kSubtreePropChanges, &OnDeviceNodeRegistryEvent, this, worker) !=
      kOrvErrNone) {
    ORV_LOGE("%sFailed to listen on device registry.", registry_prefix());
    return kOrvErrNotAvailable;
  }
  // This listener also asks for added nodes, because the calibration node or its children may
  // appear after start-up; OnFacCalNodeChange handles both kinds of event.
  if (fac_cal_listener_.Listen(OrvRegistryMgr::kSubtreeAddsAndPropChanges, &OnFacCalNodeRegistryEvent, this, worker) !=
      kOrvErrNone) {
    ORV_LOGE("%sFailed to listen on fac cal registry.", registry_prefix());
    return kOrvErrNotAvailable;
  }
  return kOrvErrNone;
}

void OrvAmsAlspEngine::StopListeners() {
  display_.Stop();
  device_listener_.Stop();
  fac_cal_listener_.Stop();
}

// The static callbacks get the engine back from ctx, which is the this pointer given at
// registration. The engine must therefore outlive its registrations.
void OrvAmsAlspEngine::OnWatchdog(void* ctx) { static_cast<OrvAmsAlspEngine*>(ctx)->OnWatchdogTimer(); }

void OrvAmsAlspEngine::OnDisplayInfo(void* ctx, const OrvDispInfoContent& content) {
  (void)static_cast<OrvAmsAlspEngine*>(ctx)->ProcessDisplayInfo(content);  // each failure is logged
}

void OrvAmsAlspEngine::OnDeviceNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  static_cast<OrvAmsAlspEngine*>(ctx)->OnDeviceNodeChange(event);
}

void OrvAmsAlspEngine::OnFacCalNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  static_cast<OrvAmsAlspEngine*>(ctx)->OnFacCalNodeChange(event);
}

// Follows a display event. Rate changes update the configured delay even when nothing else has to
// change. If the chip must be reprogrammed, it is disabled, set up for the new state and then
// resumed.
OrvErr OrvAmsSyncEngine::ProcessDisplayInfo(const OrvDispInfoContent& content) {
  OrvAmsDisplay::Change change;
  if (!disp_.Take(content, table_, tag(), &change)) {
    return kOrvErrNone;
  }
  // Averages gathered before the panel went dark must not leak into the first readings after it
  // lights up.
  if (change.turned_on) {
    lux_filter_.Reset();
  }
  if (change.op_changed) {
    OrvStatStore(configured_delay_, RateDelay());
    OnOperatingRate();
  }
  if (!change.update) {
    return kOrvErrNone;
  }
  OrvHighPowerMemoryVote vote(this);
  disp_received_ = true;
  // Cleared by hand because WriteEnable does not touch the cached value. From here on the code
  // treats the engines as off, even if the write fails.
  enable_ = 0;
  OrvErr err = WriteEnable(0, "Failed to clear ENABLE.");
  if (err == kOrvErrNone) {
    err = BeforeFollowDisplay();
  }
  if (err == kOrvErrNone) {
    err = FollowDisplay();
  }
  if (err == kOrvErrNone) {
    err = AfterFollowDisplay();
  }
  // Runs after a failure as well, so an error in one step does not keep the sensor from being
  // resumed.
  ResumeAfterDisplay();
  return err;
}

OrvErr OrvAmsSyncEngine::FollowDisplay() {
  OrvErr err = UpdateAlsIntegrationTime();
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to update ALS integration time. (%d)", tag(), static_cast<int>(err));
    return err;
  }
  return UpdateAlsMaxGain();
}

// Sets the display-dependent integration time and gain limit before the starting gains. An active
// override takes the place of the chip's start code, so it survives a restart of the light engine.
// The debounce counts are reset last, once the gains are written.
OrvErr OrvAmsSyncEngine::StartLightGains() {
  OrvErr err = FollowDisplay();
  if (err != kOrvErrNone) {
    return err;
  }
  const uint8_t code = gain_override_ >= 0 ? static_cast<uint8_t>(gain_override_) : chip_.start_gain_code;
  const uint8_t both = static_cast<uint8_t>(code | code << 4);
  const uint8_t gains[2] = {both, both};
  err = WriteGains(gains);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to initialize ALS gain. (%d)", tag(), static_cast<int>(err));
    return err;
  }
  ResetGainDebounce();
  return kOrvErrNone;
}

// Counts clients per kind. The first client of either kind enables the chip, the first of each
// kind starts its engine, and later ones only raise the count. A failed start is not counted.
OrvErr OrvAmsSyncEngine::StartClient(bool prox) {
  OrvHighPowerMemoryVote vote(this);
  const uint8_t prox_before = prox_clients_;
  uint8_t& count = prox ? prox_clients_ : als_clients_;
  if (count != 0) {
    if (chip_.two_client_kinds) {
      ORV_LOGE("%s%s is active, skip initialization. (client count = %d)", tag(), prox ? "Prox" : "ALS", count);
    }
    count++;
    return kOrvErrNone;
  }
  OrvErr err = AnyClient() ? kOrvErrNone : Enable();
  if (err == kOrvErrNone) {
    err = StartEngine(prox);
  }
  if (err == kOrvErrNone) {
    count++;
    OnFirstClient(prox);
  }
  // True here only if the start failed and no other client is running, so the chip does not stay
  // powered for nobody.
  if (!AnyClient() && !KeepsPower()) {
    (void)PowerOff();  // logged; the start's own error is the one reported
  }
  // Comparing with the count from before reports only the step from none to some; a second
  // proximity client, or a light client, reports nothing.
  if (prox_before == 0 && prox_clients_ != 0) {
    ReportProxActive(true);
  }
  LogClients("Start", err);
  return err;
}

// Undoes one StartClient. The engine stops with the last client of its kind, and the chip powers
// off once neither kind has clients, unless KeepsPower holds it on.
OrvErr OrvAmsSyncEngine::StopClient(bool prox) {
  OrvHighPowerMemoryVote vote(this);
  const uint8_t prox_before = prox_clients_;
  uint8_t& count = prox ? prox_clients_ : als_clients_;
  // A start that failed left no client to take away.
  if (count != 0 ? --count != 0 : !chip_.unstarted_stop_stops) {
    LogClients("Stop", kOrvErrNone);
    return kOrvErrNone;
  }
  StopEngine(prox);
  OrvErr err = kOrvErrNone;
  if (!AnyClient() && !KeepsPower()) {
    err = PowerOff();
  }
  if (prox_before != 0 && prox_clients_ == 0) {
    ReportProxActive(false);
  }
  LogClients("Stop", err);
  return err;
}

OrvErr OrvAmsSyncEngine::RefuseClient(const char* what, uint32_t type) {
  ORV_LOGE("%sCannot %s sampling, unsupported type (%d),", tag(), what, static_cast<int>(type));
  return kOrvErrUnsupported;
}

void OrvAmsSyncEngine::LogClients(const char* what, OrvErr err) const {
  if (chip_.two_client_kinds) {
    ORV_LOGD("%s%s sampling. (Client count (A/P) = %d/%d, err = %d)", tag(), what, als_clients_, prox_clients_,
             static_cast<int>(err));
  } else {
    ORV_LOGD("%s%s sampling. (Client count = %d, err = %d)", tag(), what, als_clients_, static_cast<int>(err));
  }
}

OrvErr OrvAmsSyncEngine::StartLightBandAndGains() {
  uint8_t bytes[6] = {};
  // Only the low bound is filled with ones, and the high bound stays 0. For 2 bytes that is FF FF
  // 00 00, a band that no count can lie in, until UpdateLightBand sets a real one.
  std::fill(bytes, bytes + chip_.band_bytes, 0xFF);
  OrvErr err = bus().Write(chip_.band_reg, bytes, 2u * chip_.band_bytes);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to initialize ALS thresholds. (%d)", tag(), static_cast<int>(err));
    return err;
  }
  ResetLightBand(chip_.band_max);
  return StartLightGains();
}

// Does nothing if the light is already on, so OnLightEnabled runs only when the bit goes from off
// to on and the write succeeded.
OrvErr OrvAmsSyncEngine::EnableLight() {
  if ((enable_ & chip_.als_enable) != 0) {
    return kOrvErrNone;
  }
  OrvErr err = SetEnable(LightOnEnable());
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to enable light sensor. (%d)", tag(), static_cast<int>(err));
    return err;
  }
  OnLightEnabled();
  return kOrvErrNone;
}

// Writes the register without updating enable_. Callers that need the copy to follow must change
// it themselves or use SetEnable.
OrvErr OrvAmsSyncEngine::WriteEnable(uint8_t value, const char* failure) {
  OrvErr err = bus().Write(chip_.enable_reg, value);
  if (err != kOrvErrNone) {
    ORV_LOGE("%s%s (%d)", tag(), failure, static_cast<int>(err));
  }
  return err;
}

// Reads from the general to the specific: device node, sensor nodes, panel, then factory
// calibration. Later sources overwrite what earlier ones stored, so changing the order changes
// which value wins.
OrvErr OrvAmsSyncEngine::InitRegistry() {
  OrvRegistryNode* device_node = node();
  // "intr_id" is the interrupt line's, read with the bus.
  (void)ReadPriority("Device priority not found.");  // logged; the priority stays 0
  disp_.ReadDeviceNode(device_node);
  ReadDeviceNodeMore(device_node);
  (void)ReadDelays(device_node);  // each bad value is logged; the defaults stay
  OrvErr err = ReadPanelAndFacCal(&disp_);
  if (err == kOrvErrNone) {
    err = InitRegistrySensors();
  }
  if (err == kOrvErrNone && disp_.panel.named()) {
    err = ReadPanelNode(disp_.panel.name.text(), &table_);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  if (fac_cal_.node() != nullptr) {
    InitRegistryFacCal();
  }
  return kOrvErrNone;
}

// Called for the device node, the panel and the calibration node in turn, all filling the same
// delays_. A high-speed delay that was read becomes the configured delay at once, even when the
// call returns an error for another value.
OrvErr OrvAmsSyncEngine::ReadDelays(const OrvRegistryNode* node) {
  OrvErr err = delays_.Read(node, chip_.delay_names[0], chip_.delay_names[1], tag());
  if (delays_.read_high_speed) {
    OrvStatStore(configured_delay_, delays_.high_speed_ns);
    OnHighSpeedDelayRead();
  }
  return err;
}

// Calibration is optional, so this returns success in every case. A missing lux scale is only a
// warning, and the present one stays. Unreadable ratios end the reading, so the delays and the
// remaining light values then keep their earlier settings.
OrvErr OrvAmsAlspEngine::InitRegistryLightFacCal() {
  refcount::reffed_ptr<OrvRegistryNode> als = FacCalChild("als", "ALS");
  if (!als) {
    return kOrvErrNone;
  }
  float scale = 0;
  OrvErr err = als->GetPropValue("lux_scale", &scale);
  if (err == kOrvErrNone) {
    OrvStatStore(lux_scale_, scale);
  } else {
    ORV_LOGW("%sUnable to get factory-calibrated lux scale. (%d)", tag(), static_cast<int>(err));
  }
  if (ReadRatios(als.get()) != kOrvErrNone) {
    return kOrvErrNone;
  }
  err = ReadDelays(als.get());
  if (err == kOrvErrNone || err == kOrvErrNotFound) {
    ReadFacCalLight(als.get());
  }
  return kOrvErrNone;
}

// Handles light properties that ApplyLightProp did not take. The table is tried first; only a name
// without a row is looked up among the gain ratios, and a name unknown to both is ignored.
void OrvAmsSyncEngine::OnOtherLightProp(OrvLightPropChange* change) {
  using Row = OrvLightLiveProp<OrvAmsSyncEngine>;
  const Row rows[] = {
      {"gain_override", Row::kU8, [](OrvAmsSyncEngine& d, OrvLightPropChange& c) { d.TakeGainOverride(&c); },
       Row::kDeviceNodeOnly},
      {"lux_scale", Row::kF32,
       [](OrvAmsSyncEngine& d, OrvLightPropChange& c) {
         (void)OrvTakeLightLuxScale(c, d.fac_cal_.node(), d.chip_.device_scale_line, &d.lux_scale_,
                                    d.tag());  // logged
       }},
      Row::Cleared("lux_overwrite", &lux_overwrite_, -1.0f, Row::Clear::kOnRemoval,
                   chip_.overwrite_device_only ? Row::kDeviceNodeOnly : Row::kAnywhere),
  };
  if (!OrvApplyLightProp(*this, rows, change) && OrvLightGainRatios::IndexOf(change->name) >= 0) {
    (void)ratios_.Read(change->node, change->name, tag());  // logged
  }
}

// Handles changes on the device node itself. ApplyDeviceProp goes first, and the table is
// consulted only if it declines the property.
void OrvAmsSyncEngine::OnRegistryEventDevice(OrvRegistryEvent* event) {
  using Row = OrvLightLiveProp<OrvAmsSyncEngine>;
  // `arg` 1 for the normal-speed delay.
  auto delay = [](OrvAmsSyncEngine& d, OrvLightPropChange& c) {
    // A removed delay is applied as 0.
    d.ApplyLiveDelay(c.err == kOrvErrNone ? c.value<uint32_t>() : 0, c.arg != 0, true);
  };
  const Row rows[] = {
      {chip_.delay_names[0], Row::kU32, delay, chip_.delay_removal_clears ? Row::kOnValueOrRemoval : Row::kOnValue, 0},
      {chip_.delay_names[1], Row::kU32, delay, Row::kOnValueOrRemoval, 1},
      {"trigger_override", Row::kU8,
       [](OrvAmsSyncEngine& d, OrvLightPropChange& c) {
         // Removal is passed on as 0xFF, which thus serves as the mark for no override.
         d.OnTriggerOverride(c.err == kOrvErrNotFound ? 0xFF : c.value<uint8_t>());
       },
       Row::kOnValueOrRemoval},
      {"is_fac_cal", Row::kU32, [](OrvAmsSyncEngine& d, OrvLightPropChange& c) { d.disp_.TakeIsFacCal(c); }},
      {"anti_aliasing", Row::kU32,
       [](OrvAmsSyncEngine& d, OrvLightPropChange& c) {
         // An unreadable property returns false and must not trigger the follow-up.
         if (d.disp_.TakeAntiAliasing(c)) {
           d.OnAntiAliasing();
         }
       }},
  };
  OrvLightPropChange change{event->node(), event->prop()};
  // A name without a row changes nothing.
  (void)(ApplyDeviceProp(&change) || OrvApplyLightProp(*this, rows, &change));
}

// Stores a delay changed at run time and applies it with the chip disabled around the update. Both
// delays are always kept, so the other one is ready when the display rate changes.
void OrvAmsSyncEngine::ApplyLiveDelay(uint32_t value, bool normal_speed, bool device_node) {
  ClearEnable();
  (normal_speed ? delays_.normal_speed_ns : delays_.high_speed_ns) = value;
  if (!device_node) {
    // Only the delay matching the present rate takes effect: at 60 Hz the normal-speed one, at
    // other rates the high-speed one. At 120 Hz a new normal-speed delay is stored but
    // configured_delay_ stays. Applying one also ends rotation and anti-aliasing.
    OrvStatStore(configured_delay_, RateDelay());
  } else if ((disp_.op_hz == 60) == normal_speed) {
    OrvStatStore(configured_delay_, value);
    EndRotation();
    disp_.anti_aliasing = 0;
    ORV_LOGD("%sApply %s mode ALS delay: %d", tag(), normal_speed ? "NS" : "HS", static_cast<int>(value));
  }
  (void)UpdateDelay();  // logged
  RestoreEnable();
}

OrvErr OrvAmsSyncEngine::UpdateLightSampling(bool unsettled) {
  uint8_t want = 0;
  // Persistence is wanted only for settled readings with the display off and on-change reporting.
  // In every other case it stays 0.
  if (!unsettled && disp_.status == 0) {
    want = LightMode() == kOrvSensorReportingModeOnChange ? 1 : 0;
  }
  return WriteApers(want);
}

// Smooths lux for a settled reading with the display on and outside factory calibration. Otherwise
// both outputs keep what the caller put there, so slow needs a value before the call.
void OrvAmsSyncEngine::FilterLux(bool unsettled, float* lux, float* slow) {
  if (!unsettled && disp_.status != 0 && !disp_.is_fac_cal) {
    float means[2];
    // The display's own light is subtracted first and the result stops at 0: a lux of 12 with a
    // leakage of 15 enters the filter as 0, not as -3.
    lux_filter_.Ingest(std::max(*lux - disp_.leakage, 0.0f), disp_.status == 2, means);
    *lux = means[0];
    *slow = means[1];
  }
}

OrvErr OrvAmsSyncEngine::ReadLightNode(bool keep_set_scale, refcount::reffed_ptr<OrvRegistryNode>* als) {
  const char* prefix = tag();
  OrvErr err = node()->FindChild("als", als);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to get ambient light sensor parameters. (%d)", prefix, static_cast<int>(err));
    return err;
  }
  // A negative lux_scale_ means not set yet. With keep_set_scale, a scale already stored, for
  // example from a panel or calibration node, is not overwritten by the sensor node's general one.
  if (!keep_set_scale || lux_scale_ < 0) {
    float scale = 0;
    err = (*als)->GetPropValue("lux_scale", &scale);
    if (err != kOrvErrNone) {
      ORV_LOGE("%sBad \"lux_scale\" als property. (%d)", prefix, static_cast<int>(err));
      return err;
    }
    OrvStatStore(lux_scale_, scale);
  }
  // An absent ratio never fails the start: the reading says which one a lux needs.
  err = ratios_.Read(als->get(), nullptr, prefix);
  if (err != kOrvErrNone) {
    return err;
  }
  return ReadLightCoefficients(als->get());
}

// Sorts an event by its path: changes below a sensor child, whether directly or under the panel,
// go to that sensor, and the rest count as changes of the device node. The false marks them as not
// coming from calibration.
void OrvAmsSyncEngine::OnDeviceNodeChange(OrvRegistryEvent* event) {
  const char* child = nullptr;
  const OrvLightPathFilter::Place place = device_listener_.filter().Classify(event->path(), &child);
  if (place == OrvLightPathFilter::Place::kChild || place == OrvLightPathFilter::Place::kPanelChild) {
    OnSensorChildChange(child, event, false);
  } else {
    OnRegistryEventDevice(event);
  }
}

void OrvAmsSyncEngine::OnFacCalNodeChange(OrvRegistryEvent* event) {
  const char* prefix = tag();
  // Looked up again on each event, because the node may have appeared only now and later reads go
  // through fac_cal_.node().
  OrvErr err = fac_cal_.Update(prefix);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFac_cal node was not found in callback (%d)!", prefix, static_cast<int>(err));
    return;
  }
  if (disp_.panel.validity == OrvLightFacCalValidity::kUnset) {
    ORV_LOGE("%sfac_cal_data_is_valid_ is not set!", prefix);
  }
  // Without valid calibration data the event is dropped here, which also covers the unset case
  // logged above.
  if (disp_.panel.validity != OrvLightFacCalValidity::kValid) {
    ORV_LOGE("%sSkip fac_cal node event, validity: %d!", prefix, static_cast<int>(disp_.panel.validity));
    return;
  }
  const char* child = nullptr;
  const OrvLightPathFilter::Place place = fac_cal_listener_.filter().Classify(event->path(), &child);
  // A property change must belong to a sensor child, otherwise it is logged as unexpected. An
  // added node counts only if it is such a child; other events pass silently.
  if (event->subtype() == OrvRegistryEvent::kPropChanged) {
    if (place == OrvLightPathFilter::Place::kChild) {
      OnSensorChildChange(child, event, true);
    } else {
      ORV_LOGE("%sUnexpected kPropModified fac_cal event for node '%s'!", prefix, event->node()->name());
    }
  } else if (event->subtype() == OrvRegistryEvent::kNodeAdded && place == OrvLightPathFilter::Place::kChild) {
    OnFacCalChildAdded(child);
  }
}

// The dump is registered only after the stat row was added, so a failure leaves no dump callback
// behind.
OrvErr OrvAmsSyncEngine::AddRecords(void* stat) {
  OrvErr err = records_.AddStatRow(stat_table(), stat);
  if (err != kOrvErrNone) {
    return err;
  }
  records_.RegisterDump(chip_.dump_name, &DumpText, this, tag());
  return kOrvErrNone;
}

// The records go first, as the dump callback holds a pointer to this object; the bus is released
// after that.
void OrvAmsSyncEngine::Unpublish() {
  records_.Remove(stat_table());
  ReleaseBus();
}

// Writes the text dump into the caller's buffer; without an engine or any room it writes nothing.
// Delay and lux scale are read with OrvStatLoad, matching the OrvStatStore used wherever they are
// set here.
void OrvAmsSyncEngine::DumpText(void* ctx, char* buf, size_t size) {
  auto* device = static_cast<OrvAmsSyncEngine*>(ctx);
  if (device == nullptr || buf == nullptr || size == 0) {
    return;
  }
  OrvLightDumpWriter dump(buf, size);
  dump.Append("%s = %d\n", device->chip_.dump_delay_name, static_cast<int>(OrvStatLoad(device->configured_delay_)));
  device->disp_.DumpPanel(&dump);
  dump.Float("lux_scale", OrvStatLoad(device->lux_scale_));
  device->DumpMore(&dump);
  dump.Finish(device->tag());
}

}  // namespace orv
