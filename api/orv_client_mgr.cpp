/*
 * Brings the process-wide managers up for the first user and takes them down after the last. Init
 * and Deinit hold mutex_ throughout, so a second caller waits until a start or teardown is
 * complete. A failed start and the last Deinit share TearDownLocked, which clears the flag and the
 * count so that a later Init starts afresh.
 */
#include "api/orv_client_mgr.h"

#include "core/orv_log.h"
#include "core/orv_mem_pool.h"
#include "core/orv_precondition.h"
#include "core/orv_stat.h"
#include "core/orv_thread.h"
#include "core/orv_time.h"
#include "core/orv_work.h"
#include "msg/orv_flat_buffer_mgr.h"
#include "msg/orv_transport_mgr.h"

namespace orv {

constinit OrvMutex OrvClientMgr::mutex_;
bool OrvClientMgr::initialized_ = false;
uint32_t OrvClientMgr::users_ = 0;

OrvErr OrvClientMgr::Init() {
  ORV_LOGD("Initializing ORV client.");
  OrvLockGuard lock(mutex_);
  if (initialized_) {
    ORV_LOGI("ORV client services already initialized.");
    ++users_;
    return kOrvErrNone;
  }
  // TearDownLocked runs these in exact reverse; a manager added here needs its Deinit at the
  // mirrored place there.
  for (OrvErr (*step)() : {&OrvStatMgr::Init, &OrvMemPoolMgr::Init, &OrvFlatBufferMgr::Init, &OrvThreadMgr::Init,
                           &OrvWorkMgr::Init, &OrvPreconditionMgr::Init, &OrvTimeMgr::Init, &OrvTransportMgr::Init}) {
    OrvErr err = step();
    if (err != kOrvErrNone) {
      TearDownLocked();
      return err;
    }
  }
  initialized_ = true;
  users_ = 1;
  return kOrvErrNone;
}

OrvErr OrvClientMgr::Deinit() {
  OrvLockGuard lock(mutex_);
  // A count of 0 falls through too, so it cannot wrap.
  if (users_ > 1) {
    --users_;
    return kOrvErrNone;
  }
  TearDownLocked();
  return kOrvErrNone;
}

bool OrvClientMgr::initialized() {
  OrvLockGuard lock(mutex_);
  return initialized_;
}

void OrvClientMgr::TearDownLocked() {
  ORV_LOGD("Deinitializing ORV client.");
  initialized_ = false;
  users_ = 0;
  OrvTransportMgr::Deinit();
  OrvTimeMgr::Deinit();
  OrvPreconditionMgr::Deinit();
  OrvWorkMgr::Deinit();
  OrvThreadMgr::Deinit();
  OrvFlatBufferMgr::Deinit();
  OrvMemPoolMgr::Deinit();
  OrvStatMgr::Deinit();
  ORV_LOGD("Deinitialized ORV client.");
}

}  // namespace orv
