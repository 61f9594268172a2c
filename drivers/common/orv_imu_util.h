// What the inertial-unit drivers share of their sample path: a chip's signed 16-bit
// little-endian words in SI units, the output data rate for a sampling period, and the timestamps
// of the frames a FIFO drain finds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv {

// `count` values: `scale` times the signed 16-bit little-endian words at `words`.
void OrvImuWordsToSi(const uint8_t* words, float scale, float* out, size_t count = 3);

// One output data rate of a chip: its register code and its period.
struct OrvImuOdrRow {
  uint32_t code;
  uint32_t period_ns;
};
// The row of `table` (slowest first) for a sampling period: the slowest rate that is at least as
// fast. Null when the period is shorter than the table's fastest.
const OrvImuOdrRow* OrvImuSelectOdr(const OrvImuOdrRow* table, size_t rows, int64_t period_ns);

// The same choice over a chip's own table (rows of any type with a `period_ns`, slowest first from
// `first` on): the index of the slowest rate at least as fast, or of the fastest for a shorter
// period.
template <class Row>
size_t OrvImuOdrIndex(const Row* table, size_t first, size_t rows, int64_t period_ns) {
  for (size_t i = first; i < rows; i++) {
    if (static_cast<int64_t>(table[i].period_ns) <= period_ns) {
      return i;
    }
  }
  return rows > first ? rows - 1 : first;
}

// Timestamps of `count` frames drained at `drain_ns`, oldest first: the newest at `drain_ns` and
// the others one output-data period apart before it; when that would not put the oldest after
// `last_ns` (the last timestamp delivered), spread evenly between the two; all strictly
// increasing and after `last_ns`.
void OrvImuFrameTimes(uint64_t drain_ns, uint64_t period_ns, uint64_t last_ns, size_t count, uint64_t* out);

}  // namespace orv
