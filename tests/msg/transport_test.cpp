// The transport base: retransmission back-off and give-up over a medium that fails on command,
// the transmit and nominal-load conditions, fragmentation and batching between two cross-wired
// transports, and the receive path's handling of bad input.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/orv_power_mgr.h"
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
  std::vector<uint8_t> env =
      test::Envelope(kOrvMsgTypeBatch, std::vector<uint8_t>(batch.Data(), batch.Data() + batch.Size()));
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

TEST_F(MsgTest, TheTransmitQueueIsBoundedAndRefusalsAreCounted) {
  auto t = test::ScriptedTransport::Create();
  t->SetFailing(true);
  test::LogCapture log;
  std::vector<uint8_t> env = test::EventEnvelope(1, test::Pattern(16));
  MsgDesc desc{env.size(), env.data(), 0};
  // The first send fails on the medium and waits at the head; the queue fills behind it.
  for (uint32_t i = 0; i < OrvTransport::kTxQueueMaxLen; ++i) {
    ASSERT_EQ(t->SendMsg(&desc), kOrvErrNone) << i;
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t->SendMsg(&desc), kOrvErrFull);
  }
  EXPECT_EQ(t->tx_queue_refused(), 5u);
  // Lines for the 1st, 2nd and 4th refusal only.
  EXPECT_EQ(log.CountContaining("transmit queue full"), 3);

  // Bytes are bounded too, and a message to fragment goes in whole or not at all.
  auto f = test::ScriptedTransport::Create();
  f->SetFailing(true);
  std::vector<uint8_t> big = test::EventEnvelope(2, test::Pattern(OrvMsgReassembler::kMaxTotalSize - 64));
  MsgDesc big_desc{big.size(), big.data(), 0};
  int queued = 0;
  OrvErr err = kOrvErrNone;
  while ((err = f->SendMsg(&big_desc)) == kOrvErrNone) {
    ++queued;
  }
  EXPECT_EQ(err, kOrvErrFull);
  EXPECT_GE(queued, 3);
  EXPECT_LE(static_cast<uint64_t>(queued) * big.size(), OrvTransport::kTxQueueMaxBytes);
  EXPECT_EQ(f->tx_queue_refused(), 1u);
  // Cancels its pending retransmission before the managers stop.
  f->SetIsConnected(false);

  // Once the medium works again everything queued goes out.
  t->SetFailing(false);
  ASSERT_TRUE(test::WaitUntil([&] { return t->delivered() == OrvTransport::kTxQueueMaxLen; }));
  EXPECT_EQ(t->SendMsg(&desc), kOrvErrNone);
}

// The message a flusher has on the medium is still queued: should it fail it goes back at the
// head, so the queue must have kept its room.
TEST_F(MsgTest, TheMessageOnTheMediumCountsAgainstTheBound) {
  auto t = test::ScriptedTransport::Create();
  t->SetFailing(true);
  t->SetHeld(true);
  std::thread flusher([&] { SendEvent(t.get(), 1); });
  EXPECT_TRUE(t->WaitUntilHolding());
  std::vector<uint8_t> env = test::EventEnvelope(2, test::Pattern(16));
  MsgDesc desc{env.size(), env.data(), 0};
  uint32_t queued = 0;
  while (queued <= OrvTransport::kTxQueueMaxLen && t->SendMsg(&desc) == kOrvErrNone) {
    ++queued;
  }
  EXPECT_EQ(queued, OrvTransport::kTxQueueMaxLen - 1);
  EXPECT_EQ(t->tx_queue_refused(), 1u);
  t->SetHeld(false);
  flusher.join();
  t->SetFailing(false);
  ASSERT_TRUE(test::WaitUntil([&] { return t->delivered() == queued + 1; })) << t->delivered();
}

TEST_F(MsgTest, FragmentedSendsStopAtWhatAReceiverReassembles) {
  // The message size of the co-processor channels.
  auto a = test::PipeTransport::Create(1012);
  auto b = test::PipeTransport::Create(1012);
  test::PipeTransport::Wire(a.get(), b.get());
  test::EventSink sink(b.get());
  struct Case {
    size_t size;
    OrvErr err;
  };
  // Envelope sizes around the limit (the event framing adds a little to the payload).
  for (Case c : {Case{OrvMsgReassembler::kMaxTotalSize, kOrvErrNone},
                 Case{OrvMsgReassembler::kMaxTotalSize + 1, kOrvErrTooBig}}) {
    std::vector<uint8_t> env = test::EventEnvelope(3, test::Pattern(c.size - 64));
    env.resize(c.size, 0);
    MsgDesc desc{env.size(), env.data(), 0};
    size_t sends = a->sizes().size();
    EXPECT_EQ(a->SendMsg(&desc), c.err) << c.size;
    if (c.err != kOrvErrNone) {
      EXPECT_EQ(a->sizes().size(), sends) << "nothing sent";
    }
  }
  EXPECT_EQ(sink.seen().size(), 1u);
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

TEST_F(MsgTest, MalformedBuffersCannotFloodTheLog) {
  auto t = test::PipeTransport::Create(0);
  test::LogCapture log;
  std::vector<uint8_t> bad = test::EventEnvelope(1, test::Pattern(4));
  std::memset(bad.data(), 0, 4);
  constexpr int kBuffers = 500;
  uint64_t held_before = OrvTransportMgr::rx_log_limiter_.held_back();
  for (int i = 0; i < kBuffers; ++i) {
    EXPECT_EQ(t->ProcessMsg(bad.data(), bad.size(), false), kOrvErrMsg);
  }
  int written = log.Count("Malformed ORV message.");
  uint64_t held = OrvTransportMgr::rx_log_limiter_.held_back() - held_before;
  // Far fewer lines than buffers, and every line not written is counted.
  EXPECT_LT(written, kBuffers / 4);
  EXPECT_EQ(static_cast<uint64_t>(written) + held, static_cast<uint64_t>(kBuffers));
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

// A batch envelope of `refs` entries that all point at one entry table around `inner`.
std::vector<uint8_t> SharedEntryBatch(const std::vector<uint8_t>& inner, int refs) {
  OrvFbb<OrvMsgBatchBuilder> batch;
  auto data = batch.Fbb().CreateVector(inner.data(), inner.size());
  auto entry = CreateOrvMsgBatchEntry(batch.Fbb(), data);
  std::vector<flatbuffers::Offset<OrvMsgBatchEntry>> entries(refs, entry);
  auto list = batch.Fbb().CreateVector(entries);
  batch.Table()->add_entry_list(list);
  batch.Finish();
  return test::Envelope(kOrvMsgTypeBatch, std::vector<uint8_t>(batch.Data(), batch.Data() + batch.Size()));
}

// An envelope of kind 7 without data: the smallest envelope a correct peer sends.
std::vector<uint8_t> TinyEnvelope() { return test::Envelope(kOrvMsgTypeTest, {}); }

TEST_F(MsgTest, EnvelopesOfOneBufferAreBoundedByItsSize) {
  auto t = test::PipeTransport::Create(0);
  test::EventSink sink(t.get());
  test::LogCapture log;
  // Ten references per level, four levels: 10^4 events out of a few hundred bytes; also with
  // each level inside a complete first fragment, which is reassembled anew for every reference
  // (three levels then, within the nesting cap).
  for (bool in_fragments : {false, true}) {
    std::vector<uint8_t> env = test::EventEnvelope(1, test::Pattern(4));
    for (int level = 0; level < (in_fragments ? 3 : 4); ++level) {
      if (in_fragments) {
        env = test::FragEnvelope(static_cast<int32_t>(env.size()), 0, env);
      }
      env = SharedEntryBatch(env, 10);
    }
    ASSERT_LT(env.size(), 1000u);
    log.Clear();
    size_t before = sink.seen().size();
    EXPECT_EQ(t->ProcessMsg(env.data(), env.size(), false), kOrvErrMsg) << in_fragments;
    EXPECT_LE(sink.seen().size() - before, env.size() / OrvTransport::kMinEnvelopeSize) << in_fragments;
    EXPECT_EQ(log.CountContaining("more envelopes than"), 1) << in_fragments;
  }

  // The budget is per received buffer: the next one is processed in full.
  std::vector<uint8_t> fine = SharedEntryBatch(test::EventEnvelope(2, test::Pattern(4)), 3);
  size_t before = sink.seen().size();
  EXPECT_EQ(t->ProcessMsg(fine.data(), fine.size(), false), kOrvErrNone);
  EXPECT_EQ(sink.seen().size(), before + 3);
}

TEST_F(MsgTest, DenselyNestedHonestBatchesAreProcessedInFull) {
  int calls = 0;
  ASSERT_EQ(OrvTransportMgr::SetMsgHandler(
                kOrvMsgTypeTest,
                [](OrvTransport*, const OrvMsg*, void* ctx) -> OrvErr {
                  ++*static_cast<int*>(ctx);
                  return kOrvErrNone;
                },
                &calls),
            kOrvErrNone);
  // 64 of the smallest envelopes in batches of two, of two, ... six levels deep: every byte
  // belongs to one envelope only, and every envelope is processed.
  std::vector<std::vector<uint8_t>> level(64, TinyEnvelope());
  while (level.size() > 1) {
    std::vector<std::vector<uint8_t>> up;
    for (size_t i = 0; i < level.size(); i += 2) {
      OrvFbb<OrvMsgBatchBuilder> batch;
      std::vector<flatbuffers::Offset<OrvMsgBatchEntry>> entries;
      for (size_t j = i; j < i + 2; ++j) {
        auto data = batch.Fbb().CreateVector(level[j].data(), level[j].size());
        entries.push_back(CreateOrvMsgBatchEntry(batch.Fbb(), data));
      }
      auto list = batch.Fbb().CreateVector(entries);
      batch.Table()->add_entry_list(list);
      batch.Finish();
      up.push_back(test::Envelope(kOrvMsgTypeBatch, std::vector<uint8_t>(batch.Data(), batch.Data() + batch.Size())));
    }
    level = std::move(up);
  }
  auto t = test::PipeTransport::Create(0);
  EXPECT_EQ(t->ProcessMsg(level[0].data(), level[0].size(), false), kOrvErrNone);
  EXPECT_EQ(calls, 64);

  // The same in fragments: the last one is small, but the bytes that came before it count.
  auto a = test::PipeTransport::Create(256);
  auto b = test::PipeTransport::Create(256);
  test::PipeTransport::Wire(a.get(), b.get());
  MsgDesc desc{level[0].size(), level[0].data(), 0};
  ASSERT_GT(desc.size, 4 * 256u);
  EXPECT_EQ(a->SendMsg(&desc), kOrvErrNone);
  EXPECT_EQ(a->last_result(), kOrvErrNone);
  EXPECT_EQ(calls, 128);
  EXPECT_EQ(OrvTransportMgr::SetMsgHandler(kOrvMsgTypeTest, nullptr, nullptr), kOrvErrNone);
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

TEST_F(MsgTest, SendsTowardTheApplicationProcessorAreCountedAndWakeItOnce) {
  ASSERT_EQ(OrvPowerMgr::Init(), kOrvErrNone);
  OrvPowerMgrInst* power = OrvPowerMgr::inst_;
  auto ap = test::SinkServerTransport::Create();
  auto other = test::SinkServerTransport::Create();
  EXPECT_EQ(ap->peer_kind(), 0u);
  ap->set_peer_kind(OrvTransport::kOrvPeerKindAp);
  refcount::reffed_ptr<OrvServer> server(new OrvServer(nullptr), refcount::kAdoptRef);
  auto send = [&](OrvTransportServer* t, bool non_wake_up) {
    OrvTxMsg msg;
    msg.SetType(kOrvMsgTypeEvent);
    msg.SetNonWakeUp(non_wake_up);
    EXPECT_EQ(server->SendMsg(t, &msg), kOrvErrNone);
  };
  struct Counts {
    uint64_t msg, wu_msg, wu;
  };
  auto counts = [&] {
    const OrvServerStat& s = server->stat();
    return Counts{OrvStatLoad(s.ap_msg_count), OrvStatLoad(s.ap_wu_msg_count), OrvStatLoad(s.ap_wu_count)};
  };
  ASSERT_EQ(power->UpdateApPowerState(kOrvApPowerStateSuspended), kOrvErrNone);
  // Not toward the processor: nothing counted, nothing marked.
  send(other.get(), false);
  EXPECT_EQ(counts().msg, 0u);
  EXPECT_FALSE(power->woken());
  // A non-wake-up message to the sleeping processor neither counts as a wake-up message nor
  // is the wake-up; the send still marks it woken, so the next one is not counted as one.
  struct Step {
    bool non_wake_up;
    Counts after;
  };
  const Step steps[] = {{true, {1, 0, 1}}, {false, {2, 1, 1}}};
  for (const Step& step : steps) {
    send(ap.get(), step.non_wake_up);
    Counts c = counts();
    EXPECT_EQ(c.msg, step.after.msg);
    EXPECT_EQ(c.wu_msg, step.after.wu_msg);
    EXPECT_EQ(c.wu, step.after.wu);
    EXPECT_TRUE(power->woken());
  }
  // Awake, then asleep again: the first message wakes it once more.
  ASSERT_EQ(power->UpdateApPowerState(kOrvApPowerStateOn), kOrvErrNone);
  send(ap.get(), false);
  EXPECT_FALSE(power->woken());
  ASSERT_EQ(power->UpdateApPowerState(kOrvApPowerStateSuspended), kOrvErrNone);
  send(ap.get(), false);
  Counts c = counts();
  EXPECT_EQ(c.msg, 4u);
  EXPECT_EQ(c.wu_msg, 3u);
  EXPECT_EQ(c.wu, 2u);
  EXPECT_EQ(ap->sent() + other->sent(), 5);
  OrvPowerMgr::Deinit();
}

}  // namespace
}  // namespace orv
