#include "drivers/light/orv_ams_alsp_engine.h"

#include <iterator>
#include <utility>

#include "core/orv_log.h"
#include "core/orv_stat.h"
#include "core/orv_string.h"
#include "drivers/light/orv_light_panel_props.h"
#include "registry/orv_registry_mgr.h"

namespace orv {

bool OrvAmsDisplay::Take(const OrvDispInfoContent& content, const alsp_utils::BrightnessTable& table,
                         const char* prefix, Change* change) {
  if (content.display_id != display_id) {
    return false;
  }
  const auto new_brightness = static_cast<uint16_t>(content.brightness);
  const auto new_refresh = static_cast<uint8_t>(content.refresh_rate);
  const auto new_status = static_cast<uint8_t>(content.status);
  const bool status_changed = new_status != status;
  const bool brightness_changed = new_brightness != brightness;
  change->op_changed = content.op_hz != op_hz;
  change->update = status_changed || new_refresh != refresh_rate || change->op_changed;
  if (!change->update && brightness_changed && table.row_count != 0) {
    change->update = table.RowOf(brightness) != table.RowOf(new_brightness);
  }
  if (status_changed || brightness_changed || change->op_changed) {
    ORV_LOGD("%sdbv:%d leakage:%f refresh_rate:%d status:%d op_hz:%d [%d]", prefix, new_brightness, content.leakage,
             new_refresh, new_status, content.op_hz, change->update ? 1 : 0);
  }
  change->turned_on = status == 0 && new_status != 0;
  brightness = new_brightness;
  refresh_rate = new_refresh;
  if (status_changed) {
    prev_status = status;
    status = new_status;
  }
  leakage = content.leakage;
  luma = content.luma;
  op_hz = content.op_hz;
  return true;
}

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

void OrvAmsDisplay::TakeIsFacCal(const OrvLightPropChange& change) {
  if (change.err == kOrvErrNone) {
    is_fac_cal = change.value<uint32_t>() != 0;
    if (is_fac_cal) {
      anti_aliasing = 0;
    }
  }
}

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
  const uint32_t value = static_cast<uint32_t>(id[0] | id[1] << 8 | id[2] << 16);
  if (value != chip_.id.value) {
    ORV_LOGE("%sUnexpected ID %#0*x != %#0*x.", prefix, width, value, width, chip_.id.value);
    return kOrvErrInvalidArg;
  }
  ORV_LOGD("%sVerified ID %#0*x.", prefix, width, value);
  *present = true;
  return kOrvErrNone;
}

OrvErr OrvAmsAlspEngine::Publish() {
  published_ = true;
  OrvErr err = bus_hold_.Hold(&bus());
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
  if (std::exchange(published_, false)) {
    if (bus_hold_.bus() == nullptr) {
      ORV_LOGE("%sAttempt to disable uninitialized bus handle.", tag());
    }
    bus_hold_.Release();
  }
}

OrvErr OrvAmsAlspEngine::SetEnable(uint8_t value) {
  OrvErr err = bus().Write(chip_.enable_reg, value);
  if (err == kOrvErrNone) {
    enable_ = value;
  }
  return err;
}

OrvErr OrvAmsAlspEngine::PowerOff() {
  watchdog_.Cancel();
  OrvErr err = SetEnable(0);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to clear ENABLE register. (%d)", tag(), static_cast<int>(err));
  }
  return err;
}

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

OrvErr OrvAmsAlspEngine::InitFacCal() {
  OrvErr err = fac_cal_.BuildPath(node(), tag());
  if (err != kOrvErrNone) {
    return err;
  }
  return fac_cal_listener_.filter().Init(fac_cal_.path(), chip_.sensor_children.data(), chip_.sensor_children.size());
}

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

refcount::reffed_ptr<OrvRegistryNode> OrvAmsAlspEngine::FacCalLight(OrvLightFacCalValidity validity, float* lux_scale) {
  const char* prefix = tag();
  refcount::reffed_ptr<OrvRegistryNode> als;
  if (validity == OrvLightFacCalValidity::kUnset) {
    ORV_LOGE("%sfac_cal_data_is_valid_ is not set!", prefix);
    return als;
  }
  if (validity != OrvLightFacCalValidity::kValid || fac_cal_.node() == nullptr) {
    return als;
  }
  OrvErr err = fac_cal_.node()->FindChild("als", &als);
  if (err == kOrvErrNotFound) {
    ORV_LOGD("%sNo factory calibration node for ALS found.", prefix);
    return nullptr;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("%sUnable to get factory calibration for ALS. (%d)", prefix, static_cast<int>(err));
    return nullptr;
  }
  ORV_LOGI("%sApplying factory-calibrated parameters for ALS.", prefix);
  float scale = 0;
  err = als->GetPropValue("lux_scale", &scale);
  if (err == kOrvErrNone) {
    OrvStatStore(*lux_scale, scale);
  } else {
    ORV_LOGW("%sUnable to get factory-calibrated lux scale. (%d)", prefix, static_cast<int>(err));
  }
  return als;
}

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
  if (!intr().configured()) {
    return kOrvErrNone;
  }
  OrvErr err = bus().Write(reg, bits);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to enable interrupts. (%d)", tag(), static_cast<int>(err));
  }
  return err;
}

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

OrvErr OrvAmsAlspEngine::StartWatchdog(OrvTimer::Fn fn, void* ctx, OrvTimer::Type type) {
  OrvErr err = watchdog_.Start(context()->worker(), fn, ctx, type);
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

void OrvAmsAlspEngine::OnDisplayInfo(void* ctx, const OrvDispInfoContent& content) {
  (void)static_cast<OrvAmsAlspEngine*>(ctx)->ProcessDisplayInfo(content);  // each failure is logged
}

void OrvAmsAlspEngine::OnDeviceNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  static_cast<OrvAmsAlspEngine*>(ctx)->OnDeviceNodeChange(event);
}

void OrvAmsAlspEngine::OnFacCalNodeRegistryEvent(void* ctx, OrvRegistryEvent* event) {
  static_cast<OrvAmsAlspEngine*>(ctx)->OnFacCalNodeChange(event);
}

}  // namespace orv
