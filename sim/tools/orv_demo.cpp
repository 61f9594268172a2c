// A small client of the framework through the client API (orv::OrvApi): it connects over the
// stand-in channels DIR/NAME and DIR/NAME.non_wake_up, prints the registry tree (requests it
// sends through the API) and two statistics tables (through the statistics client utilities),
// lists the sensors, starts every listed sensor at 100 Hz, prints the samples its callback
// receives for about a second, stops the sensors and destroys the API object.
//
//   orv-demo --dev-dir DIR --channel NAME
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/orv_api.h"
#include "api/orv_stat_utils.h"
#include "core/orv_log.h"
#include "core/orv_string.h"
#include "msg/orv_channel_names.h"
#include "msg/orv_kfe_transport_client.h"
#include "msg/orv_msg.h"
#include "msg/orv_registry_req.h"
#include "msg/orv_req.h"
#include "msg/orv_resp.h"
#include "msg/orv_transport_client.h"

namespace {

constexpr char kUsage[] = "usage: orv-demo --dev-dir DIR --channel NAME";
constexpr unsigned long kPeriodNs = 10'000'000;  // 100 Hz
constexpr auto kStreamTime = std::chrono::seconds(1);
// The client id the demo's sampling requests carry (class 8, test).
constexpr unsigned int kClientId = 0x80001;
// The statistics tables the demo prints.
constexpr const char* kStatTables[] = {"sensor_stat", "precondition_stat"};

using orv::kOrvErrNone;
using orv::OrvErr;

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

// One listed sensor, as the demo names and runs it.
struct Sensor {
  uint32_t handle;
  orv::OrvSensorType type;
  uint32_t priority;
  std::string name;
  bool started = false;
};

// Prints every sample the API hands over, under its sensor's name; counts them per type.
class Printer : public orv::OrvApiCallbackInterface {
 public:
  void Name(orv::OrvSensorType type, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.emplace(type, name);
  }
  void SensorEventCallback(orv::OrvSensorType type, const orv::OrvVector<float, orv::kOrvHeapMain>& values) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto name = names_.find(type);
    std::printf("  %s:", name != names_.end() ? name->second.c_str() : ("type " + std::to_string(type)).c_str());
    for (float v : values) {
      std::printf(" %g", static_cast<double>(v));
    }
    std::printf("\n");
    std::fflush(stdout);
    counts_[type]++;
  }
  void UnhandledOrvMsgCallback(uint32_t type, const void* data) override {}
  void ConnectCallback() override { std::printf("reconnected\n"); }
  void DisconnectCallback() override { std::printf("disconnected\n"); }

  int CountOf(orv::OrvSensorType type) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[type];
  }

 private:
  std::mutex mutex_;
  std::multimap<orv::OrvSensorType, std::string> names_;
  std::map<orv::OrvSensorType, int> counts_;
};

class Demo {
 public:
  explicit Demo(orv::OrvApi* api) : api_(api) {}

  OrvErr FindServers() {
    refcount::reffed_ptr<orv::OrvTransportClient> client = api_->GetTransportClient();
    for (auto [id, handle, what] : {std::tuple{&orv::kOrvRegistryServerUuid, &registry_, "registry"},
                                    std::tuple{&orv::kOrvSensorMgrServerUuid, &sensor_mgr_, "sensor manager"}}) {
      OrvErr err = client ? orv::OrvClientGetServer(client.get(), id, handle) : orv::kOrvErrNotAvailable;
      if (err != kOrvErrNone) {
        std::fprintf(stderr, "orv-demo: no %s server (error %u)\n", what, err);
        return err;
      }
    }
    return kOrvErrNone;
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

  // Two statistics tables, each fetched page by page and printed in aligned columns through the
  // statistics client utilities, over the API object's transport client.
  OrvErr PrintTables() {
    refcount::reffed_ptr<orv::OrvTransportClient> client = api_->GetTransportClient();
    if (!client) {
      std::fprintf(stderr, "orv-demo: not connected\n");
      return orv::kOrvErrNotAvailable;
    }
    for (const char* name : kStatTables) {
      orv::StatTable* table = nullptr;
      OrvErr err = orv::OrvStatUtils::GetStatTable(client.get(), name, &table);
      if (err != kOrvErrNone) {
        std::fprintf(stderr, "orv-demo: fetching \"%s\" failed with error %u\n", name, err);
        return err;
      }
      orv::OrvString text;
      err = table->SetupOutputFormat(false, true);
      if (err == kOrvErrNone) {
        err = table->GetTableHeaderStr(&text);
      }
      while (err == kOrvErrNone && table->HasNextTableRow()) {
        err = table->GetNextTableRowStr(&text);
      }
      delete table;
      if (err != kOrvErrNone) {
        std::fprintf(stderr, "orv-demo: printing \"%s\" failed with error %u\n", name, err);
        return err;
      }
      std::printf("%s:\n%s\n", name, text.c_str());
    }
    return kOrvErrNone;
  }

  // The sensors as the API lists them (type and priority), with the names they give themselves.
  OrvErr ListSensors(std::vector<Sensor>* sensors) {
    orv::OrvReq req;
    orv::OrvResp resp;
    const orv::OrvMsgSensorListResp* list = nullptr;
    OrvErr err = Ask(&req, orv::kOrvReqTypeSensorList, sensor_mgr_, &resp, &list);
    if (err != kOrvErrNone) {
      std::fprintf(stderr, "orv-demo: listing the sensors failed with error %u\n", err);
      return err;
    }
    std::printf("sensors:\n");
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
        continue;
      }
      Sensor sensor{static_cast<uint32_t>(handle), info->sensor_type(), info->sensor_value(), Text(info->name())};
      orv::OrvApiSensorInfo listed{};
      if (api_->GetSensorInfo(sensor.type, sensor.priority, &listed) != kOrvErrNone ||
          listed.server_handle != sensor.handle) {
        continue;
      }
      std::printf("  \"%s\" by %s: type %u, priority %u\n", sensor.name.c_str(), Text(info->vendor()).c_str(),
                  sensor.type, sensor.priority);
      sensors->push_back(sensor);
    }
    return kOrvErrNone;
  }

 private:
  // Sends `req` as a request of `type` to the server `handle` through the API and reads the
  // answer's payload.
  template <class T>
  OrvErr Ask(orv::OrvReq* req, orv::OrvReqType type, uint32_t handle, orv::OrvResp* resp, const T** out) {
    req->SetReqType(type);
    req->SetHandle(handle);
    OrvErr err = api_->SendSyncRequest(req, resp);
    return err != kOrvErrNone ? err : orv::OrvRespGetMsg(resp, out);
  }

  orv::OrvApi* const api_;
  uint32_t registry_ = 0;
  uint32_t sensor_mgr_ = 0;
};

// Starts every listed sensor at 100 Hz, prints their samples for about a second, stops them.
int Stream(orv::OrvApi* api, Printer* printer, std::vector<Sensor>* sensors) {
  int started = 0;
  for (Sensor& sensor : *sensors) {
    printer->Name(sensor.type, sensor.name);
    OrvErr err = api->StartSampling(sensor.type, kPeriodNs, 0, orv::kOrvSensorReportingModeContinuous, sensor.priority,
                                    kClientId, false);
    if (err != kOrvErrNone) {
      std::fprintf(stderr, "orv-demo: \"%s\" did not start (error %u)\n", sensor.name.c_str(), err);
      continue;
    }
    sensor.started = true;
    started++;
    std::printf("\"%s\" sampling at 100 Hz\n", sensor.name.c_str());
  }
  std::fflush(stdout);
  if (started == 0) {
    std::fprintf(stderr, "orv-demo: no sensor started\n");
    return 1;
  }
  std::this_thread::sleep_for(kStreamTime);
  int status = 0;
  for (const Sensor& sensor : *sensors) {
    if (!sensor.started) {
      continue;
    }
    if (api->StopSampling(sensor.type, sensor.priority) != kOrvErrNone) {
      std::fprintf(stderr, "orv-demo: \"%s\" did not stop\n", sensor.name.c_str());
      status = 1;
    }
  }
  for (const Sensor& sensor : *sensors) {
    if (sensor.started) {
      std::printf("\"%s\" stopped after %d samples of its type\n", sensor.name.c_str(), printer->CountOf(sensor.type));
    }
  }
  return status;
}

int Run(const std::string& dev_dir, const std::string& channel) {
  // The demo prints its own results; of the framework's lines only warnings and errors.
  orv::OrvLogMgr::log_level_.store(ANDROID_LOG_INFO);
  if (orv::KfeTransportClient::SetDeviceDir(dev_dir.c_str()) != kOrvErrNone) {
    std::fprintf(stderr, "orv-demo: device directory \"%s\" is too long\n", dev_dir.c_str());
    return 2;
  }
  if (orv::OrvSetWakeUpChannelName(channel.c_str()) != kOrvErrNone) {
    std::fprintf(stderr, "orv-demo: \"%s\" is no channel name\n", channel.c_str());
    return 2;
  }
  Printer printer;
  orv::OrvApi* api = nullptr;
  OrvErr err = orv::OrvApi::Create(&api, &printer);
  if (err != kOrvErrNone) {
    std::fprintf(stderr, "orv-demo: cannot reach the framework on %s/%s (error %u)\n", dev_dir.c_str(), channel.c_str(),
                 err);
    return 1;
  }
  int status = 1;
  Demo demo(api);
  std::vector<Sensor> sensors;
  if (demo.FindServers() == kOrvErrNone) {
    std::printf("registry:\n");
    if (demo.PrintRegistry("/", "", 0) == kOrvErrNone && demo.PrintTables() == kOrvErrNone &&
        demo.ListSensors(&sensors) == kOrvErrNone) {
      status = Stream(api, &printer, &sensors);
    }
  }
  orv::OrvApi::Destroy(&api);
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
