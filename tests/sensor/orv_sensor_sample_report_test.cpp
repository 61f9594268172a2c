// The compact sample report reader over the events a transport dispatches: valid batches read
// back sample by sample, and batches a faulty peer could send are refused with their codes.
#include "sensor/orv_sensor_sample_report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msg/orv_compact_sample_batch.h"
#include "tests/msg/orv_msg_test_env.h"

namespace orv {
namespace {

using Batch = OrvCompactSampleBatchMsg;
using SampleReportTest = test::MsgTest;

// ExpectSamples compares the report's type and ids with these same constants, so batches handed to
// it must come from Encode. The type has to fit the low 16 bits of the header word at byte 12.
constexpr uint32_t kType = 0x1234;
constexpr uint32_t kClient = 0x50004;
constexpr uint32_t kSampling = 77;

// Distinct samples; the first has bits 60-63 of its timestamp set, which do not travel.
OrvSampleEventBatch Samples(uint32_t values, uint32_t count) {
  // Values are built to be exact in a float, so they can be compared with EXPECT_EQ: value 1 of
  // sample 2 is 201.25.
  OrvSampleEventBatch batch{};
  batch.values_per_sample = values;
  batch.sample_count = count;
  for (uint32_t i = 0; i < count; ++i) {
    OrvSampleEvent& s = batch.samples[i];
    // Sample 0 has accuracy 0, so if its four top timestamp bits leaked into the encoded word they
    // would show up as a wrong accuracy. Later samples have distinct, rising times: sample 2 gets
    // 2000000002.
    s.timestamp_ns = i == 0 ? (uint64_t{0xF} << 60) | 12345 : 1'000'000'000ull * i + i;
    // Accuracy shares the 64-bit word with the timestamp and has four bits there, so it wraps
    // after 15.
    s.accuracy = i % 16;
    s.value_count = values;
    for (uint32_t v = 0; v < values; ++v) s.values[v] = static_cast<float>(i) * 100.0f + static_cast<float>(v) + 0.25f;
  }
  return batch;
}

std::vector<uint8_t> Encode(const OrvSampleEventBatch& batch) {
  // The buffer is exactly as long as the batch needs, which lets callers cut off a byte or raise
  // the count and know that the records no longer fit.
  std::vector<uint8_t> bytes(Batch::Size(batch.values_per_sample, batch.sample_count));
  // EXPECT rather than ASSERT, because a gtest ASSERT returns void and cannot be used in a
  // function that returns a value.
  EXPECT_EQ(Batch::Write(batch, kType, kClient, kSampling, nullptr, bytes.data(), bytes.size()), kOrvErrNone);
  return bytes;
}

// Writes little-endian, lowest byte first, whatever the host's byte order. There is no bounds
// check: at + 4 must not exceed the size of bytes.
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The event a transport dispatches for an envelope of `kind` around `data`.
refcount::reffed_ptr<OrvTransportMsgEvent> MsgEvent(const std::vector<uint8_t>& data,
                                                    OrvMsgType kind = kOrvMsgTypeRaw) {
  std::vector<uint8_t> envelope = test::Envelope(kind, data);
  const OrvMsg* msg = nullptr;
  EXPECT_EQ(OrvMsgVerifyBuffer(envelope.data(), envelope.size(), &msg), kOrvErrNone);
  auto event = OrvMakeReffed<OrvTransportMsgEvent>(kOrvHeapMain);
  // The second argument is true for raw envelopes only; the "event envelope" case below depends on
  // it being false for the event kind.
  EXPECT_EQ(event->Init(msg->data(), kind == kOrvMsgTypeRaw), kOrvErrNone);
  return event;
}

// An event table whose data is a compact batch.
std::vector<uint8_t> EventTable() {
  std::vector<uint8_t> batch = Encode(Samples(1, 1));
  OrvFbb<OrvMsgEventBuilder> event;
  // FlatBuffers does not allow a vector to be built while a table is open, so the data vector is
  // finished before the table's fields are added.
  auto data = event.Fbb().CreateVector(batch.data(), batch.size());
  event.Table()->add_type(4);
  event.Table()->add_data(data);
  return std::vector<uint8_t>(event.Data(), event.Data() + event.Size());
}

// Every sample of `report` against the batch it was written from, and the indices next to them.
void ExpectSamples(const OrvSensorSampleReport& report, const OrvSampleEventBatch& batch) {
  EXPECT_EQ(report.GetClientId(), kClient);
  EXPECT_EQ(report.GetSamplingId(), kSampling);
  EXPECT_EQ(report.GetSensorType(), kType);
  // Stops here on a mismatch, since the loop runs to the report's count and indexes batch.samples
  // with it.
  ASSERT_EQ(report.GetSampleCount(), static_cast<int>(batch.sample_count));
  for (int i = 0; i < report.GetSampleCount(); ++i) {
    SCOPED_TRACE("sample " + std::to_string(i));
    const OrvSampleEvent& want = batch.samples[i];
    OrvSampleEvent got{};
    ASSERT_EQ(report.GetSample(i, &got), kOrvErrNone);
    // For sample 0 the mask leaves 12345, the part of the timestamp that is encoded.
    EXPECT_EQ(got.timestamp_ns, want.timestamp_ns & Batch::kTimestampMask);
    EXPECT_EQ(got.accuracy, want.accuracy);
    EXPECT_EQ(got.value_count, batch.values_per_sample);
    for (uint32_t v = 0; v < batch.values_per_sample; ++v) EXPECT_EQ(got.values[v], want.values[v]) << v;
    uint64_t time_ns = 0;
    ASSERT_EQ(report.GetSampleTime(i, time_ns), kOrvErrNone);
    EXPECT_EQ(time_ns, got.timestamp_ns);
  }
  // The nearest index on each side of the valid range. With no samples these are -1 and 0, so even
  // index 0 has to be refused.
  for (int index : {-1, report.GetSampleCount()}) {
    test::LogCapture log;
    OrvSampleEvent untouched{};
    uint64_t time_ns = 0;
    EXPECT_EQ(report.GetSample(index, &untouched), kOrvErrOutOfRange);
    EXPECT_EQ(report.GetSampleTime(index, time_ns), kOrvErrOutOfRange);
    // Two messages, one from each getter; the capture is new for each index, so counts do not add
    // up across the loop.
    EXPECT_EQ(log.Count("No sample at index " + std::to_string(index) + "."), 2);
  }
}

TEST_F(SampleReportTest, ValidBatchesReadBackSampleBySample) {
  struct Case {
    const char* name;
    uint32_t values;
    uint32_t count;
    size_t extra_bytes;
  };
  // With 3 values a record takes 8 + 3 x 4 = 20 bytes, so record 1 starts at 36, which is not a
  // multiple of 8. The last case appends 5 bytes to a 48-byte batch: the header's count decides
  // how many samples there are, not the length.
  const Case cases[] = {
      {"no samples", 3, 0, 0},  {"1 value", 1, 1, 0},   {"3 values, unaligned records", 3, 3, 0},
      {"16 values", 16, 21, 0}, {"no values", 0, 4, 0}, {"bytes after the records", 2, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvSampleEventBatch batch = Samples(c.values, c.count);
    std::vector<uint8_t> bytes = Encode(batch);
    bytes.resize(bytes.size() + c.extra_bytes, 0xEE);
    refcount::reffed_ptr<OrvTransportMsgEvent> event = MsgEvent(bytes);
    // Starts as an error so that the check for kOrvErrNone proves the call wrote it on success.
    OrvErr err = kOrvErrIo;
    refcount::reffed_ptr<OrvSensorSampleReport> report = CreateSensorSampleReport(event.get(), &err);
    ASSERT_TRUE(report);
    EXPECT_EQ(err, kOrvErrNone);
    ExpectSamples(*report, batch);
  }
}

// The offsets follow from a 16-byte header and 20-byte records: 16, 16 + 20 and 16 + 40. They are
// spelled out as numbers so that a layout change made alike in writer and reader still fails here.
TEST_F(SampleReportTest, RecordsOfThreeValuesLieAt16And36And56) {
  OrvSampleEventBatch batch = Samples(3, 3);
  std::vector<uint8_t> bytes = Encode(batch);
  // A timestamp written by hand into record 2 is what the report reads.
  const uint64_t word = (uint64_t{3} << 60) | 0x0123456789ABull;
  // Overwrites bytes 56 to 63, the word that starts record 2: accuracy 3 in bits 60-63 and the
  // time below them.
  for (int i = 0; i < 8; ++i) bytes[56 + i] = static_cast<uint8_t>(word >> (8 * i));
  refcount::reffed_ptr<OrvTransportMsgEvent> event = MsgEvent(bytes);
  refcount::reffed_ptr<OrvSensorSampleReport> report = CreateSensorSampleReport(event.get());
  ASSERT_TRUE(report);
  OrvSampleEvent sample{};
  ASSERT_EQ(report->GetSample(2, &sample), kOrvErrNone);
  EXPECT_EQ(sample.timestamp_ns, 0x0123456789ABull);
  EXPECT_EQ(sample.accuracy, 3u);
  // Record 1 ends at byte 55, directly before the overwritten word, and its last value fills bytes
  // 52 to 55. Reading it back unchanged shows that the two records do not overlap.
  ASSERT_EQ(report->GetSample(1, &sample), kOrvErrNone);
  EXPECT_EQ(sample.timestamp_ns, batch.samples[1].timestamp_ns);
  EXPECT_EQ(sample.values[2], batch.samples[1].values[2]);
}

TEST_F(SampleReportTest, AllTypeAndCountBitsReadBack) {
  // 1023 samples of no values: 16 + 1023 x 8 bytes.
  std::vector<uint8_t> bytes(Batch::Size(0, 0x3FF));
  Put32(bytes, 0, Batch::kVersion);
  // Sets all 10 count bits and all 16 type bits, and leaves the values-per-sample field from bit
  // 26 up at zero. A field read one bit too wide or too narrow would give a different number.
  Put32(bytes, 12, 0x3FFu << 16 | 0xFFFF);
  // The last record starts at byte 8192 of 8200. Only the low half of its word is written; the
  // rest stays zero, so the time is 99.
  Put32(bytes, 16 + 1022 * 8, 99);
  refcount::reffed_ptr<OrvTransportMsgEvent> event = MsgEvent(bytes);
  refcount::reffed_ptr<OrvSensorSampleReport> report = CreateSensorSampleReport(event.get());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->GetSensorType(), 0xFFFFu);
  EXPECT_EQ(report->GetSampleCount(), 0x3FF);
  uint64_t time_ns = 0;
  ASSERT_EQ(report->GetSampleTime(1022, time_ns), kOrvErrNone);
  EXPECT_EQ(time_ns, 99u);
}

TEST_F(SampleReportTest, WhatIsNoValidBatchGivesNoReport) {
  std::vector<uint8_t> three = Encode(Samples(3, 3));
  // Sized for 17 values per sample, so the length agrees with the header and the value count alone
  // is at fault; 16 values are accepted above.
  std::vector<uint8_t> seventeen(Batch::Size(17, 2));
  Put32(seventeen, 0, Batch::kVersion);
  Put32(seventeen, 12, 17u << 26 | 2u << 16 | kType);
  std::vector<uint8_t> version_2 = three;
  Put32(version_2, 0, 2);
  std::vector<uint8_t> count_past_the_bytes = three;
  // Four records of 20 bytes need 96 bytes with the header, but only 76 are there.
  Put32(count_past_the_bytes, 12, 3u << 26 | 4u << 16 | kType);

  struct Case {
    const char* name;
    std::function<refcount::reffed_ptr<OrvTransportMsgEvent>()> event;
    OrvErr err;
    bool logged;
  };
  // Captures the bytes by copy, because the returned lambda runs later, in the loop, after the
  // parameter is gone.
  auto raw = [](std::vector<uint8_t> bytes) { return [bytes] { return MsgEvent(bytes); }; };
  // The version is judged first: 3 bytes cannot hold one and give kOrvErrUnsupported without a log
  // line, while 12 bytes hold a version but not the word at 12 and count as malformed, which is
  // logged.
  const Case cases[] = {
      {"17 values per sample", raw(seventeen), kOrvErrInvalidData, true},
      {"one byte short", raw(std::vector<uint8_t>(three.begin(), three.end() - 1)), kOrvErrInvalidData, true},
      {"count past the bytes", raw(count_past_the_bytes), kOrvErrInvalidData, true},
      {"header cut short", raw(std::vector<uint8_t>(three.begin(), three.begin() + 12)), kOrvErrInvalidData, true},
      {"unknown version", raw(version_2), kOrvErrUnsupported, false},
      {"shorter than a version", raw({1, 0, 0}), kOrvErrUnsupported, false},
      {"empty event", [] { return OrvMakeReffed<OrvTransportMsgEvent>(kOrvHeapMain); }, kOrvErrUnsupported, false},
      {"event envelope", [] { return MsgEvent(EventTable(), kOrvMsgTypeEvent); }, kOrvErrUnsupported, false},
      {"no event", [] { return refcount::reffed_ptr<OrvTransportMsgEvent>(); }, kOrvErrInvalidArg, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refcount::reffed_ptr<OrvTransportMsgEvent> event = c.event();
    // Begins after the event is built, so only messages from creating the report are counted.
    test::LogCapture log;
    OrvErr err = kOrvErrNone;
    EXPECT_FALSE(CreateSensorSampleReport(event.get(), &err));
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(log.CountContaining("Malformed compact sample batch"), c.logged ? 1 : 0);
  }
}

TEST_F(SampleReportTest, NoMemoryGivesNoReport) {
  refcount::reffed_ptr<OrvTransportMsgEvent> event = MsgEvent(Encode(Samples(1, 1)));
  // Set after the event exists, so that the allocation that fails is one made for the report.
  compat::FailAllocAfter(0);
  OrvErr err = kOrvErrNone;
  // EXPECT, not ASSERT: an early return would skip the reset on the next line and leave
  // allocations failing for later tests.
  EXPECT_FALSE(CreateSensorSampleReport(event.get(), &err));
  compat::FailAllocAfter(-1);
  EXPECT_EQ(err, kOrvErrNoMem);
}

}  // namespace
}  // namespace orv
