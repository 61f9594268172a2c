/*
 * Starts, preempts, resumes and stops ultrasound proximity sessions at the receiver, and feeds it
 * motion updates while a session is active. The sensor's StartSampling opens a session with the
 * manager as its context; results come back through OnUsProxRcvEvent to Report, which turns them
 * into samples. Two slots and active_mode_, under one mutex, say who runs and who is held, and the
 * first session in or the last one out starts or stops the motion inputs. Motion samples and head
 * motion calls store a flag and then send the combined state.
 */
#include "virtual/ultrasound_prox_sensor.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_work.h"
#include "msg/orv_server_mgr.h"
#include "platform/android/orv_ultrasound_prox_rcv_mgr.h"
#include "sensor/orv_sensor_mgr.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "virtual/orv_virtual_sensor_util.h"

namespace orv {

namespace {

constexpr OrvSampleAccuracy kAccuracy = 4;
// Fills a, b, c and d of an event that carries no measured distance.
constexpr float kUnknown = -1.0f;
// How far value 1 of a result moves before the on-change reporter passes it on.
constexpr float kValueOneStep = 1.0f;

}  // namespace

// What the work item that tells a held session it gets no results carries: the manager through
// its link, which outlives the manager for as long as an item holds it.
class UltrasoundProxSensorMgrInst::UnknownDistWorkData : public OrvWorkData {
 public:
  UnknownDistWorkData(refcount::reffed_ptr<Link> link, void* context) : link_(std::move(link)), context_(context) {}
  // Copy-constructs into the raw storage at dst, which takes another reference to the link; a
  // bytewise copy would leave the count short.
  void Clone(OrvWorkData* dst) const override { new (dst) UnknownDistWorkData(*this); }
  static void Run(UnknownDistWorkData* data) { data->link_->SendUnknownDistEvent(data->context_); }

 private:
  UnknownDistWorkData(const UnknownDistWorkData&) = default;

  refcount::reffed_ptr<Link> link_;
  void* context_;
};

// The link's mutex is held for the whole call and the manager's mutex_ is taken inside it. The
// reverse nesting could deadlock, so code holding the manager's mutex_ must not call into the
// link, and a callback reached from here must not take the manager down, as Clear would wait for
// this very call.
void UltrasoundProxSensorMgrInst::Link::SendUnknownDistEvent(void* context) {
  OrvLockGuard lock(mutex_);
  if (mgr_ != nullptr) {
    mgr_->SendUnknownDistEvent(context);
  }
}

void UltrasoundProxSensorMgrInst::Link::Clear() {
  OrvLockGuard lock(mutex_);
  mgr_ = nullptr;
}

// ---- UsProxBtsOnChangeSampleReporter ----------------------------------------------------------

bool UsProxBtsOnChangeSampleReporter::IsChangeEvent(const float* values, int count) {
  // Value 1 is read below, so a shorter sample cannot be judged and counts as no change.
  if (count < 2) {
    return false;
  }
  // Value 0 is compared exactly, value 1 by its distance from the last reported sample, so slow
  // drift adds up. With 5.0 reported, 5.6 is held back and 6.0 passes. A change in values 2 to 7
  // alone is no change.
  return values[0] != last_reported_.values[0] || std::fabs(values[1] - last_reported_.values[1]) >= kValueOneStep;
}

// ---- UltrasoundProxBts ------------------------------------------------------------------------

UltrasoundProxBts::UltrasoundProxBts(UltrasoundProxSensorMgrInst* mgr) : mgr_(mgr) {
  SetName("FIR Proximity Sensor");
  vendor_ = "Brenta";
  sensor_type_ = kType;
  max_range_ = 1'000'000.0f;
  resolution_ = 1.0f;
  min_delay_ns_ = 10'000'000;
  max_delay_ns_ = 1'000'000'000;
  // Its samples come from the receiver results on the server manager's worker, where its
  // requests run too.
  sampling_worker_ = OrvServerMgr::Worker();
}

OrvErr UltrasoundProxBts::CreateOnChangeSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) {
  return OrvVirtualSensorReporter<UsProxBtsOnChangeSampleReporter>(this, out);
}

OrvErr UltrasoundProxBts::StartSampling() {
  ORV_LOGI("USP:Start sampling (was_active:%d)", active_ ? 1 : 0);
  // active_ records that this sensor has a session, so a repeated start succeeds instead of being
  // refused as a second client of its mode.
  if (active_) {
    return kOrvErrNone;
  }
  // The context is the manager, not the sensor, because OnUsProxRcvEvent casts it back to the
  // manager. StopSampling has to pass the same pointer, since sessions are found by context. After
  // Detach there is no manager and the start is refused.
  OrvErr err = mgr_ != nullptr ? mgr_->StartUltrasoundProxSampling(&UltrasoundProxSensorMgrInst::OnUsProxRcvEvent, mgr_,
                                                                   mgr_->worker().get(), kOrvUltrasoundProxModePrimary)
                               : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("USP:Cannot start Ultrasound Prox sensor, err:%d.", static_cast<int>(err));
    return err;
  }
  active_ = true;
  return kOrvErrNone;
}

// Ends the session only once the sensor is disabled; a call while enabled_ is still set leaves it
// running. A refused stop is logged and not returned.
OrvErr UltrasoundProxBts::StopSampling() {
  ORV_LOGI("USP:StopSampling (active:%d was:%d)", enabled_ ? 1 : 0, active_ ? 1 : 0);
  if (!enabled_ && active_) {
    OrvErr err = mgr_ != nullptr ? mgr_->StopUltrasoundProxSampling(mgr_) : kOrvErrNone;
    if (err != kOrvErrNone) {
      ORV_LOGE("USP:Cannot stop Ultrasound Prox sensor, err:%d.", static_cast<int>(err));
    }
    active_ = false;
  }
  return kOrvErrNone;
}

void UltrasoundProxBts::Report(const OrvUltrasoundProxEvent& event) {
  // The order is a, b, counter, the four of c, then d. IsChangeEvent looks at the first two, so a
  // and b decide whether a sample counts as a change.
  const float v[kValueCount] = {event.a,    event.b,    static_cast<float>(event.counter), event.c[0],
                                event.c[1], event.c[2], event.c[3],                        event.d};
  OrvErr err = ProcessSampleEvent(v, kValueCount, event.timestamp_ns, kAccuracy, false);
  if (err != kOrvErrNone) {
    ORV_LOGE("USP:Cannot send new sample (err:%d)", static_cast<int>(err));
  }
}

// ---- UltrasoundProxSensorMgrInst --------------------------------------------------------------

OrvErr UltrasoundProxSensorMgrInst::Init() {
  ORV_LOGI("USP:Initialize Ultrasound Proximity sensor manager instance.");
  worker_ = OrvServerMgr::Worker();
  if (!worker_) {
    ORV_LOGE("USP:Failed to obtain reference to the server worker.");
    return kOrvErrPlatform;
  }
  fir_.reset(new (kOrvHeapLowPower) UltrasoundProxBts(this), refcount::kAdoptRef);
  if (!fir_) {
    ORV_LOGE("USP:Failed to allocate BTS Ultrasound Proximity sensor.");
    return kOrvErrPlatform;
  }
  ORV_LOGI("USP:Initialize Ultrasound Proximity sensor.");
  OrvErr err = fir_->Init(nullptr);
  if (err == kOrvErrNone) {
    err = OrvSensorMgr::inst_ != nullptr ? OrvSensorMgr::inst_->AddSensor(fir_.get()) : kOrvErrNotAvailable;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("USP:Failed to init BTS Ultrasound Proximity sensor.");
    // An error ends Init with the members made so far still set. Deinit tests each of them for
    // null and can therefore take down a partly built instance.
    return err;
  }
  head_motion_.reset(new (kOrvHeapLowPower) HeadMotion(this), refcount::kAdoptRef);
  if (!head_motion_) {
    ORV_LOGE("USP:Failed to allocate Head Motion sensor.");
    return kOrvErrPlatform;
  }
  err = head_motion_->Init();
  if (err != kOrvErrNone) {
    ORV_LOGE("USP:Failed to init Head Motion sensor.");
    return err;
  }
  ORV_LOGI("USP:Setting up local sensor client.");
  link_.reset(new (kOrvHeapLowPower) Link(this), refcount::kAdoptRef);
  inputs_.reset(new (kOrvHeapLowPower) OrvVsInputs(), refcount::kAdoptRef);
  // The null tests come first, so Init is not called through a null pointer.
  if (!link_ || !inputs_ || inputs_->Init(kClientId, true, worker_, worker_, this, &MotionCallback, nullptr) != kOrvErrNone) {
    ORV_LOGE("USP:Failed to create local sensor client.");
    return kOrvErrNoMem;
  }
  return kOrvErrNone;
}

void UltrasoundProxSensorMgrInst::Deinit() {
  ORV_LOGI("USP:Deinitialize Ultrasound Proximity sensor manager instance.");
  // The sensors leave the sensor manager first; their teardowns, and what else was handed to the
  // worker, run before the client and the sessions go.
  if (fir_) {
    fir_->Deinit();
  }
  if (head_motion_) {
    head_motion_->Deinit();
  }
  OrvVirtualSensorDrainWorker(worker_.get());
  if (inputs_) {
    inputs_->Deinit();
    inputs_ = nullptr;
  }
  // The index belonged to the inputs just dropped, and motion_state() dereferences inputs_
  // whenever the index is not negative, so the two are reset together.
  motion_state_ = -1;
  if (link_) {
    // A distance-not-available item still queued on a held session's worker finds no manager;
    // one running now is waited for.
    link_->Clear();
    link_ = nullptr;
  }
  {
    OrvLockGuard lock(mutex_);
    // Stops whatever runs; nothing is left to report its failure to.
    (void)OrvUltraSoundProxRcvMgr::StopSession(nullptr);
    ClearSlot(0);
    ClearSlot(1);
    active_mode_ = -1;
  }
  if (fir_) {
    // Someone else may still hold a reference to the sensor. With its manager pointer cleared, a
    // later start is refused and a later stop reaches no manager.
    fir_->Detach();
    fir_ = nullptr;
  }
  if (head_motion_) {
    head_motion_->Detach();
    head_motion_ = nullptr;
  }
  // Released last, because the drain above needs it.
  worker_ = nullptr;
}

// A null context marks a slot as free; assigning an empty Slot also lets go of the worker.
void UltrasoundProxSensorMgrInst::ClearSlot(uint32_t mode) { slots_[mode] = Slot{}; }

// -1 means that no session runs at the receiver, which can be so while a slot is in use. The
// answer may be out of date once the lock is released.
int8_t UltrasoundProxSensorMgrInst::active_mode() const {
  OrvLockGuard lock(mutex_);
  return active_mode_;
}

bool UltrasoundProxSensorMgrInst::slot_used(uint32_t mode) const {
  OrvLockGuard lock(mutex_);
  // The range test comes first and keeps an invalid mode from indexing the table.
  return mode < 2 && slots_[mode].context != nullptr;
}

bool UltrasoundProxSensorMgrInst::OnServerWorker() const {
  OrvWorkMgrInst* work = OrvWorkMgr::inst_;
  if (work == nullptr || !work->OnDefaultWorker()) {
    // The motion inputs and head motion are held on that worker, without a lock of their own.
    ORV_LOGE("USP:Sessions start and stop on the server worker only.");
    return false;
  }
  return true;
}

OrvErr UltrasoundProxSensorMgrInst::StartUltrasoundProxSampling(Callback callback, void* context, OrvWorker* worker,
                                                                uint32_t mode) {
  // A null context is refused because null marks a free slot, and a null callback because
  // SendUnknownDistEvent reads it as no client.
  if (mode >= 2 || callback == nullptr || context == nullptr || worker == nullptr) {
    ORV_LOGE("Cannot start U/S Prox sampling - invalid inputs!");
    return kOrvErrInvalidData;
  }
  if (!OnServerWorker()) {
    return kOrvErrNotAvailable;
  }
  bool was_idle = false;
  {
    OrvLockGuard lock(mutex_);
    ORV_LOGI("Start new ultrasound prox session: active_mode:%d new_mode:%d.", static_cast<int>(active_mode_),
             static_cast<int>(mode));
    // One client per mode, whether it runs or waits on hold.
    if (slots_[mode].context != nullptr) {
      ORV_LOGE("Cannot start, client exists for mode:%d!", static_cast<int>(mode));
      return kOrvErrNotAvailable;
    }
    // Idle is no slot in use: a held session that could not restart keeps the inputs.
    was_idle = slots_[0].context == nullptr && slots_[1].context == nullptr;
    // The smaller number wins: a request for 0 stops a running 1, while a request for 1 waits
    // behind a running 0. The sign is tested first, as -1 cast to uint32_t is 4294967295 and both
    // modes would seem to outrank it.
    if (active_mode_ >= 0 && mode < static_cast<uint32_t>(active_mode_)) {
      ORV_LOGI("Higher priority mode (%d) request received, put current on hold.", static_cast<int>(mode));
      // On a refusal nothing has been changed yet, and the table still shows the running session.
      OrvErr err = OrvUltraSoundProxRcvMgr::StopSession(slots_[active_mode_].context);
      if (err != kOrvErrNone) {
        return err;
      }
      const Slot& held = slots_[active_mode_];
      // The slot stays filled, so the stop of the new session can restart this one. Its client is
      // told through a work item rather than directly: the callback belongs on the session's own
      // worker, and SendUnknownDistEvent takes mutex_, which is held here. A failed enqueue costs
      // only the notice.
      err = held.worker->EnqueueClone<&UnknownDistWorkData::Run>(UnknownDistWorkData(link_, held.context));
      if (err != kOrvErrNone) {
        ORV_LOGE("USP:Failed to queue the unknown distance event (err:%d)", static_cast<int>(err));
      }
      active_mode_ = -1;
    } else if (active_mode_ >= 0) {
      ORV_LOGI("Higher priority mode currently running, put new client on hold.");
    }
    // Skipped for a client put on hold, which is only entered in the table below.
    if (active_mode_ < 0) {
      OrvErr err = OrvUltraSoundProxRcvMgr::StartSession(callback, context, worker,
                                                         static_cast<OrvUltrasoundProxMode>(mode));
      if (err != kOrvErrNone) {
        return err;
      }
      active_mode_ = static_cast<int8_t>(mode);
    }
    // Filled only once the receiver has accepted the session or it is on hold, so a refused start
    // leaves the slot free for another try.
    slots_[mode].worker.reset(worker);
    slots_[mode].callback = callback;
    slots_[mode].context = context;
  }
  // The motion inputs are shared and were set up for the session that came first.
  if (!was_idle) {
    return kOrvErrNone;
  }
  // Outside the mutex: the motion-state send takes it.
  OrvErr err = ConfigMotionStateSensor(true);
  // Tells the rollback below whether the motion input was started and has to be released.
  bool motion_state_started = err == kOrvErrNone;
  if (err == kOrvErrNone) {
    // Cleared before head motion starts: a 1 left from an earlier session would be sent as head
    // motion, and HandleHeadMotionEvent would ignore a new 1 as no change.
    head_motion_flag_.store(0, std::memory_order_relaxed);
    err = head_motion_ ? head_motion_->StartLocalSensors(HeadMotion::kUserUltrasound) : kOrvErrNotAvailable;
  }
  if (err == kOrvErrNone) {
    // The receiver otherwise hears of motion only with the next sample or change, so it gets the
    // present state at once.
    SendMotionStateUpdateToUsProxRcv();
    return kOrvErrNone;
  }
  // The session began at the receiver but cannot be kept informed: it goes again, and its slot
  // is freed, so that a later start is not refused as a second client of its mode.
  {
    OrvLockGuard lock(mutex_);
    // The mutex was free while the inputs started, so the slot and the active mode are checked
    // again before they are undone.
    if (slots_[mode].context == context) {
      if (active_mode_ == static_cast<int8_t>(mode)) {
        (void)OrvUltraSoundProxRcvMgr::StopSession(context);
        active_mode_ = -1;
      }
      ClearSlot(mode);
    }
  }
  if (motion_state_started) {
    (void)ConfigMotionStateSensor(false);
  }
  return err;
}

OrvErr UltrasoundProxSensorMgrInst::StopUltrasoundProxSampling(void* context) {
  ORV_LOGI("Stop ultrasound prox session.");
  if (!OnServerWorker()) {
    return kOrvErrNotAvailable;
  }
  bool idle = false;
  OrvErr result = kOrvErrNone;
  OrvErr stop_err = kOrvErrNone;
  {
    OrvLockGuard lock(mutex_);
    int mode = -1;
    for (int m = 0; m < 2; m++) {
      // The null test keeps a null context from matching a free slot.
      if (context != nullptr && slots_[m].context == context) {
        mode = m;
        break;
      }
    }
    if (mode < 0) {
      ORV_LOGW("Cannot stop U/S Prox sampling - session not found!");
      return kOrvErrInvalidArg;
    }
    ORV_LOGI("Remove client for mode:%d (active_mode:%d)!", mode, static_cast<int>(active_mode_));
    // Cleared before the restart loop, which would otherwise pick the very session being stopped.
    ClearSlot(static_cast<uint32_t>(mode));
    // A held session has nothing running at the receiver; freeing its slot is enough.
    if (mode == active_mode_) {
      stop_err = OrvUltraSoundProxRcvMgr::StopSession(context);
    }
    if (mode == active_mode_ && stop_err == kOrvErrNone) {
      active_mode_ = -1;
      for (int m = 0; m < 2; m++) {
        if (slots_[m].context != nullptr) {
          ORV_LOGI("Start on-hold session for mode:%d!", m);
          // With the other slot cleared, this is the only one left. If its restart fails it stays
          // in the table with active_mode_ at -1, so idle is false and the inputs are kept.
          result = OrvUltraSoundProxRcvMgr::StartSession(slots_[m].callback, slots_[m].context, slots_[m].worker.get(),
                                                         static_cast<OrvUltrasoundProxMode>(m));
          if (result == kOrvErrNone) {
            active_mode_ = static_cast<int8_t>(m);
          }
          break;
        }
      }
    }
    idle = slots_[0].context == nullptr && slots_[1].context == nullptr;
  }
  if (idle) {
    // No slot in use: the inputs go, also when the receiver refused the stop.
    (void)ConfigMotionStateSensor(false);
    if (head_motion_) {
      head_motion_->StopLocalSensors(HeadMotion::kUserUltrasound);
    }
  }
  // A refused stop is returned with the active mode left as it was.
  if (stop_err != kOrvErrNone) {
    return stop_err;
  }
  // An error here is that of a held session that did not restart; the session asked about has
  // ended all the same.
  return idle ? kOrvErrNone : result;
}

OrvErr UltrasoundProxSensorMgrInst::ConfigMotionStateSensor(bool enable) {
  // The input is looked up on first use and its index kept. A failed lookup is not remembered, so
  // the next call tries again.
  if (motion_state_ < 0) {
    motion_state_ =
        inputs_ ? inputs_->DeclareByType(kOrvSensorTypeMotionState, 0, kOrvSensorReportingModeOnChange) : -1;
    // A missing inputs_ ends here too, which lets the code below use it without a test.
    if (motion_state_ < 0) {
      ORV_LOGE("USP:Failed to add subscription for Motion State sensor.");
      return kOrvErrUnsupported;
    }
    ORV_LOGI("USP:Subscribed to Motion State sensor.");
  }
  if (!enable) {
    inputs_->Leave(motion_state_, kUser);
    return kOrvErrNone;
  }
  // On change, at the sensor's own pace.
  OrvErr err = inputs_->Want(motion_state_, kUser, 0, 0);
  if (err != kOrvErrNone) {
    ORV_LOGE("USP:Failed to start sampling on motion state sensor (err:%d)", static_cast<int>(err));
  }
  return err;
}

// Head motion outranks the motion state: flag 1 with motion_ 0 gives head motion, flag 0 with
// motion_ 1 gives moving, both 0 give still. Relaxed order is enough because neither value
// announces other data.
uint32_t UltrasoundProxSensorMgrInst::MotionValue() const {
  if (head_motion_flag_.load(std::memory_order_relaxed) != 0) {
    return kOrvUltrasoundProxMotionHeadMotion;
  }
  return motion_.load(std::memory_order_relaxed) != 0 ? kOrvUltrasoundProxMotionMoving : kOrvUltrasoundProxMotionStill;
}

void UltrasoundProxSensorMgrInst::SendMotionStateUpdateToUsProxRcv() {
  {
    // The lock covers the test, not the send. With no session running the update is dropped, but
    // the flags keep the state for the next send.
    OrvLockGuard lock(mutex_);
    if (active_mode_ < 0) {
      return;
    }
  }
  OrvErr err = OrvUltraSoundProxRcvMgr::SendMotionEvent(static_cast<OrvUltrasoundProxMotionState>(MotionValue()));
  if (err != kOrvErrNone) {
    ORV_LOGE("USP:Failed to send motion state (err:%d)", static_cast<int>(err));
  }
}

void UltrasoundProxSensorMgrInst::MotionCallback(void* mgr, int /*input*/, OrvSensorSampleReport* report) {
  static_cast<UltrasoundProxSensorMgrInst*>(mgr)->HandleMotionEvent(report);
}

void UltrasoundProxSensorMgrInst::HandleMotionEvent(OrvSensorSampleReport* report) {
  OrvSampleEvent sample{};
  OrvErr err = report->GetSample(0, &sample);
  if (err != kOrvErrNone) {
    ORV_LOGE("USP:Failed to get sample from sample report, err :%d", static_cast<int>(err));
    return;
  }
  if (report->GetSensorType() != kOrvSensorTypeMotionState) {
    ORV_LOGE("Sensor data from unsupported sensor type %d.", static_cast<int>(report->GetSensorType()));
    return;
  }
  // The value is truncated before the test: 1.0 and 1.7 count as moving, 0.9 and 2.0 as still. An
  // unchanged state is sent again, unlike in HandleHeadMotionEvent.
  motion_.store(static_cast<int>(sample.values[0]) == 1 ? 1 : 0, std::memory_order_relaxed);
  SendMotionStateUpdateToUsProxRcv();
}

void UltrasoundProxSensorMgrInst::HandleHeadMotionEvent(bool moving) {
  const uint8_t value = moving ? 1 : 0;
  // Repeats are dropped here. The test and the store below are two separate steps, so calls have
  // to come from one thread at a time.
  if (head_motion_flag_.load(std::memory_order_relaxed) == value) {
    return;
  }
  head_motion_flag_.store(value, std::memory_order_relaxed);
  SendMotionStateUpdateToUsProxRcv();
}

void UltrasoundProxSensorMgrInst::SendUnknownDistEvent(void* context) {
  Callback callback = nullptr;
  uint32_t mode = 0;
  {
    // Callback and mode are copied out under the lock. A session stopped since the item was queued
    // is no longer found and gets nothing.
    OrvLockGuard lock(mutex_);
    for (uint32_t m = 0; m < 2; m++) {
      if (context != nullptr && slots_[m].context == context) {
        callback = slots_[m].callback;
        mode = m;
      }
    }
  }
  if (callback == nullptr) {
    ORV_LOGW("Cannot send unknown distance event, client not found!");
    return;
  }
  OrvUltrasoundProxEvent event{};
  // No measurement stands behind this event, so it is stamped with the present time.
  event.timestamp_ns = OrvGetCurrentTimeNs();
  event.counter = 0;
  event.a = event.b = event.d = kUnknown;
  for (float& c : event.c) c = kUnknown;
  event.mode = mode;
  // Called without mutex_, because a callback that starts or stops a session needs to take it.
  callback(context, event);
}

void UltrasoundProxSensorMgrInst::OnUsProxRcvEvent(void* mgr, OrvUltrasoundProxEvent const& event) {
  UltrasoundProxBts* fir = static_cast<UltrasoundProxSensorMgrInst*>(mgr)->fir();
  // A result that arrives once the sensor is disabled is dropped.
  if (fir != nullptr && fir->enabled()) {
    fir->Report(event);
  }
}

// ---- UltrasoundProxSensorMgr ------------------------------------------------------------------

UltrasoundProxSensorMgrInst* UltrasoundProxSensorMgr::inst_ = nullptr;

OrvErr UltrasoundProxSensorMgr::Init() {
  ORV_LOGI("USP:Initialize Ultrasound Proximity sensor manager.");
  if (std::atomic_ref<UltrasoundProxSensorMgrInst*>(inst_).load(std::memory_order_acquire) != nullptr) {
    return kOrvErrExists;
  }
  OrvErr err = OrvStartMgrInst<UltrasoundProxSensorMgrInst>(kOrvHeapLowPower, "a Ultrasound Prox sensor manager",
                                                            &inst_, "USP:");
  if (err != kOrvErrNone && err != kOrvErrNoMem) {
    ORV_LOGE("USP:Failed to init Ultrasound Proximity sensor manager instance.");
    ORV_LOGI("USP:Deinitialize Ultrasound Proximity sensor manager.");
  }
  return err;
}

void UltrasoundProxSensorMgr::Deinit() {
  // Nothing to stop, for instance when Init never ran.
  if (std::atomic_ref<UltrasoundProxSensorMgrInst*>(inst_).load(std::memory_order_acquire) == nullptr) {
    return;
  }
  ORV_LOGI("USP:Deinitialize Ultrasound Proximity sensor manager.");
  OrvStopMgrInst(&inst_);
}

}  // namespace orv
