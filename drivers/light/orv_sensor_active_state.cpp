/*
 * Keeps one subscriber's transport and tells it when a sensor becomes active or inactive. A
 * request sets or clears the transport and is answered with the present state; later state changes
 * go out as events only while a transport is held. Both messages are filled by the same helper, so
 * response and event carry the same two fields.
 */
#include "drivers/light/orv_sensor_active_state.h"

#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "msg/orv_fbb.h"
#include "msg/orv_tx_event.h"

namespace orv {

namespace {

// The sensor's handle and state, with the schema's rule that a 0 is left out.
void BuildState(OrvFbb<OrvMsgSensorActiveStateBuilder>* fbb, const OrvSensor* sensor,
                OrvMsgSensorActiveStateType state) {
  fbb->Table()->add_handle(sensor->handle());
  fbb->Table()->add_state(state);
}

}  // namespace

OrvErr OrvSensorActiveState::ProcessReq(OrvSensor* sensor, OrvServerReq* req, bool started) {
  // The vote is a local object, so it spans the whole handling, the base class's included.
  OrvHighPowerMemoryVote vote(this);
  if (req->Header()->req_type() == kOrvReqTypeReportSensorActiveStateChanges) {
    return ProcessReportActiveStateChangesReq(sensor, req, started);
  }
  return sensor->OrvSensor::ProcessReq(req);
}

OrvErr OrvSensorActiveState::ProcessReportActiveStateChangesReq(OrvSensor* sensor, OrvServerReq* req,
                                                                 bool started) {
  const OrvMsgReportSensorActiveReq* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed getting req data.", prefix_);
    return err;
  }
  const uint32_t cmd = msg->cmd();
  ORV_LOGI("%sReceived REPORT_SENSOR_ACTIVE_STATE_CHANGES req (cmd:%d).", prefix_, static_cast<int>(cmd));
  // The subscription changes before the response is sent, so it stands even when sending that
  // response fails.
  if (cmd != 0) {
    transport_ = nullptr;
  } else {
    // An in-process request has no transport: nothing to report to.
    transport_.reset(req->Transport());
  }
  OrvFbb<OrvMsgSensorActiveStateBuilder> payload;
  BuildState(&payload, sensor,
             started ? OrvMsgSensorActiveStateType::Active : OrvMsgSensorActiveStateType::Inactive);
  err = sensor->SendResp(req, kOrvReqTypeReportSensorActiveStateChanges, &payload);
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed to send REPORT_SENSOR_ACTIVE_STATE_CHANGES resp.", prefix_);
  }
  return err;
}

OrvErr OrvSensorActiveState::ReportStateChange(OrvSensor* sensor, OrvMsgSensorActiveStateType state) {
  // No subscriber is a normal case and counts as success, so a driver can report a change without
  // asking first.
  if (!transport_) {
    return kOrvErrNone;
  }
  ORV_LOGI("%sReport new active state:%d", prefix_, static_cast<int>(state));
  OrvFbb<OrvMsgSensorActiveStateBuilder> payload;
  BuildState(&payload, sensor, state);
  OrvTxMsg msg;
  OrvErr err = OrvTxEventInit(kOrvMsgEventTypeSensorActiveState, payload.Data(), payload.Size(), &msg);
  // The event is sent only if it could be built; either failure reaches the one log line below.
  if (err == kOrvErrNone) {
    err = sensor->SendMsg(transport_.get(), &msg);
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("%sFailed sending ActiveStateChanged event (err:%d)", prefix_, static_cast<int>(err));
  }
  return err;
}

}  // namespace orv
