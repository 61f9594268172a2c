// The ambient-light utilities the display-coupled light drivers share: the brightness table (each
// display-brightness band's integration time, maximum gain and proximity start delays, read from
// a sensor's "als" node and overridden by a panel's), the lux moving-average filter (fast and
// slow windows, each with an always-on-display variant) and the reader of a registry property
// holding up to eight integers. Plain values without locks: each driver calls them on its own
// context. Lines are logged with the caller's prefix ("ALSP: " unless it says otherwise).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "registry/orv_registry_node.h"

namespace orv::alsp_utils {

inline constexpr char kLogPrefix[] = "ALSP: ";

// Reads property `name` of `node` as integers one after the other (strtol in base 0, blanks
// between them), at most `max_count` of them, into `values`; `count` gets how many there were. It
// stops at the first text that is not a number, and ignores what follows the last one read. The
// text that cannot be read is the registry's error (kOrvErrNotFound when absent) with `count`
// untouched; a text without any number gives a count of 0, a warning and kOrvErrNone.
OrvErr GetPropVariableArray(const OrvRegistryNode* node, const char* name, size_t max_count, int* values,
                            size_t& count, const char* prefix = kLogPrefix);

// Up to eight rows indexed by the display brightness. Only the first row_count entries of each
// column mean something.
struct BrightnessTable {
  static constexpr size_t kMaxRows = 8;

  // Where a brightness falls: the first row whose threshold is at least it, or row_count when
  // none does (above every threshold, or no rows).
  size_t RowOf(int32_t brightness) const;
  // Whether `row` (from RowOf) is a row of the table.
  bool Covers(size_t row) const { return row < row_count; }
  // The row's integration time in ns; 0 when not covered (also for a row that gives none).
  int32_t ItimeNs(size_t row) const { return Covers(row) ? itime_table[row] : 0; }
  // The row's maximum gain code, or -1 when not covered (a negative 8-bit value gives none).
  int32_t MaxGain(size_t row) const;
  // The proximity start delay in us of the row for the display's refresh rate and operating rate
  // (normal speed at an operating rate of 60 Hz, high speed otherwise), or -1 when none.
  int32_t ProxDelayUs(size_t row, uint32_t refresh_hz, uint32_t op_hz) const;
  // The delay column for the display's refresh rate and operating rate, or null when the table
  // has none for them.
  const int32_t* ProxDelayColumn(uint32_t refresh_hz, uint32_t op_hz) const;

  // Fills or updates the table from `node`: the three main columns must all be there on a first
  // parse; a later parse (of a panel's node) keeps what it leaves out. An absent delay column is
  // kept; a present one must match the rows (kOrvErrInvalidArg). Errors are logged and returned.
  OrvErr ParseFromRegistry(const OrvRegistryNode* node, const char* prefix = kLogPrefix);

  uint64_t row_count = 0;
  int32_t itime_table_brightness[kMaxRows] = {};
  int32_t itime_table[kMaxRows] = {};
  int32_t max_gain_table[kMaxRows] = {};
  int32_t prox_delay_30hz_hs[kMaxRows] = {};
  int32_t prox_delay_30hz_ns[kMaxRows] = {};
  int32_t prox_delay_60hz_hs[kMaxRows] = {};
  int32_t prox_delay_60hz_ns[kMaxRows] = {};
  int32_t prox_delay_120hz[kMaxRows] = {};
};

// How a lux filter's running sums take in a value and let go of the one leaving the window: the
// chips' filters round differently, and each keeps its own order so its means stay what they were.
enum class LuxSumOrder : uint8_t {
  kAddThenDrop,    // (sum + new) - leaving
  kDropThenAdd,    // (sum - leaving) + new
  kAddDifference,  // sum + (new - leaving)
};

// What differs between the chips' lux filters.
struct LuxFilterShape {
  // The values held: the longest window there may be (at most LuxFilter::kMaxRing).
  uint8_t ring;
  LuxSumOrder order;
  // Whether the normal slow mean is held at 0 or above, as the fast mean and the always-on pair
  // always are.
  bool clamp_slow;
  // Whether the always-on pair stands in only while its windows lie inside the normal ones (slow
  // and fast at least the always-on slow and fast); else the normal means serve.
  bool aod_inside;
  // The windows a filter takes (fast, slow, always-on fast, always-on slow) for those asked.
  void (*limit)(const uint8_t (&asked)[4], uint8_t (&out)[4]);
};

// Each window limited to 0 ... 100 and each always-on one to 3 ... 100, on its own.
void LimitWindowsEach(const uint8_t (&asked)[4], uint8_t (&out)[4]);
inline constexpr LuxFilterShape kLuxFilterShape{100, LuxSumOrder::kAddThenDrop, true, false, &LimitWindowsEach};

// The mean of the last values over a fast and a slow window, each in a normal and an always-on
// display variant, every chip's with its own shape (by default the shape above). The owner zeroes
// it when made; InitFromRegistry or SetWindows sets the windows.
struct LuxFilter {
  static constexpr size_t kMaxRing = 255;
  static constexpr size_t kRingSize = kLuxFilterShape.ring;

  // Reads "fast_filter_size", "slow_filter_size", "aod_fast_filter_size" and
  // "aod_slow_filter_size" in that order, each limited by the shape as it is read (by default to
  // 100, the always-on ones to 3 ... 100); the first that cannot be read is logged and returned,
  // the windows read before it stay.
  OrvErr InitFromRegistry(const OrvRegistryNode* node, const char* prefix = kLogPrefix);
  // The windows the shape limits those asked to, the values held forgotten; whether any was
  // limited.
  bool SetWindows(uint8_t fast, uint8_t slow, uint8_t aod_fast, uint8_t aod_slow);
  // Forgets the values held; the windows stay.
  void Reset();
  // Adds `lux`; out[0] the fast mean, out[1] the slow mean, of the always-on windows when `aod`
  // (and the shape lets them stand in). Each of the four sums follows every value. A window of 0
  // counts as 1 (the value alone).
  void Ingest(float lux, bool aod, float (&out)[2]);
  // One window's step of Ingest, before the write position moves.
  void UpdateRunningSum(float value, uint8_t window, float& sum) const;

  LuxFilterShape shape = kLuxFilterShape;
  uint8_t fast_filter_size = 0;
  uint8_t slow_filter_size = 0;
  uint8_t aod_fast_filter_size = 0;
  uint8_t aod_slow_filter_size = 0;
  float ring[kMaxRing] = {};
  uint8_t write_pos = 0;
  uint8_t fill_count = 0;
  // Fast, slow, always-on fast, always-on slow.
  float sums[4] = {};
};

}  // namespace orv::alsp_utils
