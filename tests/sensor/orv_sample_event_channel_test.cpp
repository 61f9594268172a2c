// Sample-event channels: which channel a start request gets, the local channel's flow control and
// callbacks, the compact batches of the message channel, the records of a direct channel in the
// client's shared memory, and the registration requests 15 and 16.
#include "sensor/orv_sample_event_channel.h"

#include <cutils/ashmem.h>
#include <cutils/native_handle.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/orv_clock.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_sh_mem.h"
#include "msg/orv_transport_mgr.h"
#include "msg/orv_transport_msg_event.h"
#include "sensor/orv_sample_event_channel_mgr.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sensor/orv_sample_reporter.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_stat_reader.h"

namespace orv {
namespace {

using test::OrvFakeFifoSensor;

// What a start request carries besides the defaults the tests share.
struct StartOptions {
  // 0 asks for a new message channel; any other value must name a registered channel of the
  // requesting transport.
  uint32_t channel_handle = 0;
  // Wider than 32 bits on purpose: a local channel hands it over whole, while a compact batch
  // carries only its low 32 bits.
  uint64_t client_id = 0x50004;
  // 1 is the format the message channel delivers. With 2 the stream still starts, but each send on
  // it fails.
  uint32_t report_format = 1;
  // This and the tag come back unchanged in each record that a direct channel writes for the
  // stream.
  float direct_value = 0;
  uint32_t direct_tag = 0;
  bool non_wake_up = false;
};

// A compact sample batch read back.
struct CompactBatch {
  uint32_t version = 0;
  uint32_t client_id = 0;
  uint32_t sampling_id = 0;
  uint32_t sensor_type = 0;
  // Values per sample, the same for each sample of a batch.
  uint32_t values = 0;
  std::vector<OrvSampleEvent> samples;
};

// Needs four readable bytes. The top byte is widened to unsigned first, since shifting a byte of
// 0x80 or more by 24 as an int would run into the sign bit. The bytes 04 00 05 00 give 0x50004.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Decodes the bytes of a raw envelope; false when they do not hold exactly one whole batch.
bool DecodeCompactBatch(const std::vector<uint8_t>& bytes, CompactBatch* out) {
  // The header is four words of four bytes, so nothing may be read from a shorter envelope.
  if (bytes.size() < 16) return false;
  out->version = Le32(&bytes[0]);
  out->client_id = Le32(&bytes[4]);
  out->sampling_id = Le32(&bytes[8]);
  // One word packs three fields: the sensor type in the low 16 bits, the sample count in the next
  // 10 and the values per sample in the top 6. Type 2 with 3 samples of 3 values is 0x0C030002.
  uint32_t word = Le32(&bytes[12]);
  out->sensor_type = word & 0xFFFF;
  uint32_t count = (word >> 16) & 0x3FF;
  out->values = word >> 26;
  // Eight bytes of time and accuracy, then four for each value. With 3 values a record takes 20
  // bytes, so 3 samples make an envelope of 16 + 60 = 76 bytes.
  size_t record = 8 + 4 * static_cast<size_t>(out->values);
  // The size must match exactly, which turns away both cut-off batches and trailing bytes, and
  // keeps the reads in the loop within the envelope. A batch of no samples is just the 16-byte
  // header.
  if (bytes.size() != 16 + count * record) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = &bytes[16 + i * record];
    // The high word is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. The joined word holds the time in its low 60 bits and the accuracy in its top 4.
    uint64_t ts = Le32(r) | static_cast<uint64_t>(Le32(r + 4)) << 32;
    OrvSampleEvent e{};
    e.timestamp_ns = ts & ((uint64_t{1} << 60) - 1);
    e.accuracy = static_cast<uint32_t>(ts >> 60);
    e.value_count = out->values;
    std::memcpy(e.values, r + 8, 4 * out->values);
    out->samples.push_back(e);
  }
  return true;
}

// Builds samples that can be told apart by value, time and accuracy: value 1 of sample 2 is 21.5,
// its time is first_ns + 2000 and its accuracy 2. Such small halves are exact in a float, so tests
// may compare the bytes. `count` and `values` must fit the arrays of the batch, as nothing here
// checks them.
OrvSampleEventBatch MakeBatch(uint32_t values, uint32_t count, uint64_t first_ns) {
  OrvSampleEventBatch batch{};
  batch.values_per_sample = values;
  batch.sample_count = count;
  for (uint32_t i = 0; i < count; ++i) {
    OrvSampleEvent& e = batch.samples[i];
    for (uint32_t v = 0; v < values; ++v) e.values[v] = static_cast<float>(i * 10 + v) + 0.5f;
    e.value_count = values;
    e.timestamp_ns = first_ns + i * 1000;
    e.accuracy = i % 4;
  }
  return batch;
}

// Records what a client receives: raw envelopes and shared-memory flushes, in order, on the
// sending thread.
class ClientRecorder {
 public:
  // A write into a shared map: the map it is meant for, the byte offset where it starts and the
  // bytes themselves.
  struct Flush {
    uint64_t map_id;
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };

  // The listener is given a bare pointer to this object, so the recorder must be destroyed while
  // its client is still alive; the destructor then takes the listener off.
  explicit ClientRecorder(OrvTransportClient* client) : client_(client) {
    EXPECT_EQ(client_->msg_received_event_type()->AddListener(&Handler, this, &listener_), kOrvErrNone);
  }
  ~ClientRecorder() { client_->msg_received_event_type()->RemoveListener(listener_); }

  // Returns a copy made under the lock, so a test can walk through it while more messages arrive.
  std::vector<std::vector<uint8_t>> raw() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
  }
  std::vector<Flush> flushes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
  }

 private:
  static void Handler(void* ctx, OrvEvent* event) {
    auto* self = static_cast<ClientRecorder*>(ctx);
    auto* msg = static_cast<OrvTransportMsgEvent*>(event);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // An envelope without a parsed event carries raw bytes, which is how compact batches arrive.
    // They are copied, so the record does not depend on how long the event lives.
    if (msg->event() == nullptr) {
      self->raw_.emplace_back(msg->data(), msg->data() + msg->size());
      return;
    }
    const OrvMsgFlushShMem* flush = nullptr;
    // The nested message is verified before its fields are read. Events of another type, flushes
    // that fail the check and flushes without data are passed over, so a test sees them only as a
    // missing entry.
    if (msg->event()->type() == kOrvMsgEventTypeFlushShMem &&
        OrvMsgVerifyNested(msg->event()->data(), &flush) == kOrvErrNone && flush->data() != nullptr) {
      self->flushes_.push_back({flush->id(), flush->offset(), {flush->data()->begin(), flush->data()->end()}});
    }
  }

  OrvTransportClient* client_;
  OrvEventListener* listener_ = nullptr;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> raw_;
  std::vector<Flush> flushes_;
};

// A client's view of an ashmem region, filled by the flushes a direct channel sends it.
class ClientRegion {
 public:
  // The region is wrapped in a native handle with one descriptor and no integers, the form in
  // which the map takes it. The map's id is what a registration request later names.
  ClientRegion(OrvTransportClient* client, size_t size) {
    fd_ = ashmem_create_region("direct channel", size);
    EXPECT_GE(fd_, 0);
    handle_ = native_handle_create(1, 0);
    handle_->data[0] = fd_;
    map_.reset(new OrvClientShMemMapEmulated(), refcount::kAdoptRef);
    EXPECT_EQ(map_->Init(OrvClientShMemMapBase::kShMemTypeAshmem, handle_, size, client), kOrvErrNone);
  }
  ~ClientRegion() {
    // The map goes first, while its descriptor is still open. native_handle_delete frees only the
    // handle structure and does not close descriptors, so the descriptor is closed separately.
    map_ = nullptr;
    close(fd_);
    native_handle_delete(handle_);
  }
  uint64_t map_id() const { return map_->map_id(); }
  // After WaitForFlushes.
  OrvDirectSampleRecord Record(uint64_t offset) const {
    OrvDirectSampleRecord r;
    // Copies the record out, so the caller's copy stays the same if the slot is written again. The
    // offset is not checked: a whole record has to fit between it and the end of the region.
    std::memcpy(&r, map_->address() + offset, sizeof(r));
    return r;
  }

 private:
  int fd_ = -1;
  native_handle_t* handle_ = nullptr;
  refcount::reffed_ptr<OrvClientShMemMapEmulated> map_;
};

// Captures every callback of a local channel.
struct CallbackLog {
  // The samples are copied out of the batch, so later checks need not follow the batch pointer in
  // `data` once the callback is over. The thread id shows where the callback ran.
  struct Call {
    OrvLocalSampleEventChannel::CallbackData data;
    std::vector<OrvSampleEvent> samples;
    uint32_t values;
    std::thread::id thread;
  };
  static void Callback(void* ctx, OrvLocalSampleEventChannel::CallbackData const& data) {
    auto* self = static_cast<CallbackLog*>(ctx);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->calls.push_back({data,
                           {data.batch->samples, data.batch->samples + data.batch->sample_count},
                           data.batch->values_per_sample,
                           std::this_thread::get_id()});
  }
  // Takes the lock, unlike the tests that read `calls` directly; those do so where the callbacks
  // ran on their own thread.
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
  std::mutex mutex;
  std::vector<Call> calls;
};

class SampleEventChannelTest : public test::SensorTest {
 protected:
  void SetUp() override {
    test::SensorTest::SetUp();
    // The sensor that the start requests of this fixture address; its type, 2, is what the batches
    // must report.
    sensor_ = AddFake<OrvFakeFifoSensor>(
        nullptr, refcount::reffed_ptr<OrvFakeFifoSensor>(new OrvFakeFifoSensor(3, 2), refcount::kAdoptRef));
    // The second client has a transport of its own, which is what lets the tests try to reach a
    // channel across transports.
    ASSERT_EQ(OrvLoopbackTransportClient::Create(&other_, kOrvHeapMain), kOrvErrNone);
    ASSERT_EQ(other_->Connect(), kOrvErrNone);
  }
  void TearDown() override {
    // A stream still running holds its reporter through its transport's connection listener.
    for (auto [client, id] : started_) {
      // Goes through the fixture's still connected clients, so this must come before other_ is
      // disconnected.
      OrvFbb<OrvMsgStopSamplingReqBuilder> stop;
      stop.Table()->add_sampling_id(id);
      OrvResp resp;
      OrvErr err = SendOn(client, sensor_->handle(), kOrvReqTypeStopSampling, &resp, &stop);
      // A stream may already be gone, for instance after its channel was unregistered and a send
      // failed, so not finding it is accepted.
      EXPECT_TRUE(err == kOrvErrNone || err == kOrvErrNotFound) << err;
    }
    other_->Disconnect();
    other_ = nullptr;
    sensor_->Deinit();
    sensor_ = nullptr;
    test::SensorTest::TearDown();
  }

  // Registration requests go to the channel manager's own service, not to the sensor.
  static uint32_t ChannelServer() { return OrvSampleEventChannelMgr::services_.server->handle(); }

  // The server end of a loopback client.
  static refcount::reffed_ptr<OrvTransportServer> ServerEnd(OrvTransportClient* client) {
    // The cast is unchecked, so the client must be a loopback client. The fixture relies on this
    // for client_ as well as for other_.
    return static_cast<OrvLoopbackTransportClient*>(client)->ServerEnd();
  }

  // Request 8 on the fake sensor over `client`; the sampling id, or 0 with the error in `*err`.
  uint32_t Start(OrvTransportClient* client, const StartOptions& o, OrvErr* err = nullptr) {
    // Each option is written into the request, zeros included, so a default StartOptions asks for
    // a new message channel. The period is 20 ms.
    OrvFbb<OrvMsgStartSamplingReqBuilder> payload;
    payload.Table()->add_reporting_mode(kOrvSensorReportingModeContinuous);
    payload.Table()->add_period_ns(20'000'000);
    payload.Table()->add_channel_handle(o.channel_handle);
    payload.Table()->add_client_id(o.client_id);
    payload.Table()->add_report_format(o.report_format);
    payload.Table()->add_direct_value(o.direct_value);
    payload.Table()->add_direct_tag(o.direct_tag);
    payload.Table()->add_non_wake_up(o.non_wake_up);
    OrvResp resp;
    OrvErr e = SendOn(client, sensor_->handle(), kOrvReqTypeStartSampling, &resp, &payload);
    if (err != nullptr) *err = e;
    if (e != kOrvErrNone) return 0;
    const OrvMsgStartSamplingResp* msg = nullptr;
    EXPECT_EQ(OrvRespGetMsg(&resp, &msg), kOrvErrNone);
    if (msg == nullptr) return 0;
    // Only streams that really started are noted, so TearDown sends no stop request for a refused
    // one.
    started_.emplace_back(client, msg->sampling_id());
    return msg->sampling_id();
  }
  // Looks the reporter up on the request worker, where the sensor keeps its streams, and takes
  // hold of it in the same work item, so the stream cannot be removed in between. The result is
  // null when the id is not listed.
  refcount::reffed_ptr<OrvSampleReporter> Reporter(uint32_t sampling_id) {
    refcount::reffed_ptr<OrvSampleReporter> r;
    EXPECT_TRUE(
        test::RunOnWorker(sensor_->request_worker().get(), [&] { r.reset(sensor_->FindReporter(sampling_id)); }));
    return r;
  }
  // Starts over client_ only; a test with another client joins Start and Reporter itself.
  refcount::reffed_ptr<OrvSampleReporter> StartReporter(const StartOptions& o) {
    uint32_t id = Start(client_.get(), o);
    EXPECT_NE(id, 0u);
    return Reporter(id);
  }

  // Request 15 over `client`; the handle, or 0 with the error in `*err`.
  uint32_t RegisterDirect(OrvTransportClient* client, uint64_t map_id, uint32_t size, OrvErr* err = nullptr) {
    // The map id is passed on as given. Tests that only look at registration use numbers for which
    // no client map exists, and these are accepted too.
    OrvFbb<OrvMsgRegSampleChannelReqBuilder> payload;
    payload.Table()->add_map_id(map_id);
    payload.Table()->add_map_size(size);
    OrvResp resp;
    OrvErr e = SendOn(client, ChannelServer(), kOrvReqTypeRegSampleChannel, &resp, &payload);
    if (err != nullptr) *err = e;
    if (e != kOrvErrNone) return 0;
    EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeRegSampleChannel);
    const OrvMsgRegSampleChannelResp* msg = nullptr;
    EXPECT_EQ(OrvRespGetMsg(&resp, &msg), kOrvErrNone);
    return msg != nullptr ? msg->channel_handle() : 0;
  }
  // Returns only the outcome. An unknown handle, a handle of another transport and 0 all give
  // kOrvErrNotFound.
  OrvErr Unregister(OrvTransportClient* client, uint32_t handle) {
    OrvFbb<OrvMsgUnregSampleChannelReqBuilder> payload;
    payload.Table()->add_channel_handle(handle);
    OrvResp resp;
    return SendOn(client, ChannelServer(), kOrvReqTypeUnregSampleChannel, &resp, &payload);
  }

  // Flushes reach emulated client maps on the default worker, in order.
  static void WaitForFlushes() {
    // An empty work item queued behind the flushes runs after them, so once it is done the
    // client's memory holds what was sent before this call.
    refcount::reffed_ptr<OrvWorker> worker;
    ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&worker), kOrvErrNone);
    ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  }
  // Reads one row of the statistics table. Row 0 is the right one only while a test has a single
  // local channel registered. If the read fails, the returned statistics are all zero.
  static OrvLocalSampleEventChannelStat LocalStat(int row = 0) {
    OrvLocalSampleEventChannelStat stat{};
    EXPECT_EQ(test::ReadRow(OrvLocalSampleEventChannelStat::kStatName, row, &stat, sizeof(stat)), kOrvErrNone);
    return stat;
  }
  // This worker has no thread of its own: queued items wait until the test calls
  // ProcessHeadWorkItem, which runs them on the test's thread. That lets a test decide how many
  // batches pile up.
  static refcount::reffed_ptr<OrvQueueWorker> NewQueueWorker() {
    refcount::reffed_ptr<OrvQueueWorker> worker = OrvMakeReffed<OrvQueueWorker>(kOrvHeapMain);
    EXPECT_EQ(worker->Init(), kOrvErrNone);
    return worker;
  }

  refcount::reffed_ptr<OrvFakeFifoSensor> sensor_;
  // A second client, on a transport of its own.
  refcount::reffed_ptr<OrvTransportClient> other_;
  // The streams started, stopped again at the end (over clients still connected then).
  std::vector<std::pair<OrvTransportClient*, uint32_t>> started_;
};

// The next slot wraps once another record would not fit; the counter skips 0.
TEST(DirectSampleEventChannelTest, SlotsAndCountersAdvanceInTurn) {
  // The offsets expected one after another, starting with the first record's slot.
  struct Case {
    uint64_t map_size;
    std::vector<uint64_t> offsets;
  };
  // Only whole records of 104 bytes count. A region of 520 has five slots. One of 300 has two, as
  // a third would end at 312. At 208 the second slot fits exactly, while at 207 it would end one
  // byte too late and the only slot is used again.
  const Case cases[] = {{520, {0, 104, 208, 312, 416, 0, 104}},
                        {300, {0, 104, 0, 104}},
                        {208, {0, 104, 0}},
                        {207, {0, 0}},
                        {104, {0, 0}}};
  for (const Case& c : cases) {
    uint64_t offset = 0;
    uint32_t counter = 1;
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      // Compared before advancing, so step 0 checks the starting state: offset 0 and counter 1.
      EXPECT_EQ(offset, c.offsets[i]) << c.map_size << " step " << i;
      EXPECT_EQ(counter, i + 1) << c.map_size << " step " << i;
      OrvDirectSampleEventChannel::Advance(c.map_size, &offset, &counter);
    }
  }
  // After the largest counter comes 1. 0 has to stay free, because a record carries it while it is
  // being written.
  const std::pair<uint32_t, uint32_t> counters[] = {{1, 2}, {0xFFFFFFFE, 0xFFFFFFFF}, {0xFFFFFFFF, 1}};
  for (auto [from, to] : counters) {
    uint64_t offset = 0;
    uint32_t counter = from;
    OrvDirectSampleEventChannel::Advance(520, &offset, &counter);
    EXPECT_EQ(counter, to) << from;
  }
}

// Handle 0 gives a new message channel over the request's transport; a handle gives the
// registered channel of that handle only when it belongs to the requesting transport.
TEST_F(SampleEventChannelTest, StartRequestsGetTheirChannel) {
  refcount::reffed_ptr<OrvTransportServer> own = ServerEnd(client_.get());
  OrvTransportClient* other_client = other_.get();
  refcount::reffed_ptr<OrvTransportServer> other = ServerEnd(other_client);
  ASSERT_TRUE(own && other && own != other);

  // Default options carry handle 0, so the request itself creates the channel.
  auto fresh = StartReporter({});
  ASSERT_TRUE(fresh);
  OrvSampleEventChannel* msg_channel = fresh->channel();
  ASSERT_NE(dynamic_cast<OrvMsgSampleEventChannel*>(msg_channel), nullptr);
  EXPECT_EQ(msg_channel->handle(), 0u);
  EXPECT_EQ(msg_channel->transport(), own.get());
  // A message channel has no flow control of its own: it waits on the transmit queue of its
  // transport.
  EXPECT_EQ(msg_channel->GetReadyToSendConditionQueue(), own->tx_condition_queue());
  refcount::reffed_ptr<OrvSampleEventChannel> found;
  // Message channels are not registered with the manager, so their handle 0 leads to none of them.
  EXPECT_EQ(OrvSampleEventChannelMgr::FindChannel(0, &found), kOrvErrNotFound);
  // Every start request of handle 0 gets a channel of its own.
  auto fresh2 = StartReporter({});
  ASSERT_TRUE(fresh2);
  EXPECT_NE(fresh2->channel(), msg_channel);

  refcount::reffed_ptr<OrvLocalSampleEventChannel> mine, theirs;
  // Both are made without a worker or a callback, since only their handles and owners matter here.
  ASSERT_EQ(OrvSampleEventChannelMgr::CreateLocalChannel(own.get(), nullptr, &mine, "mine"), kOrvErrNone);
  ASSERT_EQ(OrvSampleEventChannelMgr::CreateLocalChannel(other.get(), nullptr, &theirs, "theirs"), kOrvErrNone);
  EXPECT_NE(mine->handle(), 0u);
  EXPECT_NE(mine->handle(), theirs->handle());
  ASSERT_EQ(OrvSampleEventChannelMgr::FindChannel(mine->handle(), &found), kOrvErrNone);
  EXPECT_EQ(found.get(), mine.get());
  found = nullptr;

  auto local = StartReporter({.channel_handle = mine->handle()});
  ASSERT_TRUE(local);
  EXPECT_EQ(local->channel(), mine.get());

  struct Case {
    const char* name;
    OrvTransportClient* client;
    uint32_t handle;
  };
  // Far above the two handles just given out, so neither channel answers to it.
  const uint32_t unknown = mine->handle() + 1000;
  // The same error and the same log line are expected in each case, so a client cannot tell a
  // channel owned by another transport from one that does not exist.
  const Case refused[] = {{"unknown handle", client_.get(), unknown},
                          {"another transport's local channel", client_.get(), theirs->handle()},
                          {"my channel from another transport", other_client, mine->handle()}};
  for (const Case& c : refused) {
    test::LogCapture log;
    OrvErr err = kOrvErrNone;
    EXPECT_EQ(Start(c.client, {.channel_handle = c.handle}, &err), 0u) << c.name;
    EXPECT_EQ(err, kOrvErrNotFound) << c.name;
    EXPECT_EQ(log.Count("Failed to find ORV sample event channel with handle " + std::to_string(c.handle) + "."), 1)
        << c.name;
  }
  // The owner still reaches its channel from its own transport.
  auto theirs_reporter = Reporter(Start(other_client, {.channel_handle = theirs->handle()}));
  ASSERT_TRUE(theirs_reporter);
  EXPECT_EQ(theirs_reporter->channel(), theirs.get());

  OrvSampleEventChannelMgr::UnregisterChannel(mine.get());
  OrvSampleEventChannelMgr::UnregisterChannel(theirs.get());
  // The test's own reference keeps the object alive, so its handle can still be read after the
  // manager has let go of the channel.
  EXPECT_EQ(OrvSampleEventChannelMgr::FindChannel(mine->handle(), &found), kOrvErrNotFound);
}

// The fourth batch in flight closes the ready-to-send queue, the batch that leaves two in flight
// opens it again; each pause is counted and timed. The batches sent while the worker has not run
// wait for one work item, which hands them over in order.
TEST_F(SampleEventChannelTest, LocalChannelPausesAtTheFourthBatchInFlight) {
  refcount::reffed_ptr<OrvQueueWorker> worker = NewQueueWorker();
  refcount::reffed_ptr<OrvLocalSampleEventChannel> channel;
  ASSERT_EQ(OrvSampleEventChannelMgr::CreateLocalChannel(ServerEnd(client_.get()).get(), worker.get(), &channel,
                                                         "a long client name"),
            kOrvErrNone);
  // The calls, and whether the queue was open at each.
  struct Seen {
    // The callback writes into this from inside ProcessHeadWorkItem, on the test's thread, so
    // `met` needs no lock.
    CallbackLog log;
    OrvConditionQueue* queue = nullptr;
    std::vector<bool> met;
  } seen;
  // The queue's state is noted first, before the batch is logged. The lambda captures nothing and
  // gets its state through the context pointer.
  channel->SetCallback(
      [](void* ctx, OrvLocalSampleEventChannel::CallbackData const& data) {
        auto* self = static_cast<Seen*>(ctx);
        self->met.push_back(self->queue->IsConditionMet());
        CallbackLog::Callback(&self->log, data);
      },
      &seen);
  // The client id does not fit 32 bits, to show below that a local channel passes on all of it.
  auto reporter = StartReporter({.channel_handle = channel->handle(), .client_id = 0x1234500000007});
  ASSERT_TRUE(reporter);
  OrvConditionQueue* queue = channel->GetReadyToSendConditionQueue();
  ASSERT_NE(queue, nullptr);
  // Set before the first send, since the callback uses it without a check for null.
  seen.queue = queue;
  EXPECT_TRUE(queue->IsConditionMet());
  // The statistics row keeps just the first seven characters of the name.
  EXPECT_STREQ(LocalStat().client_name, "a long ");

  // Rounds of sends, then the worker's run: the queue's state after each send, and at each call.
  struct Round {
    std::vector<bool> met_after_send;
    std::vector<bool> met_at_call;
    // The running total over the rounds, not the pauses of this round alone.
    uint32_t pauses;
  };
  // In round one five batches wait. A batch counts as in flight until its callback has returned,
  // so calls one to three see five, four and three in flight with the queue closed. After the
  // third call two are left, the queue opens, and calls four and five find it open. The fifth send
  // finds the queue already closed and adds no second pause. Round two starts with four batches,
  // so the queue opens one call earlier.
  const Round rounds[] = {
      {{true, true, true, false, false}, {false, false, false, true, true}, 1},
      {{true, true, true, false}, {false, false, true, true}, 2},
  };
  // Never reset between the rounds, because the channel's packet count runs on as well.
  uint32_t sent = 0;
  uint64_t longest_seen = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.pauses);
    for (bool met : r.met_after_send) {
      // Size and time follow from the running number: batches of 1, 2, 3, 1 samples and so on,
      // starting at 1000, 2000, 3000. The check at the end rebuilds each batch from the same
      // formula.
      OrvSampleEventBatch batch = MakeBatch(3, 1 + sent % 3, 1000 * (sent + 1));
      ++sent;
      ASSERT_EQ(channel->SendSampleEvents(reporter.get(), &batch), kOrvErrNone);
      EXPECT_EQ(queue->IsConditionMet(), met) << sent;
      EXPECT_EQ(LocalStat().packet_count, sent);
    }
    EXPECT_EQ(LocalStat().pause_count, r.pauses);
    seen.met.clear();
    // One item delivers all the waiting batches, and the second call finds nothing left to run.
    ASSERT_TRUE(worker->ProcessHeadWorkItem());
    EXPECT_FALSE(worker->ProcessHeadWorkItem());
    EXPECT_EQ(seen.met, r.met_at_call);
    EXPECT_TRUE(queue->IsConditionMet());
    OrvLocalSampleEventChannelStat stat = LocalStat();
    EXPECT_EQ(stat.pause_count, r.pauses);
    // Real time passes during the pauses, so only relations can be checked: the total covers the
    // longest pause, and the longest never shrinks from one round to the next.
    EXPECT_GE(stat.total_pause_time, stat.longest_pause_time);
    EXPECT_GE(stat.longest_pause_time, longest_seen);
    longest_seen = stat.longest_pause_time;
  }
  CallbackLog& log = seen.log;

  // Every batch arrived whole, in order, with its stream's identity.
  ASSERT_EQ(log.calls.size(), sent);
  // The index of the call is the number of the send, so a lost, doubled or swapped batch shows up
  // as a mismatch.
  for (uint32_t n = 0; n < sent; ++n) {
    const CallbackLog::Call& call = log.calls[n];
    OrvSampleEventBatch expected = MakeBatch(3, 1 + n % 3, 1000 * (n + 1));
    EXPECT_EQ(call.data.sensor_handle, sensor_->handle());
    EXPECT_EQ(call.data.sensor_type, 2u);
    EXPECT_EQ(call.data.sampling_id, reporter->sampling_id());
    EXPECT_EQ(call.data.client_id, 0x1234500000007u);
    EXPECT_EQ(call.values, 3u);
    ASSERT_EQ(call.samples.size(), expected.sample_count) << n;
    for (uint32_t i = 0; i < expected.sample_count; ++i) {
      EXPECT_EQ(call.samples[i].timestamp_ns, expected.samples[i].timestamp_ns);
      EXPECT_EQ(call.samples[i].accuracy, expected.samples[i].accuracy);
      EXPECT_EQ(std::memcmp(call.samples[i].values, expected.samples[i].values, 3 * sizeof(float)), 0);
    }
  }
  OrvSampleEventChannelMgr::UnregisterChannel(channel.get());
}

// Without a callback every batch is dropped; without a worker the callback runs at once on the
// sending thread; one sample travels as a batch of one.
TEST_F(SampleEventChannelTest, LocalChannelWithoutCallbackOrWorker) {
  refcount::reffed_ptr<OrvLocalSampleEventChannel> channel;
  ASSERT_EQ(OrvSampleEventChannelMgr::CreateLocalChannel(ServerEnd(client_.get()).get(), nullptr, &channel, nullptr),
            kOrvErrNone);
  // A null client name is replaced by a fixed one.
  EXPECT_STREQ(LocalStat().client_name, "UNKNOWN");
  auto reporter = StartReporter({.channel_handle = channel->handle()});
  ASSERT_TRUE(reporter);
  OrvSampleEventBatch batch = MakeBatch(3, 2, 100);
  // Six sends are more than the four that would close the queue. Dropped batches report success
  // and are not counted as packets.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(channel->SendSampleEvents(reporter.get(), &batch), kOrvErrNone);
  }
  EXPECT_EQ(LocalStat().packet_count, 0u);

  CallbackLog log;
  channel->SetCallback(&CallbackLog::Callback, &log);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(channel->SendSampleEvents(reporter.get(), &batch), kOrvErrNone);
    // The callback is over before the send returns, so batches never pile up and the queue stays
    // open through all six sends.
    EXPECT_TRUE(channel->GetReadyToSendConditionQueue()->IsConditionMet());
  }
  // Five values, unlike the three per sample sent above: a single sample brings its own count,
  // which the callback must see.
  const float values[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(channel->SendSampleEvent(reporter.get(), values, 5, 777, 2), kOrvErrNone);
  ASSERT_EQ(log.calls.size(), 7u);
  EXPECT_EQ(log.calls[0].thread, std::this_thread::get_id());
  const CallbackLog::Call& one = log.calls[6];
  EXPECT_EQ(one.values, 5u);
  ASSERT_EQ(one.samples.size(), 1u);
  EXPECT_EQ(one.samples[0].timestamp_ns, 777u);
  EXPECT_EQ(one.samples[0].accuracy, 2u);
  EXPECT_EQ(std::memcmp(one.samples[0].values, values, sizeof(values)), 0);
  EXPECT_EQ(LocalStat().packet_count, 7u);
  EXPECT_EQ(LocalStat().pause_count, 0u);

  // Unregistered, it drops batches again and its row is gone.
  OrvSampleEventChannelMgr::UnregisterChannel(channel.get());
  EXPECT_EQ(channel->SendSampleEvents(reporter.get(), &batch), kOrvErrNone);
  EXPECT_EQ(log.calls.size(), 7u);
  OrvLocalSampleEventChannelStat stat{};
  EXPECT_EQ(test::ReadRow(OrvLocalSampleEventChannelStat::kStatName, 0, &stat, sizeof(stat)), kOrvErrNotFound);
}

// Unregistering waits for a callback running on another thread, so the client may free the
// callback's context once it returns; from inside its own callback it does not wait for itself.
TEST_F(SampleEventChannelTest, UnregisteringALocalChannelWaitsForItsRunningCallback) {
  refcount::reffed_ptr<OrvThreadWorker> worker;
  ASSERT_EQ(OrvWorkMgr::inst_->CreateThreadWorker("channel test", kOrvHeapMain, nullptr, &worker), kOrvErrNone);
  refcount::reffed_ptr<OrvLocalSampleEventChannel> channel;
  ASSERT_EQ(OrvSampleEventChannelMgr::CreateLocalChannel(ServerEnd(client_.get()).get(), worker.get(), &channel, "w"),
            kOrvErrNone);
  auto reporter = StartReporter({.channel_handle = channel->handle()});
  ASSERT_TRUE(reporter);

  // The fields are atomic because three threads share them: the worker in the callback, the
  // unregistering thread and the test.
  struct Blocking {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    std::atomic<int> calls{0};
  } ctx;
  // Holds the worker inside the callback until the test lets go, so the unregistering below is
  // sure to meet a running callback.
  channel->SetCallback(
      [](void* c, OrvLocalSampleEventChannel::CallbackData const&) {
        auto* b = static_cast<Blocking*>(c);
        b->calls++;
        b->entered = true;
        while (!b->release.load()) std::this_thread::yield();
        b->finished = true;
      },
      &ctx);
  OrvSampleEventBatch batch = MakeBatch(3, 1, 100);
  ASSERT_EQ(channel->SendSampleEvents(reporter.get(), &batch), kOrvErrNone);
  // Unregistering must not begin before the callback is running, or there would be nothing for it
  // to wait for.
  ASSERT_TRUE(test::WaitUntil([&] { return ctx.entered.load(); }));
  std::atomic<bool> finished_when_returned{false};
  // Needs a thread of its own: the call blocks until the callback ends, and the callback ends only
  // when the test's thread releases it. The flag is read straight after the return, so false would
  // mean that unregistering did not wait.
  std::thread unregister([&] {
    OrvSampleEventChannelMgr::UnregisterChannel(channel.get());
    finished_when_returned = ctx.finished.load();
  });
  // Once the row is gone, the unregistering thread is inside the channel's teardown.
  ASSERT_TRUE(test::WaitUntil([&] {
    OrvLocalSampleEventChannelStat stat{};
    return test::ReadRow(OrvLocalSampleEventChannelStat::kStatName, 0, &stat, sizeof(stat)) == kOrvErrNotFound;
  }));
  // Let go only after the row has vanished. Released earlier, the callback could finish before
  // unregistering began, and the test would pass without showing any wait.
  ctx.release = true;
  unregister.join();
  EXPECT_TRUE(finished_when_returned.load());
  // Nothing more reaches the callback.
  ASSERT_EQ(channel->SendSampleEvents(reporter.get(), &batch), kOrvErrNone);
  // Had the second batch been queued, it would have run before this empty item, so the count of
  // calls is final here.
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  EXPECT_EQ(ctx.calls.load(), 1);

  // A client that unregisters from inside its callback.
  refcount::reffed_ptr<OrvLocalSampleEventChannel> self_closing;
  ASSERT_EQ(
      OrvSampleEventChannelMgr::CreateLocalChannel(ServerEnd(client_.get()).get(), worker.get(), &self_closing, "self"),
      kOrvErrNone);
  auto reporter2 = StartReporter({.channel_handle = self_closing->handle()});
  ASSERT_TRUE(reporter2);
  struct SelfClosing {
    OrvLocalSampleEventChannel* channel;
    std::atomic<int> calls{0};
  } closing{self_closing.get()};
  // Runs on the channel's worker. If unregistering waited for the running callback here, it would
  // wait for itself and never return.
  self_closing->SetCallback(
      [](void* c, OrvLocalSampleEventChannel::CallbackData const&) {
        auto* s = static_cast<SelfClosing*>(c);
        s->calls++;
        OrvSampleEventChannelMgr::UnregisterChannel(s->channel);
      },
      &closing);
  // Two batches are sent, yet one call is expected: the first callback unregisters the channel,
  // and what comes after it is dropped.
  ASSERT_EQ(self_closing->SendSampleEvents(reporter2.get(), &batch), kOrvErrNone);
  ASSERT_EQ(self_closing->SendSampleEvents(reporter2.get(), &batch), kOrvErrNone);
  ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  EXPECT_EQ(closing.calls.load(), 1);
  refcount::reffed_ptr<OrvSampleEventChannel> found;
  EXPECT_EQ(OrvSampleEventChannelMgr::FindChannel(self_closing->handle(), &found), kOrvErrNotFound);
  worker->Stop();
}

// Each batch becomes one raw envelope holding a compact sample batch of the same samples; one
// sample is a batch of one; another report format is refused.
TEST_F(SampleEventChannelTest, MessageChannelSendsCompactBatches) {
  ClientRecorder recorder(client_.get());
  // Only the low 32 bits of this id fit the batch header, so 0x50004 is expected below.
  auto reporter = StartReporter({.client_id = 0x700000050004});
  ASSERT_TRUE(reporter);
  OrvSampleEventChannel* channel = reporter->channel();
  // Three shapes: a usual one of 76 bytes; a large one whose 21 records of 72 bytes make 1528
  // bytes with the header; and one without samples, which still goes out as a header alone.
  OrvSampleEventBatch batches[] = {MakeBatch(3, 3, 5000), MakeBatch(16, 21, 9000), MakeBatch(1, 0, 0)};
  for (OrvSampleEventBatch& b : batches) {
    ASSERT_EQ(channel->SendSampleEvents(reporter.get(), &b), kOrvErrNone);
  }
  const float one[] = {7.25f, -1.5f};
  ASSERT_EQ(channel->SendSampleEvent(reporter.get(), one, 2, 123456, 3), kOrvErrNone);
  // Describes the single sample as a batch of one, so that the loop below checks it like the
  // others.
  OrvSampleEventBatch one_batch = MakeBatch(2, 1, 123456);
  one_batch.samples[0].values[0] = 7.25f;
  one_batch.samples[0].values[1] = -1.5f;
  one_batch.samples[0].accuracy = 3;

  std::vector<std::vector<uint8_t>> raw = recorder.raw();
  // No waiting is needed, since the recorder hears the messages on the sending thread.
  ASSERT_EQ(raw.size(), 4u);
  const OrvSampleEventBatch* expected[] = {&batches[0], &batches[1], &batches[2], &one_batch};
  for (size_t n = 0; n < raw.size(); ++n) {
    CompactBatch got;
    ASSERT_TRUE(DecodeCompactBatch(raw[n], &got)) << n;
    EXPECT_EQ(got.version, 1u);
    EXPECT_EQ(got.client_id, 0x50004u);
    EXPECT_EQ(got.sampling_id, reporter->sampling_id());
    EXPECT_EQ(got.sensor_type, 2u);
    EXPECT_EQ(got.values, expected[n]->values_per_sample);
    ASSERT_EQ(got.samples.size(), expected[n]->sample_count) << n;
    for (uint32_t i = 0; i < expected[n]->sample_count; ++i) {
      const OrvSampleEvent& e = expected[n]->samples[i];
      EXPECT_EQ(got.samples[i].timestamp_ns, e.timestamp_ns) << n << "/" << i;
      EXPECT_EQ(got.samples[i].accuracy, e.accuracy) << n << "/" << i;
      // Compares the bits of the floats: values have to travel unchanged, not merely close.
      EXPECT_EQ(std::memcmp(got.samples[i].values, e.values, 4 * got.values), 0) << n << "/" << i;
    }
  }

  // The format is not checked when the stream starts, only when samples are sent, and nothing
  // reaches the client.
  auto other_format = StartReporter({.report_format = 2});
  ASSERT_TRUE(other_format);
  EXPECT_EQ(other_format->channel()->SendSampleEvents(other_format.get(), &batches[0]), kOrvErrUnsupported);
  EXPECT_EQ(other_format->channel()->SendSampleEvent(other_format.get(), one, 2, 1, 0), kOrvErrUnsupported);
  EXPECT_EQ(recorder.raw().size(), 4u);
}

// A client that asked for a report format that cannot be delivered has every batch fail; the line
// each failure writes goes through the receive path's limit, and every line not written is counted.
TEST_F(SampleEventChannelTest, UndeliverableBatchesCannotFloodTheLog) {
  ASSERT_NE(Start(client_.get(), {.report_format = 2}), 0u);
  test::LogCapture log;
  // The limiter is shared and may have held lines back before, so only the difference counts.
  uint64_t held_before = OrvTransportMgr::rx_log_limiter_.held_back();
  constexpr int kSamples = 200;
  uint64_t t0 = OrvGetCurrentTimeNs();
  ASSERT_TRUE(test::RunOnWorker(sensor_->sampling_worker(), [&] {
    for (int i = 0; i < kSamples; ++i) {
      float v[3] = {1, 2, 3};
      // Taking the sample succeeds even though its delivery fails: one stream's trouble is not
      // passed back to the sensor.
      EXPECT_EQ(sensor_->ProcessSampleEvent(v, 3, t0 + static_cast<uint64_t>(i) * 1'000'000, 3, false), kOrvErrNone);
    }
  }));
  int written = log.Count("Failed to deliver samples of sensor \"fake fifo\" with error 8.");
  uint64_t held = OrvTransportMgr::rx_log_limiter_.held_back() - held_before;
  // At least one line must get through, so that the failure can be noticed, and no more than the
  // burst allows.
  EXPECT_GT(written, 0);
  EXPECT_LE(written, static_cast<int>(OrvTransportMgr::kRxLogBurst));
  // Written and held-back lines together must make up the 200 failures, so none goes missing
  // without being counted.
  EXPECT_EQ(static_cast<uint64_t>(written) + held, static_cast<uint64_t>(kSamples));
}

// Records land in the region's slots in turn, each written whole with a counter of 0 before its
// counter word is written; the region wraps to its first slot.
TEST_F(SampleEventChannelTest, DirectChannelWritesRecordsIntoTheClientsMemory) {
  struct Case {
    uint32_t size;
    std::vector<uint64_t> slots;  // of the records sent, in order
  };
  // Each case sends one record more than the region has slots, so the last one returns to offset 0
  // and overwrites the first.
  const Case cases[] = {{520, {0, 104, 208, 312, 416, 0}}, {300, {0, 104, 0}}};
  for (const Case& c : cases) {
    ClientRegion region(client_.get(), c.size);
    ClientRecorder recorder(client_.get());
    uint32_t handle = RegisterDirect(client_.get(), region.map_id(), c.size);
    ASSERT_NE(handle, 0u);
    auto reporter = StartReporter({.channel_handle = handle, .direct_value = 2.5f, .direct_tag = 77});
    ASSERT_TRUE(reporter);
    OrvSampleEventChannel* channel = reporter->channel();
    ASSERT_NE(dynamic_cast<OrvDirectSampleEventChannel*>(channel), nullptr);
    // No queue to wait on: a direct channel does not pause its sender, and old records are simply
    // overwritten.
    EXPECT_EQ(channel->GetReadyToSendConditionQueue(), nullptr);
    // One batch of two, then single samples; a sample of more than 16 values keeps 16.
    OrvSampleEventBatch batch = MakeBatch(3, 2, 1000);
    ASSERT_EQ(channel->SendSampleEvents(reporter.get(), &batch), kOrvErrNone);
    std::vector<std::vector<float>> sent_values = {{0.5f, 1.5f, 2.5f}, {10.5f, 11.5f, 12.5f}};
    for (size_t n = 2; n < c.slots.size(); ++n) {
      // Record 3 is given 20 values to show the cut to 16; the other single samples have as many
      // values as their index, so they also show records that are only partly filled.
      std::vector<float> values(n == 3 ? 20 : n);
      for (size_t v = 0; v < values.size(); ++v) values[v] = static_cast<float>(n * 100 + v);
      ASSERT_EQ(
          channel->SendSampleEvent(reporter.get(), values.data(), static_cast<int>(values.size()), 1000 * (n + 1), 0),
          kOrvErrNone);
      sent_values.push_back(values);
    }
    // The recorder hears the flushes as they are sent, but the region is filled later on the
    // default worker, and its contents are read below.
    WaitForFlushes();

    std::vector<ClientRecorder::Flush> flushes = recorder.flushes();
    // Two flushes for each record: the whole record and then its counter word, so six records make
    // twelve.
    ASSERT_EQ(flushes.size(), 2 * c.slots.size()) << c.size;
    for (size_t n = 0; n < c.slots.size(); ++n) {
      const ClientRecorder::Flush& whole = flushes[2 * n];
      const ClientRecorder::Flush& counter = flushes[2 * n + 1];
      EXPECT_EQ(whole.map_id, region.map_id());
      EXPECT_EQ(whole.offset, c.slots[n]) << c.size << " record " << n;
      ASSERT_EQ(whole.bytes.size(), 104u);
      EXPECT_EQ(Le32(&whole.bytes[12]), 0u) << "the counter word goes last";
      // The counter sits 12 bytes into the record and is sent alone. A reader that finds the
      // expected counter there knows that the rest of the record is already in place.
      EXPECT_EQ(counter.offset, c.slots[n] + 12) << c.size << " record " << n;
      ASSERT_EQ(counter.bytes.size(), 4u);
      EXPECT_EQ(Le32(counter.bytes.data()), n + 1);
    }
    // Each slot holds the last record written into it.
    for (size_t n = 0; n < c.slots.size(); ++n) {
      // A record whose slot was used again later is skipped. With 520 bytes that is record 0,
      // whose slot then holds record 5.
      bool overwritten = false;
      for (size_t later = n + 1; later < c.slots.size(); ++later) overwritten |= c.slots[later] == c.slots[n];
      if (overwritten) continue;
      OrvDirectSampleRecord r = region.Record(c.slots[n]);
      EXPECT_EQ(r.size, 104u);
      float value;
      // The stream's direct value is stored as raw bits, so it is copied into a float before the
      // comparison.
      std::memcpy(&value, &r.value_bits, sizeof(value));
      EXPECT_EQ(value, 2.5f);
      EXPECT_EQ(r.tag, 77u);
      EXPECT_EQ(r.counter, n + 1);
      EXPECT_EQ(r.timestamp_ns, n < 2 ? 1000 + 1000 * n : 1000 * (n + 1));
      const std::vector<float>& v = sent_values[n];
      for (size_t i = 0; i < kOrvSampleEventMaxValues; ++i) {
        // Values beyond those sent must be 0 even in a reused slot. With 300 bytes, slot 0 first
        // holds three values and then a record of two, and the third must not remain.
        EXPECT_EQ(r.values[i], i < v.size() ? v[i] : 0.0f) << n << "/" << i;
      }
      for (uint8_t b : r.reserved) EXPECT_EQ(b, 0);
    }
    EXPECT_EQ(Unregister(client_.get(), handle), kOrvErrNone);
  }
}

// Samples the sensor takes reach a message channel as compact batches and a direct channel as
// records, each in order.
TEST_F(SampleEventChannelTest, SensorSamplesReachMessageAndDirectChannels) {
  // Room for ten records, while eight are sent, so nothing wraps and record i stays at i * 104.
  ClientRegion region(client_.get(), 1040);
  ClientRecorder recorder(client_.get());
  uint32_t handle = RegisterDirect(client_.get(), region.map_id(), 1040);
  ASSERT_NE(handle, 0u);
  auto msg_stream = StartReporter({});
  // A second stream on the same sensor and client; both must receive each sample.
  auto direct_stream = StartReporter({.channel_handle = handle, .direct_tag = 5});
  ASSERT_TRUE(msg_stream && direct_stream);
  refcount::reffed_ptr<OrvSampleEventFifoEntryPool> pool;
  ASSERT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, 64, 3, &pool), kOrvErrNone);
  // The fifo is given its entry pool on the sampling worker, before any sample is queued.
  ASSERT_TRUE(test::RunOnWorker(sensor_->sampling_worker(), [&] {
    ASSERT_NE(sensor_->sample_fifo(), nullptr);
    EXPECT_EQ(sensor_->sample_fifo()->SetEntryPool(pool.get()), kOrvErrNone);
  }));
  constexpr int kSamples = 8;
  uint64_t t0 = OrvGetCurrentTimeNs();
  for (int i = 0; i < kSamples; ++i) sensor_->Queue(t0 + static_cast<uint64_t>(i) * 1'000'000, static_cast<float>(i));
  OrvResp resp;
  // Asks for the queued samples to be delivered now.
  ASSERT_EQ(Send(sensor_->handle(), kOrvReqTypeFlushSamples, &resp), kOrvErrNone);
  // How the samples are divided into batches is not fixed, so the batches are joined into one
  // list, and only the order and content of the samples count.
  auto msg_samples = [&] {
    std::vector<OrvSampleEvent> all;
    for (const std::vector<uint8_t>& raw : recorder.raw()) {
      CompactBatch b;
      EXPECT_TRUE(DecodeCompactBatch(raw, &b));
      EXPECT_EQ(b.sampling_id, msg_stream->sampling_id());
      all.insert(all.end(), b.samples.begin(), b.samples.end());
    }
    return all;
  };
  // Eight samples on the message channel, and sixteen flushes on the direct one, two for each
  // record.
  ASSERT_TRUE(
      test::WaitUntil([&] { return msg_samples().size() == kSamples && recorder.flushes().size() == 2 * kSamples; }));
  // Counting the flushes shows only that they were sent; this makes sure that they have been
  // written into the region.
  WaitForFlushes();
  std::vector<OrvSampleEvent> got = msg_samples();
  for (int i = 0; i < kSamples; ++i) {
    EXPECT_EQ(got[i].values[0], static_cast<float>(i));
    EXPECT_EQ(got[i].timestamp_ns, t0 + static_cast<uint64_t>(i) * 1'000'000);
    OrvDirectSampleRecord r = region.Record(static_cast<uint64_t>(i) * 104);
    EXPECT_EQ(r.counter, static_cast<uint32_t>(i + 1));
    EXPECT_EQ(r.tag, 5u);
    EXPECT_EQ(r.values[0], static_cast<float>(i));
    EXPECT_EQ(r.timestamp_ns, t0 + static_cast<uint64_t>(i) * 1'000'000);
  }
  EXPECT_EQ(Unregister(client_.get(), handle), kOrvErrNone);
}

// Request 15 refuses a region too small for one record and payloads it cannot read; a client
// unregisters only its own channels, and a handle only once. A channel unregistered while a
// stream uses it removes that stream at its next sample.
TEST_F(SampleEventChannelTest, DirectChannelRegistration) {
  struct Case {
    const char* name;
    bool payload;
    uint32_t size;
    OrvErr result;
    const char* log;
  };
  // The limit is one record: 103 bytes are refused and 104 accepted. A request without a payload
  // fails earlier, when its message is read.
  const Case cases[] = {
      {"no payload", false, 0, kOrvErrMsg, "No ORV message data."},
      {"region under one record", true, 103, kOrvErrInvalidData,
       "A direct sample event channel needs a region of at least 104 bytes, not 103."},
      {"empty region", true, 0, kOrvErrInvalidData,
       "A direct sample event channel needs a region of at least 104 bytes, not 0."},
      {"one record", true, 104, kOrvErrNone, nullptr},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    OrvResp resp;
    OrvErr err;
    if (c.payload) {
      // No map with this id exists on the client; only the size decides here.
      RegisterDirect(client_.get(), 42, c.size, &err);
    } else {
      err = Send(ChannelServer(), kOrvReqTypeRegSampleChannel, &resp);
    }
    EXPECT_EQ(err, c.result) << c.name;
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log), 1) << c.name;
    }
  }

  uint32_t handle = RegisterDirect(client_.get(), 43, 520);
  ASSERT_NE(handle, 0u);
  {
    test::LogCapture log;
    // A client that does not own the channel gets the answer for an unknown handle, and the
    // channel stays registered, as the lookup below shows.
    EXPECT_EQ(Unregister(other_.get(), handle), kOrvErrNotFound);
    EXPECT_EQ(log.Count("Failed to find ORV sample event channel with handle " + std::to_string(handle) + "."), 1);
  }
  refcount::reffed_ptr<OrvSampleEventChannel> found;
  ASSERT_EQ(OrvSampleEventChannelMgr::FindChannel(handle, &found), kOrvErrNone);
  EXPECT_EQ(found->transport(), ServerEnd(client_.get()).get());

  auto reporter = StartReporter({.channel_handle = handle});
  ASSERT_TRUE(reporter);
  // The stream above still uses the channel. Unregistering does not wait for it or refuse, and the
  // handle is invalid from then on.
  EXPECT_EQ(Unregister(client_.get(), handle), kOrvErrNone);
  EXPECT_EQ(Unregister(client_.get(), handle), kOrvErrNotFound);
  EXPECT_EQ(Unregister(client_.get(), 0), kOrvErrNotFound);
  {
    test::LogCapture log;
    const float v[] = {1, 2, 3};
    // `found` keeps the object alive, but its map is gone. Unlike a local channel, which drops
    // samples quietly, a direct one reports an error.
    EXPECT_EQ(found->SendSampleEvent(reporter.get(), v, 3, 5, 0), kOrvErrInvalidData);
    EXPECT_EQ(log.Count("ORV Direct Channel shmem map is null"), 1);
  }
  ASSERT_TRUE(test::WaitUntil([&] {
    // Starts as true, so a lookup that did not run counts as still listed and the wait goes on.
    bool listed = true;
    EXPECT_TRUE(test::RunOnWorker(sensor_->request_worker().get(),
                                  [&] { listed = sensor_->FindReporter(reporter->sampling_id()) != nullptr; }));
    return !listed;
  }));
}

// A direct channel is made only from request 15.
TEST_F(SampleEventChannelTest, DirectChannelNeedsARegistrationRequest) {
  // A start request stands in for the wrong kind: the channel goes by the request's type and
  // refuses before it has a map.
  OrvReq local;
  local.SetReqType(kOrvReqTypeStartSampling);
  refcount::reffed_ptr<OrvServerReq> req;
  ASSERT_EQ(OrvServerReq::Create(&local, &req), kOrvErrNone);
  auto channel = OrvMakeReffed<OrvDirectSampleEventChannel>(kOrvHeapMain);
  test::LogCapture log;
  EXPECT_EQ(channel->Init(req.get()), kOrvErrUnsupported);
  EXPECT_EQ(log.Count("Cannot initialize a ORV direct sample event channel from a ORV request of type 8."), 1);
}

// Without memory nothing is registered and no row is left behind.
TEST_F(SampleEventChannelTest, AllocationFailuresLeaveNoChannel) {
  refcount::reffed_ptr<OrvTransportServer> server = ServerEnd(client_.get());
  refcount::reffed_ptr<OrvLocalSampleEventChannel> local;
  // Run after the failures below: the caller's pointer must stay empty, and no statistics row may
  // be left from a half-made channel.
  auto nothing_left = [&] {
    EXPECT_FALSE(local);
    OrvLocalSampleEventChannelStat stat{};
    EXPECT_EQ(test::ReadRow(OrvLocalSampleEventChannelStat::kStatName, 0, &stat, sizeof(stat)), kOrvErrNotFound);
  };
  // Each pair names the allocation that fails and the line it must log. The channel object and its
  // ready-to-send queue fail at different points, and both must be cleaned up alike.
  test::ExpectAllocFailures(
      {{0, "Failed to create a ORV local sample event channel."},
       {2, "Failed to create ready-to-send condition queue, err = 6"}},
      [&] { return OrvSampleEventChannelMgr::CreateLocalChannel(server.get(), nullptr, &local, "x"); }, nothing_left);

  // The request is built by hand because RegisterChannel is called directly, so that the failing
  // allocations are those of the manager and not those of the transport.
  OrvFbb<OrvMsgRegSampleChannelReqBuilder> payload;
  payload.Table()->add_map_id(1);
  payload.Table()->add_map_size(104);
  OrvReq local_req;
  local_req.SetReqType(kOrvReqTypeRegSampleChannel);
  ASSERT_EQ(local_req.SetPayload(&payload), kOrvErrNone);
  refcount::reffed_ptr<OrvServerReq> req;
  ASSERT_EQ(OrvServerReq::Create(&local_req, &req), kOrvErrNone);
  refcount::reffed_ptr<OrvSampleEventChannel> direct;
  test::ExpectAllocFailures(
      {{0, "Failed to create a ORV sample event channel."}, {1, "Failed to create a ORV server shared memory map."}},
      [&] { return OrvSampleEventChannelMgr::RegisterChannel(req.get(), &direct); }, [&] { EXPECT_FALSE(direct); });

  OrvFbb<OrvMsgStartSamplingReqBuilder> start;
  // No channel handle is added, so GetChannel has to create a message channel, which is the
  // allocation meant to fail.
  start.Table()->add_period_ns(1);
  OrvReq local_start;
  local_start.SetReqType(kOrvReqTypeStartSampling);
  ASSERT_EQ(local_start.SetPayload(&start), kOrvErrNone);
  ASSERT_EQ(OrvServerReq::Create(&local_start, &req), kOrvErrNone);
  refcount::reffed_ptr<OrvSampleEventChannel> msg_channel;
  test::ExpectAllocFailures(
      {{0, "Failed to create a ORV sample event channel."}},
      [&] { return OrvSampleEventChannelMgr::GetChannel(req.get(), &msg_channel); },
      [&] { EXPECT_FALSE(msg_channel); });
}

// Shutting the manager down unregisters every channel.
TEST_F(SampleEventChannelTest, ManagerShutdownUnregistersEveryChannel) {
  refcount::reffed_ptr<OrvLocalSampleEventChannel> local;
  ASSERT_EQ(OrvSampleEventChannelMgr::CreateLocalChannel(ServerEnd(client_.get()).get(), nullptr, &local, "x"),
            kOrvErrNone);
  // Must stay empty to the end: a call recorded here would mean that the channel still reached its
  // callback after the shutdown.
  CallbackLog log;
  local->SetCallback(&CallbackLog::Callback, &log);
  uint32_t direct = RegisterDirect(client_.get(), 44, 208);
  ASSERT_NE(direct, 0u);
  auto reporter = StartReporter({.channel_handle = local->handle()});
  ASSERT_TRUE(reporter);
  // Called while a stream is still using the local channel, and with a direct channel registered
  // beside it.
  OrvSampleEventChannelMgr::Deinit();
  refcount::reffed_ptr<OrvSampleEventChannel> found;
  EXPECT_EQ(OrvSampleEventChannelMgr::FindChannel(local->handle(), &found), kOrvErrNotFound);
  EXPECT_EQ(OrvSampleEventChannelMgr::FindChannel(direct, &found), kOrvErrNotFound);
  OrvSampleEventBatch batch = MakeBatch(3, 1, 1);
  // The test's reference outlives the manager's, and sending on the channel is still allowed: the
  // batch is dropped without an error.
  EXPECT_EQ(local->SendSampleEvents(reporter.get(), &batch), kOrvErrNone);
  EXPECT_EQ(log.size(), 0u);
  // Brings the manager back up, so that the fixture's TearDown finds it running, as after the
  // other tests.
  ASSERT_EQ(OrvSampleEventChannelMgr::Init(), kOrvErrNone);
}

}  // namespace
}  // namespace orv
