/*
 * Tests sample injection, in which a client feeds recorded samples to a sensor in place of its
 * driver's. The first tests call the timing functions and the batch reader directly, with the
 * current time passed in as an argument. The later ones bring up the library, send requests
 * through a loopback client to a fake FIFO sensor and compare what its reporters record. Requests
 * run on the sensor's request worker and timed samples leave on its sampling worker, so these
 * tests wait for results. Most of them stop the clock and advance it by hand, which makes the
 * expected timestamps exact.
 */
#include "sensor/orv_sensor_injection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "msg/orv_compact_sample_batch.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_transport.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Unsigned, as timestamps are. Differences that may be negative are cast to int64_t where they are
// compared.
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kS = 1'000'000'000;

// --- the arithmetic ---

TEST(InjectionTiming, StartSetsUpEachMode) {
  // Well above the time values of the table, so that mode 3's now - time value, 100 s - 5 s = 95
  // s, does not wrap below zero.
  constexpr uint64_t kNow = 100 * kS;
  struct Case {
    int32_t mode;
    uint64_t time_value;
    uint64_t start;
    OrvErr err;
    bool report_time;
    uint64_t offset;
    uint64_t start_after;
    uint64_t period;
    const char* log;
  };
  // A start of 0 means now in modes 2 and 3. Mode 2 keeps the time value as its offset, whereas
  // mode 3 keeps start - time value, 7 s - 5 s = 2 s. Mode 5 takes the time value as its repeat
  // period. The remaining modes leave the timing at zero, and so do the refused ones.
  const Case cases[] = {
      {0, 5 * kS, 7 * kS, kOrvErrNone, false, 0, 0, 0, nullptr},
      {1, 5 * kS, 7 * kS, kOrvErrNone, false, 0, 0, 0, nullptr},
      {2, 5 * kS, 7 * kS, kOrvErrNone, true, 5 * kS, 7 * kS, 0, nullptr},
      {2, 5 * kS, 0, kOrvErrNone, true, 5 * kS, kNow, 0, nullptr},
      {3, 5 * kS, 7 * kS, kOrvErrNone, true, 2 * kS, 7 * kS, 0, nullptr},
      {3, 5 * kS, 0, kOrvErrNone, true, kNow - 5 * kS, kNow, 0, nullptr},
      {4, 5 * kS, 0, kOrvErrUnsupported, false, 0, 0, 0, "Preload mode not implemented!"},
      // The replay's start stays 0 until the repeat request comes.
      {5, 30 * kMs, 0, kOrvErrNone, false, 0, 0, 30 * kMs, nullptr},
      {5, 30 * kMs, 7 * kS, kOrvErrNone, false, 0, 7 * kS, 30 * kMs, nullptr},
      {6, 5 * kS, 7 * kS, kOrvErrNone, false, 0, 0, 0, nullptr},
      {7, 5 * kS, 0, kOrvErrInvalidData, false, 0, 0, 0, "Invalid injection mode type!"},
      {-1, 5 * kS, 0, kOrvErrInvalidData, false, 0, 0, 0, "Invalid injection mode type!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    test::LogCapture log;
    OrvInjectionTiming timing;
    // Starts as true so that a call which leaves the flag unwritten fails the rows that expect
    // false, the refused modes among them.
    bool report = true;
    EXPECT_EQ(OrvStartInjectionTiming(c.mode, c.time_value, c.start, kNow, &timing, &report), c.err);
    EXPECT_EQ(report, c.report_time);
    EXPECT_EQ(timing.time_offset_ns, c.offset);
    EXPECT_EQ(timing.start_time_ns, c.start_after);
    EXPECT_EQ(timing.repeat_period_ns, c.period);
    // The total is checked as well as the text, so an additional line fails the row too.
    EXPECT_EQ(log.Lines().size(), c.log != nullptr ? 1u : 0u);
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log), 1);
    }
  }
}

// Records handled one after the other: (recorded time, time handled) to the timestamp given.
TEST(InjectionTiming, EachModeRetimesItsRecords) {
  constexpr uint64_t kT = 500 * kS;
  struct Record {
    uint64_t recorded;
    uint64_t now;
    uint64_t timestamp;
  };
  struct Case {
    const char* what;
    int32_t mode;
    uint64_t time_value;
    uint64_t start;
    std::vector<Record> records;
  };
  // In mode 1 the first record, 1 s handled at 500 s, fixes the offset at 499 s. The record at
  // 1010 ms then gets 500.01 s whatever the time it is handled. Mode 2 counts from the start and
  // not from the handling: its first record is handled at kT + 1 and still gets kT + 5 ms. Mode 3
  // has its offset from the start call, 500 s - 5 s = 495 s, so 5.5 s becomes 500.5 s and 4 s
  // becomes 499 s.
  const Case cases[] = {
      {"0: the time handled", 0, 0, 0, {{5 * kS, kT, kT}, {1 * kS, kT + 3, kT + 3}}},
      {"1: the first fixes the offset",
       1,
       0,
       0,
       {{1000 * kMs, kT, kT}, {1010 * kMs, kT, kT + 10 * kMs}, {1020 * kMs, kT + 7, kT + 20 * kMs}}},
      {"1: a record before the first keeps its distance", 1, 0, 0, {{2 * kS, kT, kT}, {1 * kS, kT, kT - 1 * kS}}},
      {"2: the first at start + time value, the others after it",
       2,
       5 * kMs,
       0,
       {{1000 * kMs, kT + 1, kT + 5 * kMs}, {1010 * kMs, kT + 2, kT + 15 * kMs}}},
      {"2: with a start time", 2, 5 * kMs, 7 * kS, {{1000 * kMs, kT, 7 * kS + 5 * kMs}}},
      {"3: shifted by start - time value", 3, 5 * kS, 0, {{5500 * kMs, kT + 9, kT + 500 * kMs}, {4 * kS, kT, kT - kS}}},
      {"5: recorded", 5, 0, 0, {{20 * kMs, kT, 20 * kMs}, {10 * kMs, kT, 10 * kMs}}},
      {"6: recorded", 6, 0, 0, {{20 * kMs, kT, 20 * kMs}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OrvInjectionTiming timing;
    bool report = false;
    ASSERT_EQ(OrvStartInjectionTiming(c.mode, c.time_value, c.start, kT, &timing, &report), kOrvErrNone);
    for (const Record& r : c.records) {
      // The same timing goes into each call because modes 1 and 2 learn their offset from the
      // first record. A fresh timing per record would make every record a first one.
      EXPECT_EQ(OrvInjectedTimestamp(c.mode, r.recorded, r.now, &timing), r.timestamp) << r.recorded;
    }
  }
}

TEST(InjectionTiming, ReplayStartAndPasses) {
  constexpr uint64_t kT = 500 * kS;
  struct Case {
    const char* what;
    uint64_t first, last, count;
    bool in_order;
    uint64_t period, start;
    OrvErr err;
    uint64_t period_after, start_after, offset_after;
  };
  // Without a given period the spacing is (last - first) / (count - 1) in whole nanoseconds: 10 /
  // 3 gives 3, while 1 / 2 gives 0 and is refused, since such a replay would never move on. A
  // single sample has no spacing and gets 10 ms. The offset is start - first, so a start at 9 s
  // and a first sample at 2 s give 7 s. Going back in time is refused even when a period is given.
  const Case cases[] = {
      {"three 10 ms apart: their spacing", 0, 20 * kMs, 3, true, 0, 0, kOrvErrNone, 10 * kMs, kT, kT},
      {"one sample: 10 ms", 7 * kMs, 7 * kMs, 1, true, 0, 0, kOrvErrNone, 10 * kMs, kT, kT - 7 * kMs},
      {"a period given", 0, 20 * kMs, 3, true, 25 * kMs, 0, kOrvErrNone, 25 * kMs, kT, kT},
      {"a start given", 2 * kS, 3 * kS, 2, true, 0, 9 * kS, kOrvErrNone, 1 * kS, 9 * kS, 7 * kS},
      {"the mean spacing in whole ns", 0, 10, 4, true, 0, 0, kOrvErrNone, 3, kT, kT},
      {"samples at one time", 5 * kMs, 5 * kMs, 2, true, 0, 0, kOrvErrInvalidData, 0, 0, 0},
      {"a spacing below 1 ns", 0, 1, 3, true, 0, 0, kOrvErrInvalidData, 0, 0, 0},
      {"back in time", 20 * kMs, 10 * kMs, 2, false, 5 * kMs, 0, kOrvErrInvalidData, 5 * kMs, 0, 0},
      {"nothing queued", 0, 0, 0, true, 0, 0, kOrvErrInvalidData, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OrvInjectionTiming timing;
    timing.repeat_period_ns = c.period;
    timing.start_time_ns = c.start;
    EXPECT_EQ(OrvStartInjectionRepeat(c.first, c.last, c.count, c.in_order, kT, &timing), c.err);
    // Checked for refused replays too: the period given must still be there and no derived one may
    // be stored. The start and offset are compared only after a success.
    EXPECT_EQ(timing.repeat_period_ns, c.period_after);
    if (c.err == kOrvErrNone) {
      EXPECT_EQ(timing.start_time_ns, c.start_after);
      EXPECT_EQ(timing.time_offset_ns, c.offset_after);
    }
  }
  // The next pass starts one period after the last sample of this one.
  OrvInjectionTiming timing;
  // The new offset is last delivered time + period - first recorded time. With the first record at
  // 5 ms, kT + 50 + 10 - 5 gives kT + 55 ms, which puts that record at kT + 60 ms, one period
  // after the last sample.
  timing.repeat_period_ns = 10 * kMs;
  OrvEndInjectionRepeatPass(kT + 20 * kMs, 0, &timing);
  EXPECT_EQ(timing.time_offset_ns, kT + 30 * kMs);
  OrvEndInjectionRepeatPass(kT + 50 * kMs, 5 * kMs, &timing);
  EXPECT_EQ(timing.time_offset_ns, kT + 55 * kMs);
}

// --- the injected batch ---

struct InjectedRecord {
  uint64_t timestamp;
  uint32_t accuracy;
  float value;
};

// A compact batch of `records` with `dim` values each (value, value + 1, ...).
std::vector<uint8_t> RecordBatch(const std::vector<InjectedRecord>& records, uint32_t dim = 3) {
  // Callers keep dim at 16 or below, as neither loop checks it against the batch. The tests that
  // need 17 values write that number into the head with Declare instead.
  OrvSampleEventBatch batch{};
  batch.values_per_sample = dim;
  batch.sample_count = static_cast<uint32_t>(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    batch.samples[i].timestamp_ns = records[i].timestamp;
    batch.samples[i].accuracy = records[i].accuracy;
    for (uint32_t v = 0; v < dim; ++v) batch.samples[i].values[v] = records[i].value + static_cast<float>(v);
  }
  // The buffer has exactly the size of the head and its records. The tests that cut off the last
  // byte rely on there being no slack at the end.
  std::vector<uint8_t> bytes(OrvCompactSampleBatchMsg::Size(dim, batch.sample_count));
  EXPECT_EQ(OrvCompactSampleBatchMsg::Write(batch, 2, 0, 0, nullptr, bytes.data(), bytes.size()), kOrvErrNone);
  return bytes;
}

// For tests in which only the timestamps matter: every record gets accuracy 2 and the values 1, 2,
// 3 and so on. An empty list gives a batch that is just its head.
std::vector<uint8_t> Batch(const std::vector<uint64_t>& timestamps, uint32_t dim = 3) {
  std::vector<InjectedRecord> records;
  for (uint64_t ts : timestamps) records.push_back({ts, 2, 1.0f});
  return RecordBatch(records, dim);
}

// Rewrites the head's count and values per sample, as a peer may declare them.
std::vector<uint8_t> Declare(std::vector<uint8_t> bytes, uint32_t count, uint32_t dim) {
  // The word holds the values per sample from bit 26 up, the count in the ten bits from 16 to 25,
  // and 2 in the low half. It is stored at byte 12 with the lowest byte first. A count of 1023
  // with 16 values gives 0x43FF0002, stored as 02 00 FF 43. The buffer must hold at least the 16
  // bytes of the head, and its length stays as it was.
  uint32_t word = dim << 26 | (count & 0x3FF) << 16 | 2;
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<uint8_t>(word >> (8 * i));
  return bytes;
}

TEST(InjectedBatch, RefusesWhatItsHeadDoesNotHold) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    OrvErr err;
    uint32_t count;
    uint32_t dim;
  };
  const std::vector<uint8_t> two = Batch({1, 2});
  std::vector<uint8_t> one_short(two.begin(), two.end() - 1);
  // A batch is a 16-byte head followed by records of 8 + 4 x dim bytes: two records of three
  // values take 16 + 2 x 20 = 56 bytes, and 55 are refused. Seventeen values give the too-big
  // error even when the bytes are short as well, so that check comes before the one on the length.
  // Records without values are valid and take 8 bytes each.
  const Case cases[] = {
      {"two records of three values", two, kOrvErrNone, 2, 3},
      {"one byte short", one_short, kOrvErrInvalidData, 0, 0},
      {"no records", Batch(std::vector<uint64_t>{}), kOrvErrNone, 0, 3},
      {"shorter than its head", std::vector<uint8_t>(15), kOrvErrInvalidData, 0, 0},
      {"the largest count with one record", Declare(Batch(std::vector<uint64_t>{1}, 16), 1023, 16), kOrvErrInvalidData,
       0, 0},
      {"17 values, bytes enough", Declare(std::vector<uint8_t>(16 + 76), 1, 17), kOrvErrTooBig, 0, 0},
      {"17 values, bytes short", Declare(std::vector<uint8_t>(16), 3, 17), kOrvErrTooBig, 0, 0},
      {"no values", Declare(std::vector<uint8_t>(16 + 5 * 8), 5, 0), kOrvErrNone, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OrvInjectedBatch batch;
    EXPECT_EQ(OrvInjectedBatch::Read(c.bytes.data(), c.bytes.size(), &batch), c.err);
    // These run after a refusal too: a failed read must leave the count and dim at 0, so that a
    // loop over the batch finds no records.
    EXPECT_EQ(batch.count, c.count);
    EXPECT_EQ(batch.dim, c.dim);
  }
}

TEST(InjectedBatch, ReadsTimestampAccuracyAndValuesAtAnyAlignment) {
  // Three values: the second record's u64 is only 4-byte aligned.
  const uint64_t kLargest = (uint64_t{1} << 60) - 1;
  // Timestamp and accuracy share the first 8 bytes of a record, 60 bits and 4 bits. The middle
  // record fills both completely, so a shift or mask that is off by one bit would show up in one
  // of them.
  std::vector<uint8_t> bytes = RecordBatch({{5, 0, 1.5f}, {kLargest, 15, -2.25f}, {1000, 3, 0.0f}});
  OrvInjectedBatch batch;
  ASSERT_EQ(OrvInjectedBatch::Read(bytes.data(), bytes.size(), &batch), kOrvErrNone);
  struct Want {
    uint64_t timestamp;
    uint32_t accuracy;
    float first;
  } const want[] = {{5, 0, 1.5f}, {kLargest, 15, -2.25f}, {1000, 3, 0.0f}};
  for (uint32_t i = 0; i < 3; ++i) {
    OrvSampleEvent e;
    batch.Get(i, &e);
    EXPECT_EQ(e.timestamp_ns, want[i].timestamp) << i;
    EXPECT_EQ(e.accuracy, want[i].accuracy) << i;
    EXPECT_EQ(e.value_count, 3u);
    EXPECT_EQ(e.values[0], want[i].first);
    EXPECT_EQ(e.values[2], want[i].first + 2);
    // Values past the record's three must read as 0, so a consumer that looks further does not see
    // leftovers.
    EXPECT_EQ(e.values[3], 0.0f);
  }
}

// --- a sensor serving the requests ---

// What the reporters of the test sensor would have handed to their channels, in order.
struct Delivered {
  // Reporters append on a worker thread while the test thread reads, so each access to the list
  // takes this lock.
  std::mutex mutex;
  // One list serves all reporters of the sensor, and the sampling id tells them apart. With two
  // clients, one injected sample therefore adds two entries.
  std::vector<std::pair<uint32_t, OrvSampleEvent>> samples;

  // Returns copies, so the caller can go through them without the lock while further samples
  // arrive.
  std::vector<OrvSampleEvent> Of(uint32_t sampling_id) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<OrvSampleEvent> out;
    for (auto& [id, e] : samples) {
      if (id == sampling_id) out.push_back(e);
    }
    return out;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return samples.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    samples.clear();
  }
};

class RecordingReporter : public OrvContinuousSampleReporter {
 public:
  // The reporter keeps a plain pointer and does not own the list. Here the list is a member of the
  // sensor, so the reporter must be gone before the sensor is.
  explicit RecordingReporter(Delivered* out) : out_(out) {}
  // This override keeps the batch and passes it no further, so no sample message has to be
  // received and decoded by the tests.
  OrvErr PostProcessSampleEvents(OrvSampleEventBatch* batch) override {
    std::lock_guard<std::mutex> lock(out_->mutex);
    for (uint32_t i = 0; i < batch->sample_count; ++i) out_->samples.emplace_back(sampling_id(), batch->samples[i]);
    return kOrvErrNone;
  }

 private:
  Delivered* const out_;
};

// A FIFO sensor whose hardware hooks count their calls, and whose continuous reporters record.
class InjectionSensor : public test::OrvFakeFifoSensor {
 public:
  explicit InjectionSensor(OrvSensorType type = 2) : OrvFakeFifoSensor(3, type) {}

  OrvErr StartDataInjection(bool power_down_sensor) override {
    // Counted before the base hook decides, so a start that the base hook refuses still shows that
    // the hardware was reached.
    hw_starts_++;
    return OrvSensor::StartDataInjection(power_down_sensor);
  }
  OrvErr StopDataInjection(OrvServerReq* req) override {
    hw_stops_++;
    // The result is whatever the test has stored, which lets a test play hardware that fails to
    // stop.
    return stop_result_.load();
  }
  OrvErr CreateContinuousSampleReporter(refcount::reffed_ptr<OrvSampleReporter>* out) override {
    // The new object already holds one reference, and kAdoptRef hands that one over. Taking
    // another would leave the reporter with a reference that nobody releases.
    out->reset(new RecordingReporter(&delivered_), refcount::kAdoptRef);
    return kOrvErrNone;
  }
  // A driver sample, on the sampling worker.
  void Deliver(uint64_t timestamp_ns, float value) {
    ASSERT_TRUE(test::RunOnWorker(sampling_worker(), [&] {
      float v[3] = {value, value, value};
      // Success is expected during an injection too: a driver sample is then ignored and not
      // refused. The array may live on this stack because the lambda has finished when RunOnWorker
      // returns.
      EXPECT_EQ(ProcessSampleEvent(v, 3, timestamp_ns, 3, false), kOrvErrNone);
    }));
  }

  // The hooks run on a worker and the tests read the counters from their own thread, hence the
  // atomics.
  std::atomic<int> hw_starts_{0};
  std::atomic<int> hw_stops_{0};
  std::atomic<OrvErr> stop_result_{kOrvErrNone};
  Delivered delivered_;
};

struct StartArgs {
  // The defaults describe a start in mode 0 without power-down. A start time of 0 means now, and a
  // capacity of 0 leaves the queue size to the sensor type. Tests name only the fields they
  // change.
  int32_t mode = 0;
  uint64_t time_ns = 0;
  uint64_t start_time_ns = 0;
  bool power_down = false;
  uint64_t capacity = 0;
  bool low_power = false;
};

// Brings up the library with one fake sensor of type 2 and wraps each injection request in a
// helper that sends it and returns the error of its response. Helpers that take a sensor use
// sensor_ when given null; the others address sensor_ alone.
class InjectionTest : public test::SensorTest {
 protected:
  void SetUp() override {
    // The library has to be up first, as adding a sensor needs the sensor manager and a request
    // needs the client.
    test::SensorTest::SetUp();
    sensor_ = AddSensor(2);
  }
  void TearDown() override {
    compat::SetClockNs(-1);
    // A reporter that its client never stopped would outlive its sensor.
    for (uint32_t id : sampling_ids_) {
      OrvFbb<OrvMsgStopSamplingReqBuilder> payload;
      payload.Table()->add_sampling_id(id);
      OrvResp resp;
      EXPECT_EQ(Send(Handle(), kOrvReqTypeStopSampling, &resp, &payload), kOrvErrNone);
    }
    // The sensors are shut down while the library still runs, and both sensors_ and sensor_ let go
    // of them before the base class takes the library down. The first sensor is held by both, so
    // clearing the vector alone would keep it alive.
    for (auto& s : sensors_) s->Deinit();
    sensors_.clear();
    sensor_ = nullptr;
    test::SensorTest::TearDown();
  }

  refcount::reffed_ptr<InjectionSensor> AddSensor(OrvSensorType type) {
    auto s = AddFake<InjectionSensor>(
        nullptr, refcount::reffed_ptr<InjectionSensor>(new InjectionSensor(type), refcount::kAdoptRef));
    // Remembered here so that TearDown shuts the sensor down. One created without this helper
    // would be missed.
    sensors_.push_back(s);
    return s;
  }

  // Stops the clock at `ns`, from where the test moves it.
  static void StopClockAt(uint64_t ns) { compat::SetClockNs(static_cast<int64_t>(ns)); }
  // Moves the clock on by `ns` from where it stands. Samples that fall due are delivered by the
  // worker, so a test has to wait for them after this call.
  static void Advance(uint64_t ns) { compat::AdvanceClockNs(static_cast<int64_t>(ns)); }

  // Apart from Start so that a test can also put the payload into a request of its own, as those
  // that call the sensor directly or use their own transport do.
  static void BuildStart(OrvFbb<OrvMsgStartSampleInjectionReqBuilder>* payload, const StartArgs& a) {
    OrvMsgStartSampleInjectionReqBuilder* msg = payload->Table();
    msg->add_mode(a.mode);
    msg->add_time_ns(a.time_ns);
    msg->add_start_time_ns(a.start_time_ns);
    msg->add_power_down_sensor(a.power_down);
    msg->add_queue_capacity(a.capacity);
    msg->add_use_low_power_mem(a.low_power);
  }
  static void BuildInject(OrvFbb<OrvMsgSampleInjectionReqBuilder>* payload, const std::vector<uint8_t>& bytes) {
    // The vector is created before the table is touched, since FlatBuffers does not allow a vector
    // to be built while a table is open.
    auto vec = payload->Fbb().CreateVector(bytes);
    payload->Table()->add_samples(vec);
  }

  OrvErr Start(const StartArgs& a, InjectionSensor* s = nullptr, uint64_t* time_data = nullptr) {
    OrvFbb<OrvMsgStartSampleInjectionReqBuilder> payload;
    BuildStart(&payload, a);
    OrvResp resp;
    OrvErr err = Send(Handle(s), kOrvReqTypeStartSampleInjection, &resp, &payload);
    // The response body is read only after a success. A refused start may come from the server
    // manager, whose error response carries no type.
    if (err == kOrvErrNone) {
      EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeStartSampleInjection);
      const OrvMsgStartSampleInjectionResp* r = nullptr;
      EXPECT_EQ(OrvRespGetMsg(&resp, &r), kOrvErrNone);
      if (time_data != nullptr && r != nullptr) *time_data = r->time_data();
    }
    return err;
  }
  OrvErr Inject(const std::vector<uint8_t>& bytes) {
    OrvFbb<OrvMsgSampleInjectionReqBuilder> payload;
    BuildInject(&payload, bytes);
    OrvResp resp;
    // Success means that the request was accepted, not that each record was delivered: one that is
    // not newer than the last delivered sample is dropped and still answered with no error.
    return Send(Handle(), kOrvReqTypeSampleInjection, &resp, &payload);
  }
  OrvErr Stop() {
    OrvFbb<OrvMsgStopSampleInjectionReqBuilder> payload;
    payload.Table()->add_end_immediately(true);
    OrvResp resp;
    return Send(Handle(), kOrvReqTypeStopSampleInjection, &resp, &payload);
  }
  OrvErr Repeat() {
    OrvResp resp;
    return Send(Handle(), kOrvReqTypeSampleInjectionRepeated, &resp);
  }
  struct Status {
    bool active;
    uint64_t free;
  };
  Status GetStatus(InjectionSensor* s = nullptr) {
    OrvResp resp;
    EXPECT_EQ(Send(Handle(s), kOrvReqTypeSampleInjectionStatus, &resp), kOrvErrNone);
    const OrvMsgSampleInjectionStatusResp* r = nullptr;
    EXPECT_EQ(OrvRespGetMsg(&resp, &r), kOrvErrNone);
    // An unreadable answer gives an inactive status with no free room, on top of the failed
    // expectation.
    return r != nullptr ? Status{r->active(), r->free_samples()} : Status{};
  }
  // A continuous 10 ms client; its sampling id.
  uint32_t StartSampling(uint32_t transform_level = 3) {
    OrvFbb<OrvMsgStartSamplingReqBuilder> payload;
    OrvMsgStartSamplingReqBuilder* msg = payload.Table();
    msg->add_reporting_mode(kOrvSensorReportingModeContinuous);
    msg->add_period_ns(10 * kMs);
    msg->add_transform_level(transform_level);
    msg->add_unrestricted_period(true);
    OrvResp resp;
    EXPECT_EQ(Send(Handle(), kOrvReqTypeStartSampling, &resp, &payload), kOrvErrNone);
    const OrvMsgStartSamplingResp* r = nullptr;
    EXPECT_EQ(OrvRespGetMsg(&resp, &r), kOrvErrNone);
    // Without a readable answer the result is 0, and nothing is noted for TearDown to stop.
    if (r == nullptr) return 0;
    sampling_ids_.push_back(r->sampling_id());
    return r->sampling_id();
  }
  // `req` to the sensor, as the server manager hands it over when it came on `transport` (may be
  // null); null when it does not verify.
  template <class Builder>
  refcount::reffed_ptr<OrvServerReq> AsServerReq(OrvReq* req, OrvReqType type, OrvFbb<Builder>* payload,
                                                 OrvTransportServer* transport) {
    req->SetReqType(type);
    req->SetHandle(Handle());
    refcount::reffed_ptr<OrvServerReq> server_req;
    const OrvMsg* envelope = nullptr;
    // The envelope is set by the verification, so it is used only once both steps have succeeded.
    if (req->SetPayload(payload) == kOrvErrNone &&
        OrvMsgVerifyBuffer(req->Msg()->GetData(), req->Msg()->GetSize(), &envelope) == kOrvErrNone) {
      EXPECT_EQ(OrvServerReq::Create(transport, envelope, &server_req), kOrvErrNone);
    }
    return server_req;
  }
  uint32_t Handle(InjectionSensor* s = nullptr) const { return (s != nullptr ? s : sensor_.get())->handle(); }

  // The delivered timestamps of `sampling_id`, less `base`.
  std::vector<int64_t> DeliveredSince(uint32_t sampling_id, uint64_t base) {
    std::vector<int64_t> out;
    for (const OrvSampleEvent& e : sensor_->delivered_.Of(sampling_id)) {
      // The unsigned difference wraps for a timestamp before `base`, and the cast turns it into
      // the negative distance, so an early sample shows up as such in a failure.
      out.push_back(static_cast<int64_t>(e.timestamp_ns - base));
    }
    return out;
  }

  std::vector<refcount::reffed_ptr<InjectionSensor>> sensors_;
  refcount::reffed_ptr<InjectionSensor> sensor_;
  // Of sensor_, stopped by TearDown.
  std::vector<uint32_t> sampling_ids_;
};

// Through the requests with the clock under the test's hand: each step moves the clock, injects
// records and may start the replay; then the samples due by then arrive, re-timed by the mode.
TEST_F(InjectionTest, ModesRetimeInjectedSamples) {
  struct Step {
    uint64_t advance;
    std::vector<uint64_t> records;
    bool repeat;
    size_t delivered;  // in all, once the step has settled
  };
  struct Case {
    const char* what;
    StartArgs start;
    std::vector<Step> steps;
    std::vector<int64_t> delivered_at;  // after the start
    unsigned dropped;
  };
  // In the first replay the samples lie 10 ms apart, so passes begin at 0, 30 and 60 ms. Its step
  // from 20 to 50 ms makes the samples at 30, 40 and 50 ms due together and takes the count from 3
  // to 6. With a period of 25 ms the first pass ends at 10 ms, and the next one begins at 35 ms.
  // In mode 1 the record at 1040 ms is injected 25 ms after the start and still waits until 40 ms.
  const Case cases[] = {
      {"0: at once with the current time; a second record at the same time is dropped",
       {.mode = 0},
       {{0, {5 * kS}, false, 1}, {1 * kMs, {1 * kS}, false, 2}, {1 * kMs, {1 * kS, 2 * kS}, false, 3}},
       {0, 1 * kMs, 2 * kMs},
       1},
      {"1: each at its distance from the first",
       {.mode = 1},
       {{0, {1000 * kMs, 1010 * kMs, 1020 * kMs}, false, 1},
        {10 * kMs, {}, false, 2},
        {10 * kMs, {}, false, 3},
        {5 * kMs, {1040 * kMs}, false, 3},
        {15 * kMs, {}, false, 4}},
       {0, 10 * kMs, 20 * kMs, 40 * kMs},
       0},
      {"2: after the anchor",
       {.mode = 2, .time_ns = 5 * kMs},
       {{0, {1000 * kMs, 1010 * kMs}, false, 0}, {5 * kMs, {}, false, 1}, {10 * kMs, {}, false, 2}},
       {5 * kMs, 15 * kMs},
       0},
      {"3: shifted by start - time value",
       {.mode = 3, .time_ns = 5 * kS},
       {{0, {5500 * kMs, 5520 * kMs}, false, 0}, {500 * kMs, {}, false, 1}, {20 * kMs, {}, false, 2}},
       {500 * kMs, 520 * kMs},
       0},
      {"5: passes a spacing apart, several due at once in order",
       {.mode = 5},
       {{0, {0, 10 * kMs, 20 * kMs}, false, 0},
        {0, {}, true, 1},
        {10 * kMs, {}, false, 2},
        {10 * kMs, {}, false, 3},
        {30 * kMs, {}, false, 6},
        {10 * kMs, {}, false, 7}},
       {0, 10 * kMs, 20 * kMs, 30 * kMs, 40 * kMs, 50 * kMs, 60 * kMs},
       0},
      {"5: one record every 10 ms",
       {.mode = 5},
       {{0, {7 * kMs}, false, 0}, {0, {}, true, 1}, {10 * kMs, {}, false, 2}, {10 * kMs, {}, false, 3}},
       {0, 10 * kMs, 20 * kMs},
       0},
      {"5: a period given",
       {.mode = 5, .time_ns = 25 * kMs},
       {{0, {0, 10 * kMs}, false, 0},
        {0, {}, true, 1},
        {10 * kMs, {}, false, 2},
        {25 * kMs, {}, false, 3},
        {10 * kMs, {}, false, 4}},
       {0, 10 * kMs, 35 * kMs, 45 * kMs},
       0},
  };
  uint64_t base = OrvGetCurrentTimeNs();
  StopClockAt(base);
  // One client stays on through all the cases, so its reporter remembers the last timestamp from
  // one case to the next.
  uint32_t id = StartSampling();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case at a later time, so that no sample of an earlier case is taken for newer.
    base += 100 * kS;
    StopClockAt(base);
    sensor_->delivered_.Clear();
    ASSERT_EQ(Start(c.start), kOrvErrNone);
    for (const Step& s : c.steps) {
      Advance(s.advance);
      if (!s.records.empty()) {
        EXPECT_EQ(Inject(Batch(s.records)), kOrvErrNone);
      }
      if (s.repeat) {
        EXPECT_EQ(Repeat(), kOrvErrNone);
      }
      // Delivery happens on a worker, hence the wait. It ends as soon as enough samples are there
      // and does not notice too many; the exact comparison after the steps does.
      EXPECT_TRUE(test::WaitUntil([&] { return sensor_->delivered_.Count() >= s.delivered; }))
          << sensor_->delivered_.Count() << " of " << s.delivered;
    }
    EXPECT_EQ(DeliveredSince(id, base), c.delivered_at);
    test::LogCapture log;
    ASSERT_EQ(Stop(), kOrvErrNone);
    // The stop logs the totals of the injection it ends. That is how the tests see the number of
    // dropped samples, which the status helper does not return.
    EXPECT_EQ(log.Count("Stopping injection for fake fifo. Dropped=" + std::to_string(c.dropped) +
                        " Delivered=" + std::to_string(c.delivered_at.size())),
              1);
  }
}

TEST_F(InjectionTest, StatusShowsTheFreeRoomAndStopResetsTheCounts) {
  uint64_t t = OrvGetCurrentTimeNs();
  StopClockAt(t);
  // Without an injection there is no queue, so the free room is 0 and not some default size.
  EXPECT_FALSE(GetStatus().active);
  EXPECT_EQ(GetStatus().free, 0u);
  (void)StartSampling();
  ASSERT_EQ(Start({.mode = 1, .capacity = 8}), kOrvErrNone);
  EXPECT_EQ(GetStatus().free, 8u);
  // The first goes out at once, three wait for their time.
  ASSERT_EQ(Inject(Batch({1000 * kMs, 1010 * kMs, 1020 * kMs, 1030 * kMs})), kOrvErrNone);
  Status s = GetStatus();
  EXPECT_TRUE(s.active);
  // Eight places less the three waiting records. The first record was due at once and takes up
  // none.
  EXPECT_EQ(s.free, 5u);
  // Six more do not fit: none is taken.
  {
    test::LogCapture log;
    // Six records do not fit into five places. The request is refused as a whole, and the
    // unchanged free count shows that no part of it was queued.
    EXPECT_EQ(Inject(Batch({1040 * kMs, 1050 * kMs, 1060 * kMs, 1070 * kMs, 1080 * kMs, 1090 * kMs})), kOrvErrTooBig);
    EXPECT_EQ(log.Count("Not enough space for provided samples."), 1);
  }
  EXPECT_EQ(GetStatus().free, 5u);
  // One record not after the last delivered one is dropped and counted.
  ASSERT_EQ(Inject(Batch(std::vector<uint64_t>{500 * kMs})), kOrvErrNone);
  // The first record fixed the offset at t - 1000 ms, so the one at 500 ms belonged at t - 500 ms,
  // before the sample already delivered at t. The last waiting record, at 1030 ms, falls due
  // exactly after this step.
  Advance(30 * kMs);
  ASSERT_TRUE(test::WaitUntil([&] { return GetStatus().free == 8u; }));
  // Waited for separately, since the emptied queue does not by itself show that the reporter has
  // recorded the last sample.
  ASSERT_TRUE(test::WaitUntil([&] { return sensor_->delivered_.Count() == 4; }));
  {
    test::LogCapture log;
    ASSERT_EQ(Stop(), kOrvErrNone);
    EXPECT_EQ(log.Count("Stopping injection for fake fifo. Dropped=1 Delivered=4"), 1);
  }
  EXPECT_FALSE(GetStatus().active);
  {
    test::LogCapture log;
    // A stop without an injection succeeds as well, and its zeros show that the previous stop has
    // reset the counts.
    ASSERT_EQ(Stop(), kOrvErrNone);
    EXPECT_EQ(log.Count("Stopping injection for fake fifo. Dropped=0 Delivered=0"), 1);
  }
  // A queue in the modes that deliver at once exists but stays empty.
  ASSERT_EQ(Start({.mode = 6, .capacity = 8}), kOrvErrNone);
  // Mode 6 delivers at once although both timestamps lie ahead of the stopped clock, so neither
  // record takes a place in the queue.
  ASSERT_EQ(Inject(Batch({t + kS, t + 2 * kS})), kOrvErrNone);
  EXPECT_EQ(GetStatus().free, 8u);
  ASSERT_EQ(Stop(), kOrvErrNone);
  // The stop without an injection reached the hardware too, which makes three with the two real
  // ones.
  EXPECT_EQ(sensor_->hw_stops_.load(), 3);
}

// A refused start leaves the sensor without injection and, unless only the hardware refused,
// never reaches the hardware.
TEST_F(InjectionTest, RefusedStartsLeaveTheHardwareAlone) {
  refcount::reffed_ptr<InjectionSensor> accel = AddSensor(1);
  refcount::reffed_ptr<InjectionSensor> other = AddSensor(5);
  struct Case {
    const char* what;
    InjectionSensor* sensor;
    StartArgs start;
    OrvErr err;
    int hw_starts;
    const char* log;
  };
  // The mode and the queue are settled before the hardware is asked, so only the power-down row
  // expects a hardware start. Capacities just past a limit, 2401 and 12001, pin the limits of 2400
  // and 12000 exactly. The sensor of type 5 has no default size and needs a capacity from the
  // client.
  const Case cases[] = {
      {"preload", sensor_.get(), {.mode = 4}, kOrvErrUnsupported, 0, "Preload mode not implemented!"},
      {"mode 7", sensor_.get(), {.mode = 7}, kOrvErrInvalidData, 0, "Invalid injection mode type!"},
      {"mode -2", sensor_.get(), {.mode = -2}, kOrvErrInvalidData, 0, "Invalid injection mode type!"},
      {"no queue size for the type",
       other.get(),
       {.mode = 1},
       kOrvErrInvalidArg,
       0,
       "Failed to allocate sample queue."},
      // Only the low 32 bits count: 2^32 is no size given.
      {"2^32 for the type",
       other.get(),
       {.mode = 1, .capacity = uint64_t{1} << 32},
       kOrvErrInvalidArg,
       0,
       "Failed to allocate sample queue."},
      // A gyroscope's FIFO holds 600 samples: four times that is the most a client may ask.
      {"above the queue limit",
       sensor_.get(),
       {.mode = 1, .capacity = 2401},
       kOrvErrInvalidArg,
       0,
       "Sample queue capacity 2401 exceeds the limit of 2400 samples."},
      {"far above the queue limit",
       sensor_.get(),
       {.mode = 1, .capacity = 100'000'000},
       kOrvErrInvalidArg,
       0,
       "Sample queue capacity 100000000 exceeds the limit of 2400 samples."},
      {"above the limit for a type without a FIFO",
       other.get(),
       {.mode = 1, .capacity = 12001},
       kOrvErrInvalidArg,
       0,
       "Sample queue capacity 12001 exceeds the limit of 12000 samples."},
      {"the base hook cannot power down",
       sensor_.get(),
       {.mode = 0, .power_down = true},
       kOrvErrUnsupported,
       1,
       "Sensor fake fifo returned error 8 on start injection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows share sensors, so the calls of this row are the difference from the count before it.
    int before = c.sensor->hw_starts_.load();
    test::LogCapture log;
    EXPECT_EQ(Start(c.start, c.sensor), c.err);
    EXPECT_EQ(c.sensor->hw_starts_.load() - before, c.hw_starts);
    EXPECT_EQ(log.Count(c.log), 1);
    // A refused start must not leave a half-made injection behind, or the next start would be
    // answered with an error.
    EXPECT_FALSE(GetStatus(c.sensor).active);
  }
  // An accelerometer without a size queues 3000 samples; a start while active answers 19, and
  // after a stop a new start succeeds.
  ASSERT_EQ(Start({.mode = 1}, accel.get()), kOrvErrNone);
  EXPECT_EQ(GetStatus(accel.get()).free, 3000u);
  {
    test::LogCapture log;
    EXPECT_EQ(Start({.mode = 1}, accel.get()), kOrvErrExists);
    EXPECT_EQ(log.Count("Data injection already active for this sensor."), 1);
  }
  OrvResp resp;
  OrvFbb<OrvMsgStopSampleInjectionReqBuilder> stop;
  // Opens the table without setting a field, which gives the request a payload with nothing but
  // defaults.
  stop.Table();
  ASSERT_EQ(Send(accel->handle(), kOrvReqTypeStopSampleInjection, &resp, &stop), kOrvErrNone);
  // The limits themselves are accepted.
  for (auto [s, cap] : {std::pair{sensor_.get(), 2400u}, std::pair{other.get(), 12000u}}) {
    // The queue must really have the full size, which the free count shows. Each injection is
    // stopped again because a second start on the same sensor would be refused.
    ASSERT_EQ(Start({.mode = 1, .capacity = cap}, s), kOrvErrNone);
    EXPECT_EQ(GetStatus(s).free, cap);
    ASSERT_EQ(Send(s->handle(), kOrvReqTypeStopSampleInjection, &resp, &stop), kOrvErrNone);
  }
  uint64_t time_data = 0;
  uint64_t before = OrvGetCurrentTimeNs();
  ASSERT_EQ(Start({.mode = 3, .time_ns = kS, .capacity = 4, .low_power = true}, accel.get(), &time_data), kOrvErrNone);
  // With no start time given, mode 3 reports the time of its start, which has to lie between two
  // readings of the clock taken around the request.
  EXPECT_GE(time_data, before);
  EXPECT_LE(time_data, OrvGetCurrentTimeNs());
  EXPECT_EQ(GetStatus(accel.get()).free, 4u);
  // The two successful starts only: the one sent while an injection was active never reached the
  // hardware.
  EXPECT_EQ(accel->hw_starts_.load(), 2);
}

// The queue's storage cannot be had: 6, and no injection.
TEST_F(InjectionTest, AStartWithoutMemoryForTheQueueGivesNoMem) {
  OrvFbb<OrvMsgStartSampleInjectionReqBuilder> payload;
  BuildStart(&payload, {.mode = 1, .capacity = 16});
  OrvReq req;
  // Built before any allocation is made to fail, so the failures hit the handling of the request
  // and not its construction.
  refcount::reffed_ptr<OrvServerReq> server_req = AsServerReq(&req, kOrvReqTypeStartSampleInjection, &payload, nullptr);
  ASSERT_TRUE(server_req);
  // The queue object, then its storage.
  for (long fail_after : {0L, 1L}) {
    SCOPED_TRACE(fail_after);
    test::LogCapture log;
    OrvErr err = kOrvErrNone;
    ASSERT_TRUE(test::RunOnWorker(sensor_->request_worker().get(), [&] {
      compat::FailAllocAfter(fail_after);
      // Called directly on the worker that handles requests, with the failure switched on around
      // this call alone. Sending the request through the client would allocate on the way, and the
      // count would then hit something else.
      err = sensor_->ProcessReq(server_req.get());
      compat::FailAllocAfter(-1);
    }));
    EXPECT_EQ(err, kOrvErrNoMem);
    EXPECT_EQ(log.Count("Failed to allocate sample queue."), 1);
    // This sends a request of its own and so needs memory again, which is why the failure is
    // switched off before it.
    EXPECT_FALSE(GetStatus().active);
    EXPECT_EQ(sensor_->hw_starts_.load(), 0);
  }
}

TEST_F(InjectionTest, TransformsStayOffWhileInjectedSamplesFlow) {
  // Level 0 doubles every value.
  OrvFbb<OrvMsgSetSampleTransformReqBuilder> transform;
  // Twice the identity matrix with a zero offset, so a transformed value is easy to tell from an
  // untouched one.
  std::vector<float> matrix = {2, 0, 0, 0, 2, 0, 0, 0, 2};
  std::vector<float> offset = {0, 0, 0};
  // Both vectors are finished before Table() opens the table, as FlatBuffers requires.
  auto m = transform.Fbb().CreateVector(matrix);
  auto o = transform.Fbb().CreateVector(offset);
  transform.Table()->add_level(0);
  transform.Table()->add_dimension(3);
  transform.Table()->add_matrix(m);
  transform.Table()->add_offset(o);
  OrvResp resp;
  ASSERT_EQ(Send(Handle(), kOrvReqTypeSetSampleTransform, &resp, &transform), kOrvErrNone);
  uint64_t t = OrvGetCurrentTimeNs();
  StopClockAt(t);
  // One client starts before the injection and one during it, at different levels. The transform
  // must be off for both while samples are injected, and back for both afterwards.
  uint32_t before = StartSampling(3);
  ASSERT_EQ(Start({.mode = 6}), kOrvErrNone);
  uint32_t during = StartSampling(1);
  ASSERT_EQ(Inject(RecordBatch({{t + 1, 3, 1.0f}})), kOrvErrNone);
  // One injected sample reaches two clients, which makes two entries. The later wait for four
  // counts the same way.
  ASSERT_TRUE(test::WaitUntil([&] { return sensor_->delivered_.Count() == 2; }));
  // Driver samples are ignored meanwhile.
  sensor_->Deliver(t + 2, 1.0f);
  // Ends the injection between two driver samples, so that the one at t + 2 falls into it and the
  // one at t + 3 comes after it.
  ASSERT_EQ(Stop(), kOrvErrNone);
  sensor_->Deliver(t + 3, 1.0f);
  ASSERT_TRUE(test::WaitUntil([&] { return sensor_->delivered_.Count() == 4; }));
  for (uint32_t id : {before, during}) {
    std::vector<OrvSampleEvent> got = sensor_->delivered_.Of(id);
    ASSERT_EQ(got.size(), 2u) << id;
    EXPECT_EQ(got[0].timestamp_ns, t + 1);
    EXPECT_EQ(got[0].values[0], 1.0f);
    EXPECT_EQ(got[0].values[2], 3.0f);
    // The second sample each client got is the one at t + 3, so the one at t + 2 was ignored and
    // not merely delayed. Its value of 1 arrives as 2 because the transform applies again.
    EXPECT_EQ(got[1].timestamp_ns, t + 3);
    EXPECT_EQ(got[1].values[0], 2.0f);
  }
}

TEST_F(InjectionTest, RepeatOnlyStartsAReplayThatMovesOn) {
  uint64_t t = OrvGetCurrentTimeNs();
  StopClockAt(t);
  (void)StartSampling();
  // Not active; not mode 5; nothing queued.
  EXPECT_EQ(Repeat(), kOrvErrInvalidData);
  // Mode 1 has a queue too, but a replay belongs to mode 5 alone.
  ASSERT_EQ(Start({.mode = 1}), kOrvErrNone);
  EXPECT_EQ(Repeat(), kOrvErrInvalidData);
  ASSERT_EQ(Stop(), kOrvErrNone);
  ASSERT_EQ(Start({.mode = 5}), kOrvErrNone);
  EXPECT_EQ(Repeat(), kOrvErrInvalidData);
  struct Case {
    const char* what;
    std::vector<uint64_t> records;
  };
  const Case refused[] = {
      {"back in time", {20 * kMs, 10 * kMs}},
      {"no time between them", {5 * kMs, 5 * kMs, 5 * kMs}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    // A refused repeat leaves its injection active, and so does the attempt before the loop.
    // Without this stop the next start would be refused.
    ASSERT_EQ(Stop(), kOrvErrNone);
    ASSERT_EQ(Start({.mode = 5}), kOrvErrNone);
    // Mode 5 takes records in any order. They are judged as a whole when the repeat request comes.
    ASSERT_EQ(Inject(Batch(c.records)), kOrvErrNone);
    test::LogCapture log;
    EXPECT_EQ(Repeat(), kOrvErrInvalidData);
    EXPECT_EQ(log.Count("Injected samples of fake fifo cannot be replayed: they go back in time or take none."), 1);
  }
  // None of the refused attempts may have let a single sample out.
  EXPECT_EQ(sensor_->delivered_.Count(), 0u);
  ASSERT_EQ(Stop(), kOrvErrNone);
  ASSERT_EQ(Start({.mode = 5}), kOrvErrNone);
  ASSERT_EQ(Inject(Batch({0, 10 * kMs})), kOrvErrNone);
  ASSERT_EQ(Repeat(), kOrvErrNone);
  ASSERT_TRUE(test::WaitUntil([&] { return sensor_->delivered_.Count() >= 1; }));
  // A replay that is already running refuses a second repeat request, although its records would
  // qualify.
  EXPECT_EQ(Repeat(), kOrvErrInvalidData);
  ASSERT_EQ(Stop(), kOrvErrNone);
}

// A transport the test hands requests to, which counts the responses to each request id.
class ResponseCounter : public OrvTransportServer {
 public:
  struct Answer {
    uint32_t type;
    uint32_t err;
  };
  static refcount::reffed_ptr<ResponseCounter> Create() {
    refcount::reffed_ptr<ResponseCounter> t(new ResponseCounter(), refcount::kAdoptRef);
    EXPECT_EQ(t->Init(), kOrvErrNone);
    // Marked as connected by hand, since no peer ever connects to this transport.
    t->SetIsConnected(true);
    return t;
  }
  OrvErr SendLimitedMsg(MsgDesc* desc) override {
    const OrvMsg* envelope = nullptr;
    const OrvMsgResp* header = nullptr;
    // A message is read only after it verifies, first the envelope and then the response nested in
    // it. Anything that is not a response is passed over, and the sender is told that the sending
    // worked in either case.
    if (OrvMsgVerifyBuffer(desc->data, desc->size, &envelope) == kOrvErrNone && envelope->type() == kOrvMsgTypeResp &&
        OrvMsgVerifyNested(envelope->data(), &header) == kOrvErrNone) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Appended and not overwritten, so that a second response to the same request becomes
      // visible.
      answers_[header->req_id()].push_back({header->resp_type(), header->err()});
    }
    return kOrvErrNone;
  }
  // As if `req` had arrived here; its id.
  uint32_t Receive(OrvReq* req) {
    OrvTxMsg* msg = req->Msg();
    // Hands the bytes of the request to the transport as incoming data, so it takes the path of a
    // real one and its response comes back through SendLimitedMsg.
    EXPECT_EQ(ProcessMsg(msg->GetData(), msg->GetSize(), false), kOrvErrNone);
    return req->ReqId();
  }
  std::vector<Answer> AnswersTo(uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An id without responses yields an empty list, which lets the test poll from the moment the
    // request is handed in.
    return answers_[id];
  }

 private:
  std::mutex mutex_;
  std::map<uint32_t, std::vector<Answer>> answers_;
};

// Each injection request gets exactly one response, which carries its result.
TEST_F(InjectionTest, EveryInjectionRequestGetsOneResponse) {
  refcount::reffed_ptr<ResponseCounter> transport = ResponseCounter::Create();
  uint64_t t = OrvGetCurrentTimeNs();
  std::vector<uint8_t> two = Batch({t + 1, t + 2});
  std::vector<uint8_t> short_by_one(two.begin(), two.end() - 1);
  // An empty payload is a table without fields, and kNone is no payload at all. For an injection
  // request the first gives an invalid argument and the second a message error.
  enum Payload { kNone, kEmpty, kBytes, kStart, kStartMode4 };
  struct Case {
    const char* what;
    OrvReqType type;
    Payload payload;
    std::vector<uint8_t> bytes;
    OrvErr err;
  };
  // The rows build on each other and must stay in this order. The first three meet a sensor
  // without injection, as a refused mode starts none. The fourth starts mode 0, the next ones run
  // against it, and the last one stops it.
  const Case cases[] = {
      {"inject while inactive", kOrvReqTypeSampleInjection, kBytes, two, kOrvErrInvalidData},
      {"repeat while inactive", kOrvReqTypeSampleInjectionRepeated, kNone, {}, kOrvErrInvalidData},
      {"a refused mode", kOrvReqTypeStartSampleInjection, kStartMode4, {}, kOrvErrUnsupported},
      {"start", kOrvReqTypeStartSampleInjection, kStart, {}, kOrvErrNone},
      {"short vector", kOrvReqTypeSampleInjection, kBytes, short_by_one, kOrvErrInvalidData},
      {"huge count", kOrvReqTypeSampleInjection, kBytes, Declare(two, 1023, 3), kOrvErrInvalidData},
      {"dim 17", kOrvReqTypeSampleInjection, kBytes, Declare(std::vector<uint8_t>(16 + 76), 1, 17), kOrvErrTooBig},
      {"no samples", kOrvReqTypeSampleInjection, kEmpty, {}, kOrvErrInvalidArg},
      {"no payload", kOrvReqTypeSampleInjection, kNone, {}, kOrvErrMsg},
      {"a good one", kOrvReqTypeSampleInjection, kBytes, two, kOrvErrNone},
      {"status", kOrvReqTypeSampleInjectionStatus, kNone, {}, kOrvErrNone},
      {"repeat outside mode 5", kOrvReqTypeSampleInjectionRepeated, kNone, {}, kOrvErrInvalidData},
      {"a stop the hardware fails", kOrvReqTypeStopSampleInjection, kEmpty, {}, kOrvErrIo},
  };
  sensor_->stop_result_.store(kOrvErrIo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OrvReq req;
    req.SetReqType(c.type);
    req.SetHandle(sensor_->handle());
    if (c.payload == kBytes) {
      OrvFbb<OrvMsgSampleInjectionReqBuilder> payload;
      BuildInject(&payload, c.bytes);
      ASSERT_EQ(req.SetPayload(&payload), kOrvErrNone);
    } else if (c.payload == kEmpty) {
      // Also used for the stop request: a table with no fields set looks the same for either type.
      OrvFbb<OrvMsgSampleInjectionReqBuilder> payload;
      payload.Table();
      ASSERT_EQ(req.SetPayload(&payload), kOrvErrNone);
    } else if (c.payload == kStart || c.payload == kStartMode4) {
      OrvFbb<OrvMsgStartSampleInjectionReqBuilder> payload;
      BuildStart(&payload, {.mode = c.payload == kStart ? 0 : 4});
      ASSERT_EQ(req.SetPayload(&payload), kOrvErrNone);
    }
    uint32_t id = transport->Receive(&req);
    ASSERT_TRUE(test::WaitUntil([&] { return !transport->AnswersTo(id).empty(); }));
    // Whatever the handler's item still sends has gone once the next item has run.
    ASSERT_TRUE(test::RunOnWorker(sensor_->request_worker().get(), [] {}));
    std::vector<ResponseCounter::Answer> answers = transport->AnswersTo(id);
    // Both none and two would be wrong: the client would wait in vain, or get an answer it no
    // longer expects.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].err, static_cast<uint32_t>(c.err));
    // The server manager's error response carries no type.
    EXPECT_EQ(answers[0].type, c.payload == kStartMode4 ? 0u : c.type);
  }
  // The hardware failed the stop and the client was told so, yet the injection has ended on the
  // sensor's side.
  EXPECT_FALSE(GetStatus().active);
}

// A sample whose timer cannot be armed is dropped and counted, never delivered later; the next
// inject request arms the timer.
TEST_F(InjectionTest, ASampleThatCannotBeTimedIsDroppedNotDeliveredLater) {
  refcount::reffed_ptr<ResponseCounter> transport = ResponseCounter::Create();
  uint64_t t = OrvGetCurrentTimeNs();
  StopClockAt(t);
  uint32_t id = StartSampling();
  // With a time value of 0, mode 3 adds the start itself, so the records at 10 and 20 ms are due
  // at t + 10 ms and t + 20 ms. Neither can go out at once, and both depend on the timer.
  ASSERT_EQ(Start({.mode = 3, .capacity = 8}), kOrvErrNone);
  OrvFbb<OrvMsgSampleInjectionReqBuilder> payload;
  BuildInject(&payload, Batch({10 * kMs, 20 * kMs}));
  OrvReq req;
  refcount::reffed_ptr<OrvServerReq> server_req =
      AsServerReq(&req, kOrvReqTypeSampleInjection, &payload, transport.get());
  ASSERT_TRUE(server_req);
  test::LogCapture log;
  ASSERT_TRUE(test::RunOnWorker(sensor_->request_worker().get(), [&] {
    // The timer is the first thing the request allocates.
    compat::FailAllocAfter(0);
    // The return value is no error because the handler has sent its own response, and the failure
    // is reported in that. Returning it as well would invite a second response.
    EXPECT_EQ(sensor_->ProcessReq(server_req.get()), kOrvErrNone);
    compat::FailAllocAfter(-1);
  }));
  std::vector<ResponseCounter::Answer> answers = transport->AnswersTo(req.ReqId());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].err, static_cast<uint32_t>(kOrvErrNoMem));
  EXPECT_EQ(log.Count("Failed to process injected event."), 1);
  // All eight places are free again, so the two records were removed and are not still waiting for
  // a timer.
  EXPECT_EQ(GetStatus().free, 8u);
  ASSERT_EQ(Inject(Batch({30 * kMs})), kOrvErrNone);
  Advance(30 * kMs);
  ASSERT_TRUE(test::WaitUntil([&] { return sensor_->delivered_.Count() == 1; }));
  // Just the new record arrives. Had the earlier two stayed in the queue, the same advance would
  // have delivered them as well, at 10 and 20 ms.
  EXPECT_EQ(DeliveredSince(id, t), std::vector<int64_t>{30 * kMs});
  ASSERT_EQ(Stop(), kOrvErrNone);
  EXPECT_EQ(log.Count("Stopping injection for fake fifo. Dropped=2 Delivered=1"), 1);
}

// The request worker injects and asks for the status while the sampling worker releases the
// queue (shown under TSan).
TEST_F(InjectionTest, RequestsAndTheInjectionTimerRunOneAtATime) {
  (void)StartSampling();
  // The clock is not stopped here, so the timer fires while further requests come in. That overlap
  // is the point of the test.
  ASSERT_EQ(Start({.mode = 1, .capacity = 64}), kOrvErrNone);
  // 20 x 3 = 60 records fit into the 64 places even if none is released in the meantime, so no
  // request can be refused for lack of room.
  constexpr int kRequests = 20;
  constexpr int kPerRequest = 3;
  for (int r = 0; r < kRequests; ++r) {
    std::vector<uint64_t> records;
    // The recorded times rise by 0.5 ms from one record to the next, across requests too, up to 59
    // x 0.5 = 29.5 ms. None is dropped for being no newer than the one before, so the exact total
    // can be expected.
    for (int i = 0; i < kPerRequest; ++i) records.push_back(static_cast<uint64_t>(r * kPerRequest + i) * 500'000);
    ASSERT_EQ(Inject(Batch(records)), kOrvErrNone);
    EXPECT_TRUE(GetStatus().active);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return sensor_->delivered_.Count() == kRequests * kPerRequest; }));
  // All places must be free again: a lost update between the two workers would leave the count
  // off.
  EXPECT_EQ(GetStatus().free, 64u);
  ASSERT_EQ(Stop(), kOrvErrNone);
}

}  // namespace
}  // namespace orv
