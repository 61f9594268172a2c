// The light drivers' readers of a node's delay pair, a sensor child's property table (required or
// with nothing required), a live table's change and the per-panel node with its sensor children.
#include "drivers/light/orv_light_panel_props.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

refcount::reffed_ptr<OrvRegistryNode> Node(const char* name,
                                           std::initializer_list<std::pair<const char*, const char*>> props) {
  refcount::reffed_ptr<OrvRegistryNode> node;
  EXPECT_EQ(OrvRegistryNode::Create(name, &node), kOrvErrNone);
  for (const auto& [key, value] : props) {
    EXPECT_EQ(node->SetProp(key, value, false), kOrvErrNone);
  }
  return node;
}

TEST(LightDelayPairTest, EachNodeGivesWhatItHoldsAndABadValueIsLoggedWithItsName) {
  struct Case {
    const char* hs;  // null: absent
    const char* ns;
    OrvErr result;
    bool read_hs, read_ns;
    uint32_t hs_ns, ns_ns;  // after the read, starting from 1 and 2
    const char* line;       // null: no line
  } const cases[] = {
      {"1000", "2000", kOrvErrNone, true, true, 1000, 2000, nullptr},
      {"0x10", nullptr, kOrvErrNotFound, true, false, 16, 2, nullptr},
      {nullptr, "300", kOrvErrNone, false, true, 1, 300, nullptr},
      {nullptr, nullptr, kOrvErrNotFound, false, false, 1, 2, nullptr},
      // A bad first value ends the reading; a bad second one is returned after the first stays.
      {"fast", "300", kOrvErrInvalidData, false, false, 1, 2, "X: Bad \"sync_delay_ns\" property. (15)"},
      {"5", "-1", kOrvErrInvalidData, true, false, 5, 2, "X: Bad \"sync_delay_2_ns\" property. (15)"},
  };
  for (const Case& c : cases) {
    refcount::reffed_ptr<OrvRegistryNode> node = Node("n", {});
    if (c.hs != nullptr) {
      ASSERT_EQ(node->SetProp("sync_delay_ns", c.hs, false), kOrvErrNone);
    }
    if (c.ns != nullptr) {
      ASSERT_EQ(node->SetProp("sync_delay_2_ns", c.ns, false), kOrvErrNone);
    }
    OrvLightDelayPair pair;
    pair.high_speed_ns = 1;
    pair.normal_speed_ns = 2;
    test::LogCapture log;
    EXPECT_EQ(pair.Read(node.get(), "sync_delay_ns", "sync_delay_2_ns", "X: "), c.result) << c.hs << " " << c.ns;
    EXPECT_EQ(pair.read_high_speed, c.read_hs);
    EXPECT_EQ(pair.read_normal_speed, c.read_ns);
    EXPECT_EQ(pair.high_speed_ns, c.hs_ns);
    EXPECT_EQ(pair.normal_speed_ns, c.ns_ns);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << c.line;
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

struct ProxValues {
  float vcsel_ma = -1.0f;
  uint8_t filter_len = 0;
  uint16_t pulse_count = 0;
  uint32_t sync = 0;
  int16_t offset = 0;
  float limit = 1.0f;
  uint8_t quiet = 0;
};

TEST(LightPropsTest, RequiredWhereTheTableSaysSoAndNothingRequiredOnAPanel) {
  ProxValues v;
  const OrvLightProp props[] = {
      {"vcsel_ma", &v.vcsel_ma, true},
      {"filter_len", &v.filter_len, true},
      {"pulse_count", &v.pulse_count, true},
      {"sync", &v.sync, false},
      {"offset", &v.offset, false},
      {"limit", &v.limit, false, OrvLightProp::Log::kEquals},
      {"quiet", &v.quiet, false, OrvLightProp::Log::kNone},
  };
  // Everything present: stored, logged in its format, and flagged.
  refcount::reffed_ptr<OrvRegistryNode> full = Node("prox", {{"vcsel_ma", "5.5"},
                                                             {"filter_len", "0x3"},
                                                             {"pulse_count", "16"},
                                                             {"sync", "70000"},
                                                             {"offset", "-12"},
                                                             {"limit", "2"},
                                                             {"quiet", "1"}});
  {
    test::LogCapture log;
    uint64_t read = 0;
    ASSERT_EQ(OrvReadLightProps(full.get(), "prox", props, true, &read, "X: "), kOrvErrNone);
    EXPECT_EQ(read, 0x7Fu);
    EXPECT_EQ(v.vcsel_ma, 5.5f);
    EXPECT_EQ(v.filter_len, 3);
    EXPECT_EQ(v.pulse_count, 16);
    EXPECT_EQ(v.sync, 70000u);
    EXPECT_EQ(v.offset, -12);
    EXPECT_EQ(v.limit, 2.0f);
    EXPECT_EQ(v.quiet, 1);
    for (const char* line : {"X: vcsel_ma: 5.500000", "X: filter_len: 3", "X: pulse_count: 16", "X: sync: 70000",
                             "X: offset: -12", "X: limit = 2.000000"}) {
      EXPECT_TRUE(log.Contains(line)) << line;
    }
    EXPECT_EQ(log.Lines().size(), 6u);
  }
  // A panel's table with only one value: nothing else is required, the rest stays.
  refcount::reffed_ptr<OrvRegistryNode> panel = Node("prox", {{"pulse_count", "8"}});
  uint64_t read = 0;
  ASSERT_EQ(OrvReadLightProps(panel.get(), "prox", props, false, &read, "X: "), kOrvErrNone);
  EXPECT_EQ(read, 0x4u);
  EXPECT_EQ(v.pulse_count, 8);
  EXPECT_EQ(v.vcsel_ma, 5.5f);
  // The same node where the table is required: the first missing required one fails with its name.
  {
    test::LogCapture log;
    EXPECT_EQ(OrvReadLightProps(panel.get(), "prox", props, true, &read, "X: "), kOrvErrNotFound);
    EXPECT_TRUE(log.Contains("X: Bad \"vcsel_ma\" prox property. (7)"));
    EXPECT_EQ(read, 0u);
  }
  // A bad value fails either way, after the ones before it were stored; out of range too.
  for (bool required : {true, false}) {
    refcount::reffed_ptr<OrvRegistryNode> bad = Node("als", {{"vcsel_ma", "7"}, {"filter_len", "300"}});
    test::LogCapture log;
    EXPECT_EQ(OrvReadLightProps(bad.get(), "als", props, required, &read, "X: "), kOrvErrTooBig);
    EXPECT_TRUE(log.Contains("X: Bad \"filter_len\" als property. (3)"));
    EXPECT_EQ(read, 0x1u);
    EXPECT_EQ(v.vcsel_ma, 7.0f);
    EXPECT_EQ(v.filter_len, 3);
  }
}

// A device's live table: what each change does is its row's writer, after the reader stored the
// value in the row's place (or left it, where the value is missing or does not parse).
struct LiveOwner {
  uint8_t gain[2] = {1, 1};
  float scale = 1.0f;
  int16_t offset = 0;
  float lux = 5.0f;
  uint8_t mode = 5;
  uint32_t level = 0;  // what the "level" writer took from its change
  std::string calls;   // one "<name>:<err>:<arg>" a writer call
  static void Note(LiveOwner& o, OrvLightPropChange& c) {
    o.calls += std::string(c.name) + ":" + std::to_string(static_cast<int>(c.err)) + ":" + std::to_string(c.arg) + " ";
  }
  static void TakeLevel(LiveOwner& o, OrvLightPropChange& c) {
    o.level = c.value<uint32_t>();
    Note(o, c);
  }
};

TEST(LightLivePropsTest, AChangeReachesItsRowsPlaceAndWriterAndNothingElse) {
  using Row = OrvLightLiveProp<LiveOwner>;
  LiveOwner o;
  const Row rows[] = {
      {"gain0", &o.gain[0], &LiveOwner::Note, Row::kDeviceNodeOnly, 0},
      {"gain1", &o.gain[1], &LiveOwner::Note, Row::kDeviceNodeOnly, 1},
      {"offset", &o.offset, &LiveOwner::Note},
      {"trigger", Row::kPresence, &LiveOwner::Note},
      {"level", Row::kU16, &LiveOwner::TakeLevel, Row::kOnValue},
      {"quiet", &o.offset, &LiveOwner::Note, Row::kOnValue},
      Row::Statistic("scale", &o.scale),
      Row::Cleared("lux", &o.lux, -1.0f),
      Row::Cleared("mode", &o.mode, uint8_t{0}, Row::Clear::kOnRemoval, Row::kOnValueOrRemoval, &LiveOwner::Note),
  };
  struct Case {
    const char* prop;
    const char* value;  // null: the property is not there (a removal)
    bool from_fac_cal;
    bool found;
    const char* calls;
    uint8_t gain0, gain1;
    int16_t offset;
    float scale;
    float lux = 5.0f;
    uint8_t mode = 5;
    uint32_t level = 0;
  } const cases[] = {
      // Like rows share a writer; each value goes to its own row's place.
      {"gain1", "7", false, true, "gain1:0:1 ", 1, 7, 0, 1.0f},
      {"gain0", "0x3", false, true, "gain0:0:0 ", 3, 1, 0, 1.0f},
      // Out of range for the place, or not a number: the writer hears the error, the place stays.
      {"gain0", "300", false, true, "gain0:3:0 ", 1, 1, 0, 1.0f},
      {"offset", "near", false, true, "offset:15:0 ", 1, 1, 0, 1.0f},
      {"offset", "-5", false, true, "offset:0:0 ", 1, 1, -5, 1.0f},
      // A removal is kOrvErrNotFound, the place untouched.
      {"offset", nullptr, false, true, "offset:7:0 ", 1, 1, 0, 1.0f},
      // A row without a place only tells whether the property is there.
      {"trigger", "whatever", false, true, "trigger:0:0 ", 1, 1, 0, 1.0f},
      {"trigger", nullptr, false, true, "trigger:7:0 ", 1, 1, 0, 1.0f},
      // A device-node row heard on the factory node does nothing; another row hears both.
      {"gain0", "9", true, true, "", 1, 1, 0, 1.0f},
      {"offset", "4", true, true, "offset:0:0 ", 1, 1, 4, 1.0f},
      // A row with a type and no place: the value comes with the change, checked for its type.
      {"level", "0x20", false, true, "level:0:0 ", 1, 1, 0, 1.0f, 5.0f, 5, 32},
      {"level", "70000", false, true, "", 1, 1, 0, 1.0f, 5.0f, 5, 0},
      // A writer that runs for a value only.
      {"quiet", "3", false, true, "quiet:0:0 ", 1, 1, 3, 1.0f},
      {"quiet", "loud", false, true, "", 1, 1, 0, 1.0f},
      {"quiet", nullptr, false, true, "", 1, 1, 0, 1.0f},
      // A statistics row is stored, with no writer.
      {"scale", "2.5", false, true, "", 1, 1, 0, 2.5f},
      // A cleared row: its cleared value on a removal; a bad value leaves the place. A writer that
      // runs for a value or a removal hears no bad value.
      {"lux", "2", false, true, "", 1, 1, 0, 1.0f, 2.0f},
      {"lux", nullptr, false, true, "", 1, 1, 0, 1.0f, -1.0f},
      {"lux", "dark", false, true, "", 1, 1, 0, 1.0f, 5.0f},
      {"mode", "dark", false, true, "", 1, 1, 0, 1.0f, 5.0f, 5},
      {"mode", nullptr, false, true, "mode:7:0 ", 1, 1, 0, 1.0f, 5.0f, 0},
      {"mode", "3", false, true, "mode:0:0 ", 1, 1, 0, 1.0f, 5.0f, 3},
      // A name without a row: nothing read, nothing called.
      {"gain2", "5", false, false, "", 1, 1, 0, 1.0f},
      {"gain", "5", false, false, "", 1, 1, 0, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prop) + "=" + (c.value != nullptr ? c.value : "(removed)"));
    o = LiveOwner{};
    refcount::reffed_ptr<OrvRegistryNode> node = Node("als", {});
    if (c.value != nullptr) {
      ASSERT_EQ(node->SetProp(c.prop, c.value, false), kOrvErrNone);
    }
    OrvLightPropChange change{node.get(), c.prop, c.from_fac_cal};
    EXPECT_EQ(OrvApplyLightProp(o, rows, &change), c.found);
    EXPECT_EQ(o.calls, c.calls);
    EXPECT_EQ(o.gain[0], c.gain0);
    EXPECT_EQ(o.gain[1], c.gain1);
    EXPECT_EQ(o.offset, c.offset);
    EXPECT_EQ(o.scale, c.scale);
    EXPECT_EQ(o.lux, c.lux);
    EXPECT_EQ(o.mode, c.mode);
    EXPECT_EQ(o.level, c.level);
  }
}

TEST(LightLivePropsTest, ALuxScaleFromTheDeviceNodeYieldsToTheFactorysAndABadOneIsLogged) {
  refcount::reffed_ptr<OrvRegistryNode> fac_cal = Node("0", {});
  refcount::reffed_ptr<OrvRegistryNode> fac_als = Node("als", {{"lux_scale", "3"}});
  ASSERT_EQ(fac_cal->AddChild(fac_als.get()), kOrvErrNone);
  refcount::reffed_ptr<OrvRegistryNode> bare_fac_cal = Node("0", {});
  const char* const kRefused = "X: Don't allow device registry changes to override lux_scale.";
  const char* const kWrite = "X: sensor_cal write lux_scale: 2.000000";
  const char* const kBad = "X: Failed to get lux_scale value. (15)";
  const char* const kRemoved = "X: Failed to get lux_scale value. (7)";
  struct Case {
    const char* value;
    bool from_fac_cal;
    const OrvRegistryNode* fac_cal;  // the factory node held, or null
    bool device_line;
    bool taken;
    float scale;       // from 1
    const char* line;  // null: none of the four lines
  } const cases[] = {
      {"2", false, nullptr, true, true, 2.0f, kWrite},
      {"2", false, bare_fac_cal.get(), true, true, 2.0f, kWrite},
      {"2", false, fac_cal.get(), true, false, 1.0f, kRefused},
      {"2", true, fac_cal.get(), true, true, 2.0f, kWrite},
      {"2", false, nullptr, false, true, 2.0f, nullptr},
      {"2", true, nullptr, false, true, 2.0f, kWrite},
      {"dim", false, nullptr, true, false, 1.0f, kBad},
      {nullptr, true, nullptr, true, false, 1.0f, kRemoved},
  };
  const OrvLightProp row{"lux_scale", OrvLightProp::Type::kF32};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value != nullptr ? c.value : "(removed)") + (c.from_fac_cal ? " factory" : " device"));
    refcount::reffed_ptr<OrvRegistryNode> als = Node("als", {});
    if (c.value != nullptr) {
      ASSERT_EQ(als->SetProp("lux_scale", c.value, false), kOrvErrNone);
    }
    OrvLightPropChange change{als.get(), "lux_scale", c.from_fac_cal};
    OrvReadLightPropChange(row, &change);
    float scale = 1.0f;
    test::LogCapture log;
    EXPECT_EQ(OrvTakeLightLuxScale(change, c.fac_cal, c.device_line, &scale, "X: "), c.taken);
    EXPECT_EQ(scale, c.scale);
    for (const char* line : {kRefused, kWrite, kBad, kRemoved}) {
      EXPECT_EQ(log.Contains(line), c.line == line) << line;
    }
  }
}

TEST(LightPanelNodeTest, APanelAndItsSensorChildrenMayEachBeMissing) {
  refcount::reffed_ptr<OrvRegistryNode> device = Node("0", {});
  refcount::reffed_ptr<OrvRegistryNode> panel = Node("boe", {});
  refcount::reffed_ptr<OrvRegistryNode> prox = Node("prox", {});
  ASSERT_EQ(panel->AddChild(prox.get()), kOrvErrNone);
  ASSERT_EQ(device->AddChild(panel.get()), kOrvErrNone);

  OrvLightPanelNode node;
  {
    test::LogCapture log;
    ASSERT_EQ(node.Find(device.get(), "csot", "X: "), kOrvErrNone);
    EXPECT_FALSE(node.found());
    EXPECT_TRUE(log.Contains("X: No node found for 'csot' panel name."));
  }
  ASSERT_EQ(node.Find(device.get(), "boe", "X: "), kOrvErrNone);
  ASSERT_TRUE(node.found());
  EXPECT_EQ(node.node(), panel.get());
  refcount::reffed_ptr<OrvRegistryNode> child;
  ASSERT_EQ(node.Prox(&child, "X: "), kOrvErrNone);
  EXPECT_EQ(child.get(), prox.get());
  test::LogCapture log;
  ASSERT_EQ(node.Als(&child, "X: "), kOrvErrNone);
  EXPECT_EQ(child.get(), nullptr);
  EXPECT_TRUE(log.Contains("X: No als node found for the 2nd source panel."));
  // A panel without "prox" says so in its own words.
  refcount::reffed_ptr<OrvRegistryNode> bare = Node("bare", {});
  ASSERT_EQ(device->AddChild(bare.get()), kOrvErrNone);
  ASSERT_EQ(node.Find(device.get(), "bare", "X: "), kOrvErrNone);
  ASSERT_EQ(node.Prox(&child, "X: "), kOrvErrNone);
  EXPECT_EQ(child.get(), nullptr);
  EXPECT_TRUE(log.Contains("X: No prox node found for the 2nd source panel"));
}

}  // namespace
}  // namespace orv
