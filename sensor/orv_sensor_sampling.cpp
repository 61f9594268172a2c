// The sample path of a sensor: samples entering through ProcessSampleEvent, driver batches, and
// the sample timer that polls drivers without interrupt.
#include <cstring>

#include "core/orv_log.h"
#include "core/orv_stat_counter.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sensor/orv_sensor.h"

namespace orv {

OrvSampleTimerRearm OrvPlanSampleTimerRearm(uint64_t now_ns, uint64_t expected_ns, uint64_t period_ns) {
  OrvSampleTimerRearm plan{};
  if (now_ns < expected_ns) {
    plan.next_expiry_ns = expected_ns + period_ns;
    plan.early = true;
  } else if (expected_ns + period_ns > now_ns) {
    plan.next_expiry_ns = expected_ns + period_ns;
    plan.lateness_ns = now_ns - expected_ns;
  } else {
    plan.next_expiry_ns = now_ns + period_ns;
    plan.lateness_ns = now_ns - expected_ns;
    plan.lost_period = true;
  }
  plan.delay_ns = plan.next_expiry_ns - now_ns;
  return plan;
}

// One arming of the sample timer: the timer holds it (and so the sensor) until it is cancelled or
// armed again, and each of its expiries names it.
class OrvSensor::SampleTimerArming : public OrvRefCounted {
 public:
  SampleTimerArming(OrvSensor* sensor, uint64_t arming) : sensor_(sensor), arming_(arming) {}

  const refcount::reffed_ptr<OrvSensor> sensor_;
  const uint64_t arming_;
};

// The expiry's work item holds a reference on its sensor, so it may run after the sensor has
// otherwise gone.
class OrvSensor::ProcessSamplesWorkData : public OrvWorkData {
 public:
  ProcessSamplesWorkData(OrvSensor* sensor, uint64_t fire_time_ns, uint64_t arming)
      : sensor_(sensor), fire_time_ns_(fire_time_ns), arming_(arming) {}
  void Clone(OrvWorkData* dst) const override { new (dst) ProcessSamplesWorkData(*this); }

  refcount::reffed_ptr<OrvSensor> sensor_;
  uint64_t fire_time_ns_;
  uint64_t arming_;

 private:
  ProcessSamplesWorkData(const ProcessSamplesWorkData&) = default;
};

OrvErr OrvSensor::StartSampleTimer(uint64_t period_ns) {
  const uint64_t arming = sample_timer_arming_.fetch_add(1, std::memory_order_relaxed) + 1;
  refcount::reffed_ptr<SampleTimerArming> token = OrvMakeReffed<SampleTimerArming>(kOrvHeapLowPower, this, arming);
  if (!token) {
    ORV_LOGE("Failed to allocate the sample timer of sensor \"%s\".", name());
    return kOrvErrNoMem;
  }
  // The timer holds the arming, and with it the sensor, until it is cancelled, so an expiry never
  // finds the sensor freed.
  OrvErr err = OrvTimer::AddTimerRcCtx(OrvChrono::FromNs(period_ns), OrvTimer::kOneShot, nullptr,
                                       &OrvSensor::SampleTimerCallback, token.get(), &sample_timer_, kOrvHeapLowPower);
  if (err != kOrvErrNone) {
    return err;
  }
  sample_timer_period_ns_.store(period_ns, std::memory_order_relaxed);
  next_timer_expiry_ns_.store(OrvGetCurrentTimeNs() + period_ns, std::memory_order_relaxed);
  return kOrvErrNone;
}

void OrvSensor::StopSampleTimer() {
  sample_timer_arming_.fetch_add(1, std::memory_order_relaxed);
  next_timer_expiry_ns_.store(0, std::memory_order_relaxed);
  if (sample_timer_) {
    sample_timer_->Cancel();
  }
}

OrvErr OrvSensor::PostProcessSamples(uint64_t time_ns) {
  return sampling_worker_->EnqueueClone<&OrvSensor::ProcessSamplesWorkFunc>(ProcessSamplesWorkData(this, time_ns, 0));
}

void OrvSensor::SampleTimerCallback(void* ctx) {
  auto* arming = static_cast<SampleTimerArming*>(ctx);
  OrvSensor* sensor = arming->sensor_.get();
  OrvErr err = sensor->sampling_worker_->EnqueueClone<&OrvSensor::ProcessSamplesWorkFunc>(
      ProcessSamplesWorkData(sensor, OrvGetCurrentTimeNs(), arming->arming_));
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to queue sample timer work for sensor \"%s\" with error %u.", sensor->name(), err);
  }
}

void OrvSensor::ProcessSamplesWorkFunc(ProcessSamplesWorkData* work) {
  work->sensor_->ProcessSamplesWork(work->fire_time_ns_, work->arming_);
}

void OrvSensor::ProcessSamplesWork(uint64_t fire_time_ns, uint64_t arming) {
  if (!enabled_) {
    return;
  }
  ProcessSamples(fire_time_ns);
  uint64_t expected = next_timer_expiry_ns_.load(std::memory_order_relaxed);
  if (sample_timer_ && expected != 0 && arming != 0 &&
      arming == sample_timer_arming_.load(std::memory_order_relaxed)) {
    OrvSampleTimerRearm plan =
        OrvPlanSampleTimerRearm(OrvGetCurrentTimeNs(), expected, sample_timer_period_ns_.load(std::memory_order_relaxed));
    next_timer_expiry_ns_.store(plan.next_expiry_ns, std::memory_order_relaxed);
    if (plan.lost_period) {
      OrvStatAdd(sample_latency_stat_.large_time_delay_count, uint64_t{1});
    }
    if (plan.early) {
      OrvStatAdd(sample_latency_stat_.early_timer_fired_count, uint64_t{1});
    }
    OrvErr err = sample_timer_->Restart(plan.delay_ns);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to re-arm the sample timer of sensor \"%s\" with error %u.", name(), err);
    }
    OrvStatMax(sample_latency_stat_.sample_time_delay_ns, plan.lateness_ns);
  }
}

OrvErr OrvSensor::ProcessSampleEvent(float const* values, unsigned int count, uint64_t timestamp_ns,
                                     OrvSampleAccuracy accuracy, bool injected) {
  if (injected != injection_active_) {
    return kOrvErrNone;
  }
  if (count > kOrvSampleEventMaxValues) {
    ORV_LOGE("Sample event data count %u too large (> %zu).", count, static_cast<size_t>(kOrvSampleEventMaxValues));
    return kOrvErrTooBig;
  }
  OrvStatAdd(sensor_stat_.sample_events, uint64_t{1});
  if (injection_mode_ != kInjectionModeRepeat && check_timestamps_ && has_last_sample_ &&
      timestamp_ns <= last_sample_.timestamp_ns) {
    OrvStatAdd(sensor_stat_.dropped_events, uint64_t{1});
    ORV_LOGW("Sensor %d, dropping sample with ts %lu ns. Old ts = %lu ns.", static_cast<int>(sensor_type_),
             static_cast<unsigned long>(timestamp_ns), static_cast<unsigned long>(last_sample_.timestamp_ns));
    return kOrvErrInvalidData;
  }
  if (injected) {
    std::memcpy(last_sample_.values, values, count * sizeof(float));
  } else {
    ApplyAxisMap(values, last_sample_.values, count);
  }
  last_sample_.value_count = count;
  last_sample_.timestamp_ns = timestamp_ns;
  last_sample_.accuracy = accuracy;
  has_last_sample_ = true;
  (void)Interpolate(&last_sample_);  // a failed history allocation only skips interpolation
  if (sample_fifo_) {
    (void)sample_fifo_->AddEvent(&last_sample_);  // the FIFO logs a sample it cannot queue
  }
  if (injected) {
    injected_delivered_++;
  }
  return kOrvErrNone;
}

void OrvSensor::SetInterpEnabled(double ratio) {
  if (!(ratio >= 1.0 && ratio < 2.0)) {
    ORV_LOGW("Interpolation ratio out of range, use the default value.");
    ratio = kDefaultInterpRatio;
  }
  interp_ratio_ = ratio;
  ORV_LOGI("%s(%d.%u) enables interpolation with ratio %lf.", name(), static_cast<int>(sensor_type_), priority_, ratio);
}

OrvErr OrvSensor::Interpolate(OrvSampleEvent* event) {
  if (interp_ratio_ < 1.0 || period_ns_ < 1) {
    return kOrvErrNone;
  }
  if (interp_history_ == nullptr) {
    interp_history_ = static_cast<OrvSampleEvent*>(OrvAlloc(kOrvHeapLowPower, sizeof(OrvSampleEvent)));
    if (interp_history_ == nullptr) {
      ORV_LOGE("Failed to allocate %zu bytes for the last sample event.", sizeof(OrvSampleEvent));
      return kOrvErrNoMem;
    }
  } else {
    OrvInterpolateSample(interp_ratio_, period_ns_, *interp_history_, event, &sensor_stat_.interp_events);
  }
  std::memcpy(interp_history_, event, sizeof(OrvSampleEvent));
  return kOrvErrNone;
}

void OrvInterpolateSample(double ratio, int64_t period_ns, OrvSampleEvent const& previous, OrvSampleEvent* event,
                          uint64_t* interp_events) {
  uint64_t dt = event->timestamp_ns - previous.timestamp_ns;
  double threshold = ratio * static_cast<double>(period_ns);
  if (!(threshold < static_cast<double>(dt) && dt < 2 * static_cast<uint64_t>(period_ns))) {
    return;
  }
  double f = threshold / static_cast<double>(dt);
  for (uint32_t i = 0; i < event->value_count && i < kOrvSampleEventMaxValues; i++) {
    double prev = previous.values[i];
    event->values[i] = static_cast<float>(f * (static_cast<double>(event->values[i]) - prev) + prev);
  }
  event->timestamp_ns = static_cast<uint64_t>(static_cast<double>(previous.timestamp_ns) + threshold);
  OrvStatAdd(*interp_events, uint64_t{1});
}

void OrvSensor::StartBatch() { driver_batch_depth_++; }

void OrvSensor::EndBatch() {
  if (driver_batch_depth_ < 1) {
    return;
  }
  driver_batch_depth_--;
  if (driver_batch_depth_ == 0 && sample_fifo_) {
    sample_fifo_->FlushIfNeeded();
    sample_fifo_->DriverBatchEnded();
  }
}

OrvErr OrvSensor::GetSampleFifo(OrvSampleFifoType type, bool create, refcount::reffed_ptr<OrvSampleEventFifo>* out) {
  if (type != kOrvSampleFifoTypeDefault) {
    *out = nullptr;
    return kOrvErrOutOfRange;
  }
  if (!sample_fifo_ && create) {
    refcount::reffed_ptr<OrvSampleEventFifo> fifo(new (GetOrvHeap(this)) OrvSampleEventFifo(this, type),
                                                  refcount::kAdoptRef);
    if (!fifo) {
      ORV_LOGE("Failed to create a ORV sample event FIFO.");
      *out = nullptr;
      return kOrvErrNoMem;
    }
    OrvErr err = fifo->Init();
    if (err != kOrvErrNone) {
      *out = nullptr;
      return err;
    }
    sample_fifo_ = std::move(fifo);
  }
  *out = sample_fifo_;
  return kOrvErrNone;
}

}  // namespace orv
