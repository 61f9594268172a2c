// The skeleton every chip driver is built on. A driver writes one OrvChipDriverInfo (its registry
// node, bus, interrupt line, log lines, statistics table), a device class (its identity check and
// its sensors) and its sensor classes (power up, power down, one sample); the rest is here:
//
//   inline constexpr OrvChipDriverInfo kFooDriver{.registry_path = "/dev/foo", ...};
//   class FooDeviceController : public OrvChipDeviceController<FooDevice, kFooDriver> {};
//   class FooDeviceMgr : public OrvChipDeviceMgr<FooDeviceController, kFooDriver> {};
//
// What the skeleton owns:
// - the manager's Init and Deinit (a second Init is refused), and the controller, which holds the
//   driver's statistics table and its execution context for as long as it lives;
// - the probe (InitDerived): the bus and the interrupt line read from the device's node, the bus
//   held while the driver checks the chip's identity, then the sensors published;
// - the execution context (OrvDriverContext): each driver's own thread and worker group, on which
//   its sensors' requests, samples, timers and interrupt work run one at a time;
// - the device link: a sensor reaches its device only through device(), on the context, which
//   yields nothing once the device went; the device's removal powers each sensor down on the
//   context, cuts the link, then takes the sensors out of the sensor manager;
// - a sensor's start and stop: the bus held while it runs, its samples from the device's
//   interrupt line where a platform delivers it and from its sample timer otherwise (never faster
//   than the sensor's minimum delay, or kOrvPollFloorNs where it has none; at kOrvOnChangePollNs
//   for an on-change client that asked for no period), and a stop that tries
//   every power-down step, returns the first error and powers down again at the next stop (the
//   framework retries a failed stop).
// See writing_a_driver.md beside this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "bus/orv_device_mgr.h"
#include "core/orv_clock.h"
#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_stat_counter.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "drivers/common/orv_chip_bus.h"
#include "drivers/common/orv_chip_intr.h"
#include "drivers/common/orv_chip_log.h"
#include "drivers/common/orv_driver_context.h"
#include "drivers/common/orv_driver_props.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

// The fastest a polled sensor's timer runs when its driver gives the sensor no minimum delay:
// 1 kHz. A sensor with a minimum delay of its own runs no faster than that.
inline constexpr int64_t kOrvPollFloorNs = 1'000'000;

// The period a polled sensor runs at when it has no period of its own (an on-change client asked
// for none): a switch or a state read 20 times a second, or at the sensor's minimum delay when
// that is longer.
inline constexpr int64_t kOrvOnChangePollNs = 50'000'000;

// The period a polled sensor's timer runs at for the framework's `period_ns` in `reporting_mode`:
// raised to the sensor's minimum delay, or to kOrvPollFloorNs where it has none (a negative period
// as well). On change, a period no longer than the minimum delay (or than 1 ns without one) is no
// period of the sensor's own: it polls at kOrvOnChangePollNs, or at its minimum delay when longer.
int64_t OrvPollPeriodNs(int64_t period_ns, int64_t min_delay_ns,
                        uint32_t reporting_mode = kOrvSensorReportingModeContinuous);

// A driver's constants. Log lines at the levels its manager, device and sensors use them, none with
// the driver's prefix: the skeleton writes each after it (OrvChipLogLine), the bus's and the
// interrupt line's as well: after `log_prefix`, or the manager's and the controller's after
// `mgr_log_prefix` and `controller_log_prefix` where those are set.
struct OrvChipDriverInfo {
  const char* registry_path;
  // Debug level, the manager's.
  const char* mgr_init_line;
  const char* mgr_deinit_line;
  // Error level, the controller's.
  const char* device_alloc_failure;
  // Debug level: the device's teardown (null: the device logs its own).
  const char* device_deinit_line;
  // The driver's thread and worker group.
  const char* context_name;
  OrvChipBusInfo bus = {};
  OrvChipIntrInfo intr = {};
  // The driver's own statistics table, when it has one: the controller adds it before any device
  // is probed and removes it once every device has gone.
  const char* stat_table_name = nullptr;
  const OrvStatRecDesc* stat_table_desc = nullptr;
  // Where the devices live.
  OrvHeapEnum device_heap = kOrvHeapLowPower;
  // The tag of the manager's, the controller's and the device allocation's lines.
  const char* log_tag = kOrvLogTag;
  // Debug level, when set, the controller's: it creates a device.
  const char* device_create_line = nullptr;
  // The driver's prefix ("TCS3720: "), which the skeleton and the shared pieces write first.
  const char* log_prefix = "";
  // The prefixes of the manager's and the controller's lines where theirs are not `log_prefix`
  // (a driver whose lines name the class that logs them: "Lsm6dsrDeviceMgr: "); null: `log_prefix`.
  const char* mgr_log_prefix = nullptr;
  const char* controller_log_prefix = nullptr;

  constexpr const char* mgr_prefix() const { return mgr_log_prefix != nullptr ? mgr_log_prefix : log_prefix; }
  constexpr const char* controller_prefix() const {
    return controller_log_prefix != nullptr ? controller_log_prefix : log_prefix;
  }
};

class OrvChipDevice;
class OrvChipSensorLink;

// What a driver's controller and its devices share: the driver's constants, its statistics table
// and its execution context (made when the first chip is found, so a driver whose chips are all
// absent runs no thread). Any thread.
class OrvChipDriverState : public OrvRefCounted {
 public:
  explicit OrvChipDriverState(const OrvChipDriverInfo& info) : info_(info) {}

  // Adds the table (the controller's Init).
  OrvErr Init();
  // Stops the context once its work has run and removes the table (the controller's teardown).
  void Shutdown() ORV_EXCLUDES(mutex_);
  OrvErr Context(refcount::reffed_ptr<OrvDriverContext>* out) ORV_EXCLUDES(mutex_);

  const OrvChipDriverInfo& info() const { return info_; }
  OrvStatTable* stat_table() const { return table_.get(); }

 private:
  const OrvChipDriverInfo& info_;
  // Set by Init, dropped by the last reference.
  refcount::reffed_ptr<OrvStatTable> table_;
  // Guards the context, which the probe makes and the teardown stops.
  OrvMutex mutex_;
  refcount::reffed_ptr<OrvDriverContext> context_ ORV_GUARDED_BY(mutex_);
  bool shut_down_ ORV_GUARDED_BY(mutex_) = false;
};

// The part of a driver's controller that does not depend on its device class.
// Called by the device manager.
class OrvChipControllerBase : public OrvDeviceController {
 public:
  OrvErr Init() override;
  // Every device goes, then the context and the table.
  void Deinit() override;
  const char* GetDeviceRegistryPath() const override { return info_.registry_path; }

 protected:
  explicit OrvChipControllerBase(const OrvChipDriverInfo& info);
  // Hands a new device the driver's state.
  static void Bind(OrvChipDevice* device, OrvChipDriverState* state);

  const OrvChipDriverInfo& info_;
  refcount::reffed_ptr<OrvChipDriverState> state_;
};

// The driver's controller: a new `Device` per child node.
template <class Device, const OrvChipDriverInfo& kInfo>
class OrvChipDeviceController : public OrvChipControllerBase {
 public:
  OrvChipDeviceController() : OrvChipControllerBase(kInfo) {}
  OrvErr CreateDevice(refcount::reffed_ptr<OrvDevice>* out) override {
    if (kInfo.device_create_line != nullptr) {
      OrvChipLogLine(ANDROID_LOG_DEBUG, kInfo.log_tag, kInfo.controller_prefix(), kInfo.device_create_line);
    }
    refcount::reffed_ptr<Device> device = OrvMakeReffed<Device>(kInfo.device_heap);
    if (!device) {
      LogDeviceAllocFailure();
      return kOrvErrNoMem;
    }
    Bind(device.get(), state_.get());
    *out = std::move(device);
    return kOrvErrNone;
  }

 protected:
  // The driver's device allocation line (a controller that allocates more for a device logs it too).
  static void LogDeviceAllocFailure() {
    OrvChipLogLine(ANDROID_LOG_ERROR, kInfo.log_tag, kInfo.controller_prefix(), kInfo.device_alloc_failure);
  }
};

// The driver's entry points for OrvDeviceList::RegisterDeviceMgr. Init and Deinit where the
// device-manager list runs them. A second Init while the first stands is refused with
// kOrvErrExists (it would probe every node again and lose the first controller); Deinit is
// harmless when Init never ran or failed, and when run twice.
template <class Controller, const OrvChipDriverInfo& kInfo>
class OrvChipDeviceMgr {
 public:
  static OrvErr Init() {
    OrvChipLogLine(ANDROID_LOG_DEBUG, kInfo.log_tag, kInfo.mgr_prefix(), kInfo.mgr_init_line);
    if (controller_) {
      ORV_LOGE("The driver of %s is running already.", kInfo.registry_path);
      return kOrvErrExists;
    }
    OrvErr err = OrvDeviceMgr::CreateAndAddController<Controller>(&controller_);
    if (err != kOrvErrNone) {
      Deinit();
    }
    return err;
  }
  static void Deinit() {
    OrvChipLogLine(ANDROID_LOG_DEBUG, kInfo.log_tag, kInfo.mgr_prefix(), kInfo.mgr_deinit_line);
    refcount::reffed_ptr<Controller> controller = std::move(controller_);
    if (controller && OrvDeviceMgr::inst_ != nullptr) {
      OrvDeviceMgr::inst_->RemoveController(controller.get());
    }
  }

  // Set from a successful Init until Deinit.
  static inline refcount::reffed_ptr<Controller> controller_;
};

// A device's sensor: the slot that holds it from its publication until the device's teardown.
// Used by the device's probe and teardown, which never run at the same time.
class OrvDeviceSensorSlot {
 public:
  explicit operator bool() const { return static_cast<bool>(sensor_); }

 protected:
  friend class OrvChipDevice;
  refcount::reffed_ptr<OrvSensor> sensor_;
  OrvChipSensorLink* link_ = nullptr;
};
template <class S>
class OrvDeviceSensor : public OrvDeviceSensorSlot {
 public:
  S* get() const { return static_cast<S*>(sensor_.get()); }
};

// A driver's device. The driver writes Identify and Publish (and ReadConfig and Unpublish where
// it has more); InitDerived and DeinitDerived are the skeleton's.
// Probed on the default worker and removed where the device manager removes it; GetActivityRate
// under the device manager's mutex; OnInterrupt from the platform, any thread; the rest on the
// driver's context.
class OrvChipDevice : public OrvDevice {
 public:
  static constexpr size_t kMaxSensors = 8;

  ~OrvChipDevice() override;

  // Reads the bus and the interrupt line, holds the bus for Identify, publishes the sensors of a
  // chip that is there; a chip that is absent, silent or foreign leaves no device and no error, a
  // failure leaves nothing published.
  OrvErr InitDerived() final;
  // Powers every sensor down on the context, cuts their link, takes them out of the sensor
  // manager, then undoes the rest. Harmless when run again.
  void DeinitDerived() final;
  // The largest activity rate of its sensors; 0 while the chip is not detected.
  uint32_t GetActivityRate() const override;

  // The platform's interrupt entry, with the device as context: the edge reaches InterruptTask
  // on the driver's context. Any thread; a null context is ignored.
  static void OnInterrupt(void* device, const OrvTimestamp& time);
  // An edge at `time_ns`, on the context: by default each sensor enabled on the line samples.
  virtual void InterruptTask(uint64_t time_ns);

  const OrvChipDriverInfo& info() const { return state_->info(); }
  OrvChipBus& bus() { return bus_; }
  OrvChipIntr& intr() { return intr_; }
  const OrvChipIntr& intr() const { return intr_; }
  // Set once the chip was found (the probe makes it).
  OrvDriverContext* context() const { return context_.get(); }
  // The driver's table, or null without one.
  OrvStatTable* stat_table() const { return state_->stat_table(); }
  // The child `name` of the device's node (a sensor's own node, say), or null.
  refcount::reffed_ptr<OrvRegistryNode> ChildNode(const char* name) const;

 protected:
  OrvChipDevice() = default;

  // The driver's own properties of the node, after the bus and the line were read.
  virtual OrvErr ReadConfig(const OrvDriverProps& props) { return kOrvErrNone; }
  // With the bus held: whether the chip is there and is the driver's. A transfer that fails
  // means an absent chip (false), not an error. `*present` comes in false, or true for a device
  // without a bus.
  virtual OrvErr Identify(bool* present) = 0;
  // The chip is there: publish its sensors (AddSensor) and add its statistics rows.
  virtual OrvErr Publish() = 0;
  // Undoes what Publish did besides the sensors; each member it releases clears itself.
  virtual void Unpublish() {}
  // On the context as the device goes, before its sensors are powered down and unlinked: the
  // device's own work that reaches its sensors (its timers, its listeners' calls, interrupt work of
  // its own) ends here, so none of it runs once the device went.
  virtual void StopOnContext() {}

  // A new `S` in `slot` (made with `args`), published: linked to this device, on the driver's
  // context, initialised with `node` (or none) and listed with the sensor manager at `priority`
  // (which tells sensors of one type apart). `alloc_failure` is logged after the driver's prefix
  // when it cannot be allocated (null: nothing; the slot then stays empty). A failure leaves it in
  // the slot for the teardown. `S` is the slot's type or, named, one derived from it.
  template <class S, class Slot, class... Args>
  OrvErr AddSensor(OrvDeviceSensor<Slot>* slot, const char* alloc_failure, OrvRegistryNode* node = nullptr,
                   uint32_t priority = 0, Args&&... args) {
    return AddSensorWithSetup<S, Slot>(
        slot, alloc_failure, node, priority, [](S&) {}, std::forward<Args>(args)...);
  }
  template <class S>
  OrvErr AddSensor(OrvDeviceSensor<S>* slot, const char* alloc_failure, OrvRegistryNode* node = nullptr,
                   uint32_t priority = 0) {
    return AddSensor<S, S>(slot, alloc_failure, node, priority);
  }
  // The same, with `setup(S&)` run on the new sensor before it is initialised and listed (what it
  // reads of its node before its factory calibration loads, say).
  template <class S, class Slot, class Setup, class... Args>
  OrvErr AddSensorWithSetup(OrvDeviceSensor<Slot>* slot, const char* alloc_failure, OrvRegistryNode* node,
                            uint32_t priority, Setup&& setup, Args&&... args) {
    static_assert(std::is_base_of_v<Slot, S>, "a sensor goes in a slot of its own type or of a base of it");
    refcount::reffed_ptr<S> sensor = OrvMakeReffed<S>(GetOrvHeap(this), std::forward<Args>(args)...);
    if (!sensor) {
      if (alloc_failure != nullptr) {
        OrvChipLogLine(ANDROID_LOG_ERROR, kOrvLogTag, info().log_prefix, alloc_failure);
      }
      return kOrvErrNoMem;
    }
    setup(*sensor);
    return PublishSensor(slot, sensor.get(), sensor.get(), node, priority);
  }
  // Takes a sensor whose publication failed out of its slot again, from Publish: it leaves the
  // sensor manager and goes, and the device goes on with the others.
  void DropSensor(OrvDeviceSensorSlot* slot);

 private:
  friend class OrvChipControllerBase;
  OrvErr PublishSensor(OrvDeviceSensorSlot* slot, OrvSensor* sensor, OrvChipSensorLink* link, OrvRegistryNode* node,
                       uint32_t priority);
  // The probe's hold of the bus, over the driver's tries.
  OrvErr AcquireForProbe();
  // On the context: each sensor powered down and unlinked, the interrupt line detached.
  static void UnlinkOnContext(void* device);
  // On the context: an interrupt callback's last reference goes.
  static void ReleaseOnContext(void* device);

  refcount::reffed_ptr<OrvChipDriverState> state_;
  refcount::reffed_ptr<OrvDriverContext> context_;
  OrvChipBus bus_;
  OrvChipIntr intr_;
  OrvDeviceSensorSlot* slots_[kMaxSensors] = {};
  size_t slot_count_ = 0;
};

// The part of a driver's sensor that does not depend on its device class or its sensor base: its
// link to the device, its start and stop on the chip and its samples. Its requests and samples
// run on the driver's context, one at a time, which is what guards its state and its device's;
// the device's probe and teardown reach it there too.
class OrvChipSensorLink {
 public:
  // The device, or null once it went. On the driver's context.
  OrvChipDevice* linked_device() const { return device_; }

 protected:
  explicit OrvChipSensorLink(OrvSensor* sensor) : sensor_(*sensor) {}
  virtual ~OrvChipSensorLink() = default;

  virtual OrvErr PowerUpDevice(OrvChipDevice* device) = 0;
  virtual OrvErr PowerDownDevice(OrvChipDevice* device) = 0;
  virtual void SampleDevice(OrvChipDevice* device, uint64_t time_ns) = 0;
  // The running chip to the new period and latency in place (PeriodChange::kLive); the default
  // leaves it as it runs.
  virtual OrvErr ReconfigureDevice(OrvChipDevice* device) { return kOrvErrNone; }
  // The period the hardware runs at (0: stopped), with its statistics column.
  virtual void SetHwPeriod(int64_t ns) = 0;
  // The sensor's own properties of its node (an axis map, say) and its listeners, after
  // OrvSensor::Init and before it is listed; not called without a node. A failure keeps it
  // unlisted, for the teardown.
  virtual OrvErr Configure(OrvRegistryNode* node) { return kOrvErrNone; }

  // Takes the bus, powers the chip up at the configured period and latency, then samples from the
  // interrupt line or the timer. A failure is returned with the bus still held, for the stop. A
  // start of a running sensor (PeriodChange::kPowerUpAgain) powers it up again at its new period,
  // on the bus it holds.
  OrvErr StartOnDevice();
  // Stops the timer and leaves the line, tries every power-down step and gives the bus back;
  // returns the first error, and the next stop powers down again.
  OrvErr StopOnDevice();
  // One timer expiry or interrupt: a sample of the running chip at `fire_time_ns` (now for 0).
  void SampleOnTick(uint64_t fire_time_ns);

  // The period the sample timer runs at: the shortest its clients' periods give, each bounded by
  // the sensor's delays as the framework bounds them and taken as OrvPollPeriodNs takes it in the
  // client's own mode, so an on-change client with no period of its own does not drag a continuous
  // client's timer to the floor. A sensor whose data rate is the chip's own, whatever its clients'
  // period, polls at a period of its own.
  virtual int64_t PollPeriodNs() const;
  // How the chip of a running sensor takes a new period and latency. Each driver states it once,
  // by overriding period_change(); ApplyConfigOnDevice follows it.
  enum class PeriodChange : uint8_t {
    // Stopped (every power-down step) and started again at the new period.
    kRestart,
    // Powered up again at the new period on the bus it holds, with no stop between: a chip that
    // is not to be disabled between two configurations.
    kPowerUpAgain,
    // Moved in place by Reconfigure (by default left as it runs), the chip running on; a polled
    // sensor's timer moves to the new period. A start that failed is stopped and started again.
    kLive,
  };
  virtual PeriodChange period_change() const { return PeriodChange::kRestart; }
  // The sensor's ApplyConfig, the one way a running sensor's period changes: a sensor no client
  // keeps stops, one a client wants starts, and a running one changes as period_change() says.
  OrvErr ApplyConfigOnDevice();
  // After each arbitration: a polled sensor's timer follows its clients where only their modes
  // changed (the framework then applies nothing): a continuous client that joins an on-change one
  // without a period of its own polls at its own period.
  void FollowClientsOnDevice();
  // Started, and not stopped since.
  bool started() const { return started_; }
  // One sample into the sensor: a timestamp not after the last one is dropped by the framework
  // without a complaint here; any other failure is logged.
  void Deliver(const float* values, uint32_t count, uint64_t time_ns, OrvSampleAccuracy accuracy = 0);
  // False for a sensor that has no period to poll at (a gesture, a frame signal): without an
  // interrupt line it does not start, unless `starts_without_line_`: then its start succeeds, it
  // runs no timer, and it reports what the line brings once it is there (nothing, where no
  // platform delivers it: a frame signal that is simply not there).
  bool polls_ = true;
  bool starts_without_line_ = false;
  // True for a sensor whose device runs the chip and its interrupt line itself (its own timers, a
  // chip FIFO drained on a watermark, a touch gesture): its start and its stop only power up and
  // down, with no line and no timer; the bus is held while it runs, unless the device opens it
  // itself (`OrvChipBusInfo::device_opens`: a bus the application processor shares).
  bool device_runs_ = false;
  // True for a sensor the device's interrupt line never drives (a chip's temperature, read on its
  // own timer while the line brings the other sensors' data): it samples on its timer always.
  bool samples_on_timer_ = false;

 private:
  friend class OrvChipDevice;
  // The sensor's priority, which the device gives it as it publishes it.
  virtual void SetPriority(uint32_t priority) = 0;
  // The power-down of a running sensor, or of one whose last power-down failed.
  OrvErr PowerDown();
  // Whether the sensor holds its device's bus while it runs.
  bool HoldsBus(const OrvChipDevice* device) const;
  // The device goes: powered down, and from here on device() yields nothing.
  void Unlink();

  OrvSensor& sensor_;
  OrvChipDevice* device_ = nullptr;
  // Started: the bus is held and the chip powered up (or being so).
  bool active_ = false;
  // The last start went through to its end.
  bool started_ = false;
  // The last power-down failed; the next stop tries again.
  bool owes_power_down_ = false;
  bool on_line_ = false;
  // The hardware period is the timer's, set by the start rather than by the chip's power-up.
  bool hw_period_is_timers_ = false;
  // The period the skeleton runs the sample timer at; 0 while it runs none.
  int64_t timer_ns_ = 0;
};

// A chip sensor on its sensor base: OrvSensor, or a base of the framework's such as OrvMagSensor.
template <class Base>
class OrvChipSensorOn : public Base, public OrvChipSensorLink {
  static_assert(std::is_base_of_v<OrvSensor, Base>, "a chip sensor is a sensor");

 public:
  OrvErr StartSampling() final { return StartOnDevice(); }
  OrvErr StopSampling() final { return StopOnDevice(); }
  OrvErr ApplyConfig() override { return ApplyConfigOnDevice(); }
  OrvErr UpdateSampling() override {
    OrvErr err = Base::UpdateSampling();
    FollowClientsOnDevice();
    return err;
  }
  void ProcessSamples(uint64_t fire_time_ns) final { SampleOnTick(fire_time_ns); }

 protected:
  OrvChipSensorOn() : OrvChipSensorLink(this) {}

  void SetHwPeriod(int64_t ns) final {
    this->hw_period_ns_ = ns;
    OrvStatStore(this->sensor_stat_.hw_period_ns, static_cast<uint64_t>(ns));
  }

 private:
  void SetPriority(uint32_t priority) final { this->priority_ = priority; }
};
using OrvChipSensorBase = OrvChipSensorOn<OrvSensor>;

// A driver's sensor on its `Device` (and on the sensor base `Base`): the three chip operations,
// each on the context with the device there.
template <class Device, class Base = OrvSensor>
class OrvChipSensor : public OrvChipSensorOn<Base> {
 protected:
  // The chip on at period_ns_ and latency_ns_ (Start may set the hardware period).
  virtual OrvErr PowerUp(Device& device) = 0;
  // Every power-down step tried; the first error.
  virtual OrvErr PowerDown(Device& device) = 0;
  // Reads the chip and delivers what it holds, stamped `time_ns`.
  virtual void Sample(Device& device, uint64_t time_ns) = 0;
  // The running chip to period_ns_ and latency_ns_ in place, where period_change() is kLive; by
  // default it is left as it runs.
  virtual OrvErr Reconfigure(Device& device) { return kOrvErrNone; }

  // The device, or null once it went. On the context.
  Device* device() const { return static_cast<Device*>(this->linked_device()); }

 private:
  OrvErr PowerUpDevice(OrvChipDevice* d) final { return PowerUp(*static_cast<Device*>(d)); }
  OrvErr PowerDownDevice(OrvChipDevice* d) final { return PowerDown(*static_cast<Device*>(d)); }
  void SampleDevice(OrvChipDevice* d, uint64_t time_ns) final { Sample(*static_cast<Device*>(d), time_ns); }
  OrvErr ReconfigureDevice(OrvChipDevice* d) final { return Reconfigure(*static_cast<Device*>(d)); }
};

// The rate in Hz a device reports for its load while a sensor runs at `period_ns`: 1e9 / period,
// 1 for periods beyond 500 ms, 0 when nothing runs (a period of 0 or less).
uint32_t OrvDeviceActivityRateHz(int64_t period_ns);

// An interrupt time in ns: a value with a unit (top 4 bits set) is ns already, a plain value is
// ticks, and 0 stays 0.
uint64_t OrvInterruptTimeNs(OrvTimestamp time);

// The work item of a driver's interrupt: the device, held, and the interrupt time. Posting it
// runs `Device::InterruptTask(time_ns)` on the worker; the callback itself does no bus work.
template <class Device>
class OrvInterruptWorkData : public OrvWorkData {
 public:
  OrvInterruptWorkData(Device* device, uint64_t time_ns) : device_(device), time_ns_(time_ns) {}
  OrvInterruptWorkData(const OrvInterruptWorkData&) = default;
  void Clone(OrvWorkData* dst) const override { new (dst) OrvInterruptWorkData(*this); }

  // From the interrupt callback, or from a task that finds more work. Any thread. Nothing is
  // posted for a device whose last reference went: its teardown runs (and detaches its line), and
  // a reference taken now would free it under the teardown.
  static OrvErr Enqueue(OrvWorker* worker, Device* device, uint64_t time_ns) {
    if (!device->TryAddRef()) {
      return kOrvErrNone;
    }
    const refcount::reffed_ptr<Device> held(device, refcount::kAdoptRef);
    return worker->EnqueueClone<&Run>(OrvInterruptWorkData(device, time_ns));
  }

 private:
  static void Run(OrvInterruptWorkData* data) { data->device_->InterruptTask(data->time_ns_); }

  const refcount::reffed_ptr<Device> device_;
  const uint64_t time_ns_;
};

}  // namespace orv
