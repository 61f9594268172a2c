/*
 * Finds a pair of AP and co-processor clock readings for one moment and hands it to the time
 * server. The pair comes from the driver's sysfs node when that can be read, and otherwise from a
 * timed get-time exchange over a channel client opened just for it. Requests go through
 * SendAndWait, which blocks the calling thread, so the paths that send them are refused on the
 * default worker. The two public functions write their output parameters only on success.
 */
#include "host/orv_clock_sync.h"

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_work.h"
#include "msg/orv_channel_names.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_req.h"
#include "msg/orv_req_mgr.h"
#include "msg/orv_resp.h"
#include "msg/orv_transport_client.h"
#include "platform/android/orv_xal_sysfs.h"

namespace orv {

namespace {

// False while there is no work manager, as then there is no default worker to hold up.
bool OnDefaultWorker() { return OrvWorkMgr::inst_ != nullptr && OrvWorkMgr::inst_->OnDefaultWorker(); }

// The point from the driver's node: the boot time it read together with the co-processor clock.
OrvErr ReadSysfsPoint(uint64_t* android_ns, uint64_t* sensor_core_ns) {
  uint64_t ticks = 0;
  uint64_t boot_ns = 0;
  OrvErr err = OrvReadXalClockAndBootTime(&ticks, &boot_ns);
  if (err != kOrvErrNone) {
    return err;
  }
  uint64_t core_ns = OrvFirmwareTicksToNs(ticks);
  // The unsigned subtraction may wrap; the cast to a signed type brings the sign back. With a
  // 64-bit long, a core time of 900 and a boot time of 1000 print as -100.
  ORV_LOGD("AP/XAL clock synced: XAL: %lu ns (%lu tk), AP: %lu ns, diff = %ld ns", static_cast<unsigned long>(core_ns),
           static_cast<unsigned long>(ticks), static_cast<unsigned long>(boot_ns),
           static_cast<long>(core_ns - boot_ns));
  *android_ns = boot_ns;
  *sensor_core_ns = core_ns;
  return kOrvErrNone;
}

OrvErr FindTimeServer(OrvTransportClient* client, uint32_t* handle) {
  OrvErr err = OrvClientGetServer(client, &kOrvTimeServerUuid, handle);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get time server with error %d.", static_cast<int>(err));
  }
  return err;
}

// What a blocking request of the time server is called in its log lines.
struct TimeReqNames {
  const char* lower;  // "get time"
  const char* upper;  // "Get time"
};

// Sends `req` on `client` and waits up to 5 s for its answer, which `waiter` then holds. The AP
// clock is read into `sent_ns` just before the send and into `done_ns` when the wait ends, each
// when given.
OrvErr SendAndWait(OrvTransportClient* client, OrvReq* req, const TimeReqNames& names, OrvReqSyncCallback* waiter,
                   uint64_t* sent_ns, uint64_t* done_ns) {
  // Read after the request is fully built, so that only the exchange itself lies between the two
  // clock readings.
  if (sent_ns != nullptr) {
    *sent_ns = OrvGetCurrentTimeNs();
  }
  OrvErr err = client->SendRequest(req, OrvReqSyncCallback::Callback, waiter);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to send %s request with error %d.", names.lower, static_cast<int>(err));
    return err;
  }
  waiter->Wait(OrvTransportClient::kSyncRequestTimeoutNs);
  // Read before the result is looked at, to stay close to the end of the wait; it is therefore
  // written for a failed request too, but not when the send itself failed.
  if (done_ns != nullptr) {
    *done_ns = OrvGetCurrentTimeNs();
  }
  err = waiter->result();
  if (err != kOrvErrNone) {
    ORV_LOGE("%s request failed with error %d.", names.upper, static_cast<int>(err));
  }
  return err;
}

// One get-time round trip on `client`. The server's reading lies between the AP clock readings
// around the round trip, and is taken to be in their middle.
OrvErr GetTimeRoundTrip(OrvTransportClient* client, uint64_t* android_ns, uint64_t* sensor_core_ns) {
  uint32_t handle = 0;
  OrvErr err = FindTimeServer(client, &handle);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvReq req;
  req.SetReqType(kOrvReqTypeGetTime);
  req.SetHandle(handle);
  OrvReqSyncCallback waiter;
  // Taken around the get-time request alone; the server lookup above is not in the interval. With
  // t1 = 1,000,000 and t2 = 1,400,000 the server's reading is paired with 1,200,000, which is off
  // by at most half the trip, 200,000 ns. Halving the difference rather than the sum keeps the
  // arithmetic from overflowing.
  uint64_t t1 = 0;
  uint64_t t2 = 0;
  err = SendAndWait(client, &req, {"get time", "Get time"}, &waiter, &t1, &t2);
  if (err != kOrvErrNone) {
    return err;
  }
  const OrvMsgGetTimeResp* msg = nullptr;
  err = OrvRespGetMsg(waiter.resp(), &msg);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get GET_TIME response message with error %d.", static_cast<int>(err));
    return err;
  }
  // The field is signed: cast unchecked, -1 would become the largest 64-bit time.
  if (msg->time_ns() < 0) {
    ORV_LOGE("GET_TIME response time %ld is not a time.", static_cast<long>(msg->time_ns()));
    return kOrvErrInvalidData;
  }
  *android_ns = t1 + (t2 - t1) / 2;
  *sensor_core_ns = static_cast<uint64_t>(msg->time_ns());
  return kOrvErrNone;
}

// A channel client of the co-processor, connected.
OrvErr ConnectChannelClient(refcount::reffed_ptr<OrvTransportClient>* out) {
  OrvChannelNames names = OrvGetChannelNames();
  OrvTransportClient::TransportClientParams params{names.wake_up, names.non_wake_up, 1};
  refcount::reffed_ptr<OrvTransportClient> client;
  OrvErr err = OrvTransportClient::Create(&client, params);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to create ORV transport client with error %d.", static_cast<int>(err));
    return err;
  }
  // The caller gets the client only once it is connected and has to disconnect it; on a failure
  // the local reference is simply dropped.
  err = client->Connect();
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to connect to ORV with error %d.", static_cast<int>(err));
    return err;
  }
  *out = std::move(client);
  return kOrvErrNone;
}

}  // namespace

OrvErr OrvGetAndroidAndSensorCoreTime(uint64_t* android_ns, uint64_t* sensor_core_ns) {
  if (android_ns == nullptr || sensor_core_ns == nullptr) {
    return kOrvErrInvalidArg;
  }
  // Sends no message, so this way also works on the default worker; the check for that worker
  // guards only the fallback.
  if (ReadSysfsPoint(android_ns, sensor_core_ns) == kOrvErrNone) {
    return kOrvErrNone;
  }
  ORV_LOGE("Failed to obtain xal_clock and kernel_boot_time from sysfs.");
  ORV_LOGW("Falling back to synchronizing AP - sensor core time using GET_TIME message, large error expected.");
  if (OnDefaultWorker()) {
    ORV_LOGE("Clock synchronisation must not run on the default worker.");
    return kOrvErrNotAvailable;
  }
  refcount::reffed_ptr<OrvTransportClient> client;
  OrvErr err = ConnectChannelClient(&client);
  if (err != kOrvErrNone) {
    return err;
  }
  err = GetTimeRoundTrip(client.get(), android_ns, sensor_core_ns);
  // Runs whether or not the round trip succeeded, as the client serves this one call.
  client->Disconnect();
  return err;
}

OrvErr OrvSyncAndroidAndSensorCoreTime(OrvTransportClient* client, uint32_t* server_handle) {
  if (client == nullptr) {
    ORV_LOGE("No ORV transport client to synchronise time over.");
    return kOrvErrInvalidArg;
  }
  if (OnDefaultWorker()) {
    ORV_LOGE("Clock synchronisation must not run on the default worker.");
    return kOrvErrNotAvailable;
  }
  // The handle doubles as the caller's cache: null means a lookup on every call, 0 a lookup whose
  // result is stored after a successful sync, and any other value is used as it is. A failed sync
  // leaves a stored handle in place, so the caller has to set it to 0 to force a new lookup.
  uint32_t handle = server_handle != nullptr ? *server_handle : 0;
  OrvErr err;
  if (handle == 0) {
    err = FindTimeServer(client, &handle);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  uint64_t android_ns = 0;
  uint64_t sensor_core_ns = 0;
  // Taken after the server lookup, so that the pair is recent when it is sent. If sysfs fails,
  // this opens a second client of its own rather than using `client`.
  err = OrvGetAndroidAndSensorCoreTime(&android_ns, &sensor_core_ns);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get Android and sensor core times with error %d.", static_cast<int>(err));
    return err;
  }
  OrvFbb<OrvMsgSyncTimeReqBuilder> payload;
  payload.Table()->add_android_time_ns(android_ns);
  payload.Table()->add_sensor_core_time_ns(sensor_core_ns);
  OrvReq req;
  req.SetReqType(kOrvReqTypeSyncTime);
  req.SetHandle(handle);
  err = req.SetPayload(&payload);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvReqSyncCallback waiter;
  // No send or finish times are needed, since the pair in the payload was read beforehand.
  err = SendAndWait(client, &req, {"sync time", "Sync time"}, &waiter, nullptr, nullptr);
  if (err != kOrvErrNone) {
    return err;
  }
  if (server_handle != nullptr) {
    *server_handle = handle;
  }
  return kOrvErrNone;
}

}  // namespace orv
