// A small client of the framework through the client API (orv::OrvApi). It connects over the
// stand-in channels DIR/NAME and DIR/NAME.non_wake_up and prints, as tables:
//   - the registry tree down to a depth (requests it sends through the API);
//   - the "sensor_stat" and "precondition_stat" tables (the statistics client utilities, over the
//     API's transport client);
//   - the sensors: type, priority, name, vendor, range, resolution, minimum delay, FIFO capacity;
//   - every sensor streamed at 100 Hz (or its fastest rate, when slower) for about a second: per
//     sensor the samples received, the measured rate, the first and last value and the largest
//     gap between two samples (a gesture sensor of a touch controller delivers one sample for each
//     gesture the board's chip plays). A flicker sensor sends flicker format and data events: one
//     that sends them in place of samples has its data events counted in its row (first and last:
//     offset and bytes), one with samples of its own (the bytes it captured) its samples; below the
//     table come its format events and its first data events, with the captures and bytes.
//     A camera vsync sample shows its frame number, a SAR sample its state (near or far) and DIFF,
//     an infrared thermometer's its ambient and object temperature.
// The API's sample callback names a sensor by its type alone, so sensors of one type stream one
// after another, each in a round of its own. With --sensor it streams one sensor and prints every
// sample it receives, which is what a user debugging one chip wants.
//
//   orv-demo --dev-dir DIR --channel NAME [--depth N] [--seconds S] [--sensor TYPE[,PRIORITY]]
//
// A missing server or table is one line saying so, and the demo goes on. Exit status 0 when a
// sensor streamed, 1 when the demo cannot connect or no sensor streamed, 2 for a bad argument.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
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
#include "msg/orv_msg_verify.h"
#include "msg/orv_registry_req.h"
#include "msg/orv_req.h"
#include "msg/orv_resp.h"
#include "msg/orv_transport_client.h"
#include "sensor/orv_sensor_req_msgs.h"

namespace {

constexpr char kUsage[] =
    "usage: orv-demo --dev-dir DIR --channel NAME [--depth N] [--seconds S] [--sensor TYPE[,PRIORITY]]";
constexpr unsigned long kPeriodNs = 10'000'000;  // 100 Hz
// The client id the demo's sampling requests carry (class 8, test).
constexpr unsigned int kClientId = 0x80001;
// The statistics tables the demo prints.
constexpr const char* kStatTables[] = {"sensor_stat", "precondition_stat"};
// After a round's sensors stopped: how long the callbacks must be quiet before a sensor of the
// same type starts, and how long to wait for that at most.
constexpr auto kQuietTime = std::chrono::milliseconds(50);
constexpr auto kMaxQuietWait = std::chrono::milliseconds(500);
// The flicker data events printed below the table, of those a flicker sensor sent.
constexpr size_t kFlickerEventsShown = 6;

using orv::kOrvErrNone;
using orv::OrvErr;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string dev_dir;
  std::string channel;
  int depth = 2;
  double seconds = 1.0;
  // --sensor: the type and priority of the one sensor to stream.
  std::optional<std::pair<orv::OrvSensorType, unsigned int>> sensor;
};

// Every line the demo prints, from its main thread and from the API's callbacks: each line or
// block goes out whole, so lines of two threads never run together. Any thread.
class Out {
 public:
  void Print(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

std::string Format(const char* format, double value) {
  char text[32];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%02x", value);
  return text;
}

// Values as a text, "0 0 9.807" with `format` "%.4g".
std::string Values(const std::vector<float>& values, const char* format = "%.4g") {
  std::string text;
  for (float v : values) {
    text += (text.empty() ? "" : " ") + Format(format, static_cast<double>(v));
  }
  return text;
}

// The sensor types whose values the demo shows as what they mean.
constexpr orv::OrvSensorType kCameraVsync = 11;
constexpr orv::OrvSensorType kInfraredTemperature = 56;
constexpr orv::OrvSensorType kSarProximity = 57;
constexpr orv::OrvSensorType kExtendedInfraredTemperature = 67;
constexpr orv::OrvSensorType kAlspFusionInfo = 74;

// A sample's values as a text: a camera vsync sample's frame number (its two values are the bit
// patterns of the number's low and high 32-bit words), a SAR sample's state and DIFF, an infrared
// thermometer's ambient and object temperature, a light and proximity fusion sample's distance,
// proximity value and lux; the numbers of any other sample.
std::string SampleText(orv::OrvSensorType type, const std::vector<float>& values, const char* format = "%.4g") {
  if (type == kCameraVsync && values.size() == 2) {
    uint32_t words[2];
    std::memcpy(words, values.data(), sizeof(words));
    return "frame " + std::to_string(static_cast<uint64_t>(words[1]) << 32 | words[0]);
  }
  if (type == kSarProximity && values.size() == 5) {
    return std::string(values[0] == 0.0f ? "near" : "far") + ", DIFF " + Format(format, static_cast<double>(values[3]));
  }
  if (type == kAlspFusionInfo && values.size() == 8) {
    return "distance " + Format(format, static_cast<double>(values[0])) + ", proximity " +
           Format(format, static_cast<double>(values[1])) + ", lux " + Format(format, static_cast<double>(values[3]));
  }
  if ((type == kInfraredTemperature || type == kExtendedInfraredTemperature) && values.size() >= 2) {
    return "ambient " + Format(format, static_cast<double>(values[0])) + " C, object " +
           Format(format, static_cast<double>(values[1])) + " C";
  }
  return Values(values, format);
}

// Columns aligned to their widest cell, two spaces apart; numbers to the right; a column without
// a title (a note) last. One thread.
class TextTable {
 public:
  struct Column {
    std::string title;
    bool number;
  };
  explicit TextTable(std::vector<Column> columns) : columns_(std::move(columns)) {}
  // An empty cell of a titled column shows as "-".
  void Add(std::vector<std::string> row) {
    row.resize(columns_.size());
    for (size_t i = 0; i < row.size(); ++i) {
      if (row[i].empty() && !columns_[i].title.empty()) {
        row[i] = "-";
      }
    }
    rows_.push_back(std::move(row));
  }
  std::string Text() const {
    std::vector<size_t> width;
    for (const Column& c : columns_) {
      width.push_back(c.title.size());
    }
    for (const std::vector<std::string>& row : rows_) {
      for (size_t i = 0; i < row.size(); ++i) {
        width[i] = std::max(width[i], row[i].size());
      }
    }
    std::vector<std::string> titles;
    for (const Column& c : columns_) {
      titles.push_back(c.title);
    }
    std::string text = Line(titles, width);
    for (const std::vector<std::string>& row : rows_) {
      text += Line(row, width);
    }
    return text;
  }

 private:
  std::string Line(const std::vector<std::string>& cells, const std::vector<size_t>& width) const {
    std::string line;
    for (size_t i = 0; i < cells.size(); ++i) {
      const std::string pad(width[i] - cells[i].size(), ' ');
      line += (i == 0 ? "" : "  ") + (columns_[i].number ? pad + cells[i] : cells[i] + pad);
    }
    line.erase(line.find_last_not_of(' ') + 1);
    return line + "\n";
  }

  std::vector<Column> columns_;
  std::vector<std::vector<std::string>> rows_;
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

// One listed sensor, as the sensor manager lists it and the demo runs it.
struct Sensor {
  uint32_t handle = 0;
  orv::OrvSensorType type = 0;
  uint32_t priority = 0;
  std::string name;
  std::string vendor;
  float range = 0;
  float resolution = 0;
  uint64_t min_delay_ns = 0;
  uint32_t fifo = 0;
  // What keeps it from streaming ("" when nothing does).
  std::string note;
  // The samples it delivered.
  uint64_t samples = 0;
  std::vector<float> first;
  std::vector<float> last;
  Clock::time_point first_at;
  Clock::time_point last_at;
  Clock::duration largest_gap{};
  // A flicker sensor's events: each format event and the first data events, as lines, and the
  // captures begun and bytes received.
  std::vector<std::string> flicker_lines;
  uint64_t captures = 0;
  uint64_t flicker_bytes = 0;
  uint64_t data_events = 0;
  // It delivered a sample of its own: its data events no longer count as its samples.
  bool own_samples = false;
};

// The API's callbacks: each sample goes to the sensor of its type that streams now, and with
// `echo` it is printed too. The main thread says which sensors stream; the callbacks come on the
// API's worker.
class Receiver : public orv::OrvApiCallbackInterface {
 public:
  explicit Receiver(Out* out) : out_(out) {}

  // From now on samples of each listed sensor's type go to it (and with `echo` are printed),
  // until the next call; samples of other types are dropped.
  void Stream(std::vector<Sensor*> sensors, bool echo) {
    std::lock_guard<std::mutex> lock(mutex_);
    streaming_.clear();
    for (Sensor* s : sensors) {
      streaming_[s->type] = s;
    }
    echo_ = echo;
    started_ = Clock::now();
  }
  // When the last sample arrived.
  Clock::time_point LastSampleAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_sample_at_;
  }

  void SensorEventCallback(orv::OrvSensorType type, const orv::OrvVector<float, orv::kOrvHeapMain>& values) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Count(type, std::vector<float>(values.begin(), values.end()));
  }
  // The flicker sensor's events: a data event counts as one of its samples until the sensor
  // delivers one of its own.
  void UnhandledOrvMsgCallback(uint32_t type, const void* data) override {
    const auto* bytes = static_cast<const flatbuffers::Vector<uint8_t>*>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = streaming_.find(kFlickerType);
    if (it == streaming_.end()) {
      return;
    }
    Sensor* s = it->second;
    std::string line;
    if (type == orv::kOrvMsgEventTypeFlickerFormat) {
      const orv::OrvMsgFlickerFormat* f = nullptr;
      if (orv::OrvMsgVerifyNested(bytes, &f) != kOrvErrNone) {
        return;
      }
      line = "format: " + std::to_string(f->rate_hz()) + " Hz, " +
             (f->sample_width() == orv::kOrvFlickerSampleCompressed1
                  ? std::string("compressed1")
                  : std::to_string(f->sample_width()) + "-byte samples" + (f->is_little_endian() ? " LE" : " BE") +
                        ", ignore bits lsb " + std::to_string(f->lsb_ignore_bits()) + " msb " +
                        std::to_string(f->msb_ignore_bits())) +
             ", sampling id " + std::to_string(f->sampling_id());
      s->flicker_lines.push_back(line);
    } else if (type == orv::kOrvMsgEventTypeFlickerData) {
      const orv::OrvMsgFlickerData* d = nullptr;
      if (orv::OrvMsgVerifyNested(bytes, &d) != kOrvErrNone) {
        return;
      }
      const size_t n = d->data() != nullptr ? d->data()->size() : 0;
      line = "data: offset " + std::to_string(d->offset()) + ", " + std::to_string(n) + " bytes" +
             (d->is_discontinuous() ? ", capture start" : "") + ", channel mask " + Hex(d->channel_mask()) +
             ", gain " + Format("%g", static_cast<double>(d->gain())) +
             ", saturation " + std::to_string(d->saturation_count()) + ", sampling id " +
             std::to_string(d->sampling_id());
      s->captures += d->is_discontinuous() ? 1 : 0;
      s->flicker_bytes += n;
      if (s->data_events++ < kFlickerEventsShown) {
        s->flicker_lines.push_back(line);
      }
      if (!s->own_samples) {
        Count(kFlickerType, {static_cast<float>(d->offset()), static_cast<float>(n)}, line, true);
        return;
      }
    } else {
      return;
    }
    if (echo_) {
      out_->Print(Format("%10.3f ms  ", Ms()) + line + "\n");
    }
  }
  void ConnectCallback() override { out_->Print("reconnected (every sensor is stopped for this client)\n"); }
  void DisconnectCallback() override { out_->Print("disconnected\n"); }

 private:
  static constexpr orv::OrvSensorType kFlickerType = 13;

  double Ms() const { return std::chrono::duration<double, std::milli>(Clock::now() - started_).count(); }
  // One sample of the sensor of `type` that streams now, or a flicker data event counted as one;
  // with echo `echo_text`, or its values, is printed. The first sample of its own restarts the
  // count of a flicker sensor that counted data events so far.
  void Count(orv::OrvSensorType type, std::vector<float> v, const std::string& echo_text = "", bool data_event = false) {
    const Clock::time_point now = Clock::now();
    last_sample_at_ = now;
    auto it = streaming_.find(type);
    if (it == streaming_.end()) {
      return;
    }
    Sensor* s = it->second;
    if (!data_event && !s->own_samples) {
      s->own_samples = true;
      s->samples = 0;
    }
    if (s->samples == 0) {
      s->first = v;
      s->first_at = now;
    } else {
      s->largest_gap = std::max(s->largest_gap, now - s->last_at);
    }
    s->last = v;
    s->last_at = now;
    s->samples++;
    if (echo_) {
      out_->Print(Format("%10.3f ms  ", Ms()) + (echo_text.empty() ? SampleText(type, v, "%.7g") : echo_text) + "\n");
    }
  }

  Out* const out_;
  // Guards the streaming sensors and their figures.
  std::mutex mutex_;
  std::map<orv::OrvSensorType, Sensor*> streaming_;
  bool echo_ = false;
  Clock::time_point started_;
  Clock::time_point last_sample_at_;
};

class Demo {
 public:
  Demo(orv::OrvApi* api, Receiver* receiver, Out* out) : api_(api), receiver_(receiver), out_(out) {}

  // The node at `path` with its properties on one line, then its children below it, down to
  // `depth` levels below the root; a node at the last level counts the nodes below it.
  void PrintRegistry(int depth) {
    OrvErr err = FindServer(&orv::kOrvRegistryServerUuid, &registry_);
    std::string text;
    if (err == kOrvErrNone) {
      err = Node("/", "/", 0, depth, &text);
    }
    if (err != kOrvErrNone) {
      out_->Print("registry: not available (" + std::to_string(err) + ")\n\n");
      return;
    }
    out_->Print("registry (to depth " + std::to_string(depth) + "; --depth N shows more):\n" + text + "\n");
  }

  // The statistics tables, each fetched page by page and aligned in columns by the statistics
  // client utilities, over the API object's transport client.
  void PrintTables() {
    for (const char* name : kStatTables) {
      refcount::reffed_ptr<orv::OrvTransportClient> client = api_->GetTransportClient();
      orv::StatTable* table = nullptr;
      OrvErr err = client ? orv::OrvStatUtils::GetStatTable(client.get(), name, &table) : orv::kOrvErrNotAvailable;
      orv::OrvString text;
      if (err == kOrvErrNone) {
        err = table->SetupOutputFormat(false, true);
      }
      if (err == kOrvErrNone) {
        err = table->GetTableHeaderStr(&text);
      }
      while (err == kOrvErrNone && table->HasNextTableRow()) {
        err = table->GetNextTableRowStr(&text);
      }
      delete table;
      out_->Print(err == kOrvErrNone ? std::string(name) + ":\n" + text.c_str() + "\n"
                                     : std::string(name) + ": not available (" + std::to_string(err) + ")\n\n");
    }
  }

  // The sensors the sensor manager lists, with their descriptions; a sensor whose type and
  // priority name another one in the API's list is noted as not reachable.
  std::vector<Sensor> ListSensors() {
    std::vector<Sensor> sensors;
    orv::OrvReq req;
    orv::OrvResp resp;
    const orv::OrvMsgSensorListResp* list = nullptr;
    OrvErr err = FindServer(&orv::kOrvSensorMgrServerUuid, &sensor_mgr_);
    if (err == kOrvErrNone) {
      err = Ask(&req, orv::kOrvReqTypeSensorList, sensor_mgr_, &resp, &list);
    }
    if (err != kOrvErrNone) {
      out_->Print("sensors: not available (" + std::to_string(err) + ")\n\n");
      return sensors;
    }
    if (list->handle_list() != nullptr) {
      for (int32_t handle : *list->handle_list()) {
        sensors.push_back(Describe(static_cast<uint32_t>(handle)));
      }
    }
    std::sort(sensors.begin(), sensors.end(), [](const Sensor& a, const Sensor& b) {
      return std::tie(a.type, a.priority, a.handle) < std::tie(b.type, b.priority, b.handle);
    });
    return sensors;
  }

  void PrintSensors(const std::vector<Sensor>& sensors) {
    TextTable table({{"type", true},
                     {"priority", true},
                     {"name", false},
                     {"vendor", false},
                     {"range", true},
                     {"resolution", true},
                     {"min delay (ms)", true},
                     {"FIFO", true},
                     {"", false}});
    for (const Sensor& s : sensors) {
      table.Add({std::to_string(s.type), std::to_string(s.priority), s.name, s.vendor,
                 Format("%.6g", static_cast<double>(s.range)), Format("%.6g", static_cast<double>(s.resolution)),
                 Format("%.3g", static_cast<double>(s.min_delay_ns) / 1e6), std::to_string(s.fifo), s.note});
    }
    out_->Print("sensors:\n" + table.Text() + "\n");
  }

  // Streams every reachable sensor for `seconds`, in as few rounds as the types allow, and prints
  // the table of what arrived. How many sensors delivered samples.
  int StreamAll(std::vector<Sensor>* sensors, double seconds) {
    std::vector<std::vector<Sensor*>> rounds;
    for (Sensor& s : *sensors) {
      if (!s.note.empty()) {
        continue;
      }
      auto round = std::find_if(rounds.begin(), rounds.end(), [&](const std::vector<Sensor*>& r) {
        return std::none_of(r.begin(), r.end(), [&](const Sensor* o) { return o->type == s.type; });
      });
      if (round == rounds.end()) {
        rounds.emplace_back();
        round = rounds.end() - 1;
      }
      round->push_back(&s);
    }
    std::string heading = "streaming every sensor at 100 Hz for " + Format("%g", seconds) + " s";
    if (rounds.size() > 1) {
      heading += ", in " + std::to_string(rounds.size()) + " rounds (the API tells samples apart by type only)";
    }
    out_->Print(heading + " ...\n");
    for (const std::vector<Sensor*>& round : rounds) {
      Run(round, seconds, false);
    }
    TextTable table({{"type", true},
                     {"priority", true},
                     {"name", false},
                     {"samples", true},
                     {"rate (Hz)", true},
                     {"first", false},
                     {"last", false},
                     {"largest gap (ms)", true},
                     {"", false}});
    int streamed = 0;
    for (const Sensor& s : *sensors) {
      streamed += s.samples > 0 ? 1 : 0;
      const bool timed = s.samples > 1;
      const double span = std::chrono::duration<double>(s.last_at - s.first_at).count();
      table.Add({std::to_string(s.type), std::to_string(s.priority), s.name, std::to_string(s.samples),
                 timed && span > 0 ? Format("%.1f", static_cast<double>(s.samples - 1) / span) : "-",
                 SampleText(s.type, s.first), SampleText(s.type, s.last),
                 timed ? Format("%.1f", std::chrono::duration<double, std::milli>(s.largest_gap).count()) : "-",
                 s.note});
    }
    out_->Print(table.Text());
    for (const Sensor& s : *sensors) {
      PrintFlicker(s);
    }
    return streamed;
  }

  // A flicker sensor's events, below the table.
  void PrintFlicker(const Sensor& s) {
    if (s.flicker_lines.empty()) {
      return;
    }
    std::string text = "\nflicker events of \"" + s.name + "\" (its samples above are " +
                       (s.own_samples ? "its own" : "its data events") + "):\n";
    for (const std::string& line : s.flicker_lines) {
      text += "  " + line + "\n";
    }
    text += "  " + std::to_string(s.data_events) + " data events, " + std::to_string(s.captures) + " captures begun, " +
            std::to_string(s.flicker_bytes) + " bytes\n";
    out_->Print(text);
  }

  // Streams one sensor for `seconds`, printing each sample; whether it delivered any.
  bool StreamOne(Sensor* sensor, double seconds) {
    PrintSensors({*sensor});
    if (!sensor->note.empty()) {
      return false;
    }
    out_->Print("streaming \"" + sensor->name + "\" for " + Format("%g", seconds) + " s:\n");
    Run({sensor}, seconds, true);
    std::string summary = std::to_string(sensor->samples) + " samples";
    if (sensor->samples > 1) {
      const double span = std::chrono::duration<double>(sensor->last_at - sensor->first_at).count();
      summary += Format(", %.1f Hz", static_cast<double>(sensor->samples - 1) / span) +
                 Format(", largest gap %.1f ms", std::chrono::duration<double, std::milli>(sensor->largest_gap).count());
    }
    out_->Print(summary + (sensor->note.empty() ? "" : " (" + sensor->note + ")") + "\n");
    return sensor->samples > 0;
  }

 private:
  // Starts `round`, lets it stream for `seconds`, stops it, and waits until its samples stopped
  // coming, so that none reaches a sensor of the same type in the next round.
  void Run(const std::vector<Sensor*>& round, double seconds, bool echo) {
    receiver_->Stream(round, echo);
    std::vector<Sensor*> started;
    for (Sensor* s : round) {
      const unsigned long period = std::max<unsigned long>(kPeriodNs, s->min_delay_ns);
      OrvErr err = api_->StartSampling(s->type, period, 0, orv::kOrvSensorReportingModeContinuous, s->priority,
                                       kClientId, false);
      if (err != kOrvErrNone) {
        s->note = "did not start (" + std::to_string(Refusal(*s, period, err)) + ")";
      } else {
        started.push_back(s);
      }
    }
    if (!started.empty()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    for (Sensor* s : started) {
      if (api_->StopSampling(s->type, s->priority) != kOrvErrNone) {
        s->note = "stopped by a reconnection";
      }
    }
    const Clock::time_point give_up = Clock::now() + kMaxQuietWait;
    while (Clock::now() < give_up && Clock::now() - receiver_->LastSampleAt() < kQuietTime) {
      std::this_thread::sleep_for(kQuietTime / 5);
    }
    receiver_->Stream({}, false);
  }

  // The client API answers 2 for any start that failed; the framework's own answer says why (a
  // virtual sensor without its inputs: 12). A start the framework takes this time is stopped.
  OrvErr Refusal(const Sensor& s, unsigned long period, OrvErr api_err) {
    orv::OrvStartSamplingReq req;
    req.SetHandle(s.handle);
    req.reporting_mode = orv::kOrvSensorReportingModeContinuous;
    req.period_ns = static_cast<int64_t>(period);
    req.client_id = kClientId;
    orv::OrvResp resp;
    OrvErr err = api_->SendSyncRequest(&req, &resp);
    const orv::OrvMsgStartSamplingResp* started = nullptr;
    if (err == kOrvErrNone && orv::OrvRespGetMsg(&resp, &started) == kOrvErrNone) {
      orv::OrvStopSamplingReq stop;
      stop.SetHandle(s.handle);
      stop.sampling_id = started->sampling_id();
      orv::OrvResp stopped;
      // A stream the framework cannot stop ends with the demo's connection.
      (void)api_->SendSyncRequest(&stop, &stopped);
    }
    return err != kOrvErrNone ? err : api_err;
  }

  Sensor Describe(uint32_t handle) {
    Sensor sensor;
    sensor.handle = handle;
    orv::OrvReq req;
    orv::OrvResp resp;
    const orv::OrvMsgSensorInfoResp* info = nullptr;
    OrvErr err = Ask(&req, orv::kOrvReqTypeSensorInfo, handle, &resp, &info);
    if (err != kOrvErrNone) {
      sensor.note = "no description (" + std::to_string(err) + ")";
      return sensor;
    }
    sensor.type = info->sensor_type();
    sensor.priority = info->sensor_value();
    sensor.name = Text(info->name());
    sensor.vendor = Text(info->vendor());
    sensor.range = info->max_range();
    sensor.resolution = info->resolution();
    sensor.min_delay_ns = info->min_delay_ns();
    sensor.fifo = info->fifo_max_event_count();
    orv::OrvApiSensorInfo listed{};
    if (api_->GetSensorInfo(sensor.type, sensor.priority, &listed) != kOrvErrNone || listed.server_handle != handle) {
      sensor.note = "not reachable: another sensor has its type and priority";
    }
    return sensor;
  }

  OrvErr FindServer(const orv::OrvUuid* id, uint32_t* handle) {
    refcount::reffed_ptr<orv::OrvTransportClient> client = api_->GetTransportClient();
    return client ? orv::OrvClientGetServer(client.get(), id, handle) : orv::kOrvErrNotAvailable;
  }

  // One node and, above `depth`, its children.
  OrvErr Node(const std::string& path, const std::string& name, int level, int depth, std::string* text) {
    orv::OrvRegistryGetReq req(path.c_str());
    orv::OrvResp resp;
    const orv::OrvMsgRegistryGetResp* node = nullptr;
    OrvErr err = Ask(&req, orv::kOrvReqTypeRegistryGet, registry_, &resp, &node);
    if (err != kOrvErrNone) {
      return err;
    }
    std::string line = std::string(2 * level, ' ') + name;
    if (node->props() != nullptr) {
      for (const orv::OrvMsgRegistryProp* prop : *node->props()) {
        line += "  " + Text(prop->name()) + "=" + Text(prop->value());
      }
    }
    std::vector<std::string> children;
    if (node->nodes() != nullptr) {
      for (const orv::OrvMsgRegistryNode* child : *node->nodes()) {
        children.push_back(Text(child->name()));
      }
    }
    if (level >= depth && !children.empty()) {
      line += "  (" + std::to_string(children.size()) + (children.size() == 1 ? " node" : " nodes") + " below)";
      children.clear();
    }
    *text += line + "\n";
    for (const std::string& child : children) {
      err = Node(path == "/" ? "/" + child : path + "/" + child, child, level + 1, depth, text);
      if (err != kOrvErrNone) {
        return err;
      }
    }
    return kOrvErrNone;
  }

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
  Receiver* const receiver_;
  Out* const out_;
  uint32_t registry_ = 0;
  uint32_t sensor_mgr_ = 0;
};

int Run(const Options& options) {
  // The demo prints its own results; of the framework's lines only warnings and errors.
  orv::OrvLogMgr::log_level_.store(ANDROID_LOG_INFO);
  if (orv::KfeTransportClient::SetDeviceDir(options.dev_dir.c_str()) != kOrvErrNone) {
    std::fprintf(stderr, "orv-demo: device directory \"%s\" is too long\n", options.dev_dir.c_str());
    return 2;
  }
  if (orv::OrvSetWakeUpChannelName(options.channel.c_str()) != kOrvErrNone) {
    std::fprintf(stderr, "orv-demo: \"%s\" is no channel name\n", options.channel.c_str());
    return 2;
  }
  Out out;
  Receiver receiver(&out);
  orv::OrvApi* api = nullptr;
  OrvErr err = orv::OrvApi::Create(&api, &receiver);
  if (err != kOrvErrNone) {
    std::fprintf(stderr, "orv-demo: cannot reach the framework on %s/%s (error %u)\n", options.dev_dir.c_str(),
                 options.channel.c_str(), err);
    return 1;
  }
  int status = 1;
  {
    Demo demo(api, &receiver, &out);
    if (options.sensor) {
      std::vector<Sensor> sensors = demo.ListSensors();
      auto it = std::find_if(sensors.begin(), sensors.end(), [&](const Sensor& s) {
        return s.type == options.sensor->first && s.priority == options.sensor->second;
      });
      if (it == sensors.end()) {
        out.Print("no sensor of type " + std::to_string(options.sensor->first) + " and priority " +
                  std::to_string(options.sensor->second) + "\n");
      } else if (demo.StreamOne(&*it, options.seconds)) {
        status = 0;
      }
    } else {
      demo.PrintRegistry(options.depth);
      demo.PrintTables();
      std::vector<Sensor> sensors = demo.ListSensors();
      demo.PrintSensors(sensors);
      status = demo.StreamAll(&sensors, options.seconds) > 0 ? 0 : 1;
    }
  }
  orv::OrvApi::Destroy(&api);
  return status;
}

// A whole number from `text`, or nothing.
std::optional<long> Number(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 0);
  return !text.empty() && *end == '\0' && value >= 0 ? std::optional<long>(value) : std::nullopt;
}

// Empty on success, else what is wrong.
std::string ParseArgs(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) {
      return "missing value for " + opt;
    }
    const std::string value = argv[++i];
    if (opt == "--dev-dir") {
      options->dev_dir = value;
    } else if (opt == "--channel") {
      options->channel = value;
    } else if (opt == "--depth") {
      std::optional<long> depth = Number(value);
      if (!depth || *depth > 64) {
        return "--depth takes a number from 0 to 64";
      }
      options->depth = static_cast<int>(*depth);
    } else if (opt == "--seconds") {
      char* end = nullptr;
      options->seconds = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(options->seconds > 0 && options->seconds <= 3600)) {
        return "--seconds takes a time above 0 and up to 3600";
      }
    } else if (opt == "--sensor") {
      const size_t comma = value.find(',');
      std::optional<long> type = Number(value.substr(0, comma));
      std::optional<long> priority = comma == std::string::npos ? 0 : Number(value.substr(comma + 1));
      if (!type || !priority || *type > UINT32_MAX || *priority > UINT32_MAX) {
        return "--sensor takes TYPE or TYPE,PRIORITY";
      }
      options->sensor = {static_cast<orv::OrvSensorType>(*type), static_cast<unsigned int>(*priority)};
    } else {
      return "unknown argument \"" + opt + "\"";
    }
  }
  return options->dev_dir.empty() || options->channel.empty() ? "--dev-dir and --channel are needed" : "";
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const std::string problem = ParseArgs(argc, argv, &options);
  if (!problem.empty()) {
    std::fprintf(stderr, "orv-demo: %s; %s\n", problem.c_str(), kUsage);
    return 2;
  }
  return Run(options);
}
