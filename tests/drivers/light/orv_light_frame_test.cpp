// The light drivers' shared frame: the filter of their prefix listeners and the listener, the
// factory-calibration mirror, the panel node and its validity, the gain ratios, the display
// listener outliving nothing it calls, the watchdog and the dump writer.
#include "drivers/light/orv_light_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bus/orv_disp_info_server_mgr.h"
#include "core/orv_work.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Place = OrvLightPathFilter::Place;
constexpr const char* kChildren[] = {"als", "prox"};

// Paths match by whole components. "/dev/tcs3720/10" begins with the text of this device's path
// and "alsx" with a child's name, yet both are rejected; so is anything deeper than a sensor
// child.
TEST(LightPathFilterTest, KeepsTheNodeItsSensorChildrenAndThePanelsAndNothingThatMerelyBeginsAlike) {
  OrvLightPathFilter filter;
  // Given with a trailing slash, which the filter does not keep: the path without it is classified
  // as the device itself.
  ASSERT_EQ(filter.Init("/dev/tcs3720/1/", kChildren, 2), kOrvErrNone);
  ASSERT_EQ(filter.SetPanel("boe"), kOrvErrNone);
  struct Case {
    const char* path;
    Place place;
    const char* child;
  } const cases[] = {
      {"/dev/tcs3720/1", Place::kBase, nullptr},
      {"/dev/tcs3720/1/als", Place::kChild, "als"},
      {"/dev/tcs3720/1/prox", Place::kChild, "prox"},
      {"/dev/tcs3720/1/boe", Place::kPanel, nullptr},
      {"/dev/tcs3720/1/boe/als", Place::kPanelChild, "als"},
      // Another device whose path begins with this one's, and what is not a sensor's child.
      {"/dev/tcs3720/10", Place::kNone, nullptr},
      {"/dev/tcs3720/10/als", Place::kNone, nullptr},
      {"/dev/tcs3720/1/alsx", Place::kNone, nullptr},
      {"/dev/tcs3720/1/als/deeper", Place::kNone, nullptr},
      {"/dev/tcs3720/1/other", Place::kNone, nullptr},
      {"/dev/tcs3720/1/boex", Place::kNone, nullptr},
      {"/dev/tcs3720/1/boe/other", Place::kNone, nullptr},
      {"/dev/tcs3720", Place::kNone, nullptr},
  };
  for (const Case& c : cases) {
    // Null for the places without a child name, where Classify() must not report one.
    const char* child = nullptr;
    EXPECT_EQ(filter.Classify(c.path, &child), c.place) << c.path;
    EXPECT_STREQ(child, c.child) << c.path;
    // Accepts() has to agree with Classify(), since the listener's filtering and the later sorting
    // of an event by place rest on the same rule.
    EXPECT_EQ(filter.Accepts(c.path), c.place != Place::kNone) << c.path;
  }
  // Without a panel its node is nobody's.
  ASSERT_EQ(filter.SetPanel(""), kOrvErrNone);
  // An empty name takes the former panel away, so the path that was kPanel above is now refused.
  EXPECT_EQ(filter.Classify("/dev/tcs3720/1/boe"), Place::kNone);
  // The array holds two names, so too large a count has to be refused before the names are read.
  EXPECT_EQ(filter.Init("/x", kChildren, OrvLightPathFilter::kMaxChildren + 1), kOrvErrTooBig);
}

// A property, where set, gives the ratio: 2.5 for red at code 9. Codes 5, 0 and 13 need no
// property and follow 2^(10 - code): 32, 1024 and 0.125. Code 10 is the reference, 1. An unset
// ratio comes back as -1, which a caller must not multiply by.
TEST(LightGainRatiosTest, TheRatioAReadingUsesAndOneLineForEachUnsetOne) {
  refcount::reffed_ptr<OrvRegistryNode> node;
  ASSERT_EQ(OrvRegistryNode::Create("als", &node), kOrvErrNone);
  ASSERT_EQ(node->SetProp("clear_gain6_ratio", "16", false), kOrvErrNone);
  ASSERT_EQ(node->SetProp("red_gain9_ratio", "2.5", false), kOrvErrNone);
  OrvLightGainRatios ratios;
  {
    test::LogCapture log;
    // Absent ones, the last one too, are skipped.
    ASSERT_EQ(ratios.Read(node.get(), nullptr, "X: "), kOrvErrNone);
    EXPECT_TRUE(log.Contains("X: clear_gain6_ratio: 16.000000"));
    // Two properties are set, so two lines: the absent ones are passed over silently.
    EXPECT_EQ(log.Lines().size(), 2u);
  }
  using Ch = OrvLightGainRatios::Channel;
  struct Case {
    Ch channel;
    uint8_t code;
    float ratio;
  } const cases[] = {
      {Ch::kRed, 10, 1.0f},      {Ch::kRed, 9, 2.5f},         {Ch::kClear, 6, 16.0f},
      {Ch::kClear, 5, 32.0f},    {Ch::kClear, 0, 1024.0f},    {Ch::kClear, 13, 0.125f},
      {Ch::kBlue, 12, -1.0f},  // unset
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ratios.Ratio(c.channel, c.code, "X: "), c.ratio) << int{c.channel} << " " << int{c.code};
  }
  test::LogCapture log;
  EXPECT_EQ(ratios.Ratio(Ch::kBlue, 12, "X: "), -1.0f);
  // Asked twice on purpose: the second call returns -1 again but must not add a line, or each
  // reading with an unset ratio would fill the log.
  EXPECT_EQ(ratios.Ratio(Ch::kGreen, 7, "X: "), -1.0f);
  EXPECT_EQ(ratios.Ratio(Ch::kGreen, 7, "X: "), -1.0f);
  // The blue one was reported already; the green one once.
  EXPECT_EQ(log.CountContaining("X: Gain ratio "), 1);
  EXPECT_EQ(log.CountContaining("green_gain7_ratio is not set"), 1);
  // One name at a time; a bad one ends the reading with its error.
  ASSERT_EQ(node->SetProp("green_gain7_ratio", "0.75", false), kOrvErrNone);
  ASSERT_EQ(node->SetProp("blue_gain8_ratio", "nope", false), kOrvErrNone);
  // Reading by name touches that property alone, so the bad blue value set just above does no harm
  // until the full read below meets it.
  EXPECT_EQ(ratios.Read(node.get(), "green_gain7_ratio", "X: "), kOrvErrNone);
  EXPECT_EQ(ratios.Ratio(Ch::kGreen, 7, "X: "), 0.75f);
  EXPECT_EQ(ratios.Read(node.get(), nullptr, "X: "), kOrvErrInvalidData);
  EXPECT_TRUE(log.Contains("X: Bad \"blue_gain8_ratio\" als property. (15)"));
  // The indexes asked for here fit 4 * (gain - 6) plus the channel's place, red 1 and blue 3: blue
  // at gain 12 is 4 * 6 + 3 = 27. NameOf() is the way back.
  EXPECT_EQ(OrvLightGainRatios::IndexOf("blue_gain12_ratio"), 27);
  EXPECT_EQ(OrvLightGainRatios::IndexOf("red_gain6_ratio"), 1);
  // A name without a channel is not a ratio property; -1 keeps it apart from the valid index 0.
  EXPECT_EQ(OrvLightGainRatios::IndexOf("gain6_ratio"), -1);
  EXPECT_STREQ(OrvLightGainRatios::NameOf(27), "blue_gain12_ratio");
}

// Serials compare exactly, case included. A null or empty serial on either side means no
// comparison, so two empty ones are not equal.
TEST(LightSerialCheckTest, TheRuleByOriginalityAndHowTheSerialsCompare) {
  using C = OrvLightSerialCheck;
  using V = OrvLightFacCalValidity;
  struct Case {
    const char* current;
    const char* factory;
    C::Match match;
  } const compares[] = {
      {"A1", "A1", C::Match::kEqual}, {"A1", "B2", C::Match::kDiffer}, {"A1", "a1", C::Match::kDiffer},
      {"A1", nullptr, C::Match::kNone}, {nullptr, "A1", C::Match::kNone}, {"", "", C::Match::kNone},
      {"A1", "", C::Match::kNone},
  };
  for (const Case& c : compares) {
    EXPECT_EQ(C::Compare(c.current, c.factory), c.match) << (c.current ? c.current : "-") << " "
                                                          << (c.factory ? c.factory : "-");
  }
  // Rows: not original, original, unknown; columns: no comparison, equal, differing.
  const V rule[3][3] = {
      {V::kInvalid, V::kInvalid, V::kInvalid},
      {V::kValid, V::kValid, V::kValid},
      {V::kValid, V::kValid, V::kInvalid},
  };
  // A known originality decides alone, whatever the serials say. When it is unknown, 2, only
  // differing serials make the calibration invalid. The cast below relies on the order of Match:
  // none, equal, differing.
  for (uint32_t original = 0; original < 3; original++) {
    for (uint8_t m = 0; m < 3; m++) {
      EXPECT_EQ(C::Rule(original, static_cast<C::Match>(m)), rule[original][m]) << original << " " << int{m};
    }
  }
}

// The first line takes 38 characters with its newline, which leaves one for the "l" of the next
// and one for the terminating zero. The third line finds no room and adds nothing.
TEST(LightDumpWriterTest, LinesGoInWhileThereIsRoomAndTheLastIsCut) {
  char buf[40];
  OrvLightDumpWriter dump(buf, sizeof(buf));
  dump.Int("configured_start_delay_nsec", 1000000);
  dump.Float("lux_scale", 0.25);
  dump.Text("panel_name", "never");
  EXPECT_EQ(std::string(buf), "configured_start_delay_nsec = 1000000\nl");
  // The terminating zero is not counted as used.
  EXPECT_EQ(dump.used(), sizeof(buf) - 1);
  test::LogCapture log;
  dump.Finish("X: ");
  EXPECT_TRUE(log.Contains("X: Dumped state, used 39/40 bytes."));
  // Without a buffer the size of 10 is ignored and writing does nothing.
  OrvLightDumpWriter none(nullptr, 10);
  none.Int("a", 1);
  EXPECT_EQ(none.used(), 0u);
}

// With the library up: the listener, the factory-calibration node, the panel, the display
// listener and the watchdog.
class LightFrameTest : public test::SensorTest {
 protected:
  void SetUp() override {
    SensorTest::SetUp();
    LoadScript("+/\nloaded=1\n");
    WaitStartupDone();
    ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("light frame", kOrvHeapMain, nullptr, &worker_), kOrvErrNone);
  }
  void TearDown() override {
    // The worker is stopped and released while the library is still up, before the base class
    // takes it down.
    worker_->Stop();
    worker_ = nullptr;
    SensorTest::TearDown();
  }
  // Everything posted to the worker so far has run.
  void Drain() {
    refcount::reffed_ptr<OrvWorker> def;
    ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&def), kOrvErrNone);
    // The default worker goes first: what runs there may post to worker_, and in the other order
    // such a post could still be waiting when Drain() returns.
    ASSERT_TRUE(test::RunOnWorker(def.get(), [] {}));
    ASSERT_TRUE(test::RunOnWorker(worker_.get(), [] {}));
  }

  refcount::reffed_ptr<OrvThreadWorker> worker_;
};

TEST_F(LightFrameTest, TheListenerHearsOnlyItsDevicesPlacesUntilItStops) {
  // The nodes exist before the listener does, so the script below brings it property changes and
  // not new nodes.
  LoadScript("+/dev/x/1/als\n+/dev/x/10/als\n+/dev/x/1/other\n");
  // Filled on worker_ and read by the test, hence the mutex. It is declared before the listener
  // and so outlives it.
  struct Heard {
    std::mutex mutex;
    std::vector<std::string> paths;
  } heard;
  OrvLightListener listener;
  ASSERT_EQ(listener.filter().Init("/dev/x/1", kChildren, 2), kOrvErrNone);
  ASSERT_EQ(listener.Listen(
                0x8,
                [](void* ctx, OrvRegistryEvent* event) {
                  auto* h = static_cast<Heard*>(ctx);
                  std::lock_guard<std::mutex> lock(h->mutex);
                  h->paths.push_back(std::string(event->path()) + " " + event->prop());
                },
                &heard, worker_.get()),
            kOrvErrNone);
  // One change in each of four places. The device's own node and its "als" child are heard;
  // "/dev/x/10" and "other" are filtered out.
  LoadScript("+/dev/x/1/als\na=1\n+/dev/x/10/als\nb=1\n+/dev/x/1/other\nc=1\n+/dev/x/1\nd=1\n");
  Drain();
  {
    std::lock_guard<std::mutex> lock(heard.mutex);
    EXPECT_EQ(heard.paths, (std::vector<std::string>{"/dev/x/1/als a", "/dev/x/1 d"}));
  }
  listener.Stop();
  // The same node was heard before, so the count staying at 2 is due to Stop() and not to the
  // filter.
  LoadScript("+/dev/x/1\ne=1\n");
  Drain();
  std::lock_guard<std::mutex> lock(heard.mutex);
  EXPECT_EQ(heard.paths.size(), 2u);
}

TEST_F(LightFrameTest, TheFactoryMirrorIsLookedUpUntilItIsThere) {
  LoadScript("+/dev/tcs3720/3\n");
  OrvLightFacCalNode fac;
  // The mirror's path is the device's own path below "/fac_cal".
  ASSERT_EQ(fac.BuildPath(Node("/dev/tcs3720/3").get(), "X: "), kOrvErrNone);
  EXPECT_STREQ(fac.path(), "/fac_cal/dev/tcs3720/3");
  {
    test::LogCapture log;
    // Not found is a state to try again from: the node pointer stays null and a later Update() on
    // the same object succeeds.
    EXPECT_EQ(fac.Update("X: "), kOrvErrNotFound);
    EXPECT_TRUE(log.Contains("X: Fac_cal registry path /fac_cal/dev/tcs3720/3 not found yet."));
    EXPECT_EQ(fac.node(), nullptr);
  }
  // The script names the "als" child alone; the node that is looked up is its parent, which comes
  // into being with it.
  LoadScript("+/fac_cal/dev/tcs3720/3/als\n");
  test::LogCapture log;
  EXPECT_EQ(fac.Update("X: "), kOrvErrNone);
  EXPECT_TRUE(log.Contains("X: Found /fac_cal/dev/tcs3720/3."));
  ASSERT_NE(fac.node(), nullptr);
  // Once found the node is kept, so another call succeeds without a second "Found" line.
  EXPECT_EQ(fac.Update("X: "), kOrvErrNone);
  EXPECT_EQ(log.CountContaining("Found"), 1);
}

// A missing node, name or originality is no error and leaves its part unset. A false originality
// makes the calibration invalid, except with is_fac_cal, where the same 0 gives a valid one. An
// originality that is no number is the one case that returns an error.
TEST_F(LightFrameTest, ThePanelsNameAndTheValidityOfTheFactoryCalibration) {
  using V = OrvLightFacCalValidity;
  struct Case {
    const char* props;  // of /dev/display_info/<n>; null: no node
    bool is_fac_cal;
    OrvErr err;
    V validity;
    const char* name;
    const char* line;
  } const cases[] = {
      {nullptr, false, kOrvErrNone, V::kUnset, "", "X: Cannot find /dev/display_info/%d (err:7)"},
      {"panel_name=boe\npanel_is_original=1\n", false, kOrvErrNone, V::kValid, "boe", "X: Panel name is boe"},
      {"panel_name=boe\npanel_is_original=0\n", false, kOrvErrNone, V::kInvalid, "boe",
       "X: fac_cal_data_is_valid_ is 0"},
      {"panel_is_original=0\n", true, kOrvErrNone, V::kValid, "", "X: No 'panel_name' property found."},
      {"panel_name=csot\n", false, kOrvErrNone, V::kUnset, "csot", "X: No 'panel_is_original' property found."},
      {"panel_is_original=yes\n", false, kOrvErrInvalidData, V::kUnset, "",
       "X: Failed to read 'panel_is_original' (15)"},
  };
  uint8_t id = 0;
  for (const Case& c : cases) {
    // Each case has a display id of its own, so nothing set for an earlier one is read; for the
    // first id no node is made.
    id++;
    if (c.props != nullptr) {
      LoadScript(("+/dev/display_info/" + std::to_string(id) + "\n" + c.props).c_str());
    }
    OrvLightPanel panel;
    test::LogCapture log;
    EXPECT_EQ(panel.Read(id, c.is_fac_cal, "X: "), c.err) << c.line;
    EXPECT_EQ(panel.validity, c.validity) << c.line;
    EXPECT_EQ(panel.named(), c.name[0] != '\0') << c.line;
    EXPECT_STREQ(panel.named() ? panel.name.text() : "", c.name) << c.line;
    char line[80];
    // The case's line is the format. The first one takes the id; the others have no conversion,
    // and the extra argument is ignored.
    std::snprintf(line, sizeof(line), c.line, id);
    EXPECT_TRUE(log.Contains(line)) << line;
  }
}

// Reads the two nodes and then applies the rule of the test above. An originality of 7 counts as
// not original, while one that cannot be parsed stays unknown, so there the equal serials S1
// decide for valid.
TEST_F(LightFrameTest, TheSerialCheckReadsThePanelAndTheFactorySerialAndDecidesWithItsLines) {
  using V = OrvLightFacCalValidity;
  struct Case {
    const char* panel;    // properties of the panel node
    const char* factory;  // properties of the factory "als" child
    OrvErr original_err;  // of reading "panel_is_original" when present
    V validity;
    const char* warning;  // null: none
  } const cases[] = {
      {"panel_serial=S1\npanel_is_original=1\n", "panel_serial=S2\n", kOrvErrNone, V::kValid,
       "X: Panel is original but serial(cur:S1, fac:S2) don't match."},
      {"panel_serial=S1\npanel_is_original=0\n", "panel_serial=S1\n", kOrvErrNone, V::kInvalid,
       "X: Panel is not original but serial(S1) match."},
      {"panel_is_original=0\n", "panel_serial=S1\n", kOrvErrNone, V::kInvalid, nullptr},
      {"panel_serial=S1\n", "lux_scale=1\n", kOrvErrNone, V::kValid, nullptr},
      {"panel_serial=S1\n", "panel_serial=S2\n", kOrvErrNone, V::kInvalid, nullptr},
      {"panel_serial=S1\npanel_is_original=7\n", "panel_serial=S1\n", kOrvErrNone, V::kInvalid,
       "X: Panel is not original but serial(S1) match."},
      {"panel_serial=S1\npanel_is_original=x\n", "panel_serial=S1\n", kOrvErrInvalidData, V::kValid, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    n++;
    const std::string panel = "/serial/panel" + std::to_string(n);
    const std::string factory = "/serial/fac" + std::to_string(n);
    // Fresh nodes for each case: a serial left from the one before would turn a missing property
    // into a comparison.
    LoadScript(("+" + panel + "\n" + c.panel + "+" + factory + "\n" + c.factory).c_str());
    refcount::reffed_ptr<OrvRegistryNode> panel_node = Node(panel.c_str());
    refcount::reffed_ptr<OrvRegistryNode> factory_node = Node(factory.c_str());
    OrvLightSerialCheck check;
    test::LogCapture log;
    const bool has_serial = std::strstr(c.panel, "panel_serial") != nullptr;
    const bool has_original = std::strstr(c.panel, "panel_is_original") != nullptr;
    EXPECT_EQ(check.ReadPanelSerial(panel_node.get(), "X: "), has_serial ? kOrvErrNone : kOrvErrNotFound) << n;
    EXPECT_EQ(check.ReadPanelIsOriginal(panel_node.get(), "X: "), has_original ? c.original_err : kOrvErrNotFound)
        << n;
    if (!has_original) {
      EXPECT_TRUE(log.Contains("X: No 'panel_is_original' property found.")) << n;
    }
    // A factory node without a serial is accepted, unlike a panel node without one, which gives
    // not found above. The case with only lux_scale therefore ends without a comparison and is
    // valid.
    EXPECT_EQ(check.ReadFactorySerial(factory_node.get(), "X: "), kOrvErrNone) << n;
    EXPECT_EQ(check.Decide("X: "), c.validity) << n;
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.Contains(c.warning)) << n;
    } else {
      // The warnings tell of an originality and serials that contradict each other. With the
      // originality unknown there is no contradiction, so S1 against S2 is invalid without such a
      // line.
      EXPECT_EQ(log.CountContaining("serial("), 0) << n;
    }
    EXPECT_TRUE(log.Contains(c.validity == V::kValid ? "X: Fac_cal data is valid." : "X: Fac_cal data is invalid."))
        << n;
  }
}

TEST_F(LightFrameTest, ADisplayEventPostedBeforeStopCallsNothing) {
  struct Seen {
    // Written on the worker and read by the test's thread, so both are atomic.
    std::atomic<int> calls{0};
    std::atomic<uint32_t> brightness{0};
  } seen;
  OrvLightDisplayListener listener;
  auto cb = [](void* ctx, const OrvDispInfoContent& content) {
    auto* s = static_cast<Seen*>(ctx);
    s->brightness = content.brightness;
    // Counted after the brightness is stored, so whoever sees the new count also sees its
    // brightness.
    s->calls++;
  };
  ASSERT_EQ(listener.Start(worker_.get(), cb, &seen), kOrvErrNone);
  refcount::reffed_ptr<OrvEventType> type = OrvDispInfoServerMgr::disp_info_server_->display_event_type();
  OrvDispInfoContent content{};
  content.brightness = 7;
  ASSERT_EQ(OrvDispEvent::DispatchDispEvent(type.get(), content), kOrvErrNone);
  Drain();
  EXPECT_EQ(seen.calls.load(), 1);
  EXPECT_EQ(seen.brightness.load(), 7u);
  // The worker is busy while the next event is posted to it, and the listener stops there before
  // the posted call runs.
  ASSERT_TRUE(test::RunOnWorker(worker_.get(), [&] {
    content.brightness = 8;
    ASSERT_EQ(OrvDispEvent::DispatchDispEvent(type.get(), content), kOrvErrNone);
    listener.Stop();
  }));
  // Gives the queued call its turn; without this the count could still be 1 merely because nothing
  // had run yet.
  Drain();
  EXPECT_EQ(seen.calls.load(), 1);
  // Stopping a stopped listener must do no harm.
  listener.Stop();
}

TEST_F(LightFrameTest, TheWatchdogArmsRestartsAndCancelsOnceOrTwice) {
  OrvLightWatchdog watchdog;
  // There is nothing to restart before the first Start(), which is an error and does not arm the
  // watchdog.
  EXPECT_EQ(watchdog.Restart(), kOrvErrNotAvailable);
  std::atomic<int> fired{0};
  // The callback gets the counter through its context pointer, as a lambda with captures would not
  // convert to a plain function pointer.
  ASSERT_EQ(watchdog.Start(worker_.get(), [](void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }, &fired),
            kOrvErrNone);
  EXPECT_TRUE(watchdog.armed());
  EXPECT_EQ(watchdog.Restart(), kOrvErrNone);
  watchdog.Cancel();
  // The second call finds nothing armed and must leave it so; callers need not check armed()
  // before they cancel.
  watchdog.Cancel();
  EXPECT_FALSE(watchdog.armed());
  EXPECT_EQ(fired.load(), 0);
}

}  // namespace
}  // namespace orv
