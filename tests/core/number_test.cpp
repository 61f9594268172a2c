/*
 * Compares the library's number parsers with strtol, strtoul and strtof, over hand-picked edge
 * cases and 20000 generated texts. The value, the position where parsing stopped and the range
 * flag must all agree. That holds in the "C" locale; a separate test switches to one with a
 * decimal comma, where the C library changes its reading and these parsers must not. The locale
 * belongs to the process, so that test sets it back when it finishes.
 */
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/orv_number.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Texts at the edges of the integer and float syntax.
std::vector<std::string> EdgeTexts() {
  // Base 0 lets the prefix choose the base: "08" is octal and stops at the 8, and "0xg" yields 0
  // and stops at the x. The long digit strings lie on both sides of the 64-bit limits; strtoul
  // reads "-18446744073709551615" as 1 without a range error. Among the floats, "3.5e38" overflows
  // and "1e-50" underflows to 0. The last two literals join into one text, split so that the 5 is
  // not read as part of the hex escape.
  return {"",
          " ",
          "0",
          "00",
          "08",
          "0x",
          "0X",
          "0xg",
          "0x1G",
          "-0x",
          "+",
          "-",
          "+-1",
          "  -12abc",
          "\t\n\v\f\r7",
          "0b101",
          "0777",
          "0x7fffffffffffffff",
          "0x8000000000000000",
          "-0x8000000000000000",
          "-0x8000000000000001",
          "9223372036854775807",
          "9223372036854775808",
          "18446744073709551615",
          "18446744073709551616",
          "-18446744073709551615",
          "-18446744073709551616",
          "99999999999999999999999999",
          "1.5",
          ".5",
          "5.",
          ".",
          "1e",
          "1e+",
          "1e-3",
          "1E5x",
          "0x1p3",
          "0x1.8p1",
          "0x.8",
          "0x1p",
          "0xp1",
          "inf",
          "INFINITY",
          "infin",
          "-inf",
          "nan",
          "nan(",
          "nan()",
          "nan(abc_12)",
          "NaN(x y)",
          "1e38",
          "3.4028235e38",
          "3.5e38",
          "1e-40",
          "1e-50",
          "\xa0"
          "5"};
}

// Random texts over the characters that matter to the syntax.
std::vector<std::string> RandomTexts() {
  static char const kChars[] = " \t\n+-0123456789abcdefxXABCDEFpPeE.inftyNAI()_,";
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    size_t const length = rng() % 12;
    for (size_t j = 0; j < length; ++j) {
      // The - 1 leaves out the array's terminating zero, which would end a text early when it is
      // read through c_str().
      t += kChars[rng() % (sizeof(kChars) - 1)];
    }
    texts.push_back(t);
  }
  return texts;
}

void ExpectSameAsCLibrary(std::string const& text) {
  SCOPED_TRACE("\"" + text + "\"");
  char const* s = text.c_str();
  char* c_end = nullptr;
  char const* end = nullptr;
  bool out_of_range = false;

  // strtol sets errno on a range error but never clears it, so an old ERANGE would be mistaken for
  // a new one.
  errno = 0;
  long const c_long = strtol(s, &c_end, 0);
  bool const c_long_range = errno == ERANGE;
  EXPECT_EQ(OrvStrToL(s, &end, &out_of_range), c_long);
  // Both pointers lead into the same text; when nothing can be converted, both equal its start.
  EXPECT_EQ(end, c_end);
  EXPECT_EQ(out_of_range, c_long_range);

  errno = 0;
  unsigned long const c_ulong = strtoul(s, &c_end, 0);
  bool const c_ulong_range = errno == ERANGE;
  EXPECT_EQ(OrvStrToUL(s, &end, &out_of_range), c_ulong);
  EXPECT_EQ(end, c_end);
  EXPECT_EQ(out_of_range, c_ulong_range);

  errno = 0;
  float const c_float = strtof(s, &c_end);
  // strtof may also report ERANGE for underflow, as with "1e-50", which these parsers do not flag.
  // Infinity alone is not enough either, since the text "inf" is in range.
  bool const c_overflow = errno == ERANGE && std::isinf(c_float);
  float const value = OrvStrToF(s, &end, &out_of_range);
  EXPECT_EQ(end, c_end);
  EXPECT_EQ(out_of_range, c_overflow);
  // NaN is unequal even to itself, so it needs its own check.
  if (std::isnan(c_float)) {
    EXPECT_TRUE(std::isnan(value));
  } else {
    // Comparing bytes tells -0 from 0 and catches an error in the last bit of rounding.
    EXPECT_EQ(std::memcmp(&value, &c_float, sizeof(value)), 0) << value << " vs " << c_float;
  }
}

TEST(NumberTest, MatchesTheCLibraryInTheCLocale) {
  ASSERT_STREQ(setlocale(LC_ALL, nullptr), "C");
  for (std::string const& text : EdgeTexts()) {
    ExpectSameAsCLibrary(text);
  }
  for (std::string const& text : RandomTexts()) {
    ExpectSameAsCLibrary(text);
  }
}

// Under a locale whose decimal separator is ',' the C library reads "1.5" as 1; these
// conversions keep the "C" syntax.
TEST(NumberTest, IgnoresTheProcessLocale) {
  test::TempDir dir;
  std::string const command = "localedef -i de_DE -f UTF-8 " + dir.path() + "/de_DE.UTF-8 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here";
  }
  // Must precede setlocale, which looks in this directory for the locale just built.
  setenv("LOCPATH", dir.path().c_str(), 1);
  ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char* c_end = nullptr;
  // Proves that the comma locale is in force; without it the checks below would show nothing.
  EXPECT_EQ(strtof("1.5", &c_end), 1.0f);
  EXPECT_EQ(strtof("1,5", &c_end), 1.5f);

  char const* end = nullptr;
  bool out_of_range = false;
  char const* text = "1.5";
  EXPECT_EQ(OrvStrToF(text, &end, &out_of_range), 1.5f);
  EXPECT_EQ(end, text + 3);
  text = "1,5";
  // The comma ends the number, so the result is 1 with one character used.
  EXPECT_EQ(OrvStrToF(text, &end, &out_of_range), 1.0f);
  EXPECT_EQ(end, text + 1);
  text = "-0x1p-2";
  // A hexadecimal float: -1 times 2 to the power -2 is -0.25, using all 7 characters.
  EXPECT_EQ(OrvStrToF(text, &end, &out_of_range), -0.25f);
  EXPECT_EQ(end, text + 7);
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

}  // namespace
}  // namespace orv
