// The sample-event channel manager: numbers and keeps the registered channels (local channels of
// in-process clients, direct channels into shared memory), serves their registration through the
// "Sample event channel" server, keeps the "local_sample_event_channel_stat" table and finds the
// channel of each start request.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_worker.h"
#include "msg/orv_server.h"
#include "msg/orv_server_req.h"
#include "msg/orv_server_with_table.h"
#include "msg/orv_transport.h"
#include "sensor/orv_sample_event_channel.h"

namespace orv {

// Its requests run on the server manager's worker.
class OrvSampleEventChannelServer : public OrvServer {
 public:
  OrvSampleEventChannelServer() : OrvServer(&kOrvSampleEventChannelServerUuid) { SetName("Sample event channel"); }

  // Request 15 registers a direct channel, request 16 unregisters a channel of the requesting
  // transport; the rest goes to the base server.
  OrvErr ProcessReq(OrvServerReq* req) override;
  // Answers with the new channel's handle; on any failure the channel is unregistered again.
  OrvErr ProcessRegSampleChannelReq(OrvServerReq* req);
  // Answers an empty response; kOrvErrNotFound for a handle no channel of the requesting
  // transport has.
  OrvErr ProcessUnregSampleChannelReq(OrvServerReq* req);
};

// Init and Deinit on the start-up thread; the rest from any thread.
class OrvSampleEventChannelMgr {
 public:
  // Starts the server and adds the table; a failure undoes both.
  static OrvErr Init();
  // Unregisters every registered channel, then removes the table and the server. Safe when
  // nothing was started.
  static void Deinit() ORV_EXCLUDES(reg_list_mutex_);

  // A registered local channel on the transport's heap for an in-process client; its callback runs
  // on `worker` (on the sending thread without one). kOrvErrNoMem without memory, or the channel's
  // Init error; `out` is unchanged on failure.
  static OrvErr CreateLocalChannel(OrvTransportServer* transport, OrvWorker* worker,
                                   refcount::reffed_ptr<OrvLocalSampleEventChannel>* out, char const* name)
      ORV_EXCLUDES(reg_list_mutex_);
  // A registered direct channel from request 15, on the heap of the request's transport.
  // kOrvErrMsg without a valid payload, kOrvErrNoMem without memory, or the channel's Init error.
  static OrvErr RegisterChannel(OrvServerReq* req, refcount::reffed_ptr<OrvSampleEventChannel>* out)
      ORV_EXCLUDES(reg_list_mutex_);
  // Lists the channel first; the caller has taken the list's reference.
  static void AddChannelToRegisteredChannelList(OrvSampleEventChannel* channel) ORV_EXCLUDES(reg_list_mutex_);
  // Unlists a registered channel (dropping the list's reference), then runs its Deinit, registered
  // or not.
  static void UnregisterChannel(OrvSampleEventChannel* channel) ORV_EXCLUDES(reg_list_mutex_);
  // Unregisters the channel with that handle, which must be a channel of `transport`: a client
  // cannot tear down another client's channel. kOrvErrNotFound (logged) otherwise.
  static OrvErr UnregisterChannel(unsigned int handle, OrvTransportServer const* transport)
      ORV_EXCLUDES(reg_list_mutex_);
  // The registered channel with that handle, with a reference; kOrvErrNotFound, not logged.
  static OrvErr FindChannel(unsigned int handle, refcount::reffed_ptr<OrvSampleEventChannel>* out)
      ORV_EXCLUDES(reg_list_mutex_);
  // The channel of a start request: the registered channel its channel handle names, which must
  // be a channel of the request's transport (kOrvErrNotFound, logged, otherwise), or for handle 0
  // a new, unregistered message channel over the request's transport. kOrvErrMsg without a valid
  // start request, kOrvErrNoMem without memory.
  static OrvErr GetChannel(OrvServerReq* req, refcount::reffed_ptr<OrvSampleEventChannel>* out)
      ORV_EXCLUDES(reg_list_mutex_);

  // The "Sample event channel" server and "local_sample_event_channel_stat".
  static OrvServerWithTable<OrvSampleEventChannelServer> services_;

 private:
  // As FindChannel, for a client on `transport`; logs what it does not find.
  static OrvErr FindClientChannel(unsigned int handle, OrvTransportServer const* transport,
                                  refcount::reffed_ptr<OrvSampleEventChannel>* out) ORV_EXCLUDES(reg_list_mutex_);
  // Gives a new channel the next handle and runs `init(channel)`; on success lists it and stores
  // it in `out`, on failure unregisters it and returns the error.
  template <class T, class InitFn>
  static OrvErr ListNewChannel(refcount::reffed_ptr<T> channel, InitFn init, refcount::reffed_ptr<T>* out)
      ORV_EXCLUDES(reg_list_mutex_);
  // The next handle; never 0.
  static uint32_t NextHandle();

  // Guards the registered list and the links and registered flag of every channel in it.
  static constinit OrvMutex reg_list_mutex_;
  // Newest first; the list holds one reference on each.
  static OrvSampleEventChannel* reg_channel_list_ ORV_GUARDED_BY(reg_list_mutex_);
  static std::atomic<uint32_t> next_handle_;
};

}  // namespace orv
