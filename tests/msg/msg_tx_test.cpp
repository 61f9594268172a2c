// Outgoing messages: envelopes, fragments and batches as a receiver reads them, the framing
// decisions transports take from the measured overheads, and the compact sample batch.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/orv_compact_sample_batch.h"
#include "msg/orv_msg_framing.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_tx_msg.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Builds messages with the transmit classes and reads the bytes back through OrvMsgVerifyBuffer
// and, for nested tables, OrvMsgVerifyNested, so the checks see what a receiver would. Pattern
// supplies reproducible payloads whose length and content can be compared after the round trip.
// The framing tests first call OrvMsgFraming::Measure, because both Fragment and BatchGroupLen
// decide from the overheads it fills in. Asking a message or batch for its descriptor finishes it,
// so content and flags are set before that. The compact sample batch is a packed binary layout
// instead, checked against literal bytes and by copying fields out at fixed offsets.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

// A missing vector and an empty one both come back as an empty result, so a test that must tell
// them apart has to look at the pointer itself.
std::vector<uint8_t> Bytes(const flatbuffers::Vector<uint8_t>* v) {
  return v == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(v->begin(), v->end());
}

TEST(MsgTxTest, EnvelopeCarriesKindAndData) {
  // 70000 is above 65535, so a length cut to 16 bits anywhere on the way would show up in the
  // comparison below.
  std::vector<uint8_t> data = Pattern(70000);
  OrvTxMsg msg;
  msg.SetType(kOrvMsgTypeEvent);
  ASSERT_EQ(msg.SetData(data.data(), data.size()), kOrvErrNone);
  // Data can be set only once: a second call is refused even though the message is not finished
  // yet, and the first data stays in place.
  EXPECT_EQ(msg.SetData(data.data(), 1), kOrvErrInvalidArg);
  msg.SetNonWakeUp(true);
  MsgDesc desc = msg.GetDesc();
  EXPECT_EQ(desc.size, msg.GetSize());
  EXPECT_EQ(desc.non_wake_up, 1);
  EXPECT_EQ(msg.SetData(data.data(), 1), kOrvErrInvalidArg);

  const OrvMsg* env = nullptr;
  ASSERT_EQ(OrvMsgVerifyBuffer(desc.data, desc.size, &env), kOrvErrNone);
  EXPECT_EQ(env->type(), kOrvMsgTypeEvent);
  EXPECT_EQ(Bytes(env->data()), data);
  // Nested data starts 8-byte aligned so its 8-byte fields can be read in place.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(env->data()->data()) % 8, 0u);

  // A message on which nothing was set still yields a valid envelope: type reads as 0 and the data
  // vector is absent, not merely empty.
  OrvTxMsg empty;
  ASSERT_EQ(OrvMsgVerifyBuffer(empty.GetData(), empty.GetSize(), &env), kOrvErrNone);
  EXPECT_EQ(env->type(), 0u);
  EXPECT_EQ(env->data(), nullptr);
}

struct FragSplit {
  std::vector<std::vector<uint8_t>> envelopes;
};

// Called once per fragment. It copies the envelope out because the checks run only after Fragment
// has returned. The expected flag of 1 is the one the split test puts into the source descriptor,
// so this also shows that fragments inherit it.
OrvErr CollectFrag(void* ctx, OrvTxMsgFrag* frag) {
  MsgDesc desc = frag->Msg()->GetDesc();
  EXPECT_EQ(desc.size, frag->GetSize());
  EXPECT_EQ(desc.non_wake_up, 1);
  static_cast<FragSplit*>(ctx)->envelopes.emplace_back(desc.data, desc.data + desc.size);
  return kOrvErrNone;
}

TEST(MsgTxTest, FragmentSplitTable) {
  OrvMsgFraming framing;
  ASSERT_EQ(OrvMsgFraming::Measure(&framing), kOrvErrNone);
  const uint64_t o = framing.frag_msg_overhead;
  ASSERT_EQ(o % 4, 0u);

  struct Case {
    uint64_t max;
    size_t size;
    OrvErr err;
    size_t frags;
  };
  // The room per fragment is max - o, and the expected count is size divided by that room, rounded
  // up. With room for 16, a size of 33 splits into 16 + 16 + 1, so 3 fragments. The last two rows
  // write the same rounding as (size + room - 1) / room. A maximum below the overhead must be
  // refused as well, since the unsigned difference would otherwise wrap to a huge room.
  const Case cases[] = {
      {o, 100, kOrvErrTooBig, 0},  // no room for any byte
      {o - 4, 100, kOrvErrTooBig, 0},
      {o + 1, 5, kOrvErrNone, 5},   // one byte each
      {o + 16, 0, kOrvErrNone, 0},  // nothing to send
      {o + 16, 16, kOrvErrNone, 1},
      {o + 16, 17, kOrvErrNone, 2},
      {o + 16, 33, kOrvErrNone, 3},
      {1024, 5000, kOrvErrNone, (5000 + 1023 - o) / (1024 - o)},
      {4096, 70000, kOrvErrNone, (70000 + 4095 - o) / (4096 - o)},
  };
  for (const Case& c : cases) {
    std::string name = std::to_string(c.max) + "/" + std::to_string(c.size);
    std::vector<uint8_t> msg = Pattern(c.size);
    MsgDesc desc{c.size, msg.data(), 1};
    FragSplit split;
    // The capture has to exist before Fragment runs, because the next check counts the line logged
    // when the overhead leaves no room.
    test::LogCapture log;
    EXPECT_EQ(framing.Fragment(desc, c.max, CollectFrag, &split), c.err) << name;
    EXPECT_EQ(log.CountContaining("ORV fragment message overhead of"), c.err == kOrvErrTooBig ? 1 : 0);
    ASSERT_EQ(split.envelopes.size(), c.frags) << name;

    // Collects the payload in emission order. Its size before each append is also the offset that
    // fragment must state: for 33 bytes in steps of 16 the offsets are 0, 16 and 32, while the
    // total stays 33 in each.
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < split.envelopes.size(); ++i) {
      const std::vector<uint8_t>& bytes = split.envelopes[i];
      EXPECT_LE(bytes.size(), c.max) << name << " fragment " << i;
      const OrvMsg* env = nullptr;
      ASSERT_EQ(OrvMsgVerifyBuffer(bytes.data(), bytes.size(), &env), kOrvErrNone);
      EXPECT_EQ(env->type(), kOrvMsgTypeFrag);
      const OrvMsgFrag* frag = nullptr;
      ASSERT_EQ(OrvMsgVerifyNested(env->data(), &frag), kOrvErrNone);
      // One framing object serves every row, yet the id is 1 each time, so it does not count up
      // from one split to the next.
      EXPECT_EQ(frag->frag_id(), 1);
      EXPECT_EQ(frag->total_size(), static_cast<int32_t>(c.size));
      EXPECT_EQ(frag->frag_offset(), static_cast<int32_t>(joined.size()));
      // The first fragment leaves its offset out.
      EXPECT_EQ(flatbuffers::GetRoot<flatbuffers::Table>(env->data()->data())->CheckField(OrvMsgFrag::VT_FRAG_OFFSET),
                i > 0);
      std::vector<uint8_t> slice = Bytes(frag->data());
      joined.insert(joined.end(), slice.begin(), slice.end());
    }
    if (c.err == kOrvErrNone) {
      EXPECT_EQ(joined, msg) << name;
    }
  }
}

TEST(MsgTxTest, FragmentEmitErrorStopsTheSplit) {
  OrvMsgFraming framing;
  ASSERT_EQ(OrvMsgFraming::Measure(&framing), kOrvErrNone);
  std::vector<uint8_t> msg = Pattern(100);
  int calls = 0;
  // The lambda captures nothing so that it can be passed as a plain callback; the call count
  // therefore travels through ctx.
  auto fail_second = [](void* ctx, OrvTxMsgFrag*) -> OrvErr {
    return ++*static_cast<int*>(ctx) == 2 ? kOrvErrNoMem : kOrvErrNone;
  };
  // With room for 10 bytes, 100 bytes would need ten fragments. Two calls show that the split ends
  // at the first error and hands the callback's own code back to the caller.
  EXPECT_EQ(framing.Fragment(MsgDesc{100, msg.data(), 0}, framing.frag_msg_overhead + 10, fail_second, &calls),
            kOrvErrNoMem);
  EXPECT_EQ(calls, 2);
}

TEST(MsgTxTest, BatchGroupingByMeasuredOverhead) {
  OrvMsgFraming framing;
  ASSERT_EQ(OrvMsgFraming::Measure(&framing), kOrvErrNone);
  ASSERT_GT(framing.batch_entry_overhead, 0u);
  ASSERT_GT(framing.batch_msg_overhead, 0u);

  // Sized once and never grown, so the element addresses stored in ptrs stay valid for the whole
  // test.
  std::vector<OrvTxMsg> msgs(60);
  std::vector<OrvTxMsg*> ptrs;
  for (size_t i = 0; i < msgs.size(); ++i) {
    // Sizes and kinds vary so that entries fall on both sides of the builder's 8-byte padding.
    std::vector<uint8_t> d = Pattern((i * 37 + i / 3) % 97 + (i % 11 == 0 ? 900 : 0));
    msgs[i].SetType(i % 3 == 0 ? 0 : kOrvMsgTypeEvent);
    // Every fifth message has no data vector at all. At the other extreme, i = 11 carries 22 + 900
    // = 922 bytes, which no batch of 512 bytes or less can hold.
    if (i % 5 != 0) {
      ASSERT_EQ(msgs[i].SetData(d.data(), d.size()), kOrvErrNone);
    }
    ptrs.push_back(&msgs[i]);
  }
  const int n = static_cast<int>(ptrs.size());
  // A maximum of 0 means no limit, so all the messages form one group. An empty list gives a group
  // of 0.
  EXPECT_EQ(framing.BatchGroupLen(ptrs.data(), n, 0), n);
  EXPECT_EQ(framing.BatchGroupLen(ptrs.data(), 0, 256), 0);

  for (uint64_t max : {64u, 200u, 256u, 300u, 512u, 1500u, 4096u}) {
    int first = 0;
    while (first < n) {
      int len = framing.BatchGroupLen(ptrs.data() + first, n - first, max);
      // A message that is too large by itself still forms a group of one. Without this minimum the
      // loop would never advance.
      ASSERT_GE(len, 1);
      OrvTxMsgBatch batch;
      ASSERT_EQ(batch.Init(len), kOrvErrNone);
      uint64_t estimate = framing.batch_msg_overhead;
      for (int i = first; i < first + len; ++i) {
        ASSERT_EQ(batch.AddMsg(ptrs[i]), kOrvErrNone);
        estimate += framing.batch_entry_overhead + ptrs[i]->GetSize();
      }
      // The measured overheads predict the batch to within the final padding, and a group of
      // several messages never needs fragmenting.
      EXPECT_LE(batch.GetSize(), estimate + 4) << max << " from " << first;
      // The estimate may also be too high, by up to 4 bytes per entry: for a group of 5 it can
      // exceed the real size by at most 20 bytes.
      EXPECT_LE(estimate, batch.GetSize() + 4 * static_cast<uint64_t>(len)) << max << " from " << first;
      if (len > 1) {
        EXPECT_LE(batch.GetSize(), max) << max << " from " << first;
      }
      // The group is as large as fits: one more message would break the maximum.
      if (first + len < n) {
        // The 7 bytes allow for padding, so a group may stop slightly early. For a maximum of 256,
        // the estimate including the next message must come to at least 250.
        EXPECT_GT(estimate + framing.batch_entry_overhead + ptrs[first + len]->GetSize() + 7, max);
      }
      first += len;
    }
  }
}

TEST(MsgTxTest, BatchGroupingAllowsForFinalPadding) {
  OrvMsgFraming framing;
  ASSERT_EQ(OrvMsgFraming::Measure(&framing), kOrvErrNone);
  // An envelope without data and one with empty data: their batch is 4 bytes larger than the
  // sum of the measured figures.
  OrvTxMsg a;
  OrvTxMsg b;
  // A null pointer with size 0 is accepted and counts as setting data, which makes this envelope
  // differ from the one left untouched.
  ASSERT_EQ(b.SetData(nullptr, 0), kOrvErrNone);
  OrvTxMsg* msgs[] = {&a, &b};
  uint64_t estimate = framing.batch_msg_overhead + 2 * framing.batch_entry_overhead + a.GetSize() + b.GetSize();
  OrvTxMsgBatch both;
  ASSERT_EQ(both.Init(2), kOrvErrNone);
  ASSERT_EQ(both.AddMsg(&a), kOrvErrNone);
  ASSERT_EQ(both.AddMsg(&b), kOrvErrNone);
  // Confirms that this pair really outgrows the sum. Otherwise the two grouping checks below would
  // not exercise the padding.
  ASSERT_GT(both.GetSize(), estimate);
  // A limit equal to the plain sum is too small for both, so the group stops at one. The batch's
  // exact size is enough for two, which shows that the limit is inclusive and the padding
  // allowance is not overdone here.
  EXPECT_EQ(framing.BatchGroupLen(msgs, 2, estimate), 1);
  EXPECT_EQ(framing.BatchGroupLen(msgs, 2, both.GetSize()), 2);
}

TEST(MsgTxTest, BatchHoldsItsCapacityInOrder) {
  OrvTxMsgBatch batch;
  // A refused capacity does not spoil the batch: the same object is initialised successfully right
  // after.
  EXPECT_EQ(batch.Init(0), kOrvErrInvalidArg);
  ASSERT_EQ(batch.Init(3), kOrvErrNone);
  OrvTxMsg msgs[4];
  for (uint32_t i = 0; i < 4; ++i) {
    msgs[i].SetType(kOrvMsgTypeEvent);
    std::vector<uint8_t> d = Pattern(i + 5);
    ASSERT_EQ(msgs[i].SetData(d.data(), d.size()), kOrvErrNone);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(batch.AddMsg(&msgs[i]), kOrvErrNone);
  test::LogCapture log;
  EXPECT_EQ(batch.AddMsg(&msgs[3]), kOrvErrFull);
  EXPECT_EQ(log.Count("Cannot exceed 3 messages in batch."), 1);
  EXPECT_EQ(batch.Count(), 3);
  batch.SetNonWakeUp(true);

  MsgDesc desc = batch.Msg()->GetDesc();
  EXPECT_EQ(desc.size, batch.GetSize());
  EXPECT_EQ(desc.non_wake_up, 1);
  // The batch is full and finished at this point, and the code differs from the kOrvErrFull above,
  // so being finished takes precedence over being full.
  EXPECT_EQ(batch.AddMsg(&msgs[3]), kOrvErrInvalidArg);
  const OrvMsg* env = nullptr;
  ASSERT_EQ(OrvMsgVerifyBuffer(desc.data, desc.size, &env), kOrvErrNone);
  EXPECT_EQ(env->type(), kOrvMsgTypeBatch);
  const OrvMsgBatch* table = nullptr;
  ASSERT_EQ(OrvMsgVerifyNested(env->data(), &table), kOrvErrNone);
  ASSERT_EQ(table->entry_list()->size(), 3u);
  // Each entry holds a complete envelope of its own and needs its own verification. The payloads
  // are 5, 6 and 7 bytes long, so a swapped order would be noticed.
  for (uint32_t i = 0; i < 3; ++i) {
    const OrvMsg* entry = nullptr;
    ASSERT_EQ(OrvMsgVerifyNested(table->entry_list()->Get(i)->data(), &entry), kOrvErrNone);
    EXPECT_EQ(entry->type(), kOrvMsgTypeEvent);
    EXPECT_EQ(Bytes(entry->data()), Pattern(i + 5));
  }
}

// The value count follows from the list, and unused value slots stay zero. The list must fit into
// s.values; the longest one passed here has 16 entries.
OrvSampleEvent Sample(uint64_t ts, OrvSampleAccuracy accuracy, std::vector<float> values) {
  OrvSampleEvent s{};
  s.timestamp_ns = ts;
  s.accuracy = accuracy;
  s.value_count = static_cast<uint32_t>(values.size());
  std::copy(values.begin(), values.end(), s.values);
  return s;
}

OrvErr AddThousand(uint64_t ns, uint64_t* out) {
  *out = ns + 1000;
  return kOrvErrNone;
}

// Leaves the output untouched. Write must then fall back to the sample's own timestamp and still
// succeed: 24 appears as 0x18 in the golden bytes, whereas AddThousand turns it into 1024, stored
// as 0x00, 0x04.
OrvErr NotSynchronised(uint64_t, uint64_t*) { return kOrvErrNotReady; }

TEST(MsgTxTest, CompactSampleBatchGoldenBytes) {
  struct Case {
    const char* name;
    uint32_t values;
    std::vector<OrvSampleEvent> samples;
    uint32_t sensor_type, client_id, sampling_id;
    OrvCompactSampleBatchMsg::TimeConvertFn convert;
    std::vector<uint8_t> golden;
  };
  // Fields are little-endian. The fourth header word holds the sensor type in its low 16 bits, the
  // sample count from bit 16 and the values per sample from bit 26: type 0x1234, 2 samples and 1
  // value give 0x04021234. In a record's first word the accuracy takes the top four bits above a
  // 60-bit timestamp, so accuracy 3 turns 0x0123456789ABCDEF into 0x3123456789ABCDEF, and 0x1F
  // keeps only its low four bits.
  const Case cases[] = {
      {"empty",
       3,
       {},
       1,
       0x00010203,
       7,
       nullptr,
       {0x01, 0, 0, 0, 0x03, 0x02, 0x01, 0x00, 0x07, 0, 0, 0, 0x01, 0x00, 0x00, 0x0C}},
      {"two of one value",
       1,
       {Sample(0x0123456789ABCDEFull, 3, {1.0f}), Sample(0xF000000000000010ull, 0x1F, {-2.0f})},
       0x1234,
       5,
       9,
       nullptr,
       {0x01, 0,    0,    0,    0x05, 0,    0,    0,    0x09, 0,    0,    0,    0x34, 0x12,
        0x02, 0x04, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x31, 0x00, 0x00, 0x80, 0x3F,
        0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x00, 0xC0}},
      {"android time", 0, {Sample(24, 0, {})}, 0x10000 | 2, 1, 2, AddThousand, {0x01, 0,    0,    0,    0x01, 0,
                                                                                0,    0,    0x02, 0,    0,    0,
                                                                                0x02, 0x00, 0x01, 0x00, 0x00, 0x04,
                                                                                0,    0,    0,    0,    0,    0}},
      {"no synchronisation yet", 0, {Sample(24, 0, {})}, 2, 1, 2, NotSynchronised, {0x01, 0,    0,    0,    0x01, 0,
                                                                                    0,    0,    0x02, 0,    0,    0,
                                                                                    0x02, 0x00, 0x01, 0x00, 0x18, 0,
                                                                                    0,    0,    0,    0,    0,    0}},
  };
  for (const Case& c : cases) {
    OrvSampleEventBatch batch{};
    batch.values_per_sample = c.values;
    batch.sample_count = static_cast<uint32_t>(c.samples.size());
    std::copy(c.samples.begin(), c.samples.end(), batch.samples);
    size_t size = OrvCompactSampleBatchMsg::Size(c.values, batch.sample_count);
    ASSERT_EQ(size, c.golden.size()) << c.name;
    // Four extra bytes lie behind the size passed to Write, so a write past the end changes a
    // marker instead of foreign memory. Passing the exact size also shows that a tight fit is
    // enough.
    std::vector<uint8_t> out(size + 4, 0xCC);
    ASSERT_EQ(
        OrvCompactSampleBatchMsg::Write(batch, c.sensor_type, c.client_id, c.sampling_id, c.convert, out.data(), size),
        kOrvErrNone);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + size), c.golden) << c.name;
    EXPECT_EQ(out[size], 0xCC) << c.name;
  }
}

TEST(MsgTxTest, CompactSampleBatchOfFullBatchReadsBack) {
  OrvSampleEventBatch batch{};
  batch.values_per_sample = 16;
  batch.sample_count = 21;
  for (uint32_t i = 0; i < 21; ++i) {
    std::vector<float> values;
    for (uint32_t v = 0; v < 16; ++v) values.push_back(static_cast<float>(i * 100 + v));
    batch.samples[i] = Sample(1000000ull * i + 1, i % 4, values);
  }
  size_t size = OrvCompactSampleBatchMsg::Size(16, 21);
  // A record is 8 bytes of timestamp and accuracy plus 4 per value: 8 + 16 * 4 = 72. With 3 values
  // it is 20, so 21 records after the 16-byte header take 436 bytes.
  EXPECT_EQ(size, 16u + 21u * 72u);
  EXPECT_EQ(OrvCompactSampleBatchMsg::Size(3, 21), 436u);
  std::vector<uint8_t> out(size);
  ASSERT_EQ(OrvCompactSampleBatchMsg::Write(batch, 7, 8, 9, nullptr, out.data(), size), kOrvErrNone);

  uint32_t header[4];
  std::memcpy(header, out.data(), sizeof(header));
  EXPECT_EQ(header[0], 1u);
  EXPECT_EQ(header[3] & 0xFFFF, 7u);
  EXPECT_EQ((header[3] >> 16) & 0x3FF, 21u);
  EXPECT_EQ(header[3] >> 26, 16u);
  for (uint32_t i = 0; i < 21; ++i) {
    const uint8_t* rec = out.data() + 16 + i * 72;
    uint64_t word;
    std::memcpy(&word, rec, 8);
    EXPECT_EQ(word & ((1ull << 60) - 1), 1000000ull * i + 1);
    EXPECT_EQ(word >> 60, i % 4);
    float last;
    // The sixteenth value starts at 8 + 60 = 68 and ends exactly at the record's 72 bytes, so a
    // wrong stride would show here.
    std::memcpy(&last, rec + 8 + 15 * 4, 4);
    EXPECT_EQ(last, static_cast<float>(i * 100 + 15));
  }
}

TEST(MsgTxTest, CompactSampleBatchRefusesWhatDoesNotFit) {
  OrvSampleEventBatch batch{};
  batch.values_per_sample = 3;
  batch.sample_count = 2;
  std::vector<uint8_t> out(64, 0xCC);
  test::LogCapture log;
  // Two samples of 3 values need 16 + 2 * 20 = 56 bytes, and the call offers 55.
  EXPECT_EQ(
      OrvCompactSampleBatchMsg::Write(batch, 1, 1, 1, nullptr, out.data(), OrvCompactSampleBatchMsg::Size(3, 2) - 1),
      kOrvErrTooSmall);
  batch.values_per_sample = 17;
  // 17 values per sample would also overflow the 64 bytes, yet the answer is kOrvErrInvalidArg, so
  // the limits on the counts are checked before the capacity. The same holds for 22 samples below.
  EXPECT_EQ(OrvCompactSampleBatchMsg::Write(batch, 1, 1, 1, nullptr, out.data(), out.size()), kOrvErrInvalidArg);
  batch.values_per_sample = 1;
  batch.sample_count = 22;
  EXPECT_EQ(OrvCompactSampleBatchMsg::Write(batch, 1, 1, 1, nullptr, out.data(), out.size()), kOrvErrInvalidArg);
  // Refusal must come before the first byte is written, so the markers are all intact. Each
  // refusal logs one line.
  EXPECT_EQ(out, std::vector<uint8_t>(64, 0xCC));
  EXPECT_EQ(log.Lines().size(), 3u);
}

}  // namespace
}  // namespace orv
