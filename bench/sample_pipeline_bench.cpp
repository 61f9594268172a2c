// Samples from a sensor through arbitration's configuration, the sample FIFO, a reporter and a
// local channel to an in-process client's callback, against a memcpy of the same sample bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/support/orv_bench_times.h"
#include "core/orv_startup_mgr.h"
#include "host/init.h"
#include "msg/orv_loopback_transport.h"
#include "registry/orv_registry_script.h"
#include "sensor/orv_sample_event_channel.h"
#include "sensor/orv_sample_event_channel_mgr.h"
#include "sensor/orv_sample_event_fifo.h"
#include "sensor/orv_sensor_mgr.h"
#include "tests/sensor/orv_fake_sensors.h"

namespace {

constexpr int kSamplesPerIteration = 64;

std::atomic<uint64_t> g_received{0};

void Received(void*, orv::OrvLocalSampleEventChannel::CallbackData const& data) {
  g_received.fetch_add(data.batch->sample_count, std::memory_order_release);
}

struct Pipeline {
  refcount::reffed_ptr<orv::OrvTransportClient> client;
  refcount::reffed_ptr<orv::test::OrvFakeFifoSensor> sensor;
  refcount::reffed_ptr<orv::OrvThreadWorker> worker;
  refcount::reffed_ptr<orv::OrvLocalSampleEventChannel> channel;
  // The shipped system has no entry pools, so a FIFO holds one sample; a pool lets the FIFO hold
  // an iteration's samples while the client catches up.
  refcount::reffed_ptr<orv::OrvSampleEventFifoEntryPool> pool;
  std::atomic<bool> pool_set{false};
  std::atomic<bool> pool_ok{false};
  uint64_t next_ts = 0;

  bool Up() {
    if (orv::OrvLoopbackTransportClient::Create(&client, orv::kOrvHeapMain) != orv::kOrvErrNone ||
        client->Connect() != orv::kOrvErrNone ||
        orv::OrvWorkMgr::inst_->CreateThreadWorker("bench client", orv::kOrvHeapMain, nullptr, &worker) !=
            orv::kOrvErrNone) {
      return false;
    }
    sensor.reset(new orv::test::OrvFakeFifoSensor(), refcount::kAdoptRef);
    if (sensor->Init(nullptr) != orv::kOrvErrNone ||
        orv::OrvSensorMgr::inst_->AddSensor(sensor.get()) != orv::kOrvErrNone) {
      return false;
    }
    auto server = static_cast<orv::OrvLoopbackTransportClient*>(client.get())->ServerEnd();
    if (orv::OrvSampleEventChannelMgr::CreateLocalChannel(server.get(), worker.get(), &channel, "bench") !=
        orv::kOrvErrNone) {
      return false;
    }
    channel->SetCallback(&Received, nullptr);
    orv::OrvFbb<orv::OrvMsgStartSamplingReqBuilder> payload;
    payload.Table()->add_reporting_mode(orv::kOrvSensorReportingModeContinuous);
    payload.Table()->add_period_ns(5'000'000);
    payload.Table()->add_channel_handle(channel->handle());
    orv::OrvReq req;
    req.SetReqType(orv::kOrvReqTypeStartSampling);
    req.SetHandle(sensor->handle());
    orv::OrvResp resp;
    if (req.SetPayload(&payload) != orv::kOrvErrNone ||
        client->SendSyncRequest(&req, &resp, 10'000'000'000) != orv::kOrvErrNone ||
        orv::OrvSampleEventFifoEntryPool::Create(orv::kOrvHeapMain, 4 * kSamplesPerIteration, 3, &pool) !=
            orv::kOrvErrNone ||
        sensor->sampling_worker()->Enqueue(&SetPool, this) != orv::kOrvErrNone) {
      return false;
    }
    while (!pool_set.load()) {
    }
    // A client sees only samples taken after its request took effect.
    next_ts = orv::OrvGetCurrentTimeNs();
    return pool_ok.load();
  }
  static void SetPool(void* ctx) {
    auto* p = static_cast<Pipeline*>(ctx);
    p->pool_ok.store(p->sensor->sample_fifo() != nullptr &&
                     p->sensor->sample_fifo()->SetEntryPool(p->pool.get()) == orv::kOrvErrNone);
    p->pool_set.store(true);
  }
  void Down() {
    if (channel) orv::OrvSampleEventChannelMgr::UnregisterChannel(channel.get());
    if (sensor) sensor->Deinit();
    sensor = nullptr;
    if (worker) worker->Stop();
    if (client) client->Disconnect();
  }
};

Pipeline* g_pipeline = nullptr;

// On the sampling worker: one iteration's samples, as a driver delivers them.
void DeliverSamples(void* ctx) {
  auto* p = static_cast<Pipeline*>(ctx);
  for (int i = 0; i < kSamplesPerIteration; i++) {
    float v[3] = {1, 2, 3};
    (void)p->sensor->ProcessSampleEvent(v, 3, p->next_ts++, 3, false);
  }
}

void BM_SamplesThroughThePipeline(benchmark::State& state) {
  Pipeline& p = *g_pipeline;
  uint64_t expected = g_received.load();
  for (auto _ : state) {
    bool ok = p.sensor->sampling_worker()->Enqueue(&DeliverSamples, &p) == orv::kOrvErrNone;
    expected += kSamplesPerIteration;
    // A lost sample would stall the run: give up after a generous wait.
    uint64_t deadline = orv::OrvGetCurrentTimeNs() + 10'000'000'000;
    while (ok && g_received.load(std::memory_order_acquire) < expected) {
      ok = orv::OrvGetCurrentTimeNs() < deadline;
    }
    if (!ok) {
      state.SkipWithError("the samples did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSamplesPerIteration);
}
BENCHMARK(BM_SamplesThroughThePipeline)->UseRealTime();

void BM_MemcpyOfTheSampleBytes(benchmark::State& state) {
  std::vector<orv::OrvSampleEvent> src(kSamplesPerIteration);
  std::vector<orv::OrvSampleEvent> dst(kSamplesPerIteration);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(orv::OrvSampleEvent));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSamplesPerIteration);
}
BENCHMARK(BM_MemcpyOfTheSampleBytes)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // The pipeline is built once start-up has run to its end, as a client finds the framework.
  refcount::reffed_ptr<orv::OrvPrecondition> ready;
  if (OrvInit() != orv::kOrvErrNone ||
      orv::OrvRegistryScriptParser::ParseRegScript("+/\nloaded=1\n", 0, 0) != orv::kOrvErrNone ||
      !(ready = orv::OrvStartupMgr::GetPrecondition(orv::OrvStartupMgr::kOrvReady)) ||
      ready->Wait(10'000'000'000) != orv::kOrvErrNone) {
    std::fprintf(stderr, "Failed to start the library.\n");
    OrvDeinit();
    return 1;
  }
  Pipeline pipeline;
  g_pipeline = &pipeline;
  if (!pipeline.Up()) {
    std::fprintf(stderr, "Failed to set up the sensor pipeline.\n");
    pipeline.Down();
    OrvDeinit();
    return 1;
  }
  orv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double pipeline_ns = reporter.Time("BM_SamplesThroughThePipeline/real_time");
  double memcpy_ns = reporter.Time("BM_MemcpyOfTheSampleBytes/real_time");
  if (pipeline_ns > 0 && memcpy_ns > 0) {
    std::printf("%d samples: pipeline %.0f samples/s, memcpy %.0f samples/s, pipeline/memcpy time ratio %.1f\n",
                kSamplesPerIteration, kSamplesPerIteration * 1e9 / pipeline_ns, kSamplesPerIteration * 1e9 / memcpy_ns,
                pipeline_ns / memcpy_ns);
  }
  pipeline.Down();
  OrvDeinit();
  benchmark::Shutdown();
  return 0;
}
