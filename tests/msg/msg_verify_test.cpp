// Received bytes are verified with the pinned options before anything reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_msg_verify.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

namespace fb = flatbuffers;

// A table whose slot 0 holds another of its kind, to nest tables as deep as wanted.
struct Nest : fb::Table {
  // The order matters: the table start is checked before its slot is read, and the offset before
  // it is followed. VerifyTable accepts a null pointer, which ends the recursion at the innermost
  // table. VerifyTableStart counts one level of depth and EndTable gives it back.
  bool Verify(fb::Verifier& v) const {
    return VerifyTableStart(v) && VerifyOffset(v, 4) && v.VerifyTable(GetPointer<const Nest*>(4)) && v.EndTable();
  }
};

// Builds from the inside out, because FlatBuffers needs a child finished before its parent can
// refer to it. A depth of 1 is a single empty table, and the loop adds the other depth - 1 around
// it.
std::vector<uint8_t> NestedTables(int depth) {
  OrvFlatBufferBuilder fbb;
  fb::uoffset_t inner = fbb.EndTable(fbb.StartTable());
  for (int i = 1; i < depth; ++i) {
    fb::uoffset_t start = fbb.StartTable();
    fbb.AddOffset(4, fb::Offset<Nest>(inner));
    inner = fbb.EndTable(start);
  }
  fbb.Finish(fb::Offset<Nest>(inner));
  // Copies the bytes, since the builder releases its buffer when the function returns.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

std::vector<uint8_t> EchoReq(size_t n) {
  OrvFbb<OrvMsgEchoReqBuilder> fbb;
  std::vector<uint8_t> bytes(n, 0x5A);
  // The vector has to be complete before the table is touched, as FlatBuffers cannot build a
  // vector while a table is open.
  auto data = fbb.Fbb().CreateVector(bytes);
  fbb.Table()->add_data(data);
  return {fbb.Data(), fbb.Data() + fbb.Size()};
}

// memcpy allows any offset, aligned or not. The value is written in host order, which matches the
// FlatBuffers format on little-endian machines. The caller keeps at + 4 within the buffer.
void PutU32(std::vector<uint8_t>* buf, size_t at, uint32_t v) { std::memcpy(buf->data() + at, &v, 4); }

// 8-byte aligned storage, as every receiver keeps its buffers.
struct Aligned {
  // Rounds up to whole words and adds one, so 4 bytes take 2 words and even empty input has
  // storage to point at. The size member keeps the real byte count for the verifier.
  explicit Aligned(const std::vector<uint8_t>& bytes) : words((bytes.size() + 7) / 8 + 1) {
    std::memcpy(words.data(), bytes.data(), bytes.size());
    size = bytes.size();
  }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words.data()); }
  std::vector<uint64_t> words;
  size_t size;
};

TEST(MsgVerifyTest, RejectsMalformedBuffers) {
  std::vector<uint8_t> echo = EchoReq(3);
  // The first four bytes of a buffer are the offset to its root table. Zero makes the root point
  // at that offset itself, and the buffer's size makes it point just past the last byte.
  std::vector<uint8_t> root_zero = echo;
  PutU32(&root_zero, 0, 0);
  std::vector<uint8_t> root_at_size = echo;
  PutU32(&root_at_size, 0, static_cast<uint32_t>(echo.size()));
  // The byte vector's length field claims far more than the buffer holds.
  std::vector<uint8_t> oversized = echo;
  const OrvMsgEchoReq* req = fb::GetRoot<OrvMsgEchoReq>(echo.data());
  // data() points at the vector object, which begins with its length field, so this difference is
  // where the length is stored.
  size_t len_at = static_cast<size_t>(reinterpret_cast<const uint8_t*>(req->data()) - echo.data());
  PutU32(&oversized, len_at, 0x7FFFFFF0u);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool valid;
  };
  const Case cases[] = {
      {"valid", echo, true},
      {"4 bytes", {8, 0, 0, 0}, false},
      {"root offset 0", root_zero, false},
      {"root at size", root_at_size, false},
      {"oversized vector", oversized, false},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    Aligned buf(c.bytes);
    const OrvMsgEchoReq* out = nullptr;
    OrvErr err = OrvMsgVerifyBuffer(buf.data(), buf.size, &out);
    EXPECT_EQ(err, c.valid ? kOrvErrNone : kOrvErrMsg) << c.name;
    // The output pointer is set only on success, so a caller cannot read a rejected message
    // through it.
    EXPECT_EQ(out != nullptr, c.valid) << c.name;
    EXPECT_EQ(log.Count("Malformed ORV message."), c.valid ? 0 : 1) << c.name;
  }

  test::LogCapture log;
  const OrvMsgEchoReq* out = nullptr;
  // Null data is refused despite the non-zero size, with the same code as malformed bytes but a
  // log line of its own.
  EXPECT_EQ(OrvMsgVerifyBuffer(static_cast<const uint8_t*>(nullptr), 16, &out), kOrvErrMsg);
  EXPECT_EQ(log.Count("No ORV message data."), 1);
}

TEST(MsgVerifyTest, DepthLimitIs64) {
  for (int depth : {64, 65}) {
    Aligned buf(NestedTables(depth));
    EXPECT_EQ(OrvMsgIsValid<Nest>(buf.data(), buf.size), depth <= 64) << depth;
  }
}

TEST(MsgVerifyTest, TableLimitIsOneMillion) {
  // The root and n entries that all refer to one shared empty property table.
  for (fb::uoffset_t n : {999999u, 1000000u}) {
    OrvFlatBufferBuilder fbb;
    fb::Offset<OrvMsgRegistryProp> prop = CreateOrvMsgRegistryProp(fbb);
    // The verifier counts a table each time it is reached, even when it is shared, so one property
    // is enough and the buffer grows by only 4 bytes per entry. With the root, 999999 entries make
    // exactly 1000000 tables and pass; one more entry fails.
    std::vector<fb::Offset<OrvMsgRegistryProp>> props(n, prop);
    auto list = fbb.CreateVector(props);
    fbb.Finish(CreateOrvMsgRegistryGetResp(fbb, list));
    EXPECT_EQ(OrvMsgIsValid<OrvMsgRegistryGetResp>(fbb.GetBufferPointer(), fbb.GetSize()), n < 1000000) << n;
  }
}

TEST(MsgVerifyTest, MisalignedScalarIsRejected) {
  // A u64 field written as 4 bytes, with and without 4 bytes of another field in front of it:
  // one of the two lands off its 8-byte alignment.
  bool seen_misaligned = false;
  for (bool pad : {false, true}) {
    OrvFlatBufferBuilder fbb;
    fb::uoffset_t start = fbb.StartTable();
    // The value differs from the default of 0, because the builder would otherwise leave the field
    // out.
    fbb.AddElement<uint32_t>(OrvMsgStartSampleInjectionResp::VT_TIME_DATA, 7, 0);
    if (pad) {
      fbb.AddElement<uint32_t>(OrvMsgStartSampleInjectionResp::VT_TIME_DATA + 2, 9, 0);
    }
    fbb.Finish(fb::Offset<OrvMsgStartSampleInjectionResp>(fbb.EndTable(start)));
    const uint8_t* buf = fbb.GetBufferPointer();
    const uint8_t* field = fb::GetRoot<fb::Table>(buf)->GetAddressOf(OrvMsgStartSampleInjectionResp::VT_TIME_DATA);
    // Only the layout that puts the field off an 8-byte boundary is expected to fail.
    if ((field - buf) % 8 != 0) {
      seen_misaligned = true;
      EXPECT_FALSE(OrvMsgIsValid<OrvMsgStartSampleInjectionResp>(buf, fbb.GetSize())) << pad;
    }
  }
  // Keeps the loop from passing without having checked a misaligned field.
  EXPECT_TRUE(seen_misaligned);

  // The generated builder writes the field at its full width and aligns it, so the same value is
  // accepted.
  OrvFbb<OrvMsgStartSampleInjectionRespBuilder> proper;
  proper.Table()->add_time_data(7);
  EXPECT_TRUE(OrvMsgIsValid<OrvMsgStartSampleInjectionResp>(proper.Data(), proper.Size()));
}

TEST(MsgVerifyTest, NestedPayloadShorterThanFiveBytesIsMalformed) {
  for (size_t n : {0, 4}) {
    // These four bytes are only a root offset, pointing just past themselves with no table behind
    // it. A size of 0 gives a vector that is present but empty.
    const uint8_t payload[4] = {4, 0, 0, 0};
    OrvFbb<OrvMsgReqBuilder> header;
    auto data = header.Fbb().CreateVector(payload, n);
    header.Table()->add_req_type(kOrvReqTypeEcho);
    header.Table()->add_data(data);
    const OrvMsgReq* req = nullptr;
    // The outer message verifies because its data is just a byte vector at this level. The fault
    // inside appears only when the payload is verified as a message of its own.
    ASSERT_EQ(OrvMsgVerifyBuffer(header.Data(), header.Size(), &req), kOrvErrNone);
    const OrvMsgEchoReq* echo = nullptr;
    EXPECT_EQ(OrvMsgVerifyNested(req->data(), &echo), kOrvErrMsg) << n;
    EXPECT_EQ(echo, nullptr);
  }
}

}  // namespace
}  // namespace orv
