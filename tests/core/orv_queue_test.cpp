#include "core/orv_queue.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "compat/orv_compat.h"
#include "msg/orv_sample_event.h"

namespace orv {
namespace {

struct Item {
  uint32_t a;
  uint64_t b;
};

TEST(QueueTest, KeepsOrderWrapsAndRefusesWhenFull) {
  OrvQueue<Item> q;
  EXPECT_FALSE(q.exists());
  EXPECT_EQ(q.Push({1, 1}), kOrvErrNotAvailable);
  ASSERT_EQ(q.Create(3, kOrvHeapMain), kOrvErrNone);
  EXPECT_EQ(q.capacity(), 3u);
  EXPECT_EQ(q.free_room(), 3u);
  Item out{};
  EXPECT_EQ(q.Pop(&out), kOrvErrTooBig);
  // Round after round the ring wraps past its end; the order holds and a full queue takes nothing.
  uint32_t next_in = 0;
  uint32_t next_out = 0;
  for (int round = 0; round < 4; ++round) {
    while (q.free_room() > 0) {
      ASSERT_EQ(q.Push({next_in, uint64_t{next_in} << 40}), kOrvErrNone);
      ++next_in;
    }
    EXPECT_EQ(q.Push({99, 99}), kOrvErrTooBig);
    EXPECT_EQ(q.size(), 3u);
    ASSERT_EQ(q.Peek(2, &out), kOrvErrNone);
    EXPECT_EQ(out.a, next_out + 2);
    EXPECT_EQ(q.Peek(3, &out), kOrvErrTooBig);
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(q.Pop(&out), kOrvErrNone);
      EXPECT_EQ(out.a, next_out);
      EXPECT_EQ(out.b, uint64_t{next_out} << 40);
      ++next_out;
    }
    EXPECT_EQ(q.free_room(), 2u);
  }
  q.Release();
  EXPECT_FALSE(q.exists());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.Pop(&out), kOrvErrNotAvailable);
}

TEST(QueueTest, CreateRefusesNothingAndWhatCannotBeAllocated) {
  OrvQueue<OrvSampleEvent> q;
  EXPECT_EQ(q.Create(0, kOrvHeapMain), kOrvErrInvalidArg);
  EXPECT_FALSE(q.exists());
  // A capacity whose bytes do not fit in 64 bits is never cut down to a short buffer.
  EXPECT_EQ(q.Create(UINT64_MAX / 8, kOrvHeapMain), kOrvErrNoMem);
  EXPECT_FALSE(q.exists());
  // The largest capacity a peer can give (32 bits) takes its full bytes, beyond what 32 bits hold.
  uint64_t bytes = 0;
  ASSERT_TRUE(OrvQueue<OrvSampleEvent>::BytesFor(UINT32_MAX, &bytes));
  EXPECT_EQ(bytes, uint64_t{UINT32_MAX} * 88);
  for (long fail_after : {0L, 1L}) {
    compat::FailAllocAfter(fail_after);
    EXPECT_EQ(q.Create(4, kOrvHeapLowPower), kOrvErrNoMem) << fail_after;
    EXPECT_FALSE(q.exists());
  }
  compat::FailAllocAfter(-1);
  // A new queue replaces the old one's storage.
  ASSERT_EQ(q.Create(2, kOrvHeapMain), kOrvErrNone);
  ASSERT_EQ(q.Push(OrvSampleEvent{}), kOrvErrNone);
  ASSERT_EQ(q.Create(5, kOrvHeapLowPower), kOrvErrNone);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.capacity(), 5u);
}

}  // namespace
}  // namespace orv
