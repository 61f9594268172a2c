// Sampling arbitration: the reporters of a sensor folded into the one configuration its hardware
// runs at, and the sample FIFO they share.
#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_power_mgr.h"
#include "core/orv_stat_counter.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

namespace {

constexpr uint32_t Bit(uint32_t mode) { return 1u << mode; }

}  // namespace

void OrvSamplingFold::Add(OrvSamplingRequest const& r) {
  any_active_ = any_active_ || !r.passive;
  min_period_ns_ = std::min(min_period_ns_, r.period_ns);
  min_latency_ns_ = std::min(min_latency_ns_, std::max(r.period_ns, r.latency_ns));
  mode_mask_ |= r.mode < 32 ? Bit(r.mode) : 0;
}

OrvSamplingPlan OrvSamplingFold::Finish(int64_t min_delay_ns, int64_t max_delay_ns) const {
  OrvSamplingPlan plan{};
  if (!any_active_) {
    return plan;
  }
  plan.mode_mask = mode_mask_;
  // Compared before the period is bounded.
  plan.latency_ns = min_latency_ns_ > min_period_ns_ ? min_latency_ns_ : 0;
  int64_t floor = min_delay_ns >= 1 ? min_delay_ns : 1;
  plan.period_ns = min_period_ns_ <= floor ? floor : min_period_ns_;
  if (max_delay_ns > 0 && max_delay_ns < plan.period_ns) {
    plan.period_ns = max_delay_ns;
  }
  plan.mode = (mode_mask_ & Bit(kOrvSensorReportingModeContinuous)) ? kOrvSensorReportingModeContinuous
              : (mode_mask_ & Bit(kOrvSensorReportingModeOnChange)) ? kOrvSensorReportingModeOnChange
              : (mode_mask_ & Bit(kOrvSensorReportingModeOneShot))  ? kOrvSensorReportingModeOneShot
                                                                    : kOrvSensorReportingModeIdle;
  return plan;
}

uint32_t OrvRateHz(uint64_t t_ns) {
  if (t_ns == 0) {
    return 0;
  }
  return t_ns <= 1'000'000'000 ? static_cast<uint32_t>(1'000'000'000 / t_ns) : 1;
}

OrvErr OrvSensor::UpdateSampling() {
  OrvErr power = OrvPowerMgr::RequestHighPowerMemory(__builtin_return_address(0));
  OrvErr err = kOrvErrNone;
  OrvSamplingFold fold;
  for (OrvSampleReporter* r = reporters_; r != nullptr; r = r->ReporterLinks::next_) {
    fold.Add({r->period_ns(), r->latency_ns(), r->reporting_mode(), r->passive()});
  }
  OrvSamplingPlan plan = fold.Finish(GetMinDelayNs(0), max_delay_ns_);
  if (plan.period_ns == 0) {
    DropTempCompReporter();
  } else if (StartTempCompSampling() != kOrvErrNone) {
    ORV_LOGE("Failed to start temperature compensation sampling");
  }
  // The sensor manager reads the mode of every sensor from other workers.
  OrvStatStore(reporting_mode_, plan.mode);
  if (plan.period_ns >= 1) {
    err = SampleFifoInit();
  } else if (!keep_fifo_while_idle_) {
    SampleFifoDeinit();
  }
  if (err == kOrvErrNone) {
    if (plan.period_ns == period_ns_ && plan.latency_ns == latency_ns_ && config_applied_) {
      ClearReportedState(plan.mode_mask);
    } else {
      if (plan.period_ns != period_ns_) {
        OrvFree(interp_history_);
        interp_history_ = nullptr;
      }
      bool was_enabled = enabled_;
      period_ns_ = plan.period_ns;
      latency_ns_ = plan.latency_ns;
      OrvStatStore(sensor_stat_.period_ns, period_ns_);
      OrvStatStore(sensor_stat_.max_latency_ns, latency_ns_);
      if (period_ns_ >= 1 && !was_enabled) {
        OrvStatStore(sensor_stat_.last_enable, OrvMakeTimestamp(kOrvTimestampUnitNs, OrvGetCurrentTimeNs()));
      }
      enabled_ = period_ns_ > 0;
      batching_ = latency_ns_ > 0;
      err = ApplyConfig();
      // A failed apply leaves the hardware as it is, so the next arbitration tries again.
      config_applied_ = err == kOrvErrNone;
      CancelStopRetry();
      if (err != kOrvErrNone) {
        ORV_LOGE("Failed to apply sensor configuration. (%d)", err);
        if (!enabled_) {
          // No client is left to ask again: the stop is retried on a timer, and the rates say
          // the sensor is off.
          ArmStopRetry();
          UpdateActivityRates();
          if (OrvSensorMgr::inst_ != nullptr) {
            OrvSensorMgr::inst_->UpdateSamplingInfo();
          }
        }
      } else {
        UpdateActivityRates();
        // The configuration stands whatever becomes of its announcement, whose failure is logged.
        (void)OrvSensorSamplingEvent::DispatchSamplingChangedEvent(this, period_ns_, latency_ns_, enabled_);
        if (OrvSensorMgr::inst_ != nullptr) {
          OrvSensorMgr::inst_->UpdateSamplingInfo();
        }
        ClearReportedState(plan.mode_mask);
      }
    }
  }
  if (power == kOrvErrNone) {
    OrvPowerMgr::ExitLowPowerMemoryMode(nullptr);
    (void)OrvPowerMgr::ReleaseHighPowerMemory();  // releases the request above; nothing to report
  }
  return err;
}

void OrvSensor::ClearReportedState(uint32_t mode_mask) {
  if (enabled_) {
    if ((mode_mask & Bit(kOrvSensorReportingModeOnChange)) == 0) {
      has_last_on_change_ = false;
    }
    return;
  }
  has_last_sample_ = false;
  has_last_on_change_ = false;
  for (OrvSampleReporter* r = reporters_; r != nullptr; r = r->ReporterLinks::next_) {
    r->InvalidateLastReportedEvent();
  }
}

void OrvSensor::ArmStopRetry() {
  if (stop_retries_ >= kStopRetries) {
    ORV_LOGE("Sensor \"%s\" did not stop after %u retries.", name(), static_cast<unsigned>(kStopRetries));
    return;
  }
  stop_retries_++;
  OrvErr err = OrvTimer::AddTimerRcCtx(OrvChrono::FromNs(kStopRetryDelayNs), OrvTimer::kOneShot, request_worker().get(),
                                       &OrvSensor::StopRetryCallback, this, &stop_retry_timer_, kOrvHeapLowPower);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to arm the stop retry of sensor \"%s\" with error %u.", name(), err);
  }
}

void OrvSensor::CancelStopRetry() {
  if (config_applied_ || enabled_) {
    stop_retries_ = 0;
  }
  if (stop_retry_timer_) {
    stop_retry_timer_->Cancel();
  }
}

void OrvSensor::StopRetryCallback(void* sensor) { static_cast<OrvSensor*>(sensor)->RetryStop(); }

void OrvSensor::RetryStop() {
  // A new configuration came meanwhile: it was applied (or is retried) on its own.
  if (enabled_ || config_applied_) {
    return;
  }
  OrvErr err = ApplyConfig();
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to stop sensor \"%s\" again. (%d)", name(), err);
    ArmStopRetry();
    return;
  }
  config_applied_ = true;
  stop_retries_ = 0;
  UpdateActivityRates();
  (void)OrvSensorSamplingEvent::DispatchSamplingChangedEvent(this, period_ns_, latency_ns_, enabled_);
  if (OrvSensorMgr::inst_ != nullptr) {
    OrvSensorMgr::inst_->UpdateSamplingInfo();
  }
}

OrvErr OrvSensor::ApplyConfig() {
  OrvErr err = StopSampling();
  if (err != kOrvErrNone) {
    return err;
  }
  return enabled_ ? StartSampling() : kOrvErrNone;
}

void OrvSensor::UpdateActivityRates() {
  uint32_t activity = 0;
  uint32_t wakeup = 0;
  uint32_t non_wakeup = 0;
  if (enabled_ && reporting_mode_ == kOrvSensorReportingModeContinuous) {
    activity = OrvRateHz(static_cast<uint64_t>(effective_period_ns()));
    for (OrvSampleReporter* r = reporters_; r != nullptr; r = r->ReporterLinks::next_) {
      if (r->low_power_memory() || r->reporting_mode() != kOrvSensorReportingModeContinuous) {
        continue;
      }
      uint32_t rate = OrvRateHz(static_cast<uint64_t>(r->latency_ns() != 0 ? r->latency_ns() : r->period_ns()));
      uint32_t& slot = r->non_wake_up() ? non_wakeup : wakeup;
      slot = std::max(slot, rate);
    }
  }
  OrvStatStore(sensor_stat_.activity_rate_hz, activity);
  OrvStatStore(sensor_stat_.mm_wu_activty_hz, wakeup);
  OrvStatStore(sensor_stat_.mm_nwu_activty_hz, non_wakeup);
}

OrvErr OrvSensor::AddSampleReporter(OrvSampleReporter* reporter) {
  reporter->AddRef();
  reporter->ReporterLinks::LinkAtHead(&reporters_);
  OrvErr err = reporter->Attach();
  if (err != kOrvErrNone) {
    return err;
  }
  reporter->set_configured_at_ns(OrvGetCurrentTimeNs());
  err = UpdateSampling();
  if (err == kOrvErrNone) {
    reporter->set_created_at_ns(OrvGetCurrentTimeNs());
  }
  return err;
}

OrvErr OrvSensor::ReconfigSampleReporter(OrvSampleReporter* reporter, OrvMsgStartSamplingReq const* msg) {
  OrvErr err = reporter->Reconfig(msg);
  return err != kOrvErrNone ? err : UpdateSampling();
}

OrvErr OrvSensor::RemoveSampleReporter(OrvSampleReporter* reporter) {
  reporter->fifo_consumer()->SetFifo(nullptr);
  reporter->temp_consumer()->SetFifo(nullptr);
  reporter->set_temp_comp_reporter(nullptr);
  if (reporter->ReporterLinks::linked()) {
    reporter->ReporterLinks::Unlink(&reporters_);
    reporter->Detach();
    reporter->Release();
  }
  return UpdateSampling();
}

OrvSampleReporter* OrvSensor::FindReporter(uint32_t sampling_id) const {
  return OrvSampleReporter::FindReporter(reporters_, sampling_id);
}

OrvSampleReporter* OrvSensor::FindClientReporter(uint32_t sampling_id, OrvServerReq* req) const {
  OrvSampleReporter* reporter = FindReporter(sampling_id);
  return reporter != nullptr && reporter->client_transport() == req->Transport() ? reporter : nullptr;
}

OrvErr OrvSensor::SampleFifoInit() {
  refcount::reffed_ptr<OrvSampleEventFifo> fifo;
  for (OrvSampleReporter* r = reporters_; r != nullptr; r = r->ReporterLinks::next_) {
    OrvErr err = GetSampleFifo(kOrvSampleFifoTypeDefault, true, &fifo);
    if (err != kOrvErrNone) {
      return err;
    }
    r->SetSampleFifo(fifo.get());
  }
  if (!sample_fifo_) {
    return kOrvErrNone;
  }
  if (sample_fifo_->has_consumers()) {
    return sample_fifo_->Start();
  }
  SampleFifoDeinit();
  return kOrvErrNone;
}

void OrvSensor::SampleFifoDeinit() {
  if (!sample_fifo_) {
    return;
  }
  sample_fifo_->Stop();
  for (OrvSampleReporter* r = reporters_; r != nullptr; r = r->ReporterLinks::next_) {
    r->SetSampleFifo(nullptr);
  }
  sample_fifo_ = nullptr;
}

namespace {

// A reporter of kind R on the sensor's heap, every member empty.
template <class R>
OrvErr NewReporter(OrvSensor* sensor, refcount::reffed_ptr<OrvSampleReporter>* out) {
  out->reset(new (GetOrvHeap(sensor)) R(), refcount::kAdoptRef);
  return *out ? kOrvErrNone : kOrvErrNoMem;
}

}  // namespace

OrvErr OrvSensor::CreateContinuousSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return NewReporter<OrvContinuousSampleReporter>(this, out);
}

OrvErr OrvSensor::CreateSrcSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return NewReporter<OrvSrcSampleReporter>(this, out);
}

OrvErr OrvSensor::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return NewReporter<OrvOnChangeSampleReporter>(this, out);
}

OrvErr OrvSensor::CreateOneShotSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return NewReporter<OrvOneShotSampleReporter>(this, out);
}

OrvErr OrvSensorSamplingEvent::DispatchSamplingChangedEvent(OrvSensor* sensor, long period_ns, long latency_ns,
                                                            bool enabled) {
  if (sensor->sampling_event_type() == nullptr) {
    return kOrvErrNotAvailable;
  }
  refcount::reffed_ptr<OrvSensorSamplingEvent> event(new (kOrvHeapMain) OrvSensorSamplingEvent(), refcount::kAdoptRef);
  if (!event) {
    ORV_LOGE("Failed to create a ORV sensor sampling event.");
    return kOrvErrNoMem;
  }
  event->sensor_.reset(sensor);
  event->period_ns_ = period_ns;
  event->latency_ns_ = latency_ns;
  event->enabled_ = enabled;
  sensor->sampling_event_type()->Dispatch(event.get());
  return kOrvErrNone;
}

}  // namespace orv

namespace orv {

namespace {

constexpr int64_t kTempCompPeriodNs = 500'000'000;
constexpr uint64_t kTempCompClientId = 0x100000;

}  // namespace

OrvErr OrvSensor::StartTempCompSampling() {
  if (!temp_comp_sensor_) {
    return kOrvErrNone;
  }
  OrvSensor* temp = temp_comp_sensor_.get();
  // The temperature sensor's reporter list and FIFO belong to its own workers: link into them
  // only where they are serialised with this sensor's.
  if (temp->request_worker() != request_worker() || temp->sampling_worker() != sampling_worker()) {
    ORV_LOGE("Temperature sensor \"%s\" of sensor \"%s\" runs in another worker group.", temp->name(), name());
    return kOrvErrUnsupported;
  }
  OrvErr err = kOrvErrNone;
  if (!temp_comp_reporter_) {
    OrvFbb<OrvMsgStartSamplingReqBuilder> payload;
    OrvMsgStartSamplingReqBuilder* msg = payload.Table();
    msg->add_reporting_mode(kOrvSensorReportingModeContinuous);
    msg->add_period_ns(kTempCompPeriodNs);
    msg->add_max_latency_ns(static_cast<uint64_t>(INT64_MAX));
    msg->add_non_wake_up(true);
    msg->add_low_power_memory(true);
    msg->add_transform_level(3);
    msg->add_client_id(kTempCompClientId);
    msg->add_unrestricted_period(true);
    OrvReq req;
    req.SetReqType(kOrvReqTypeStartSampling);
    refcount::reffed_ptr<OrvServerReq> server_req;
    err = req.SetPayload(&payload);
    if (err == kOrvErrNone) {
      err = OrvServerReq::Create(&req, &server_req);
    }
    refcount::reffed_ptr<OrvSampleReporter> reporter;
    if (err == kOrvErrNone) {
      err = OrvSampleReporter::CreateReporter(temp, server_req.get(), &reporter);
    }
    if (err == kOrvErrNone) {
      temp_comp_reporter_ = reporter;
      err = temp->AddSampleReporter(reporter.get());
    }
    if (err == kOrvErrNone) {
      // Its samples are read only through this sensor's reporters.
      reporter->fifo_consumer()->SetFifo(nullptr);
    }
  }
  for (OrvSampleReporter* r = reporters_; r != nullptr && err == kOrvErrNone; r = r->ReporterLinks::next_) {
    r->set_temp_comp_reporter(temp_comp_reporter_.get());
    if (r->temp_consumer()->fifo() == nullptr) {
      r->temp_consumer()->SetFifo(temp->sample_fifo());
    }
  }
  if (err != kOrvErrNone) {
    DropTempCompReporter();
  }
  return err;
}

void OrvSensor::StopTempCompSampling() {
  if (temp_comp_sensor_) {
    DropTempCompReporter();
  }
}

void OrvSensor::DropTempCompReporter() {
  for (OrvSampleReporter* r = reporters_; r != nullptr; r = r->ReporterLinks::next_) {
    r->temp_consumer()->SetFifo(nullptr);
    r->set_temp_comp_reporter(nullptr);
  }
  if (!temp_comp_reporter_) {
    return;
  }
  refcount::reffed_ptr<OrvSampleReporter> reporter = std::move(temp_comp_reporter_);
  OrvErr err = reporter->sensor()->RemoveSampleReporter(reporter.get());
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to re-arbitrate temperature sensor \"%s\" with error %u.", reporter->sensor()->name(), err);
  }
}

}  // namespace orv
