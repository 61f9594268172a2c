// Feeds the ST FIFO time synchronisation (with the LSM6DSR's constants) drains as a chip's FIFO
// could present them: any mix of sample words in any time slots, tick words and tick/time pairs
// with any tick values (wraps and jumps included), frames ended by an interrupt or by the drain,
// rate changes and resets between them. The framework clock only moves forward, by any amount.
// Whatever the words say, no conversion is undefined and no sample is stamped after its drain.
//
// Input: one drain after another, each
//   flags (1 byte): bit 0 the frame ends at an interrupt; bit 1 a tick/time pair is read (4 tick
//     bytes follow); bit 2 the reference is the gyroscope; bit 3 a new rate (1 byte follows:
//     the rate index); bit 4 the time synchronisation is reset; bit 5 the re-base's snap;
//   advance (3 bytes): microseconds the clock moves on before the drain;
//   count (1 byte): words in the FIFO, then per word 1 byte (bits 1..0 the time slot, bits 3..2
//     accelerometer, gyroscope, temperature or tick word) and, for a tick word, 4 tick bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "drivers/motion/lsm6dsr_fifo.h"
#include "drivers/motion/st_fifo_time_sync.h"
#include "fuzz/orv_fuzz_support.h"

namespace {

// The LSM6DSR's rates, 12.5 Hz to 6667 Hz.
constexpr uint64_t kPeriodsNs[] = {80'000'000, 38'461'538, 19'230'769, 9'615'384, 4'807'692,
                                   2'403'846,  1'201'923,  600'961,    300'480,   150'000};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Has(size_t n) const { return size_ - at_ >= n; }
  uint8_t Byte() { return Has(1) ? data_[at_++] : 0; }
  uint32_t Le(size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
      v |= static_cast<uint32_t>(Byte()) << (8 * i);
    }
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::DropLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  Input in(data, size);
  orv::Lsm6dsrFifoTimeSync sync;
  sync.Reset();
  uint64_t now = 1'000'000'000;
  sync.ref_config_ns_ = now;
  sync.snap_pending_ = true;
  sync.SetPeriodNs(kPeriodsNs[3]);
  // Bounds the work of one input, as the chip's 510-word FIFO bounds a drain.
  for (int drains = 0; drains < 256 && in.Has(5); drains++) {
    const uint8_t flags = in.Byte();
    now += static_cast<uint64_t>(in.Le(3)) * 1000;
    if ((flags & 0x10) != 0) {
      sync.Reset();
    }
    if ((flags & 0x08) != 0 || (flags & 0x04) != 0) {
      sync.ref_sensor_ = (flags & 0x04) != 0 ? 1 : 0;
      sync.ref_config_ns_ = now;
      sync.sample_counter_ = 0;
      sync.snap_pending_ = (flags & 0x20) != 0;
      sync.SetPeriodNs(kPeriodsNs[in.Byte() % (sizeof(kPeriodsNs) / sizeof(kPeriodsNs[0]))]);
    }
    if ((flags & 0x01) != 0) {
      sync.interrupt_ns_ = now;
      sync.interrupt_frame_ = true;
      // The drain runs a little after its interrupt.
      now += 50'000;
    }
    if ((flags & 0x02) != 0) {
      sync.RecordTimestamps({now, in.Le(4)});
    }
    sync.flush_ns_ = now;
    uint8_t words[256][5] = {};
    const size_t wanted = in.Byte();
    size_t count = 0;
    uint16_t ref = 0;
    for (size_t i = 0; i < wanted && in.Has(1); i++, count++) {
      words[i][0] = in.Byte();
      if (((words[i][0] >> 2) & 3) == 3) {
        for (int b = 1; b < 5; b++) words[i][b] = in.Byte();
      } else {
        ref += ((words[i][0] >> 2) & 3) == sync.ref_sensor_ ? 1 : 0;
      }
    }
    sync.frame_sample_count_ = ref;
    sync.frame_samples_left_ = ref;
    sync.SetNominalPeriodNs(sync.nominal_period_ns_);
    sync.UpdateClockEstimate();
    for (size_t i = 0; i < count; i++) {
      const uint8_t slot = words[i][0] & 3;
      const uint8_t kind = (words[i][0] >> 2) & 3;
      if (kind == 3) {
        const uint64_t ticks = static_cast<uint64_t>(words[i][1]) | static_cast<uint64_t>(words[i][2]) << 8 |
                               static_cast<uint64_t>(words[i][3]) << 16 | static_cast<uint64_t>(words[i][4]) << 24;
        sync.RecordTimeslotTimestamp(ticks, slot);
        continue;
      }
      uint64_t ts = 0;
      if (sync.GetSampleTimestamp(kind, slot, &ts) == orv::kOrvErrNone && ts > sync.flush_ns_) {
        std::abort();
      }
    }
    sync.StartNextFifoFrame();
  }
  return 0;
}
