// The sensor request messages: what each request writes into its payload, read back by slot and
// width the way a receiver reads it after verifying it; a field left at its default is absent.
#include "sensor/orv_sensor_req_msgs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "tests/msg/orv_msg_test_env.h"
#include "tests/support/orv_req_payload.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

namespace fb = flatbuffers;

// One written slot: its bits at its width in bytes (1, 4 or 8).
struct Slot {
  // The field's index in its table. FlatBuffers keeps its offset at byte 4 + 2 * slot of the
  // vtable, so slot 3 is looked up at 10.
  int slot;
  int width;
  // The value zero-extended to 64 bits, whatever the width: an 8-byte -1 is written here as
  // ~uint64_t{0}, but a 4-byte 0xFFFFFFFF stays 0xFFFFFFFF.
  uint64_t bits;
};

template <class Req>
struct FieldCase {
  const char* name;
  std::function<void(Req&)> set;
  std::vector<Slot> written;  // nothing else may be present
};

template <class T>
const fb::Table* AsTable(const T* table) {
  // Generated tables derive privately from flatbuffers::Table, so a static_cast does not compile
  // here. They add no data members, which is why the same address can be read as the base.
  return reinterpret_cast<const fb::Table*>(table);
}

// Lists the slots physically present in the table, in ascending order. A vtable starts with two
// 2-byte sizes, then has one 2-byte entry per slot, and it may end before the schema's last field.
// With a vtable size of 10 the loop visits slots 0 to 2 (offsets 4, 6 and 8) and stops. An entry
// of 0 marks an absent field, which CheckField reports as false.
std::vector<int> PresentSlots(const fb::Table* t) {
  auto vtable_size = fb::ReadScalar<fb::voffset_t>(t->GetVTable());
  std::vector<int> slots;
  for (int s = 0; 4 + 2 * s < vtable_size; ++s) {
    if (t->CheckField(static_cast<fb::voffset_t>(4 + 2 * s))) slots.push_back(s);
  }
  return slots;
}

// Reads a slot without the generated accessor, so the schema default does not come into play: an
// absent slot gives 0. A written 0 gives the same, so callers have to check presence with
// PresentSlots as well.
uint64_t SlotBits(const fb::Table* t, const Slot& s) {
  auto vo = static_cast<fb::voffset_t>(4 + 2 * s.slot);
  switch (s.width) {
    case 1:
      return t->GetField<uint8_t>(vo, 0);
    case 4:
      return t->GetField<uint32_t>(vo, 0);
    default:
      return t->GetField<uint64_t>(vo, 0);
  }
}

// A request at its defaults has an empty payload table and the header type `type`; each case,
// on a fresh request, writes exactly its slots.
template <class Req, class Table>
void ExpectFields(OrvReqType type, const std::vector<FieldCase<Req>>& cases) {
  {
    Req req;
    const Table* payload = test::OrvReqPayload<Table>(&req);
    // A fatal assertion returns from this helper only, and the calling test goes on with its next
    // statement. ASSERT_* also needs the helper to return void.
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(PresentSlots(AsTable(payload)), std::vector<int>{}) << "defaults";
    EXPECT_EQ(test::OrvReqHeader(&req)->req_type(), type);
  }
  for (const FieldCase<Req>& c : cases) {
    // The cases share the same assertion lines, so the name in the trace is what tells them apart
    // in a failure.
    SCOPED_TRACE(c.name);
    Req req;
    c.set(req);
    const Table* payload = test::OrvReqPayload<Table>(&req);
    ASSERT_NE(payload, nullptr);
    std::vector<int> want;
    for (const Slot& s : c.written) want.push_back(s.slot);
    // PresentSlots answers in ascending order, so sorting lets a case list its slots in any order.
    std::sort(want.begin(), want.end());
    // Comparing the whole list catches an extra slot as well as a missing one. It also gives
    // meaning to cases that expect the bits 0, such as {9, 4, 0}, which the read below could not
    // tell from an absent field.
    EXPECT_EQ(PresentSlots(AsTable(payload)), want);
    for (const Slot& s : c.written) {
      EXPECT_EQ(SlotBits(AsTable(payload), s), s.bits) << "slot " << s.slot;
    }
  }
}

using Start = OrvStartSamplingReq;

// FlatBuffers leaves out a scalar equal to its schema default, and that default is not 0 for every
// field. Transform level 3 and report format 1 therefore write nothing, while level 0 and format 0
// have to appear as real zeros in slots 9 and 15. Were those zeros left out, the receiver would
// read 3 and 1 instead.
TEST(SensorReqMsgsTest, StartSamplingWritesOnlyFieldsOffTheirDefaults) {
  ExpectFields<Start, OrvMsgStartSamplingReq>(
      kOrvReqTypeStartSampling,
      {
          {"mode", [](Start& r) { r.reporting_mode = 2; }, {{0, 4, 2}}},
          {"period", [](Start& r) { r.period_ns = 5'000'000; }, {{1, 8, 5'000'000}}},
          {"negative period keeps its bits", [](Start& r) { r.period_ns = -1; }, {{1, 8, ~uint64_t{0}}}},
          {"latency", [](Start& r) { r.max_latency_ns = 20'000'000'000; }, {{2, 8, 20'000'000'000}}},
          {"enable_src", [](Start& r) { r.enable_src = true; }, {{3, 1, 1}}},
          {"passive", [](Start& r) { r.passive = true; }, {{4, 1, 1}}},
          {"non_wake_up", [](Start& r) { r.non_wake_up = true; }, {{5, 1, 1}}},
          {"channel", [](Start& r) { r.channel_handle = 7; }, {{6, 4, 7}}},
          {"direct value bit for bit", [](Start& r) { r.direct_value = 0x80000000; }, {{7, 4, 0x80000000}}},
          {"direct type", [](Start& r) { r.direct_type = 0x1234; }, {{8, 4, 0x1234}}},
          {"transform level 0", [](Start& r) { r.transform_level = 0; }, {{9, 4, 0}}},
          {"transform level 2", [](Start& r) { r.transform_level = 2; }, {{9, 4, 2}}},
          {"transform level 3 is the default", [](Start& r) { r.transform_level = 3; }, {}},
          {"client id", [](Start& r) { r.client_id = 0x50004; }, {{10, 8, 0x50004}}},
          {"client id zero-extended", [](Start& r) { r.client_id = 0xFFFFFFFF; }, {{10, 8, 0xFFFFFFFF}}},
          {"android_time", [](Start& r) { r.android_time = true; }, {{11, 1, 1}}},
          {"low_power_memory", [](Start& r) { r.low_power_memory = true; }, {{12, 1, 1}}},
          {"include_runtime_bias", [](Start& r) { r.include_runtime_bias = true; }, {{13, 1, 1}}},
          {"unrestricted_period", [](Start& r) { r.unrestricted_period = true; }, {{14, 1, 1}}},
          {"report format 0", [](Start& r) { r.report_format = 0; }, {{15, 4, 0}}},
          {"report format 2", [](Start& r) { r.report_format = 2; }, {{15, 4, 2}}},
          {"report format 1 is the default", [](Start& r) { r.report_format = 1; }, {}},
          {"sampling id", [](Start& r) { r.sampling_id = 9; }, {{16, 4, 9}}},
      });
}

// The receiver's side of the empty table: the generated accessors fill in 0, 3 and 1 for the
// absent fields. If a default in the request and one in the schema drifted apart, an untouched
// request would change its meaning on arrival.
TEST(SensorReqMsgsTest, StartSamplingAtItsDefaultsReadsAsTheReceiverDefaults) {
  Start req;
  // The handle travels in the message header, not in the payload, and is read back from there
  // below.
  req.SetHandle(42);
  const OrvMsgStartSamplingReq* payload = test::OrvReqPayload<OrvMsgStartSamplingReq>(&req);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->reporting_mode(), 0u);
  EXPECT_EQ(payload->transform_level(), 3u);
  EXPECT_EQ(payload->report_format(), 1u);
  EXPECT_EQ(test::OrvReqHeader(&req)->handle(), 42u);
}

using Reconfig = OrvReconfigSamplingReq;

// Two slots carry a three-way choice: slot 4 says that a flag was given, slot 3 holds its value.
// Setting passive alone sends neither. Giving false sends only slot 4, because false is the
// default of slot 3 and is left out, and the receiver then reads slot 3 as false.
TEST(SensorReqMsgsTest, ReconfigSamplingSendsThePassiveFlagOnlyWhenGiven) {
  ExpectFields<Reconfig, OrvMsgReconfigSamplingReq>(
      kOrvReqTypeReconfigSampling,
      {
          {"sampling id", [](Reconfig& r) { r.sampling_id = 3; }, {{0, 4, 3}}},
          {"period", [](Reconfig& r) { r.period_ns = 1'000'000; }, {{1, 8, 1'000'000}}},
          {"latency", [](Reconfig& r) { r.max_latency_ns = 2'000'000; }, {{2, 8, 2'000'000}}},
          {"passive not given", [](Reconfig& r) { r.passive = true; }, {}},
          {"given false clears it", [](Reconfig& r) { r.passive_given = true; }, {{4, 1, 1}}},
          {"given true sets it",
           [](Reconfig& r) {
             // Both members are needed, since passive has no effect on the payload until
             // passive_given is set.
             r.passive_given = true;
             r.passive = true;
           },
           {{3, 1, 1}, {4, 1, 1}}},
      });
}

TEST(SensorReqMsgsTest, ScalarRequestsWriteTheirSlots) {
  ExpectFields<OrvStopSamplingReq, OrvMsgStopSamplingReq>(
      kOrvReqTypeStopSampling, {{"sampling id", [](OrvStopSamplingReq& r) { r.sampling_id = 5; }, {{0, 4, 5}}}});
  ExpectFields<OrvGetSampleTransformReq, OrvMsgGetSampleTransformReq>(
      kOrvReqTypeGetSampleTransform, {{"level", [](OrvGetSampleTransformReq& r) { r.level = 2; }, {{0, 4, 2}}}});

  using Usb = OrvMsgUsbChargingCurrentReq;
  // The current is signed and fills 64 bits, so -500 is expected sign-extended as
  // 0xFFFFFFFFFFFFFE0C. A value cut to 32 bits on the way would read 0x00000000FFFFFE0C.
  ExpectFields<Usb, OrvMsgUsbChargingCurrent>(
      kOrvReqTypeUsbChargingCurrent,
      {
          {"current", [](Usb& r) { r.current = -500; }, {{0, 8, static_cast<uint64_t>(int64_t{-500})}}},
          {"type", [](Usb& r) { r.charging_type = 1; }, {{1, 4, 1}}},
          {"method", [](Usb& r) { r.charging_method = 2; }, {{2, 4, 2}}},
      });

  using Configure = OrvInjectSampleConfigureReq;
  std::vector<FieldCase<Configure>> configure;
  for (int i = 0; i < 5; ++i) {
    // i is captured by value because the setter runs inside ExpectFields, after this loop has
    // ended. Each index gets its own non-zero value, for example 0xA3 in slot 3, so swapped slots
    // show up and no value is dropped as a default.
    configure.push_back({"value", [i](Configure& r) { r.values[i] = 0xA0u + i; }, {{i, 4, 0xA0u + i}}});
  }
  // This request sets no type of its own, so the header is expected to read 0.
  ExpectFields<Configure, OrvMsgInjectSampleConfigureReq>(0, configure);
}

using StartInjection = OrvStartSampleInjectionReq;

TEST(SensorReqMsgsTest, InjectionRequestsWriteTheirOwnType) {
  // The 64-bit cases use single bits above bit 31: 1 << 40 and 1 << 33 would both become 0 if they
  // passed through a 32-bit variable, and the slot would then be missing.
  ExpectFields<StartInjection, OrvMsgStartSampleInjectionReq>(
      kOrvReqTypeStartSampleInjection,
      {
          {"mode", [](StartInjection& r) { r.mode = 2; }, {{0, 4, 2}}},
          {"mode as i32", [](StartInjection& r) { r.mode = 0xFFFFFFFF; }, {{0, 4, 0xFFFFFFFF}}},
          {"time", [](StartInjection& r) { r.time_ns = 1ull << 40; }, {{1, 8, 1ull << 40}}},
          {"start time", [](StartInjection& r) { r.start_time_ns = 77; }, {{2, 8, 77}}},
          {"power down", [](StartInjection& r) { r.power_down_sensor = true; }, {{3, 1, 1}}},
          {"value", [](StartInjection& r) { r.value = 4; }, {{4, 4, 4}}},
          {"capacity", [](StartInjection& r) { r.queue_capacity = 1ull << 33; }, {{5, 8, 1ull << 33}}},
          {"low-power memory", [](StartInjection& r) { r.use_low_power_mem = true; }, {{6, 1, 1}}},
      });
  ExpectFields<OrvStopSampleInjectionReq, OrvMsgStopSampleInjectionReq>(
      kOrvReqTypeStopSampleInjection,
      {{"end immediately", [](OrvStopSampleInjectionReq& r) { r.end_immediately = true; }, {{0, 1, 1}}}});

  // Whatever the caller wrote before.
  OrvStopSampleInjectionReq stop;
  // The type set here must not survive: finishing the request puts its own type in the header.
  // OrvInjectSampleReq differs, as it keeps the type its caller chose.
  stop.SetReqType(kOrvReqTypeStopSampling);
  EXPECT_EQ(test::OrvReqHeader(&stop)->req_type(), kOrvReqTypeStopSampleInjection);
}

TEST(SensorReqMsgsTest, SampleInjectionCopiesItsBytes) {
  // The zeros in the middle show that the copy goes by length and does not stop at a zero byte.
  const uint8_t bytes[] = {1, 0, 0, 0, 9, 8, 7};
  OrvSampleInjectionReq req;
  req.data = bytes;
  req.length = sizeof(bytes);
  const OrvMsgSampleInjectionReq* payload = test::OrvReqPayload<OrvMsgSampleInjectionReq>(&req);
  ASSERT_NE(payload, nullptr);
  ASSERT_NE(payload->samples(), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(payload->samples()->begin(), payload->samples()->end()),
            std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));
  EXPECT_EQ(test::OrvReqHeader(&req)->req_type(), kOrvReqTypeSampleInjection);

  // With no data set, the vector is still written, with length 0, so the receiver gets an empty
  // vector and not a null pointer.
  OrvSampleInjectionReq none;
  payload = test::OrvReqPayload<OrvMsgSampleInjectionReq>(&none);
  ASSERT_NE(payload, nullptr);
  ASSERT_NE(payload->samples(), nullptr);
  EXPECT_EQ(payload->samples()->size(), 0u);
}

TEST(SensorReqMsgsTest, PayloadTooLargeForABufferIsLeftOut) {
  const uint8_t byte = 0;
  OrvSampleInjectionReq req;
  req.data = &byte;
  // Only one byte stands behind data, so the length of 2^40 has to be refused before anything is
  // read from the pointer.
  req.length = uint64_t{1} << 40;
  test::LogCapture log;
  req.Finish();
  // The request still counts as finished. It carries a header without a payload, and
  // header->data() is null.
  EXPECT_TRUE(req.IsFinished());
  EXPECT_EQ(log.Count("Sensor request payload of 1099511627776 bytes is too large."), 1);
  const OrvMsgReq* header = test::OrvReqHeader(&req);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->data(), nullptr);

  OrvSetSampleTransformReq transform;
  const float values[1] = {};
  // The matrix holds dimension * dimension values. In 32 bits 0xFFFFFFFF squared wraps to 1, which
  // would match the single value in the array and let the request through, so the size has to be
  // worked out in a wider type.
  transform.dimension = 0xFFFFFFFF;
  transform.matrix = values;
  transform.Finish();
  header = test::OrvReqHeader(&transform);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->data(), nullptr);
}

TEST(SensorReqMsgsTest, SetTransformCopiesTheArraysThatAreSet) {
  const float matrix[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const float offset[3] = {-1, -2, -3};
  // A null array is left out of the payload, while dimension stays 3. The sizes follow from the
  // dimension: 3 * 3 matrix values and 3 offsets.
  for (bool with_offset : {true, false}) {
    SCOPED_TRACE(with_offset ? "both arrays" : "no offset");
    OrvSetSampleTransformReq req;
    req.level = 2;
    req.dimension = 3;
    req.matrix = matrix;
    req.offset = with_offset ? offset : nullptr;
    req.accuracy = 3;
    const OrvMsgSetSampleTransformReq* payload = test::OrvReqPayload<OrvMsgSetSampleTransformReq>(&req);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->level(), 2u);
    EXPECT_EQ(payload->dimension(), 3u);
    EXPECT_EQ(payload->accuracy(), 3u);
    ASSERT_NE(payload->matrix(), nullptr);
    EXPECT_EQ(std::vector<float>(payload->matrix()->begin(), payload->matrix()->end()),
              std::vector<float>(matrix, matrix + 9));
    if (with_offset) {
      ASSERT_NE(payload->offset(), nullptr);
      EXPECT_EQ(std::vector<float>(payload->offset()->begin(), payload->offset()->end()),
                std::vector<float>(offset, offset + 3));
    } else {
      EXPECT_EQ(payload->offset(), nullptr);
    }
    EXPECT_EQ(test::OrvReqHeader(&req)->req_type(), kOrvReqTypeSetSampleTransform);
  }

  // Setting and clearing share one request class and one table, and the constructor argument picks
  // the type. With only the level set, slot 0 is all that is written.
  OrvSetSampleTransformReq clear(kOrvReqTypeClrSampleTransform);
  clear.level = 1;
  const OrvMsgSetSampleTransformReq* payload = test::OrvReqPayload<OrvMsgSetSampleTransformReq>(&clear);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(PresentSlots(AsTable(payload)), std::vector<int>{0});
  EXPECT_EQ(test::OrvReqHeader(&clear)->req_type(), kOrvReqTypeClrSampleTransform);
}

TEST(SensorReqMsgsTest, AutoBrightnessCurvesHoldLenValues) {
  const uint32_t curve[3] = {10, 20, 0xFFFFFFFF};
  OrvSetAutoBrightnessCurveReq req;
  EXPECT_EQ(PresentSlots(AsTable(test::OrvReqPayload<OrvMsgAutoBrightnessCurveSetReq>(&req))), std::vector<int>{});

  OrvSetAutoBrightnessCurveReq first;
  first.len = 3;
  first.curve_0 = curve;
  const OrvMsgAutoBrightnessCurveSetReq* payload = test::OrvReqPayload<OrvMsgAutoBrightnessCurveSetReq>(&first);
  ASSERT_NE(payload, nullptr);
  // Only the length and the one curve that was set take up slots. The curves left null are absent,
  // not empty.
  EXPECT_EQ(PresentSlots(AsTable(payload)), (std::vector<int>{0, 2}));
  EXPECT_EQ(payload->len(), 3);
  EXPECT_EQ(std::vector<uint32_t>(payload->curve_0()->begin(), payload->curve_0()->end()),
            std::vector<uint32_t>(curve, curve + 3));
}

// ---- Lists -------------------------------------------------------------------------------------

TEST(SensorReqMsgsTest, ListAddsAnswerWithoutAListAndWhenFull) {
  // One request passes through all its states in order: no list, an empty list, a partly filled
  // one, a full one and finally finished.
  OrvRegisterWriteReq req;
  EXPECT_EQ(req.AddRegister(1, 2, 3), kOrvErrNotAvailable);
  // A list of no registers can be built, but it has no room and does not complete the request:
  // adding still answers kOrvErrNotAvailable, and Finish leaves it unfinished.
  ASSERT_EQ(req.BuildRegisterList(0), kOrvErrNone);
  EXPECT_EQ(req.AddRegister(1, 2, 3), kOrvErrNotAvailable);
  req.Finish();
  EXPECT_FALSE(req.IsFinished());

  // As the request is not finished, a new list may replace the empty one.
  ASSERT_EQ(req.BuildRegisterList(2), kOrvErrNone);
  EXPECT_EQ(req.AddRegister(1, 2, 3), kOrvErrNone);
  // With one of two registers added, Finish changes nothing. The list is kept, so the missing
  // register can still be added and the request finished later.
  req.Finish();
  EXPECT_FALSE(req.IsFinished());
  EXPECT_EQ(req.AddRegister(4, 0, 6), kOrvErrNone);
  EXPECT_EQ(req.AddRegister(7, 8, 9), kOrvErrOutOfRange);
  // Reading the payload also finishes the request, now that its list is full.
  const OrvMsgRegisterWriteReq* payload = test::OrvReqPayload<OrvMsgRegisterWriteReq>(&req);
  ASSERT_NE(payload, nullptr);
  ASSERT_NE(payload->registers(), nullptr);
  ASSERT_EQ(payload->registers()->size(), 2u);
  EXPECT_EQ(payload->registers()->Get(0)->reg(), 1u);
  EXPECT_EQ(payload->registers()->Get(0)->mask(), 3u);
  EXPECT_EQ(payload->registers()->Get(1)->reg(), 4u);
  EXPECT_EQ(payload->registers()->Get(1)->value(), 0u);

  // The list went with Finish.
  EXPECT_EQ(req.AddRegister(1, 1, 1), kOrvErrNotAvailable);
  // A finished request takes no new list, and this is a different error from adding without one.
  EXPECT_EQ(req.BuildRegisterList(1), kOrvErrInvalidArg);
}

TEST(SensorReqMsgsTest, InjectSampleFinishesOnceEverySampleIsAdded) {
  const float values[2] = {1.5f, -2.5f};
  OrvInjectSampleReq req;
  req.SetReqType(900);
  // Without a sample list this request cannot finish, unlike OrvSetPpgLedChannelsReq, whose list
  // is optional.
  req.Finish();
  EXPECT_FALSE(req.IsFinished());
  ASSERT_EQ(req.BuildSampleList(5, 0x77, 3), kOrvErrNone);
  // The 64-bit time is split over two 32-bit slots: (1 << 32) + 2 gives 2 in slot 0 and 1 in slot
  // 1.
  EXPECT_EQ(req.AddSample((uint64_t{1} << 32) + 2, values, 2), kOrvErrNone);
  EXPECT_EQ(req.AddSample(5, values, 1), kOrvErrNone);
  req.Finish();
  EXPECT_FALSE(req.IsFinished());
  // A null pointer with a non-zero count is refused and uses up no place in the list, so the next
  // call can still add the third and last sample. Null with a count of 0 is accepted.
  EXPECT_EQ(req.AddSample(5, nullptr, 1), kOrvErrInvalidArg);
  EXPECT_EQ(req.AddSample(uint64_t{1} << 32, nullptr, 0), kOrvErrNone);
  EXPECT_EQ(req.AddSample(1, values, 1), kOrvErrOutOfRange);

  const OrvMsgInjectSampleReq* payload = test::OrvReqPayload<OrvMsgInjectSampleReq>(&req);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(test::OrvReqHeader(&req)->req_type(), 900u);
  EXPECT_EQ(payload->sensor_type(), 5u);
  EXPECT_EQ(payload->param_1(), 0x77u);
  ASSERT_NE(payload->sample_list(), nullptr);
  ASSERT_EQ(payload->sample_list()->size(), 3u);
  struct Want {
    std::vector<Slot> time;
    std::vector<float> values;
  };
  // A half of the time that is 0 is left out: time 5 has no slot 1, and 1 << 32 has no slot 0.
  const Want want[] = {
      {{{0, 4, 2}, {1, 4, 1}}, {1.5f, -2.5f}},
      {{{0, 4, 5}}, {1.5f}},
      {{{1, 4, 1}}, {}},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const OrvInjectSample* sample = payload->sample_list()->Get(i);
    std::vector<int> slots;
    for (const Slot& s : want[i].time) {
      slots.push_back(s.slot);
      EXPECT_EQ(SlotBits(AsTable(sample), s), s.bits);
    }
    // Slot 2 holds the values. A sample without values leaves the vector out altogether, so the
    // accessor returns null for it.
    if (!want[i].values.empty()) slots.push_back(2);
    EXPECT_EQ(PresentSlots(AsTable(sample)), slots);
    // Null is expected for the sample without values. A null in another sample has already failed
    // the slot comparison above.
    if (sample->values() != nullptr) {
      EXPECT_EQ(std::vector<float>(sample->values()->begin(), sample->values()->end()), want[i].values);
    }
  }
}

TEST(SensorReqMsgsTest, PpgChannelsWithoutAListOrWithAFullOne) {
  // The list is optional here: without one the request finishes and sends only its value, in slot
  // 0.
  OrvSetPpgLedChannelsReq plain;
  plain.value = 6;
  const OrvMsgSetPpgLedChannelsReq* payload = test::OrvReqPayload<OrvMsgSetPpgLedChannelsReq>(&plain);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(PresentSlots(AsTable(payload)), std::vector<int>{0});
  EXPECT_EQ(payload->param_0(), 6u);

  OrvSetPpgLedChannelsReq empty;
  // A list of 0 channels is complete at once and is sent as an empty vector, which the receiver
  // can tell from the null of a request without a list.
  ASSERT_EQ(empty.BuildChannelList(0), kOrvErrNone);
  payload = test::OrvReqPayload<OrvMsgSetPpgLedChannelsReq>(&empty);
  ASSERT_NE(payload, nullptr);
  ASSERT_NE(payload->led_channels(), nullptr);
  EXPECT_EQ(payload->led_channels()->size(), 0u);

  OrvSetPpgLedChannelsReq listed;
  ASSERT_EQ(listed.BuildChannelList(2), kOrvErrNone);
  EXPECT_EQ(listed.AddChannel(1, 2), kOrvErrNone);
  // Once a list has been built it must be filled: with one of two channels added, Finish leaves
  // the request open.
  listed.Finish();
  EXPECT_FALSE(listed.IsFinished());
  EXPECT_EQ(listed.AddChannel(3, 4), kOrvErrNone);
  payload = test::OrvReqPayload<OrvMsgSetPpgLedChannelsReq>(&listed);
  ASSERT_NE(payload, nullptr);
  ASSERT_NE(payload->led_channels(), nullptr);
  ASSERT_EQ(payload->led_channels()->size(), 2u);
  EXPECT_EQ(payload->led_channels()->Get(0)->param_0(), 1u);
  EXPECT_EQ(payload->led_channels()->Get(1)->param_1(), 4u);
}

TEST(SensorReqMsgsTest, ListWithoutMemoryIsRefused) {
  OrvInjectSampleReq samples;
  OrvSetPpgLedChannelsReq channels;
  OrvRegisterWriteReq registers;
  const char* log = "Failed to allocate a list of 4 request tables.";
  test::ExpectAllocFailures({{0, log}}, [&] { return samples.BuildSampleList(1, 0, 4); });
  test::ExpectAllocFailures({{0, log}}, [&] { return channels.BuildChannelList(4); });
  test::ExpectAllocFailures({{0, log}}, [&] { return registers.BuildRegisterList(4); });
  // The failed build leaves no list behind, so adding answers as if none had been asked for.
  EXPECT_EQ(samples.AddSample(1, nullptr, 0), kOrvErrNotAvailable);
  // The byte size of such a list does not fit in 64 bits. Even at 4 bytes an element, 2^62 * 4
  // wraps to 0, so the count must be refused and not turned into a tiny allocation.
  EXPECT_EQ(registers.BuildRegisterList(uint64_t{1} << 62), kOrvErrNoMem);
}

// ---- Sending -------------------------------------------------------------------------------------

using SensorReqSendTest = test::MsgTest;

TEST_F(SensorReqSendTest, AnUnfinishedRequestIsNotSent) {
  OrvTransportClient* client = Shared();
  OrvRegisterWriteReq req;
  req.SetReqType(kOrvReqTypeEcho);
  req.SetHandle(1);
  // One register is announced and none added, which keeps the request incomplete.
  ASSERT_EQ(req.BuildRegisterList(1), kOrvErrNone);
  OrvResp resp;
  test::LogCapture log;
  // The refusal comes back as an error and one log line, and the request stays usable: the same
  // object is completed and sent below.
  EXPECT_EQ(client->SendSyncRequest(&req, &resp, 10'000'000'000), kOrvErrNotReady);
  EXPECT_EQ(log.CountContaining("is not complete"), 1);

  // Complete, it goes: the server manager has no echo and answers it.
  ASSERT_EQ(req.AddRegister(1, 2, 3), kOrvErrNone);
  // Finish is not called here, because sending finishes a complete request itself. Any result but
  // kOrvErrNotReady will do, and the non-zero request id shows that the request got as far as
  // being numbered.
  EXPECT_NE(client->SendSyncRequest(&req, &resp, 10'000'000'000), kOrvErrNotReady);
  EXPECT_NE(req.ReqId(), 0u);
}

}  // namespace
}  // namespace orv
