// The ambient-light utilities on detached registry nodes: the integer-list reader, the brightness
// table's parse, re-parse and lookups, and the lux filter's windows.
#include "drivers/light/orv_alsp_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/orv_test_support.h"

namespace orv::alsp_utils {
namespace {

// A detached node holding `props`.
refcount::reffed_ptr<OrvRegistryNode> NodeWith(const std::vector<std::pair<const char*, const char*>>& props) {
  refcount::reffed_ptr<OrvRegistryNode> node;
  EXPECT_EQ(OrvRegistryNode::Create("als", &node), kOrvErrNone);
  for (const auto& [name, value] : props) {
    EXPECT_EQ(node->SetProp(name, value, false), kOrvErrNone);
  }
  return node;
}

// The prefix picks the number base: 0x12c reads as 300 and 010 as octal 8. Spaces and tabs both
// separate. Of nine numbers the ninth is dropped at the limit of 8, without an error.
TEST(GetPropVariableArrayTest, ReadsUpToTheLimitAndStopsAtTheFirstNonNumber) {
  struct Case {
    const char* text;
    std::vector<int> values;
  } const cases[] = {
      {"100 200 0x12c", {100, 200, 300}},
      {"7 8 x 9", {7, 8}},
      {"1 2 3 4 5 6 7 8 9", {1, 2, 3, 4, 5, 6, 7, 8}},
      {" -5\t010", {-5, 8}},
  };
  for (const Case& c : cases) {
    refcount::reffed_ptr<OrvRegistryNode> node = NodeWith({{"p", c.text}});
    int values[8] = {};
    // Starts at a value that no case expects, so a reader that left the count alone would not
    // pass.
    size_t count = 99;
    test::LogCapture log;
    EXPECT_EQ(GetPropVariableArray(node.get(), "p", 8, values, count), kOrvErrNone) << c.text;
    EXPECT_EQ(std::vector<int>(values, values + count), c.values) << c.text;
    // The size warning belongs to an empty result alone; neither a list cut at the limit nor one
    // ended by "x" logs it.
    EXPECT_EQ(log.CountContaining("Actual array size"), 0) << c.text;
  }
}

// Text without a number and an empty property both succeed with count 0, so a caller learns of
// them from the count or the log, not from the result. An absent property is the case that returns
// an error.
TEST(GetPropVariableArrayTest, NoNumberGivesCountZeroWithTheWarningAndAnAbsentPropertyItsError) {
  refcount::reffed_ptr<OrvRegistryNode> node = NodeWith({{"p", "none"}, {"empty", ""}});
  for (const char* name : {"p", "empty"}) {
    int values[8] = {};
    size_t count = 99;
    test::LogCapture log;
    EXPECT_EQ(GetPropVariableArray(node.get(), name, 8, values, count), kOrvErrNone);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(log.Contains(std::string("ALSP: Actual array size is 0, please check ") + name + " property."));
  }
  // A driver's own prefix.
  test::LogCapture log;
  int values[8] = {};
  size_t count = 99;
  EXPECT_EQ(GetPropVariableArray(node.get(), "p", 8, values, count, "TMD3719: "), kOrvErrNone);
  EXPECT_TRUE(log.Contains("TMD3719: Actual array size is 0, please check p property."));
  // Set back to 99 because the call above wrote 0; the check below then shows that an absent
  // property leaves the caller's count untouched.
  count = 99;
  EXPECT_EQ(GetPropVariableArray(node.get(), "missing", 8, values, count), kOrvErrNotFound);
  EXPECT_EQ(count, 99u);
}

// The thresholds are read first and their number becomes the row count, which the later columns
// must match. Thresholds of "x" give 0 rows, so the single value of itime_table is already one too
// many and the error names that column.
TEST(BrightnessTableTest, AFirstParseNeedsTheThreeMainColumnsAndEachCountMustMatch) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> props;
    OrvErr err;
    const char* line;
  } const cases[] = {
      {"no thresholds", {{"itime_table", "1"}, {"max_gain_table", "1"}}, kOrvErrNotFound,
       "ALSP: Bad or missing itime_table_brightness property. (7)"},
      {"no itime", {{"itime_table_brightness", "1"}, {"max_gain_table", "1"}}, kOrvErrNotFound,
       "ALSP: Bad or missing itime_table property. (7)"},
      {"no gains", {{"itime_table_brightness", "1"}, {"itime_table", "1"}}, kOrvErrNotFound,
       "ALSP: Bad or missing max_gain_table property. (7)"},
      {"five gains for four rows",
       {{"itime_table_brightness", "1 2 3 4"}, {"itime_table", "5 6 7 8"}, {"max_gain_table", "1 2 3 4 5"}},
       kOrvErrInvalidArg, "ALSP: Expected 4 values for als property max_gain_table, got 5"},
      {"a delay column of another length",
       {{"itime_table_brightness", "1 2"}, {"itime_table", "5 6"}, {"max_gain_table", "1 2"},
        {"prox_delay_60hz_ns", "10"}},
       kOrvErrInvalidArg, "ALSP: Expected 2 values for als property prox_delay_60hz_ns, got 1"},
      {"no number in the thresholds", {{"itime_table_brightness", "x"}, {"itime_table", "1"}, {"max_gain_table", "1"}},
       kOrvErrInvalidArg, "ALSP: Expected 0 values for als property itime_table, got 1"},
  };
  for (const Case& c : cases) {
    // A new table for each case keeps every parse a first one; a table that already has its rows
    // would accept a node that leaves main columns out.
    BrightnessTable table;
    test::LogCapture log;
    EXPECT_EQ(table.ParseFromRegistry(NodeWith(c.props).get()), c.err) << c.what;
    EXPECT_TRUE(log.Contains(c.line)) << c.what;
  }
  // What was read before the mismatch is in.
  BrightnessTable table;
  // The five gains fail after the thresholds and integration times were stored, so the table keeps
  // 4 rows and the last time, 8, although the parse returned an error. A caller must not take an
  // error to mean an unchanged table.
  EXPECT_EQ(table.ParseFromRegistry(NodeWith(cases[3].props).get()), kOrvErrInvalidArg);
  EXPECT_EQ(table.row_count, 4u);
  EXPECT_EQ(table.itime_table[3], 8);
}

// A second parse overlays the first. The panel's node has no thresholds, so the row count stays 3
// and its columns are checked against that; the thresholds, gains and 60 Hz delays of the first
// parse remain.
TEST(BrightnessTableTest, APanelReparseKeepsWhatItLeavesOutAndAbsentDelaysNeverFail) {
  BrightnessTable table;
  ASSERT_EQ(table.ParseFromRegistry(NodeWith({{"itime_table_brightness", "100 500 1023"},
                                              {"itime_table", "8000000 4000000 0"},
                                              {"max_gain_table", "12 11 255"},
                                              {"prox_delay_60hz_ns", "10 20 30"}})
                                        .get()),
            kOrvErrNone);
  // A panel's node names only the integration times and one delay column.
  ASSERT_EQ(table.ParseFromRegistry(
                NodeWith({{"itime_table", "7000000 3000000 2000000"}, {"prox_delay_120hz", "1 2 -1"}}).get()),
            kOrvErrNone);
  EXPECT_EQ(table.row_count, 3u);
  EXPECT_EQ(table.itime_table_brightness[2], 1023);
  EXPECT_EQ(table.itime_table[0], 7000000);
  EXPECT_EQ(table.max_gain_table[1], 11);
  EXPECT_EQ(table.prox_delay_60hz_ns[1], 20);
  EXPECT_EQ(table.prox_delay_120hz[1], 2);
  // The panel's column still has to match the rows.
  test::LogCapture log;
  // Two gains against the 3 rows kept from the first parse: the check does not need thresholds in
  // the same node.
  EXPECT_EQ(table.ParseFromRegistry(NodeWith({{"max_gain_table", "1 2"}}).get()), kOrvErrInvalidArg);
  EXPECT_TRUE(log.Contains("ALSP: Expected 3 values for als property max_gain_table, got 2"));
}

// A threshold is the upper end of its row, itself included: 100 is still row 0 and 101 is row 1.
// Above the last threshold RowOf() returns the row count, here 3, which the other lookups must
// accept as a row that is not there.
TEST(BrightnessTableTest, ABrightnessTakesTheFirstRowAtOrAboveItAndADelayColumnByTheDisplaysRates) {
  BrightnessTable table;
  ASSERT_EQ(table.ParseFromRegistry(NodeWith({{"itime_table_brightness", "100 500 1023"},
                                              {"itime_table", "8000000 4000000 0"},
                                              {"max_gain_table", "12 -1 0x1ff"},
                                              {"prox_delay_30hz_hs", "1 2 3"},
                                              {"prox_delay_30hz_ns", "4 5 6"},
                                              {"prox_delay_60hz_hs", "7 8 9"},
                                              {"prox_delay_60hz_ns", "10 11 -12"},
                                              {"prox_delay_120hz", "13 14 15"}})
                                        .get()),
            kOrvErrNone);
  struct Case {
    int32_t brightness;
    size_t row;
    int32_t itime;
    int32_t max_gain;
  } const rows[] = {
      {0, 0, 8000000, 12}, {100, 0, 8000000, 12}, {101, 1, 4000000, -1}, {500, 1, 4000000, -1},
      // A row without an integration time; 0x1ff is -1 as a signed byte.
      {501, 2, 0, -1}, {1023, 2, 0, -1},
      // Above every threshold: not covered.
      {1024, 3, 0, -1},
  };
  for (const Case& c : rows) {
    const size_t row = table.RowOf(c.brightness);
    EXPECT_EQ(row, c.row) << c.brightness;
    // Rows 2 and 3 both give 0 and -1 below, so Covers() is what tells a listed row without usable
    // values from a brightness above the table.
    EXPECT_EQ(table.Covers(row), c.row < 3) << c.brightness;
    EXPECT_EQ(table.ItimeNs(row), c.itime) << c.brightness;
    EXPECT_EQ(table.MaxGain(row), c.max_gain) << c.brightness;
  }
  // The display's two rates choose the column. At an operating rate of 60 the "ns" columns serve,
  // at 90 and 120 the "hs" ones: refresh 30 at 60 in row 1 reads prox_delay_30hz_ns, 5, and
  // refresh 30 at 90 in row 2 reads prox_delay_30hz_hs, 3. Refresh 120 at 120 has a column of its
  // own. A pair without a column, a negative entry such as -12 and a row past the end all come
  // back as -1.
  struct Delay {
    uint32_t refresh;
    uint32_t op;
    size_t row;
    int32_t us;
  } const delays[] = {
      {60, 60, 0, 10}, {30, 60, 1, 5}, {120, 60, 0, -1}, {120, 120, 0, 13}, {60, 120, 1, 8},
      {30, 90, 2, 3},  {90, 120, 0, -1}, {60, 60, 2, -1}, {120, 120, 3, -1},
  };
  for (const Delay& d : delays) {
    EXPECT_EQ(table.ProxDelayUs(d.row, d.refresh, d.op), d.us) << d.refresh << " Hz at " << d.op << ", row " << d.row;
  }
  // A table that was never parsed has no rows, so even brightness 0 is not covered.
  EXPECT_FALSE(BrightnessTable().Covers(BrightnessTable().RowOf(0)));
}

// The two pairs of windows have different lower limits: 0 is accepted for the normal ones, while
// an always-on window of 1 is raised to 3. Both end at 100, so 150 and 255 are stored as 100.
TEST(LuxFilterTest, WindowsAreLimitedWhenReadAndAValueOfAByteTooLargeFails) {
  struct Case {
    const char* name;
    const char* value;
    int stored;
    const char* line;  // null: none
  } const cases[] = {
      {"fast_filter_size", "100", 100, nullptr},
      {"fast_filter_size", "150", 100, "ALSP: fast_filter_size (150) rounded to allowed value (100)."},
      {"slow_filter_size", "0", 0, nullptr},
      {"aod_fast_filter_size", "1", 3, "ALSP: aod_fast_filter_size (1) rounded to allowed value (3)."},
      {"aod_slow_filter_size", "255", 100, "ALSP: aod_slow_filter_size (255) rounded to allowed value (100)."},
  };
  for (const Case& c : cases) {
    // All four windows must be present for the read to succeed, so they start at a harmless 5 and
    // the loop below replaces the one under test.
    std::vector<std::pair<const char*, const char*>> props = {{"fast_filter_size", "5"},
                                                              {"slow_filter_size", "5"},
                                                              {"aod_fast_filter_size", "5"},
                                                              {"aod_slow_filter_size", "5"}};
    for (auto& p : props) {
      if (std::string(p.first) == c.name) {
        p.second = c.value;
      }
    }
    LuxFilter filter{};
    test::LogCapture log;
    ASSERT_EQ(filter.InitFromRegistry(NodeWith(props).get()), kOrvErrNone) << c.name << c.value;
    // In the order of props, so that index i means the same window in both.
    const uint8_t sizes[] = {filter.fast_filter_size, filter.slow_filter_size, filter.aod_fast_filter_size,
                             filter.aod_slow_filter_size};
    for (size_t i = 0; i < 4; i++) {
      EXPECT_EQ(sizes[i], props[i].first == std::string(c.name) ? c.stored : 5) << c.name << c.value;
    }
    EXPECT_EQ(log.CountContaining("rounded to allowed value"), c.line != nullptr ? 1 : 0) << c.name << c.value;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line));
    }
  }
  // 300 does not fit a byte: that window and the later ones stay as they were.
  LuxFilter filter{};
  test::LogCapture log;
  EXPECT_EQ(filter.InitFromRegistry(NodeWith({{"fast_filter_size", "4"}, {"slow_filter_size", "300"}}).get()),
            kOrvErrTooBig);
  EXPECT_TRUE(log.Contains("ALSP: Bad \"slow_filter_size\" als property. (3)"));
  // The fast window was read before the failing one, so its 4 is kept; a failed read can leave the
  // filter partly set.
  EXPECT_EQ(filter.fast_filter_size, 4);
  EXPECT_EQ(filter.slow_filter_size, 0);
  // An absent window is an error too, not a reason to use a default.
  EXPECT_EQ(filter.InitFromRegistry(NodeWith({{"fast_filter_size", "4"}}).get()), kOrvErrNotFound);
}

// The means after each value, normal then always-on.
std::vector<std::pair<float, float>> Feed(LuxFilter* filter, const std::vector<float>& values, bool aod = false) {
  std::vector<std::pair<float, float>> means;
  for (float v : values) {
    // Ingest() writes the fast mean to out[0] and the slow one to out[1], taken over the always-on
    // windows when `aod` is set.
    float out[2];
    filter->Ingest(v, aod, out);
    means.push_back({out[0], out[1]});
  }
  return means;
}

TEST(LuxFilterTest, MeansOverTheWindowsFromTheFirstValueOn) {
  LuxFilter filter{};
  filter.fast_filter_size = 2;
  filter.slow_filter_size = 4;
  filter.aod_fast_filter_size = 3;
  filter.aod_slow_filter_size = 3;
  using Means = std::vector<std::pair<float, float>>;
  // Until a window is full the sum is divided by the values seen so far. After 12 the fast mean is
  // (8 + 12) / 2 = 10, while the slow window of 4 holds three values: (4 + 8 + 12) / 3 = 8.
  EXPECT_EQ(Feed(&filter, {4, 8, 12}), (Means{{4, 4}, {6, 6}, {10, 8}}));
  // Both pairs of sums follow every value: the always-on means cover the same three values.
  EXPECT_EQ(Feed(&filter, {16}, true), (Means{{12, 12}}));
  // The value fed as always-on counts for the normal means as well: (16 + 20) / 2 = 18 and (8 + 12
  // + 16 + 20) / 4 = 14. Sums kept up for the active mode alone would miss the 16.
  EXPECT_EQ(Feed(&filter, {20}), (Means{{18, 14}}));
  // A reset forgets the values and keeps the windows.
  filter.Reset();
  // With old values left in the sums the mean would not be 7.
  EXPECT_EQ(Feed(&filter, {7}), (Means{{7, 7}}));
  EXPECT_EQ(filter.fast_filter_size, 2);
  // Negative sums (a negative value) report 0.
  filter.Reset();
  EXPECT_EQ(Feed(&filter, {-4}), (Means{{0, 0}}));
}

// With a window as long as the ring, the value that leaves the window sits in the slot the new
// value takes. It has to be subtracted before the slot is written, or the sum would lose the new
// value and keep the old one.
TEST(LuxFilterTest, AFullRingRemovesTheValueAboutToBeOverwritten) {
  LuxFilter filter{};
  filter.fast_filter_size = 100;
  filter.slow_filter_size = 1;
  filter.aod_fast_filter_size = 100;
  filter.aod_slow_filter_size = 100;
  std::vector<float> values;
  for (int i = 1; i <= 250; i++) {
    values.push_back(static_cast<float>(i));
  }
  std::vector<std::pair<float, float>> means = Feed(&filter, values);
  // The fill count stops at the ring's 100 places although 250 values went in.
  EXPECT_EQ(filter.fill_count, 100);
  // The mean of 151 ... 250 and the newest value alone.
  EXPECT_FLOAT_EQ(means.back().first, 200.5f);
  EXPECT_EQ(means.back().second, 250.0f);
  // The last mean before the ring wraps, over 1 ... 100, and the first after it, over 2 ... 101: a
  // step of exactly 1 shows that the 1 was taken out when 101 came in.
  EXPECT_FLOAT_EQ(means[99].first, 50.5f);
  EXPECT_FLOAT_EQ(means[100].first, 51.5f);
}

// A window of 0 would divide by zero and subtract a value still in the ring: it counts as 1.
TEST(LuxFilterTest, AWindowOfZeroIsTheNewestValueAlone) {
  LuxFilter filter{};
  EXPECT_EQ(Feed(&filter, {3, 5, 9}), (std::vector<std::pair<float, float>>{{3, 3}, {5, 5}, {9, 9}}));
  // The zero is treated as 1 while computing and is not written back to the setting.
  EXPECT_EQ(filter.fast_filter_size, 0);
}

}  // namespace
}  // namespace orv::alsp_utils
