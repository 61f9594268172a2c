// End-to-end delivery of the counter sensor's samples at 200 Hz: from the sample's timestamp (its
// timer's fire time) to the receipt by a client over the stand-in channels, through the
// framework's sampling path, the simulated co-processor's channel peer and the channel client;
// against a raw SOCK_SEQPACKET one-way send of as many bytes at the same rate. Prints the median,
// p99 and jitter of both and their ratio.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/orv_bench_dir.h"
#include "bus/orv_device_list.h"
#include "core/orv_clock.h"
#include "core/orv_precondition.h"
#include "core/orv_startup_mgr.h"
#include "drivers/misc/counter_device.h"
#include "host/init.h"
#include "msg/orv_kfe_transport_client.h"
#include "msg/orv_transport_msg_event.h"
#include "registry/orv_registry_script.h"
#include "sensor/orv_sensor_mgr.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "sensor/orv_sensor_sample_report.h"
#include "sim/orv_sim_channel_peer.h"

namespace {

// Compares how late sensor samples reach a client with how late bare packets of the same size
// arrive. StartFramework brings up the counter device, the first benchmark gathers latencies in
// Receipts, and the second sends timestamped packets over a socket pair; Summarise turns both
// lists into the same figures. The order matters: the raw benchmark takes its packet size from
// g_report_size, which the first one sets. main prints the comparison when both medians are above
// 0, and takes the framework down even if the start failed.
constexpr int64_t kPeriodNs = 5'000'000;  // 200 Hz
// At 5 ms a sample, 1000 samples take about 5 s in each benchmark.
constexpr size_t kSamples = 1000;
constexpr char kChannel[] = "orv_bench_counter";

// Latencies in arrival order, in ns.
struct Figures {
  double median_us = 0;
  double p99_us = 0;
  // The mean change of latency from one sample to the next.
  double jitter_us = 0;
};

// Jitter needs arrival order, so it is computed before a copy is sorted for the other two figures.
// Latencies of 10000, 14000 and 11000 ns change by 4000 and 3000, a jitter of 3.5 us; sorted,
// index 1 gives a median of 11 us and index 2 a p99 of 14 us. An empty list gives zeros.
Figures Summarise(const std::vector<int64_t>& latencies) {
  Figures f;
  if (latencies.empty()) {
    return f;
  }
  double jitter = 0;
  for (size_t i = 1; i < latencies.size(); i++) {
    jitter += static_cast<double>(std::llabs(latencies[i] - latencies[i - 1]));
  }
  // A single latency has no change to average, and the test avoids dividing by 0.
  f.jitter_us = latencies.size() > 1 ? jitter / static_cast<double>(latencies.size() - 1) / 1000.0 : 0;
  std::vector<int64_t> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  // For an even count this is the upper of the two middle values: index 500 of 1000.
  f.median_us = static_cast<double>(sorted[sorted.size() / 2]) / 1000.0;
  // With 1000 latencies the index is 990, so nine values lie behind it in the sorted list.
  f.p99_us = static_cast<double>(sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)]) / 1000.0;
  return f;
}

void Report(benchmark::State& state, const Figures& f) {
  // The library takes manual times in seconds: a median of 250 us is passed as 0.00025.
  state.SetIterationTime(f.median_us / 1e6);
  state.counters["median_us"] = f.median_us;
  state.counters["p99_us"] = f.p99_us;
  state.counters["jitter_us"] = f.jitter_us;
}

std::string g_dir;
size_t g_report_size = 0;
Figures g_framework;
Figures g_raw;

// What the client received: the latency of every sample of the stream.
class Receipts {
 public:
  // Called for each message the client receives. Count, Latencies and size read the results from
  // the benchmark's thread, hence the lock.
  static void Handler(void* ctx, orv::OrvEvent* event) {
    // The clock is read before the report is decoded, so decoding and waiting for the lock do not
    // count as latency. The samples of one report share this receipt time.
    const uint64_t now = orv::OrvGetCurrentTimeNs();
    auto* self = static_cast<Receipts*>(ctx);
    auto* msg = static_cast<orv::OrvTransportMsgEvent*>(event);
    refcount::reffed_ptr<orv::OrvSensorSampleReport> report = orv::CreateSensorSampleReport(msg);
    if (!report) {
      return;
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->size_ = msg->size();
    for (int i = 0; i < report->GetSampleCount(); i++) {
      uint64_t t = 0;
      if (report->GetSampleTime(i, t) == orv::kOrvErrNone) {
        // The unsigned difference wraps when a timestamp lies ahead of now, and the cast makes it
        // negative: 100 - 130 becomes -30.
        self->latencies_.push_back(static_cast<int64_t>(now - t));
      }
    }
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencies_.size();
  }
  // Returns a copy, so the caller can work on it without the lock while further reports arrive.
  std::vector<int64_t> Latencies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencies_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
  }

 private:
  std::mutex mutex_;
  std::vector<int64_t> latencies_;
  size_t size_ = 0;
};

void BM_CounterToRemoteClient(benchmark::State& state) {
  refcount::reffed_ptr<orv::OrvSimChannelPeer> peer;
  refcount::reffed_ptr<orv::OrvTransportClient> client;
  // A named string, so that the pointer in params stays valid while the client is created.
  const std::string non_wake_up = std::string(kChannel) + orv::KfeTransportClient::kNonWakeUpSuffix;
  orv::OrvTransportClient::TransportClientParams params{kChannel, non_wake_up.c_str(), 0};
  const uint32_t sensor = orv::OrvSensorMgr::inst_->GetSensorServerHandle(orv::CounterSensor::kType, 0);
  // A handle of 0 means there is no counter sensor. The client connects only after its transport
  // has reported ready, for which it waits 10 s at most.
  if (sensor == 0 || orv::OrvSimChannelPeer::Create(g_dir.c_str(), kChannel, &peer) != orv::kOrvErrNone ||
      orv::OrvTransportClient::Create(&client, params) != orv::kOrvErrNone ||
      client->transport_ready()->Wait(10'000'000'000) != orv::kOrvErrNone || client->Connect() != orv::kOrvErrNone) {
    state.SkipWithError("set-up failed");
    return;
  }
  Receipts receipts;
  orv::OrvEventListener* listener = nullptr;
  // The listener is in place before sampling starts, so the first samples are not missed.
  if (client->msg_received_event_type()->AddListener(&Receipts::Handler, &receipts, &listener) != orv::kOrvErrNone) {
    state.SkipWithError("no listener");
    return;
  }
  for (auto _ : state) {
    orv::OrvStartSamplingReq start;
    start.reporting_mode = orv::kOrvSensorReportingModeContinuous;
    start.period_ns = kPeriodNs;
    start.SetHandle(sensor);
    orv::OrvResp resp;
    const orv::OrvMsgStartSamplingResp* started = nullptr;
    if (client->SendSyncRequest(&start, &resp, orv::OrvTransportClient::kSyncRequestTimeoutNs) != orv::kOrvErrNone ||
        orv::OrvRespGetMsg(&resp, &started) != orv::kOrvErrNone) {
      state.SkipWithError("start failed");
      break;
    }
    // The limit is far above the nominal 5 s. If it passes, the figures come from the samples that
    // did arrive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // About ten samples arrive between two looks at the count, so the run can end with slightly
    // more than kSamples.
    while (receipts.Count() < kSamples && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    orv::OrvStopSamplingReq stop;
    // The id comes from the start response, so resp has to stay in scope until here.
    stop.sampling_id = started->sampling_id();
    stop.SetHandle(sensor);
    orv::OrvResp stop_resp;
    if (client->SendSyncRequest(&stop, &stop_resp, orv::OrvTransportClient::kSyncRequestTimeoutNs) !=
        orv::kOrvErrNone) {
      state.SkipWithError("stop failed");
      break;
    }
    // Reached only after a successful stop. A failure before it leaves g_report_size at 0, and the
    // raw benchmark then refuses to run.
    g_framework = Summarise(receipts.Latencies());
    g_report_size = receipts.size();
    Report(state, g_framework);
  }
  // The listener holds a pointer to receipts, a local that is destroyed before client and peer
  // would be, so it must be removed first.
  client->msg_received_event_type()->RemoveListener(listener);
  client->Disconnect();
  client = nullptr;
  peer = nullptr;
}
// One iteration is a whole run of samples. Manual time makes the reported time the median latency
// instead of the seconds the run lasts.
BENCHMARK(BM_CounterToRemoteClient)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Packets of the report's size, each carrying its send time, at the same rate.
void BM_RawSeqpacketOneWay(benchmark::State& state) {
  int fds[2];
  // Each packet starts with an 8-byte send time, so a smaller report size, including the 0 of a
  // run without reports, cannot be used.
  if (g_report_size < sizeof(uint64_t) || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  // Only the receiver touches this list until the join, so it needs no lock.
  std::vector<int64_t> latencies;
  std::thread receiver([&] {
    std::vector<uint8_t> buf(g_report_size + 64);
    for (size_t i = 0; i < kSamples; i++) {
      ssize_t n = read(fds[1], buf.data(), buf.size());
      const uint64_t now = orv::OrvGetCurrentTimeNs();
      if (n < static_cast<ssize_t>(sizeof(uint64_t))) {
        return;
      }
      uint64_t sent = 0;
      std::memcpy(&sent, buf.data(), sizeof(sent));
      latencies.push_back(static_cast<int64_t>(now - sent));
    }
  });
  for (auto _ : state) {
    std::vector<uint8_t> bytes(g_report_size, 0x5a);
    auto next = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kSamples; i++) {
      // Send times follow a fixed schedule: a wake-up at 5.2 ms still leaves the next send due at
      // 10 ms, so delays do not add up.
      next += std::chrono::nanoseconds(kPeriodNs);
      std::this_thread::sleep_until(next);
      // Taken after the wake-up, so a late sleep is not counted in the raw latency.
      const uint64_t now = orv::OrvGetCurrentTimeNs();
      std::memcpy(bytes.data(), &now, sizeof(now));
      if (write(fds[0], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        state.SkipWithError("send failed");
        break;
      }
    }
  }
  // Wakes a receiver still waiting for packets that were never sent, after a failed write for
  // instance; its read returns 0 and the join can finish.
  shutdown(fds[0], SHUT_RDWR);
  receiver.join();
  close(fds[0]);
  close(fds[1]);
  g_raw = Summarise(latencies);
  Report(state, g_raw);
}
BENCHMARK(BM_RawSeqpacketOneWay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Each step runs only if those before it succeeded, and the first error is returned. The device
// manager is registered before OrvInit.
orv::OrvErr StartFramework() {
  if (!orv::OrvDeviceList::RegisterDeviceMgr(&orv::CounterDeviceMgr::Init, &orv::CounterDeviceMgr::Deinit)) {
    return orv::kOrvErrNoMem;
  }
  orv::OrvErr err = orv::OrvErrFromWire(OrvInit());
  if (err == orv::kOrvErrNone) {
    // Adds the node of one counter device, then sets loaded=1 in the root node, before the wait
    // for the physical devices.
    err = orv::OrvRegistryScriptParser::ParseRegScript("+/dev/counter/0\n+/\nloaded=1\n", 0, 0);
  }
  refcount::reffed_ptr<orv::OrvPrecondition> ready =
      orv::OrvStartupMgr::GetPrecondition(orv::OrvStartupMgr::kPhysicalDevicesReady);
  if (err == orv::kOrvErrNone) {
    err = ready ? ready->Wait(10'000'000'000) : orv::kOrvErrNotAvailable;
  }
  if (err == orv::kOrvErrNone) {
    err = orv::KfeTransportClient::SetDeviceDir(g_dir.c_str());
  }
  return err;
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
  g_dir = dir.path();
  // Only warnings and errors of the framework.
  orv::OrvLogMgr::log_level_.store(ANDROID_LOG_INFO);
  orv::OrvErr err = StartFramework();
  int status = 0;
  if (err != orv::kOrvErrNone) {
    std::fprintf(stderr, "Failed to start the framework: %u.\n", err);
    status = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
    if (g_framework.median_us > 0 && g_raw.median_us > 0) {
      std::printf(
          "counter sample to remote client at 200 Hz (%zu samples, %zu-byte reports): median %.1f us, p99 %.1f "
          "us, jitter %.1f us\n",
          kSamples, g_report_size, g_framework.median_us, g_framework.p99_us, g_framework.jitter_us);
      std::printf(
          "raw SOCK_SEQPACKET one-way send of %zu bytes at 200 Hz: median %.1f us, p99 %.1f us, jitter %.1f "
          "us\n",
          g_report_size, g_raw.median_us, g_raw.p99_us, g_raw.jitter_us);
      // A p99 is never below its median, so the check on the medians also keeps the p99 divisor
      // above 0.
      std::printf("counter delivery framework/raw median ratio %.2f, p99 ratio %.2f\n",
                  g_framework.median_us / g_raw.median_us, g_framework.p99_us / g_raw.p99_us);
    }
  }
  OrvDeinit();
  benchmark::Shutdown();
  return status;
}
