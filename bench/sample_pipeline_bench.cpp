// Samples from a FIFO sensor's driver through the sample FIFO, a reporter and a channel to a
// client, against the floor of moving the same bytes:
// - an in-process client on a local channel, burst by burst (each drain of the hardware FIFO waits
//   for its samples to reach the client's callback) and as a stream (drains follow each other
//   while earlier ones are still on their way), against a memcpy of the same sample records;
// - a remote client over the stand-in channels (compact sample batches on a message channel, the
//   simulated co-processor's end writing them), against a bare SOCK_SEQPACKET send of the same
//   batches between two threads.
// Samples that do not arrive fail the run: the program exits non-zero.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/orv_bench_dir.h"
#include "bench/support/orv_bench_times.h"
#include "core/orv_startup_mgr.h"
#include "host/init.h"
#include "msg/orv_compact_sample_batch.h"
#include "msg/orv_kfe_transport_client.h"
#include "msg/orv_loopback_transport.h"
#include "msg/orv_transport_msg_event.h"
#include "registry/orv_registry_script.h"
#include "sensor/orv_sample_event_channel.h"
#include "sensor/orv_sample_event_channel_mgr.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sensor/orv_sensor_mgr.h"
#include "sim/orv_sim_channel_peer.h"
#include "tests/sensor/orv_fake_sensors.h"

namespace {

constexpr int kSamplesPerBurst = 64;
constexpr uint32_t kValues = 3;
// A stream keeps at most this many bursts on their way.
constexpr int kStreamWindow = 4;
// Generous: a sample that does not arrive within it has been lost or stranded.
constexpr uint64_t kArrivalTimeoutNs = 10'000'000'000;
// Long enough, also in the brief runs of CI, for thousands of bursts: a sample stranded on the
// way shows as a stall.
constexpr double kBurstMinTime = 0.5;

std::atomic<bool> g_failed{false};

bool Fail(benchmark::State& state, const char* why) {
  g_failed.store(true);
  state.SkipWithError(why);
  return false;
}

// Waits until `*counter` reaches `target`.
bool WaitFor(const std::atomic<uint64_t>& counter, uint64_t target) {
  uint64_t deadline = orv::OrvGetCurrentTimeNs() + kArrivalTimeoutNs;
  while (counter.load(std::memory_order_acquire) < target) {
    if (orv::OrvGetCurrentTimeNs() >= deadline) {
      return false;
    }
  }
  return true;
}

// A FIFO sensor whose driver hands over one drain of its hardware FIFO per burst, on the sampling
// worker, the way a FIFO driver does.
struct Source {
  refcount::reffed_ptr<orv::test::OrvFakeFifoSensor> sensor;
  uint64_t next_ts = 0;
  // Samples handed to the driver so far.
  uint64_t sent = 0;

  bool Up() {
    sensor.reset(new orv::test::OrvFakeFifoSensor(kValues), refcount::kAdoptRef);
    return sensor->Init(nullptr) == orv::kOrvErrNone && orv::OrvSensorMgr::inst_->AddSensor(sensor.get()) == orv::kOrvErrNone;
  }
  void Down() {
    if (sensor) sensor->Deinit();
    sensor = nullptr;
  }
  // A continuous stream without latency at 5 ms, over `client`'s transport (channel 0: a message
  // channel) or a registered channel.
  bool Start(orv::OrvTransportClient* client, uint32_t channel) {
    orv::OrvFbb<orv::OrvMsgStartSamplingReqBuilder> payload;
    payload.Table()->add_reporting_mode(orv::kOrvSensorReportingModeContinuous);
    payload.Table()->add_period_ns(5'000'000);
    payload.Table()->add_channel_handle(channel);
    orv::OrvReq req;
    req.SetReqType(orv::kOrvReqTypeStartSampling);
    req.SetHandle(sensor->handle());
    orv::OrvResp resp;
    if (req.SetPayload(&payload) != orv::kOrvErrNone ||
        client->SendSyncRequest(&req, &resp, kArrivalTimeoutNs) != orv::kOrvErrNone || resp.Err() != orv::kOrvErrNone) {
      return false;
    }
    // A client sees only samples taken after its request took effect.
    next_ts = orv::OrvGetCurrentTimeNs();
    return true;
  }
  // The samples its FIFO dropped, full: none while the bursts on their way fit in it. Read on
  // the sampling worker.
  uint64_t Dropped() {
    struct Read {
      Source* source;
      std::atomic<bool> done{false};
      uint64_t dropped = 0;
    } read{this};
    if (sensor->sampling_worker()->Enqueue(
            [](void* ctx) {
              auto* r = static_cast<Read*>(ctx);
              r->dropped = r->source->sensor->sample_fifo() ? r->source->sensor->sample_fifo()->dropped() : 0;
              r->done.store(true, std::memory_order_release);
            },
            &read) != orv::kOrvErrNone) {
      return UINT64_MAX;
    }
    while (!read.done.load(std::memory_order_acquire)) {
    }
    return read.dropped;
  }
  static void Drain(void* ctx) {
    auto* s = static_cast<Source*>(ctx);
    s->sensor->StartBatch();
    for (int i = 0; i < kSamplesPerBurst; i++) {
      float v[kValues] = {1, 2, 3};
      (void)s->sensor->ProcessSampleEvent(v, kValues, s->next_ts++, 3, false);
    }
    s->sensor->EndBatch();
  }
  bool PostBurst() {
    sent += kSamplesPerBurst;
    return sensor->sampling_worker()->Enqueue(&Drain, this) == orv::kOrvErrNone;
  }
};

// Bursts through `source` to a client that counts into `received`: each burst waits for its
// samples (`window` 1), or up to `window` bursts are on their way at once.
void RunBursts(benchmark::State& state, Source* source, const std::atomic<uint64_t>& received, int window) {
  for (auto _ : state) {
    if (!source->PostBurst()) {
      Fail(state, "the samples could not be handed to the driver");
      break;
    }
    uint64_t behind = static_cast<uint64_t>(window - 1) * kSamplesPerBurst;
    if (!WaitFor(received, source->sent > behind ? source->sent - behind : 0)) {
      Fail(state, "the samples did not arrive");
      break;
    }
  }
  if (!g_failed.load() && !WaitFor(received, source->sent)) {
    Fail(state, "the samples did not arrive");
  }
  state.SetItemsProcessed(state.iterations() * kSamplesPerBurst);
}

// --- an in-process client on a local channel ---

std::atomic<uint64_t> g_local_received{0};

void LocalReceived(void*, orv::OrvLocalSampleEventChannel::CallbackData const& data) {
  g_local_received.fetch_add(data.batch->sample_count, std::memory_order_release);
}

struct LocalPipeline {
  Source source;
  refcount::reffed_ptr<orv::OrvTransportClient> client;
  refcount::reffed_ptr<orv::OrvThreadWorker> worker;
  refcount::reffed_ptr<orv::OrvLocalSampleEventChannel> channel;

  bool Up() {
    if (orv::OrvLoopbackTransportClient::Create(&client, orv::kOrvHeapMain) != orv::kOrvErrNone ||
        client->Connect() != orv::kOrvErrNone ||
        orv::OrvWorkMgr::inst_->CreateThreadWorker("bench client", orv::kOrvHeapMain, nullptr, &worker) !=
            orv::kOrvErrNone ||
        !source.Up()) {
      return false;
    }
    auto server = static_cast<orv::OrvLoopbackTransportClient*>(client.get())->ServerEnd();
    if (orv::OrvSampleEventChannelMgr::CreateLocalChannel(server.get(), worker.get(), &channel, "bench") !=
        orv::kOrvErrNone) {
      return false;
    }
    channel->SetCallback(&LocalReceived, nullptr);
    return source.Start(client.get(), channel->handle());
  }
  void Down() {
    if (channel) orv::OrvSampleEventChannelMgr::UnregisterChannel(channel.get());
    source.Down();
    if (worker) worker->Stop();
    if (client) client->Disconnect();
  }
};

LocalPipeline* g_local = nullptr;

void BM_SampleBurstsToALocalClient(benchmark::State& state) { RunBursts(state, &g_local->source, g_local_received, 1); }
BENCHMARK(BM_SampleBurstsToALocalClient)->UseRealTime()->MinTime(kBurstMinTime);

void BM_SampleStreamToALocalClient(benchmark::State& state) {
  RunBursts(state, &g_local->source, g_local_received, kStreamWindow);
}
BENCHMARK(BM_SampleStreamToALocalClient)->UseRealTime();

void BM_MemcpyOfTheSampleBytes(benchmark::State& state) {
  std::vector<orv::OrvSampleEvent> src(kSamplesPerBurst);
  std::vector<orv::OrvSampleEvent> dst(kSamplesPerBurst);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(orv::OrvSampleEvent));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamplesPerBurst);
}
BENCHMARK(BM_MemcpyOfTheSampleBytes)->UseRealTime();

// --- a remote client over the stand-in channels ---

std::atomic<uint64_t> g_remote_received{0};

// The sample count of a compact sample batch.
uint32_t BatchCount(const uint8_t* data, size_t size) {
  if (data == nullptr || size < orv::OrvCompactSampleBatchMsg::kHeaderSize) {
    return 0;
  }
  uint32_t word;
  std::memcpy(&word, data + 12, sizeof(word));
  return (word >> orv::OrvCompactSampleBatchMsg::kCountShift) & orv::OrvCompactSampleBatchMsg::kCountMask;
}

// On the client's reader thread.
void RemoteReceived(void*, orv::OrvEvent* event) {
  auto* msg = static_cast<orv::OrvTransportMsgEvent*>(event);
  if (msg->event() == nullptr) {
    g_remote_received.fetch_add(BatchCount(msg->data(), msg->size()), std::memory_order_release);
  }
}

struct RemotePipeline {
  Source source;
  refcount::reffed_ptr<orv::OrvSimChannelPeer> peer;
  refcount::reffed_ptr<orv::OrvTransportClient> client;
  orv::OrvEventListener* listener = nullptr;

  bool Up(const char* dir) {
    orv::OrvTransportClient::TransportClientParams params{"orv_bench", "orv_bench.non_wake_up", 1};
    if (orv::KfeTransportClient::SetDeviceDir(dir) != orv::kOrvErrNone ||
        orv::OrvSimChannelPeer::Create(dir, "orv_bench", &peer) != orv::kOrvErrNone ||
        orv::OrvTransportClient::Create(&client, params) != orv::kOrvErrNone || client->Connect() != orv::kOrvErrNone ||
        client->msg_received_event_type()->AddListener(nullptr, &RemoteReceived, nullptr, &listener) !=
            orv::kOrvErrNone ||
        !source.Up()) {
      return false;
    }
    return source.Start(client.get(), 0);
  }
  void Down() {
    if (listener != nullptr) client->msg_received_event_type()->RemoveListener(listener);
    if (client) client->Disconnect();
    source.Down();
    client = nullptr;
    peer = nullptr;
  }
};

RemotePipeline* g_remote = nullptr;

void BM_SampleBurstsToARemoteClient(benchmark::State& state) {
  RunBursts(state, &g_remote->source, g_remote_received, 1);
}
BENCHMARK(BM_SampleBurstsToARemoteClient)->UseRealTime()->MinTime(kBurstMinTime);

// The same bursts as compact sample batches of the most samples a batch takes, written on one end
// of a SOCK_SEQPACKET pair and read on the other by a second thread.
void BM_RawSeqpacketSendOfTheBatches(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> messages;
  for (int left = kSamplesPerBurst; left > 0; left -= orv::kOrvSampleEventBatchMaxSamples) {
    uint32_t count = left < static_cast<int>(orv::kOrvSampleEventBatchMaxSamples)
                         ? static_cast<uint32_t>(left)
                         : orv::kOrvSampleEventBatchMaxSamples;
    orv::OrvSampleEventBatch batch{};
    batch.values_per_sample = kValues;
    batch.sample_count = count;
    std::vector<uint8_t> data(orv::OrvCompactSampleBatchMsg::Size(kValues, count));
    orv::OrvTxMsg msg;
    msg.SetType(orv::kOrvMsgTypeRaw);
    if (orv::OrvCompactSampleBatchMsg::Write(batch, 2, 0, 1, nullptr, data.data(), data.size()) != orv::kOrvErrNone ||
        msg.SetData(data.data(), data.size()) != orv::kOrvErrNone) {
      Fail(state, "building the batches failed");
      return;
    }
    orv::MsgDesc desc = msg.GetDesc();
    messages.emplace_back(desc.data, desc.data + desc.size);
  }
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    Fail(state, "socketpair failed");
    return;
  }
  std::atomic<uint64_t> received{0};
  std::thread reader([&received, fd = fds[1], per_burst = messages.size()] {
    uint8_t buf[2048];
    for (uint64_t n = 0;; n++) {
      if (read(fd, buf, sizeof(buf)) <= 0) {
        return;
      }
      if ((n + 1) % per_burst == 0) {
        received.fetch_add(kSamplesPerBurst, std::memory_order_release);
      }
    }
  });
  uint64_t sent = 0;
  for (auto _ : state) {
    bool ok = true;
    for (const std::vector<uint8_t>& m : messages) {
      ok = ok && write(fds[0], m.data(), m.size()) == static_cast<ssize_t>(m.size());
    }
    sent += kSamplesPerBurst;
    if (!ok || !WaitFor(received, sent)) {
      Fail(state, "the raw send failed");
      break;
    }
  }
  shutdown(fds[0], SHUT_RDWR);
  reader.join();
  close(fds[0]);
  close(fds[1]);
  state.SetItemsProcessed(state.iterations() * kSamplesPerBurst);
}
BENCHMARK(BM_RawSeqpacketSendOfTheBatches)->UseRealTime();

void PrintRates(const orv::bench::TimesReporter& reporter) {
  double bursts_ns = reporter.Time("BM_SampleBurstsToALocalClient/min_time:0.500/real_time");
  double stream_ns = reporter.Time("BM_SampleStreamToALocalClient/real_time");
  double memcpy_ns = reporter.Time("BM_MemcpyOfTheSampleBytes/real_time");
  double remote_ns = reporter.Time("BM_SampleBurstsToARemoteClient/min_time:0.500/real_time");
  double raw_ns = reporter.Time("BM_RawSeqpacketSendOfTheBatches/real_time");
  auto rate = [](double ns) { return kSamplesPerBurst * 1e9 / ns; };
  if (bursts_ns > 0 && memcpy_ns > 0) {
    std::printf("local client, bursts of %d samples: pipeline %.0f samples/s, memcpy %.0f samples/s, "
                "pipeline/memcpy time ratio %.1f\n",
                kSamplesPerBurst, rate(bursts_ns), rate(memcpy_ns), bursts_ns / memcpy_ns);
  }
  if (stream_ns > 0 && memcpy_ns > 0) {
    std::printf("local client, stream: pipeline %.0f samples/s, pipeline/memcpy time ratio %.1f\n", rate(stream_ns),
                stream_ns / memcpy_ns);
  }
  if (remote_ns > 0 && raw_ns > 0) {
    std::printf("remote client, bursts of %d samples: pipeline %.0f samples/s, raw SOCK_SEQPACKET %.0f samples/s, "
                "pipeline/raw time ratio %.1f\n",
                kSamplesPerBurst, rate(remote_ns), rate(raw_ns), remote_ns / raw_ns);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  orv::bench::BenchDir dir;
  if (dir.path().empty()) {
    std::fprintf(stderr, "Failed to make a temp directory.\n");
    return 1;
  }
  // The pipelines are built once start-up has run to its end, as a client finds the framework.
  refcount::reffed_ptr<orv::OrvPrecondition> ready;
  if (OrvInit() != orv::kOrvErrNone ||
      orv::OrvRegistryScriptParser::ParseRegScript("+/\nloaded=1\n", 0, 0) != orv::kOrvErrNone ||
      !(ready = orv::OrvStartupMgr::GetPrecondition(orv::OrvStartupMgr::kOrvReady)) ||
      ready->Wait(10'000'000'000) != orv::kOrvErrNone) {
    std::fprintf(stderr, "Failed to start the library.\n");
    OrvDeinit();
    return 1;
  }
  LocalPipeline local;
  RemotePipeline remote;
  g_local = &local;
  g_remote = &remote;
  int rc = 0;
  if (!local.Up() || !remote.Up(dir.path().c_str())) {
    std::fprintf(stderr, "Failed to set up the sample pipelines.\n");
    rc = 1;
  } else {
    orv::bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintRates(reporter);
    if (g_failed.load()) {
      std::fprintf(stderr, "Samples did not arrive.\n");
      rc = 1;
    }
    for (Source* source : {&local.source, &remote.source}) {
      uint64_t dropped = source->Dropped();
      if (dropped != 0) {
        std::fprintf(stderr, "A sample FIFO dropped %llu samples.\n", static_cast<unsigned long long>(dropped));
        rc = 1;
      }
    }
  }
  remote.Down();
  local.Down();
  OrvDeinit();
  benchmark::Shutdown();
  return rc;
}
