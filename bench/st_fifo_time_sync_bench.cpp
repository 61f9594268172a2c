// What stamping a drained FIFO costs per sample: a watermark drain of the accelerometer and the
// gyroscope at 104 Hz (110 samples each, the frame ended by its interrupt) through the LSM6DSR's
// time synchronisation, stepped alone or re-anchored on a tick word every 32 words through a
// tick/time fit fed a pair per drain. Both run in one program, which prints their ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/support/orv_bench_times.h"
#include "drivers/motion/lsm6dsr_fifo.h"
#include "drivers/motion/st_fifo_time_sync.h"

namespace {

constexpr uint64_t kPeriodNs = 9'615'384;
constexpr uint16_t kFrame = 110;
constexpr uint64_t kNsPerTick = 25'000;

void BM_StampDrain(benchmark::State& state) {
  const bool tick_words = state.range(0) != 0;
  orv::Lsm6dsrFifoTimeSync sync;
  sync.Reset();
  uint64_t now = 1'000'000'000;
  sync.ref_config_ns_ = now;
  sync.snap_pending_ = true;
  sync.SetPeriodNs(kPeriodNs);
  uint64_t slot = 0;
  for (auto _ : state) {
    now += kFrame * kPeriodNs;
    sync.interrupt_ns_ = now;
    sync.interrupt_frame_ = true;
    sync.flush_ns_ = now + 50'000;
    if (tick_words) {
      sync.RecordTimestamps({sync.flush_ns_, (sync.flush_ns_ / kNsPerTick) & 0xFFFF'FFFF});
    }
    sync.frame_sample_count_ = kFrame;
    sync.frame_samples_left_ = kFrame;
    sync.SetNominalPeriodNs(sync.nominal_period_ns_);
    sync.UpdateClockEstimate();
    const uint64_t frame_start = now - (kFrame - 1) * kPeriodNs;
    for (uint16_t i = 0; i < kFrame; i++, slot++) {
      const uint8_t s = static_cast<uint8_t>(slot % 4);
      if (tick_words && i % 16 == 0) {
        sync.RecordTimeslotTimestamp(((frame_start + i * kPeriodNs) / kNsPerTick) & 0xFFFF'FFFF, s);
      }
      uint64_t gyro_ns = 0;
      uint64_t accel_ns = 0;
      benchmark::DoNotOptimize(sync.GetSampleTimestamp(1, s, &gyro_ns));
      benchmark::DoNotOptimize(sync.GetSampleTimestamp(0, s, &accel_ns));
      benchmark::DoNotOptimize(gyro_ns + accel_ns);
    }
    sync.StartNextFifoFrame();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kFrame);
}

BENCHMARK(BM_StampDrain)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  orv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double plain_ns = reporter.Time("BM_StampDrain/0");
  const double ticks_ns = reporter.Time("BM_StampDrain/1");
  if (plain_ns > 0 && ticks_ns > 0) {
    std::printf("tick words/stepped drain time ratio: %.3f (stepped %.1f ns, with tick words %.1f ns a sample)\n",
                ticks_ns / plain_ns, plain_ns / (2 * kFrame), ticks_ns / (2 * kFrame));
  }
  benchmark::Shutdown();
  return 0;
}
