// Brings up and down, in order, the managers a request needs: threads, work, preconditions,
// memory pools, flatbuffers, transports, servers and the process-wide loopback client. For the
// tests, benchmarks and fuzz targets that run messaging without the whole library; from the
// program's main thread.
#pragma once

#include "core/orv_err.h"
#include "core/orv_mem_pool.h"
#include "core/orv_precondition.h"
#include "core/orv_thread.h"
#include "core/orv_work.h"
#include "msg/orv_flat_buffer_mgr.h"
#include "msg/orv_loopback_transport.h"
#include "msg/orv_server_mgr.h"
#include "msg/orv_transport_mgr.h"

namespace orv::test {

// The first error, after which the caller still calls StopMsgManagers.
inline OrvErr StartMsgManagers() {
  OrvErr err = OrvThreadMgr::Init();
  if (err == kOrvErrNone) err = OrvWorkMgr::Init();
  if (err == kOrvErrNone) err = OrvPreconditionMgr::Init();
  if (err == kOrvErrNone) err = OrvMemPoolMgr::Init();
  if (err == kOrvErrNone) err = OrvFlatBufferMgr::Init();
  if (err == kOrvErrNone) err = OrvTransportMgr::Init();
  if (err == kOrvErrNone) err = OrvServerMgr::Init();
  if (err == kOrvErrNone) err = OrvSharedLoopbackTransportClient::Create();
  return err;
}

inline void StopMsgManagers() {
  OrvSharedLoopbackTransportClient::Destroy();
  OrvServerMgr::Deinit();
  OrvTransportMgr::Deinit();
  OrvFlatBufferMgr::Deinit();
  OrvMemPoolMgr::Deinit();
  OrvPreconditionMgr::Deinit();
  OrvWorkMgr::Deinit();
  OrvThreadMgr::Deinit();
}

}  // namespace orv::test
