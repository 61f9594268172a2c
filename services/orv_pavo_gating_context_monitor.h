// The gating-context monitor of the pavo server: it follows two contexts in which the co-processor
// could gate work, the proximity sensor being covered and the device being in motion, as an
// in-process sensor client of the proximity sensor and of the motion-state sensor (or, without
// one, of the motion-detect and stationary-detect sensors), and measures per context how long it
// was monitored and held, how often it was entered and left and how long each stretch lasted.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_platform_thread.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_msg.h"
#include "sensor/orv_local_sensor_client.h"
#include "services/orv_pavo_bookkeeping.h"

namespace orv {

// Init, Deinit, HandleEvent and the reports on the default worker; OnSensorEnable from any thread.
class OrvPavoGatingContextMonitor {
 public:
  enum ContextScenario : uint32_t { kProxCovered = 0, kInMotion = 1, kScenarioCount = 2 };
  // The subscription rows.
  enum Row : int { kProx = 0, kMotionState, kMotionDetect, kStationaryDetect, kRowCount };
  static constexpr uint32_t kClientId = 0x50003;

  OrvPavoGatingContextMonitor() = default;
  OrvPavoGatingContextMonitor(const OrvPavoGatingContextMonitor&) = delete;
  OrvPavoGatingContextMonitor& operator=(const OrvPavoGatingContextMonitor&) = delete;
  ~OrvPavoGatingContextMonitor() { Deinit(); }

  // Creates the sensor client (replacing an earlier one), subscribes and starts monitoring both
  // scenarios. kOrvErrNoMem without a client; a subscribing error leaves no client behind.
  OrvErr Init();
  // Drops the client and its subscriptions; the figures stay.
  void Deinit();
  // The subscription rows in order; motion detect and stationary detect only without a
  // motion-state sensor.
  OrvErr SubscribeSensors();

  // The client's sample callback; `monitor` is the monitor.
  static void HandleEvent(void* monitor, OrvSensorSampleReport* report);
  void HandleProxEvent(const OrvSampleEvent& sample) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  void HandleMotionStateEvent(const OrvSampleEvent& sample) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  void HandleMdEvent() ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  void HandleSdEvent() ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);

  // Proximity (type 3) enabled or disabled by the client kind that drives the monitor.
  void OnSensorEnable(uint32_t sensor_type, bool enable) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  // The period's record of `scenario`, then a new period; zeros for an unknown scenario.
  OrvPavoGatingContextData GetScenarioResult(uint32_t scenario) ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);

  bool has_client() const { return client_ != nullptr; }
  // Null when not made.
  LocalSensorClient::Subscription* subscription(Row row) const { return subscriptions_[row]; }

 private:
  void Step(uint32_t scenario, void (OrvPavoGatingScenario::*step)(uint64_t))
      ORV_EXCLUDES(OrvPlatformThreadMgr::crit_mutex_);
  // Deletes the client and forgets its subscriptions, which went with it.
  void ClearClient();

  LocalSensorClient* client_ = nullptr;
  // Owned by the client's list.
  LocalSensorClient::Subscription* subscriptions_[kRowCount] = {};
  OrvPavoGatingScenario scenarios_[kScenarioCount] ORV_GUARDED_BY(OrvPlatformThreadMgr::crit_mutex_);
};

}  // namespace orv
