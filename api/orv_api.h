// The client API: how a process reaches the framework running on the sensor co-processor. A
// caller creates an OrvApi with its callback interface; creation brings up the process's client
// managers, connects over the co-processor's two channels, waits until the remote registry has
// been loaded and lists the remote sensors. The object then keeps itself connected, telling the
// callback when the connection goes and when it is back. Sensors are named by their type and
// their priority (0 is the first sensor of a type in the list, 1 the second, ...).
//
//   orv::OrvApi* api = nullptr;
//   if (orv::OrvApi::Create(&api, &my_callbacks) == orv::kOrvErrNone) {
//     api->StartSampling(type, 10'000'000, 0, orv::kOrvSensorReportingModeContinuous, 0, client_id, false);
//     ...  // my_callbacks.SensorEventCallback(type, values) for each report
//     api->StopSampling(type, 0);
//     orv::OrvApi::Destroy(&api);
//   }
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_refcount.h"
#include "core/orv_vector.h"
#include "msg/orv_req.h"
#include "msg/orv_resp.h"
#include "msg/orv_transport_client.h"
#include "sensor/orv_sensor.h"

namespace orv {

// One remote sensor as the client lists it.
struct OrvApiSensorInfo {
  // The remote sensor's server handle; 0 when its description could not be fetched.
  uint32_t server_handle;
  OrvSensorType sensor_type;
  // Selects among the sensors of one type, in list order (0 is the first).
  uint32_t priority;
  // This client's running sampling request of the sensor; 0 while not started.
  uint32_t sampling_id;
};

// Implemented by the caller. Every call arrives on the API object's own thread "OrvApiWorker",
// one at a time in arrival order: a call that blocks delays the later ones and the reconnection.
class OrvApiCallbackInterface {
 public:
  virtual ~OrvApiCallbackInterface() = default;
  // The newest sample of each sample report, with the sensor's type.
  virtual void SensorEventCallback(OrvSensorType type, const OrvVector<float, kOrvHeapMain>& values) = 0;
  // Every other event message: its event type and its data vector (the u32 length followed by
  // the bytes; null when absent), valid only during the call.
  virtual void UnhandledOrvMsgCallback(uint32_t type, const void* data) = 0;
  // The connection is back after a reconnection and the sensor list rebuilt (every sensor is
  // stopped for this client).
  virtual void ConnectCallback() = 0;
  // The connection went; the sensor list is empty until ConnectCallback.
  virtual void DisconnectCallback() = 0;
};

// Create and Destroy from the caller's threads (not from a callback); the operations from any
// thread of the caller, also concurrently.
class OrvApi : public OrvBase {
 public:
  // Connects and lists the sensors; on success `*out` takes the object. Any failure is logged
  // ("Failed to create a ORV API implementation.") and gives kOrvErrNoMem, `*out` unchanged.
  static OrvErr Create(OrvApi** out, OrvApiCallbackInterface* cb);
  // Disconnects, ends the object's thread, destroys it and clears `*api`; nothing when it is null.
  static void Destroy(OrvApi** api);

  // Starts the sensor for this client: 0; kOrvErrNotFound for no such sensor; kOrvErrExists when
  // this client has started it already; kOrvErrClient when the request could not be sent or was
  // not answered with a sampling id (a timeout or a server error included).
  virtual OrvErr StartSampling(OrvSensorType type, unsigned long period_ns, unsigned int max_latency_ns,
                               OrvSensorReportingMode mode, unsigned int priority, unsigned int client_id,
                               bool non_wake_up) = 0;
  // Changes a started sensor's period and latency: 0; kOrvErrNotFound when not started;
  // kOrvErrClient when the request could not be sent. The answer is not examined.
  virtual OrvErr ReconfigSampling(OrvSensorType type, unsigned long period_ns, unsigned int max_latency_ns,
                                  unsigned int priority) = 0;
  // Stops a started sensor: 0, also when the request could not be sent (the sensor then counts as
  // stopped all the same); kOrvErrNotFound when not started.
  virtual OrvErr StopSampling(OrvSensorType type, unsigned int priority) = 0;
  // A copy of the listed sensor's entry in `*out`: 0, or kOrvErrNotFound.
  virtual OrvErr GetSensorInfo(OrvSensorType type, unsigned int priority, OrvApiSensorInfo* out) = 0;
  // A new reference to the connected transport client; empty while disconnected.
  virtual refcount::reffed_ptr<OrvTransportClient> GetTransportClient() = 0;
  // Sends `req` on the transport client and waits up to 5 s: the send's error, else the
  // response's (kOrvErrTimeout after a timeout). `resp` (when given) takes a successful response.
  // kOrvErrInvalidData for a null request, kOrvErrNotAvailable while disconnected.
  virtual OrvErr SendSyncRequest(OrvReq* req, OrvResp* resp) = 0;

  virtual ~OrvApi() = default;
};

}  // namespace orv
