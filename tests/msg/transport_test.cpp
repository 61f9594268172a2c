// The transport base: retransmission back-off and give-up over a medium that fails on command,
// the transmit and nominal-load conditions, fragmentation and batching between two cross-wired
// transports, and the receive path's handling of bad input.
#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/orv_stat_counter.h"
#include "msg/orv_msg_reassembler.h"
#include "tests/msg/orv_msg_test_env.h"
#include "tests/support/orv_stat_reader.h"

namespace orv {
namespace {

using test::MsgTest;

constexpr uint64_t kMs = 1000000;

void SendEvent(OrvTransport* t, uint32_t type, size_t n = 16) {
  std::vector<uint8_t> env = test::EventEnvelope(type, test::Pattern(n));
  MsgDesc desc{env.size(), env.data(), 0};
  EXPECT_EQ(t->SendMsg(&desc), kOrvErrNone);
}

TEST_F(MsgTest, RetriesBackOffAndResetAfterSuccess) {
  auto t = test::ScriptedTransport::Create();
  t->SetFailing(true);
  SendEvent(t.get(), 1);
  // The first attempt and six retransmissions.
  ASSERT_TRUE(test::WaitUntil([&] { return t->attempts().size() >= 7; }));
  t->SetFailing(false);
  ASSERT_TRUE(test::WaitUntil([&] { return t->delivered() == 1; }));
  std::vector<test::ScriptedTransport::Attempt> a = t->attempts();
  // Each retransmission comes no earlier than its delay after the one before.
  const uint64_t delays[] = {1, 2, 4, 8, 10, 10};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(a[i].failed);
    EXPECT_GE(a[i + 1].time_ns - a[i].time_ns, delays[i] * kMs) << "retry " << i + 1;
  }
  // The run that ended in a success is recorded, once the flusher is past the delivery.
  OrvMsgStat& stat = OrvTransportMgr::msg_stat_;
  ASSERT_TRUE(test::WaitUntil([&] { return OrvStatLoad(stat.max_tx_retries) != 0; }));
  uint32_t retries = OrvStatLoad(stat.max_tx_retries);
  EXPECT_GE(retries, 6u);
  EXPECT_GE(OrvTimestampValue(OrvStatLoad(stat.max_tx_retry)), 35 * kMs);

  // A second, shorter failure run leaves the recorded maximum as it was.
  t->SetFailing(true);
  size_t before = t->attempts().size();
  SendEvent(t.get(), 2);
  ASSERT_TRUE(test::WaitUntil([&] { return t->attempts().size() >= before + 2; }));
  t->SetFailing(false);
  ASSERT_TRUE(test::WaitUntil([&] { return t->delivered() == 2; }));
  EXPECT_EQ(OrvStatLoad(stat.max_tx_retries), retries);
}

TEST_F(MsgTest, GivesUpAfterTenSecondsAndTenRetries) {
  auto t = test::ScriptedTransport::Create();
  test::ConnectionSink connections(t.get());
  test::LogCapture log;
  t->SetFailing(true);
  SendEvent(t.get(), 1);
  ASSERT_TRUE(test::WaitUntil([&] { return !t->IsConnected(); }, std::chrono::seconds(60)));
  std::vector<test::ScriptedTransport::Attempt> a = t->attempts();
  ASSERT_GE(a.size(), 11u);
  EXPECT_GT(a.back().time_ns - a.front().time_ns, 10000 * kMs);
  EXPECT_EQ(connections.events(), std::vector<bool>{false});
  EXPECT_EQ(log.CountContaining("Marking transport as disconnected."), 1);

  // Sends are refused; the failed entry waits at the head until the medium works again.
  std::vector<uint8_t> env = test::EventEnvelope(2, test::Pattern(4));
  MsgDesc desc{env.size(), env.data(), 0};
  EXPECT_EQ(t->SendMsg(&desc), kOrvErrIo);
  t->SetFailing(false);
  t->SetIsConnected(true);
  EXPECT_EQ(t->delivered(), 0u);  // reconnecting does not flush
  SendEvent(t.get(), 3);
  EXPECT_EQ(t->delivered(), 2u);
  EXPECT_EQ(connections.events(), (std::vector<bool>{false, true}));
}

TEST_F(MsgTest, TransmitConditionClosesAtEightAndOpensAtFour) {
  auto t = test::ScriptedTransport::Create();
  OrvConditionQueue* cq = t->tx_condition_queue();
  t->SetFailing(true);
  for (int i = 0; i < 7; ++i) {
    SendEvent(t.get(), i);
  }
  EXPECT_TRUE(cq->IsConditionMet());
  SendEvent(t.get(), 7);
  EXPECT_FALSE(cq->IsConditionMet());
  t->SetFailing(false);
  ASSERT_TRUE(test::WaitUntil([&] { return t->delivered() == 8; }));
  std::vector<test::ScriptedTransport::Attempt> a = t->attempts();
  // The drain sees 7, 6, 5, 4, ... left in the queue at each delivery.
  std::vector<bool> met;
  for (size_t i = a.size() - 8; i < a.size(); ++i) {
    met.push_back(a[i].condition_met);
  }
  EXPECT_EQ(met, (std::vector<bool>{false, false, false, true, true, true, true, true}));
  EXPECT_TRUE(cq->IsConditionMet());
}

TEST_F(MsgTest, DisconnectCancelsThePendingRetry) {
  auto t = test::ScriptedTransport::Create();
  t->SetFailing(true);
  SendEvent(t.get(), 1);
  t->SetIsConnected(false);
  size_t attempts = t->attempts().size();
  t->SetFailing(false);
  // Give a cancelled timer every chance to fire: it must not.
  OrvSleepNs(30 * kMs);
  EXPECT_EQ(t->attempts().size(), attempts);
  EXPECT_EQ(t->delivered(), 0u);
}

TEST_F(MsgTest, ConnectionEventsComeInTheOrderOfTheChanges) {
  auto t = test::ScriptedTransport::Create();
  test::ConnectionSink sink(t.get());
  // Threads that connect and disconnect at once, as a channel client's reader, watch and
  // sending threads may.
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (bool connected : {false, true, false}) {
    threads.emplace_back([&t, connected] {
      for (int i = 0; i < kRounds; ++i) {
        t->SetIsConnected(connected);
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  // Every change is announced once and in its turn: they alternate, starting from the state
  // before, and the last one is the state now.
  std::vector<bool> events = sink.events();
  ASSERT_FALSE(events.empty());
  bool state = true;
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_NE(events[i], state) << "event " << i << " of " << events.size();
    state = events[i];
  }
  EXPECT_EQ(state, t->IsConnected());
}

TEST_F(MsgTest, NominalLoadConditionFollowsLiveReceivedBuffers) {
  auto a = test::PipeTransport::Create(0);
  auto b = test::PipeTransport::Create(0);
  test::PipeTransport::Wire(a.get(), b.get());
  refcount::reffed_ptr<OrvConditionQueue> cq = OrvTransportMgr::nominal_load_condition_queue();
  {
    test::EventSink sink(b.get());
    sink.Hold(true);
    for (int i = 0; i < 30; ++i) {
      SendEvent(a.get(), i);
    }
    EXPECT_TRUE(cq->IsConditionMet());
    SendEvent(a.get(), 30);
    EXPECT_FALSE(cq->IsConditionMet());
    EXPECT_EQ(OrvTransportMgr::msg_stat_.msg_high_water_count, 1u);
    EXPECT_EQ(OrvTransportMgr::msg_stat_.msg_allocs, 31u);
    sink.Drop(10);
    EXPECT_FALSE(cq->IsConditionMet());
    sink.Drop(1);
    EXPECT_TRUE(cq->IsConditionMet());
    EXPECT_EQ(OrvTransportMgr::msg_stat_.max_msg_allocs, 31u);
  }
  EXPECT_EQ(OrvTransportMgr::msg_stat_.msg_allocs, 0u);
  EXPECT_EQ(test::ReadValue("msg_stat", 0, "msg_high_water_count"), "1");
}

TEST_F(MsgTest, FragmentsOfALargeEnvelopeReassembleWithTheChannelFlag) {
  auto a = test::PipeTransport::Create(100);
  auto b = test::PipeTransport::Create(100);
  test::PipeTransport::Wire(a.get(), b.get());
  test::EventSink sink(b.get());
  std::vector<uint8_t> payload = test::Pattern(2000, 9);
  std::vector<uint8_t> env = test::EventEnvelope(12, payload);
  MsgDesc desc{env.size(), env.data(), 1};
  ASSERT_EQ(a->SendMsg(&desc), kOrvErrNone);

  uint64_t chunk = 100 - OrvTransportMgr::framing().frag_msg_overhead;
  size_t frags = (env.size() + chunk - 1) / chunk;
  EXPECT_EQ(a->sizes().size(), frags);
  std::vector<test::EventSink::Seen> seen = sink.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, 12u);
  EXPECT_EQ(seen[0].data, payload);
  EXPECT_TRUE(seen[0].non_wake_up);
  const OrvMsgFragStat& stat = OrvTransportMgr::msg_frag_stat_;
  EXPECT_EQ(stat.tx_fragmented_msg_count, 1u);
  EXPECT_EQ(stat.tx_frag_count, frags);
  EXPECT_EQ(stat.rx_frag_count, frags);
  EXPECT_EQ(stat.rx_fragmented_msg_count, 1u);
  EXPECT_EQ(stat.rx_frag_err_count, 0u);

  // A message exactly as large as the maximum goes whole.
  auto c = test::PipeTransport::Create(env.size());
  test::PipeTransport::Wire(c.get(), b.get());
  ASSERT_EQ(c->SendMsg(&desc), kOrvErrNone);
  EXPECT_EQ(c->sizes(), std::vector<uint64_t>{env.size()});
  EXPECT_EQ(sink.seen().size(), 2u);

  // A maximum not above the fragment overhead cannot fragment.
  auto tiny = test::PipeTransport::Create(OrvTransportMgr::framing().frag_msg_overhead);
  test::PipeTransport::Wire(tiny.get(), b.get());
  EXPECT_EQ(tiny->SendMsg(&desc), kOrvErrTooBig);
}

TEST_F(MsgTest, BatchesDeliverEveryGoodEntry) {
  auto a = test::PipeTransport::Create(0);
  auto b = test::PipeTransport::Create(0);
  test::PipeTransport::Wire(a.get(), b.get());
  test::EventSink sink(b.get());
  // A batch built by hand, its middle entry not an envelope at all.
  std::vector<uint8_t> first = test::EventEnvelope(1, test::Pattern(10));
  std::vector<uint8_t> garbage = {1, 0, 0, 0, 9, 9, 9, 9, 9};
  std::vector<uint8_t> third = test::EventEnvelope(3, test::Pattern(30));
  OrvFbb<OrvMsgBatchBuilder> batch;
  std::vector<flatbuffers::Offset<OrvMsgBatchEntry>> entries;
  for (const auto* bytes : {&first, &garbage, &third}) {
    auto data = OrvFbbCreateNested(batch.Fbb(), bytes->data(), bytes->size());
    entries.push_back(CreateOrvMsgBatchEntry(batch.Fbb(), data));
  }
  auto list = batch.Fbb().CreateVector(entries);
  batch.Table()->add_entry_list(list);
  std::vector<uint8_t> env = test::Envelope(kOrvMsgTypeBatch, std::vector<uint8_t>(batch.Data(), batch.Data() + batch.Size()));
  EXPECT_EQ(b->ProcessMsg(env.data(), env.size(), false), kOrvErrNone);
  std::vector<test::EventSink::Seen> seen = sink.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, 1u);
  EXPECT_EQ(seen[1].type, 3u);
  EXPECT_EQ(OrvTransportMgr::msg_batch_stat_.rx_batched_msg_count, 3u);

  // Sending batches: grouped under a maximum, one batch without one.
  OrvTxMsg m1, m2, m3;
  for (OrvTxMsg* m : {&m1, &m2, &m3}) {
    m->SetType(kOrvMsgTypeRaw);
    std::vector<uint8_t> raw = test::Pattern(40);
    ASSERT_EQ(m->SetData(raw.data(), raw.size()), kOrvErrNone);
  }
  OrvTxMsg* msgs[] = {&m1, &m2, &m3};
  ASSERT_EQ(a->SendMsgBatch(msgs, 3), kOrvErrNone);
  EXPECT_EQ(sink.seen().size(), 5u);
  EXPECT_TRUE(sink.seen()[2].raw);
  EXPECT_EQ(OrvTransportMgr::msg_batch_stat_.tx_batch_count, 1u);
  EXPECT_EQ(OrvTransportMgr::msg_batch_stat_.tx_batched_msg_count, 3u);
}

TEST_F(MsgTest, ReassemblyErrors) {
  auto t = test::PipeTransport::Create(0);
  test::EventSink sink(t.get());
  std::vector<uint8_t> inner = test::EventEnvelope(5, test::Pattern(90));
  int32_t total = static_cast<int32_t>(inner.size());
  std::vector<uint8_t> head(inner.begin(), inner.begin() + 40);
  std::vector<uint8_t> tail(inner.begin() + 40, inner.end());
  const OrvMsgFragStat& stat = OrvTransportMgr::msg_frag_stat_;
  auto process = [&](const std::vector<uint8_t>& env) { return t->ProcessMsg(env.data(), env.size(), false); };

  // A continuation without a first fragment.
  EXPECT_EQ(process(test::FragEnvelope(total, 40, tail)), kOrvErrNotAvailable);
  // A gap leaves the reassembly where it was; the right continuation completes it.
  EXPECT_EQ(process(test::FragEnvelope(total, 0, head)), kOrvErrNone);
  EXPECT_EQ(process(test::FragEnvelope(total, 41, tail)), kOrvErrMsg);
  EXPECT_EQ(process(test::FragEnvelope(total, 40, tail)), kOrvErrNone);
  EXPECT_EQ(sink.seen().size(), 1u);
  // A continuation running past the total size.
  EXPECT_EQ(process(test::FragEnvelope(total, 0, head)), kOrvErrNone);
  std::vector<uint8_t> too_long = tail;
  too_long.push_back(0);
  EXPECT_EQ(process(test::FragEnvelope(total, 40, too_long)), kOrvErrMsg);
  // A new first fragment abandons the incomplete message.
  uint64_t abandoned = stat.abandoned_fragmented_msg_count;
  EXPECT_EQ(process(test::FragEnvelope(total, 0, head)), kOrvErrNone);
  EXPECT_EQ(stat.abandoned_fragmented_msg_count, abandoned + 1);
  EXPECT_EQ(process(test::FragEnvelope(total, 40, tail)), kOrvErrNone);
  EXPECT_EQ(sink.seen().size(), 2u);
  EXPECT_EQ(stat.rx_frag_err_count, 3u);

  // A first fragment may not announce more than the cap, nor a size of 0 or less.
  test::LogCapture log;
  for (int32_t announced : {static_cast<int32_t>(OrvMsgReassembler::kMaxTotalSize) + 1, 0x7fffffff, -5}) {
    EXPECT_EQ(process(test::FragEnvelope(announced, 0, head)), kOrvErrMsg) << announced;
  }
  EXPECT_EQ(log.CountContaining("Fragmented message size of"), 3);
  EXPECT_EQ(process(test::FragEnvelope(total, 40, tail)), kOrvErrNotAvailable);
}

TEST_F(MsgTest, ReassembledMessageMayHoldAFirstFragment) {
  auto t = test::PipeTransport::Create(0);
  test::EventSink sink(t.get());
  std::vector<uint8_t> payload = test::Pattern(50, 7);
  std::vector<uint8_t> event = test::EventEnvelope(8, payload);
  // The outer message is itself a complete first fragment of the event.
  std::vector<uint8_t> inner = test::FragEnvelope(static_cast<int32_t>(event.size()), 0, event);
  int32_t total = static_cast<int32_t>(inner.size());
  std::vector<uint8_t> head(inner.begin(), inner.begin() + 30);
  std::vector<uint8_t> tail(inner.begin() + 30, inner.end());
  ASSERT_EQ(t->ProcessMsg(test::FragEnvelope(total, 0, head).data(), test::FragEnvelope(total, 0, head).size(), true),
            kOrvErrNone);
  std::vector<uint8_t> last = test::FragEnvelope(total, 30, tail);
  EXPECT_EQ(t->ProcessMsg(last.data(), last.size(), true), kOrvErrNone);
  std::vector<test::EventSink::Seen> seen = sink.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].data, payload);
  EXPECT_TRUE(seen[0].non_wake_up);
  EXPECT_EQ(OrvTransportMgr::msg_frag_stat_.rx_fragmented_msg_count, 2u);
}

TEST_F(MsgTest, MalformedAndUnhandledInput) {
  auto t = test::PipeTransport::Create(0);
  test::LogCapture log;
  std::vector<uint8_t> good = test::EventEnvelope(1, test::Pattern(4));
  std::vector<uint8_t> root_zero = good;
  std::memset(root_zero.data(), 0, 4);
  std::vector<uint8_t> root_at_end = good;
  uint32_t size = static_cast<uint32_t>(good.size());
  std::memcpy(root_at_end.data(), &size, 4);
  struct Case {
    const void* data;
    size_t size;
  };
  for (Case c : {Case{nullptr, 0}, Case{good.data(), 4}, Case{root_zero.data(), root_zero.size()},
                 Case{root_at_end.data(), root_at_end.size()}}) {
    EXPECT_EQ(t->ProcessMsg(c.data, c.size, false), kOrvErrMsg) << c.size;
  }
  EXPECT_EQ(log.Count("Malformed ORV message."), 3);
  EXPECT_EQ(log.Count("No ORV message data."), 1);

  // Requests and responses to a plain transport; an event whose table is not one.
  std::vector<uint8_t> req = test::Envelope(kOrvMsgTypeReq, test::Pattern(8));
  EXPECT_EQ(t->ProcessMsg(req.data(), req.size(), false), kOrvErrUnsupported);
  std::vector<uint8_t> bad_event = test::Envelope(kOrvMsgTypeEvent, test::Pattern(8));
  EXPECT_EQ(t->ProcessMsg(bad_event.data(), bad_event.size(), false), kOrvErrMsg);
  EXPECT_EQ(OrvTransportMgr::msg_stat_.msg_allocs, 0u);

  // Kinds without a fixed path: the manager's table, then the transport's default handler.
  std::vector<uint8_t> no_kind = test::Envelope(0, test::Pattern(8));
  std::vector<uint8_t> test_kind = test::Envelope(kOrvMsgTypeTest, test::Pattern(8));
  std::vector<uint8_t> high_kind = test::Envelope(12, test::Pattern(8));
  auto process = [&](const std::vector<uint8_t>& env) { return t->ProcessMsg(env.data(), env.size(), false); };
  EXPECT_EQ(process(no_kind), kOrvErrUnsupported);
  EXPECT_EQ(process(test_kind), kOrvErrUnsupported);
  int table_calls = 0;
  int default_calls = 0;
  OrvTransportMgr::MsgHandler table = [](OrvTransport*, const OrvMsg* msg, void* ctx) -> OrvErr {
    ++*static_cast<int*>(ctx);
    return msg->type() == kOrvMsgTypeTest ? kOrvErrNone : kOrvErrInvalidData;
  };
  OrvTransport::MsgHandler fallback = [](OrvTransport*, const OrvMsg*, void* ctx) -> OrvErr {
    ++*static_cast<int*>(ctx);
    return kOrvErrNone;
  };
  EXPECT_EQ(OrvTransportMgr::SetMsgHandler(10, table, &table_calls), kOrvErrInvalidArg);
  EXPECT_TRUE(log.Contains("Message type value 10 out of range."));
  ASSERT_EQ(OrvTransportMgr::SetMsgHandler(kOrvMsgTypeTest, table, &table_calls), kOrvErrNone);
  ASSERT_EQ(OrvTransportMgr::SetMsgHandler(0, table, &table_calls), kOrvErrNone);
  EXPECT_EQ(process(test_kind), kOrvErrNone);
  EXPECT_EQ(process(no_kind), kOrvErrInvalidData);
  t->SetDefaultMsgHandler(fallback, &default_calls);
  EXPECT_EQ(process(high_kind), kOrvErrNone);
  ASSERT_EQ(OrvTransportMgr::SetMsgHandler(kOrvMsgTypeTest, nullptr, nullptr), kOrvErrNone);
  EXPECT_FALSE(OrvTransportMgr::HaveMsgHandler(kOrvMsgTypeTest));
  EXPECT_EQ(process(test_kind), kOrvErrNone);
  EXPECT_EQ(table_calls, 2);
  EXPECT_EQ(default_calls, 2);
  EXPECT_EQ(OrvTransportMgr::SetMsgHandler(0, nullptr, nullptr), kOrvErrNone);
}

TEST_F(MsgTest, NestingIsBounded) {
  auto t = test::PipeTransport::Create(0);
  test::EventSink sink(t.get());
  // An event wrapped in complete first fragments, one inside the other.
  std::vector<uint8_t> env = test::EventEnvelope(1, test::Pattern(4));
  for (uint32_t depth = 1; depth <= OrvTransport::kMaxRxNesting + 1; ++depth) {
    env = test::FragEnvelope(static_cast<int32_t>(env.size()), 0, env);
    OrvErr err = t->ProcessMsg(env.data(), env.size(), false);
    EXPECT_EQ(err, depth < OrvTransport::kMaxRxNesting ? kOrvErrNone : kOrvErrMsg) << depth;
  }
  EXPECT_EQ(sink.seen().size(), OrvTransport::kMaxRxNesting - 1);
}

TEST_F(MsgTest, ManagerTablesComeAndGo) {
  std::vector<std::string> names = test::TableNames();
  for (const char* name : {"msg_stat", "msg_frag_stat", "msg_batch_stat", "server_stat"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(test::ReadValue("msg_frag_stat", 0, "msg_overhead"),
            std::to_string(OrvTransportMgr::framing().frag_msg_overhead));
  EXPECT_EQ(OrvTransportMgr::framing().frag_msg_overhead % 4, 0u);
  EXPECT_NE(OrvTransportMgr::msg_buffer_pool(), nullptr);
  OrvSharedLoopbackTransportClient::Destroy();
  OrvServerMgr::Deinit();
  OrvTransportMgr::Deinit();
  OrvTransportMgr::Deinit();
  names = test::TableNames();
  for (const char* name : {"msg_stat", "msg_frag_stat", "msg_batch_stat", "server_stat"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  // A failed start leaves nothing behind.
  compat::FailAllocAfter(0);
  EXPECT_EQ(OrvTransportMgr::Init(), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_EQ(test::TableNames().size(), names.size());
  EXPECT_EQ(OrvTransportMgr::msg_buffer_pool(), nullptr);
  ASSERT_EQ(OrvTransportMgr::Init(), kOrvErrNone);
  ASSERT_EQ(OrvServerMgr::Init(), kOrvErrNone);
  ASSERT_EQ(OrvSharedLoopbackTransportClient::Create(), kOrvErrNone);
}

}  // namespace
}  // namespace orv
