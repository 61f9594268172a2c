/*
 * Serializes statistics row requests and reopens each one as the server-side request object, to
 * check which fields reach the FlatBuffers payload. The content tests go through one helper that
 * returns the payload table, then either read values or ask whether a field was stored at all. The
 * last test checks that a finished message no longer changes.
 */
#include "msg/orv_stat_req.h"

#include <gtest/gtest.h>

#include <cstring>

#include "msg/orv_server_req.h"

namespace orv {
namespace {

namespace fb = flatbuffers;

// The payload as the statistics server reads it.
const OrvMsgStatGetRowsReq* Payload(OrvStatGetRowsReq* req, refcount::reffed_ptr<OrvServerReq>* holder) {
  if (OrvServerReq::Create(req, holder) != kOrvErrNone) {
    return nullptr;
  }
  EXPECT_EQ((*holder)->Header()->req_type(), kOrvReqTypeStatGetRows);
  const OrvMsgStatGetRowsReq* payload = nullptr;
  EXPECT_EQ(OrvServerReqGetMsg(holder->get(), &payload), kOrvErrNone);
  return payload;
}

// The accessors return the default for an absent field, so only CheckField on the underlying table
// tells an omitted field from one stored with its default value.
bool Written(const OrvMsgStatGetRowsReq* payload, fb::voffset_t field) {
  return reinterpret_cast<const fb::Table*>(payload)->CheckField(field);
}

TEST(OrvStatGetRowsReqTest, WritesSetFields) {
  OrvStatGetRowsReq req("msg_stat");
  req.SetAllowPartial(true);
  req.SetStartRow(20);
  req.SetMaxRows(3);
  refcount::reffed_ptr<OrvServerReq> holder;
  const OrvMsgStatGetRowsReq* payload = Payload(&req, &holder);
  ASSERT_NE(payload, nullptr);
  ASSERT_NE(payload->name(), nullptr);
  // The stored name includes its terminating NUL: "msg_stat" has 8 characters, so 9 bytes are
  // expected.
  ASSERT_EQ(payload->name()->size(), sizeof("msg_stat"));
  EXPECT_EQ(std::memcmp(payload->name()->data(), "msg_stat", sizeof("msg_stat")), 0);
  EXPECT_TRUE(payload->allow_partial());
  EXPECT_EQ(payload->start_row(), 20u);
  EXPECT_EQ(payload->max_rows(), 3u);
  EXPECT_NE(req.ReqId(), 0u);
}

TEST(OrvStatGetRowsReqTest, LeavesDefaultsOut) {
  OrvStatGetRowsReq req;
  refcount::reffed_ptr<OrvServerReq> holder;
  const OrvMsgStatGetRowsReq* payload = Payload(&req, &holder);
  ASSERT_NE(payload, nullptr);
  EXPECT_FALSE(Written(payload, OrvMsgStatGetRowsReq::VT_NAME));
  EXPECT_FALSE(Written(payload, OrvMsgStatGetRowsReq::VT_ALLOW_PARTIAL));
  EXPECT_FALSE(Written(payload, OrvMsgStatGetRowsReq::VT_START_ROW));
  EXPECT_FALSE(Written(payload, OrvMsgStatGetRowsReq::VT_MAX_ROWS));
}

TEST(OrvStatGetRowsReqTest, FinishesOnce) {
  OrvStatGetRowsReq req("a");
  req.Finish();
  uint32_t id = req.ReqId();
  size_t size = req.Msg()->GetDesc().size;
  // The longer name would enlarge the message if the second Finish serialized it again.
  req.SetName("a much longer table name");
  req.Finish();
  EXPECT_EQ(req.ReqId(), id);
  EXPECT_EQ(req.Msg()->GetDesc().size, size);
}

}  // namespace
}  // namespace orv
