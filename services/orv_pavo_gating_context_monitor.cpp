/*
 * Turns proximity and motion samples into enter and exit steps of two scenario records. Init
 * creates the sensor client, subscribes through the row table and starts both records; the client
 * then calls HandleEvent, which passes each sample to the handler of its sensor type. The handlers
 * change the records through Step, which takes the critical mutex, and GetScenarioResult reads
 * them under the same mutex. Without a motion-state sensor, two one-shot sensors take turns: each
 * one that fires arms the other.
 */
#include "services/orv_pavo_gating_context_monitor.h"

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_work.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "sensor/orv_sensor_types.h"

namespace orv {

namespace {

// `passive` is copied to the subscription before its start request. A row with `started` false is
// added without being started; HandleMdEvent starts it later.
struct SubscriptionRow {
  OrvSensorType type;
  OrvSensorReportingMode mode;
  bool passive;
  bool started;
};

// The order must match the Row enum: the index into this table is also the index into
// subscriptions_ and the case in SubscribeSensors.
constexpr SubscriptionRow kRows[OrvPavoGatingContextMonitor::kRowCount] = {
    {kOrvSensorTypeProximity, kOrvSensorReportingModeOnChange, true, true},
    {kOrvSensorTypeMotionState, kOrvSensorReportingModeOnChange, false, true},
    {kOrvSensorTypeMotionDetect, kOrvSensorReportingModeOneShot, false, true},
    {kOrvSensorTypeStationaryDetect, kOrvSensorReportingModeOneShot, false, false},
};

// Sends the stop (its result is of no interest) of `stop` and the start of `start`; the start's
// error.
OrvErr SwapArmed(LocalSensorClient::Subscription* stop, LocalSensorClient::Subscription* start) {
  if (stop != nullptr) {
    // A stop that cannot be sent leaves a one-shot stream that has already fired: nothing to undo.
    (void)stop->SendAsyncRequest<OrvStopSamplingReq>();
  }
  // A missing subscription to start is reported as kOrvErrNotAvailable, so the caller logs it; a
  // missing one to stop is just skipped.
  return start != nullptr ? start->SendAsyncRequest<OrvStartSamplingReq>() : kOrvErrNotAvailable;
}

}  // namespace

OrvErr OrvPavoGatingContextMonitor::Init() {
  OrvWorkMgrInst* work_mgr = OrvWorkMgr::inst_;
  refcount::reffed_ptr<OrvWorker> worker;
  OrvErr err = work_mgr != nullptr ? work_mgr->GetDefaultWorker(&worker) : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    return err;
  }
  ClearClient();
  LocalSensorClient::EventHandler handler;
  handler.worker = worker;
  handler.context = this;
  handler.callback = &HandleEvent;
  client_ = LocalSensorClient::Create(true, kClientId, handler);
  if (client_ == nullptr) {
    ORV_LOGE("Failed to create local sensor client.");
    return kOrvErrNoMem;
  }
  // A failure here drops the whole client, so the rows that were already subscribed go with it and
  // has_client() is false again.
  err = SubscribeSensors();
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to subscribe to sensors.");
    ClearClient();
    return err;
  }
  uint64_t now = OrvGetCurrentTimeNs();
  OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
  for (OrvPavoGatingScenario& s : scenarios_) {
    s.StartMonitor(now);
  }
  return kOrvErrNone;
}

void OrvPavoGatingContextMonitor::ClearClient() {
  // Deleting the client waits for a sample callback still running, which may read the
  // subscriptions; they live in the client's list and go with it.
  delete client_;
  client_ = nullptr;
  for (LocalSensorClient::Subscription*& s : subscriptions_) {
    s = nullptr;
  }
}

void OrvPavoGatingContextMonitor::Deinit() { ClearClient(); }

// Proximity is required. The motion-state row may fail, and then motion detect must succeed and
// stationary detect decides the result. Example: motion state gives kOrvErrUnsupported, the loop
// goes on, rows 2 and 3 succeed, and the result is kOrvErrNone.
OrvErr OrvPavoGatingContextMonitor::SubscribeSensors() {
  OrvErr err = kOrvErrNone;
  for (int row = 0; row < kRowCount; ++row) {
    const SubscriptionRow& r = kRows[row];
    LocalSensorClient::Subscription* s = client_->AddSubscription(r.type, 0, r.mode);
    subscriptions_[row] = s;
    if (s == nullptr) {
      ORV_LOGE("Failed to add subscription for sensor %d.", static_cast<int>(r.type));
      err = kOrvErrUnsupported;
    } else if (r.started) {
      s->passive = r.passive;
      err = s->SendAsyncRequest<OrvStartSamplingReq>();
      if (err != kOrvErrNone) {
        ORV_LOGE("Failed to start sampling sensor :%d, err: %d", static_cast<int>(r.type), static_cast<int>(err));
      }
    } else {
      err = kOrvErrNone;
    }
    ORV_LOGI("Subscribe to sensor %d, err: %d.", static_cast<int>(r.type), static_cast<int>(err));
    switch (row) {
      case kProx:
      case kMotionDetect:
        if (err != kOrvErrNone) {
          return err;
        }
        break;
      case kMotionState:
        // With a motion-state sensor, motion detect and stationary detect stay unused.
        if (err == kOrvErrNone) {
          return kOrvErrNone;
        }
        break;
      default:
        return err;
    }
  }
  return err;
}

void OrvPavoGatingContextMonitor::HandleEvent(void* monitor, OrvSensorSampleReport* report) {
  auto* self = static_cast<OrvPavoGatingContextMonitor*>(monitor);
  OrvSampleEvent sample{};
  OrvErr err = report->GetSample(0, &sample);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to get sample from sample report, err :%d", static_cast<int>(err));
    return;
  }
  switch (report->GetSensorType()) {
    case kOrvSensorTypeProximity:
      self->HandleProxEvent(sample);
      break;
    case kOrvSensorTypeMotionState:
      self->HandleMotionStateEvent(sample);
      break;
    case kOrvSensorTypeMotionDetect:
      self->HandleMdEvent();
      break;
    case kOrvSensorTypeStationaryDetect:
      self->HandleSdEvent();
      break;
    default:
      ORV_LOGE("Unsupported or invalid sensor type.");
      break;
  }
}

// `step` is the scenario method to run. `scenario` indexes the array unchecked, so callers must
// pass an enumerator below kScenarioCount.
void OrvPavoGatingContextMonitor::Step(uint32_t scenario, void (OrvPavoGatingScenario::*step)(uint64_t)) {
  uint64_t now = OrvGetCurrentTimeNs();
  OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
  (scenarios_[scenario].*step)(now);
}

void OrvPavoGatingContextMonitor::HandleProxEvent(const OrvSampleEvent& sample) {
  // Not a number counts as covered, as every value that is not above 0.
  Step(kProxCovered, sample.values[0] > 0.0f ? &OrvPavoGatingScenario::Exit : &OrvPavoGatingScenario::Enter);
}

void OrvPavoGatingContextMonitor::HandleMotionStateEvent(const OrvSampleEvent& sample) {
  float v = sample.values[0];
  // Only 0 and 1 (after truncation) are states; the comparison also keeps a NaN out of the cast.
  if (v >= 1.0f && v < 2.0f) {
    Step(kInMotion, &OrvPavoGatingScenario::Enter);
  } else if (v > -1.0f && v < 1.0f) {
    Step(kInMotion, &OrvPavoGatingScenario::Exit);
  }
}

// The event itself is the signal, so no sample value is read. Motion detect has fired once and is
// stopped; stationary detect is armed to report the end of the motion.
void OrvPavoGatingContextMonitor::HandleMdEvent() {
  Step(kInMotion, &OrvPavoGatingScenario::Enter);
  OrvErr err = SwapArmed(subscriptions_[kMotionDetect], subscriptions_[kStationaryDetect]);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to enable stationary detection, err = %d", static_cast<int>(err));
  }
}

// The reverse of HandleMdEvent: it ends the motion and arms motion detect again, which closes the
// cycle.
void OrvPavoGatingContextMonitor::HandleSdEvent() {
  Step(kInMotion, &OrvPavoGatingScenario::Exit);
  OrvErr err = SwapArmed(subscriptions_[kStationaryDetect], subscriptions_[kMotionDetect]);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to enable motion detection, err = %d", static_cast<int>(err));
  }
}

// Lets the covered record run only while the driving client has proximity enabled; other sensor
// types change nothing, and the motion record is not affected.
void OrvPavoGatingContextMonitor::OnSensorEnable(uint32_t sensor_type, bool enable) {
  if (sensor_type == kOrvSensorTypeProximity) {
    Step(kProxCovered, enable ? &OrvPavoGatingScenario::StartMonitor : &OrvPavoGatingScenario::StopMonitor);
  }
}

OrvPavoGatingContextData OrvPavoGatingContextMonitor::GetScenarioResult(uint32_t scenario) {
  // The scenario is checked before it is used as an index; an unknown one never reaches the lock.
  if (scenario >= kScenarioCount) {
    return OrvPavoGatingContextData();
  }
  uint64_t now = OrvGetCurrentTimeNs();
  OrvLockGuard lock(OrvPlatformThreadMgr::crit_mutex_);
  return scenarios_[scenario].TakeResult(now, scenario == kProxCovered ? 2 : 1);
}

}  // namespace orv
