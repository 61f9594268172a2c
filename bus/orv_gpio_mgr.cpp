#include "bus/orv_gpio_mgr.h"

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"

namespace orv {

OrvGpioMgrInst* OrvGpioMgr::inst_ = nullptr;

OrvErr OrvGpioMgr::Init() { return OrvStartMgrInst(kOrvHeapMain, "ORV GPIO manager", &inst_); }

void OrvGpioMgr::Deinit() { OrvStopMgrInst(&inst_); }

void OrvGpioMgrInst::Deinit() {
  while (controller_head_ != nullptr) {
    InstRemoveController(controller_head_);
  }
}

OrvErr OrvGpioMgrInst::InstAddController(OrvGpioController* controller) {
  if (controller->linked()) {
    return kOrvErrNone;
  }
  controller->AddRef();
  controller->LinkAtHead(&controller_head_);
  return kOrvErrNone;
}

void OrvGpioMgrInst::InstRemoveController(OrvGpioController* controller) {
  if (!controller->linked()) {
    return;
  }
  controller->Unlink(&controller_head_);
  controller->Release();
}

OrvErr OrvGpioMgrInst::InstOpen(const char* name, refcount::reffed_ptr<OrvGpio>* gpio) {
  for (OrvGpioController* c = controller_head_; c != nullptr; c = c->next_) {
    refcount::reffed_ptr<OrvGpio> found;
    OrvErr err = c->OpenGpio(name, &found);
    if (err == kOrvErrNotFound) {
      continue;
    }
    if (err != kOrvErrNone) {
      return err;
    }
    if (found) {
      *gpio = std::move(found);
      return kOrvErrNone;
    }
  }
  ORV_LOGE("Failed to find GPIO \"%s\".", name);
  return kOrvErrNotFound;
}

}  // namespace orv
