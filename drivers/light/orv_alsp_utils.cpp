/*
 * Turns registry text into a brightness table and runs a lux moving average over four windows at
 * once. The table is parsed first from the sensor's node and may then be updated from a panel's; a
 * lookup finds a row by brightness and uses that row for the other columns. The filter keeps one
 * ring of values and one running sum per window, so a new value costs the same whatever the window
 * length. Its sums are valid only for the windows they were built with, so the windows have to be
 * set before values go in.
 */
#include "drivers/light/orv_alsp_utils.h"

#include <algorithm>
#include <iterator>

#include "core/orv_log.h"
#include "core/orv_number.h"

namespace orv::alsp_utils {

OrvErr GetPropVariableArray(const OrvRegistryNode* node, const char* name, size_t max_count, int* values,
                            size_t& count, const char* prefix) {
  OrvRegistryPropValue text;
  OrvErr err = node->GetPropValue(name, &text);
  if (err != kOrvErrNone) {
    return err;
  }
  size_t n = 0;
  const char* p = text.text() != nullptr ? text.text() : "";
  while (n < max_count) {
    const char* end = p;
    bool out_of_range = false;
    const long value = OrvStrToL(p, &end, &out_of_range);
    // No progress means the end of the text or something that is not a number, and both end the
    // list without an error: "10 0x20 x 5" gives 10 and 32.
    if (end == p) {
      break;
    }
    values[n++] = static_cast<int>(static_cast<int32_t>(value));
    p = end;
  }
  count = n;
  if (n == 0) {
    ORV_LOGW("%sActual array size is 0, please check %s property.", prefix, name);
  }
  return kOrvErrNone;
}

// ---- Brightness table ----

size_t BrightnessTable::RowOf(int32_t brightness) const {
  // Bounded by the array size as well, since `row_count` is a public field. With thresholds 50,
  // 200 and 1000, brightness 50 falls in row 0, 51 in row 1, and 1001 gives 3, which Covers
  // refuses.
  const size_t rows = std::min<uint64_t>(row_count, kMaxRows);
  for (size_t i = 0; i < rows; i++) {
    if (itime_table_brightness[i] >= brightness) {
      return i;
    }
  }
  return rows;
}

int32_t BrightnessTable::MaxGain(size_t row) const {
  if (!Covers(row)) {
    return -1;
  }
  // Only the low 8 bits count, read as signed: a stored 200 becomes -56 and so answers -1.
  const int8_t gain = static_cast<int8_t>(max_gain_table[row]);
  return gain < 0 ? -1 : gain;
}

int32_t BrightnessTable::ProxDelayUs(size_t row, uint32_t refresh_hz, uint32_t op_hz) const {
  if (!Covers(row)) {
    return -1;
  }
  const int32_t* column = ProxDelayColumn(refresh_hz, op_hz);
  // A stored 0 is a real delay; a negative entry or a missing column gives -1.
  return column != nullptr && column[row] >= 0 ? column[row] : -1;
}

const int32_t* BrightnessTable::ProxDelayColumn(uint32_t refresh_hz, uint32_t op_hz) const {
  // Any operating rate other than 60 takes the high-speed columns. A 120 Hz refresh has a column
  // only there, so at an operating rate of 60 it finds none.
  if (op_hz == 60) {
    return refresh_hz == 60 ? prox_delay_60hz_ns : refresh_hz == 30 ? prox_delay_30hz_ns : nullptr;
  }
  return refresh_hz == 120  ? prox_delay_120hz
         : refresh_hz == 60 ? prox_delay_60hz_hs
         : refresh_hz == 30 ? prox_delay_30hz_hs
                            : nullptr;
}

namespace {

// A column of the table and its property.
struct Column {
  const char* name;
  int32_t* values;
};

// Reads `c` into the table's `rows` rows. Absent: kept when `keep_absent`, else the error with
// `bad` (one %s, the name, and one %d, the error); a count other than `rows`: kOrvErrInvalidArg.
OrvErr ReadColumn(const OrvRegistryNode* node, const Column& c, uint64_t rows, bool keep_absent, const char* bad,
                  const char* prefix) {
  // Read into a scratch array first, so a column with the wrong number of values leaves the
  // table's own column as it was.
  int values[BrightnessTable::kMaxRows];
  size_t count = 0;
  OrvErr err = GetPropVariableArray(node, c.name, BrightnessTable::kMaxRows, values, count, prefix);
  if (err == kOrvErrNotFound && keep_absent) {
    return kOrvErrNone;
  }
  if (err != kOrvErrNone) {
    ORV_LOGE(bad, prefix, c.name, static_cast<int>(err));
    return err;
  }
  if (count != rows) {
    ORV_LOGE("%sExpected %d values for als property %s, got %d", prefix, static_cast<int>(rows), c.name,
             static_cast<int>(count));
    return kOrvErrInvalidArg;
  }
  std::copy(values, values + count, c.values);
  return kOrvErrNone;
}

}  // namespace

OrvErr BrightnessTable::ParseFromRegistry(const OrvRegistryNode* node, const char* prefix) {
  // Taken before `row_count` is set below; otherwise a first parse would pass for a later one and
  // missing main columns would go unreported.
  const bool parsed_before = row_count != 0;
  int values[kMaxRows];
  size_t count = 0;
  OrvErr err = GetPropVariableArray(node, "itime_table_brightness", kMaxRows, values, count, prefix);
  if (err == kOrvErrNone) {
    // The new count applies at once: the columns read below are checked against it, not against an
    // earlier parse's.
    row_count = count;
    std::copy(values, values + count, itime_table_brightness);
  } else if (!(err == kOrvErrNotFound && parsed_before)) {
    ORV_LOGE("%sBad or missing itime_table_brightness property. (%d)", prefix, static_cast<int>(err));
    return err;
  }
  // A first parse needs the main columns; a later one keeps what it leaves out.
  const Column main_columns[] = {{"itime_table", itime_table}, {"max_gain_table", max_gain_table}};
  for (const Column& c : main_columns) {
    err = ReadColumn(node, c, row_count, parsed_before, "%sBad or missing %s property. (%d)", prefix);
    // The parse stops at the first bad column, and the columns copied before it stay in the table.
    if (err != kOrvErrNone) {
      return err;
    }
  }
  const Column delay_columns[] = {
      {"prox_delay_30hz_hs", prox_delay_30hz_hs}, {"prox_delay_30hz_ns", prox_delay_30hz_ns},
      {"prox_delay_60hz_hs", prox_delay_60hz_hs}, {"prox_delay_60hz_ns", prox_delay_60hz_ns},
      {"prox_delay_120hz", prox_delay_120hz},
  };
  for (const Column& c : delay_columns) {
    err = ReadColumn(node, c, row_count, true, "%sBad %s property. (%d)", prefix);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  return kOrvErrNone;
}

// ---- Lux filter ----

void LimitWindowsEach(const uint8_t (&asked)[4], uint8_t (&out)[4]) {
  // The first two entries are the normal windows and may be 0, the last two the always-on ones:
  // {0, 150, 1, 50} becomes {0, 100, 3, 50}.
  for (size_t i = 0; i < 4; i++) {
    out[i] = std::clamp<uint8_t>(asked[i], i < 2 ? 0 : 3, LuxFilter::kRingSize);
  }
}

// Leaves the ring and the sums alone, so it belongs before the first Ingest, or a Reset has to
// follow it.
OrvErr LuxFilter::InitFromRegistry(const OrvRegistryNode* node, const char* prefix) {
  static constexpr const char* kNames[4] = {"fast_filter_size", "slow_filter_size", "aod_fast_filter_size",
                                            "aod_slow_filter_size"};
  uint8_t* const sizes[4] = {&fast_filter_size, &slow_filter_size, &aod_fast_filter_size, &aod_slow_filter_size};
  for (size_t i = 0; i < 4; i++) {
    // Rebuilt on each round because the shape's limit function takes all four windows and may
    // weigh one against another. Only entry i of its answer is kept; windows not yet read take
    // part with their present values.
    uint8_t asked[4] = {fast_filter_size, slow_filter_size, aod_fast_filter_size, aod_slow_filter_size};
    OrvErr err = node->GetPropValue(kNames[i], &asked[i]);
    if (err != kOrvErrNone) {
      ORV_LOGE("%sBad \"%s\" als property. (%d)", prefix, kNames[i], static_cast<int>(err));
      return err;
    }
    uint8_t limited[4];
    shape.limit(asked, limited);
    // The normal windows say nothing of a value of 100 itself, only of longer ones.
    if (limited[i] != asked[i]) {
      ORV_LOGD("%s%s (%d) rounded to allowed value (%d).", prefix, kNames[i], asked[i], limited[i]);
    }
    *sizes[i] = limited[i];
  }
  return kOrvErrNone;
}

bool LuxFilter::SetWindows(uint8_t fast, uint8_t slow, uint8_t aod_fast, uint8_t aod_slow) {
  const uint8_t asked[4] = {fast, slow, aod_fast, aod_slow};
  uint8_t w[4];
  shape.limit(asked, w);
  fast_filter_size = w[0];
  slow_filter_size = w[1];
  aod_fast_filter_size = w[2];
  aod_slow_filter_size = w[3];
  // The sums cover the old window lengths and would give wrong means with the new ones.
  Reset();
  return !std::equal(std::begin(w), std::end(w), std::begin(asked));
}

// The ring itself need not be cleared: a slot is read only once enough values have been written
// since the reset to reach it.
void LuxFilter::Reset() {
  write_pos = 0;
  fill_count = 0;
  std::fill(std::begin(sums), std::end(sums), 0.0f);
}

void LuxFilter::UpdateRunningSum(float value, uint8_t window, float& sum) const {
  const int n = std::max<int>(window, 1);
  // Until the window is full nothing leaves it, so the sum only grows.
  if (fill_count < n) {
    sum += value;
    return;
  }
  // The value leaving was written n steps ago: with a ring of 100, position 2 and a window of 5,
  // the slot is -3 + 100 = 97. The window must not exceed the ring, or the slot would stay
  // negative or name the wrong value.
  int slot = write_pos - n;
  if (slot < 0) {
    slot += shape.ring;
  }
  const float leaving = ring[slot];
  // The order shows in single precision: with a sum of 16777216, a new 1 and a leaving 1, adding
  // first loses the 1 and ends at 16777215, while the other two orders give 16777216. Such an
  // error stays in the sum until Reset.
  switch (shape.order) {
    case LuxSumOrder::kAddThenDrop:
      sum += value;
      sum -= leaving;
      break;
    case LuxSumOrder::kDropThenAdd:
      sum -= leaving;
      sum += value;
      break;
    case LuxSumOrder::kAddDifference:
      sum += value - leaving;
      break;
  }
}

void LuxFilter::Ingest(float lux, bool aod, float (&out)[2]) {
  const uint8_t windows[4] = {fast_filter_size, slow_filter_size, aod_fast_filter_size, aod_slow_filter_size};
  // The sums must be updated before the ring is written: for a window as long as the ring, the
  // value leaving sits in the very slot that `lux` is about to overwrite.
  for (size_t i = 0; i < 4; i++) {
    UpdateRunningSum(lux, windows[i], sums[i]);
  }
  ring[write_pos] = lux;
  write_pos = static_cast<uint8_t>(write_pos + 1 >= shape.ring ? 0 : write_pos + 1);
  // Stops at the ring's length, which also keeps the 8-bit count from wrapping with a ring of 255.
  if (fill_count < shape.ring) {
    fill_count++;
  }
  // With `aod_inside`, normal windows of 10 and 50 against always-on ones of 5 and 60 keep the
  // normal means, since 50 is less than 60.
  const bool aod_stands_in =
      aod && (!shape.aod_inside || (windows[1] >= windows[3] && windows[0] >= windows[2]));
  const size_t first = aod_stands_in ? 2 : 0;
  for (size_t k = 0; k < 2; k++) {
    // Before a window is full the mean is over the values held: 3 values in a window of 10 are
    // divided by 3. The count was raised above, so the divisor is at least 1.
    const int held = std::min<int>(fill_count, std::max<int>(windows[first + k], 1));
    const float mean = sums[first + k] / static_cast<float>(held);
    // Rounding left in a running sum can push a mean near 0 slightly below it. Only the output is
    // clamped, not the sum, and a normal slow mean may stay negative when the shape lacks
    // `clamp_slow`.
    const bool clamp = k == 0 || aod_stands_in || shape.clamp_slow;
    out[k] = clamp && mean < 0.0f ? 0.0f : mean;
  }
}

}  // namespace orv::alsp_utils
