// The orv-demo program, a process of its own, against orv-sim-host on every board and against the
// scripted stand-in co-processor: what it lists and streams, and what it makes of a co-processor
// without statistics.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sensor/orv_sensor_types.h"
#include "tests/sim/orv_sim_board_names.h"
#include "tests/support/orv_fake_channel_peer.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr char kChannel[] = "orv_demo";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The rows of the table below the line that starts with `heading`, each split into its cells
// (columns stand two or more spaces apart, an empty cell shows as "-"), the title row first.
// Empty when there is none.
std::vector<std::vector<std::string>> Table(const std::string& out, const std::string& heading) {
  std::vector<std::vector<std::string>> rows;
  size_t at = out.find("\n" + heading);
  if (at == std::string::npos) return rows;
  at = out.find('\n', at + 1);
  const std::regex gap(" {2,}");
  while (at != std::string::npos && at + 1 < out.size() && out[at + 1] != '\n') {
    const size_t end = out.find('\n', at + 1);
    std::string line = out.substr(at + 1, end - at - 1);
    line.erase(0, line.find_first_not_of(' '));
    rows.emplace_back(std::sregex_token_iterator(line.begin(), line.end(), gap, -1), std::sregex_token_iterator());
    at = end;
  }
  return rows;
}

// A table's rows as {title: cell} maps.
std::vector<std::map<std::string, std::string>> Rows(const std::string& out, const std::string& heading) {
  std::vector<std::vector<std::string>> table = Table(out, heading);
  std::vector<std::map<std::string, std::string>> rows;
  for (size_t i = 1; i < table.size(); i++) {
    std::map<std::string, std::string> row;
    for (size_t c = 0; c < table[i].size() && c < table[0].size(); c++) row[table[0][c]] = table[i][c];
    // A cell past the titles is the unnamed note column.
    if (table[i].size() > table[0].size()) row["note"] = table[i].back();
    rows.push_back(row);
  }
  return rows;
}

class DemoTest : public ::testing::Test {
 protected:
  // Runs the demo on the test's channels with `args` to its end: its wait status.
  int RunDemo(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--dev-dir", dev_.path(), "--channel", kChannel});
    test::ChildProcess demo(ORV_DEMO, args);
    const int status = demo.Finish();
    out_ = demo.out_text();
    err_ = demo.err_text();
    return status;
  }
  static bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

  test::TempDir dev_;
  std::string out_;
  std::string err_;
};

class DemoOnBoardTest : public DemoTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // The gesture sensors' types.
  static constexpr unsigned long kSingleTap = 34;
  static constexpr unsigned long kLongPress = 55;
  // The types whose values the demo shows as what they mean: a frame number, an infrared
  // thermometer's temperatures, a SAR state (which the sensor reports when it changes: at least
  // the one sample each start gives).
  static constexpr unsigned long kCameraVsync = 11;
  static constexpr unsigned long kInfrared = 56;
  static constexpr unsigned long kSar = 57;
  static constexpr unsigned long kExtendedInfrared = 67;
  static constexpr unsigned long kAlspFusionInfo = 74;
};

// Sensors the demo asks in their own reporting mode, on-change or one-shot (motion detect,
// stationary detect, free fall, the motion state, which reports its state at each start and then
// each change, the hall switch and the proximity services): on a board lying still they need not
// stream.
bool ReportsEventsOnly(const std::map<std::string, std::string>& streamed) {
  return streamed.count("mode") != 0 && (streamed.at("mode") == "on-change" || streamed.at("mode") == "one-shot");
}

// Virtual sensors whose inputs a board lacks: listed, with their start refused.
struct Refusal {
  const char* board;
  const char* sensor;
  const char* note;
};
const Refusal kRefusals[] = {
    // No acceleration of type 23 for the head motion inputs.
    {"example", "Head Motion Sensor", "did not start: not ready (12)"},
    // It follows head motion, which cannot start there.
    {"example", "FIR Proximity Sensor", "did not start: not ready (12)"},
};
const Refusal* RefusalOf(const std::string& board, const std::string& sensor) {
  for (const Refusal& r : kRefusals) {
    if (board == r.board && sensor == r.sensor) return &r;
  }
  return nullptr;
}

// Sensors that sample at their chip's own rate, below the demo's 100 Hz: the fewest samples they
// deliver in the demo's second.
struct OwnRate {
  const char* board;
  const char* sensor;
  unsigned long min_samples;
};
const OwnRate kOwnRates[] = {
    // One a spectral measurement: an exposure of 80 ms and the poll's margin, about 11 a second.
    {"example", "VD6282 Spectral Sensor", 5},
    {"example", "VD6282 Rear Light Sensor", 5},
    // The chip's temperature: a reading at most every 250 ms, about 4 a second.
    {"light", "TMD3719 Temperature", 3},
    // The fusion information at its minimum delay of 250 ms: about 4 a second.
    {"light", "ALSP Fusion Info", 3},
};
unsigned long MinSamplesOf(const std::string& board, const std::string& sensor) {
  for (const OwnRate& r : kOwnRates) {
    if (board == r.board && sensor == r.sensor) return r.min_samples;
  }
  return 11;
}

// The most a continuous sensor may deliver: 1.2 times the rate asked, or than its chip's own rate
// where the chip runs faster, as below; each says why.
struct RateBound {
  const char* board;
  const char* sensor;
  double max_hz;
  const char* reason;
};
const RateBound kRateBounds[] = {
    // The chip's own rate: its fastest output setting, 118 Hz, serves the 100 Hz asked.
    {"example", "ICP20100 Pressure Sensor", 1.2 * 118, "chip rate"},
    {"example", "ICP20100 Temperature", 1.2 * 118, "chip rate"},
    // The TCS3410 measures on the sample times its registry sets, whatever the rate asked: a lux
    // and a colour temperature every two light steps of 25 ms, 20 Hz. Its flicker sensor sends the
    // flicker bytes as each drain of the chip's FIFO brings them, a data event per 50 bytes of a
    // stream of 7200 samples a second.
    {"light", "TCS3410 Ambient Light", 1.2 * 20, "chip rate"},
    {"light", "TCS3410 Color", 1.2 * 20, "chip rate"},
    {"light", "TCS3410 Flicker", 1.2 * 270, "chip rate"},
};
const RateBound* RateBoundOf(const std::string& board, const std::string& sensor) {
  for (const RateBound& r : kRateBounds) {
    if (board == r.board && sensor == r.sensor) return &r;
  }
  return nullptr;
}

// Every sensor of the board is reachable through the API and streams, but those refused and
// those that report only events.
TEST_P(DemoOnBoardTest, ListsAndStreamsEverySensorOfTheBoard) {
  test::SimHostProcess host(ORV_SIM_HOST, {"--dev-dir", dev_.path(), "--channel", kChannel, "--board", GetParam()});
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  const int status = RunDemo();
  EXPECT_TRUE(ExitedWith(status, 0)) << status << "\n" << out_ << err_;
  EXPECT_EQ(out_.rfind("registry (to depth 2", 0), 0u) << out_;
  EXPECT_NE(out_.find("\nsensor_stat:\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("\nprecondition_stat:\n"), std::string::npos) << out_;
  // The tables come after the streaming: what it left in them.
  EXPECT_GT(out_.find("\nsensor_stat:\n"), out_.find("\nfirst and last values:\n")) << out_;
  for (const std::string& line : Lines(out_)) EXPECT_LE(line.size(), 160u) << line;
  EXPECT_EQ(err_.find("E/"), std::string::npos) << err_;
  const auto sensors = Rows(out_, "sensors:");
  auto streamed = Rows(out_, "streaming every sensor");
  const auto values = Rows(out_, "first and last values:");
  ASSERT_FALSE(sensors.empty()) << out_;
  ASSERT_EQ(streamed.size(), sensors.size()) << out_;
  ASSERT_EQ(values.size(), sensors.size()) << out_;
  const std::string asked_mark = "asked for samples for at most ";
  const size_t asked_at = out_.find(asked_mark);
  ASSERT_NE(asked_at, std::string::npos) << out_;
  const double asked_for_s = std::stod(out_.substr(asked_at + asked_mark.size()));
  for (size_t i = 0; i < sensors.size(); i++) {
    SCOPED_TRACE(sensors[i].at("name"));
    EXPECT_EQ(sensors[i].count("note"), 0u) << sensors[i].at("note");
    EXPECT_EQ(streamed[i].at("name"), sensors[i].at("name"));
    EXPECT_EQ(values[i].at("name"), sensors[i].at("name"));
    streamed[i]["first"] = values[i].at("first");
    streamed[i]["last"] = values[i].at("last");
    if (const Refusal* refused = RefusalOf(GetParam(), sensors[i].at("name"))) {
      EXPECT_EQ(streamed[i].at("samples"), "0");
      EXPECT_EQ(streamed[i].count("note") ? streamed[i].at("note") : "", refused->note);
      continue;
    }
    const unsigned long type = std::stoul(sensors[i].at("type"));
    if (type == kSingleTap || type == kLongPress) {
      // One sample per gesture the board's touch controller plays, its third value the gesture.
      EXPECT_GE(std::stoul(streamed[i].at("samples")), 1u);
      const std::string& first = streamed[i].at("first");
      const size_t at = first.find("gesture ");
      ASSERT_NE(at, std::string::npos) << first;
      EXPECT_EQ(first.substr(at + 8, 1), type == kSingleTap ? "2" : "3") << first;
    } else if (type == kSar) {
      EXPECT_GE(std::stoul(streamed[i].at("samples")), 1u);
      EXPECT_TRUE(streamed[i].at("first").rfind("near, DIFF ", 0) == 0 || streamed[i].at("first").rfind("far, DIFF ", 0) == 0)
          << streamed[i].at("first");
    } else if (!ReportsEventsOnly(streamed[i])) {
      EXPECT_GE(std::stoul(streamed[i].at("samples")), MinSamplesOf(GetParam(), sensors[i].at("name")));
    }
    if (!ReportsEventsOnly(streamed[i]) && streamed[i].at("rate (Hz)") != "-") {
      // Asked at 100 Hz, or the sensor's fastest rate where that is slower. The bound is on the
      // count over the time the sensor was asked for samples, not on the rate shown (measured from
      // arrivals, which a loaded host bunches): the samples after the first fit in that time.
      const double asked_hz = 1000.0 / std::max(10.0, std::stod(sensors[i].at("min delay (ms)")));
      const RateBound* bound = RateBoundOf(GetParam(), sensors[i].at("name"));
      EXPECT_LE(std::stod(streamed[i].at("samples")) - 1,
                (bound != nullptr ? bound->max_hz : 1.2 * asked_hz) * asked_for_s)
          << (bound != nullptr ? bound->reason : "asked " + std::to_string(asked_hz) + " Hz") << ", over "
          << asked_for_s << " s";
    }
    // "chip rate" marks a rate that is not the one asked.
    EXPECT_TRUE(streamed[i].count("note") == 0 || streamed[i].at("note") == "chip rate") << streamed[i].at("note");
    if (type == kCameraVsync) {
      // Frame numbers from 1, one for each pulse since the start (the API may skip samples).
      EXPECT_EQ(streamed[i].at("first"), "frame 1");
      ASSERT_EQ(streamed[i].at("last").rfind("frame ", 0), 0u) << streamed[i].at("last");
      EXPECT_GE(std::stoul(streamed[i].at("last").substr(6)), std::stoul(streamed[i].at("samples")));
    } else if (type == kInfrared || type == kExtendedInfrared) {
      EXPECT_EQ(streamed[i].at("first").rfind("ambient ", 0), 0u) << streamed[i].at("first");
    } else if (type == kAlspFusionInfo) {
      EXPECT_EQ(streamed[i].at("last").rfind("distance ", 0), 0u) << streamed[i].at("last");
      EXPECT_NE(streamed[i].at("last").find(", lux "), std::string::npos) << streamed[i].at("last");
    }
  }
  host.Signal(SIGTERM);
  const int host_status = host.Finish();
  EXPECT_TRUE(ExitedWith(host_status, 0)) << host_status << host.err_text();
}

INSTANTIATE_TEST_SUITE_P(Boards, DemoOnBoardTest, ::testing::ValuesIn(test::SimBoardNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A bad argument is named as what it is, with the usage, and nothing is tried.
TEST_F(DemoTest, RefusesABadArgumentWithTheUsage) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--bogus"}, "orv-demo: unknown argument \"--bogus\"; usage: orv-demo"},
      {{"--bogus", "1"}, "orv-demo: unknown argument \"--bogus\"; usage: orv-demo"},
      {{"--depth"}, "orv-demo: missing value for --depth; usage: orv-demo"},
      {{"--depth", "65"}, "orv-demo: --depth takes a number from 0 to 64; usage: orv-demo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    EXPECT_TRUE(ExitedWith(RunDemo(c.args), 2)) << err_;
    EXPECT_EQ(err_.rfind(c.says, 0), 0u) << err_;
    EXPECT_EQ(out_, "");
  }
}

// A co-processor without a statistics server, with two sensors of one type told apart by priority
// and a third whose type and priority are another's.
class DemoFakePeerTest : public DemoTest {
 protected:
  void SetUp() override {
    copro_.sensors = {{10, kOrvSensorTypeCounter, 0},
                      {11, kOrvSensorTypeAmbientLight, 0},
                      {12, kOrvSensorTypeAmbientLight, 1},
                      {13, kOrvSensorTypeCounter, 0}};
    peer_ = std::make_unique<test::FakeChannelPeer>(dev_.path(), kChannel, copro_.script());
    ASSERT_TRUE(peer_->listening());
    streamer_ = std::make_unique<test::FakeSampleStreamer>(peer_.get(), &copro_, std::chrono::milliseconds(5));
  }
  void TearDown() override {
    streamer_.reset();
    peer_.reset();
  }

  test::FakeCoprocessor copro_;
  std::unique_ptr<test::FakeChannelPeer> peer_;
  std::unique_ptr<test::FakeSampleStreamer> streamer_;
};

TEST_F(DemoFakePeerTest, MissingTablesAreOneLineEachAndEveryReachableSensorStreams) {
  const int status = RunDemo({"--seconds", "0.3"});
  EXPECT_TRUE(ExitedWith(status, 0)) << status << "\n" << out_ << err_;
  EXPECT_NE(out_.find("\nsensor_stat: not available: not found (7)\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("\nprecondition_stat: not available: not found (7)\n"), std::string::npos) << out_;
  const auto sensors = Rows(out_, "sensors:");
  ASSERT_EQ(sensors.size(), 4u) << out_;
  const auto streamed = Rows(out_, "streaming every sensor");
  ASSERT_EQ(streamed.size(), 4u) << out_;
  EXPECT_NE(out_.find(", in 2 rounds"), std::string::npos) << out_;
  // In type and priority order: both light sensors, then the counter and its shadow.
  std::vector<std::string> order;
  for (size_t i = 0; i < 4; i++) order.push_back(streamed[i].at("type") + ":" + streamed[i].at("priority"));
  EXPECT_EQ(order, (std::vector<std::string>{"9:0", "9:1", "35:0", "35:0"}));
  for (const auto& row : streamed) {
    SCOPED_TRACE(row.at("type") + ":" + row.at("priority"));
    // The stand-in streams faster than asked: its rate is marked as the chip's.
    const bool reachable = row.count("note") == 0 || row.at("note") == "chip rate";
    if (reachable) {
      EXPECT_GT(std::stoul(row.at("samples")), 5u);
    } else {
      EXPECT_EQ(row.at("samples"), "0");
      EXPECT_EQ(row.at("note"), "not reachable: another sensor has its type and priority");
    }
  }
  EXPECT_EQ(std::count_if(streamed.begin(), streamed.end(),
                          [](const auto& r) { return r.count("note") == 0 || r.at("note") == "chip rate"; }),
            3);
}

TEST_F(DemoFakePeerTest, OneSensorPrintsEachOfItsSamplesAndNoOther) {
  const int status = RunDemo({"--sensor", "9,1", "--seconds", "0.3"});
  EXPECT_TRUE(ExitedWith(status, 0)) << status << "\n" << out_ << err_;
  EXPECT_EQ(out_.find("registry"), std::string::npos) << out_;
  // "  12.345 ms  <value>": the n-th sample of handle 12 is 12000 + n.
  const std::regex sample(R"(^ *[0-9.]+ ms  ([0-9]+)$)");
  size_t samples = 0;
  size_t at = 0;
  while (at < out_.size()) {
    const size_t end = out_.find('\n', at);
    const std::string line = out_.substr(at, end - at);
    std::smatch m;
    if (std::regex_match(line, m, sample)) {
      EXPECT_EQ(std::stoul(m[1]) / 1000, 12u) << line;
      samples++;
    }
    at = end == std::string::npos ? out_.size() : end + 1;
  }
  EXPECT_GT(samples, 5u) << out_;
  EXPECT_NE(out_.find(std::to_string(samples) + " samples, "), std::string::npos) << out_;

  EXPECT_TRUE(ExitedWith(RunDemo({"--sensor", "7", "--seconds", "0.1"}), 1)) << out_;
  EXPECT_NE(out_.find("no sensor of type 7 and priority 0"), std::string::npos) << out_;
}

}  // namespace
}  // namespace orv
