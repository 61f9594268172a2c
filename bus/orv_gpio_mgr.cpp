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
  if (controller->linked_) {
    return kOrvErrNone;
  }
  controller->AddRef();
  controller->prev_ = nullptr;
  controller->next_ = controller_head_;
  if (controller_head_ != nullptr) {
    controller_head_->prev_ = controller;
  }
  controller_head_ = controller;
  controller->linked_ = true;
  return kOrvErrNone;
}

void OrvGpioMgrInst::InstRemoveController(OrvGpioController* controller) {
  if (!controller->linked_) {
    return;
  }
  if (controller->prev_ != nullptr) {
    controller->prev_->next_ = controller->next_;
  } else {
    controller_head_ = controller->next_;
  }
  if (controller->next_ != nullptr) {
    controller->next_->prev_ = controller->prev_;
  }
  controller->prev_ = nullptr;
  controller->next_ = nullptr;
  controller->linked_ = false;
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
