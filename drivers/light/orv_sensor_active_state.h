// A light or proximity sensor's active state told to one remote client. A client sends request 37
// (REPORT_SENSOR_ACTIVE_STATE_CHANGES) to the sensor; the sensor remembers the transport it came
// on (the latest request wins, a `cmd` other than 0 forgets it), answers with its own handle and
// started flag, and from then on sends event 12 on that transport whenever its driver reports a
// change. The sensor class holds one of these with its driver's log prefix and routes its requests
// through ProcessReq.
#pragma once

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "msg/orv_msg.h"
#include "msg/orv_server_req.h"
#include "msg/orv_transport.h"
#include "sensor/orv_sensor.h"

namespace orv {

// On the sensor's request worker, which also runs the driver's starts and stops.
class OrvSensorActiveState {
 public:
  // `prefix` begins each line ("TMD3733: ").
  explicit OrvSensorActiveState(const char* prefix) : prefix_(prefix) {}

  // The sensor's request entry, with high-power memory around it: request 37 is answered here,
  // every other one by the sensor framework. `started`: whether the sensor samples now.
  OrvErr ProcessReq(OrvSensor* sensor, OrvServerReq* req, bool started);
  // Request 37.
  OrvErr ProcessReportActiveStateChangesReq(OrvSensor* sensor, OrvServerReq* req, bool started);
  // Event 12 with `state` to the subscriber, when there is one; a failed send is logged and
  // returned, and the subscription stays.
  OrvErr ReportStateChange(OrvSensor* sensor, OrvMsgSensorActiveStateType state);

  bool subscribed() const { return static_cast<bool>(transport_); }

 private:
  const char* const prefix_;
  refcount::reffed_ptr<OrvTransportServer> transport_;
};

}  // namespace orv
