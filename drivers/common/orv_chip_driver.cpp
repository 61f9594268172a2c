#include "drivers/common/orv_chip_driver.h"

#include <algorithm>

#include "core/orv_stat_counter.h"
#include "sensor/orv_sample_reporter.h"

namespace orv {

namespace {

constexpr int64_t kSlowestCountedPeriodNs = 500'000'000;

}  // namespace

// ---- Driver state and controller ----

OrvErr OrvChipDriverState::Init() {
  if (info_.stat_table_name == nullptr) {
    return kOrvErrNone;
  }
  return OrvStatMgr::AddTable(info_.stat_table_name, info_.stat_table_desc, &table_);
}

void OrvChipDriverState::Shutdown() {
  refcount::reffed_ptr<OrvDriverContext> context;
  {
    OrvLockGuard lock(mutex_);
    shut_down_ = true;
    context = std::move(context_);
  }
  if (context) {
    context->Stop();
  }
  if (table_) {
    OrvStatMgr::RemoveTable(table_.get());
  }
}

OrvErr OrvChipDriverState::Context(refcount::reffed_ptr<OrvDriverContext>* out) {
  OrvLockGuard lock(mutex_);
  if (!context_) {
    if (shut_down_) {
      return kOrvErrNotAvailable;
    }
    OrvErr err = OrvDriverContext::Create(info_.context_name, &context_);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  *out = context_;
  return kOrvErrNone;
}

OrvChipControllerBase::OrvChipControllerBase(const OrvChipDriverInfo& info)
    : info_(info), state_(OrvMakeReffed<OrvChipDriverState>(kOrvHeapMain, info)) {}

OrvErr OrvChipControllerBase::Init() {
  if (!state_) {
    ORV_LOG_TAG(ANDROID_LOG_ERROR, info_.log_tag, "Failed to create a device controller.");
    return kOrvErrNoMem;
  }
  return state_->Init();
}

void OrvChipControllerBase::Deinit() {
  OrvDeviceController::Deinit();
  if (state_) {
    state_->Shutdown();
  }
}

void OrvChipControllerBase::Bind(OrvChipDevice* device, OrvChipDriverState* state) { device->state_.reset(state); }

// ---- Device ----

OrvChipDevice::~OrvChipDevice() = default;

OrvErr OrvChipDevice::InitDerived() {
  const OrvChipDriverInfo& driver = info();
  OrvErr err = bus_.Init(node_.get(), driver.bus, GetOrvHeap(this), driver.log_prefix);
  if (err != kOrvErrNone && driver.bus.init_failure != nullptr) {
    OrvChipLogLine(ANDROID_LOG_ERROR, kOrvLogTag, driver.log_prefix, driver.bus.init_failure);
  }
  if (err == kOrvErrNone) {
    err = intr_.Init(node_.get(), driver.intr, driver.log_prefix);
  }
  if (err == kOrvErrNone) {
    err = ReadConfig(OrvDriverProps(node_.get()));
  }
  if (err != kOrvErrNone) {
    DeinitDerived();
    return err;
  }
  // A bus that cannot be opened: no chip there, and no error. A bus the device opens itself is
  // not opened here.
  const bool has_bus = driver.bus.kind != OrvChipBusKind::kNone && !driver.bus.device_opens;
  if (has_bus && AcquireForProbe() != kOrvErrNone) {
    return kOrvErrNone;
  }
  // A device without a bus (or with one it opens itself) is there unless its driver says
  // otherwise.
  bool present = !has_bus;
  err = Identify(&present);
  if (err == kOrvErrNone && present) {
    detected_ = true;
    err = state_->Context(&context_);
    if (err == kOrvErrNone) {
      err = Publish();
    }
  }
  if (has_bus) {
    bus_.Release();
  }
  if (err != kOrvErrNone) {
    DeinitDerived();
  }
  return err;
}

OrvErr OrvChipDevice::AcquireForProbe() {
  const OrvChipBusInfo& info = this->info().bus;
  const uint32_t tries = info.open_tries != 0 ? info.open_tries : 1;
  OrvErr err = kOrvErrNone;
  for (uint32_t i = 0; i < tries; i++) {
    err = bus_.Acquire();
    if (err == kOrvErrNone) {
      return err;
    }
    if (info.open_retry_ns != 0) {
      OrvSleepNs(info.open_retry_ns);
    }
  }
  if (info.open_tries_failure != nullptr) {
    OrvChipLogLine(ANDROID_LOG_ERROR, kOrvLogTag, this->info().log_prefix, info.open_tries_failure,
                   static_cast<int>(tries));
  }
  return err;
}

OrvErr OrvChipDevice::PublishSensor(OrvDeviceSensorSlot* slot, OrvSensor* sensor, OrvChipSensorLink* link,
                                    OrvRegistryNode* node, uint32_t priority) {
  if (slot_count_ == kMaxSensors) {
    return kOrvErrTooBig;
  }
  // Kept in the slot from here on, so that the teardown takes back whatever of it was done.
  slot->sensor_.reset(sensor);
  slot->link_ = link;
  slots_[slot_count_++] = slot;
  link->device_ = this;
  link->SetPriority(priority);
  sensor->SetWorkerGroup(context_->group());
  OrvErr err = sensor->OrvSensor::Init(node);
  if (err == kOrvErrNone && node != nullptr) {
    err = link->Configure(node);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
  return mgr != nullptr ? mgr->AddSensor(sensor) : kOrvErrNotAvailable;
}

refcount::reffed_ptr<OrvRegistryNode> OrvChipDevice::ChildNode(const char* name) const {
  refcount::reffed_ptr<OrvRegistryNode> child;
  if (node_ && node_->FindChild(name, &child) != kOrvErrNone) {
    child = nullptr;
  }
  return child;
}

void OrvChipDevice::DeinitDerived() {
  if (info().device_deinit_line != nullptr) {
    OrvChipLogLine(ANDROID_LOG_DEBUG, kOrvLogTag, info().log_prefix, info().device_deinit_line);
  }
  // The sensors' work runs on the context: there no sensor is in the middle of using the device.
  if (context_) {
    context_->Run(&UnlinkOnContext, this);
  } else {
    UnlinkOnContext(this);
  }
  for (size_t i = 0; i < slot_count_; i++) {
    refcount::reffed_ptr<OrvSensor> sensor = std::move(slots_[i]->sensor_);
    slots_[i]->link_ = nullptr;
    if (sensor) {
      sensor->Deinit();
    }
  }
  slot_count_ = 0;
  Unpublish();
  bus_.Deinit();
}

void OrvChipDevice::DropSensor(OrvDeviceSensorSlot* slot) {
  refcount::reffed_ptr<OrvSensor> sensor = std::move(slot->sensor_);
  if (OrvChipSensorLink* link = slot->link_) {
    link->device_ = nullptr;
    slot->link_ = nullptr;
  }
  if (sensor) {
    sensor->Deinit();
  }
}

void OrvChipDevice::UnlinkOnContext(void* ctx) {
  auto* device = static_cast<OrvChipDevice*>(ctx);
  device->StopOnContext();
  for (size_t i = 0; i < device->slot_count_; i++) {
    if (OrvChipSensorLink* link = device->slots_[i]->link_) {
      link->Unlink();
    }
  }
  device->intr_.DetachAll();
}

uint32_t OrvChipDevice::GetActivityRate() const {
  if (!detected_) {
    return 0;
  }
  uint32_t rate = 0;
  for (size_t i = 0; i < slot_count_; i++) {
    if (const OrvSensor* sensor = slots_[i]->sensor_.get()) {
      // Written by the sensor's request worker.
      rate = std::max(rate, OrvStatLoad(sensor->sensor_stat().activity_rate_hz));
    }
  }
  return rate;
}

void OrvChipDevice::OnInterrupt(void* ctx, const OrvTimestamp& time) {
  auto* device = static_cast<OrvChipDevice*>(ctx);
  OrvDriverContext* context = device != nullptr ? device->context() : nullptr;
  if (context == nullptr) {
    return;
  }
  const uint64_t time_ns = OrvInterruptTimeNs(time);
  if (context->IsCurrent()) {
    device->InterruptTask(time_ns);
    return;
  }
  // The callback holds a reference of its own while it queues the work (which holds another). The
  // last reference may have gone already, with the teardown that stops this callback still to
  // come: then no work is queued, since its reference would bring the device back.
  if (!device->TryAddRef()) {
    return;
  }
  OrvErr err = OrvInterruptWorkData<OrvChipDevice>::Enqueue(context->worker(), device, time_ns);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to queue the interrupt work of %s with error %u.", device->info().registry_path, err);
  }
  // Nor does the teardown run here, since it waits for this callback to end: a last reference
  // goes on the context.
  if (device->ReleaseUnlessLast()) {
    return;
  }
  err = context->worker()->Enqueue(&ReleaseOnContext, device);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to queue the release of %s with error %u; the device stays.", device->info().registry_path, err);
  }
}

void OrvChipDevice::ReleaseOnContext(void* device) { static_cast<OrvChipDevice*>(device)->Release(); }

void OrvChipDevice::InterruptTask(uint64_t time_ns) { intr_.Deliver(time_ns); }

// ---- Sensor ----

int64_t OrvPollPeriodNs(int64_t period_ns, int64_t min_delay_ns, uint32_t reporting_mode) {
  if (reporting_mode == kOrvSensorReportingModeOnChange && period_ns <= std::max<int64_t>(min_delay_ns, 1)) {
    return std::max(kOrvOnChangePollNs, min_delay_ns);
  }
  return std::max(period_ns, min_delay_ns > 0 ? min_delay_ns : kOrvPollFloorNs);
}

int64_t OrvChipSensorLink::PollPeriodNs() const {
  const int64_t min_delay = sensor_.min_delay_ns();
  const int64_t max_delay = sensor_.max_delay_ns();
  int64_t shortest = 0;
  for (const OrvSampleReporter* r = sensor_.reporters(); r != nullptr; r = r->next_reporter()) {
    int64_t period = std::max<int64_t>(r->period_ns(), std::max<int64_t>(min_delay, 1));
    if (max_delay > 0) {
      period = std::min(period, max_delay);
    }
    period = OrvPollPeriodNs(period, min_delay, r->reporting_mode());
    shortest = shortest == 0 ? period : std::min(shortest, period);
  }
  // Without clients (a start the framework did not ask for): the configured period.
  return shortest != 0 ? shortest : OrvPollPeriodNs(sensor_.period_ns(), min_delay, sensor_.reporting_mode());
}

OrvErr OrvChipSensorLink::StartOnDevice() {
  OrvChipDevice* device = device_;
  started_ = false;
  if (device == nullptr) {
    return kOrvErrNotAvailable;
  }
  if (!HoldsBus(device)) {
    active_ = true;
    owes_power_down_ = false;
    return PowerUpDevice(device);
  }
  if (!active_) {
    OrvErr err = device->bus().Acquire();
    if (err != kOrvErrNone) {
      if (device->info().bus.sensor_open_failure != nullptr) {
        OrvChipLogLine(ANDROID_LOG_ERROR, kOrvLogTag, device->info().log_prefix,
                       device->info().bus.sensor_open_failure);
      }
      return err;
    }
    active_ = true;
    owes_power_down_ = false;
  } else if (hw_period_is_timers_) {
    // A new period: the timer's period goes with the old one.
    SetHwPeriod(0);
  }
  hw_period_is_timers_ = false;
  OrvErr err = PowerUpDevice(device);
  if (err != kOrvErrNone) {
    return err;
  }
  if (device_runs_) {
    started_ = true;
    return kOrvErrNone;
  }
  if (!on_line_ && !samples_on_timer_ && device->intr().configured()) {
    err = device->intr().Enable(&sensor_, &OrvChipDevice::OnInterrupt, device, device->context()->worker());
    on_line_ = err == kOrvErrNone;
    if (!on_line_ && !polls_ && !starts_without_line_) {
      return err;
    }
  }
  if (on_line_ || (!polls_ && starts_without_line_)) {
    // A restart may find the line where it polled before.
    sensor_.StopSampleTimer();
    timer_ns_ = 0;
    err = kOrvErrNone;
  } else {
    const int64_t period = PollPeriodNs();
    if (sensor_.hw_period_ns() == 0) {
      SetHwPeriod(period);
      hw_period_is_timers_ = true;
    }
    err = sensor_.StartSampleTimer(static_cast<uint64_t>(period));
    timer_ns_ = err == kOrvErrNone ? period : 0;
  }
  started_ = err == kOrvErrNone;
  return err;
}

OrvErr OrvChipSensorLink::StopOnDevice() { return PowerDown(); }

bool OrvChipSensorLink::HoldsBus(const OrvChipDevice* device) const {
  return !device_runs_ || !device->info().bus.device_opens;
}

OrvErr OrvChipSensorLink::ApplyConfigOnDevice() {
  if (!sensor_.enabled()) {
    return StopOnDevice();
  }
  const PeriodChange change = period_change();
  if (change == PeriodChange::kPowerUpAgain) {
    return StartOnDevice();
  }
  if (change == PeriodChange::kRestart || !started_) {
    OrvErr err = StopOnDevice();
    return err != kOrvErrNone ? err : StartOnDevice();
  }
  OrvErr err = device_ != nullptr ? ReconfigureDevice(device_) : kOrvErrNone;
  if (err != kOrvErrNone || on_line_ || device_runs_) {
    return err;
  }
  const int64_t period = PollPeriodNs();
  if (hw_period_is_timers_) {
    SetHwPeriod(period);
  }
  err = sensor_.StartSampleTimer(static_cast<uint64_t>(period));
  timer_ns_ = err == kOrvErrNone ? period : 0;
  return err;
}

void OrvChipSensorLink::FollowClientsOnDevice() {
  if (!started_ || timer_ns_ == 0 || !sensor_.enabled()) {
    return;
  }
  const int64_t period = PollPeriodNs();
  if (period == timer_ns_) {
    return;
  }
  if (hw_period_is_timers_) {
    SetHwPeriod(period);
  }
  OrvErr err = sensor_.StartSampleTimer(static_cast<uint64_t>(period));
  if (err != kOrvErrNone) {
    // The timer armed before runs on at its period.
    ORV_LOGE("Sample timer of sensor \"%s\" stays at %lld ns. (%d)", sensor_.name(), static_cast<long long>(timer_ns_),
             static_cast<int>(err));
    return;
  }
  timer_ns_ = period;
}

OrvErr OrvChipSensorLink::PowerDown() {
  OrvChipDevice* device = device_;
  sensor_.StopSampleTimer();
  timer_ns_ = 0;
  started_ = false;
  if (device == nullptr || (!active_ && !owes_power_down_)) {
    return kOrvErrNone;
  }
  if (!HoldsBus(device)) {
    OrvErr err = PowerDownDevice(device);
    active_ = false;
    owes_power_down_ = err != kOrvErrNone;
    return err;
  }
  if (on_line_) {
    device->intr().Disable(&sensor_);
    on_line_ = false;
  }
  // A power-down owed from a failed stop takes the bus again for it.
  OrvErr err = active_ ? kOrvErrNone : device->bus().Acquire();
  if (err == kOrvErrNone) {
    err = PowerDownDevice(device);
    device->bus().Release();
  }
  active_ = false;
  owes_power_down_ = err != kOrvErrNone;
  hw_period_is_timers_ = false;
  SetHwPeriod(0);
  return err;
}

void OrvChipSensorLink::Unlink() {
  OrvErr err = PowerDown();
  if (err != kOrvErrNone) {
    ORV_LOGW("Sensor \"%s\" did not power down as its device went. (%d)", sensor_.name(), static_cast<int>(err));
  }
  owes_power_down_ = false;
  device_ = nullptr;
}

void OrvChipSensorLink::SampleOnTick(uint64_t fire_time_ns) {
  OrvChipDevice* device = device_;
  if (device == nullptr || !active_) {
    return;
  }
  if (fire_time_ns != 0) {
    (void)OrvSensor::UpdateSampleLatencyStat(&sensor_.mutable_sample_latency_stat()->driver_2_ns, fire_time_ns);
  }
  const uint64_t time_ns = fire_time_ns != 0 ? fire_time_ns : OrvGetCurrentTimeNs();
  if (time_ns != 0) {
    SampleDevice(device, time_ns);
  }
}

void OrvChipSensorLink::Deliver(const float* values, uint32_t count, uint64_t time_ns, OrvSampleAccuracy accuracy) {
  if (time_ns <= OrvGetCurrentTimeNs()) {
    (void)OrvSensor::UpdateSampleLatencyStat(&sensor_.mutable_sample_latency_stat()->driver_3_ns, time_ns);
  }
  OrvErr err = sensor_.ProcessSampleEvent(values, count, time_ns, accuracy, false);
  // A timestamp not after the last sample's is dropped by the framework, which counts it.
  if (err != kOrvErrNone && err != kOrvErrInvalidData) {
    ORV_LOGE("Sample of sensor \"%s\" was not delivered with error %u.", sensor_.name(), err);
  }
}

// ---- Shared pieces ----

uint32_t OrvDeviceActivityRateHz(int64_t period_ns) {
  if (period_ns <= 0) {
    return 0;
  }
  if (period_ns > kSlowestCountedPeriodNs) {
    return 1;
  }
  return static_cast<uint32_t>(1'000'000'000 / period_ns);
}

uint64_t OrvInterruptTimeNs(OrvTimestamp time) {
  if (OrvTimestampUnit(time) != 0) {
    return OrvTimestampValue(time);
  }
  return time == 0 ? 0 : OrvTicksToNs(time);
}

}  // namespace orv
