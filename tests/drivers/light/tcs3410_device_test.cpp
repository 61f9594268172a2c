// The tcs3410 driver beyond the generic driver test, against its chip model filled by the tests:
// lux and colour temperature from the two light steps, the automatic gain, the on-change rule,
// draining the FIFO into flicker data events (chunks, the end of a capture, faults), the events a
// late, a mid-capture and a busy client get, the parameter-access answers, the registry's
// settings and live changes, the chip's identity and configuration, and the sample-timer drain
// where no interrupt is delivered.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "drivers/light/tcs3410_device.h"
#include "msg/orv_fbb.h"
#include "sim/orv_sim_tcs3410.h"
#include "tests/drivers/light/tcs3410_test_env.h"
#include "tests/drivers/orv_driver_fixture.h"

namespace orv {
namespace {

using test::kMs;
using tcs3410::AmbientLightSensor;
using tcs3410::ColorSensor;
using tcs3410::FlickerSensor;
using Props = test::DeviceProps;

// kFifo belongs in Drain's first status argument, kLight in the second and kEnd in the third.
// Since the chip has a separate register for each, a bit passed in the wrong place would announce
// something else.
constexpr uint8_t kFifo = OrvSimTcs3410::kStatusFifo;
constexpr uint8_t kLight = OrvSimTcs3410::kStatus2Light;
constexpr uint8_t kEnd = OrvSimTcs3410::kStatus5End;
constexpr char kPath[] = "/dev/tcs3410/0";

// Flicker bytes that are not an end marker.
std::vector<uint8_t> FlickerBytes(size_t n, uint8_t seed = 1) {
  // The top bit is set in every byte and the low seven bits count up from the seed, wrapping after
  // 0x7F. With n = 20 and seed = 9 the bytes run from 0x89 to 0x9C, so a test can tell them from a
  // run that began at seed 1.
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; i++) bytes[i] = static_cast<uint8_t>(0x80 | ((seed + i) & 0x7F));
  return bytes;
}

// Joins the parts in the order given. An empty part adds nothing, which lets EndCapture({}) push
// just the marker and the light block.
std::vector<uint8_t> Cat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class Tcs3410Test : public test::DriverTest {
 protected:
  // chip_ is already built when this body hands out its address. The device itself comes later,
  // from AddDevice, because the driver's probe reads the chip's identity and needs the chip on the
  // bus by then.
  Tcs3410Test() : DriverTest({{&tcs3410::Tcs3410DeviceMgr::Init, &tcs3410::Tcs3410DeviceMgr::Deinit}}) {
    AddI2cChip("i2c5", 0x29, &chip_);
    ConnectLine(&chip_, kFirstLine);
  }
  void TearDown() override {
    // A client's reporters go with its connection.
    for (auto& c : clients_) c->SetIsConnected(false);
    // The references go before the base class tears the driver down. Pointers that Client()
    // returned are not to be used after this.
    clients_.clear();
    DriverTest::TearDown();
  }

  // The device at kPath with the tests' settings, `changes` applied ("" removes a property).
  void AddDevice(const Props& changes = {}, const char* path = kPath) {
    // The outer key of `changes` names the node: "" is the device itself, while "als", "color" and
    // "flicker" are the nodes below it. The inner map holds that node's properties, so {{"als",
    // {{"gain", "14"}}}} replaces one setting and keeps the others.
    AddChild(path, test::DeviceScript(path, test::ChangedProps(test::Tcs3410Props(), changes)));
  }
  // Puts `bytes` in the FIFO, interrupts with the status bits and returns once the driver has
  // cleared them, which it does last.
  void Drain(const std::vector<uint8_t>& bytes, uint8_t status, uint8_t status2, uint8_t status5) {
    // The bytes go in before the interrupt, so the driver finds them when it reads the status.
    // Because the status is cleared last, register writes and the FIFO level can be checked right
    // after this returns. Arrival at a client is a separate step that the tests wait for. A failed
    // assertion here leaves this helper, not the test that called it.
    chip_.PushFifo(bytes);
    chip_.Interrupt(status, status2, status5);
    ASSERT_TRUE(test::WaitUntil([&] { return chip_.StatusClear(); }));
  }
  // A light measurement: the step 0 block, then the step 1 block, each in an interrupt of its own.
  void Measure(uint32_t clear, uint32_t red, uint32_t green, uint32_t blue, uint8_t gain = 10,
               uint8_t saturation = 0) {
    // Step 0 carries clear, red and blue, step 1 carries clear and green, so lux needs both
    // blocks. The gain code travels in the block, which lets a test report a gain other than the
    // one in the chip's registers. Saturation is set on step 1 alone.
    Drain(OrvSimTcs3410::LightBlock(0, clear, red, blue, gain), 0, kLight, kEnd);
    Drain(OrvSimTcs3410::LightBlock(1, clear, green, 0, gain, saturation), 0, kLight, kEnd);
  }
  // Ends the capture in the FIFO: its last bytes, the marker and a light block.
  void EndCapture(const std::vector<uint8_t>& last, bool broken = false) {
    // The order in the FIFO matters: flicker bytes, then the marker, then the light block. The
    // light block is a lone step 0, which completes no light measurement.
    Drain(Cat({last, OrvSimTcs3410::EndMarker(broken), OrvSimTcs3410::LightBlock(0, 100, 100, 100, 10)}), kFifo, kLight,
          kEnd);
  }
  test::FlickerTestClient* Client() {
    // clients_ holds the reference, so the raw pointer returned stays good until TearDown, also
    // when later clients make the vector grow.
    clients_.push_back(test::FlickerTestClient::Create());
    return clients_.back().get();
  }
  static uint32_t Handle(OrvSensorType type) {
    refcount::reffed_ptr<OrvSensor> s = test::ListedSensor(type);
    // A sensor that is not listed gives handle 0.
    return s ? s->handle() : 0;
  }
  static FlickerSensor* Flicker() {
    // The temporary reference ends with this expression, so the pointer is good for as long as the
    // driver keeps the sensor listed. The cast holds because the sensor was looked up by
    // FlickerSensor's own type.
    return static_cast<FlickerSensor*>(test::ListedSensor(FlickerSensor::kType).get());
  }
  // What was queued on the driver's context before has run.
  static void Flush() {
    // An empty task goes to the light sensor's worker, and work queued there earlier has finished
    // once it ran. The device has to be listed, since the worker is found through its sensor.
    refcount::reffed_ptr<OrvSensor> s = test::ListedSensor(AmbientLightSensor::kType);
    ASSERT_TRUE(s);
    ASSERT_TRUE(test::RunOnWorker(s->sampling_worker(), [] {}));
  }
  // The writes since the log was cleared: the register, then the bytes written.
  std::vector<std::vector<uint8_t>> Writes() {
    std::vector<std::vector<uint8_t>> out;
    for (const OrvSimRegChip::LogEntry& e : chip_.Log()) {
      // A write has the register byte and at least one data byte; a transfer that sends the
      // register alone just selects where to read. Failed transfers are left out, so a write hit
      // by FailRegister does not count as written.
      if (e.tx.size() >= 2 && e.result == kOrvErrNone) out.push_back(e.tx);
    }
    return out;
  }
  std::vector<uint8_t> WrittenRegs() {
    std::vector<uint8_t> regs;
    // A burst appears once, under its first register: {0x83, 99, 0, 179, 0, 0xFF, 7} gives 0x83.
    for (const auto& w : Writes()) regs.push_back(w[0]);
    return regs;
  }
  static void Set(const char* path, const char* prop, const char* value) {
    ASSERT_EQ(Node(path)->SetProp(prop, value, true), kOrvErrNone);
    // The driver handles the property change on its context, so the flush lets a caller check
    // registers and log lines straight away.
    Flush();
  }
  static void Unset(const char* path, const char* prop) {
    Node(path)->RemoveProp(prop);
    Flush();
  }

  OrvSimTcs3410 chip_;
  // Owns what Client() hands out as raw pointers.
  std::vector<refcount::reffed_ptr<test::FlickerTestClient>> clients_;
};

// ---- Light ----

TEST_F(Tcs3410Test, StepZeroThenStepOneGiveLuxAndColourTemperature) {
  AddDevice();
  // Both streams start before the measurement, so a single pair of blocks has to serve the light
  // and the colour sensor.
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 100 * kMs);
  test::SensorStream* color = Stream(ColorSensor::kType, 100 * kMs);
  ASSERT_EQ(als->started(), kOrvErrNone);
  ASSERT_EQ(color->started(), kOrvErrNone);
  // Gain code 10 counts as they are (k = 1); the IR share 900 / 10000 picks the middle level.
  // lux = 50 x (4000 x -1.37 + 6000 x -1.197 + 1800 x -0.659 + 10000 x 1.808) / 25 ms / 512;
  // x = (1800 - 900) / (4000 - 900), CCT = 1568 + 4269 x + 2818 x^2.
  Measure(10000, 4000, 6000, 1800);
  ASSERT_TRUE(als->WaitFor(1));
  ASSERT_TRUE(color->WaitFor(1));
  std::vector<test::StreamSample> lux = als->Take();
  std::vector<test::StreamSample> cct = color->Take();
  ASSERT_EQ(lux.size(), 1u);
  ASSERT_EQ(cct.size(), 1u);
  // The weighted sum is -5480 - 7182 - 1186.2 + 18080 = 4231.8. Times 50, over 25 and over the
  // gain of 512, that is 16.5305.
  EXPECT_NEAR(lux[0].value, 16.5305, 1e-3);
  EXPECT_EQ(lux[0].values.at(tcs3410::kSlotRed), 4000.0f);
  EXPECT_EQ(lux[0].values.at(tcs3410::kSlotGreen), 6000.0f);
  // x = 900 / 3100 = 0.2903, so the result is 1568 + 1239.4 + 237.5 = 3044.9.
  EXPECT_NEAR(cct[0].value, 3044.91, 0.05);
  // Equal timestamps show that both samples come from the same measurement.
  EXPECT_EQ(lux[0].timestamp_ns, cct[0].timestamp_ns);

  // A saturated step 1 reports nothing; the next clean measurement does. Gain code 8 counts 0.95.
  Measure(10000, 4000, 6000, 1800, 10, 0x10);
  // Doubling all four counts keeps the IR share at 9 percent and with it the same coefficients.
  // Gain code 8 is a nominal 128 against 512 for code 10, so lux becomes 0.95 x 2 x 4 times the
  // first result, about 125.6.
  Measure(20000, 8000, 12000, 3600, 8);
  ASSERT_TRUE(als->WaitFor(1));
  lux = als->Take();
  // A single sample here proves that the saturated measurement before it left none.
  ASSERT_EQ(lux.size(), 1u);
  EXPECT_NEAR(lux[0].value, 0.95f * 2 * 16.5305 * 512 / 128, 1e-2);
  EXPECT_NEAR(lux[0].values.at(tcs3410::kSlotRed), 0.95f * 8000, 1e-2);
  // IR, (1000 + 9000 + 2000 - 10000) / 2, as much as red: no colour temperature.
  Measure(10000, 1000, 9000, 2000);
  // The colour sample of the measurement at gain code 8 has not been taken yet, so this one is the
  // second in the queue and the last.
  ASSERT_TRUE(color->WaitFor(2));
  // Red less IR is the divisor of x and here it is 1000 - 1000 = 0, so the sensor reports -1 in
  // place of a temperature.
  EXPECT_EQ(color->Take().back().value, -1.0f);

  // One client of both: the light sample comes before the colour sample.
  test::ReceivedSamples both;
  // Declared after `both` and therefore destroyed before it, so the place the samples are written
  // to outlives the client.
  test::LocalSampleClient client;
  client.Start(0x80300, &both);
  // Colour is subscribed first on purpose for the check below: light arriving first then cannot
  // come from the order of the subscriptions.
  for (OrvSensorType type : {ColorSensor::kType, AmbientLightSensor::kType}) {
    LocalSensorClient::Subscription* sub = client.Subscribe(type, kOrvSensorReportingModeContinuous, 100 * kMs);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sub->Start(), kOrvErrNone);
  }
  Measure(10000, 4000, 6000, 1800);
  ASSERT_TRUE(test::WaitUntil([&] { return both.Count() >= 2; }));
  const std::vector<test::StreamSample> got = both.Take();
  EXPECT_NEAR(got[0].value, 16.5305, 1e-3);
  EXPECT_NEAR(got[1].value, 3044.91, 0.05);
}

// The rows feed the automatic gain with a ratio of 72000 to the clear count. A count of 24000
// gives 3 and raises code 5 to 7, 60000 gives 1.2 and changes nothing, and 240000 gives 0.3 and
// lowers code 10 to 8. A saturated measurement skips the ratio and halves the code, 9 / 2 = 4 in
// whole numbers.
TEST_F(Tcs3410Test, TheGainFollowsTheLightUnlessOverridden) {
  AddDevice();
  ASSERT_EQ(Stream(AmbientLightSensor::kType, 100 * kMs)->started(), kOrvErrNone);
  // Full scale 100 x 180 x 16 = 288000: a quarter of it against the clear count.
  struct Case {
    const char* name;
    uint8_t gain;
    uint32_t clear;
    uint8_t saturation;
    uint8_t expected;
  };
  const Case cases[] = {
      {"dark at 10: one step to 11", 10, 1000, 0, 11},
      {"dark at 11: no further", 11, 1000, 0, 11},
      {"dark at 9: a further step needs a code below 10", 9, 1000, 0, 10},
      {"ratio about 3 at 5: two steps", 5, 24000, 0, 7},
      {"in range at 10", 10, 60000, 0, 10},
      {"bright at 10: ratio 0.3 goes down two", 10, 240000, 0, 8},
      {"saturated at 9: halved", 9, 60000, 0x20, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The driver works from the code in the block, not from what an earlier row left in the chip.
    // In the third row the register still holds 11, yet a block that says 9 leads to 10.
    Measure(c.clear, 100, 100, 100, c.gain, c.saturation);
    EXPECT_EQ(chip_.Peek(0xD5), c.expected);
    // Register 0xD4 holds the code in both halves of the byte, so code 10 reads 0xAA, while 0xD5
    // beside it holds the plain code.
    EXPECT_EQ(chip_.Peek(0xD4), 0x11 * c.expected);
  }
  // An override pins the gain; removed, the gain in force comes back.
  Set("/dev/tcs3410/0/als", "gain_override", "3");
  EXPECT_EQ(chip_.Peek(0xD5), 3);
  // As dark as the first row, so an automatic gain would have gone up from 3.
  Measure(1000, 100, 100, 100, 3);
  EXPECT_EQ(chip_.Peek(0xD5), 3);
  Unset("/dev/tcs3410/0/als", "gain_override");
  // Code 4 is what the saturated row left. The dark measurement made under the override has not
  // moved it.
  EXPECT_EQ(chip_.Peek(0xD5), 4);
  // A step override stops the automatic gain too.
  Set("/dev/tcs3410/0/als", "sample_time_step_override", "50");
  // Dark once more, and code 4 has to stay although no gain override is set now.
  Measure(1000, 100, 100, 100, 4);
  EXPECT_EQ(chip_.Peek(0xD5), 4);
}

// Needs no chip or device, because the rule is a method of the reporter that can be asked
// directly. The probe makes the reporter's inner state reachable.
TEST(Tcs3410OnChangeTest, ReportsChangesOfMoreThanAFractionOfTheLastValue) {
  struct Probe : tcs3410::OnChangeSampleReporter {
    // Puts `last` in place as the previous report and asks the rule about `now`, without an event
    // being sent. Each call overwrites what the one before left, so one probe serves the whole
    // table.
    bool Changed(float last, uint32_t last_count, float now, int count) {
      last_reported_.values[0] = last;
      last_reported_.value_count = last_count;
      has_last_reported_ = true;
      return IsChangeEvent(&now, count);
    }
  };
  struct Case {
    float last;
    float now;
    bool changed;
  };
  // The rows close in on the limit from both sides. Around 100 a step of 7.4 is too small and 7.6
  // is enough; around 2 the limit lies between 0.4 and 0.6, a larger share of the value. From 0 to
  // 0 there is no change.
  const Case cases[] = {{100, 107.6f, true}, {100, 107.4f, false}, {100, 92.4f, true}, {100, 92.6f, false},
                        {2, 2.6f, true},     {2, 2.4f, false},     {2, 1.4f, true},    {2, 1.6f, false},
                        {0.3f, 0, true},     {0, 0, false},        {0.2f, 0.75f, true}};
  refcount::reffed_ptr<Probe> probe = OrvMakeReffed<Probe>(kOrvHeapMain);
  for (const Case& c : cases) {
    EXPECT_EQ(probe->Changed(c.last, 8, c.now, 8), c.changed) << c.last << " -> " << c.now;
  }
  // In these two lines the counts decide against the values: 100 to 100 is reported because the
  // last event had none, and 100 to 200 is not because there are none now.
  EXPECT_TRUE(probe->Changed(100, 0, 100, 8));   // the last event had no values
  EXPECT_FALSE(probe->Changed(100, 8, 200, 0));  // no values now
}

// ---- FIFO and flicker data ----

TEST_F(Tcs3410Test, TheFifoGoesOutAsDataEventsInChunksOfTheBuffersSize) {
  AddDevice();
  test::FlickerTestClient* client = Client();
  const uint32_t id = client->Start(Handle(FlickerSensor::kType));
  ASSERT_NE(id, 0u);
  // The format goes out on the start, before the chip has produced a single byte, so a client
  // knows the rate and the sample width when its first data arrives.
  ASSERT_TRUE(test::WaitUntil([&] { return client->formats().size() == 1; }));
  const test::FlickerTestClient::Format format = client->formats()[0];
  EXPECT_EQ(format.rate_hz, 7200u);
  EXPECT_EQ(format.sample_width, kOrvFlickerSampleCompressed1);
  EXPECT_TRUE(format.little_endian);
  EXPECT_EQ(format.sampling_id, id);

  // 1000 bytes do not fit one event of 512, so they go out as 512 and 488. The 20 bytes at the
  // capture's end follow at offset 1000.
  const std::vector<uint8_t> first = FlickerBytes(1000);
  Drain(first, kFifo, 0, 0);
  const std::vector<uint8_t> last = FlickerBytes(20, 9);
  EndCapture(last);
  ASSERT_TRUE(client->WaitForData(3));
  std::vector<test::FlickerTestClient::Data> data = client->data();
  ASSERT_EQ(data.size(), 3u);
  const struct {
    uint32_t offset;
    size_t size;
    bool discontinuous;
  } expected[] = {{0, 512, true}, {512, 488, false}, {1000, 20, false}};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(data[i].offset, expected[i].offset);
    EXPECT_EQ(data[i].bytes.size(), expected[i].size);
    // Only the first event of a capture is marked discontinuous; the others continue the one
    // before.
    EXPECT_EQ(data[i].discontinuous, expected[i].discontinuous);
    EXPECT_EQ(data[i].kind, 2);
    EXPECT_EQ(data[i].channel_mask, 0x20);
    // The gain is the nominal factor and not the code: code 10 stands for 512.
    EXPECT_EQ(data[i].gain, 512.0f);
    EXPECT_EQ(data[i].dc_offset, -1.0f);
    EXPECT_EQ(data[i].lux, -1.0f);
    EXPECT_EQ(data[i].sampling_id, id);
  }
  // The two chunks joined equal the bytes pushed, so nothing was lost, repeated or reordered at
  // the cut.
  EXPECT_EQ(Cat({data[0].bytes, data[1].bytes}), first);
  // The marker and the light block were read from the FIFO as well, but they do not reach the
  // client and do not count in its offsets.
  EXPECT_EQ(data[2].bytes, last);
  EXPECT_EQ(chip_.FifoLevel(), 0u);
  // A new capture.
  Drain(FlickerBytes(60), kFifo, 0, 0);
  ASSERT_TRUE(client->WaitForData(4));
  // Offsets run on across captures, 1000 + 20 = 1020, while the flag shows that a new capture
  // begins.
  EXPECT_EQ(client->data()[3].offset, 1020u);
  EXPECT_TRUE(client->data()[3].discontinuous);
  // The saturated flicker channel's two bytes before the marker are flicker bytes too.
  test::LogCapture log;
  EndCapture({0x81, 0x80, 0x80});
  ASSERT_TRUE(client->WaitForData(5));
  EXPECT_EQ(client->data()[4].bytes, (std::vector<uint8_t>{0x81, 0x80, 0x80}));
  EXPECT_TRUE(log.Contains("TCS3410: Flicker sensor is saturated. "));
}

TEST_F(Tcs3410Test, NearTheCapturesLengthSeventeenBytesStayForItsEnd) {
  AddDevice({{"flicker", {{"fd_nr_samples", "1010"}}}});
  test::FlickerTestClient* client = Client();
  ASSERT_NE(client->Start(Handle(FlickerSensor::kType)), 0u);
  // 1000 bytes are still short of the 1010 set, so the FIFO is emptied in events of 512 and 488.
  // The 20 bytes that follow pass that length: 17 stay in the FIFO and 3 go out.
  Drain(FlickerBytes(1000), kFifo, 0, 0);
  Drain(FlickerBytes(20), kFifo, 0, 0);
  ASSERT_TRUE(client->WaitForData(3));
  EXPECT_EQ(client->data()[2].bytes.size(), 3u);
  EXPECT_EQ(chip_.FifoLevel(), 17u);
  // 17 bytes: nothing is read.
  Drain({}, kFifo, 0, 0);
  EXPECT_EQ(chip_.FifoLevel(), 17u);
  EndCapture({});
  ASSERT_TRUE(client->WaitForData(4));
  // 1000 + 3 bytes were sent before, and the 17 held back arrive with the end of the capture.
  EXPECT_EQ(client->data()[3].offset, 1003u);
  EXPECT_EQ(client->data()[3].bytes.size(), 17u);
  // Four events in total show that the interrupt with nothing to read sent no empty one.
  EXPECT_EQ(client->data().size(), 4u);
}

// Each row spoils a capture that has already sent bytes: 100 before the first row, then the 40
// that close the row before. After a fault the rest of the capture is dropped up to its end, and
// the stream picks up again with the next capture.
TEST_F(Tcs3410Test, ADiscardedCaptureSendsNothingMoreAndTheNextOneStartsAfreshAtTheBytesSent) {
  AddDevice();
  test::FlickerTestClient* client = Client();
  ASSERT_NE(client->Start(Handle(FlickerSensor::kType)), 0u);
  test::LogCapture log;
  // One failed read is read again.
  chip_.FailRegister(OrvSimTcs3410::kRegFifoData, 1, kOrvErrIo);
  Drain(FlickerBytes(100), kFifo, 0, 0);
  ASSERT_TRUE(client->WaitForData(1));
  EXPECT_TRUE(log.Contains("TCS3410: 1/2 Failed reading 100 fifo data."));

  struct Case {
    const char* name;
    std::function<void()> discard;
    const char* line;
  };
  const Case cases[] = {
      {"two failed reads",
       [&] {
         // Two failures use up both attempts, and the driver gives up the capture.
         chip_.FailRegister(OrvSimTcs3410::kRegFifoData, 2, kOrvErrIo);
         Drain(FlickerBytes(50), kFifo, 0, 0);
         // What the FIFO kept of the capture goes with its end.
         EndCapture(FlickerBytes(30));
       },
       "TCS3410: 2/2 Failed reading 50 fifo data."},
      {"a broken end marker", [&] { EndCapture(FlickerBytes(30), true); }, "TCS3410: Flicker end marker is missing! "},
      {"too few bytes for the end marker", [&] { Drain(FlickerBytes(10), 0, kLight, kEnd); },
       "TCS3410: Flicker capture end with 10 bytes, too few for its end marker."},
      {"another sensor started", [&] {
         // A new sensor type sets the chip up again and clears the FIFO, which cuts the running
         // capture short. The 30 bytes that arrive afterwards and the 30 at its end belong to no
         // complete capture and are not sent. No log line is expected for this.
         ASSERT_EQ(Stream(AmbientLightSensor::kType, 100 * kMs)->started(), kOrvErrNone);
         EXPECT_EQ(chip_.FifoLevel(), 0u);
         Drain(FlickerBytes(30), kFifo, 0, 0);
         EndCapture(FlickerBytes(30));
       }, nullptr},
  };
  // Counts the bytes the client received. Discarded bytes are not added, so the rows expect
  // offsets 100, 140, 180 and 220.
  uint32_t sent = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = client->data().size();
    c.discard();
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line));
    }
    EXPECT_EQ(client->data().size(), before);
    EXPECT_EQ(chip_.FifoLevel(), 0u);
    // The next capture begins where the bytes sent end.
    Drain(FlickerBytes(40), kFifo, 0, 0);
    // Also catches an event of the discarded capture that came late: its bytes would push the
    // offset checked below past the expected one.
    ASSERT_TRUE(client->WaitForData(before + 1));
    const test::FlickerTestClient::Data d = client->data().back();
    EXPECT_TRUE(d.discontinuous);
    EXPECT_EQ(d.offset, sent);
    sent += 40;
  }
}

TEST_F(Tcs3410Test, ALateClientGetsTheFormatFirstAndDataFromTheNextCapture) {
  AddDevice();
  test::FlickerTestClient* first = Client();
  const uint32_t first_id = first->Start(Handle(FlickerSensor::kType));
  Drain(FlickerBytes(60), kFifo, 0, 0);
  // A second client of the running stream: no start of the chip, no format yet.
  test::FlickerTestClient* late = Client();
  // The stream already runs, so this start gives an id but no event yet. The format follows with
  // the next drain.
  const uint32_t late_id = late->Start(Handle(FlickerSensor::kType));
  ASSERT_NE(late_id, 0u);
  EXPECT_TRUE(late->formats().empty());
  // Mid-capture: the format, and no data before the capture's start.
  Drain(FlickerBytes(60), kFifo, 0, 0);
  EndCapture(FlickerBytes(10));
  ASSERT_TRUE(first->WaitForData(3));
  ASSERT_EQ(late->formats().size(), 1u);
  EXPECT_EQ(late->formats()[0].sampling_id, late_id);
  EXPECT_EQ(late->formats()[0].rate_hz, 7200u);
  // By now 70 bytes have passed since the late client started, and none were sent to it, because
  // it cannot use a capture whose start it missed.
  EXPECT_TRUE(late->data().empty());
  Drain(FlickerBytes(70), kFifo, 0, 0);
  ASSERT_TRUE(late->WaitForData(1));
  ASSERT_TRUE(first->WaitForData(4));
  // Each client's offsets count from the first bytes it got.
  struct Expected {
    test::FlickerTestClient* client;
    uint32_t id;
    uint32_t offset;
  };
  // The first client had 60 + 60 + 10 = 130 bytes before this capture, the late one none. The same
  // bytes therefore carry different offsets and different sampling ids.
  for (const Expected& e : {Expected{first, first_id, 130}, Expected{late, late_id, 0}}) {
    const test::FlickerTestClient::Data d = e.client->data().back();
    EXPECT_TRUE(d.discontinuous);
    EXPECT_EQ(d.offset, e.offset);
    EXPECT_EQ(d.sampling_id, e.id);
  }
  // The format meant for the late client was not repeated to the first.
  EXPECT_EQ(first->formats().size(), 1u);
  Drain(FlickerBytes(30), kFifo, 0, 0);
  ASSERT_TRUE(late->WaitForData(2));
  EXPECT_EQ(late->data().back().offset, 70u);
}

TEST_F(Tcs3410Test, ABusyClientsDataIsDroppedAndCountedWhileFormatsStillGo) {
  AddDevice();
  test::FlickerTestClient* client = Client();
  ASSERT_NE(client->Start(Handle(FlickerSensor::kType)), 0u);
  ASSERT_TRUE(test::WaitUntil([&] { return client->formats().size() == 1; }));
  // The client stops taking events, so they pile up in its queue until the driver drops data.
  client->SetHeld(true);
  test::LogCapture log;
  // Each drain of 40 bytes makes one data event, so four more than the high-water mark is enough
  // to force a drop.
  const int chunks = OrvTransport::kTxQueueHighWater + 4;
  Drain(FlickerBytes(40), kFifo, 0, 0);
  for (int i = 1; i < chunks; i++) {
    Drain(FlickerBytes(40), kFifo, 0, 0);
  }
  const FlickerSensor* flicker = Flicker();
  EXPECT_GE(flicker->sender().data_dropped(), 1u);
  EXPECT_LE(flicker->sender().data_sent(), OrvTransport::kTxQueueHighWater + 1u);
  EXPECT_TRUE(log.Contains("TCS3410: Dropped flicker data for a busy client (1 dropped so far)."));
  // A new rate is announced even now.
  Set("/dev/tcs3410/0/als", "sample_time_step_override", "50");
  client->SetHeld(false);
  ASSERT_TRUE(test::WaitUntil([&] { return client->formats().size() == 2; }));
  // The override halves the step from 100 to 50, which doubles the rate from 7200 to 14400.
  EXPECT_EQ(client->formats()[1].rate_hz, 14400u);
  // Events accepted while the client was held all arrive after its release; what is missing is
  // just what the driver counted as dropped.
  EXPECT_EQ(client->data().size(), flicker->sender().data_sent());
  // Once the queue went out, the client has data again from the next capture on.
  EndCapture({});
  const size_t before = client->data().size();
  Drain(FlickerBytes(40), kFifo, 0, 0);
  ASSERT_TRUE(client->WaitForData(before + 1));
  EXPECT_TRUE(client->data().back().discontinuous);
}

// ---- Parameter access ----

TEST_F(Tcs3410Test, AGainOverrideAboveTheLastCodeRunsAndReportsTheLastCode) {
  AddDevice();
  // An override above the range is cut to the last code, 13, unlike the "gain" setting, where 14
  // is refused and leaves no device.
  Set("/dev/tcs3410/0/als", "gain_override", "20");
  EXPECT_EQ(chip_.Peek(0xD5), 13);
  OrvFbb<Vd6282MsgAccessReqRespBuilder> payload;
  payload.Table()->add_access(kVd6282AccessGet);
  payload.Table()->add_param(13);
  OrvResp resp;
  ASSERT_EQ(Send(Handle(AmbientLightSensor::kType), kOrvReqTypeSpectralAccess, &resp, &payload), kOrvErrNone);
  const Vd6282MsgAccessReqResp* answer = nullptr;
  ASSERT_EQ(OrvRespGetMsg(&resp, &answer), kOrvErrNone);
  // Code 13: a nominal gain of 2^12.
  EXPECT_EQ(test::AccessAnswerFields(*answer), (std::vector<std::string>{"channel_mask=32", "gain=4096"}));
}

// The same table runs against all three sensors, since they answer from the state of the device
// they share. Some requests are accepted without carrying any value, and those rows expect an
// empty list of fields.
TEST_F(Tcs3410Test, EverySensorAnswersTheAccessRequestFromTheDevicesState) {
  AddDevice();
  struct Case {
    uint8_t access;
    uint8_t param;
    OrvErr err;
    // The answer's fields, as "name=value" of those that are not 0.
    std::vector<std::string> fields;
  };
  constexpr uint8_t kGet = kVd6282AccessGet;
  constexpr uint8_t kSet = kVd6282AccessSet;
  const std::vector<Case> cases = {
      {kSet, 0, kOrvErrNone, {"usec=25000"}},
      {kGet, 0, kOrvErrUnsupported, {}},
      {kGet, 1, kOrvErrNone, {}},
      {kSet, 1, kOrvErrUnsupported, {}},
      {kGet, 2, kOrvErrNone, {}},
      {kSet, 2, kOrvErrUnsupported, {}},
      {kSet, 3, kOrvErrNone, {}},
      {kGet, 3, kOrvErrUnsupported, {}},
      {kSet, 4, kOrvErrNone, {"gain=512"}},
      {kGet, 4, kOrvErrUnsupported, {}},
      {kSet, 5, kOrvErrNone, {}},
      {kGet, 5, kOrvErrUnsupported, {}},
      {kSet, 6, kOrvErrNone, {"usec=1234"}},
      {kGet, 6, kOrvErrUnsupported, {}},
      {kSet, 7, kOrvErrNone, {}},
      {kGet, 7, kOrvErrNone, {}},
      {kGet, 8, kOrvErrNone, {}},
      {kSet, 8, kOrvErrUnsupported, {}},
      {kSet, 9, kOrvErrNone, {}},
      {kGet, 9, kOrvErrUnsupported, {}},
      {kSet, 10, kOrvErrNone, {}},
      {kGet, 10, kOrvErrUnsupported, {}},
      {kGet, 11, kOrvErrNone, {"spectral_auto_gain=1"}},
      {kSet, 11, kOrvErrNone, {}},
      {kGet, 12, kOrvErrNone, {"flicker_auto_gain=1"}},
      {kSet, 12, kOrvErrNone, {}},
      {kGet, 13, kOrvErrNone, {"channel_mask=32", "gain=512"}},
      {kSet, 13, kOrvErrUnsupported, {}},
      {kGet, 14, kOrvErrNone, {"flag=1"}},
      {kSet, 14, kOrvErrNone, {}},
      {kGet, 15, kOrvErrUnsupported, {}},
      {kSet, 200, kOrvErrUnsupported, {}},
      {2, 0, kOrvErrInvalidData, {}},
  };
  for (OrvSensorType type : {AmbientLightSensor::kType, ColorSensor::kType, FlickerSensor::kType}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(type) + ": access " + std::to_string(c.access) + " param " + std::to_string(c.param));
      OrvFbb<Vd6282MsgAccessReqRespBuilder> payload;
      payload.Table()->add_access(c.access);
      payload.Table()->add_param(c.param);
      // A value that differs from the device's own 25000 shows whether an answer echoes the
      // request: parameter 6 does, parameter 0 does not.
      payload.Table()->add_usec(1234);
      payload.Table()->add_reg(7);
      test::LogCapture log;
      OrvResp resp;
      ASSERT_EQ(Send(Handle(type), kOrvReqTypeSpectralAccess, &resp, &payload), c.err);
      if (c.err == kOrvErrUnsupported) {
        EXPECT_TRUE(log.Contains(std::string("TCS3410: Unsupported ") + (c.access == kGet ? "GET" : "SET") +
                                 " access request for parameter " + std::to_string(c.param) + "."));
      }
      if (c.err == kOrvErrInvalidData) {
        EXPECT_TRUE(log.Contains("TCS3410: Invalid access type 2."));
      }
      // A refused request has no answer table to read.
      if (c.err != kOrvErrNone) continue;
      const Vd6282MsgAccessReqResp* answer = nullptr;
      ASSERT_EQ(OrvRespGetMsg(&resp, &answer), kOrvErrNone);
      EXPECT_EQ(answer->access(), c.access);
      EXPECT_EQ(answer->param(), c.param);
      EXPECT_EQ(test::AccessAnswerFields(*answer), c.fields);
    }
  }
  // Without a payload, or with one that is no table.
  for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}}) {
    test::LogCapture log;
    OrvReq req;
    req.SetReqType(kOrvReqTypeSpectralAccess);
    req.SetHandle(Handle(FlickerSensor::kType));
    // With no bytes the request goes out without data, which has to be told apart in the log from
    // data that cannot be read as a table.
    if (!bytes.empty()) {
      ASSERT_EQ(req.SetData(bytes.data(), bytes.size()), kOrvErrNone);
    }
    OrvResp resp;
    OrvErr err = client_->SendSyncRequest(&req, &resp, 10'000'000'000);
    // The failure may come back from the call itself or inside the response; either place will do.
    EXPECT_EQ(err != kOrvErrNone ? err : resp.Err(), kOrvErrMsg);
    EXPECT_TRUE(log.Contains(bytes.empty() ? "No ORV message data." : "Malformed ORV message."));
  }
}

// ---- Registry ----

TEST_F(Tcs3410Test, ABadOrMissingSettingLeavesNoDevice) {
  // Code 7 in the lines marks a setting that is absent, 15 one that is present but cannot be used.
  // A bad colour or flicker setting also removes the light sensor, because the device is kept as a
  // whole or not at all.
  struct Case {
    Props changes;
    const char* line;
  };
  const Case cases[] = {
      {{{"als", {{"lux_coeff", ""}}}}, "TCS3410: Bad \"lux_coeff\" ALS property. (7)"},
      {{{"als", {{"gain", "14"}}}}, "TCS3410: Bad \"gain\" ALS property. (15)"},
      {{{"als", {{"sample_time", "0"}}}}, "TCS3410: Bad \"sample_time\" ALS property. (15)"},
      {{{"als", {{"als_nr_samples", "0"}}}}, "TCS3410: Bad \"als_nr_samples\" ALS property. (15)"},
      {{{"als", {{"red_coeffs", "1 2"}}}}, "TCS3410: Bad \"red_coeffs\" ALS property. (15)"},
      {{{"als", {{"golden_lux_scale", "0"}}}}, "TCS3410: Bad \"golden_lux_scale\" ALS property. (15)"},
      {{{"als", {{"golden_cct_scale", "x"}}}}, "TCS3410: Bad \"golden_cct_scale\" ALS property. (15)"},
      {{{"color", {{"ct_coeffs", "1 x 3"}}}}, "TCS3410: Bad \"ct_coeffs\" Color property. (15)"},
      {{{"color", {{"ct_coeffs", ""}}}}, "TCS3410: Failed to get color sensor parameters. (7)"},
      {{{"flicker", {{"fd_nr_samples", "0"}}}}, "TCS3410: Bad \"fd_nr_samples\" Flicker property. (15)"},
      {{{"flicker", {{"fd_nr_samples", "2049"}}}}, "TCS3410: Bad \"fd_nr_samples\" Flicker property. (15)"},
      {{{"flicker", {{"fd_nr_samples", ""}}}}, "TCS3410: Failed to get flicker sensor parameters. (7)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    test::LogCapture log;
    // A path of its own for each case keeps the nodes that earlier cases left behind out of the
    // way.
    const std::string path = "/dev/tcs3410/" + std::to_string(n++);
    AddDevice(c.changes, path.c_str());
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_EQ(test::ListedCount("TCS3410 Ambient Light"), 0u);
  }
  // The optional settings: their defaults, and a line for each.
  test::LogCapture log;
  AddDevice({{"", {{"fifo_threshold", ""}, {"priority", ""}}}}, "/dev/tcs3410/kept");
  EXPECT_EQ(test::ListedCount("TCS3410 Ambient Light"), 1u);
  EXPECT_TRUE(log.Contains("TCS3410: Failed to get fifo_threshold. (7)"));
  EXPECT_TRUE(log.Contains("TCS3410: Device priority not found."));
  EXPECT_TRUE(log.Contains("TCS3410: \"golden_lux_scale\" property not found, use default (1.000000)"));
}

// The identity is compared without its two lowest bits: 0x5C and 0x5F both shift down to 0x17 and
// are accepted, while 0x58 gives 0x16 and 0x60 gives 0x18.
TEST_F(Tcs3410Test, TheIdentityAndThePriority) {
  struct Case {
    uint8_t id;
    bool kept;
  };
  const Case cases[] = {{0x5C, true}, {0x5F, true}, {0x58, false}, {0x60, false}};
  // The bus is given plain pointers to the chips, so each chip has its own allocation and does not
  // move when the vector grows.
  std::vector<std::unique_ptr<OrvSimTcs3410>> chips;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    chips.push_back(std::make_unique<OrvSimTcs3410>(c.id));
    const std::string addr = std::to_string(0x40 + n);
    AddI2cChip("i2c5", 0x40 + n, chips.back().get());
    test::LogCapture log;
    const std::string path = "/dev/tcs3410/" + std::to_string(n);
    AddDevice({{"", {{"bus_addr", addr}, {"priority", std::to_string(n + 1)}}}}, path.c_str());
    // The priority differs for each device and serves to find its sensor among those listed.
    EXPECT_EQ(test::ListedSensor(AmbientLightSensor::kType, n + 1) != nullptr, c.kept);
    if (!c.kept) {
      EXPECT_TRUE(log.Contains("Failed to probe a device under /dev/tcs3410 with error 7."));
      char line[64];
      std::snprintf(line, sizeof(line), "TCS3410: Device ID is not matched. (%x)", c.id >> 2);
      EXPECT_TRUE(log.Contains(line));
    }
    n++;
  }
  for (OrvSensorType type : {AmbientLightSensor::kType, ColorSensor::kType, FlickerSensor::kType}) {
    EXPECT_NE(test::ListedSensor(type, 2), nullptr);
  }
}

// The rows depend on their order, since each starts from what the earlier ones left. The step of
// 300, for example, is written together with the 90 samples set one row before.
TEST_F(Tcs3410Test, LiveChangesPauseTheChipWriteAndResume) {
  AddDevice();
  ASSERT_EQ(Stream(AmbientLightSensor::kType, 100 * kMs)->started(), kOrvErrNone);
  // The two values differ in bit 0, which is cleared for the pause and set again once the new
  // settings are in.
  constexpr uint8_t kRunning = 0x03;
  constexpr uint8_t kPaused = 0x02;
  struct Case {
    const char* prop;
    const char* value;  // null: removed
    std::vector<std::vector<uint8_t>> writes;
  };
  // Steps and counts are written less one, low byte first: 90 samples become 89, 0 and a step of
  // 300 becomes 299, that is 0x2B, 1. A gain code of 3 fills four pairs of 0x33 and 3. Removing an
  // override writes the value in force without it, here code 10, step 100 and 180 samples.
  const Case cases[] = {
      {"gain_override", "3", {{0x80, kPaused}, {0xD4, 0x33, 3, 0x33, 3, 0x33, 3, 0x33, 3}, {0x80, kRunning}}},
      {"gain_override", nullptr, {{0x80, kPaused}, {0xD4, 0xAA, 10, 0xAA, 10, 0xAA, 10, 0xAA, 10}, {0x80, kRunning}}},
      {"als_nr_samples_override", "90", {{0x80, kPaused}, {0x83, 99, 0, 89, 0, 0xFF, 7}, {0x80, kRunning}}},
      {"sample_time_step_override", "300", {{0x80, kPaused}, {0x83, 0x2B, 1, 89, 0, 0xFF, 7}, {0x80, kRunning}}},
      {"sample_time_step_override", nullptr, {{0x80, kPaused}, {0x83, 99, 0, 89, 0, 0xFF, 7}, {0x80, kRunning}}},
      {"als_nr_samples_override", nullptr, {{0x80, kPaused}, {0x83, 99, 0, 179, 0, 0xFF, 7}, {0x80, kRunning}}},
      // A step count of 0, or one that does not read, changes nothing.
      {"als_nr_samples_override", "0", {}},
      {"gain_override", "x", {}},
      {"lux_overwrite", "5", {{0x80, kRunning}}},
      {"lux_overwrite", nullptr, {}},
      {"something_else", "1", {{0x80, kRunning}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prop) + "=" + (c.value != nullptr ? c.value : "(removed)"));
    // Cleared before each change, so the comparison sees the writes of that change alone,
    // including the rows that expect none.
    chip_.ClearLog();
    if (c.value != nullptr) {
      Set("/dev/tcs3410/0/als", c.prop, c.value);
    } else {
      Unset("/dev/tcs3410/0/als", c.prop);
    }
    EXPECT_EQ(Writes(), c.writes);
  }
  // A sibling whose name begins with the device's is not the device.
  LoadScript("+/dev/tcs3410/01/als\n");
  WaitForProbes();
  chip_.ClearLog();
  Set("/dev/tcs3410/01/als", "gain_override", "5");
  EXPECT_TRUE(Writes().empty());
}

// A scale is a divisor: a lux scale of 2 halves the lux, and a colour scale of 0.5 doubles the
// temperature. An overwrite replaces the result, scales included. After a reset the golden scales
// do not return; the factory's scales take over when its node appears.
TEST_F(Tcs3410Test, OverwritesAndScalesOfTheRegistryAndTheFactory) {
  AddDevice({{"als", {{"golden_lux_scale", "2"}, {"golden_cct_scale", "0.5"}}}});
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 100 * kMs);
  test::SensorStream* color = Stream(ColorSensor::kType, 100 * kMs);
  constexpr float kLux = 16.5305f;
  constexpr float kCct = 3044.91f;
  struct Case {
    const char* name;
    std::function<void()> change;
    float lux;
    float cct;
  };
  const Case cases[] = {
      {"golden scales", [] {}, kLux / 2, kCct * 2},
      {"lux overwrite", [] { Set("/dev/tcs3410/0/als", "lux_overwrite", "5"); }, 5, kCct * 2},
      {"colour overwrite", [] { Set("/dev/tcs3410/0/color", "cct_overwrite", "6500"); }, 5, 6500},
      {"overwrites removed",
       [] {
         Unset("/dev/tcs3410/0/als", "lux_overwrite");
         Unset("/dev/tcs3410/0/color", "cct_overwrite");
       },
       kLux / 2, kCct * 2},
      {"scales reset", [] { Set("/dev/tcs3410/0/als", "reset_scales", "1"); }, kLux, kCct},
      // Removed: the factory's scales are read again, of which there are none.
      {"reset removed", [] { Unset("/dev/tcs3410/0/als", "reset_scales"); }, kLux, kCct},
      {"a factory node that comes late",
       [] {
         LoadScript("+/fac_cal/dev/tcs3410/0/als\nlux_scale=4\ncct_scale=2\n");
         Flush();
       },
       kLux / 4, kCct / 2},
      {"a factory scale that changes", [] { Set("/fac_cal/dev/tcs3410/0/als", "lux_scale", "8"); }, kLux / 8,
       kCct / 2},
      {"a factory scale of 0 is refused", [] { Set("/fac_cal/dev/tcs3410/0/als", "lux_scale", "0"); }, kLux / 8,
       kCct / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Samples of earlier rows are thrown away, so the last one read below belongs to this row's
    // settings.
    als->Take();
    color->Take();
    // The light is the same in every row, so a different result can only come from the change.
    Measure(10000, 4000, 6000, 1800);
    ASSERT_TRUE(als->WaitFor(1));
    ASSERT_TRUE(color->WaitFor(1));
    EXPECT_NEAR(als->Take().back().value, c.lux, 1e-3);
    EXPECT_NEAR(color->Take().back().value, c.cct, 0.05);
  }
}

// ---- The chip ----

TEST_F(Tcs3410Test, EachNewTypeConfiguresTheWholeChipAndASecondClientNothing) {
  AddDevice();
  chip_.ClearLog();
  ASSERT_EQ(Stream(AmbientLightSensor::kType, 100 * kMs)->started(), kOrvErrNone);
  // The order of the set-up: pause, clear the FIFO, write the configuration, sample times, FIFO
  // and measure mode. The first start then enables the interrupts and sets the chip running, and
  // the indexes into `writes` below follow this order.
  const std::vector<uint8_t> whole = {0x80, 0xB1, 0xDC, 0xD4, 0xA1, 0xCF, 0x83, 0xFC, 0xF9, 0x81};
  std::vector<uint8_t> first = whole;
  first.insert(first.end(), {0xBA, 0x80});
  EXPECT_EQ(WrittenRegs(), first);
  std::vector<std::vector<uint8_t>> writes = Writes();
  EXPECT_EQ(writes[1], (std::vector<uint8_t>{0xB1, 2}));
  EXPECT_EQ(writes[5], (std::vector<uint8_t>{0xCF, 0, 0x03, 0, 0x33, 0x03}));
  // Step 100 and 180 samples, each written less one with the low byte first.
  EXPECT_EQ(writes[6], (std::vector<uint8_t>{0x83, 99, 0, 179, 0, 0xFF, 7}));
  EXPECT_EQ(writes[7], (std::vector<uint8_t>{0xFC, 25}));
  EXPECT_EQ(writes[10], (std::vector<uint8_t>{0xBA, 0x05, 0x02}));
  EXPECT_EQ(writes[11], (std::vector<uint8_t>{0x80, 0x03}));

  chip_.ClearLog();
  ASSERT_EQ(Stream(AmbientLightSensor::kType, 100 * kMs)->started(), kOrvErrNone);
  Flush();
  EXPECT_TRUE(Writes().empty());

  // Another type: paused, cleared and configured again; the interrupts stay enabled.
  test::FlickerTestClient* client = Client();
  ASSERT_NE(client->Start(Handle(FlickerSensor::kType)), 0u);
  std::vector<uint8_t> again = whole;
  again.push_back(0x80);
  EXPECT_EQ(WrittenRegs(), again);
  writes = Writes();
  EXPECT_EQ(writes[0], (std::vector<uint8_t>{0x80, 0x42}));
  // Compared with the light alone, the second value has 0x20 added for flicker. In the same way
  // ENABLE gains 0x40 and goes from 0x42 paused to 0x43 running.
  EXPECT_EQ(writes[5], (std::vector<uint8_t>{0xCF, 0, 0x23, 0, 0x33, 0x03}));
  EXPECT_EQ(writes.back(), (std::vector<uint8_t>{0x80, 0x43}));
}

// One write fails in each row. The log must hold the expected lines and no further error from the
// driver, and the writes must stop at the failure, save where the FIFO threshold fails and the
// start carries on.
TEST_F(Tcs3410Test, ASetUpWriteThatFailsLogsItsLinesAndEndsTheStartUnlessTheChipStillWorks) {
  AddDevice();
  const std::string io = " (" + std::to_string(kOrvErrIo) + ")";
  // The registers of the whole set-up, in order: ENABLE paused, the configuration, the sample
  // times, the FIFO, the measure mode, the interrupts, ENABLE running.
  const std::vector<uint8_t> whole = {0x80, 0xB1, 0xDC, 0xD4, 0xA1, 0xCF, 0x83, 0xFC, 0xF9, 0x81, 0xBA, 0x80};
  struct Case {
    uint8_t reg;
    // ENABLE is written twice in a set-up. With 0 the pause fails, with 1 the pause passes and the
    // final write that sets the chip running fails.
    uint32_t after;  // accesses of the register that pass first
    std::vector<std::string> lines;
    bool starts;
  } const cases[] = {
      {0x80, 0, {"Failed to set enable register.", "Failed to disable light."}, false},
      {0xB1, 0, {"Failed to clear FIFO."}, false},
      {0xDC, 0, {"Failed to config phd mux."}, false},
      {0xD4, 0, {"Failed to config mod gain."}, false},
      {0xA1, 0, {"Failed to set configs."}, false},
      {0xCF, 0, {"Failed to set sequencer configs."}, false},
      {0x83, 0, {"Failed to set SAMPLE_TIME0.", "Failed to set timing configs."}, false},
      // The threshold keeps its last value.
      {0xFC, 0, {"Failed to config FIFO."}, true},
      {0xF9, 0, {"Failed to config FIFO."}, false},
      {0x81, 0, {"Failed to config measure mode."}, false},
      {0xBA, 0, {"Failed to enable interrupts."}, false},
      {0x80, 1, {"Failed to set enable register.", "Failed to enable sensor."}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.reg} << " after " << c.after);
    test::LogCapture log;
    chip_.ClearLog();
    chip_.FailRegister(c.reg, 1, kOrvErrIo, c.after);
    test::SensorStream* stream = Stream(AmbientLightSensor::kType, 100 * kMs);
    EXPECT_EQ(stream->started() == kOrvErrNone, c.starts);
    Flush();
    // The writes before the failed one, and all after it where the start goes on.
    std::vector<uint8_t> written = whole;
    // Starting the search at `after` skips the first ENABLE when the second one is meant: from
    // index 1 the next 0x80 is the last entry.
    const auto failed = std::find(written.begin() + c.after, written.end(), c.reg);
    written.erase(failed, c.starts ? failed + 1 : written.end());
    EXPECT_EQ(WrittenRegs(), written);
    int errors = 0;
    for (const test::LogLine& l : log.Lines()) {
      errors += l.text.rfind("TCS3410: ", 0) == 0 && l.prio == ANDROID_LOG_ERROR ? 1 : 0;
    }
    // The total keeps out errors that the row does not name, which the count of each line by
    // itself would not show.
    EXPECT_EQ(errors, static_cast<int>(c.lines.size()));
    for (const std::string& line : c.lines) {
      EXPECT_EQ(log.Count("TCS3410: " + line + io), 1) << line;
    }
    // The stop lets the next row begin from an idle chip and go through the whole set-up again,
    // interrupts included.
    stream->Stop();
    Flush();
  }
}

// The light stream runs throughout, so stopping flicker sets the chip up for light alone instead
// of shutting it down. A FIFO that cannot be cleared is tolerated here, although the same failure
// ends a start.
TEST_F(Tcs3410Test, AFlickerStopWhoseWriteFailsLogsItsLineAndStopsOnlyWhereTheChipStillWorks) {
  AddDevice();
  ASSERT_EQ(Stream(AmbientLightSensor::kType, 100 * kMs)->started(), kOrvErrNone);
  const std::string io = " (" + std::to_string(kOrvErrIo) + ")";
  // The light alone again: ENABLE paused, the FIFO cleared, the photodiodes, the sequencer, the
  // FIFO, ENABLE running.
  const std::vector<uint8_t> whole = {0x80, 0xB1, 0xDC, 0xCF, 0xFC, 0xF9, 0x80};
  struct Case {
    uint8_t reg;
    const char* line;
    bool stops;
  } const cases[] = {
      {0xB1, "Failed to clear FIFO.", true},
      {0xDC, "Failed to config phd mux.", false},
      {0xCF, "Failed to set sequencer configs.", false},
      // The threshold keeps its last value.
      {0xFC, "Failed to config FIFO.", true},
      {0xF9, "Failed to config FIFO.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.reg});
    test::SensorStream* flicker = Stream(FlickerSensor::kType, 100 * kMs);
    ASSERT_EQ(flicker->started(), kOrvErrNone);
    // The start has to be finished before the clock stops and the log is cleared, or its writes
    // would mix with those of the stop.
    Flush();
    // The framework's retry of a failed stop waits for the test's clock.
    test::StoppedClock clock;
    compat::SetTimersOnClock(true);
    test::LogCapture log;
    chip_.ClearLog();
    chip_.FailRegister(c.reg, 1, kOrvErrIo);
    flicker->Stop();
    const std::string line = "TCS3410: " + std::string(c.line) + io;
    // The line shows that the failing write was reached; the flush that follows lets the writes
    // after it finish before they are compared.
    ASSERT_TRUE(test::WaitUntil([&] { return log.Contains(line); }));
    // The rest of the stop, on the context.
    Flush();
    std::vector<uint8_t> written = whole;
    const auto failed = std::find(written.begin(), written.end(), c.reg);
    written.erase(failed, c.stops ? failed + 1 : written.end());
    EXPECT_EQ(WrittenRegs(), written);
    EXPECT_EQ(log.Count(line), 1);
    if (!c.stops) {
      // Retried past the framework's delay (100 ms), the stop goes through.
      chip_.ClearLog();
      // The log was cleared before the clock moved, so a full sequence from pause to running can
      // only come from the retry.
      ASSERT_TRUE(compat::AdvanceClockNs(200 * kMs));
      EXPECT_TRUE(test::WaitUntil([&] { return WrittenRegs() == whole; }));
    }
  }
}

class Tcs3410PolledTest : public Tcs3410Test {
 protected:
  // The second chip has an address of its own and is not given to ConnectLine, so its status bits
  // can be set without the driver being told.
  Tcs3410PolledTest() { AddI2cChip("i2c5", 0x2B, &unwired_); }
  OrvSimTcs3410 unwired_;
};

TEST_F(Tcs3410PolledTest, WithoutAnInterruptLineTheSampleTimerDrainsTheFifo) {
  test::LogCapture log;
  // Removing intr_id leaves the driver without an interrupt, which it logs and accepts: the device
  // is still listed and can be started.
  AddDevice({{"", {{"intr_id", ""}, {"bus_addr", "0x2B"}}}});
  EXPECT_TRUE(log.Contains("TCS3410: Failed to get interrupt ID. (7)"));
  test::SensorStream* als = Stream(AmbientLightSensor::kType, 100 * kMs);
  ASSERT_EQ(als->started(), kOrvErrNone);
  // No line: the status is set and nothing is raised; the next timer tick drains.
  unwired_.PushFifo(OrvSimTcs3410::LightBlock(0, 10000, 4000, 1800, 10));
  unwired_.Interrupt(0, kLight, kEnd);
  // Step 0 has to be drained before step 1 is pushed, so that the two blocks arrive in separate
  // drains as they do in Measure.
  ASSERT_TRUE(test::WaitUntil([&] { return unwired_.StatusClear(); }));
  unwired_.PushFifo(OrvSimTcs3410::LightBlock(1, 10000, 6000, 0, 10));
  unwired_.Interrupt(0, kLight, kEnd);
  ASSERT_TRUE(als->WaitFor(1));
  EXPECT_NEAR(als->Take()[0].value, 16.5305, 1e-3);
  als->Stop();
  EXPECT_TRUE(test::WaitUntil([&] { return log.Contains("TCS3410: Interrupt handle wasn't set!"); }));
}

}  // namespace
}  // namespace orv
