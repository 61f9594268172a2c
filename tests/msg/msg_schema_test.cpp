// The schema against the wire layout: every table is built through its generated code and read
// back by slot and width only, the way a peer without our generated code reads it.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_msg_verify.h"

namespace orv {
namespace {

namespace fb = flatbuffers;

// Field kinds of the expected layouts, as the C++ types the generated Create functions take.
using Bytes = fb::Offset<fb::Vector<uint8_t>>;  // [ubyte]
using Text = fb::Offset<fb::Vector<int8_t>>;    // [byte], text or raw
using Floats = fb::Offset<fb::Vector<float>>;
using U32s = fb::Offset<fb::Vector<uint32_t>>;
using Str = fb::Offset<fb::String>;
// Offset to one sub-table of type T. MakeArg fills it with an empty table, and CheckSlot only asks
// that it can be reached, because the fields of T are covered by T's own row in kRawSlotCases.
template <class T>
using Sub = fb::Offset<T>;
// Offset to a vector of tables. MakeArg gives it two empty elements and CheckSlot expects a size
// of 2.
template <class T>
using Tables = fb::Offset<fb::Vector<fb::Offset<T>>>;
using UnionValue = fb::Offset<void>;
// A slot kept by a deprecated placeholder: never written, not a Create parameter.
struct Gap {};

// The type half of a union arrives in Create as an enum, so being an enum is enough to spot it. It
// needs its own branch in MakeArg and CheckSlot, since an enum is not arithmetic and has no
// OffsetTarget.
template <class T>
struct IsUnionType : std::is_enum<T> {};

// What a Sub<X> or Tables<X> offset points at.
template <class T>
struct OffsetTarget;
// Only offsets have a definition. A slot kind that no branch of MakeArg or CheckSlot handles
// therefore ends in a compile error here instead of a test that passes without checking anything.
template <class T>
struct OffsetTarget<fb::Offset<T>> {
  using type = T;
};
template <class T>
struct IsTableVector : std::false_type {};
// Tells Tables<X> from Sub<X> once OffsetTarget has stripped the outer offset, and yields X so
// that MakeArg can build typed element offsets.
template <class T>
struct IsTableVector<fb::Vector<fb::Offset<T>>> : std::true_type {
  using Elem = T;
};

// Distinct values that fill the whole width, so a slot read with the wrong width or position
// does not match by accident.
template <class T>
T ScalarValue(int slot) {
  // bool has to come first, because std::make_unsigned_t does not accept it. With a single
  // possible non-zero value, a bool slot is checked for presence and width but cannot be told from
  // another bool slot by value.
  if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    // float is tested before the signed branch because std::is_signed_v<float> is true. Slot 5
    // gives 6.25, which a float holds exactly, so CheckSlot can compare with !=.
    return 1.25f + static_cast<float>(slot);
  } else if constexpr (std::is_signed_v<T>) {
    // Negative values set the high bytes of the wider types. The product is computed as int or
    // wider and then narrowed: for int8_t, slot 3 gives -33 * 4 = -132, which becomes 124, and
    // slot 4 gives -165, which becomes 91. What matters is that the result is not zero and differs
    // between slots.
    return static_cast<T>(-static_cast<T>(0x21) * static_cast<T>(slot + 1));
  } else {
    using U = std::make_unsigned_t<T>;
    // The pattern is cut to the width of T and the slot is mixed into the low bits. For uint32_t,
    // slot 2 gives 0xA5A5A5A7; for uint8_t, slot 16 gives 0xB5. A value must never equal the
    // field's schema default, since FlatBuffers normally leaves such a field out and CheckSlot
    // would then report the slot as missing.
    U v = static_cast<U>(0xA5A5A5A5A5A5A5A5ull);
    return static_cast<T>(v ^ static_cast<U>(slot));
  }
}

// Builds the argument for one slot, with the slot number worked into the contents wherever the
// kind allows it. CheckSlot recomputes the same contents from the same slot number, so the
// branches of the two functions must be changed together.
template <class T>
T MakeArg(fb::FlatBufferBuilder& fbb, int slot) {
  if constexpr (std::is_same_v<T, Bytes>) {
    // The trailing zero and the byte above 0x7F show that raw bytes keep their full length and are
    // not treated as text. Slot 0 even starts with a zero byte.
    const uint8_t b[] = {static_cast<uint8_t>(slot), 0xEE, 0};
    return fbb.CreateVector(b, sizeof(b));
  } else if constexpr (std::is_same_v<T, Text>) {
    // One letter and its terminator, the form text fields have on the wire: slot 0 holds "a", slot
    // 10 holds "k", each with size 2.
    const int8_t b[] = {static_cast<int8_t>('a' + slot), 0};
    return fbb.CreateVector(b, sizeof(b));
  } else if constexpr (std::is_same_v<T, Floats>) {
    const float f[] = {static_cast<float>(slot) + 0.5f, -1.0f};
    return fbb.CreateVector(f, 2);
  } else if constexpr (std::is_same_v<T, U32s>) {
    // The all-ones element would expose a vector whose elements are narrower than 32 bits.
    const uint32_t u[] = {static_cast<uint32_t>(slot), 0xFFFFFFFFu};
    return fbb.CreateVector(u, 2);
  } else if constexpr (std::is_same_v<T, Str>) {
    return fbb.CreateString("s" + std::to_string(slot));
  } else if constexpr (IsUnionType<T>::value) {
    // 1 is used because 0 means "no member" in a FlatBuffers union and is also the default, so it
    // would not be written. The verifier then treats the union value as the table of member 1.
    return static_cast<T>(1);
  } else if constexpr (std::is_same_v<T, UnionValue>) {
    // An empty table fits here because every field in it is simply absent, and the verifier
    // accepts that unless a field is marked required.
    return fb::Offset<void>(fbb.EndTable(fbb.StartTable()));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return ScalarValue<T>(slot);
  } else {
    // Sub<X> or Tables<X>: empty tables of X.
    auto empty = [&fbb] { return fbb.EndTable(fbb.StartTable()); };
    using Target = typename OffsetTarget<T>::type;
    if constexpr (IsTableVector<Target>::value) {
      using Off = fb::Offset<typename IsTableVector<Target>::Elem>;
      // Both elements are finished before CreateVector starts, as FlatBuffers does not allow a
      // table to be built while a vector is open.
      Off two[] = {Off(empty()), Off(empty())};
      return fbb.CreateVector(two, 2);
    } else {
      return T(empty());
    }
  }
}

// Reads slot `slot` of `t` as a T by position and width alone.
template <class T>
testing::AssertionResult CheckSlot(const fb::Table* t, int slot) {
  // A vtable starts with two 16-bit entries, its own size and the table's size, and then holds one
  // 16-bit entry per slot. Slot 0 is therefore at byte 4 and slot 3 at byte 10.
  const auto vo = static_cast<fb::voffset_t>(4 + 2 * slot);
  if constexpr (std::is_same_v<T, Gap>) {
    // CheckField is false both when the vtable entry is 0 and when the vtable ends before it, so a
    // placeholder passes only if nothing was stored for it.
    if (t->CheckField(vo)) return testing::AssertionFailure() << "placeholder slot " << slot << " written";
    return testing::AssertionSuccess();
  } else {
    // Presence is checked first so that the reads below cannot fall back on a default. It also
    // means GetPointer does not return null for an absent field in the branches that dereference
    // it.
    if (!t->CheckField(vo)) return testing::AssertionFailure() << "slot " << slot << " missing";
    if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, Text>) {
      // Bytes and Text differ only in the signedness of their elements, which does not show on the
      // wire, so both are read as unsigned bytes.
      auto v = t->GetPointer<const fb::Vector<uint8_t>*>(vo);
      std::string got(reinterpret_cast<const char*>(v->data()), v->size());
      // The braces matter: they pick the initializer-list constructor, which keeps the zero bytes
      // as characters. With parentheses, two char arguments would be taken as a count and a fill
      // character.
      std::string want = std::is_same_v<T, Bytes> ? std::string{static_cast<char>(slot), '\xEE', '\0'}
                                                  : std::string{static_cast<char>('a' + slot), '\0'};
      if (got != want) return testing::AssertionFailure() << "slot " << slot << " bytes differ";
    } else if constexpr (std::is_same_v<T, Floats>) {
      auto v = t->GetPointer<const fb::Vector<float>*>(vo);
      if (v->size() != 2 || v->Get(0) != static_cast<float>(slot) + 0.5f || v->Get(1) != -1.0f)
        return testing::AssertionFailure() << "slot " << slot << " floats differ";
    } else if constexpr (std::is_same_v<T, U32s>) {
      auto v = t->GetPointer<const fb::Vector<uint32_t>*>(vo);
      if (v->size() != 2 || v->Get(0) != static_cast<uint32_t>(slot) || v->Get(1) != 0xFFFFFFFFu)
        return testing::AssertionFailure() << "slot " << slot << " u32 vector differs";
    } else if constexpr (std::is_same_v<T, Str>) {
      auto s = t->GetPointer<const fb::String*>(vo);
      if (s->str() != "s" + std::to_string(slot))
        return testing::AssertionFailure() << "slot " << slot << " string differs";
    } else if constexpr (IsUnionType<T>::value) {
      // Read as a plain byte, the width of a union type on the wire, without going through the
      // generated enum.
      if (t->GetField<uint8_t>(vo, 0) != 1)
        return testing::AssertionFailure() << "slot " << slot << " union type differs";
    } else if constexpr (std::is_same_v<T, UnionValue>) {
      if (t->GetPointer<const fb::Table*>(vo) == nullptr) return testing::AssertionFailure() << "slot " << slot;
    } else if constexpr (std::is_arithmetic_v<T>) {
      using Raw = std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>;
      // A bool is stored as one byte, so it is read as uint8_t and compared with 1. This also
      // catches a true value stored as some other non-zero byte.
      Raw want = static_cast<Raw>(ScalarValue<T>(slot));
      if (t->GetField<Raw>(vo, 0) != want) return testing::AssertionFailure() << "slot " << slot << " value differs";
    } else if constexpr (IsTableVector<typename OffsetTarget<T>::type>::value) {
      // Elements are read as untyped tables, and only their number is compared.
      auto v = t->GetPointer<const fb::Vector<fb::Offset<fb::Table>>*>(vo);
      if (v->size() != 2) return testing::AssertionFailure() << "slot " << slot << " table vector differs";
    } else {
      if (t->GetPointer<const fb::Table*>(vo) == nullptr) return testing::AssertionFailure() << "slot " << slot;
    }
    return testing::AssertionSuccess();
  }
}

// An empty tuple disappears in std::tuple_cat, which is how placeholders drop out of the expected
// parameter list.
template <class T>
using WithoutGap = std::conditional_t<std::is_same_v<T, Gap>, std::tuple<>, std::tuple<T>>;

// ParamsOf and ResultOf have no body and are used only inside decltype. They take apart the type
// of a generated Create function: its parameters after the builder, and the offset it returns.
// Default arguments are not part of a function's type, so every field has to be listed in the
// layout.
template <class R, class... A>
std::tuple<A...> ParamsOf(R (*)(fb::FlatBufferBuilder&, A...));
template <class R, class... A>
R ResultOf(R (*)(fb::FlatBufferBuilder&, A...));

// One table: its generated Create function and the expected kind of every slot, in slot order.
template <auto Create, class... Slot>
struct Layout {
  using Params = decltype(ParamsOf(Create));
  using Expected = decltype(std::tuple_cat(std::declval<WithoutGap<Slot>>()...));
  static_assert(std::is_same_v<Params, Expected>, "schema field types differ from the layout");
  using Root = typename OffsetTarget<decltype(ResultOf(Create))>::type;

  // Maps a parameter index to its slot number by skipping the Gaps. For <Gap, u8, Gap, i8, i8> the
  // result is {1, 3, 4, 0}, where the last 0 is padding that Build never reads.
  static constexpr auto Slots() {
    // The extra element here and the extra false in gap keep both arrays non-empty for a table
    // with no slots, such as OrvMsgStopSampleInjectionResp.
    std::array<int, std::tuple_size_v<Expected> + 1> slots{};
    bool gap[] = {std::is_same_v<Slot, Gap>..., false};
    size_t j = 0;
    for (int i = 0; i < static_cast<int>(sizeof...(Slot)); ++i) {
      if (!gap[i]) slots[j++] = i;
    }
    return slots;
  }

  template <size_t... J>
  static fb::uoffset_t Build(fb::FlatBufferBuilder& fbb, std::index_sequence<J...>) {
    // With no parameters the pack below is empty and slots is not used, hence maybe_unused.
    [[maybe_unused]] constexpr auto slots = Slots();
    // Every argument (vectors, sub-tables) is built before Create opens the table.
    std::tuple<std::tuple_element_t<J, Expected>...> args{MakeArg<std::tuple_element_t<J, Expected>>(fbb, slots[J])...};
    // .o drops the typed offset to a plain number, and Run wraps it again as Offset<Root>.
    return std::apply([&fbb](auto... a) { return Create(fbb, a...).o; }, args);
  }

  // Builds, verifies, then reads. The order matters because CheckSlot follows raw offsets with no
  // bounds checks of its own, so it may only run on a buffer the verifier has accepted.
  static testing::AssertionResult Run() {
    OrvFlatBufferBuilder fbb;
    fbb.Finish(fb::Offset<Root>(Build(fbb, std::make_index_sequence<std::tuple_size_v<Expected>>())));
    const uint8_t* buf = fbb.GetBufferPointer();
    if (!OrvMsgIsValid<Root>(buf, fbb.GetSize())) return testing::AssertionFailure() << "does not verify";
    // Read as the base Table, so none of Root's generated accessors take part in the check.
    const fb::Table* t = fb::GetRoot<fb::Table>(buf);
    // Nothing beyond the listed slots: the vtable ends with the last one.
    auto vtsize = fb::ReadScalar<fb::voffset_t>(t->GetVTable());
    // Five slots must give 14 bytes, and no slots give 4. FlatBuffers ends the vtable at the
    // highest field written, so the last slot of a layout must be a real field: a trailing Gap
    // would make the vtable shorter than expected here.
    if (vtsize != 4 + 2 * sizeof...(Slot)) {
      return testing::AssertionFailure() << "vtable has " << (vtsize - 4) / 2 << " slots";
    }
    return CheckAll(t, std::make_index_sequence<sizeof...(Slot)>());
  }

  template <size_t... I>
  static testing::AssertionResult CheckAll(const fb::Table* t, std::index_sequence<I...>) {
    // The guard is needed because an array of size zero is not allowed when a table has no slots.
    // Otherwise every slot is checked and the first failure in slot order is returned.
    if constexpr (sizeof...(I) > 0) {
      testing::AssertionResult results[] = {CheckSlot<Slot>(t, static_cast<int>(I))...};
      for (testing::AssertionResult& r : results) {
        if (!r) return r;
      }
    }
    return testing::AssertionSuccess();
  }
};

// Each Layout is a distinct type, but their static Run functions share one signature, so a plain
// function pointer lets them sit in one array.
struct RawSlotCase {
  const char* table;
  testing::AssertionResult (*run)();
};

using u8 = uint8_t;
using i8 = int8_t;
using u32 = uint32_t;
using i32 = int32_t;
using u64 = uint64_t;
using i64 = int64_t;
using f32 = float;

// One row per table, with the kinds in slot order. Position is the contract with peers: a new
// field goes at the end, and a deprecated one turns into Gap instead of being removed, so that
// later fields keep their slots. In the last row the first f32 is slot 5 only because the Gaps at
// 2 and 3 are counted.
const RawSlotCase kRawSlotCases[] = {
    {"OrvMsg", Layout<&CreateOrvMsg, u32, Bytes>::Run},
    {"OrvMsgReq", Layout<&CreateOrvMsgReq, u32, u32, u32, Bytes>::Run},
    {"OrvMsgResp", Layout<&CreateOrvMsgResp, u32, u32, u32, Bytes>::Run},
    {"OrvMsgEvent", Layout<&CreateOrvMsgEvent, u32, Bytes>::Run},
    {"OrvMsgFrag", Layout<&CreateOrvMsgFrag, i32, i32, i32, Bytes>::Run},
    {"OrvMsgBatchEntry", Layout<&CreateOrvMsgBatchEntry, Bytes>::Run},
    {"OrvMsgBatch", Layout<&CreateOrvMsgBatch, Tables<OrvMsgBatchEntry>>::Run},
    {"OrvMsgEchoReq", Layout<&CreateOrvMsgEchoReq, Bytes>::Run},
    {"OrvMsgEchoResp", Layout<&CreateOrvMsgEchoResp, Bytes>::Run},
    {"OrvMsgGetServerReq", Layout<&CreateOrvMsgGetServerReq, Bytes>::Run},
    {"OrvMsgGetServerResp", Layout<&CreateOrvMsgGetServerResp, u32>::Run},
    {"OrvMsgStatReq", Layout<&CreateOrvMsgStatReq, Text>::Run},
    {"OrvMsgStatGetRowsReq", Layout<&CreateOrvMsgStatGetRowsReq, Text, bool, u32, u32>::Run},
    {"OrvMsgStatGetRowsResp",
     Layout<&CreateOrvMsgStatGetRowsResp, Tables<OrvMsgStatColDesc>, Tables<OrvMsgStatRow>, u32, u32>::Run},
    {"OrvMsgStatColDesc", Layout<&CreateOrvMsgStatColDesc, u32, Text>::Run},
    {"OrvMsgStatRow", Layout<&CreateOrvMsgStatRow, Tables<OrvMsgStatVal>>::Run},
    {"OrvMsgStatVal", Layout<&CreateOrvMsgStatVal, Bytes>::Run},
    {"OrvMsgStatListResp", Layout<&CreateOrvMsgStatListResp, Tables<OrvMsgStatTableName>>::Run},
    {"OrvMsgStatTableName", Layout<&CreateOrvMsgStatTableName, Text>::Run},
    {"OrvMsgGetTimeResp", Layout<&CreateOrvMsgGetTimeResp, i64>::Run},
    {"OrvMsgSyncTimeReq", Layout<&CreateOrvMsgSyncTimeReq, u64, u64>::Run},
    {"OrvMsgSensorInfoResp", Layout<&CreateOrvMsgSensorInfoResp, Text, u32, f32, u64, u32, u32, u64, Text, bool, f32,
                                    Text, u32, u64, bool>::Run},
    {"OrvMsgStartSamplingReq", Layout<&CreateOrvMsgStartSamplingReq, u32, u64, u64, bool, bool, bool, u32, f32, u32,
                                      u32, u64, bool, bool, bool, bool, u32, u32>::Run},
    {"OrvMsgStartSamplingResp", Layout<&CreateOrvMsgStartSamplingResp, u32>::Run},
    {"OrvMsgStopSamplingReq", Layout<&CreateOrvMsgStopSamplingReq, u32>::Run},
    {"OrvMsgReconfigSamplingReq", Layout<&CreateOrvMsgReconfigSamplingReq, u32, u64, u64, bool, u8>::Run},
    {"OrvMsgSetSampleTransformReq", Layout<&CreateOrvMsgSetSampleTransformReq, u32, u32, Floats, Floats, u32>::Run},
    {"OrvMsgGetSampleTransformReq", Layout<&CreateOrvMsgGetSampleTransformReq, u32>::Run},
    {"OrvMsgGetSampleTransformResp", Layout<&CreateOrvMsgGetSampleTransformResp, u32, u32, Floats, Floats, u32>::Run},
    {"OrvMsgSelfTestResp", Layout<&CreateOrvMsgSelfTestResp, bool>::Run},
    {"OrvMsgUsbChargingCurrent", Layout<&CreateOrvMsgUsbChargingCurrent, i64, u32, u32>::Run},
    {"OrvMsgStartSampleInjectionReq",
     Layout<&CreateOrvMsgStartSampleInjectionReq, i32, u64, u64, bool, u32, u64, bool>::Run},
    {"OrvMsgStartSampleInjectionResp", Layout<&CreateOrvMsgStartSampleInjectionResp, u64>::Run},
    {"OrvMsgStopSampleInjectionReq", Layout<&CreateOrvMsgStopSampleInjectionReq, bool>::Run},
    {"OrvMsgStopSampleInjectionResp", Layout<&CreateOrvMsgStopSampleInjectionResp>::Run},
    {"OrvMsgSampleInjectionReq", Layout<&CreateOrvMsgSampleInjectionReq, Bytes>::Run},
    {"OrvMsgSampleInjectionResp", Layout<&CreateOrvMsgSampleInjectionResp, u32>::Run},
    {"OrvMsgSampleInjectionStatusResp", Layout<&CreateOrvMsgSampleInjectionStatusResp, bool, u64>::Run},
    {"OrvMsgRegSampleChannelReq", Layout<&CreateOrvMsgRegSampleChannelReq, u64, u32>::Run},
    {"OrvMsgRegSampleChannelResp", Layout<&CreateOrvMsgRegSampleChannelResp, u32>::Run},
    {"OrvMsgUnregSampleChannelReq", Layout<&CreateOrvMsgUnregSampleChannelReq, u32>::Run},
    {"OrvMsgRegistryGetReq", Layout<&CreateOrvMsgRegistryGetReq, Text>::Run},
    {"OrvMsgRegistryGetResp",
     Layout<&CreateOrvMsgRegistryGetResp, Tables<OrvMsgRegistryProp>, Tables<OrvMsgRegistryNode>>::Run},
    {"OrvMsgRegistryProp", Layout<&CreateOrvMsgRegistryProp, Text, Text>::Run},
    {"OrvMsgRegistryNode", Layout<&CreateOrvMsgRegistryNode, Text>::Run},
    {"OrvMsgRegistrySetReq", Layout<&CreateOrvMsgRegistrySetReq, Text, Tables<OrvMsgRegistryProp>>::Run},
    {"OrvMsgRegistryRemoveReq", Layout<&CreateOrvMsgRegistryRemoveReq, Text, Text>::Run},
    {"OrvMsgRegistryLoadScriptReq", Layout<&CreateOrvMsgRegistryLoadScriptReq, Text, u32, u32>::Run},
    {"OrvMsgRegistryProdScriptReq", Layout<&CreateOrvMsgRegistryProdScriptReq, Text>::Run},
    {"OrvMsgRegistryProdScriptResp", Layout<&CreateOrvMsgRegistryProdScriptResp, Bytes>::Run},
    {"OrvMsgShMemTransportInitReq", Layout<&CreateOrvMsgShMemTransportInitReq, u64, u32>::Run},
    {"OrvMsgDebugBufferReq", Layout<&CreateOrvMsgDebugBufferReq, bool>::Run},
    {"OrvMsgDebugBufferResp", Layout<&CreateOrvMsgDebugBufferResp, Bytes, u32, u32>::Run},
    {"OrvMsgSpiTransferReq", Layout<&CreateOrvMsgSpiTransferReq, Text, Bytes, u32, u32, u32>::Run},
    {"OrvMsgSpiTransferResp", Layout<&CreateOrvMsgSpiTransferResp, Bytes>::Run},
    {"OrvMsgI2cTransferReq", Layout<&CreateOrvMsgI2cTransferReq, Text, u32, u32, Bytes, u32, u8, u32>::Run},
    {"OrvMsgI2cTransferResp", Layout<&CreateOrvMsgI2cTransferResp, Bytes>::Run},
    {"OrvMsgDmaWriteReq", Layout<&CreateOrvMsgDmaWriteReq, u64, u32, Text>::Run},
    {"OrvMsgPavoReq", Layout<&CreateOrvMsgPavoReq, u32, Bytes>::Run},
    {"OrvMsgPavoResp", Layout<&CreateOrvMsgPavoResp, u32, Bytes>::Run},
    {"OrvMsgTestReq", Layout<&CreateOrvMsgTestReq, OrvTestInstruction, UnionValue>::Run},
    {"OrvMsgTestResp", Layout<&CreateOrvMsgTestResp, OrvTestResult, UnionValue>::Run},
    {"OrvTestNoArgs", Layout<&CreateOrvTestNoArgs>::Run},
    {"OrvTestStartTransportStressTest", Layout<&CreateOrvTestStartTransportStressTest, u32, u32, u32, bool>::Run},
    {"OrvTestStartSleepTest", Layout<&CreateOrvTestStartSleepTest, u32, u32, bool>::Run},
    {"OrvTestStartOneShotTimerTest", Layout<&CreateOrvTestStartOneShotTimerTest, u32, u32, bool>::Run},
    {"OrvTestStartRecurringTimerTest", Layout<&CreateOrvTestStartRecurringTimerTest, u32, u32, bool>::Run},
    {"OrvTestStartWorkSchedulingTest", Layout<&CreateOrvTestStartWorkSchedulingTest, u32, bool>::Run},
    {"OrvTestStartTransportBandwidthTest", Layout<&CreateOrvTestStartTransportBandwidthTest, u32, u32, u32>::Run},
    {"OrvTestLatencyDistribution", Layout<&CreateOrvTestLatencyDistribution, u64, u64, u64, u64, u64, u64>::Run},
    {"OrvTestIntervalJitter", Layout<&CreateOrvTestIntervalJitter, f32, f32>::Run},
    {"OrvTestLatencyResult", Layout<&CreateOrvTestLatencyResult, Sub<OrvTestLatencyDistribution>>::Run},
    {"OrvTestRecurringTimerResult", Layout<&CreateOrvTestRecurringTimerResult, Sub<OrvTestIntervalJitter>>::Run},
    {"OrvTestProfilingData", Layout<&CreateOrvTestProfilingData, Str, u64, u64>::Run},
    {"OrvTestProfilingResult", Layout<&CreateOrvTestProfilingResult, Tables<OrvTestProfilingData>>::Run},
    {"OrvTestTransportBandwidthResult",
     Layout<&CreateOrvTestTransportBandwidthResult, u64, u32, u32, u32, u32, u32, u32>::Run},
    {"OrvMsgRegisterState", Layout<&CreateOrvMsgRegisterState, u32, u32, u32>::Run},
    {"OrvMsgRegisterWriteReq", Layout<&CreateOrvMsgRegisterWriteReq, Tables<OrvMsgRegisterState>>::Run},
    {"OrvMsgRegisterWriteResp", Layout<&CreateOrvMsgRegisterWriteResp, bool>::Run},
    {"OrvMsgRegister", Layout<&CreateOrvMsgRegister, u32, u32, u32>::Run},
    {"OrvMsgGetRegisterDumpResp", Layout<&CreateOrvMsgGetRegisterDumpResp, Tables<OrvMsgRegister>>::Run},
    {"OrvMsgPingHwSensorResp", Layout<&CreateOrvMsgPingHwSensorResp, bool>::Run},
    {"OrvMsgResetSensorResp", Layout<&CreateOrvMsgResetSensorResp, bool>::Run},
    {"OrvInjectSample", Layout<&CreateOrvInjectSample, u32, u32, Floats>::Run},
    {"OrvMsgInjectSampleReq", Layout<&CreateOrvMsgInjectSampleReq, u32, u32, Tables<OrvInjectSample>>::Run},
    {"OrvMsgInjectSampleResp", Layout<&CreateOrvMsgInjectSampleResp, u32>::Run},
    {"OrvMsgInjectSampleConfigureReq", Layout<&CreateOrvMsgInjectSampleConfigureReq, u32, u32, u32, u32, u32>::Run},
    {"OrvMsgInjectSampleConfigureResp", Layout<&CreateOrvMsgInjectSampleConfigureResp, bool>::Run},
    {"OrvPpgLedChannel", Layout<&CreateOrvPpgLedChannel, u32, u32>::Run},
    {"OrvMsgSetPpgLedChannelsReq", Layout<&CreateOrvMsgSetPpgLedChannelsReq, u32, Tables<OrvPpgLedChannel>>::Run},
    {"OrvMsgAutoBrightnessCurveSetReq", Layout<&CreateOrvMsgAutoBrightnessCurveSetReq, U32s, U32s, u8>::Run},
    {"OrvMsgFlickerData", Layout<&CreateOrvMsgFlickerData, Gap, Gap, Gap, u8, Gap, Gap, Gap, Gap, bool>::Run},
    {"OrvMsgFlickerFormat", Layout<&CreateOrvMsgFlickerFormat, Gap, u8, Gap, i8, i8>::Run},
    {"Vd6282MsgAccessReqResp", Layout<&CreateVd6282MsgAccessReqResp, u8, u8, Gap, Gap, u8, f32, Gap, u8, u32, u32, u8,
                                      Gap, u8, u8, u8, u8, u8>::Run},
};

TEST(MsgSchemaTest, EveryTableReadsBackBySlotAndWidth) {
  // EXPECT rather than ASSERT lets the loop go on after a failure, so one run names every table
  // that differs.
  for (const RawSlotCase& c : kRawSlotCases) {
    EXPECT_TRUE(c.run()) << c.table;
  }
}

TEST(MsgSchemaTest, StartSamplingDefaultsAreThreeAndOne) {
  // No field is set, so the buffer holds no values at all and the 3 and 1 below come from the
  // generated accessors. A default is therefore part of the protocol: changing it changes what
  // messages from existing peers mean.
  OrvFbb<OrvMsgStartSamplingReqBuilder> empty;
  const OrvMsgStartSamplingReq* req = nullptr;
  ASSERT_EQ(OrvMsgVerifyBuffer(empty.Data(), empty.Size(), &req), kOrvErrNone);
  EXPECT_EQ(req->transform_level(), 3u);
  EXPECT_EQ(req->report_format(), 1u);

  // Only slots 0 and 1 set: the defaults hold and every other field reads 0 or false.
  OrvFbb<OrvMsgStartSamplingReqBuilder> two;
  two.Table()->add_reporting_mode(1);
  two.Table()->add_period_ns(20000000);
  ASSERT_EQ(OrvMsgVerifyBuffer(two.Data(), two.Size(), &req), kOrvErrNone);
  const fb::Table* t = fb::GetRoot<fb::Table>(two.Data());
  // 16 is the last slot in this table's row of kRawSlotCases, so the bound has to grow with the
  // table.
  for (int slot = 2; slot <= 16; ++slot) {
    EXPECT_FALSE(t->CheckField(static_cast<fb::voffset_t>(4 + 2 * slot))) << slot;
  }
  EXPECT_EQ(req->transform_level(), 3u);
  EXPECT_EQ(req->report_format(), 1u);
  EXPECT_EQ(req->client_id(), 0u);
  EXPECT_FALSE(req->passive());

  // Transform level 0 differs from the default, so it is written.
  OrvFbb<OrvMsgStartSamplingReqBuilder> level0;
  level0.Table()->add_transform_level(0);
  req = fb::GetRoot<OrvMsgStartSamplingReq>(level0.Data());
  // VT_TRANSFORM_LEVEL is already a vtable offset, so it goes to CheckField directly, without the
  // 4 + 2 * slot step. The presence check shows that the 0 read below was sent and is not a
  // fallback.
  EXPECT_TRUE(fb::GetRoot<fb::Table>(level0.Data())->CheckField(OrvMsgStartSamplingReq::VT_TRANSFORM_LEVEL));
  EXPECT_EQ(req->transform_level(), 0u);
}

TEST(MsgSchemaTest, TestRequestWithUnknownInstructionVerifies) {
  OrvFlatBufferBuilder fbb;
  // The payload is finished before CreateOrvMsgTestReq opens its own table, since tables cannot be
  // nested while being built.
  auto args = CreateOrvTestStartSleepTest(fbb, 1, 2, true);
  // Generated union verifiers accept a type value they do not know and leave the payload
  // unchecked. A request that verifies may thus still carry an instruction the receiver cannot
  // handle, and code that switches on the type needs a default case.
  fbb.Finish(CreateOrvMsgTestReq(fbb, static_cast<OrvTestInstruction>(9), args.Union()));
  EXPECT_TRUE(OrvMsgIsValid<OrvMsgTestReq>(fbb.GetBufferPointer(), fbb.GetSize()));
}

TEST(MsgSchemaTest, ServerIdentifiersAsText) {
  struct Case {
    const OrvUuid* id;
    const char* text;
  };
  const Case cases[] = {
      {&kOrvRegistryServerUuid, "cc146ad7-a1ee4d26-8b6f40c6-c0821646"},
      {&kOrvTimeServerUuid, "181bb88b-9f294c25-b4de450a-41c5cbd8"},
      {&kOrvTestServerUuid, "e887a0bb-216d43c9-94bc6c5c-596f3947"},
  };
  for (const Case& c : cases) {
    // The text has 32 hex digits and 3 dashes, so the buffer needs at least 36 bytes with the
    // terminator.
    char text[kOrvUuidTextSize];
    OrvUuidToText(*c.id, text, sizeof(text));
    EXPECT_STREQ(text, c.text);
  }
  // Each group of the text is a 32-bit word printed from its highest byte down, while the bytes
  // are stored lowest first. In the first group, cc146ad7, byte 0 is the last pair, d7; in the
  // last group, c0821646, byte 15 is the first pair, c0.
  EXPECT_EQ(kOrvRegistryServerUuid.bytes[0], 0xd7);
  EXPECT_EQ(kOrvRegistryServerUuid.bytes[15], 0xc0);
  EXPECT_FALSE(kOrvRegistryServerUuid == kOrvSensorMgrServerUuid);
  // The hex form is 32 digits without dashes, unlike the grouped text compared above.
  EXPECT_TRUE(kOrvDmaServerUuid == OrvUuidFromHex("d1601cffab4decfba96f09b6c254bd06"));
}

TEST(MsgSchemaTest, TextFieldsHoldTheTerminator) {
  // The cast gives all three elements the type const char*; a bare nullptr would stop the list
  // type from being deduced.
  for (const char* text : {"/sensors/accel", "", static_cast<const char*>(nullptr)}) {
    OrvFbb<OrvMsgRegistryGetReqBuilder> fbb;
    // The text is created before Table() is used, because FlatBuffers cannot create a vector while
    // a table is open.
    Text path = OrvFbbCreateText(fbb.Fbb(), text);
    fbb.Table()->add_path(path);
    const OrvMsgRegistryGetReq* req = fb::GetRoot<OrvMsgRegistryGetReq>(fbb.Data());
    // A null text must read back as an empty string. The test maps it by hand because std::string
    // cannot be built from a null pointer.
    std::string want = text != nullptr ? text : "";
    // The size counts the terminator: "/sensors/accel" has 14 characters and a size of 15, while
    // the empty and null texts have a size of 1.
    EXPECT_EQ(req->path()->size(), want.size() + 1);
    const char* got = nullptr;
    ASSERT_EQ(OrvFlatBuffersGetCString(req->path(), &got), kOrvErrNone);
    EXPECT_EQ(want, got);
  }
}

TEST(MsgSchemaTest, CStringFromByteVector) {
  struct Case {
    std::vector<int8_t> bytes;
    bool present;
    OrvErr err;
    const char* text;
  };
  // A vector is a valid C string only if it is present, not empty and ends in 0. The last two rows
  // look alike but differ on the wire: one is a vector of size 0, the other a field that was never
  // written.
  const Case cases[] = {
      {{0}, true, kOrvErrNone, ""},
      {{'h', 'i', 0}, true, kOrvErrNone, "hi"},
      {{'a', 'b'}, true, kOrvErrMsg, nullptr},
      {{}, true, kOrvErrMsg, nullptr},
      {{}, false, kOrvErrMsg, nullptr},
  };
  for (const Case& c : cases) {
    OrvFbb<OrvMsgRegistryGetReqBuilder> fbb;
    // Adding a null offset writes nothing, so path() returns null for the absent case.
    Text path = c.present ? fbb.Fbb().CreateVector(c.bytes) : Text();
    fbb.Table()->add_path(path);
    const OrvMsgRegistryGetReq* req = fb::GetRoot<OrvMsgRegistryGetReq>(fbb.Data());
    // The starting value shows whether a failed call really sets the pointer to null or merely
    // leaves it alone.
    const char* text = "unset";
    EXPECT_EQ(OrvFlatBuffersGetCString(req->path(), &text), c.err);
    OrvString str;
    ASSERT_EQ(str.assign("kept"), kOrvErrNone);
    EXPECT_EQ(OrvFlatBuffersGetCString(req->path(), &str), c.err);
    // The two overloads fail differently, and callers can rely on it: the pointer form sets its
    // output to null, while the OrvString form keeps the old contents.
    if (c.text == nullptr) {
      EXPECT_EQ(text, nullptr);
      EXPECT_STREQ(str.c_str(), "kept");
    } else {
      EXPECT_STREQ(text, c.text);
      EXPECT_STREQ(str.c_str(), c.text);
    }
  }
}

}  // namespace
}  // namespace orv
