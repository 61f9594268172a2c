// What every chip driver is built from: a static driver manager that the host registers with the
// device-manager list, a controller naming the driver's registry node ("/dev/<chip>") that creates
// one device per child node, and the sensors a device publishes. A driver writes its device and
// sensor classes and one OrvChipDriverInfo; the manager and controller come from here:
//
//   inline constexpr OrvChipDriverInfo kFooDriver{"/dev/foo", ...};
//   class FooDeviceController : public OrvChipDeviceController<FooDevice, kFooDriver> {};
//   class FooDeviceMgr : public OrvChipDeviceMgr<FooDeviceController, kFooDriver> {};
//
// A device's DeinitDerived may run more than once (the controller's teardown and the release
// hook both run it), so the members it releases clear themselves: OrvDeviceSensor,
// OrvDeviceEventCounters and OrvDeviceTextDump below. Also here: the activity rate of a running
// period, the interrupt time and the interrupt work item.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "bus/orv_device_mgr.h"
#include "core/orv_clock.h"
#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_log.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_text_dump.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_mgr.h"

namespace orv {

// A driver's constants: its registry node and its log lines.
struct OrvChipDriverInfo {
  const char* registry_path;
  const char* mgr_init_line;
  const char* mgr_deinit_line;
  const char* device_alloc_failure;
  // Where the devices live; the low-power heap unless the driver says otherwise.
  OrvHeapEnum device_heap = kOrvHeapLowPower;
};

// The driver's controller: the registry path and a new `Device` per child node.
// Called by the device manager (default worker).
template <class Device, const OrvChipDriverInfo& kInfo>
class OrvChipDeviceController : public OrvDeviceController {
 public:
  const char* GetDeviceRegistryPath() const override { return kInfo.registry_path; }
  OrvErr CreateDevice(refcount::reffed_ptr<OrvDevice>* out) override {
    refcount::reffed_ptr<Device> device = OrvMakeReffed<Device>(kInfo.device_heap);
    if (!device) {
      ORV_LOGE("%s", kInfo.device_alloc_failure);
      return kOrvErrNoMem;
    }
    *out = std::move(device);
    return kOrvErrNone;
  }
};

// A driver's own statistics table: its name and record descriptor.
struct OrvChipStatTableInfo {
  const char* name;
  const OrvStatRecDesc* desc;
};
// No table of its own.
inline constexpr OrvChipStatTableInfo kOrvNoChipStatTable{nullptr, nullptr};

// The driver's entry points for OrvDeviceList::RegisterDeviceMgr. Init and Deinit where the
// device-manager list runs them; Deinit is harmless when Init never ran or failed, and when run
// twice. A driver with a statistics table of its own names it in `kTable`: Init adds it before
// the controller (so that probed devices find it) and Deinit removes it after the controller.
template <class Controller, const OrvChipDriverInfo& kInfo, const OrvChipStatTableInfo& kTable = kOrvNoChipStatTable>
class OrvChipDeviceMgr {
 public:
  static OrvErr Init() {
    ORV_LOGD("%s", kInfo.mgr_init_line);
    OrvErr err = kOrvErrNone;
    if (kTable.name != nullptr) {
      err = OrvStatMgr::AddTable(kTable.name, kTable.desc, &stat_table_);
    }
    if (err == kOrvErrNone) {
      err = OrvDeviceMgr::CreateAndAddController<Controller>(&controller_);
    }
    if (err != kOrvErrNone) {
      Deinit();
    }
    return err;
  }
  static void Deinit() {
    ORV_LOGD("%s", kInfo.mgr_deinit_line);
    refcount::reffed_ptr<Controller> controller = std::move(controller_);
    if (controller && OrvDeviceMgr::inst_ != nullptr) {
      OrvDeviceMgr::inst_->RemoveController(controller.get());
    }
    controller = nullptr;
    refcount::reffed_ptr<OrvStatTable> table = std::move(stat_table_);
    if (table) {
      OrvStatMgr::RemoveTable(table.get());
    }
  }

  // Set from a successful Init until Deinit.
  static inline refcount::reffed_ptr<Controller> controller_;
  // The driver's table while the manager runs; always null without `kTable`.
  static inline refcount::reffed_ptr<OrvStatTable> stat_table_;
};

// A sensor owned by a device: Publish initialises it and lists it with the sensor manager;
// Withdraw takes it out of the sensor manager and drops it, once, however often it is called.
// Used by the device's InitDerived and DeinitDerived, which never run at the same time.
template <class S>
class OrvDeviceSensor {
 public:
  // `sensor` set up by the driver (SetWorkerGroup and the like); Init(node) and AddSensor. On an
  // error the sensor is kept, so that Withdraw takes back what was done.
  OrvErr Publish(refcount::reffed_ptr<S> sensor, OrvRegistryNode* node) {
    sensor_ = std::move(sensor);
    OrvErr err = sensor_->OrvSensor::Init(node);
    if (err != kOrvErrNone) {
      return err;
    }
    OrvSensorMgrInst* mgr = OrvSensorMgr::inst_;
    return mgr != nullptr ? mgr->AddSensor(sensor_.get()) : kOrvErrNotAvailable;
  }
  void Withdraw() {
    refcount::reffed_ptr<S> sensor = std::move(sensor_);
    if (sensor) {
      sensor->Deinit();
    }
  }

  S* get() const { return sensor_.get(); }
  explicit operator bool() const { return static_cast<bool>(sensor_); }

 private:
  refcount::reffed_ptr<S> sensor_;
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

  // From the interrupt callback, or from a task that finds more work. Any thread.
  static OrvErr Enqueue(OrvWorker* worker, Device* device, uint64_t time_ns) {
    return worker->EnqueueClone<&Run>(OrvInterruptWorkData(device, time_ns));
  }

 private:
  static void Run(OrvInterruptWorkData* data) { data->device_->InterruptTask(data->time_ns_); }

  const refcount::reffed_ptr<Device> device_;
  const uint64_t time_ns_;
};

// One row of a driver's event statistics: "event_name" and "event_count".
struct OrvDeviceEventStat {
  char event_name[32];
  uint32_t event_count;
};
extern const OrvStatRecDesc kOrvDeviceEventStatDesc;

// A device's event counters, one per event id below kCount, as rows of the driver's table. The
// constructor's caller names them; RecordEvent and SetMaxEventValue from any thread; AddRows and
// RemoveRows from InitDerived and DeinitDerived.
template <size_t kCount>
class OrvDeviceEventCounters {
 public:
  OrvDeviceEventCounters() = default;
  explicit OrvDeviceEventCounters(const char* const (&names)[kCount]) {
    for (size_t id = 0; id < kCount; id++) {
      std::snprintf(entries_[id].stat.event_name, sizeof(entries_[id].stat.event_name), "%s", names[id]);
    }
  }

  void RecordEvent(size_t id) {
    if (id < kCount) {
      std::atomic_ref<uint32_t>(entries_[id].stat.event_count).fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Raises the count to `value`; never lowers it.
  void SetMaxEventValue(size_t id, uint32_t value) {
    if (id >= kCount) {
      return;
    }
    std::atomic_ref<uint32_t> count(entries_[id].stat.event_count);
    uint32_t seen = count.load(std::memory_order_relaxed);
    while (seen < value && !count.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }
  uint32_t count(size_t id) const {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(entries_[id].stat.event_count))
        .load(std::memory_order_relaxed);
  }

  // Zeroes every count and adds one row per event to `table`, stopping at the first failure;
  // the rows added stay for RemoveRows.
  OrvErr AddRows(OrvStatTable* table) {
    table_.reset(table);
    for (Entry& e : entries_) {
      std::atomic_ref<uint32_t>(e.stat.event_count).store(0, std::memory_order_relaxed);
      OrvErr err = table->AddRow(&e.stat, &e.row);
      if (err != kOrvErrNone) {
        return err;
      }
    }
    return kOrvErrNone;
  }
  void RemoveRows() {
    refcount::reffed_ptr<OrvStatTable> table = std::move(table_);
    for (Entry& e : entries_) {
      refcount::reffed_ptr<OrvStatRow> row = std::move(e.row);
      if (row && table) {
        table->RemoveRow(row.get());
      }
    }
  }

 private:
  struct Entry {
    OrvDeviceEventStat stat{};
    refcount::reffed_ptr<OrvStatRow> row;
  };
  Entry entries_[kCount];
  refcount::reffed_ptr<OrvStatTable> table_;
};

// A device's text dump under a per-instance name, such as "lsm6dsr%d_dump". The dump manager keeps
// the name's pointer, so the name lives here for as long as the dump is registered. Register and
// Unregister from InitDerived and DeinitDerived.
class OrvDeviceTextDump {
 public:
  static constexpr size_t kNameSize = 32;

  // kOrvErrTooBig for a name that does not fit; kOrvErrNotAvailable without a dump manager.
  OrvErr Register(const char* format, int instance, OrvTextDumpFn fn, void* ctx);
  // Nothing when not registered.
  void Unregister();
  const char* name() const { return name_; }

 private:
  char name_[kNameSize] = {};
  bool registered_ = false;
};

}  // namespace orv
