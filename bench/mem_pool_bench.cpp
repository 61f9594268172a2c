// A warm pool's Alloc/Free against malloc/free of the same size, run together so the summary
// can print their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/support/orv_bench_times.h"
#include "core/orv_mem_pool.h"

namespace {

// Times one allocation and release in a memory pool and in the C heap, for the same three sizes.
// main starts the pool manager before the benchmarks, because the pool benchmark creates its pool
// through it, then looks up both times by name and size and prints their ratio.
void BM_PoolAllocFree(benchmark::State& state) {
  refcount::reffed_ptr<orv::OrvMemPool> pool;
  if (orv::OrvMemPoolMgr::inst_->InstCreatePool("bench", static_cast<unsigned long>(state.range(0)), orv::kOrvHeapMain,
                                                &pool) != orv::kOrvErrNone) {
    state.SkipWithError("pool creation failed");
    return;
  }
  // One round before the loop keeps the cost of a first allocation out of the timing.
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
    // Without this the compiler could drop the malloc and free pair altogether.
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

BENCHMARK(BM_PoolAllocFree)->Arg(256)->Arg(1032)->Arg(1856);
BENCHMARK(BM_MallocFree)->Arg(256)->Arg(1032)->Arg(1856);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (orv::OrvMemPoolMgr::Init() != orv::kOrvErrNone) {
    std::fprintf(stderr, "memory pool manager did not start\n");
    return 1;
  }
  orv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These must match the Arg values above, which the library appends to the names, as in
  // "BM_PoolAllocFree/256".
  for (const char* size : {"256", "1032", "1856"}) {
    double pool_ns = reporter.Time(std::string("BM_PoolAllocFree/") + size);
    double malloc_ns = reporter.Time(std::string("BM_MallocFree/") + size);
    if (pool_ns > 0 && malloc_ns > 0) {
      std::printf("pool/malloc time ratio, %s bytes: %.3f (pool %.2f ns, malloc %.2f ns)\n", size, pool_ns / malloc_ns,
                  pool_ns, malloc_ns);
    }
  }
  orv::OrvMemPoolMgr::Deinit();
  benchmark::Shutdown();
  return 0;
}
