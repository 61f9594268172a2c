// The pavo server manager: owns the one "Pavo" server, the co-processor's resource and
// power-gating service, publishes it for the components that report to it and takes it down
// again when the registry sets "/pavo" "disable_for_debug".
//
// The server answers its one client's requests (type 32): the init request makes the requesting
// transport the receiver of pavo events, the queries read and restart the resource statistics the
// runtime reports through the bookkeeping hooks and the gating-context figures. It sends runtime
// errors, proximity events and, when it goes, a shutdown event; while the AP is suspended it holds
// up to three events and sends them, oldest first, when the AP comes back.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_platform_thread.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_vector.h"
#include "core/orv_work.h"
#include "msg/orv_server.h"
#include "msg/orv_transport.h"
#include "registry/orv_registry_mgr.h"
#include "services/orv_pavo_bookkeeping.h"
#include "services/orv_pavo_gating_context_monitor.h"

namespace orv {

// Pavo request types (field 0 of OrvMsgPavoReq); a response carries the type it answers.
using OrvMsgPavoReqType = uint32_t;
constexpr OrvMsgPavoReqType kOrvPavoReqInit = 1;
constexpr OrvMsgPavoReqType kOrvPavoReqPeakMips = 2;
constexpr OrvMsgPavoReqType kOrvPavoReqMsgQueue = 3;
constexpr OrvMsgPavoReqType kOrvPavoReqWorkQueue = 4;
constexpr OrvMsgPavoReqType kOrvPavoReqEventQueue = 5;
constexpr OrvMsgPavoReqType kOrvPavoReqMemPressure = 6;
constexpr OrvMsgPavoReqType kOrvPavoReqIpcError = 7;
constexpr OrvMsgPavoReqType kOrvPavoReqSensorUsage = 8;
constexpr OrvMsgPavoReqType kOrvPavoReqGatingContext = 9;

// Pavo event types (field 0 of OrvMsgPavoEvent).
constexpr uint32_t kOrvPavoEventRuntimeError = 1;
constexpr uint32_t kOrvPavoEventProx = 2;
constexpr uint32_t kOrvPavoEventShutdown = 3;

using OrvMsgPavoRuntimeErrorType = uint32_t;

// Init by the pavo manager; requests, queued events and listeners run on the default worker; the
// event reports and the bookkeeping hooks from any thread.
class OrvPavoServer : public OrvServer {
 public:
  // A proximity event as its producer fills it.
  struct OrvPavoProxEvent {
    uint32_t event_reason;
    uint32_t display_state;
    uint32_t prev_display_state;
    uint32_t refresh_rate;
    uint32_t brightness;
    uint32_t prox_state;
    uint32_t prev_prox_state;
    uint32_t prox_power_mode;
    float pdata0;
    float pdata1;
    float baseline0;
    float baseline1;
    uint32_t pxavg;
    uint32_t pbsln;
    float lux;
    float ir;
    float spare;
  };
  // One pavo event: a shutdown, a runtime error (its values kept to their low 8 bits) or a
  // proximity event.
  struct OrvPavoEventData {
    uint32_t type;
    OrvMsgPavoRuntimeErrorType error_kind;
    uint8_t first;
    uint8_t second;
    uint8_t third;
    OrvPavoProxEvent prox;
  };
  // A queued event. Any thread: it does not change once posted.
  class OrvPavoEvent : public OrvEvent {
   public:
    explicit OrvPavoEvent(const OrvPavoEventData& data) : data_(data) {}
    const OrvPavoEventData data_;
  };

  using OrvPavoQueueState = orv::OrvPavoQueueState;
  using OrvPavoQueueStress = orv::OrvPavoQueueStress;
  using MemoryPressure = orv::OrvPavoMemoryPressure;
  using SensorUsage = orv::OrvPavoSensorUsage;
  using SensorClientType = uint32_t;
  // The client kind whose proximity enables drive the gating-context monitor.
  static constexpr SensorClientType kMonitorClientKind = 5;
  static constexpr uint32_t kMaxHeldEvents = 3;

  OrvPavoServer() : OrvServer(&kOrvPavoServerUuid) { SetName("Pavo"); }

  // Serves on the default worker, follows the AP power state and "Virtual Devices Ready", and
  // resets the bookkeeping. Any error undoes what it did.
  OrvErr Init();
  // The release hook: sends the shutdown event at once, stops the monitor and drops the listeners
  // and the worker. Safe to run twice.
  void Deinit() override;
  OrvErr ProcessReq(OrvServerReq* req) override;

  // Any thread: sends the event, or holds it while the AP is suspended.
  void ReportPavoProxEvent(const OrvPavoProxEvent& event) ORV_EXCLUDES(mutex_);
  void ReportPavoRuntimeError(OrvMsgPavoRuntimeErrorType kind, int first, int second, int third) ORV_EXCLUDES(mutex_);

  // Runs the gating-context monitor's Init; on the default worker.
  OrvErr InitGatingContextMonitor() { return monitor_.Init(); }
  OrvPavoGatingContextMonitor& monitor() { return monitor_; }

  // Bookkeeping hooks, any thread.
  void LogPeakMipsState(bool in_peak, uint64_t time) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  void LogMsgQueueState(bool enqueued, uint64_t time) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  void LogWorkQueueState(bool enqueued, uint64_t time, uint64_t enqueue_time)
      ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  void LogEventQueueState(bool enqueued, uint64_t time) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  void LogHeapUsageChange(OrvHeapEnum heap, uint64_t time, uint64_t used, uint64_t total)
      ORV_EXCLUDES(main_pressure_mutex_, low_power_pressure_mutex_);
  void LogIpcTx(bool success) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  void LogSensorEnable(uint8_t sensor_type, uint32_t sensor_id, SensorClientType kind, bool enable)
      ORV_EXCLUDES(usage_mutex_);
  void LogSensorSampleGenerated(uint32_t sensor_type, uint32_t sensor_id, SensorClientType kind)
      ORV_EXCLUDES(usage_mutex_);

  // Sends one event on the client transport: kOrvErrNotAvailable before any init request.
  OrvErr SendPavoEventMsg(const OrvPavoEventData& event) ORV_EXCLUDES(mutex_);
  // Builds the event tables and sends them on `transport`.
  OrvErr SendEventOn(OrvTransportServer* transport, const OrvPavoEventData& event);
  // The AP power listener: releases the held events unless the AP is suspended.
  static void ApPowerEventHandler(void* server, OrvEvent* event);
  // Number of events held now.
  uint32_t held_count() ORV_EXCLUDES(mutex_);

 private:
  template <class Item>
  class PavoWorkData;
  using PavoReqWorkData = PavoWorkData<OrvServerReq>;
  using PavoEventWorkData = PavoWorkData<OrvPavoEvent>;

  static void PavoReqWorkHandler(PavoReqWorkData* data);
  static void PavoEventWorkHandler(PavoEventWorkData* data);
  static void OnVirtualDevicesReady(void* server, OrvEvent* event);

  void Report(const OrvPavoEventData& event, const char* dropped_log, const char* no_mem_log) ORV_EXCLUDES(mutex_);
  // Sends the held events in order (whatever the sends give) unless the AP is suspended.
  void ReleaseHeldEvents() ORV_EXCLUDES(mutex_);
  static bool ApSuspended();

  OrvErr ProcessPavoReq(OrvServerReq* req);
  OrvErr ProcessPavoInitReq(OrvServerReq* req) ORV_EXCLUDES(mutex_);
  OrvErr ProcessPavoPeakMipsReq(OrvServerReq* req) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  OrvErr ProcessPavoQueueStressReq(OrvServerReq* req, OrvMsgPavoReqType type)
      ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  OrvErr ProcessPavoMemPressureReq(OrvServerReq* req) ORV_EXCLUDES(main_pressure_mutex_, low_power_pressure_mutex_);
  OrvErr ProcessPavoIpcErrorReq(OrvServerReq* req) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  OrvErr ProcessPavoSensorUsageReq(OrvServerReq* req) ORV_EXCLUDES(usage_mutex_);
  OrvErr ProcessPavoGatingContextReq(OrvServerReq* req);
  // Answers `req` with the finished result `data` (none for null) under response type `type`.
  OrvErr SendPavoResp(OrvServerReq* req, OrvMsgPavoReqType type, const uint8_t* data, size_t size);

  void ResetBookkeeping() ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_, main_pressure_mutex_,
                                       low_power_pressure_mutex_);
  void LogQueueState(int queue, const OrvPavoQueueState& s) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  // With usage_mutex_ held: the record of that sensor and kind, created on first use; null when
  // the table cannot grow.
  SensorUsage* SensorUsageFor(uint8_t sensor_type, uint32_t sensor_id, SensorClientType kind)
      ORV_REQUIRES(usage_mutex_);

  // The one lock of the event path: the AP-state check, the held events and the client
  // transport. Nothing is sent under it.
  OrvMutex mutex_;
  refcount::reffed_ptr<OrvTransportServer> client_transport_ ORV_GUARDED_BY(mutex_);
  OrvPavoEventData held_[kMaxHeldEvents] ORV_GUARDED_BY(mutex_) = {};
  uint32_t held_count_ ORV_GUARDED_BY(mutex_) = 0;

  // Set by Init, dropped by Deinit: nothing else touches them.
  refcount::reffed_ptr<OrvEventType> ap_power_event_type_;
  OrvEventListener* ap_power_listener_ = nullptr;
  refcount::reffed_ptr<OrvEventType> startup_event_type_;
  OrvEventListener* startup_listener_ = nullptr;

  OrvPavoPeakMipsState peak_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_);
  // Message, work and event queue.
  OrvPavoQueueStress queues_[3] ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_);
  uint64_t ipc_tx_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_) = 0;
  uint64_t ipc_failed_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_) = 0;
  OrvMutex main_pressure_mutex_;
  MemoryPressure main_pressure_ ORV_GUARDED_BY(main_pressure_mutex_);
  OrvMutex low_power_pressure_mutex_;
  MemoryPressure low_power_pressure_ ORV_GUARDED_BY(low_power_pressure_mutex_);
  // Released before the monitor is called.
  OrvMutex usage_mutex_;
  OrvVector<SensorUsage, kOrvHeapLowPower> usage_ ORV_GUARDED_BY(usage_mutex_);

  OrvPavoGatingContextMonitor monitor_;
};

// Init and Deinit on the start-up thread; OnRegistryUpdate on the default worker;
// GetPavoServer from any thread.
class OrvPavoServerMgr {
 public:
  static constexpr char kPavoRegNodePath[] = "/pavo";
  static constexpr char kDisableForDebugPropName[] = "disable_for_debug";

  // Creates, registers and publishes the server, then follows "/pavo" (kOrvErrNotAvailable when the
  // registry listener cannot be added). Any failure undoes everything.
  static OrvErr Init();
  // Unpublishes and unregisters the server and drops the listener; nothing without a server.
  static void Deinit();
  // Takes the server down when "disable_for_debug" reads non-zero.
  static void OnRegistryUpdate();

  // A reference on the published server, empty when there is none. Take the reference and call
  // the server after the mutex is released.
  static refcount::reffed_ptr<OrvPavoServer> GetPavoServer() ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);

  static constinit refcount::reffed_ptr<OrvPavoServer> pavo_server_ ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_);
  static constinit refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> reg_listener_
      ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_);
};

}  // namespace orv
