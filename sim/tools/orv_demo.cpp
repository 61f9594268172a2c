// A small client of the framework: connects over the stand-in channels DIR/NAME and
// DIR/NAME.non_wake_up, finds the "Registry" and "Statistics" servers, prints the registry tree
// and the list of statistics tables, lists the sensors, streams the counter sensor and (when the
// board has one) the TMD2725 proximity sensor at 100 Hz for about a second, printing each sample
// as it comes, stops them and exits.
//
//   orv-demo --dev-dir DIR --channel NAME
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/orv_log.h"
#include "core/orv_mem_pool.h"
#include "core/orv_precondition.h"
#include "core/orv_thread.h"
#include "core/orv_work.h"
#include "msg/orv_flat_buffer_mgr.h"
#include "msg/orv_kfe_transport_client.h"
#include "msg/orv_msg.h"
#include "msg/orv_registry_req.h"
#include "msg/orv_req.h"
#include "msg/orv_resp.h"
#include "msg/orv_transport_client.h"
#include "msg/orv_transport_mgr.h"
#include "msg/orv_transport_msg_event.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "sensor/orv_sensor_sample_report.h"

namespace {

constexpr char kUsage[] = "usage: orv-demo --dev-dir DIR --channel NAME";
constexpr int kConnectWaitMs = 10000;
constexpr orv::OrvSensorType kCounterType = 35;
constexpr orv::OrvSensorType kProximityType = 3;
constexpr char kProximityName[] = "TMD2725 proximity sensor";
constexpr int64_t kCounterPeriodNs = 10'000'000;  // 100 Hz
constexpr auto kStreamTime = std::chrono::seconds(1);

using orv::kOrvErrNone;
using orv::OrvErr;

// The managers a client process needs, started and stopped in order.
struct ClientRuntime {
  OrvErr Start() {
    for (OrvErr (*step)() : {&orv::OrvMemPoolMgr::Init, &orv::OrvFlatBufferMgr::Init, &orv::OrvThreadMgr::Init,
                             &orv::OrvWorkMgr::Init, &orv::OrvPreconditionMgr::Init, &orv::OrvTransportMgr::Init}) {
      OrvErr err = step();
      if (err != kOrvErrNone) {
        return err;
      }
    }
    return kOrvErrNone;
  }
  ~ClientRuntime() {
    orv::OrvTransportMgr::Deinit();
    orv::OrvPreconditionMgr::Deinit();
    orv::OrvWorkMgr::Deinit();
    orv::OrvThreadMgr::Deinit();
    orv::OrvFlatBufferMgr::Deinit();
    orv::OrvMemPoolMgr::Deinit();
  }
};

// The bytes of a text field without its terminating 0.
std::string Text(const flatbuffers::Vector<int8_t>* bytes) {
  if (bytes == nullptr) {
    return "";
  }
  std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!text.empty() && text.back() == '\0') {
    text.pop_back();
  }
  return text;
}

class Demo {
 public:
  explicit Demo(orv::OrvTransportClient* client) : client_(client) {}

  OrvErr FindServers() {
    OrvErr err = orv::OrvClientGetServer(client_, &orv::kOrvRegistryServerUuid, &registry_);
    if (err != kOrvErrNone) {
      std::fprintf(stderr, "orv-demo: no registry server (error %u)\n", err);
      return err;
    }
    err = orv::OrvClientGetServer(client_, &orv::kOrvStatServerUuid, &stats_);
    if (err != kOrvErrNone) {
      std::fprintf(stderr, "orv-demo: no statistics server (error %u)\n", err);
    }
    return err;
  }

  // The node at `path` with its properties, then its children, each indented below its parent.
  OrvErr PrintRegistry(const std::string& path, const std::string& name, int depth) {
    orv::OrvRegistryGetReq req(path.c_str());
    orv::OrvResp resp;
    const orv::OrvMsgRegistryGetResp* node = nullptr;
    OrvErr err = Ask(&req, orv::kOrvReqTypeRegistryGet, registry_, &resp, &node);
    if (err != kOrvErrNone) {
      std::fprintf(stderr, "orv-demo: reading \"%s\" failed with error %u\n", path.c_str(), err);
      return err;
    }
    const std::string indent(2 * depth, ' ');
    std::printf("%s%s\n", indent.c_str(), depth == 0 ? "/" : name.c_str());
    if (node->props() != nullptr) {
      for (const orv::OrvMsgRegistryProp* prop : *node->props()) {
        std::printf("%s  %s = %s\n", indent.c_str(), Text(prop->name()).c_str(), Text(prop->value()).c_str());
      }
    }
    std::vector<std::string> children;
    if (node->nodes() != nullptr) {
      for (const orv::OrvMsgRegistryNode* child : *node->nodes()) {
        children.push_back(Text(child->name()));
      }
    }
    for (const std::string& child : children) {
      err = PrintRegistry(path == "/" ? "/" + child : path + "/" + child, child, depth + 1);
      if (err != kOrvErrNone) {
        return err;
      }
    }
    return kOrvErrNone;
  }

  // Request 5 to the sensor manager, then 4 to each sensor; the handles of the counter sensor and
  // of the proximity sensor (0 when none is listed) in `*counter` and `*prox`.
  OrvErr PrintSensors(uint32_t* counter, uint32_t* prox) {
    *counter = 0;
    *prox = 0;
    uint32_t mgr = 0;
    OrvErr err = orv::OrvClientGetServer(client_, &orv::kOrvSensorMgrServerUuid, &mgr);
    if (err != kOrvErrNone) {
      std::fprintf(stderr, "orv-demo: no sensor manager (error %u)\n", err);
      return err;
    }
    orv::OrvReq req;
    orv::OrvResp resp;
    const orv::OrvMsgSensorListResp* list = nullptr;
    err = Ask(&req, orv::kOrvReqTypeSensorList, mgr, &resp, &list);
    if (err != kOrvErrNone) {
      std::fprintf(stderr, "orv-demo: listing the sensors failed with error %u\n", err);
      return err;
    }
    std::printf("sensors (newest first):\n");
    if (list->handle_list() == nullptr) {
      return kOrvErrNone;
    }
    for (int32_t handle : *list->handle_list()) {
      orv::OrvReq info_req;
      orv::OrvResp info_resp;
      const orv::OrvMsgSensorInfoResp* info = nullptr;
      err = Ask(&info_req, orv::kOrvReqTypeSensorInfo, static_cast<uint32_t>(handle), &info_resp, &info);
      if (err != kOrvErrNone) {
        std::fprintf(stderr, "orv-demo: sensor %d did not describe itself (error %u)\n", handle, err);
        return err;
      }
      std::printf("  %d: \"%s\" by %s, type %u, range %g, resolution %g, delay %" PRIu64 " to %" PRIu64 " ns\n", handle,
                  Text(info->name()).c_str(), Text(info->vendor()).c_str(), info->sensor_type(),
                  static_cast<double>(info->max_range()), static_cast<double>(info->resolution()), info->min_delay_ns(),
                  info->max_delay_ns());
      if (info->sensor_type() == kCounterType && *counter == 0) {
        *counter = static_cast<uint32_t>(handle);
      }
      if (info->sensor_type() == kProximityType && Text(info->name()) == kProximityName && *prox == 0) {
        *prox = static_cast<uint32_t>(handle);
      }
    }
    return kOrvErrNone;
  }

  // Starts the counter sensor (and `prox`, unless 0) at 100 Hz, prints their samples as they
  // arrive for about a second, stops them.
  OrvErr StreamCounter(uint32_t counter, uint32_t prox) {
    orv::OrvEventListener* listener = nullptr;
    OrvErr err = client_->msg_received_event_type()->AddListener(&OnMessage, this, &listener);
    if (err != kOrvErrNone) {
      std::fprintf(stderr, "orv-demo: cannot listen for samples (error %u)\n", err);
      return err;
    }
    uint32_t counter_id = 0;
    err = StartStream(counter, "counter", &counter_id);
    if (err == kOrvErrNone) {
      std::lock_guard<std::mutex> lock(mutex_);
      sampling_id_ = counter_id;
    }
    uint32_t prox_id = 0;
    if (err == kOrvErrNone && prox != 0) {
      err = StartStream(prox, "proximity", &prox_id);
      if (err == kOrvErrNone) {
        std::lock_guard<std::mutex> lock(mutex_);
        prox_sampling_id_ = prox_id;
      }
    }
    if (err == kOrvErrNone) {
      std::this_thread::sleep_for(kStreamTime);
    }
    if (prox_id != 0) {
      OrvErr stop_err = StopStream(prox, prox_id, "proximity");
      err = err != kOrvErrNone ? err : stop_err;
    }
    if (counter_id != 0) {
      OrvErr stop_err = StopStream(counter, counter_id, "counter");
      err = err != kOrvErrNone ? err : stop_err;
    }
    client_->msg_received_event_type()->RemoveListener(listener);
    if (err == kOrvErrNone) {
      std::lock_guard<std::mutex> lock(mutex_);
      std::printf("stopped after %d samples\n", samples_);
      if (prox_id != 0) {
        std::printf("proximity stopped after %d samples\n", prox_samples_);
      }
    }
    return err;
  }

  OrvErr PrintTables() {
    orv::OrvReq req;
    orv::OrvResp resp;
    const orv::OrvMsgStatListResp* list = nullptr;
    OrvErr err = Ask(&req, orv::kOrvReqTypeStatList, stats_, &resp, &list);
    if (err != kOrvErrNone) {
      std::fprintf(stderr, "orv-demo: listing the statistics tables failed with error %u\n", err);
      return err;
    }
    std::printf("statistics tables (newest first):\n");
    if (list->table_names() != nullptr) {
      for (const orv::OrvMsgStatTableName* table : *list->table_names()) {
        std::printf("  %s\n", Text(table->name()).c_str());
      }
    }
    return kOrvErrNone;
  }

 private:
  // Starts `sensor` (a `what` sensor) at 100 Hz; its sampling id in `*sampling_id`.
  OrvErr StartStream(uint32_t sensor, const char* what, uint32_t* sampling_id) {
    orv::OrvStartSamplingReq start;
    start.reporting_mode = orv::kOrvSensorReportingModeContinuous;
    start.period_ns = kCounterPeriodNs;
    orv::OrvResp resp;
    const orv::OrvMsgStartSamplingResp* started = nullptr;
    OrvErr err = Ask(&start, orv::kOrvReqTypeStartSampling, sensor, &resp, &started);
    if (err != kOrvErrNone) {
      std::fprintf(stderr, "orv-demo: the %s sensor did not start (error %u)\n", what, err);
      return err;
    }
    *sampling_id = started->sampling_id();
    std::printf("%s sensor %u sampling at 100 Hz (sampling id %u):\n", what, sensor, started->sampling_id());
    std::fflush(stdout);
    return kOrvErrNone;
  }
  OrvErr StopStream(uint32_t sensor, uint32_t sampling_id, const char* what) {
    orv::OrvStopSamplingReq stop;
    stop.sampling_id = sampling_id;
    stop.SetHandle(sensor);
    orv::OrvResp stop_resp;
    OrvErr err = client_->SendSyncRequest(&stop, &stop_resp, orv::OrvTransportClient::kSyncRequestTimeoutNs);
    if (err == kOrvErrNone) {
      err = stop_resp.Err();
    }
    if (err != kOrvErrNone) {
      std::fprintf(stderr, "orv-demo: the %s sensor did not stop (error %u)\n", what, err);
    }
    return err;
  }

  // Sends `req` as a request of `type` to the server `handle` and reads the answer's payload.
  template <class T>
  OrvErr Ask(orv::OrvReq* req, orv::OrvReqType type, uint32_t handle, orv::OrvResp* resp, const T** out) {
    req->SetReqType(type);
    req->SetHandle(handle);
    OrvErr err = client_->SendSyncRequest(req, resp, orv::OrvTransportClient::kSyncRequestTimeoutNs);
    return err != kOrvErrNone ? err : orv::OrvRespGetMsg(resp, out);
  }

  // The transport's reader thread: prints the samples of the demo's stream.
  static void OnMessage(void* ctx, orv::OrvEvent* event) {
    auto* self = static_cast<Demo*>(ctx);
    refcount::reffed_ptr<orv::OrvSensorSampleReport> report =
        orv::CreateSensorSampleReport(static_cast<orv::OrvTransportMsgEvent*>(event));
    if (!report) {
      return;
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    const bool prox = self->prox_sampling_id_ != 0 && report->GetSamplingId() == self->prox_sampling_id_;
    if (!prox && report->GetSamplingId() != self->sampling_id_) {
      return;
    }
    for (int i = 0; i < report->GetSampleCount(); i++) {
      orv::OrvSampleEvent sample{};
      if (report->GetSample(i, &sample) == kOrvErrNone) {
        // The proximity samples in a column of their own, next to the counter's.
        std::printf("  %s%.0f at %" PRIu64 " ns\n", prox ? "                              proximity " : "",
                    static_cast<double>(sample.values[0]), sample.timestamp_ns);
        (prox ? self->prox_samples_ : self->samples_)++;
      }
    }
    std::fflush(stdout);
  }

  orv::OrvTransportClient* const client_;
  // Guards the streams' ids and their sample counts, which the reader thread uses.
  std::mutex mutex_;
  uint32_t sampling_id_ = 0;
  int samples_ = 0;
  uint32_t prox_sampling_id_ = 0;
  int prox_samples_ = 0;
  uint32_t registry_ = 0;
  uint32_t stats_ = 0;
};

int Run(const std::string& dev_dir, const std::string& channel) {
  // The demo prints its own results; of the framework's lines only warnings and errors.
  orv::OrvLogMgr::log_level_.store(ANDROID_LOG_INFO);
  ClientRuntime runtime;
  OrvErr err = runtime.Start();
  if (err != kOrvErrNone) {
    std::fprintf(stderr, "orv-demo: client start-up failed with error %u\n", err);
    return 1;
  }
  if (orv::KfeTransportClient::SetDeviceDir(dev_dir.c_str()) != kOrvErrNone) {
    std::fprintf(stderr, "orv-demo: device directory \"%s\" is too long\n", dev_dir.c_str());
    return 2;
  }
  const std::string non_wake_up = channel + orv::KfeTransportClient::kNonWakeUpSuffix;
  orv::OrvTransportClient::TransportClientParams params{channel.c_str(), non_wake_up.c_str(), 0};
  refcount::reffed_ptr<orv::OrvTransportClient> client;
  err = orv::OrvTransportClient::Create(&client, params);
  if (err != kOrvErrNone) {
    std::fprintf(stderr, "orv-demo: cannot create the channel client (error %u)\n", err);
    return 1;
  }
  int status = 1;
  if (client->transport_ready()->Wait(uint64_t{kConnectWaitMs} * 1000000) != kOrvErrNone) {
    std::fprintf(stderr, "orv-demo: %s/%s did not appear\n", dev_dir.c_str(), channel.c_str());
  } else if ((err = client->Connect()) != kOrvErrNone && err != orv::kOrvErrExists) {
    std::fprintf(stderr, "orv-demo: cannot open %s/%s (error %u)\n", dev_dir.c_str(), channel.c_str(), err);
  } else {
    Demo demo(client.get());
    if (demo.FindServers() == kOrvErrNone) {
      std::printf("registry:\n");
      uint32_t counter = 0;
      uint32_t prox = 0;
      if (demo.PrintRegistry("/", "", 0) == kOrvErrNone && demo.PrintTables() == kOrvErrNone &&
          demo.PrintSensors(&counter, &prox) == kOrvErrNone) {
        if (counter == 0) {
          std::fprintf(stderr, "orv-demo: no counter sensor is listed\n");
        } else if (demo.StreamCounter(counter, prox) == kOrvErrNone) {
          status = 0;
        }
      }
    }
  }
  client->Disconnect();
  client = nullptr;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dev_dir;
  std::string channel;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    std::string* value = opt == "--dev-dir" ? &dev_dir : opt == "--channel" ? &channel : nullptr;
    if (value == nullptr || i + 1 >= argc) {
      std::fprintf(stderr, "orv-demo: %s\n", kUsage);
      return 2;
    }
    *value = argv[++i];
  }
  if (dev_dir.empty() || channel.empty()) {
    std::fprintf(stderr, "orv-demo: %s\n", kUsage);
    return 2;
  }
  return Run(dev_dir, channel);
}
