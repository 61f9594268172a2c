// A small client of the framework through the client API (orv::OrvApi). It connects over the
// stand-in channels DIR/NAME and DIR/NAME.non_wake_up and prints, as tables:
//   - the registry tree down to a depth (requests it sends through the API);
//   - the sensors: type, priority, name, vendor, range, resolution, minimum delay, FIFO capacity;
//   - every sensor streamed at 100 Hz (or its fastest rate, when slower) for about a second, an
//     on-change or one-shot sensor in that reporting mode: per sensor the samples received, the
//     rate measured from its first sample to its last and that span, the first and last value
//     (the first values labelled) and the largest gap between two samples (a gesture sensor of a
//     touch controller delivers one sample for each gesture the board's chip plays). A rate that
//     is not the one asked is the chip's own ("chip rate"). A flicker sensor sends flicker format and data events: one
//     that sends them in place of samples has its data events counted in its row (first and last:
//     offset and bytes), one with samples of its own (the bytes it captured) its samples; below the
//     table come its format events and its first data events, with the captures and bytes;
//   - then the "sensor_stat" and "precondition_stat" tables (the statistics client utilities, over
//     the API's transport client), with what the streaming left in them.
//     A camera vsync sample shows its frame number, a SAR sample its state (near or far) and DIFF,
//     an infrared thermometer's its ambient and object temperature.
// The API's sample callback names a sensor by its type alone, so sensors of one type stream one
// after another, each in a round of its own. With --sensor it streams one sensor and prints every
// sample it receives, which is what a user debugging one chip wants.
//
//   orv-demo --dev-dir DIR --channel NAME [--depth N] [--seconds S] [--sensor TYPE[,PRIORITY]]
//
// A missing server or table is one line saying so, and the demo goes on; an error shows with its
// name and code. A start the co-processor refuses is the sensor's note: the client API's error
// lines about it are not repeated. Exit status 0 when a sensor streamed, 1 when the demo cannot
// connect or no sensor streamed, 2 for a bad argument.
#include <algorithm>
#include <atomic>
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
#include "compat/orv_compat.h"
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
#include "sensor/orv_sensor_types.h"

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
// A measured rate above or below the one asked by these factors is the chip's own: a chip's rates
// are steps apart, while a loaded host only slows delivery a little.
constexpr double kChipRateAbove = 1.1;
constexpr double kChipRateBelow = 0.7;
// The values of a sample shown in a table cell; the others are counted.
constexpr size_t kValuesShown = 3;
// No line the demo prints is wider: a wider table is folded, its first column repeated.
constexpr size_t kMaxWidth = 160;

using orv::kOrvErrNone;
using orv::OrvErr;
using orv::OrvSensorType;
using Clock = std::chrono::steady_clock;

// An error's name and code, "not ready (12)", as core/orv_err.h names them.
std::string ErrText(OrvErr err) {
  static const std::map<uint32_t, const char*> kNames = {
      {orv::kOrvErrNone, "no error"},         {orv::kOrvErrClient, "client API failure"},
      {orv::kOrvErrTooBig, "too big"},        {orv::kOrvErrPlatform, "platform failure"},
      {orv::kOrvErrMsg, "bad message"},       {orv::kOrvErrNoMem, "no memory"},
      {orv::kOrvErrNotFound, "not found"},    {orv::kOrvErrUnsupported, "unsupported"},
      {orv::kOrvErrInvalidArg, "invalid argument"}, {orv::kOrvErrCancelled, "cancelled"},
      {orv::kOrvErrNotAvailable, "not available"},  {orv::kOrvErrNotReady, "not ready"},
      {orv::kOrvErrPoolExhausted, "pool exhausted"}, {orv::kOrvErrIo, "I/O error"},
      {orv::kOrvErrInvalidData, "invalid data"},     {orv::kOrvErrTimeout, "timed out"},
      {orv::kOrvErrFull, "full"},             {orv::kOrvErrTooSmall, "too small"},
      {orv::kOrvErrExists, "exists"},         {orv::kOrvErrOutOfRange, "out of range"},
  };
  auto it = kNames.find(err);
  return std::string(it != kNames.end() ? it->second : "error") + " (" + std::to_string(err) + ")";
}

// The reporting mode a sensor of `type` is asked in: its own, for sensors that report a change
// or a single event.
orv::OrvSensorReportingMode ModeOf(OrvSensorType type) {
  switch (type) {
    case orv::kOrvSensorTypeMotionDetect:
    case orv::kOrvSensorTypeStationaryDetect:
    case orv::kOrvSensorTypeFreeFall:
      return orv::kOrvSensorReportingModeOneShot;
    case orv::kOrvSensorTypeHallSwitch:
    case orv::kOrvSensorTypeSarProximity:
    case orv::kOrvSensorTypeUltrasoundProximity:
    case orv::kOrvSensorTypeVoiceCallProximity:
    case orv::kOrvSensorTypeMotionState:
    case orv::kOrvSensorTypeHeadMotion:
      return orv::kOrvSensorReportingModeOnChange;
    default:
      return orv::kOrvSensorReportingModeContinuous;
  }
}

const char* ModeText(orv::OrvSensorReportingMode mode) {
  return mode == orv::kOrvSensorReportingModeOneShot   ? "one-shot"
         : mode == orv::kOrvSensorReportingModeOnChange ? "on-change"
                                                         : "continuous";
}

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

// The framework's log lines in this process, written to stderr as the platform writes them. While
// the demo starts a sensor, the client API's lines about a refused start are left out: the
// sensor's note says it, with the co-processor's error. Any thread.
class FrameworkLog {
 public:
  FrameworkLog() { orv::compat::SetLogSink(&Sink, this); }
  ~FrameworkLog() { orv::compat::SetLogSink(nullptr, nullptr); }
  FrameworkLog(const FrameworkLog&) = delete;
  FrameworkLog& operator=(const FrameworkLog&) = delete;

  void SetStarting(bool starting) { starting_.store(starting); }

 private:
  static void Sink(void* ctx, int prio, const char* tag, const char* text) {
    auto* self = static_cast<FrameworkLog*>(ctx);
    static constexpr const char* kRefusalLines[] = {"ORV_API: The co-processor refused to start sensor",
                                                    "No ORV message data.",
                                                    "ORV_API: Failed to parse start sampling response"};
    if (self->starting_.load()) {
      for (const char* line : kRefusalLines) {
        if (std::strncmp(text, line, std::strlen(line)) == 0) {
          return;
        }
      }
    }
    static const char kLetters[] = "??VDIWEFS";
    std::fprintf(stderr, "%c/%s: %s\n", prio >= 0 && prio <= 8 ? kLetters[prio] : '?', tag != nullptr ? tag : "", text);
  }

  std::atomic<bool> starting_{false};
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

// Values as a text, "0 0 9.807" with `format` "%.4g"; with `shown`, only the first `shown` of
// them, each after its label where `labels` has one, and the rest counted ("+13 values").
std::string Values(const std::vector<float>& values, const char* format = "%.4g", size_t shown = SIZE_MAX,
                   const std::vector<const char*>& labels = {}) {
  std::string text;
  for (size_t i = 0; i < values.size() && i < shown; ++i) {
    text += (text.empty() ? "" : " ") + std::string(i < labels.size() ? labels[i] + std::string(" ") : "") +
            Format(format, static_cast<double>(values[i]));
  }
  if (values.size() > shown) {
    text += " +" + std::to_string(values.size() - shown) + " values";
  }
  return text;
}

// The names of the first values of a sample of `type`.
std::vector<const char*> LabelsOf(OrvSensorType type) {
  switch (type) {
    case orv::kOrvSensorTypeAccelerometer:
    case orv::kOrvSensorTypeGyroscope:
    case orv::kOrvSensorTypeMagneticField:
    case orv::kOrvSensorTypeGravity:
    case orv::kOrvSensorTypeHeadMotionAcceleration:
      return {"x", "y", "z"};
    case orv::kOrvSensorTypeAmbientLight:
    case orv::kOrvSensorTypeRearLight:
      return {"lux"};
    case orv::kOrvSensorTypeProximity:
      return {"proximity"};
    case orv::kOrvSensorTypePressure:
      return {"hPa"};
    case orv::kOrvSensorTypePressureTemperature:
    case orv::kOrvSensorTypeMagnetometerTemperature:
    case orv::kOrvSensorTypeImuTemperature:
    case orv::kOrvSensorTypeLightChipTemperature:
      return {"C"};
    case orv::kOrvSensorTypeTouchSingleTap:
    case orv::kOrvSensorTypeTouchLongPress:
      return {"x", "y", "gesture"};
    default:
      return {};
  }
}

// A sample's values as a text: a camera vsync sample's frame number (its two values are the bit
// patterns of the number's low and high 32-bit words), a SAR sample's state and DIFF, an infrared
// thermometer's ambient and object temperature, a light and proximity fusion sample's distance,
// proximity value and lux; the numbers of any other sample.
// `all` prints every value, unlabelled, as an echoed sample shows.
std::string SampleText(OrvSensorType type, const std::vector<float>& values, const char* format = "%.4g",
                       bool all = false) {
  if (type == orv::kOrvSensorTypeCameraVsync && values.size() == 2) {
    uint32_t words[2];
    std::memcpy(words, values.data(), sizeof(words));
    return "frame " + std::to_string(static_cast<uint64_t>(words[1]) << 32 | words[0]);
  }
  if (type == orv::kOrvSensorTypeSarProximity && values.size() == 5) {
    return std::string(values[0] == 0.0f ? "near" : "far") + ", DIFF " + Format(format, static_cast<double>(values[3]));
  }
  if (type == orv::kOrvSensorTypeLightProximityFusionInfo && values.size() == 8) {
    return "distance " + Format(format, static_cast<double>(values[0])) + ", proximity " +
           Format(format, static_cast<double>(values[1])) + ", lux " + Format(format, static_cast<double>(values[3]));
  }
  if ((type == orv::kOrvSensorTypeInfraredTemperature || type == orv::kOrvSensorTypeInfraredTemperatureExtended) &&
      values.size() >= 2) {
    return "ambient " + Format(format, static_cast<double>(values[0])) + " C, object " +
           Format(format, static_cast<double>(values[1])) + " C";
  }
  if (all) {
    return Values(values, format);
  }
  const std::vector<const char*> labels = LabelsOf(type);
  return Values(values, format, labels.empty() ? kValuesShown : labels.size(), labels);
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
  // The table; one wider than kMaxWidth goes in blocks of the columns that fit, each block led by
  // the first column and set apart by an empty line.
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
    std::string text;
    for (size_t from = 1; from < columns_.size() || from == 1;) {
      std::vector<size_t> block = {0};
      size_t used = width[0];
      for (; from < columns_.size() && (block.size() == 1 || used + 2 + width[from] <= kMaxWidth); ++from) {
        block.push_back(from);
        used += 2 + width[from];
      }
      text += (text.empty() ? "" : "\n") + Block(block, width);
      if (columns_.size() == 1) {
        break;
      }
    }
    return text;
  }

 private:
  std::string Block(const std::vector<size_t>& columns, const std::vector<size_t>& width) const {
    std::vector<std::string> titles;
    for (const Column& c : columns_) {
      titles.push_back(c.title);
    }
    std::string text = Line(titles, columns, width);
    for (const std::vector<std::string>& row : rows_) {
      text += Line(row, columns, width);
    }
    return text;
  }

  std::string Line(const std::vector<std::string>& cells, const std::vector<size_t>& columns,
                   const std::vector<size_t>& width) const {
    std::string line;
    for (size_t i : columns) {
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
  // The reporting mode it is asked in, and its period.
  orv::OrvSensorReportingMode mode = orv::kOrvSensorReportingModeContinuous;
  unsigned long period_ns = 0;
  // The samples it delivered.
  uint64_t samples = 0;
  std::vector<float> first;
  std::vector<float> last;
  Clock::time_point first_at;
  Clock::time_point last_at;
  Clock::duration largest_gap{};
  // From just before its start to its stop's answer: no sample it delivered was taken outside it.
  Clock::duration asked_for{};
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
  static constexpr OrvSensorType kFlickerType = orv::kOrvSensorTypeFlicker;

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
      out_->Print(Format("%10.3f ms  ", Ms()) + (echo_text.empty() ? SampleText(type, v, "%.7g", true) : echo_text) + "\n");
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
  Demo(orv::OrvApi* api, Receiver* receiver, Out* out, FrameworkLog* log)
      : api_(api), receiver_(receiver), out_(out), log_(log) {}

  // The node at `path` with its properties on one line, then its children below it, down to
  // `depth` levels below the root; a node at the last level counts the nodes below it.
  void PrintRegistry(int depth) {
    OrvErr err = FindServer(&orv::kOrvRegistryServerUuid, &registry_);
    std::string text;
    if (err == kOrvErrNone) {
      err = Node("/", "/", 0, depth, &text);
    }
    if (err != kOrvErrNone) {
      out_->Print("registry: not available: " + ErrText(err) + "\n\n");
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
      // Read as comma-separated values and laid out here, so that a wide table folds.
      if (err == kOrvErrNone) {
        err = table->SetupOutputFormat(true, true);
      }
      if (err == kOrvErrNone) {
        err = table->GetTableHeaderStr(&text);
      }
      while (err == kOrvErrNone && table->HasNextTableRow()) {
        err = table->GetNextTableRowStr(&text);
      }
      delete table;
      out_->Print(err == kOrvErrNone ? std::string(name) + ":\n" + CsvTable(text.c_str()) + "\n"
                                     : std::string(name) + ": not available: " + ErrText(err) + "\n\n");
    }
  }

  // Comma-separated lines, the titles first, as a table: the first column text, the others numbers.
  static std::string CsvTable(const std::string& csv) {
    std::vector<std::vector<std::string>> lines;
    size_t at = 0;
    while (at < csv.size()) {
      size_t end = csv.find('\n', at);
      end = end == std::string::npos ? csv.size() : end;
      std::vector<std::string> cells;
      for (size_t c = at;;) {
        const size_t comma = csv.find(',', c);
        if (comma == std::string::npos || comma >= end) {
          cells.push_back(csv.substr(c, end - c));
          break;
        }
        cells.push_back(csv.substr(c, comma - c));
        c = comma + 1;
      }
      lines.push_back(std::move(cells));
      at = end + 1;
    }
    if (lines.empty()) {
      return "";
    }
    std::vector<TextTable::Column> columns;
    for (size_t i = 0; i < lines[0].size(); ++i) {
      columns.push_back({lines[0][i], i > 0});
    }
    TextTable table(std::move(columns));
    for (size_t i = 1; i < lines.size(); ++i) {
      table.Add(std::move(lines[i]));
    }
    return table.Text();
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
      out_->Print("sensors: not available: " + ErrText(err) + "\n\n");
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
    std::string heading = "streaming every sensor at 100 Hz (or its fastest rate) for " + Format("%g", seconds) + " s";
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
                     {"mode", false},
                     {"samples", true},
                     {"rate (Hz)", true},
                     {"over (s)", true},
                     {"largest gap (ms)", true},
                     {"", false}});
    TextTable values({{"type", true}, {"priority", true}, {"name", false}, {"first", false}, {"last", false}});
    int streamed = 0;
    Clock::duration longest_asked{};
    for (const Sensor& s : *sensors) {
      streamed += s.samples > 0 ? 1 : 0;
      longest_asked = std::max(longest_asked, s.asked_for);
      const bool timed = s.samples > 1;
      const double span = std::chrono::duration<double>(s.last_at - s.first_at).count();
      const double rate = timed && span > 0 ? static_cast<double>(s.samples - 1) / span : 0;
      std::string note = s.note;
      if (note.empty() && rate > 0 && s.mode == orv::kOrvSensorReportingModeContinuous && s.period_ns > 0 &&
          (rate * static_cast<double>(s.period_ns) / 1e9 > kChipRateAbove ||
           rate * static_cast<double>(s.period_ns) / 1e9 < kChipRateBelow)) {
        note = "chip rate";
      }
      table.Add({std::to_string(s.type), std::to_string(s.priority), s.name, s.samples > 0 || s.note.empty() ? ModeText(s.mode) : "",
                 std::to_string(s.samples), rate > 0 ? Format("%.1f", rate) : "-", timed ? Format("%.2f", span) : "-",
                 timed ? Format("%.1f", std::chrono::duration<double, std::milli>(s.largest_gap).count()) : "-",
                 note});
      values.Add({std::to_string(s.type), std::to_string(s.priority), s.name, SampleText(s.type, s.first),
                  SampleText(s.type, s.last)});
    }
    out_->Print(table.Text() +
                "\n(rate: the samples after the first over the span from the first to the last, \"over\"; \"chip rate\": not\n"
                "the rate asked but the chip's own; a sensor was asked for samples for at most " +
                Format("%.2f", std::chrono::duration<double>(longest_asked).count()) +
                " s,\nfrom its start to its stop's answer)\n\nfirst and last values:\n" + values.Text());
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
    text += "  " + std::to_string(s.data_events) + " data events, " +
            (s.captures > 0 ? std::to_string(s.captures) + " captures begun" : std::string("no capture marks")) + ", " +
            std::to_string(s.flicker_bytes) + " bytes\n";
    out_->Print(text);
  }

  // Streams one sensor for `seconds`, printing each sample; whether it delivered any.
  bool StreamOne(Sensor* sensor, double seconds) {
    PrintSensors({*sensor});
    if (!sensor->note.empty()) {
      return false;
    }
    out_->Print("streaming \"" + sensor->name + "\" (" + ModeText(ModeOf(sensor->type)) + ") for " +
                Format("%g", seconds) + " s:\n");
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
    std::vector<std::pair<Sensor*, Clock::time_point>> started;
    for (Sensor* s : round) {
      s->period_ns = std::max<unsigned long>(kPeriodNs, s->min_delay_ns);
      s->mode = ModeOf(s->type);
      log_->SetStarting(true);
      const Clock::time_point asked_at = Clock::now();
      OrvErr err = api_->StartSampling(s->type, s->period_ns, 0, s->mode, s->priority, kClientId, false);
      if (err != kOrvErrNone) {
        s->note = "did not start: " + ErrText(Refusal(*s, err));
      } else {
        started.emplace_back(s, asked_at);
      }
      log_->SetStarting(false);
    }
    if (!started.empty()) {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    for (auto& [s, asked_at] : started) {
      if (api_->StopSampling(s->type, s->priority) != kOrvErrNone) {
        s->note = "stopped by a reconnection";
      }
      s->asked_for = Clock::now() - asked_at;
    }
    const Clock::time_point give_up = Clock::now() + kMaxQuietWait;
    while (Clock::now() < give_up && Clock::now() - receiver_->LastSampleAt() < kQuietTime) {
      std::this_thread::sleep_for(kQuietTime / 5);
    }
    receiver_->Stream({}, false);
  }

  // The client API answers 2 for any start that failed; the framework's own answer says why (a
  // virtual sensor without its inputs: 12). A start the framework takes this time is stopped.
  OrvErr Refusal(const Sensor& s, OrvErr api_err) {
    orv::OrvStartSamplingReq req;
    req.SetHandle(s.handle);
    req.reporting_mode = s.mode;
    req.period_ns = static_cast<int64_t>(s.period_ns);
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
      sensor.note = "no description: " + ErrText(err);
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
    // Properties follow the name; those past the line's width go on lines of their own below it.
    std::string line = std::string(2 * level, ' ') + name;
    if (node->props() != nullptr) {
      size_t line_start = 0;
      for (const orv::OrvMsgRegistryProp* prop : *node->props()) {
        const std::string item = Text(prop->name()) + "=" + Text(prop->value());
        if (line.size() - line_start + 2 + item.size() > kMaxWidth && line.size() > line_start + 2 * level + name.size()) {
          line += "\n";
          line_start = line.size();
          line += std::string(2 * level + 2, ' ') + item;
        } else {
          line += "  " + item;
        }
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
  FrameworkLog* const log_;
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
  FrameworkLog log;
  Receiver receiver(&out);
  orv::OrvApi* api = nullptr;
  OrvErr err = orv::OrvApi::Create(&api, &receiver);
  if (err != kOrvErrNone) {
    std::fprintf(stderr, "orv-demo: cannot reach the framework on %s/%s: %s\n", options.dev_dir.c_str(),
                 options.channel.c_str(), ErrText(err).c_str());
    return 1;
  }
  int status = 1;
  {
    Demo demo(api, &receiver, &out, &log);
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
      std::vector<Sensor> sensors = demo.ListSensors();
      demo.PrintSensors(sensors);
      status = demo.StreamAll(&sensors, options.seconds) > 0 ? 0 : 1;
      out.Print("\nthe statistics after streaming:\n");
      demo.PrintTables();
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
  static const char* const kOptions[] = {"--dev-dir", "--channel", "--depth", "--seconds", "--sensor"};
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (std::find(std::begin(kOptions), std::end(kOptions), opt) == std::end(kOptions)) {
      return "unknown argument \"" + opt + "\"";
    }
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
