// A driver's reads of its registry node, with its own lines for what is missing or bad, and the
// listener on one device's node.
#include "drivers/common/orv_driver_props.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/orv_work.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Reads one registry node with good, malformed, oversized and empty values through OrvDriverProps
// and checks the error code, the output left behind and the caller's log line. The fixture loads
// that node before each of its tests. The path test checks on plain strings which paths lie within
// a node, and the listener test expects the same rule of live registry events. Those events are
// recorded on a worker, so the test waits for it before reading them.
class DriverPropsTest : public test::SensorTest {
 protected:
  void SetUp() override {
    SensorTest::SetUp();
    // The first three values spell one number: 0x39 is 3*16+9 and 071 is 7*8+1, both 57. The value
    // of big is 2 to the 32nd, one more than 32 unsigned bits hold, and 70000 is past the 65535 of
    // a 16-bit word.
    LoadScript(
        "+/dev/p/0\nhex=0x39\noct=071\ndec=57\nneg=-3\nbig=4294967296\nword=70000\nbad=12z\nfloat=1.5\n"
        "name=i2c5\nempty=\nlist=1 0x10 -2 010\nlong_list=1 2 3 4 5\nbad_list=1 two 3\nfloats=0.5 1.5 2.5\n");
  }
};

TEST_F(DriverPropsTest, RequiredAndOptionalValuesInAnyBaseWithTheDriversLine) {
  OrvDriverProps props(Node("/dev/p/0").get());
  struct Case {
    const char* name;
    OrvErr err;
    int value;
  } const ints[] = {
      {"hex", kOrvErrNone, 57},       {"oct", kOrvErrNone, 57},         {"dec", kOrvErrNone, 57},
      {"neg", kOrvErrNone, -3},       {"bad", kOrvErrInvalidData, 111}, {"missing", kOrvErrNotFound, 111},
      {"big", kOrvErrInvalidData, 111},
  };
  for (const Case& c : ints) {
    test::LogCapture log;
    // A failed read must leave the output alone, so the failing rows expect this 111 back.
    int value = 111;
    EXPECT_EQ(props.Get(c.name, &value, "Failed to get FOO. (%d)"), c.err) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
    // The driver's line, with the error.
    EXPECT_EQ(log.Count("Failed to get FOO. (" + std::to_string(c.err) + ")"), c.err == kOrvErrNone ? 0 : 1) << c.name;
    // Matching the text without its number catches an extra line with a different error, which the
    // count above would miss.
    EXPECT_EQ(log.CountContaining("Failed to get FOO."), c.err == kOrvErrNone ? 0 : 1) << c.name;
  }
  test::LogCapture log;
  unsigned short word = 0;
  EXPECT_EQ(props.Get("word", &word, "Failed to get the word."), kOrvErrTooBig);
  EXPECT_TRUE(log.Contains("Failed to get the word."));
  // Optional: missing takes the fallback silently; present or bad as required.
  uint32_t u = 0;
  EXPECT_EQ(props.Get("missing", &u, 7u, "never"), kOrvErrNone);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(props.Get("hex", &u, 7u, "never"), kOrvErrNone);
  EXPECT_EQ(u, 57u);
  // The fallback stands in for a missing value, not for a malformed one, and a null line is
  // accepted even when the read fails.
  EXPECT_EQ(props.Get("bad", &u, 7u, nullptr), kOrvErrInvalidData);
  float f = 0;
  EXPECT_EQ(props.Get("float", &f, "x"), kOrvErrNone);
  EXPECT_EQ(f, 1.5f);
  EXPECT_FALSE(log.Contains("never"));

  OrvRegistryPropValue text;
  EXPECT_EQ(props.GetText("name", &text, "no name"), kOrvErrNone);
  EXPECT_STREQ(text.text(), "i2c5");
  EXPECT_EQ(props.GetText("empty", &text, "no empty name"), kOrvErrNotFound);
  EXPECT_EQ(props.GetText("nothing", &text, "no name at all"), kOrvErrNotFound);
  EXPECT_TRUE(log.Contains("no empty name"));
  EXPECT_TRUE(log.Contains("no name at all"));
}

TEST_F(DriverPropsTest, IntegerListsOfAnyLengthUpToTheirRoom) {
  OrvDriverProps props(Node("/dev/p/0").get());
  struct Case {
    const char* name;
    size_t max;
    OrvErr err;
    std::vector<int32_t> values;
  } const cases[] = {
      {"list", 8, kOrvErrNone, {1, 16, -2, 8}},
      {"list", 4, kOrvErrNone, {1, 16, -2, 8}},
      {"long_list", 4, kOrvErrTooBig, {1, 2, 3, 4}},
      {"bad_list", 8, kOrvErrInvalidData, {1}},
      {"big", 8, kOrvErrInvalidData, {}},
      {"empty", 8, kOrvErrNone, {}},
      {"missing", 8, kOrvErrNotFound, {}},
  };
  for (const Case& c : cases) {
    int32_t out[8] = {};
    size_t count = 99;
    test::LogCapture log;
    EXPECT_EQ(props.GetIntList(c.name, out, c.max, &count, "Bad list. (%d)"), c.err) << c.name;
    // Values read before a failure stay and are counted: "1 two 3" yields 1, and five values with
    // room for four yield the first four. In the good list 0x10 is 16 and 010 is octal 8.
    EXPECT_EQ(std::vector<int32_t>(out, out + count), c.values) << c.name;
    EXPECT_EQ(log.Count("Bad list. (" + std::to_string(c.err) + ")"), c.err == kOrvErrNone ? 0 : 1) << c.name;
  }
  float floats[3] = {};
  EXPECT_EQ(props.GetFloats("floats", floats, 3, nullptr), kOrvErrNone);
  EXPECT_EQ(floats[2], 2.5f);
}

TEST(DriverNodePathTest, ANodeHoldsItselfAndWhatLiesBelowItOnly) {
  struct Case {
    const char* path;
    const char* node;
    bool below;
  } const cases[] = {
      {"/dev/x/1", "/dev/x/1", true},   {"/dev/x/1/accel", "/dev/x/1", true}, {"/dev/x/10", "/dev/x/1", false},
      {"/dev/x/1a/b", "/dev/x/1", false}, {"/dev/x", "/dev/x/1", false},    {"/dev/x/1", "/", true},
      {"/dev/x/1", "/dev/x/1/", true},
  };
  // A shared text prefix is not enough: "/dev/x/10" starts with "/dev/x/1", but the next character
  // is a 0 where a child would have a slash.
  for (const Case& c : cases) {
    EXPECT_EQ(OrvPathIsNodeOrBelow(c.path, c.node), c.below) << c.path << " in " << c.node;
  }
}

// A listener on "/dev/x/1" heard "/dev/x/10" too (the registry matches paths as text): the
// listener keeps the node's own events and those below it.
TEST_F(DriverPropsTest, ADeviceNodeListenerHearsItsNodeAndItsChildrenOnly) {
  LoadScript("+/dev/x/1\n+/dev/x/10\n");
  // The callback fills this on the worker while the test thread reads it, hence the mutex.
  // Declared before the listener, it is destroyed after it.
  struct Heard {
    std::mutex mutex;
    std::vector<std::string> paths;
  } heard;
  refcount::reffed_ptr<OrvWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&worker), kOrvErrNone);
  OrvNodeListener listener;
  ASSERT_EQ(listener.Listen(
                Node("/dev/x/1").get(), (1u << OrvRegistryEvent::kNodeAdded) | (1u << OrvRegistryEvent::kPropChanged),
                [](void* ctx, OrvRegistryEvent* event) {
                  auto* h = static_cast<Heard*>(ctx);
                  std::lock_guard<std::mutex> lock(h->mutex);
                  h->paths.push_back(event->path());
                },
                &heard, worker.get()),
            kOrvErrNone);
  // In order: gain on 10 is ignored, gain on 1 is heard, the new 10/accel is ignored, the new
  // 1/accel is heard and name on 1 is heard, which gives the three paths expected below.
  LoadScript("+/dev/x/10\ngain=2\n+/dev/x/1\ngain=3\n+/dev/x/10/accel\n+/dev/x/1/accel\n+/dev/x/1\nname=a\n");
  // The empty task queues behind the callbacks already posted, so once it has run the list is
  // complete.
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  {
    std::lock_guard<std::mutex> lock(heard.mutex);
    EXPECT_EQ(heard.paths, (std::vector<std::string>{"/dev/x/1", "/dev/x/1/accel", "/dev/x/1"}));
  }
  listener.Stop();
  LoadScript("+/dev/x/1\ngain=4\n");
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  std::lock_guard<std::mutex> lock(heard.mutex);
  EXPECT_EQ(heard.paths.size(), 3u);
}

}  // namespace
}  // namespace orv
