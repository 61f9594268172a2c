// The flicker sample converter: fixed-size and delta-coded samples, their shifts and masks, the
// stream carried across messages, the sequence numbers, and the data event it reads them from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/orv_light_flicker_impl.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg_verify.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Converter = OrvSpectralImpl::SampleConverter;

// Names the configuration call a case makes. The size, shifts and byte order count only for
// kUncompressed; Configure ignores them for the other kinds.
struct Format {
  enum Kind { kCreation, kDefault, kUncompressed, kCompressed1 } kind;
  size_t sample_bytes = 0;
  uint8_t msb = 0, lsb = 0;
  bool little_endian = true;
};
constexpr Format kCreation{Format::kCreation};
constexpr Format kDefaultFormat{Format::kDefault};
constexpr Format kCompressed1{Format::kCompressed1};
// Arguments follow the order of ConfigureUncompressedInputFormat: bytes per sample, ignored high
// bits, ignored low bits, byte order.
constexpr Format Uncompressed(size_t b, uint8_t msb, uint8_t lsb, bool le = true) {
  return {Format::kUncompressed, b, msb, lsb, le};
}

// One Convert call and its outcome. The samples are what this call alone puts at the start of the
// buffer, not the sum over the messages so far, and they are not compared when ok is false.
struct Message {
  std::vector<uint8_t> bytes;
  bool ok;
  std::vector<int32_t> samples;
  bool discontinuous = false;
};

struct Case {
  const char* name;
  Format format;
  uint8_t output_bits;
  // Room in the output buffer, in samples. Two cases set it below what a message holds, to see
  // what is stored and what is still counted.
  size_t capacity;
  std::vector<Message> messages;
  uint32_t seq_num;  // after the last message
};

// Uncompressed: 0xFF 0x34 0x12 0xEE reads as 0xEE1234FF, and dropping 8 bits at both ends leaves
// 0x1234. Compressed: a byte carries 7 bits, lowest group first, and its top bit marks the last
// group. The joined bits are signed and added to the running value, so 0x81 0xFF is +1 then -1,
// giving 1 and 0. 0x00 0x81 is 1 << 7 = 128 at 12 bits, or 128 << 4 = 2048 at 16.
const Case kCases[] = {
    // Before any format the converter reads the default format, not zeros.
    {"creation", kCreation, 24, 8, {{{0x00, 0x00, 0x80, 0xAA, 0x01, 0x00, 0x00, 0xFF}, true, {-8388608, 1}}}, 2},
    {"default 4 bytes, top byte ignored", kDefaultFormat, 24, 8, {{{0x00, 0x00, 0x80, 0xAA}, true, {-8388608}}}, 1},
    {"3 bytes big endian",
     Uncompressed(3, 0, 0, false),
     24,
     8,
     {{{0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00}, true, {8388607, -8388608}}},
     2},
    {"2 bytes, low 4 bits cleared", Uncompressed(2, 0, 4), 12, 8, {{{0x3F, 0x12}, true, {0x123}}}, 1},
    {"2 bytes as 16 bits", Uncompressed(2, 0, 0), 16, 8, {{{0x01, 0x80, 0xFF, 0x7F}, true, {-32767, 32767}}}, 2},
    {"4 bytes, msb 8 lsb 8, 16 out", Uncompressed(4, 8, 8), 16, 8, {{{0xFF, 0x34, 0x12, 0xEE}, true, {0x1234}}}, 1},
    {"size not a multiple of the sample", kDefaultFormat, 24, 8, {{std::vector<uint8_t>(10, 1), false, {}}}, 0},
    {"more samples than room", Uncompressed(2, 0, 0), 16, 2, {{{1, 0, 2, 0, 3, 0}, true, {1, 2}}}, 2},
    {"compressed deltas 1, -1", kCompressed1, 12, 8, {{{0x81, 0xFF}, true, {1, 0}}}, 2},
    {"compressed two groups", kCompressed1, 12, 8, {{{0x00, 0x81}, true, {128}}}, 1},
    {"compressed two groups, 16 out", kCompressed1, 16, 8, {{{0x00, 0x81}, true, {2048}}}, 1},
    {"compressed four groups", kCompressed1, 12, 8, {{{0x7F, 0x7F, 0x7F, 0xFF}, true, {-1}}}, 1},
    // A sample's first group in one message, the rest in the next.
    {"compressed carried byte",
     kCompressed1,
     12,
     8,
     {{{0x81, 0x05}, true, {1}}, {{0x81}, true, {1 + (5 | (1 << 7))}}},
     2},
    {"compressed discontinuous restarts",
     kCompressed1,
     12,
     8,
     {{{0x85}, true, {5}}, {{0x00}, true, {}}, {{0x83}, true, {3}, true}},
     2},
    // A drain may cut a sample after any of its first three groups, and a message may hold no more
    // than one group of it.
    {"compressed cut after two groups",
     kCompressed1,
     12,
     8,
     {{{0x81, 0x05, 0x06}, true, {1}}, {{0x81}, true, {1 + (5 | 6 << 7 | 1 << 14)}}},
     2},
    {"compressed cut after three groups",
     kCompressed1,
     12,
     8,
     {{{0x01, 0x02, 0x03}, true, {}}, {{0x84, 0x81}, true, {1 | 2 << 7 | 3 << 14 | 4 << 21, (1 | 2 << 7 | 3 << 14 | 4 << 21) + 1}}},
     2},
    {"compressed cut over three messages",
     kCompressed1,
     12,
     8,
     {{{0x01}, true, {}}, {{0x02}, true, {}}, {{0x83}, true, {1 | 2 << 7 | 3 << 14}}},
     1},
    {"compressed negative delta cut after one group",
     kCompressed1,
     12,
     8,
     {{{0x7F}, true, {}}, {{0xFF}, true, {-1}}},
     1},
    {"compressed fourth group without stop", kCompressed1, 12, 8, {{{0x01, 0x01, 0x01, 0x01}, false, {}}}, 0},
    {"compressed fourth group without stop over two messages",
     kCompressed1,
     12,
     8,
     {{{0x01, 0x01, 0x01}, true, {}}, {{0x01}, false, {}}},
     0},
    // Decoding goes on past the buffer: the sequence number counts every sample.
    {"compressed more samples than room", kCompressed1, 12, 1, {{{0x81, 0x81, 0x81}, true, {1}}}, 3},
};

// Returns void because ASSERT_TRUE compiles only in a function without a return value.
void Configure(Converter* c, const Format& f) {
  switch (f.kind) {
    // Leaves the converter as Enable left it, so the case shows which format holds when none was
    // chosen.
    case Format::kCreation:
      break;
    case Format::kDefault:
      c->ConfigureDefaultFormat();
      break;
    case Format::kUncompressed:
      ASSERT_TRUE(c->ConfigureUncompressedInputFormat(f.sample_bytes, f.msb, f.lsb, f.little_endian));
      break;
    case Format::kCompressed1:
      c->ConfigureCompressed1InputFormat();
      break;
  }
}

TEST(SampleConverterTest, ConvertsEachFormat) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Converter conv;
    // The filler is not zero, so a slot that was never written can't pass for a decoded zero.
    std::vector<int32_t> buffer(c.capacity, 0x5A5A5A5A);
    ASSERT_TRUE(conv.Enable(buffer.data(), buffer.size(), c.output_bits));
    // Comes after Enable, which clears configured() when a capture starts.
    Configure(&conv, c.format);
    // One converter takes the messages in turn, so leftover groups and the running value pass from
    // one to the next. With a new converter per message the carried cases would lose their first
    // groups.
    for (size_t i = 0; i < c.messages.size(); ++i) {
      const Message& m = c.messages[i];
      SCOPED_TRACE("message " + std::to_string(i));
      ASSERT_EQ(conv.Convert(m.bytes.data(), m.bytes.size(), m.discontinuous), m.ok);
      if (m.ok) {
        // produced() counts stored samples, not decoded ones: with room for 1 and three compressed
        // samples it is 1, while seq_num() reaches 3. That keeps this range inside the buffer.
        EXPECT_EQ(std::vector<int32_t>(buffer.begin(), buffer.begin() + conv.produced()), m.samples);
      }
    }
    // Checked after failed messages too: a message refused from the start leaves the number at 0.
    EXPECT_EQ(conv.seq_num(), c.seq_num);
  }
}

TEST(SampleConverterTest, FormatsOutsideTheLimitsAreRefused) {
  // The table fits three limits: 2 to 4 bytes a sample, at most 16 ignored bits in total, and at
  // least one bit left. {2, 8, 7} leaves 16 - 15 = 1 bit and passes; {2, 8, 8} leaves none; {4,
  // 10, 7} leaves 15 but ignores 17.
  const struct {
    size_t b;
    uint8_t msb, lsb;
    bool ok;
  } cases[] = {{2, 8, 8, false}, {2, 8, 7, true}, {1, 0, 0, false}, {5, 0, 0, false}, {4, 17, 0, false},
               {4, 0, 17, false}, {4, 10, 7, false}, {4, 16, 0, true}, {3, 0, 16, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.b) + " " + std::to_string(c.msb) + " " + std::to_string(c.lsb));
    test::LogCapture log;
    Converter conv;
    int32_t out[1] = {};
    ASSERT_TRUE(conv.Enable(out, 1, 24));
    EXPECT_EQ(conv.ConfigureUncompressedInputFormat(c.b, c.msb, c.lsb, true), c.ok);
    // A refused format leaves configured() false, although Convert still works with the default
    // format.
    EXPECT_EQ(conv.configured(), c.ok);
    std::string warning = "ORV_SpAPI: Invalid converter config (sbytes:" + std::to_string(c.b) +
                          " msb:" + std::to_string(c.msb) + " lsb:" + std::to_string(c.lsb) + ")";
    EXPECT_EQ(log.Count(warning), c.ok ? 0 : 1);
    if (!c.ok) {
      // The previous (default) format stays: 4 bytes, top byte ignored.
      const uint8_t bytes[] = {0x00, 0x00, 0x80, 0xAA};
      ASSERT_TRUE(conv.Convert(bytes, sizeof(bytes), false));
      EXPECT_EQ(out[0], -8388608);
    }
  }
  Converter conv;
  // Output widths of 0 and 33 bits are refused for the width alone: the same empty buffer is
  // accepted further down with 24 bits.
  EXPECT_FALSE(conv.Enable(nullptr, 0, 0));
  EXPECT_FALSE(conv.Enable(nullptr, 0, 33));
  // No buffer to write into.
  test::LogCapture log;
  EXPECT_FALSE(conv.Enable(nullptr, 8, 24));
  EXPECT_EQ(log.Count("ORV_SpAPI: No buffer for 8 flicker samples"), 1);
  // A null buffer is fine as long as it claims no room.
  EXPECT_TRUE(conv.Enable(nullptr, 0, 24));
}

TEST(SampleConverterTest, SequenceNumbersFollowTheStreamOffset) {
  std::vector<int32_t> buffer(16);
  Converter conv;
  ASSERT_TRUE(conv.Enable(buffer.data(), buffer.size(), 16));
  ASSERT_TRUE(conv.ConfigureUncompressedInputFormat(2, 0, 0, true));
  EXPECT_EQ(conv.GetSeqNum(0), 0u);
  // Nothing has been received yet, so the offset is simply divided by the sample size: 10 / 2 = 5.
  EXPECT_EQ(conv.GetSeqNum(10), 5u);

  conv.ConfigureCompressed1InputFormat();
  // Two samples of two bytes each, which makes the average size exactly 2 for the estimate below.
  const uint8_t two_of_two_bytes[] = {0x00, 0x81, 0x00, 0x81};
  ASSERT_TRUE(conv.Convert(two_of_two_bytes, sizeof(two_of_two_bytes), true));
  EXPECT_EQ(conv.received_bytes(), 4u);
  // An offset equal to the bytes received means no gap, so the answer is the count of decoded
  // samples.
  EXPECT_EQ(conv.GetSeqNum(4), 2u);
  // 6 bytes lost at 2 bytes a sample so far.
  EXPECT_EQ(conv.GetSeqNum(10), 5u);
  test::LogCapture log;
  // An offset behind what was already received can't be a gap. The answer is 0, with a log line.
  EXPECT_EQ(conv.GetSeqNum(2), 0u);
  EXPECT_TRUE(log.Contains("ORV_SpAPI: Cannot estimate missing gap of data (off:2 total:4)"));

  // A new capture starts counting again; the format stays.
  ASSERT_TRUE(conv.Enable(buffer.data(), buffer.size(), 12));
  // Enable keeps the chosen format but clears configured() and both counters, so the two must not
  // be taken for one state.
  EXPECT_TRUE(conv.compressed1());
  EXPECT_FALSE(conv.configured());
  EXPECT_EQ(conv.seq_num(), 0u);
  EXPECT_EQ(conv.received_bytes(), 0u);
}

TEST(SampleConverterTest, ErrorsAreLogged) {
  std::vector<int32_t> buffer(2);
  Converter conv;
  ASSERT_TRUE(conv.Enable(buffer.data(), buffer.size(), 24));
  test::LogCapture log;
  // No format was set, so the 4-byte default applies, and 10 bytes leave a remainder of 2.
  const uint8_t ten[10] = {};
  EXPECT_FALSE(conv.Convert(ten, sizeof(ten), false));
  EXPECT_TRUE(log.Contains("ORV_SpAPI: Received data size (10) doesn't fit sample-width (4)"));
  const uint8_t twelve[12] = {};
  // Too little room is not a failure: the third sample is dropped, a line is logged and Convert
  // still returns true.
  EXPECT_TRUE(conv.Convert(twelve, sizeof(twelve), false));
  EXPECT_TRUE(
      log.Contains("ORV_SpAPI: Not enough space in sample converter buffer (want:3 have:2). Samples will be dropped."));
  conv.ConfigureCompressed1InputFormat();
  // Four groups with no stop bit. The log counts them whole: 4 bytes are 32 bits.
  const uint8_t open[] = {0x01, 0x01, 0x01, 0x01};
  EXPECT_FALSE(conv.Convert(open, sizeof(open), true));
  EXPECT_TRUE(log.Contains("ORV_SpAPI: Did not process all data (left:32 bits)!"));
  // The stream restarts at the next message's first byte.
  const uint8_t one[] = {0x81};
  ASSERT_TRUE(conv.Convert(one, sizeof(one), false));
  // The message is not marked discontinuous, yet it decodes as one fresh sample, so the four
  // refused groups were not carried over.
  EXPECT_EQ(conv.produced(), 1u);
}

// A data event as the flicker drivers build it: the samples and their metadata, the unmeasured
// values at -1.0, read back through the verifier and converted.
TEST(SampleConverterTest, ConvertsTheSamplesOfADataEvent) {
  const uint8_t samples[] = {0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0x00, 0x00};
  OrvFbb<OrvMsgFlickerDataBuilder> event;
  // FlatBuffers does not allow a vector to be built inside an open table, so the data is created
  // before the first field is added.
  auto data = event.Fbb().CreateVector(samples, sizeof(samples));
  // Without this FlatBuffers leaves out fields that equal their default, such as the zero
  // saturation count and the false flag.
  event.Fbb().ForceDefaults(true);
  event.Table()->add_data(data);
  // The offset is in bytes: 8 bytes are two 4-byte samples before this event, which is the
  // sequence number 2 expected below.
  event.Table()->add_offset(8);
  event.Table()->add_kind(2);
  event.Table()->add_channel_mask(0x20);
  event.Table()->add_gain(16.0f);
  event.Table()->add_dc_offset(-1.0f);
  event.Table()->add_lux(-1.0f);
  event.Table()->add_saturation_count(0);
  event.Table()->add_is_discontinuous(false);
  event.Table()->add_sampling_id(7);
  const OrvMsgFlickerData* msg = nullptr;
  ASSERT_EQ(OrvMsgVerifyBuffer(event.Data(), event.Size(), &msg), kOrvErrNone);
  EXPECT_EQ(msg->kind(), 2);
  EXPECT_EQ(msg->dc_offset(), -1.0f);
  EXPECT_EQ(msg->lux(), -1.0f);
  EXPECT_EQ(msg->gain(), 16.0f);
  EXPECT_EQ(msg->sampling_id(), 7u);

  Converter conv;
  std::vector<int32_t> buffer(4);
  ASSERT_TRUE(conv.Enable(buffer.data(), buffer.size(), 24));
  // Ignoring the top 8 bits makes bit 23 the sign, so 0x00800000 comes out as -8388608.
  ASSERT_TRUE(conv.ConfigureUncompressedInputFormat(4, 8, 0, true));
  EXPECT_EQ(conv.GetSeqNum(msg->offset()), 2u);
  ASSERT_TRUE(conv.Convert(msg->data()->data(), msg->data()->size(), msg->is_discontinuous()));
  EXPECT_EQ(std::vector<int32_t>(buffer.begin(), buffer.begin() + conv.produced()), (std::vector<int32_t>{-8388608, 1}));

  // A format event's fields.
  OrvFbb<OrvMsgFlickerFormatBuilder> format;
  format.Table()->add_rate_hz(1000);
  format.Table()->add_sample_width(kOrvFlickerSampleCompressed1);
  format.Table()->add_is_little_endian(true);
  format.Table()->add_sampling_id(7);
  const OrvMsgFlickerFormat* f = nullptr;
  ASSERT_EQ(OrvMsgVerifyBuffer(format.Data(), format.Size(), &f), kOrvErrNone);
  EXPECT_EQ(f->rate_hz(), 1000u);
  EXPECT_EQ(f->sample_width(), kOrvFlickerSampleCompressed1);
  EXPECT_TRUE(f->is_little_endian());
  // This field was never added, so the reader gives its default.
  EXPECT_EQ(f->lsb_ignore_bits(), 0);
}

}  // namespace
}  // namespace orv
