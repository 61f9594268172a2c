// Post-to-run latency and throughput of a thread worker against the physical floor, a bare
// semaphore hand-off between two threads, measured in the same run; and worker-group throughput
// through four proxies. Prints the worker / hand-off ratios at the end.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/orv_mutex.h"
#include "core/orv_thread.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"

namespace {

using orv::OrvSemaphore;

constexpr int kBatch = 1000;

// Nanoseconds per operation of each benchmark, for the closing summary.
double g_latency_worker = 0;
double g_latency_handoff = 0;

double NsPerOp(double elapsed_ns, int64_t ops) { return ops > 0 ? elapsed_ns / static_cast<double>(ops) : 0; }

// Null when the worker cannot be made.
refcount::reffed_ptr<orv::OrvThreadWorker> NewWorker(const char* name) {
  refcount::reffed_ptr<orv::OrvThreadWorker> worker;
  if (orv::OrvWorkMgr::inst_->CreateThreadWorker(name, orv::kOrvHeapMain, nullptr, &worker) != orv::kOrvErrNone) {
    return nullptr;
  }
  return worker;
}

// Keeps `thread` on `cpu`.
bool PinTo(pthread_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(thread, sizeof(set), &set) == 0;
}

// The measured loops drop the results of semaphore posts and waits: the semaphore logs its own
// failure, and a check would add to the floor being measured.
void PostDone(void* sem) { (void)static_cast<OrvSemaphore*>(sem)->Post(); }

struct Countdown {
  std::atomic<int> left{0};
  OrvSemaphore done;
};

void CountDown(void* ctx) {
  Countdown* c = static_cast<Countdown*>(ctx);
  if (c->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    (void)c->done.Post();
  }
}

// One item posted, run on the worker, and its completion seen by the poster.
void BM_WorkerPostToRunLatency(benchmark::State& state) {
  refcount::reffed_ptr<orv::OrvThreadWorker> worker = NewWorker("BenchLatency");
  OrvSemaphore done;
  if (!worker || done.Init(0) != orv::kOrvErrNone) {
    // The loop below then does not run.
    state.SkipWithError("set-up failed");
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (worker->Enqueue(PostDone, &done) != orv::kOrvErrNone) {
      state.SkipWithError("posting failed");
      break;
    }
    (void)done.Wait();
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  g_latency_worker = NsPerOp(ns, state.iterations());
  if (worker) {
    worker->Stop();
  }
}
BENCHMARK(BM_WorkerPostToRunLatency)->UseRealTime();

// The other thread of a bare hand-off: takes `takes` posts of `go`, then posts `done` once.
class HandoffPeer {
 public:
  explicit HandoffPeer(int takes) : takes_(takes) {
    ok_ = go_.Init(0) == orv::kOrvErrNone && done_.Init(0) == orv::kOrvErrNone;
    if (!ok_) {
      return;
    }
    thread_ = std::thread([this] {
      for (;;) {
        for (int i = 0; i < takes_; ++i) {
          (void)go_.Wait();
        }
        if (stop_.load()) {
          return;
        }
        (void)done_.Post();
      }
    });
    // The same policy the framework asks for its own threads, so both sides wake alike.
    sched_param param{};
    param.sched_priority = 10;
    pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param);
  }
  ~HandoffPeer() {
    if (!ok_) {
      return;
    }
    stop_ = true;
    for (int i = 0; i < takes_; ++i) {
      (void)go_.Post();
    }
    thread_.join();
  }
  // False when the semaphores could not be set up; there is no peer thread then.
  bool ok() const { return ok_; }
  void Go() { (void)go_.Post(); }
  // Keeps the peer thread on `cpu`.
  bool Pin(int cpu) { return PinTo(thread_.native_handle(), cpu); }
  void WaitDone() { (void)done_.Wait(); }

 private:
  const int takes_;
  bool ok_ = false;
  OrvSemaphore go_;
  OrvSemaphore done_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The floor: one semaphore post to a waiting thread and one post back.
void BM_SemaphoreHandoffLatency(benchmark::State& state) {
  HandoffPeer peer(1);
  if (!peer.ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    peer.Go();
    peer.WaitDone();
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  g_latency_handoff = NsPerOp(ns, state.iterations());
}
BENCHMARK(BM_SemaphoreHandoffLatency)->UseRealTime();

// Batches of items posted back to back; the last one to run reports the batch.
void BM_WorkerThroughput(benchmark::State& state) {
  refcount::reffed_ptr<orv::OrvThreadWorker> worker = NewWorker("BenchThroughput");
  Countdown c;
  if (!worker || c.done.Init(0) != orv::kOrvErrNone) {
    // The loop below then does not run.
    state.SkipWithError("set-up failed");
  }
  for (auto _ : state) {
    c.left.store(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      while (worker->Enqueue(CountDown, &c) != orv::kOrvErrNone) {
        std::this_thread::yield();
      }
    }
    (void)c.done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (worker) {
    worker->Stop();
  }
}
BENCHMARK(BM_WorkerThroughput)->UseRealTime();

// The floor: batches of semaphore posts taken one by one by the other thread.
void BM_SemaphoreHandoffThroughput(benchmark::State& state) {
  HandoffPeer peer(kBatch);
  if (!peer.ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      peer.Go();
    }
    peer.WaitDone();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SemaphoreHandoffThroughput)->UseRealTime();

double Median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Where the consumers of the paired rounds run: on the posting thread's CPU, or on another one.
// Unpinned, the figure swings between these two cases from run to run: a woken thread with the
// framework's real-time policy stays on the CPU it last ran on, so once a consumer has run on the
// poster's CPU it preempts the poster at every post (two context switches per item), and a
// consumer elsewhere runs beside the poster and lags behind it (no sleep at all). The worker's
// thread and the bare hand-off's peer may land in different cases, which made their ratio swing.
// Pinned, both consumers meet the same case, and each case is a figure of its own.
enum Placement : int64_t { kSameCpu = 0, kOtherCpu = 1 };

// Medians of the paired rounds, per item, for each placement.
double g_paired_worker[2] = {0, 0};
double g_paired_handoff[2] = {0, 0};

void PinWorkerThread(void* cpu) { *static_cast<int*>(cpu) = PinTo(pthread_self(), *static_cast<int*>(cpu)) ? 1 : 0; }

// The CPUs of the calling thread's mask: the one it runs on, and another one (the same when it
// may run on one only).
void PickCpus(int* poster, int* other) {
  *poster = sched_getcpu();
  *other = *poster;
  cpu_set_t set;
  if (*poster < 0 || sched_getaffinity(0, sizeof(set), &set) != 0) {
    *poster = *other = 0;
    return;
  }
  for (int i = 1; i < CPU_SETSIZE; ++i) {
    int cpu = (*poster + i) % CPU_SETSIZE;
    if (CPU_ISSET(cpu, &set)) {
      *other = cpu;
      return;
    }
  }
}

// The two throughputs side by side: each round times one worker batch and then one bare hand-off
// batch, so both meet the same load, and the summary compares the medians of the rounds. The
// poster and both consumers are pinned as the placement says (see Placement).
void BM_WorkerVsHandoffThroughputPaired(benchmark::State& state) {
  const int placement = static_cast<int>(state.range(0));
  cpu_set_t saved;
  bool restore = pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved) == 0;
  int poster_cpu = 0;
  int other_cpu = 0;
  PickCpus(&poster_cpu, &other_cpu);
  const int consumer_cpu = placement == kSameCpu ? poster_cpu : other_cpu;
  refcount::reffed_ptr<orv::OrvThreadWorker> worker = NewWorker("BenchPaired");
  Countdown c;
  HandoffPeer peer(kBatch);
  int worker_pinned = consumer_cpu;
  bool ok = worker && c.done.Init(0) == orv::kOrvErrNone && peer.ok() && PinTo(pthread_self(), poster_cpu) &&
            peer.Pin(consumer_cpu) && worker->RunAndWait(PinWorkerThread, &worker_pinned) == orv::kOrvErrNone &&
            worker_pinned == 1;
  if (!ok) {
    // The loop below then does not run.
    state.SkipWithError("set-up failed");
  }
  std::vector<double> worker_ns;
  std::vector<double> handoff_ns;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    c.left.store(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      while (worker->Enqueue(CountDown, &c) != orv::kOrvErrNone) {
        std::this_thread::yield();
      }
    }
    (void)c.done.Wait();
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      peer.Go();
    }
    peer.WaitDone();
    auto t2 = std::chrono::steady_clock::now();
    worker_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch);
    handoff_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / kBatch);
  }
  g_paired_worker[placement] = Median(worker_ns);
  g_paired_handoff[placement] = Median(handoff_ns);
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (worker) {
    worker->Stop();
  }
  if (restore) {
    (void)pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
  }
}
BENCHMARK(BM_WorkerVsHandoffThroughputPaired)->Arg(kSameCpu)->Arg(kOtherCpu)->UseRealTime();

// Items posted round-robin through four proxies of one group, each on its own thread worker.
void BM_WorkerGroupThroughputFourProxies(benchmark::State& state) {
  constexpr int kProxies = 4;
  refcount::reffed_ptr<orv::OrvWorkerGroup> group(new (orv::kOrvHeapMain) orv::OrvWorkerGroup(), refcount::kAdoptRef);
  bool ok = group->Init("BenchGroup") == orv::kOrvErrNone;
  refcount::reffed_ptr<orv::OrvThreadWorker> workers[kProxies];
  refcount::reffed_ptr<orv::OrvWorkerProxy> proxies[kProxies];
  for (int i = 0; i < kProxies && ok; ++i) {
    workers[i] = NewWorker("BenchGroupW");
    ok = workers[i] && group->AddWorker(workers[i].get(), &proxies[i]) == orv::kOrvErrNone;
  }
  Countdown c;
  if (!ok || c.done.Init(0) != orv::kOrvErrNone) {
    // The loop below then does not run; what was made is still taken down.
    state.SkipWithError("set-up failed");
  }
  for (auto _ : state) {
    c.left.store(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      while (proxies[i % kProxies]->Enqueue(CountDown, &c) != orv::kOrvErrNone) {
        std::this_thread::yield();
      }
    }
    (void)c.done.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  for (auto& p : proxies) {
    p = nullptr;
  }
  group = nullptr;
  for (auto& w : workers) {
    if (w) {
      w->Stop();
    }
  }
}
BENCHMARK(BM_WorkerGroupThroughputFourProxies)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  if (orv::OrvThreadMgr::Init() != orv::kOrvErrNone || orv::OrvWorkMgr::Init() != orv::kOrvErrNone) {
    std::fprintf(stderr, "Failed to start the work manager.\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  orv::OrvWorkMgr::Deinit();
  orv::OrvThreadMgr::Deinit();
  if (g_latency_handoff > 0 && g_latency_worker > 0) {
    std::printf("post-to-run latency: worker %.0f ns, semaphore hand-off %.0f ns, ratio %.2f\n", g_latency_worker,
                g_latency_handoff, g_latency_worker / g_latency_handoff);
  }
  const char* placements[2] = {"consumers on the poster's CPU", "consumers on another CPU"};
  for (int p = 0; p < 2; ++p) {
    if (g_paired_handoff[p] > 0 && g_paired_worker[p] > 0) {
      std::printf("throughput, paired rounds, %s: worker %.0f ns/item, semaphore hand-off %.0f ns/item, ratio %.2f\n",
                  placements[p], g_paired_worker[p], g_paired_handoff[p], g_paired_worker[p] / g_paired_handoff[p]);
    }
  }
  return 0;
}
