// Requests and responses end to end: what a sender builds is what a server reads, and what a
// server answers is what a client reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"
#include "msg/orv_req.h"
#include "msg/orv_resp.h"
#include "msg/orv_server_req.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

namespace fb = flatbuffers;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
  return v;
}

const OrvMsg* Envelope(OrvTxMsg* msg) {
  const OrvMsg* env = nullptr;
  EXPECT_EQ(OrvMsgVerifyBuffer(msg->GetData(), msg->GetSize(), &env), kOrvErrNone);
  return env;
}

// Never started: only the reference the server request keeps is looked at.
class FakeTransport : public OrvTransportServer {
 public:
  OrvErr SendLimitedMsg(MsgDesc*) override { return kOrvErrNone; }
};

TEST(MsgReqRespTest, RequestBecomesServerRequest) {
  OrvFbb<OrvMsgStartSamplingReqBuilder> payload;
  payload.Table()->add_reporting_mode(1);
  payload.Table()->add_period_ns(5000000);
  payload.Table()->add_client_id(0x100000002ull);
  payload.Table()->add_android_time(true);

  OrvReq req;
  req.SetReqType(kOrvReqTypeStartSampling);
  req.SetHandle(42);
  req.SetNonWakeUp(true);
  ASSERT_EQ(req.SetPayload(&payload), kOrvErrNone);
  EXPECT_EQ(req.ReqId(), 0u);
  req.Finish();
  uint32_t id = req.ReqId();
  EXPECT_NE(id, 0u);
  req.Finish();
  EXPECT_EQ(req.ReqId(), id);
  EXPECT_EQ(req.SetData(payload.Data(), payload.Size()), kOrvErrInvalidArg);
  EXPECT_TRUE(req.Msg()->NonWakeUp());

  const OrvMsg* env = Envelope(req.Msg());
  ASSERT_NE(env, nullptr);
  EXPECT_EQ(env->type(), kOrvMsgTypeReq);

  refcount::reffed_ptr<FakeTransport> transport(new FakeTransport(), refcount::kAdoptRef);
  refcount::reffed_ptr<OrvServerReq> received;
  ASSERT_EQ(OrvServerReq::Create(transport.get(), env, &received), kOrvErrNone);
  EXPECT_EQ(received->Transport(), transport.get());
  EXPECT_EQ(transport->RefCount(), 2u);
  refcount::reffed_ptr<OrvServerReq> local;
  ASSERT_EQ(OrvServerReq::Create(&req, &local), kOrvErrNone);
  EXPECT_EQ(local->Transport(), nullptr);

  for (const OrvServerReq* sreq : {received.get(), local.get()}) {
    EXPECT_EQ(sreq->Header()->req_type(), kOrvReqTypeStartSampling);
    EXPECT_EQ(sreq->Header()->req_id(), id);
    EXPECT_EQ(sreq->Header()->handle(), 42u);
    const OrvMsgStartSamplingReq* start = nullptr;
    ASSERT_EQ(OrvServerReqGetMsg(sreq, &start), kOrvErrNone);
    EXPECT_EQ(start->reporting_mode(), 1u);
    EXPECT_EQ(start->period_ns(), 5000000u);
    EXPECT_EQ(start->client_id(), 0x100000002ull);
    EXPECT_TRUE(start->android_time());
    EXPECT_EQ(start->transform_level(), 3u);
  }
  received = nullptr;
  EXPECT_EQ(transport->RefCount(), 1u);
}

// Header fields set before a payload of 64 KiB or more: the payload vector must not be created
// inside the open header table.
TEST(MsgReqRespTest, HeaderFieldsAroundLargePayloads) {
  std::vector<uint8_t> bytes = Pattern(70000);
  OrvFbb<OrvMsgEchoReqBuilder> echo;
  auto data = echo.Fbb().CreateVector(bytes);
  echo.Table()->add_data(data);

  OrvReq req;
  req.SetReqType(kOrvReqTypeEcho);
  req.SetHandle(7);
  ASSERT_EQ(req.SetPayload(&echo), kOrvErrNone);
  refcount::reffed_ptr<OrvServerReq> sreq;
  ASSERT_EQ(OrvServerReq::Create(&req, &sreq), kOrvErrNone);
  EXPECT_EQ(sreq->Header()->req_type(), kOrvReqTypeEcho);
  EXPECT_EQ(sreq->Header()->handle(), 7u);
  EXPECT_EQ(sreq->Header()->req_id(), req.ReqId());
  const OrvMsgEchoReq* got = nullptr;
  ASSERT_EQ(OrvServerReqGetMsg(sreq.get(), &got), kOrvErrNone);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), got->data()->begin(), got->data()->end()));

  OrvFbb<OrvMsgEchoRespBuilder> answer;
  auto back = answer.Fbb().CreateVector(got->data()->data(), got->data()->size());
  answer.Table()->add_data(back);
  OrvServerResp resp;
  resp.SetRespType(kOrvReqTypeEcho);
  resp.SetErr(kOrvErrTooBig);
  resp.SetReqId(sreq->Header()->req_id());
  ASSERT_EQ(resp.SetPayload(&answer), kOrvErrNone);
  const OrvMsg* env = Envelope(resp.Msg());
  ASSERT_NE(env, nullptr);
  OrvResp client;
  ASSERT_EQ(client.SetData(env->data()->data(), env->data()->size()), kOrvErrNone);
  EXPECT_EQ(client.Err(), kOrvErrTooBig);
  EXPECT_EQ(client.Header()->resp_type(), kOrvReqTypeEcho);
  EXPECT_EQ(client.Header()->req_id(), req.ReqId());
  const OrvMsgEchoResp* echoed = nullptr;
  ASSERT_EQ(OrvRespGetMsg(&client, &echoed), kOrvErrNone);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), echoed->data()->begin(), echoed->data()->end()));
}

TEST(MsgReqRespTest, ServerResponseReadsBackThroughClientResponse) {
  struct Case {
    OrvErr err;
    bool payload;
  };
  for (const Case& c : {Case{kOrvErrNone, true}, Case{kOrvErrUnsupported, true}, Case{kOrvErrNotFound, false}}) {
    OrvServerResp resp;
    if (c.err == kOrvErrNone) resp.SetRespType(kOrvReqTypeGetServer);
    resp.SetErr(c.err);
    resp.SetReqId(55);
    if (c.payload) {
      OrvFbb<OrvMsgGetServerRespBuilder> payload;
      payload.Table()->add_handle(9);
      ASSERT_EQ(resp.SetPayload(&payload), kOrvErrNone);
    }
    const OrvMsg* env = Envelope(resp.Msg());
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->type(), kOrvMsgTypeResp);

    OrvResp borrowed;
    EXPECT_EQ(borrowed.SetData(env->data()->data(), env->data()->size()), kOrvErrNone);
    // An error answer still carries its payload when the server sent one.
    EXPECT_EQ(borrowed.Err(), c.err);
    EXPECT_EQ(borrowed.Header()->req_id(), 55u);
    EXPECT_EQ(borrowed.Header()->resp_type(), c.err == kOrvErrNone ? kOrvReqTypeGetServer : 0u);
    const OrvMsgGetServerResp* got = nullptr;
    test::LogCapture log;
    EXPECT_EQ(OrvRespGetMsg(&borrowed, &got), c.payload ? kOrvErrNone : kOrvErrMsg);
    if (c.payload) {
      EXPECT_EQ(got->handle(), 9u);
    } else {
      EXPECT_EQ(log.Count("No ORV message data."), 1);
    }

    // A copy takes the bytes of a success and only the error of a failure.
    OrvResp copied;
    EXPECT_EQ(copied.Copy(&borrowed), kOrvErrNone);
    EXPECT_EQ(copied.Err(), c.err);
    if (c.err != kOrvErrNone) {
      EXPECT_EQ(copied.Header(), nullptr);
      continue;
    }
    EXPECT_NE(copied.Data(), borrowed.Data());
    EXPECT_EQ(copied.Header()->req_id(), 55u);
    ASSERT_EQ(OrvRespGetMsg(&copied, &got), kOrvErrNone);
    EXPECT_EQ(got->handle(), 9u);
  }
}

std::vector<uint8_t> RespHeader(uint32_t req_id) {
  OrvServerResp resp;
  resp.SetReqId(req_id);
  OrvFbb<OrvMsgStartSampleInjectionRespBuilder> payload;
  payload.Table()->add_time_data(0x1122334455667788ull);
  EXPECT_EQ(resp.SetPayload(&payload), kOrvErrNone);
  const OrvMsg* env = Envelope(resp.Msg());
  return {env->data()->begin(), env->data()->end()};
}

TEST(MsgReqRespTest, ResponseCopiesAndFailures) {
  std::vector<uint8_t> first = RespHeader(1);
  OrvResp resp;
  ASSERT_EQ(resp.CopyData(first.data(), first.size()), kOrvErrNone);
  // The copy is private: the source may go.
  std::fill(first.begin(), first.end(), 0);
  EXPECT_EQ(resp.Header()->req_id(), 1u);

  test::LogCapture log;
  EXPECT_EQ(resp.CopyData(first.data(), 0), kOrvErrMsg);
  EXPECT_EQ(resp.CopyData(nullptr, 8), kOrvErrMsg);
  EXPECT_EQ(log.Count("No response data."), 2);
  EXPECT_EQ(resp.Header()->req_id(), 1u);

  std::vector<uint8_t> second = RespHeader(2);
  compat::FailAllocAfter(0);
  EXPECT_EQ(resp.CopyData(second.data(), second.size()), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_TRUE(log.Contains("Failed to allocate buffer of size " + std::to_string(second.size()) + "."));
  EXPECT_EQ(resp.Header()->req_id(), 1u);

  // A copy that fails verification replaces the old one; nothing may point into the freed copy.
  std::vector<uint8_t> junk(16, 0xFF);
  EXPECT_EQ(resp.CopyData(junk.data(), junk.size()), kOrvErrNone);
  EXPECT_EQ(resp.Err(), kOrvErrMsg);
  EXPECT_EQ(resp.Header(), nullptr);
  EXPECT_EQ(resp.Data(), nullptr);
  EXPECT_EQ(resp.Size(), 0u);
  const OrvMsgStartSampleInjectionResp* payload = nullptr;
  EXPECT_EQ(OrvRespGetMsg(&resp, &payload), kOrvErrMsg);

  ASSERT_EQ(resp.CopyData(second.data(), second.size()), kOrvErrNone);
  EXPECT_EQ(resp.Err(), kOrvErrNone);
  EXPECT_EQ(resp.Header()->req_id(), 2u);

  // Borrowed bytes that are missing or malformed.
  OrvResp borrowed;
  log.Clear();
  EXPECT_EQ(borrowed.SetData(nullptr, 10), kOrvErrNone);
  EXPECT_EQ(borrowed.Err(), kOrvErrMsg);
  EXPECT_EQ(log.Count("No ORV message data."), 1);
  const uint8_t four[4] = {4, 0, 0, 0};
  EXPECT_EQ(borrowed.SetData(four, 4), kOrvErrNone);
  EXPECT_EQ(borrowed.Err(), kOrvErrMsg);
  EXPECT_EQ(log.Count("Malformed ORV message."), 1);

  // A cancellation holds only its error, and so does its copy.
  OrvResp cancelled(kOrvErrTimeout);
  OrvResp copy;
  EXPECT_EQ(copy.Copy(&cancelled), kOrvErrNone);
  EXPECT_EQ(copy.Err(), kOrvErrTimeout);
  EXPECT_EQ(copy.Header(), nullptr);
  EXPECT_EQ(OrvRespGetMsg(&copy, &payload), kOrvErrMsg);
}

// A peer that does not align nested buffers: a private copy still puts the payload on an 8-byte
// boundary, so its 8-byte fields are read aligned.
TEST(MsgReqRespTest, PrivateCopiesAlignThePayload) {
  bool seen_unaligned = false;
  for (int pad = 0; pad < 2; ++pad) {
    OrvFbb<OrvMsgStartSampleInjectionRespBuilder> payload;
    payload.Table()->add_time_data(0x0102030405060708ull);
    OrvFlatBufferBuilder fbb;
    auto data = fbb.CreateVector(payload.Data(), payload.Size());
    fbb.Finish(CreateOrvMsgResp(fbb, 0, static_cast<uint32_t>(pad), 0, data));
    std::vector<uint8_t> header(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
    const OrvMsgResp* source = fb::GetRoot<OrvMsgResp>(fbb.GetBufferPointer());
    seen_unaligned = seen_unaligned || (source->data()->data() - fbb.GetBufferPointer()) % 8 != 0;

    OrvResp resp;
    ASSERT_EQ(resp.CopyData(header.data(), header.size()), kOrvErrNone);
    ASSERT_EQ(resp.Err(), kOrvErrNone);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(resp.Header()->data()->data()) % 8, 0u) << pad;
    const OrvMsgStartSampleInjectionResp* got = nullptr;
    ASSERT_EQ(OrvRespGetMsg(&resp, &got), kOrvErrNone);
    EXPECT_EQ(got->time_data(), 0x0102030405060708ull);
  }
  EXPECT_TRUE(seen_unaligned);
}

TEST(MsgReqRespTest, ServerRequestFromBadEnvelopes) {
  struct Case {
    const char* name;
    bool has_data;
    std::vector<uint8_t> data;
    const char* log;
  };
  const Case cases[] = {
      {"no data", false, {}, "No ORV message data."},
      {"empty data", true, {}, "No ORV message data."},
      {"4 bytes", true, {4, 0, 0, 0}, "Malformed ORV request message."},
      {"junk", true, std::vector<uint8_t>(24, 0xFF), "Malformed ORV request message."},
  };
  refcount::reffed_ptr<OrvServerReq> keep;
  OrvReq ok;
  ASSERT_EQ(OrvServerReq::Create(&ok, &keep), kOrvErrNone);
  OrvServerReq* before = keep.get();
  for (const Case& c : cases) {
    OrvTxMsg msg;
    msg.SetType(kOrvMsgTypeReq);
    if (c.has_data) {
      ASSERT_EQ(msg.SetData(c.data.data(), c.data.size()), kOrvErrNone) << c.name;
    }
    test::LogCapture log;
    EXPECT_EQ(OrvServerReq::Create(nullptr, Envelope(&msg), &keep), kOrvErrMsg) << c.name;
    EXPECT_EQ(log.Count(c.log), 1) << c.name;
    EXPECT_EQ(keep.get(), before) << c.name;
  }

  // A header without payload verifies; reading a payload from it does not.
  const OrvMsgEchoReq* echo = nullptr;
  test::LogCapture log;
  EXPECT_EQ(OrvServerReqGetMsg(keep.get(), &echo), kOrvErrMsg);
  EXPECT_EQ(log.Count("No ORV message data."), 1);

  const OrvMsg* env = Envelope(ok.Msg());
  test::ExpectAllocFailures(
      {{0, "Failed to create ORV server request."}, {1, "Failed to allocate ORV request message storage."}},
      [&] { return OrvServerReq::Create(nullptr, env, &keep); }, [&] { EXPECT_EQ(keep.get(), before); });
}

TEST(MsgReqRespTest, RequestIdsSkipZero) {
  OrvReqMgr::next_req_id_.store(0xFFFFFFFFu);
  EXPECT_EQ(OrvReqMgr::NextReqId(), 0xFFFFFFFFu);
  OrvReq req;
  req.Finish();
  EXPECT_EQ(req.ReqId(), 1u);
  EXPECT_EQ(OrvReqMgr::NextReqId(), 2u);

  std::vector<std::vector<uint32_t>> ids(4);
  std::vector<std::thread> threads;
  for (auto& mine : ids) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < 1000; ++i) mine.push_back(OrvReqMgr::NextReqId());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& mine : ids) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
}  // namespace orv
