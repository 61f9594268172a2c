// The requests every sensor serves, on its request worker.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sensor/orv_sample_event_fifo_mgr.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_event_log.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

// Null means that no event log is running, and LogConfig and LogStop then do nothing. They load
// the pointer with acquire order, so publishing a log takes a release store made after the log is
// ready for records.
std::atomic<OrvSensorEventLog*> OrvSensorEventLog::inst_{nullptr};

namespace {

// The cut to 32 bits makes the value wrap after about 49.7 days, so two stamps should be compared
// by their unsigned difference.
uint32_t NowMs() { return static_cast<uint32_t>(OrvGetCurrentTimeNs() / 1'000'000); }

void LogConfig(OrvSensor* sensor, OrvSampleReporter* reporter) {
  OrvSensorEventLog* log = OrvSensorEventLog::inst_.load(std::memory_order_acquire);
  if (log == nullptr) {
    return;
  }
  OrvDebugConfigSamplingEvent record;
  record.sensor_type = sensor->sensor_type();
  record.sampling_id = reporter->sampling_id();
  record.time_ms = NowMs();
  // Whole microseconds: a period of 2,500,000 ns is recorded as 2500, and a remainder below 1000
  // ns is dropped. The 32 bits hold up to about 71 minutes.
  record.period_us = static_cast<uint32_t>(reporter->period_ns() / 1000);
  record.latency_us = static_cast<uint32_t>(reporter->latency_ns() / 1000);
  log->AddRecord(&record, sizeof(record));
}

void LogStop(OrvSensor* sensor, OrvSampleReporter* reporter) {
  OrvSensorEventLog* log = OrvSensorEventLog::inst_.load(std::memory_order_acquire);
  if (log == nullptr) {
    return;
  }
  OrvDebugStopSamplingEvent record;
  record.sensor_type = sensor->sensor_type();
  record.sampling_id = reporter->sampling_id();
  record.time_ms = NowMs();
  log->AddRecord(&record, sizeof(record));
}

// An answer without payload.
OrvErr SendEmptyResp(OrvServer* server, OrvServerReq* req, bool non_wake_up = false) {
  OrvServerResp resp;
  resp.SetNonWakeUp(non_wake_up);
  return server->SendResp(req, &resp);
}

}  // namespace

// Picks the handler by request type. A handler either answers the request itself, keeps it queued
// for a later answer (flush), or returns an error without having sent a payload. A new request
// type needs a case here, or it falls through to the base class.
OrvErr OrvSensor::ProcessReq(OrvServerReq* req) {
  // A request that found the sensor just before it left the sensor manager: what it would start
  // would outlive the sensor's teardown.
  if (removed_.load(std::memory_order_acquire)) {
    ORV_LOGD("Sensor \"%s\" has been removed; request %u refused.", name(),
             static_cast<unsigned>(req->Header()->req_type()));
    return kOrvErrNotFound;
  }
  switch (req->Header()->req_type()) {
    case kOrvReqTypeSensorInfo:
      return ProcessSensorInfoReq(req);
    case kOrvReqTypeStartSampling:
      return ProcessStartSamplingReq(req);
    case kOrvReqTypeStopSampling:
      return ProcessStopSamplingReq(req);
    case kOrvReqTypeReconfigSampling:
      return ProcessReconfigSamplingReq(req);
    case kOrvReqTypeFlushSamples:
      return ProcessFlushSamplesReq(req);
    case kOrvReqTypeSetSampleTransform:
      return ProcessSetSampleTransformReq(req);
    case kOrvReqTypeClrSampleTransform:
      return ProcessClrSampleTransformReq(req);
    case kOrvReqTypeSelfTest:
      return ProcessSelfTestReq(req);
    case kOrvReqTypeUsbChargingCurrent:
      return ProcessUsbChargingCurrentReq(req);
    case kOrvReqTypeGetSampleTransform:
      return ProcessGetSampleTransformReq(req);
    case kOrvReqTypeStartSampleInjection:
      return ProcessStartDataInjectionReq(req);
    case kOrvReqTypeStopSampleInjection:
      return ProcessStopDataInjectionReq(req);
    case kOrvReqTypeSampleInjection:
      return ProcessDataInjectionReq(req);
    case kOrvReqTypeSampleInjectionStatus:
      return ProcessDataInjectionStatusReq(req);
    case kOrvReqTypeSampleInjectionRepeated:
      return ProcessDataInjectionRepeatedReq(req);
    default:
      return OrvServer::ProcessReq(req);
  }
}

OrvErr OrvSensor::ProcessSensorInfoReq(OrvServerReq* req) {
  OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
  OrvSampleEventFifoMgrInst* fifo_mgr = OrvSampleEventFifoMgr::inst_;
  // Asked for again on each info request and kept in the member; without a FIFO manager the sensor
  // reports a capacity of 0.
  fifo_capacity_ = fifo_mgr != nullptr ? fifo_mgr->GetSensorCapacity(this) : 0;
  // Stays empty for a sensor without a registry node; the answer then carries a path of one byte,
  // the terminating zero.
  OrvString path;
  if (reg_node_) {
    OrvErr err = OrvRegistryMgr::inst_->GetNodePath(reg_node_.get(), &path);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  int64_t min_min_delay_ns = mgr != nullptr ? mgr->GetMinMinDelayNs() : OrvSensorMgrInst::kDefaultMinMinDelayNs;
  OrvFbb<OrvMsgSensorInfoRespBuilder> payload;
  flatbuffers::FlatBufferBuilder& fbb = payload.Fbb();
  // The length includes the terminating zero, so "abc" becomes four bytes and the client can use
  // the vector as a C string. The argument must not be null, because strlen reads it.
  auto text = [&fbb](char const* s) {
    return fbb.CreateVector(reinterpret_cast<int8_t const*>(s), std::strlen(s) + 1);
  };
  // FlatBuffers cannot create a vector while a table is open, so all three strings are written
  // before payload.Table() is called.
  auto name_vec = text(name());
  auto vendor_vec = text(vendor_);
  auto path_vec = text(path.c_str());
  OrvMsgSensorInfoRespBuilder* info = payload.Table();
  info->add_name(name_vec);
  info->add_sensor_type(sensor_type_);
  info->add_max_range(max_range_);
  info->add_min_delay_ns(static_cast<uint64_t>(GetMinDelayNs(min_min_delay_ns)));
  info->add_fifo_max_event_count(fifo_capacity_);
  info->add_fifo_reserved_event_count(fifo_capacity_);
  info->add_max_delay_ns(static_cast<uint64_t>(max_delay_ns_));
  info->add_vendor(vendor_vec);
  info->add_src_supported(src_supported_);
  info->add_resolution(resolution_);
  info->add_registry_path(path_vec);
  info->add_sensor_value(priority_);
  // The same query with a floor of 0, so the client sees the sensor's minimum delay both with and
  // without the configured floor.
  info->add_unbounded_min_delay_ns(static_cast<uint64_t>(GetMinDelayNs(0)));
  info->add_hidden(hidden_);
  return SendResp(req, kOrvReqTypeSensorInfo, &payload);
}

int OrvSensor::ReporterCount() const {
  int n = 0;
  for (OrvSampleReporter* r = reporters_; r != nullptr; r = r->ReporterLinks::next_) {
    n++;
  }
  return n;
}

// Passive reporters are left out, unlike in ReporterCount. The list is walked on each call, so
// there is no counter to keep in step when reporters come and go.
int OrvSensor::ActiveReporterCount() const {
  int active = 0;
  for (OrvSampleReporter* r = reporters_; r != nullptr; r = r->ReporterLinks::next_) {
    active += r->passive() ? 0 : 1;
  }
  return active;
}

// Logged before the reporter is added, hence the added one: with two active reporters the line
// shows 3.
void OrvSensor::LogStartSamplingRequest() {
  ORV_LOGD("Received start sampling request for %s (active:%d).", name(), ActiveReporterCount() + 1);
}

void OrvSensor::LogStopSamplingRequest() {
  ORV_LOGD("Received stop sampling request for %s (active:%d).", name(), ActiveReporterCount() - 1);
}

// Serves both new streams and changes to running ones. Once a reporter has been found or created
// for this client, a later failure removes it, so an error answer never leaves a stream running
// that the client believes has failed.
OrvErr OrvSensor::ProcessStartSamplingReq(OrvServerReq* req) {
  LogStartSamplingRequest();
  OrvMsgStartSamplingReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  // An id of 0 asks for a new stream. A nonzero id that matches no reporter gives null as well and
  // also leads to a new stream, whose id the answer carries.
  refcount::reffed_ptr<OrvSampleReporter> reporter(msg->sampling_id() != 0 ? FindReporter(msg->sampling_id())
                                                                           : nullptr);
  if (reporter && reporter->client_transport() != req->Transport()) {
    // Another client's stream: not this client's to change.
    ORV_LOGD("Sampling configuration %u not found.", msg->sampling_id());
    return kOrvErrNotFound;
  }
  if (reporter) {
    // A failed change ends the running stream here, whereas ProcessReconfigSamplingReq leaves the
    // stream listed when its change fails.
    err = ReconfigSampleReporter(reporter.get(), msg);
    if (err != kOrvErrNone) {
      (void)RemoveSampleReporter(reporter.get());  // the request's error is what the client hears
      return err;
    }
  } else {
    err = OrvSampleReporter::CreateReporter(this, req, &reporter);
    if (err != kOrvErrNone) {
      return err;
    }
    // Injected samples reach a client that starts during injection untransformed; stopping the
    // injection gives it back the level of its start request.
    if (injection_active_) {
      reporter->set_transform_level(-1);
    }
    // Comes after the transform level is set, so that the reporter joins the list with the level
    // it is to use. The removal on failure has to cope with a reporter that was only partly added.
    err = AddSampleReporter(reporter.get());
    if (err != kOrvErrNone) {
      (void)RemoveSampleReporter(reporter.get());  // the request's error is what the client hears
      return err;
    }
  }
  OrvFbb<OrvMsgStartSamplingRespBuilder> payload;
  // The client names the stream by this id in its later stop and reconfigure requests.
  payload.Table()->add_sampling_id(reporter->sampling_id());
  err = SendResp(req, kOrvReqTypeStartSampling, &payload);
  if (err != kOrvErrNone) {
    (void)RemoveSampleReporter(reporter.get());  // the client never learnt of it
    return err;
  }
  // Logged after the answer has gone out, so a start that failed leaves no configuration record.
  LogConfig(this, reporter.get());
  return kOrvErrNone;
}

OrvErr OrvSensor::ProcessStopSamplingReq(OrvServerReq* req) {
  LogStopSamplingRequest();
  OrvMsgStopSamplingReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  // The local reference keeps the reporter alive while RemoveSampleReporter takes it off the
  // sensor.
  refcount::reffed_ptr<OrvSampleReporter> reporter(FindClientReporter(msg->sampling_id(), req));
  if (!reporter) {
    ORV_LOGD("Sampling configuration %u not found.", msg->sampling_id());
    return kOrvErrNotFound;
  }
  // Written before the removal, so the log shows the stop even when the removal returns an error.
  LogStop(this, reporter.get());
  err = RemoveSampleReporter(reporter.get());
  if (err != kOrvErrNone) {
    return err;
  }
  return SendEmptyResp(this, req);
}

OrvErr OrvSensor::ProcessReconfigSamplingReq(OrvServerReq* req) {
  ORV_LOGD("Received reconfig sampling request for %s.", name());
  OrvMsgReconfigSamplingReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvSampleReporter* reporter = FindClientReporter(msg->sampling_id(), req);
  if (reporter == nullptr) {
    ORV_LOGE("Sampling configuration %u not found.", msg->sampling_id());
    return kOrvErrNotFound;
  }
  // Reconfig changes the one reporter, then UpdateSampling works out the sensor's sampling again
  // with it. The second step is skipped when the first fails, and an error from either one reaches
  // the client with the stream still listed.
  err = reporter->Reconfig(msg);
  if (err == kOrvErrNone) {
    err = UpdateSampling();
  }
  if (err != kOrvErrNone) {
    return err;
  }
  err = SendEmptyResp(this, req);
  if (err != kOrvErrNone) {
    return err;
  }
  LogConfig(this, reporter);
  return kOrvErrNone;
}

// Marks the client's streams, queues the request and starts the drain. The answer usually comes
// later from OnFifoFlushComplete, so that it follows the samples it promises.
OrvErr OrvSensor::ProcessFlushSamplesReq(OrvServerReq* req) {
  // One wake-up stream is enough to make the answer a wake-up one: flags true, true, false combine
  // to false. A client without any stream here keeps the initial true.
  bool non_wake_up = true;
  for (OrvSampleReporter* r = reporters_; r != nullptr; r = r->ReporterLinks::next_) {
    if (r->channel() == nullptr || r->channel()->transport() != req->Transport()) {
      continue;
    }
    r->fifo_consumer()->SetFlushTarget();
    non_wake_up = non_wake_up && r->non_wake_up();
  }
  OrvFlushRequest entry;
  // The queue entry holds the request, because its answer may be sent long after this method has
  // returned.
  entry.req.reset(req);
  entry.non_wake_up = non_wake_up;
  OrvErr err = flush_requests_.push_back(std::move(entry));
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to queue flush request on sensor, err = %d", err);
    return err;
  }
  // A period of 0 means that the sensor is not sampling, so there is nothing to drain and the
  // request goes straight to OnFifoFlushComplete.
  if (period_ns_ != 0) {
    // The batch brackets the driver's drain and must be closed before the sample FIFO is flushed,
    // so that the drained samples are part of that flush.
    StartBatch();
    (void)FlushHwFifo();  // what the driver drained is in the FIFO either way
    EndBatch();
    if (sample_fifo_) {
      // Set before Flush is called: while the flag is up, OnFifoFlushComplete holds the answers
      // back, even if it is called during the flush.
      sample_fifo_->set_flush_pending(true);
      sample_fifo_->Flush(false);
      return kOrvErrNone;
    }
  }
  OnFifoFlushComplete();
  return kOrvErrNone;
}

// Answers every queued flush request at once, whichever client sent it: if two clients are
// waiting, one completed flush serves both.
void OrvSensor::OnFifoFlushComplete() {
  if (flush_requests_.empty()) {
    return;
  }
  // Answers sent now would overtake samples still on their way through the FIFO. The flag has to
  // be lowered before the call that is meant to send them.
  if (sample_fifo_ && sample_fifo_->flush_pending()) {
    return;
  }
  for (OrvFlushRequest& entry : flush_requests_) {
    (void)SendEmptyResp(this, entry.req.get(), entry.non_wake_up);  // a lost answer is the client's timeout
  }
  // Emptied only after the whole loop; a failed send does not stop the loop, so one lost client
  // cannot hold up the others.
  flush_requests_.clear();
}

OrvErr OrvSensor::ProcessSetSampleTransformReq(OrvServerReq* req) {
  OrvMsgSetSampleTransformReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  // Widened to 64 bits so that the square cannot wrap: 65,536 squared would be 0 in 32 bits and
  // would match an empty matrix. A dimension of 3 needs 9 matrix values and 3 offsets.
  uint64_t dim = msg->dimension();
  if (msg->matrix() == nullptr || msg->offset() == nullptr || msg->matrix()->size() != dim * dim ||
      msg->offset()->size() != dim) {
    ORV_LOGE("Received invalid set sample transform request.");
    return kOrvErrInvalidData;
  }
  // The range check of the offsets lets NaN through, and every later sample would read NaN.
  auto finite = [](const flatbuffers::Vector<float>* v) {
    return std::all_of(v->begin(), v->end(), [](float x) { return std::isfinite(x); });
  };
  if (!finite(msg->matrix()) || !finite(msg->offset())) {
    ORV_LOGE("Received a set sample transform request with a value that is not finite.");
    return kOrvErrInvalidArg;
  }
  // The two data pointers lead into the request's message and are good only as long as the request
  // is.
  err = SetTransform(static_cast<OrvSensorTransformLevel>(msg->level()), static_cast<int>(dim), msg->matrix()->data(),
                     msg->offset()->data(), msg->accuracy());
  if (err != kOrvErrNone) {
    return err;
  }
  (void)SendEmptyResp(this, req);  // the transform is set; a lost answer is the client's timeout
  return kOrvErrNone;
}

// Reads the same message type as the set request, but only its level.
OrvErr OrvSensor::ProcessClrSampleTransformReq(OrvServerReq* req) {
  OrvMsgSetSampleTransformReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  err = ClearTransform(static_cast<OrvSensorTransformLevel>(msg->level()));
  // A failed clear is only logged; the client gets the same empty answer as for a successful one.
  if (err != kOrvErrNone) {
    ORV_LOGD("Clearing transform level %u gave %u.", msg->level(), err);
  }
  (void)SendEmptyResp(this, req);  // a lost answer is the client's timeout
  return kOrvErrNone;
}

OrvErr OrvSensor::ProcessGetSampleTransformReq(OrvServerReq* req) {
  OrvMsgGetSampleTransformReq const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  // Checked before the cast, so GetTransform is never given a level at or beyond the count.
  if (msg->level() >= kOrvSensorTransformLevelCount) {
    ORV_LOGD("Transform level %d out of range.", static_cast<int>(msg->level()));
    return kOrvErrOutOfRange;
  }
  TransformState state{};
  err = GetTransform(static_cast<OrvSensorTransformLevel>(msg->level()), &state);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvFbb<OrvMsgGetSampleTransformRespBuilder> payload;
  flatbuffers::Offset<flatbuffers::Vector<float>> matrix;
  flatbuffers::Offset<flatbuffers::Vector<float>> offset;
  // Only a present transform with a dimension above 0 has vectors to send: dimension 3 gives 9 and
  // 3 floats. Otherwise the answer has just the level and the accuracy, and the client sees no
  // matrix.
  bool full = state.present && state.dim > 0;
  if (full) {
    matrix = payload.Fbb().CreateVector(state.matrix, static_cast<size_t>(state.dim * state.dim));
    offset = payload.Fbb().CreateVector(state.offset, static_cast<size_t>(state.dim));
  }
  OrvMsgGetSampleTransformRespBuilder* resp = payload.Table();
  resp->add_level(msg->level());
  if (full) {
    resp->add_dimension(static_cast<uint32_t>(state.dim));
    resp->add_matrix(matrix);
    resp->add_offset(offset);
  }
  resp->add_accuracy(state.present ? state.accuracy : 0);
  return SendResp(req, kOrvReqTypeGetSampleTransform, &payload);
}

// An error means that the test could not be run; a test that ran and failed is a normal answer
// with passed set to false. The test occupies the request worker until it returns.
OrvErr OrvSensor::ProcessSelfTestReq(OrvServerReq* req) {
  ORV_LOGD("Received self test request for %s.", name());
  bool passed = false;
  OrvErr err = RunSelfTest(&passed);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvFbb<OrvMsgSelfTestRespBuilder> payload;
  payload.Table()->add_passed(passed);
  return SendResp(req, kOrvReqTypeSelfTest, &payload);
}

OrvErr OrvSensor::ProcessUsbChargingCurrentReq(OrvServerReq* req) {
  OrvMsgUsbChargingCurrent const* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  OnChargingCurrentUpdate(static_cast<long>(msg->current()), msg->charging_type(), msg->charging_method());
  (void)SendEmptyResp(this, req);  // a lost answer is the client's timeout
  return kOrvErrNone;
}

}  // namespace orv
