// A warm pool's Alloc/Free against malloc/free of the same size, run together so the summary
// can print their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/orv_mem_pool.h"

namespace {

void BM_PoolAllocFree(benchmark::State& state) {
  refcount::reffed_ptr<orv::OrvMemPool> pool;
  if (orv::OrvMemPoolMgr::inst_->InstCreatePool("bench", static_cast<unsigned long>(state.range(0)),
                                                orv::kOrvHeapMain, &pool) != orv::kOrvErrNone) {
    state.SkipWithError("pool creation failed");
    return;
  }
  pool->Free(pool->Alloc());
  for (auto _ : state) {
    void* p = pool->Alloc();
    benchmark::DoNotOptimize(p);
    pool->Free(p);
  }
}

void BM_MallocFree(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

BENCHMARK(BM_PoolAllocFree)->Arg(256)->Arg(1032)->Arg(1856);
BENCHMARK(BM_MallocFree)->Arg(256)->Arg(1032)->Arg(1856);

// Reports as usual and keeps each run's time per iteration by its size argument.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) {
        continue;
      }
      std::string name = run.benchmark_name();
      size_t slash = name.find('/');
      std::string base = name.substr(0, slash);
      long size = slash == std::string::npos ? 0 : std::stol(name.substr(slash + 1));
      (base == "BM_PoolAllocFree" ? pool_ns_ : malloc_ns_)[size] = run.GetAdjustedRealTime();
    }
  }

  void PrintRatios() const {
    for (const auto& [size, pool_ns] : pool_ns_) {
      auto it = malloc_ns_.find(size);
      if (it != malloc_ns_.end() && it->second > 0) {
        std::printf("pool/malloc time ratio, %ld bytes: %.3f (pool %.2f ns, malloc %.2f ns)\n", size,
                    pool_ns / it->second, pool_ns, it->second);
      }
    }
  }

 private:
  std::map<long, double> pool_ns_;
  std::map<long, double> malloc_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (orv::OrvMemPoolMgr::Init() != orv::kOrvErrNone) {
    std::fprintf(stderr, "memory pool manager did not start\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  orv::OrvMemPoolMgr::Deinit();
  benchmark::Shutdown();
  return 0;
}
