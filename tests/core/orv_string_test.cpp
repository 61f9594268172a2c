/*
 * Exercises OrvString through its public calls and compares text, length and capacity after them.
 * Capacity counts the terminator, so an exact allocation for a text gives length + 1, while a
 * string without a buffer reports 0 and still returns a readable empty text. Growth is expected to
 * be exact rather than rounded up, which is why the tables can name precise capacities. The
 * failure tests arm compat::FailAllocAfter(0) just before the operation under test and set it back
 * to -1 right after, so that the checks and later strings can allocate again.
 */
#include "core/orv_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "compat/orv_compat.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

TEST(OrvStringTest, EmptyStringHasNoBuffer) {
  OrvString s;
  EXPECT_STREQ(s.c_str(), "");
  EXPECT_EQ(s.length(), 0u);
  EXPECT_EQ(s.capacity(), 0u);
}

TEST(OrvStringTest, ReserveGrowsButNeverShrinks) {
  struct Case {
    const char* text;  // assigned first (capacity = length + 1)
    unsigned long n;
    unsigned long capacity;
  };
  // reserve(n) asks for room for n characters plus the terminator. "abc" owns 4 bytes, so n = 3
  // still fits and n = 4 grows the buffer to 5; n = 2 would need 3 bytes and must leave the 4 in
  // place.
  const Case cases[] = {
      {"", 0, 1},                    // already room for the terminator
      {"", 10, 11},  {"abc", 2, 4},  // below the capacity: unchanged
      {"abc", 3, 4},                 // exactly the capacity: unchanged
      {"abc", 4, 5}, {"abcdef", 100, 101},
  };
  for (const Case& c : cases) {
    OrvString s;
    ASSERT_EQ(s.assign(c.text), kOrvErrNone);
    EXPECT_EQ(s.reserve(c.n), kOrvErrNone) << c.text << " " << c.n;
    EXPECT_EQ(s.capacity(), c.capacity) << c.text << " " << c.n;
    EXPECT_STREQ(s.c_str(), c.text);
    EXPECT_EQ(s.length(), std::strlen(c.text));
  }
}

TEST(OrvStringTest, ReserveOnEmptyStringStartsWithEmptyText) {
  OrvString s;
  // The new buffer has 7 + 1 bytes and no earlier text to copy, so reserve itself has to write the
  // terminator; otherwise c_str() would expose uninitialised bytes.
  ASSERT_EQ(s.reserve(7), kOrvErrNone);
  EXPECT_EQ(s.capacity(), 8u);
  EXPECT_STREQ(s.c_str(), "");
  EXPECT_EQ(s.length(), 0u);
}

TEST(OrvStringTest, AppendfGrowth) {
  struct Case {
    unsigned long reserved;  // reserve() before the appends; 0 leaves the string without buffer
    const char* first;
    const char* second;
    const char* text;
    unsigned long capacity;
  };
  // In the last row reserve(3) gives 4 bytes. "abcd" needs 5, so the first append grows to 5, and
  // "efgh" then needs 4 + 4 + 1 = 9.
  const Case cases[] = {
      {0, "hello", "", "hello", 6},        // first append allocates exactly length + 1
      {0, "ab", "cde", "abcde", 6},        // grows to the new length + 1
      {10, "ab", "cde", "abcde", 11},      // fits: no reallocation
      {4, "abcd", "", "abcd", 5},          // exactly fills the reserved room
      {3, "abcd", "efgh", "abcdefgh", 9},  // each append one past the room
  };
  for (const Case& c : cases) {
    OrvString s;
    if (c.reserved != 0) {
      ASSERT_EQ(s.reserve(c.reserved), kOrvErrNone);
    }
    ASSERT_EQ(s.appendf("%s", c.first), kOrvErrNone);
    ASSERT_EQ(s.appendf("%s", c.second), kOrvErrNone);
    EXPECT_STREQ(s.c_str(), c.text);
    EXPECT_EQ(s.length(), std::strlen(c.text));
    EXPECT_EQ(s.capacity(), c.capacity) << c.text;
  }
}

TEST(OrvStringTest, AppendfFormatsArguments) {
  OrvString s;
  ASSERT_EQ(s.appendf("%d-%s-%05u", -3, "x", 42u), kOrvErrNone);
  EXPECT_STREQ(s.c_str(), "-3-x-00042");
  // Appending starts at the old terminator, so the earlier text has to stay in front of the new
  // part.
  ASSERT_EQ(s.appendf(" %zu", static_cast<size_t>(7)), kOrvErrNone);
  EXPECT_STREQ(s.c_str(), "-3-x-00042 7");
}

TEST(OrvStringTest, AssignCopiesExactlyNBytes) {
  OrvString s;
  // The source has no terminator after its third byte, so assign has to add one: 3 copied bytes
  // and 1 more give capacity 4.
  ASSERT_EQ(s.assign("abcdef", 3), kOrvErrNone);
  EXPECT_STREQ(s.c_str(), "abc");
  EXPECT_EQ(s.length(), 3u);
  EXPECT_EQ(s.capacity(), 4u);
  // Unlike reserve, assign may shrink the buffer: the shorter text takes capacity from 4 down to
  // 3.
  ASSERT_EQ(s.assign("xy"), kOrvErrNone);
  EXPECT_STREQ(s.c_str(), "xy");
  EXPECT_EQ(s.capacity(), 3u);
}

// Assigning a string's own text (or a part of it) must not read the buffer after freeing it.
TEST(OrvStringTest, AssignFromOwnBuffer) {
  struct Case {
    unsigned long offset;
    long n;  // -1: up to the terminator
    const char* text;
  };
  const Case cases[] = {
      {0, -1, "hello world"}, {6, -1, "world"}, {0, 5, "hello"}, {3, 4, "lo w"}, {11, -1, ""},
  };
  for (const Case& c : cases) {
    OrvString s;
    ASSERT_EQ(s.assign("hello world"), kOrvErrNone);
    // The source points into the buffer that assign is about to replace. Offset 3 with n = 4 picks
    // "lo w", and offset 11 is the terminator itself, which gives an empty text.
    const char* src = s.c_str() + c.offset;
    OrvErr err = c.n < 0 ? s.assign(src) : s.assign(src, c.n);
    ASSERT_EQ(err, kOrvErrNone);
    EXPECT_STREQ(s.c_str(), c.text);
    EXPECT_EQ(s.length(), std::strlen(c.text));
  }
}

TEST(OrvStringTest, AssignNullIsRefused) {
  test::LogCapture log;
  OrvString s;
  ASSERT_EQ(s.assign("keep"), kOrvErrNone);
  EXPECT_EQ(s.assign(nullptr), kOrvErrInvalidArg);
  EXPECT_EQ(s.assign(nullptr, 2), kOrvErrInvalidArg);
  EXPECT_STREQ(s.c_str(), "keep");
  // Both refusals are counted before the next call, because a null text with length 0 is valid: it
  // reads nothing and empties the string.
  EXPECT_EQ(log.Count("Cannot assign a null text to a string."), 2);
  EXPECT_EQ(s.assign(nullptr, 0), kOrvErrNone);
  EXPECT_STREQ(s.c_str(), "");
}

TEST(OrvStringTest, MoveTakesBufferAndEmptiesSource) {
  OrvString a;
  ASSERT_EQ(a.assign("moved text"), kOrvErrNone);
  const char* buf = a.c_str();
  OrvString b(std::move(a));
  // An equal pointer proves that the buffer changed hands without a copy.
  EXPECT_EQ(b.c_str(), buf);
  EXPECT_EQ(b.length(), 10u);
  EXPECT_EQ(b.capacity(), 11u);
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(a.length(), 0u);
  EXPECT_STREQ(a.c_str(), "");

  OrvString c;
  ASSERT_EQ(c.assign("old"), kOrvErrNone);
  // Here the target already owns a buffer, so the move has to replace "old" and still hand over
  // the same pointer.
  c = std::move(b);
  EXPECT_EQ(c.c_str(), buf);
  EXPECT_STREQ(b.c_str(), "");
  EXPECT_EQ(b.capacity(), 0u);
}

TEST(OrvStringTest, SelfMoveAssignKeepsText) {
  OrvString s;
  ASSERT_EQ(s.assign("self"), kOrvErrNone);
  OrvString& alias = s;
  // Source and target are one object. A move that freed the target's buffer before taking the
  // source's would lose the text.
  s = std::move(alias);
  EXPECT_STREQ(s.c_str(), "self");
  EXPECT_EQ(s.length(), 4u);
  EXPECT_EQ(s.capacity(), 5u);
}

TEST(OrvStringTest, ClearFreesBuffer) {
  OrvString s;
  ASSERT_EQ(s.assign("abc"), kOrvErrNone);
  s.clear();
  EXPECT_STREQ(s.c_str(), "");
  EXPECT_EQ(s.capacity(), 0u);
  EXPECT_EQ(s.length(), 0u);
}

// Every allocating operation that fails leaves text, length and capacity as they were.
TEST(OrvStringTest, AllocationFailureLeavesStringUnchanged) {
  struct Case {
    const char* name;
    OrvErr (*op)(OrvString&);
    const char* log;
  };
  // The byte counts include the terminator: 50 + 1 for reserve, 18 + 1 for the longer text, and 3
  // + 14 + 1 for the append. "xyz" would fit the existing 4 bytes, yet assign still requests a new
  // buffer, so this case can fail too.
  const Case cases[] = {
      {"reserve", [](OrvString& s) { return s.reserve(50); }, "Failed to allocate 51 bytes for string buffer."},
      {"assign", [](OrvString& s) { return s.assign("a much longer text"); },
       "Failed to allocate 19 bytes for string buffer."},
      {"assign same size", [](OrvString& s) { return s.assign("xyz"); },
       "Failed to allocate 4 bytes for string buffer."},
      {"appendf", [](OrvString& s) { return s.appendf("%s", "-appended-text"); },
       "Failed to allocate 18 bytes for string buffer."},
  };
  for (const Case& c : cases) {
    OrvString s;
    ASSERT_EQ(s.assign("abc"), kOrvErrNone);
    test::LogCapture log;
    // Armed after the string and the log capture are set up, so the first allocation to fail
    // belongs to the operation under test.
    compat::FailAllocAfter(0);
    EXPECT_EQ(c.op(s), kOrvErrNoMem) << c.name;
    compat::FailAllocAfter(-1);
    EXPECT_EQ(log.Count(c.log), 1) << c.name;
    EXPECT_STREQ(s.c_str(), "abc") << c.name;
    EXPECT_EQ(s.length(), 3u) << c.name;
    EXPECT_EQ(s.capacity(), 4u) << c.name;
  }
}

// The first formatting attempt fills the free space before the string grows; when growing fails
// that partial text must not remain.
TEST(OrvStringTest, FailedAppendfDropsPartialText) {
  OrvString s;
  ASSERT_EQ(s.assign("abc"), kOrvErrNone);
  // Capacity 8 leaves room for 4 characters after "abc", so a bounded first attempt can leave
  // "-app" behind. The whole result needs 18 bytes, and when that allocation fails the terminator
  // has to be back at index 3.
  ASSERT_EQ(s.reserve(7), kOrvErrNone);
  compat::FailAllocAfter(0);
  EXPECT_EQ(s.appendf("%s", "-appended-text"), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_STREQ(s.c_str(), "abc");
  EXPECT_EQ(s.length(), 3u);
  EXPECT_EQ(s.capacity(), 8u);
}

}  // namespace
}  // namespace orv
