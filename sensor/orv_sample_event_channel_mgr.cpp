#include "sensor/orv_sample_event_channel_mgr.h"

#include <cstddef>
#include <utility>

#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"

namespace orv {

OrvServerWithTable<OrvSampleEventChannelServer> OrvSampleEventChannelMgr::services_;
constinit OrvMutex OrvSampleEventChannelMgr::reg_list_mutex_;
OrvSampleEventChannel* OrvSampleEventChannelMgr::reg_channel_list_ = nullptr;
std::atomic<uint32_t> OrvSampleEventChannelMgr::next_handle_{1};

#define ORV_LOCAL_COL(type, field, reset) ORV_STAT_COL(OrvLocalSampleEventChannelStat, type, field, reset)
const OrvStatColDesc OrvLocalSampleEventChannelStat::kColList[] = {
    ORV_LOCAL_COL(kOrvStatTypeString, client_name, kOrvStatResetKeep),
    ORV_LOCAL_COL(kOrvStatTypeU32, packet_count, kOrvStatResetCounter),
    ORV_LOCAL_COL(kOrvStatTypeU32, pause_count, kOrvStatResetCounter),
    ORV_LOCAL_COL(kOrvStatTypeTicks, total_pause_time, kOrvStatResetCounter),
    ORV_LOCAL_COL(kOrvStatTypeTicks, longest_pause_time, kOrvStatResetCounter),
};
#undef ORV_LOCAL_COL
const OrvStatRecDesc OrvLocalSampleEventChannelStat::kRecDesc =
    OrvStatRecDescOf<OrvLocalSampleEventChannelStat>(kColList);

// ---- Server -------------------------------------------------------------------------------

OrvErr OrvSampleEventChannelServer::ProcessReq(OrvServerReq* req) {
  switch (req->Header()->req_type()) {
    case kOrvReqTypeRegSampleChannel:
      return ProcessRegSampleChannelReq(req);
    case kOrvReqTypeUnregSampleChannel:
      return ProcessUnregSampleChannelReq(req);
    default:
      return OrvServer::ProcessReq(req);
  }
}

OrvErr OrvSampleEventChannelServer::ProcessRegSampleChannelReq(OrvServerReq* req) {
  OrvMsgRegSampleChannelReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  refcount::reffed_ptr<OrvSampleEventChannel> channel;
  err = OrvSampleEventChannelMgr::RegisterChannel(req, &channel);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvFbb<OrvMsgRegSampleChannelRespBuilder> payload;
  payload.Table()->add_channel_handle(channel->handle());
  err = SendResp(req, kOrvReqTypeRegSampleChannel, &payload);
  if (err != kOrvErrNone) {
    // A client that never hears of its channel cannot unregister it.
    OrvSampleEventChannelMgr::UnregisterChannel(channel.get());
  }
  return err;
}

OrvErr OrvSampleEventChannelServer::ProcessUnregSampleChannelReq(OrvServerReq* req) {
  OrvMsgUnregSampleChannelReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  err = OrvSampleEventChannelMgr::UnregisterChannel(msg->channel_handle(), req->Transport());
  if (err != kOrvErrNone) {
    return err;
  }
  OrvServerResp resp;
  return SendResp(req, &resp);
}

// ---- Manager ------------------------------------------------------------------------------

OrvErr OrvSampleEventChannelMgr::Init() {
  return services_.Start("Failed to create a ORV sample event channel server.",
                         OrvLocalSampleEventChannelStat::kStatName, &OrvLocalSampleEventChannelStat::kRecDesc);
}

void OrvSampleEventChannelMgr::Deinit() {
  for (;;) {
    refcount::reffed_ptr<OrvSampleEventChannel> head;
    {
      OrvLockGuard lock(reg_list_mutex_);
      head.reset(reg_channel_list_);
    }
    if (!head) {
      break;
    }
    UnregisterChannel(head.get());
  }
  services_.Stop();
}

uint32_t OrvSampleEventChannelMgr::NextHandle() {
  uint32_t handle;
  do {
    handle = next_handle_.fetch_add(1, std::memory_order_relaxed);
  } while (handle == 0);
  return handle;
}

template <class T, class InitFn>
OrvErr OrvSampleEventChannelMgr::ListNewChannel(refcount::reffed_ptr<T> channel, InitFn init,
                                                refcount::reffed_ptr<T>* out) {
  channel->handle_ = NextHandle();
  OrvErr err = init(channel.get());
  if (err != kOrvErrNone) {
    UnregisterChannel(channel.get());
    return err;
  }
  // The list's reference.
  channel->AddRef();
  AddChannelToRegisteredChannelList(channel.get());
  *out = std::move(channel);
  return kOrvErrNone;
}

OrvErr OrvSampleEventChannelMgr::CreateLocalChannel(OrvTransportServer* transport, OrvWorker* worker,
                                                    refcount::reffed_ptr<OrvLocalSampleEventChannel>* out,
                                                    char const* name) {
  refcount::reffed_ptr<OrvLocalSampleEventChannel> channel =
      OrvMakeReffed<OrvLocalSampleEventChannel>(GetOrvHeap(transport));
  if (!channel) {
    ORV_LOGE("Failed to create a ORV local sample event channel.");
    return kOrvErrNoMem;
  }
  return ListNewChannel(
      std::move(channel), [&](OrvLocalSampleEventChannel* c) { return c->Init(transport, worker, name); }, out);
}

OrvErr OrvSampleEventChannelMgr::RegisterChannel(OrvServerReq* req, refcount::reffed_ptr<OrvSampleEventChannel>* out) {
  OrvMsgRegSampleChannelReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  refcount::reffed_ptr<OrvSampleEventChannel> channel =
      OrvMakeReffed<OrvDirectSampleEventChannel>(GetOrvHeap(req->Transport()));
  if (!channel) {
    ORV_LOGE("Failed to create a ORV sample event channel.");
    return kOrvErrNoMem;
  }
  return ListNewChannel(
      std::move(channel), [&](OrvSampleEventChannel* c) { return c->Init(req); }, out);
}

void OrvSampleEventChannelMgr::AddChannelToRegisteredChannelList(OrvSampleEventChannel* channel) {
  OrvLockGuard lock(reg_list_mutex_);
  channel->LinkAtHead(&reg_channel_list_);
}

void OrvSampleEventChannelMgr::UnregisterChannel(OrvSampleEventChannel* channel) {
  // The list's reference, once unlisted; dropped after Deinit, so the channel outlives it even
  // when the caller holds none.
  refcount::reffed_ptr<OrvSampleEventChannel> listed;
  {
    OrvLockGuard lock(reg_list_mutex_);
    if (channel->linked()) {
      channel->Unlink(&reg_channel_list_);
      listed.reset(channel, refcount::kAdoptRef);
    }
  }
  channel->Deinit();
}

OrvErr OrvSampleEventChannelMgr::UnregisterChannel(unsigned int handle, OrvTransportServer const* transport) {
  refcount::reffed_ptr<OrvSampleEventChannel> channel;
  OrvErr err = FindClientChannel(handle, transport, &channel);
  if (err != kOrvErrNone) {
    return err;
  }
  UnregisterChannel(channel.get());
  return kOrvErrNone;
}

OrvErr OrvSampleEventChannelMgr::FindChannel(unsigned int handle, refcount::reffed_ptr<OrvSampleEventChannel>* out) {
  OrvLockGuard lock(reg_list_mutex_);
  for (OrvSampleEventChannel* c = reg_channel_list_; c != nullptr; c = c->next_) {
    if (c->handle_ == handle) {
      out->reset(c);
      return kOrvErrNone;
    }
  }
  return kOrvErrNotFound;
}

OrvErr OrvSampleEventChannelMgr::FindClientChannel(unsigned int handle, OrvTransportServer const* transport,
                                                   refcount::reffed_ptr<OrvSampleEventChannel>* out) {
  refcount::reffed_ptr<OrvSampleEventChannel> channel;
  // Another transport's channel is not this client's to use: it is answered as unknown.
  if (FindChannel(handle, &channel) != kOrvErrNone || channel->transport() != transport) {
    ORV_LOGE("Failed to find ORV sample event channel with handle %u.", handle);
    return kOrvErrNotFound;
  }
  *out = std::move(channel);
  return kOrvErrNone;
}

OrvErr OrvSampleEventChannelMgr::GetChannel(OrvServerReq* req, refcount::reffed_ptr<OrvSampleEventChannel>* out) {
  OrvMsgStartSamplingReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  if (msg->channel_handle() != 0) {
    return FindClientChannel(msg->channel_handle(), req->Transport(), out);
  }
  refcount::reffed_ptr<OrvSampleEventChannel> channel =
      OrvMakeReffed<OrvMsgSampleEventChannel>(GetOrvHeap(req->Transport()));
  if (!channel) {
    ORV_LOGE("Failed to create a ORV sample event channel.");
    return kOrvErrNoMem;
  }
  err = channel->Init(req);
  if (err != kOrvErrNone) {
    return err;
  }
  *out = std::move(channel);
  return kOrvErrNone;
}

}  // namespace orv
