// A request round trip over the stand-in channels, through the framework's channel client and
// the simulated co-processor's transport server and server manager (the echo server on the
// server manager's worker, or inline), against a bare SOCK_SEQPACKET ping-pong of the same
// envelope bytes between two threads.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/orv_bench_dir.h"
#include "bench/support/orv_bench_times.h"
#include "msg/orv_kfe_transport_client.h"
#include "msg/orv_server.h"
#include "sim/orv_sim_channel_peer.h"
#include "tests/support/orv_msg_managers.h"

namespace {

// Measures what an echo request costs through the messaging framework against the plainest
// exchange of the same bytes. main makes a directory, starts the messaging managers, runs the
// benchmarks through a reporter and prints ratios from the times it kept. BuildEcho makes the
// request for both sides, so their envelopes carry the same payload. g_dir has to be set before
// the benchmarks run, as the peer and the client both work in it, and g_envelope_size carries the
// size back to the summary.
constexpr size_t kPayload = 64;
constexpr orv::OrvUuid kEchoUuid = orv::OrvUuidFromHex("0123456789abcdef0123456789abcdef");

// The vector is finished before the table's field refers to it: FlatBuffers does not allow a
// vector to be created while a table is being built.
orv::OrvErr BuildEcho(orv::OrvReq* req, uint32_t handle) {
  std::vector<uint8_t> bytes(kPayload, 0x5a);
  orv::OrvFbb<orv::OrvMsgEchoReqBuilder> payload;
  auto vec = payload.Fbb().CreateVector(bytes.data(), bytes.size());
  payload.Table()->add_data(vec);
  req->SetReqType(orv::kOrvReqTypeEcho);
  req->SetHandle(handle);
  return req->SetPayload(&payload);
}

std::string g_dir;
size_t g_envelope_size = 0;

// The echo server runs on the server manager's worker, or inline on the peer's receive thread
// (one thread hand-off fewer).
void FrameworkRoundTrip(benchmark::State& state, bool inline_server) {
  refcount::reffed_ptr<orv::OrvSimChannelPeer> peer;
  refcount::reffed_ptr<orv::OrvServer> echo(new orv::OrvServer(&kEchoUuid), refcount::kAdoptRef);
  if (inline_server) {
    echo->SetWorker(nullptr);
  }
  refcount::reffed_ptr<orv::OrvTransportClient> client;
  orv::OrvTransportClient::TransportClientParams params{"orv_bench", "orv_bench.non_wake_up", 1};
  // The steps run in this order and the first failure skips the rest. The directory comes first
  // because the channels live there, and the server is registered before the client connects.
  if (orv::KfeTransportClient::SetDeviceDir(g_dir.c_str()) != orv::kOrvErrNone ||
      orv::OrvSimChannelPeer::Create(g_dir.c_str(), "orv_bench", &peer) != orv::kOrvErrNone ||
      orv::OrvServerMgr::AddServer(echo.get()) != orv::kOrvErrNone ||
      orv::OrvTransportClient::Create(&client, params) != orv::kOrvErrNone || client->Connect() != orv::kOrvErrNone) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    // Request and response are new in each iteration, so the framework's time includes building
    // the request, while the raw ping-pong sends bytes it built once.
    orv::OrvReq req;
    orv::OrvResp resp;
    if (BuildEcho(&req, echo->handle()) != orv::kOrvErrNone ||
        client->SendSyncRequest(&req, &resp, orv::OrvTransportClient::kSyncRequestTimeoutNs) != orv::kOrvErrNone) {
      state.SkipWithError("request failed");
      break;
    }
    g_envelope_size = req.Msg()->GetSize();
  }
  // Teardown is the reverse of set-up: the client goes before the server and the peer it talks to.
  client->Disconnect();
  client = nullptr;
  orv::OrvServerMgr::RemoveServer(echo.get());
  peer = nullptr;
}

void BM_FrameworkRoundTrip(benchmark::State& state) { FrameworkRoundTrip(state, false); }
// Much of the work is done on other threads, so wall time is what counts. UseRealTime also adds
// "/real_time" to the name that main looks up.
BENCHMARK(BM_FrameworkRoundTrip)->UseRealTime();

void BM_FrameworkRoundTripInlineServer(benchmark::State& state) { FrameworkRoundTrip(state, true); }
BENCHMARK(BM_FrameworkRoundTripInlineServer)->UseRealTime();

void BM_RawSeqpacketPingPong(benchmark::State& state) {
  orv::OrvReq req;
  // These bytes only go back and forth between two sockets, so the handle reaches no server.
  if (BuildEcho(&req, 2) != orv::kOrvErrNone) {
    state.SkipWithError("building the request failed");
    return;
  }
  int fds[2];
  // SOCK_SEQPACKET keeps packet boundaries: one read returns one whole envelope and no framing is
  // needed.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::vector<uint8_t> bytes(req.Msg()->GetData(), req.Msg()->GetData() + req.Msg()->GetSize());
  std::thread pong([fd = fds[1]] {
    uint8_t buf[1024];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof(buf));
      // A read of 0 after the shutdown below ends the thread. An envelope above 1024 bytes would
      // come back cut to 1024 and fail the size check of the sender.
      if (n <= 0 || write(fd, buf, static_cast<size_t>(n)) != n) {
        return;
      }
    }
  });
  uint8_t buf[1024];
  for (auto _ : state) {
    if (write(fds[0], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        read(fds[0], buf, sizeof(buf)) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  // The shutdown wakes the thread from its blocking read; without it the join would hang. The
  // descriptors are closed only once the thread has stopped using them.
  shutdown(fds[0], SHUT_RDWR);
  pong.join();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_RawSeqpacketPingPong)->UseRealTime();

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
  g_dir = dir.path();
  orv::OrvErr err = orv::test::StartMsgManagers();
  if (err != orv::kOrvErrNone) {
    std::fprintf(stderr, "Failed to start the messaging managers: %u.\n", err);
    orv::test::StopMsgManagers();
    return 1;
  }
  orv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double framework_ns = reporter.Time("BM_FrameworkRoundTrip/real_time");
  double inline_ns = reporter.Time("BM_FrameworkRoundTripInlineServer/real_time");
  double raw_ns = reporter.Time("BM_RawSeqpacketPingPong/real_time");
  // Both times must be above 0, so the division is defined. For example, 12000 ns against 3000 ns
  // prints a ratio of 4.00.
  if (framework_ns > 0 && raw_ns > 0) {
    std::printf(
        "request round trip of a %zu-byte envelope: framework %.0f ns, raw SOCK_SEQPACKET %.0f ns, "
        "framework/raw ratio %.2f\n",
        g_envelope_size, framework_ns, raw_ns, framework_ns / raw_ns);
  }
  if (inline_ns > 0 && raw_ns > 0) {
    std::printf("request round trip, inline server: framework %.0f ns, framework/raw ratio %.2f\n", inline_ns,
                inline_ns / raw_ns);
  }
  orv::test::StopMsgManagers();
  benchmark::Shutdown();
  return 0;
}
