// A small client of the framework: connects over the stand-in channels DIR/NAME and
// DIR/NAME.non_wake_up, finds the "Registry" and "Statistics" servers, prints the registry tree
// and the list of statistics tables, lists the sensors, streams the counter sensor and (when the
// board has them) the TMD2725 proximity sensor and the BMI160 accelerometer at 100 Hz for about a
// second, printing each sample as it comes, stops them and exits.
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
constexpr orv::OrvSensorType kAccelType = 1;
constexpr char kAccelName[] = "BMI160 accelerometer";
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

  // Request 5 to the sensor manager, then 4 to each sensor; the handles of the streams' sensors
  // (0 for one that is not listed) in their `handle`.
  OrvErr PrintSensors() {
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
      for (Stream& stream : streams_) {
        const bool named = stream.name == nullptr || Text(info->name()) == stream.name;
        if (info->sensor_type() == stream.type && named && stream.handle == 0) {
          stream.handle = static_cast<uint32_t>(handle);
        }
      }
    }
    return kOrvErrNone;
  }

  bool HasCounter() const { return streams_[0].handle != 0; }

  // Starts the counter sensor and each other listed sensor of the streams at 100 Hz, prints their
  // samples as they arrive for about a second, stops them.
  OrvErr StreamSensors() {
    orv::OrvEventListener* listener = nullptr;
    OrvErr err = client_->msg_received_event_type()->AddListener(&OnMessage, this, &listener);
    if (err != kOrvErrNone) {
      std::fprintf(stderr, "orv-demo: cannot listen for samples (error %u)\n", err);
      return err;
    }
    for (Stream& stream : streams_) {
      if (err != kOrvErrNone || stream.handle == 0) {
        continue;
      }
      uint32_t id = 0;
      err = StartStream(stream.handle, stream.what, &id);
      if (err == kOrvErrNone) {
        std::lock_guard<std::mutex> lock(mutex_);
        stream.sampling_id = id;
      }
    }
    if (err == kOrvErrNone) {
      std::this_thread::sleep_for(kStreamTime);
    }
    for (Stream& stream : streams_) {
      uint32_t id = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        id = stream.sampling_id;
      }
      if (id != 0) {
        OrvErr stop_err = StopStream(stream.handle, id, stream.what);
        err = err != kOrvErrNone ? err : stop_err;
      }
    }
    client_->msg_received_event_type()->RemoveListener(listener);
    if (err == kOrvErrNone) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Stream& stream : streams_) {
        if (stream.sampling_id != 0) {
          std::printf("%s stopped after %d samples\n", stream.what, stream.samples);
        }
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

  // The transport's reader thread: prints the samples of the demo's streams.
  static void OnMessage(void* ctx, orv::OrvEvent* event) {
    auto* self = static_cast<Demo*>(ctx);
    refcount::reffed_ptr<orv::OrvSensorSampleReport> report =
        orv::CreateSensorSampleReport(static_cast<orv::OrvTransportMsgEvent*>(event));
    if (!report) {
      return;
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    Stream* stream = nullptr;
    for (Stream& s : self->streams_) {
      if (s.sampling_id != 0 && report->GetSamplingId() == s.sampling_id) {
        stream = &s;
      }
    }
    if (stream == nullptr) {
      return;
    }
    // Each stream's samples in a column of its own, next to the counter's.
    const std::string indent(static_cast<size_t>(30 * (stream - self->streams_)), ' ');
    for (int i = 0; i < report->GetSampleCount(); i++) {
      orv::OrvSampleEvent sample{};
      if (report->GetSample(i, &sample) != kOrvErrNone) {
        continue;
      }
      if (stream->values == 3) {
        std::printf("  %s%s %.2f %.2f %.2f at %" PRIu64 " ns\n", indent.c_str(), stream->what,
                    static_cast<double>(sample.values[0]), static_cast<double>(sample.values[1]),
                    static_cast<double>(sample.values[2]), sample.timestamp_ns);
      } else if (stream == self->streams_) {
        std::printf("  %.0f at %" PRIu64 " ns\n", static_cast<double>(sample.values[0]), sample.timestamp_ns);
      } else {
        std::printf("  %s%s %.0f at %" PRIu64 " ns\n", indent.c_str(), stream->what,
                    static_cast<double>(sample.values[0]), sample.timestamp_ns);
      }
      stream->samples++;
    }
    std::fflush(stdout);
  }

  // A sensor the demo streams; the counter first.
  struct Stream {
    const char* what;
    orv::OrvSensorType type;
    const char* name;  // null: any sensor of the type
    int values;        // printed per sample
    uint32_t handle = 0;
    uint32_t sampling_id = 0;  // under `mutex_`
    int samples = 0;           // under `mutex_`
  };

  orv::OrvTransportClient* const client_;
  // Guards the streams' ids and their sample counts, which the reader thread uses.
  std::mutex mutex_;
  Stream streams_[3] = {
      {"counter", kCounterType, nullptr, 1},
      {"proximity", kProximityType, kProximityName, 1},
      {"accelerometer", kAccelType, kAccelName, 3},
  };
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
      if (demo.PrintRegistry("/", "", 0) == kOrvErrNone && demo.PrintTables() == kOrvErrNone &&
          demo.PrintSensors() == kOrvErrNone) {
        if (!demo.HasCounter()) {
          std::fprintf(stderr, "orv-demo: no counter sensor is listed\n");
        } else if (demo.StreamSensors() == kOrvErrNone) {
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
