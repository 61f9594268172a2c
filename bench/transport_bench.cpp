// Synchronous request round trip over the shared loopback client, to a server with its own worker
// thread (two thread hand-offs per request, like the floor it is compared with) and to an inline
// server, against a bare two-thread semaphore ping-pong measured in the same run. Prints the
// round trips and their ratios to the ping-pong at the end.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/orv_mutex.h"
#include "core/orv_worker.h"
#include "msg/orv_server.h"
#include "tests/support/orv_msg_managers.h"

namespace {

using orv::OrvErr;

double g_worker_ns = 0;
double g_inline_ns = 0;
double g_ping_pong_ns = 0;

double NsPerOp(std::chrono::steady_clock::time_point start, int64_t ops) {
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ops > 0 ? ns / static_cast<double>(ops) : 0;
}

refcount::reffed_ptr<orv::OrvServer> g_worker_server;
refcount::reffed_ptr<orv::OrvServer> g_inline_server;
refcount::reffed_ptr<orv::OrvThreadWorker> g_server_worker;

void RoundTrip(benchmark::State& state, orv::OrvServer* server, double* out) {
  orv::OrvTransportClient* client = orv::OrvSharedLoopbackTransportClient::transport_client_.get();
  const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    orv::OrvFbb<orv::OrvMsgEchoReqBuilder> payload;
    auto vec = payload.Fbb().CreateVector(bytes, sizeof(bytes));
    payload.Table()->add_data(vec);
    orv::OrvReq req;
    req.SetReqType(orv::kOrvReqTypeEcho);
    req.SetHandle(server->handle());
    orv::OrvResp resp;
    OrvErr err = req.SetPayload(&payload);
    if (err == orv::kOrvErrNone) {
      err = client->SendSyncRequest(&req, &resp, orv::OrvTransportClient::kSyncRequestTimeoutNs);
    }
    if (err != orv::kOrvErrNone) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(resp.Header());
  }
  *out = NsPerOp(start, state.iterations());
}

void BM_SyncRequestServerWorker(benchmark::State& state) { RoundTrip(state, g_worker_server.get(), &g_worker_ns); }
BENCHMARK(BM_SyncRequestServerWorker)->UseRealTime();

void BM_SyncRequestInlineServer(benchmark::State& state) { RoundTrip(state, g_inline_server.get(), &g_inline_ns); }
BENCHMARK(BM_SyncRequestInlineServer)->UseRealTime();

// One ping and its pong between the benchmark thread and a peer thread, per iteration.
void BM_SemaphorePingPong(benchmark::State& state) {
  orv::OrvSemaphore ping;
  orv::OrvSemaphore pong;
  if (ping.Init(0) != orv::kOrvErrNone || pong.Init(0) != orv::kOrvErrNone) {
    state.SkipWithError("set-up failed");
    return;
  }
  // The ping-pong drops the results of posts and waits: the semaphore logs its own failure, and
  // a check would add to the floor being measured.
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    for (;;) {
      (void)ping.Wait();
      if (stop.load()) {
        return;
      }
      (void)pong.Post();
    }
  });
  // The policy the framework asks for its own threads, as the server's worker has.
  sched_param param{};
  param.sched_priority = 10;
  pthread_setschedparam(peer.native_handle(), SCHED_FIFO, &param);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    (void)ping.Post();
    (void)pong.Wait();
  }
  g_ping_pong_ns = NsPerOp(start, state.iterations());
  stop.store(true);
  (void)ping.Post();
  peer.join();
}
BENCHMARK(BM_SemaphorePingPong)->UseRealTime();

OrvErr Start() {
  OrvErr err = orv::test::StartMsgManagers();
  if (err == orv::kOrvErrNone) {
    err = orv::OrvWorkMgr::inst_->CreateThreadWorker("EchoServer", orv::kOrvHeapMain, nullptr, &g_server_worker);
  }
  if (err == orv::kOrvErrNone) {
    g_worker_server.reset(new orv::OrvServer(nullptr), refcount::kAdoptRef);
    g_worker_server->SetWorker(g_server_worker.get());
    err = orv::OrvServerMgr::AddServer(g_worker_server.get());
  }
  if (err == orv::kOrvErrNone) {
    g_inline_server.reset(new orv::OrvServer(nullptr), refcount::kAdoptRef);
    g_inline_server->SetWorker(nullptr);
    err = orv::OrvServerMgr::AddServer(g_inline_server.get());
  }
  return err;
}

void Stop() {
  for (auto* server : {&g_worker_server, &g_inline_server}) {
    if (*server) {
      orv::OrvServerMgr::RemoveServer(server->get());
      *server = nullptr;
    }
  }
  if (g_server_worker) {
    g_server_worker->Stop();
    g_server_worker = nullptr;
  }
  orv::test::StopMsgManagers();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  OrvErr err = Start();
  if (err != orv::kOrvErrNone) {
    std::fprintf(stderr, "Failed to start the messaging managers: %u.\n", err);
    Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Stop();
  if (g_ping_pong_ns > 0) {
    if (g_worker_ns > 0) {
      std::printf(
          "sync request round trip, server on its own worker: %.0f ns; semaphore ping-pong: %.0f ns; "
          "ratio %.2f\n",
          g_worker_ns, g_ping_pong_ns, g_worker_ns / g_ping_pong_ns);
    }
    if (g_inline_ns > 0) {
      std::printf("sync request round trip, inline server: %.0f ns; ratio to the ping-pong %.2f\n", g_inline_ns,
                  g_inline_ns / g_ping_pong_ns);
    }
  }
  return 0;
}
