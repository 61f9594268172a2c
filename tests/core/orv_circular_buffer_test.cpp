/*
 * Drives OrvCircularBuffer through tables of writes, reads and peeks, then through its refusals:
 * zero capacity, missing storage, null data and failed allocations. Transfers are all or nothing,
 * so a write that does not fit or a read past the stored bytes returns kOrvErrTooBig and leaves
 * the size as it was. A peek copies without consuming, at an offset counted from the oldest byte.
 * Create returns an object that the caller deletes, while a default-constructed buffer needs
 * SetCapacity before it can hold data.
 */
#include "core/orv_circular_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compat/orv_compat.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using Bytes = std::vector<uint8_t>;

// One step of a sequence with its expected outcome. A write takes its length from `bytes`, not
// `len`, and `size_after` is checked after refused steps too.
struct Op {
  char kind;             // 'W' write `bytes`, 'R' read, 'P' peek
  unsigned long len;     // for R and P
  unsigned long offset;  // for P
  OrvErr err;
  Bytes bytes;  // W: the data written; R and P: the data expected on success
  unsigned long size_after;
};

// The steps run in order on one buffer, each starting from the state the previous one left.
struct Sequence {
  const char* name;
  unsigned long capacity;
  std::vector<Op> ops;
};

// In the wrap sequence, six bytes go in and five come out, so reading resumes at position 5 of 8.
// The next six fill positions 6, 7, 0, 1, 2 and 3, making 7 stored. Peeking at offset 4 starts at
// (5 + 4) mod 8 = 1, which holds 10. In the peek bounds, a length of 1 with offset ~0UL adds up to
// 0 after wrapping, so a check on the plain sum would let it through.
const Sequence kSequences[] = {
    {"refuses overwrite",
     8,
     {
         {'W', 0, 0, kOrvErrNone, {1, 2, 3, 4, 5, 6}, 6},
         {'W', 0, 0, kOrvErrTooBig, {7, 8, 9}, 6},
         {'W', 0, 0, kOrvErrNone, {7, 8}, 8},
         {'W', 0, 0, kOrvErrTooBig, {9}, 8},
         {'R', 8, 0, kOrvErrNone, {1, 2, 3, 4, 5, 6, 7, 8}, 0},
     }},
    {"wraps at the end of the storage",
     8,
     {
         {'W', 0, 0, kOrvErrNone, {1, 2, 3, 4, 5, 6}, 6},
         {'R', 5, 0, kOrvErrNone, {1, 2, 3, 4, 5}, 1},
         {'W', 0, 0, kOrvErrNone, {7, 8, 9, 10, 11, 12}, 7},
         {'P', 2, 4, kOrvErrNone, {10, 11}, 7},  // storage positions 1 and 2, past the wrap
         {'R', 7, 0, kOrvErrNone, {6, 7, 8, 9, 10, 11, 12}, 0},
     }},
    {"fills exactly across the wrap",
     5,
     {
         {'W', 0, 0, kOrvErrNone, {1, 2, 3}, 3},
         {'R', 2, 0, kOrvErrNone, {1, 2}, 1},
         {'W', 0, 0, kOrvErrNone, {4, 5, 6, 7}, 5},
         {'W', 0, 0, kOrvErrTooBig, {8}, 5},
         {'P', 5, 0, kOrvErrNone, {3, 4, 5, 6, 7}, 5},
         {'R', 5, 0, kOrvErrNone, {3, 4, 5, 6, 7}, 0},
         {'W', 0, 0, kOrvErrNone, {9, 10, 11, 12, 13}, 5},
         {'R', 5, 0, kOrvErrNone, {9, 10, 11, 12, 13}, 0},
     }},
    {"peek bounds",
     4,
     {
         {'W', 0, 0, kOrvErrNone, {1, 2, 3}, 3},
         {'P', 3, 0, kOrvErrNone, {1, 2, 3}, 3},
         {'P', 1, 2, kOrvErrNone, {3}, 3},  // offset + len equal to the stored count
         {'P', 2, 2, kOrvErrTooBig, {}, 3},
         {'P', 0, 3, kOrvErrNone, {}, 3},
         {'P', 0, 4, kOrvErrTooBig, {}, 3},
         {'P', 1, ~0UL, kOrvErrTooBig, {}, 3},
         {'P', ~0UL, 1, kOrvErrTooBig, {}, 3},
         {'R', 3, 0, kOrvErrNone, {1, 2, 3}, 0},
     }},
    {"read past the stored bytes consumes nothing",
     4,
     {
         {'W', 0, 0, kOrvErrNone, {1, 2}, 2},
         {'R', 3, 0, kOrvErrTooBig, {}, 2},
         {'R', 0, 0, kOrvErrNone, {}, 2},
         {'R', 2, 0, kOrvErrNone, {1, 2}, 0},
         {'R', 1, 0, kOrvErrTooBig, {}, 0},
         {'W', 0, 0, kOrvErrNone, {}, 0},
     }},
};

TEST(OrvCircularBufferTest, OperationSequences) {
  for (const Sequence& seq : kSequences) {
    OrvCircularBuffer* buf = nullptr;
    ASSERT_EQ(OrvCircularBuffer::Create(seq.capacity, kOrvHeapMain, &buf), kOrvErrNone);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->capacity(), seq.capacity);
    for (size_t i = 0; i < seq.ops.size(); ++i) {
      const Op& op = seq.ops[i];
      // Refused reads of absurd lengths never touch `out`, so it is capped.
      Bytes out(op.kind == 'W' ? 0 : op.len <= 64 ? op.len : 64, 0xEE);
      OrvErr err = kOrvErrNone;
      // Zero-length steps pass the data() of an empty vector, which may be null, and are still
      // expected to succeed.
      switch (op.kind) {
        case 'W':
          err = buf->Write(op.bytes.size(), op.bytes.data());
          break;
        case 'R':
          err = buf->Read(op.len, out.data());
          break;
        default:
          err = buf->PeekAt(op.len, op.offset, out.data());
          break;
      }
      EXPECT_EQ(err, op.err) << seq.name << ", op " << i;
      EXPECT_EQ(buf->size(), op.size_after) << seq.name << ", op " << i;
      // `out` was filled with 0xEE, a value the sequences do not use, so a byte left uncopied
      // shows up. After a refused step its contents are not checked.
      if (op.kind != 'W' && op.err == kOrvErrNone) {
        EXPECT_EQ(out, op.bytes) << seq.name << ", op " << i;
      }
    }
    delete buf;
  }
}

TEST(OrvCircularBufferTest, ZeroCapacityIsRefused) {
  test::LogCapture log;
  OrvCircularBuffer sentinel;
  // Starts non-null so that the null seen afterwards must have been written by Create.
  OrvCircularBuffer* buf = &sentinel;  // must be cleared
  EXPECT_EQ(OrvCircularBuffer::Create(0, kOrvHeapMain, &buf), kOrvErrInvalidArg);
  EXPECT_EQ(buf, nullptr);

  OrvCircularBuffer empty;
  EXPECT_EQ(empty.SetCapacity(0, kOrvHeapMain), kOrvErrInvalidArg);
  // One message from each of the two calls: Create and SetCapacity refuse a zero capacity alike.
  EXPECT_EQ(log.Count("ORV Circular Buffer capacity must not be 0."), 2);
  EXPECT_EQ(empty.capacity(), 0u);
}

// A buffer without storage behaves as empty and full at once and never divides by its capacity.
TEST(OrvCircularBufferTest, WithoutStorageEveryOperationIsSafe) {
  OrvCircularBuffer buf;
  unsigned char byte = 7;
  // With a capacity of 0 there is no room for one byte and none to read, but zero-length calls
  // still succeed.
  EXPECT_EQ(buf.Write(1, &byte), kOrvErrTooBig);
  EXPECT_EQ(buf.Write(0, &byte), kOrvErrNone);
  EXPECT_EQ(buf.Read(1, &byte), kOrvErrTooBig);
  EXPECT_EQ(buf.Read(0, &byte), kOrvErrNone);
  EXPECT_EQ(buf.PeekAt(0, 0, &byte), kOrvErrNone);
  EXPECT_EQ(buf.PeekAt(1, 0, &byte), kOrvErrTooBig);
  EXPECT_EQ(buf.size(), 0u);

  ASSERT_EQ(buf.SetCapacity(2, kOrvHeapLowPower), kOrvErrNone);
  EXPECT_EQ(buf.Write(1, &byte), kOrvErrNone);
  test::LogCapture log;
  // Storage can be set once. The larger request is refused, and the old capacity of 2 and the byte
  // already written remain.
  EXPECT_EQ(buf.SetCapacity(4, kOrvHeapMain), kOrvErrExists);
  EXPECT_EQ(log.Count("ORV Circular Buffer already exists."), 1);
  EXPECT_EQ(buf.capacity(), 2u);
  EXPECT_EQ(buf.size(), 1u);
}

TEST(OrvCircularBufferTest, NullDataIsRefused) {
  OrvCircularBuffer* buf = nullptr;
  ASSERT_EQ(OrvCircularBuffer::Create(4, kOrvHeapMain, &buf), kOrvErrNone);
  unsigned char data[2] = {1, 2};
  ASSERT_EQ(buf->Write(2, data), kOrvErrNone);
  // Two bytes are stored and two are free, so length 1 would fit each of these calls; the null
  // pointer alone causes the refusal.
  EXPECT_EQ(buf->Write(1, nullptr), kOrvErrInvalidArg);
  EXPECT_EQ(buf->Read(1, nullptr), kOrvErrInvalidArg);
  EXPECT_EQ(buf->PeekAt(1, 0, nullptr), kOrvErrInvalidArg);
  EXPECT_EQ(buf->size(), 2u);
  EXPECT_EQ(OrvCircularBuffer::Create(4, kOrvHeapMain, nullptr), kOrvErrInvalidArg);
  delete buf;
}

TEST(OrvCircularBufferTest, AllocationFailureClearsOutput) {
  OrvCircularBuffer sentinel;
  OrvCircularBuffer* buf = nullptr;
  // Allocation 0 is the object's, 1 its storage's.
  test::ExpectAllocFailures(
      {{0, "Failed to create ORV Circular Buffer."}, {1, "Failed to set ORV Circular Buffer capacity of size 16."}},
      [&] {
        // Pointed at the sentinel again before the call, because a previous failure has already
        // cleared it. In the second case the object exists when its storage fails, yet the caller
        // receives null, so Create has to dispose of the object itself.
        buf = &sentinel;
        return OrvCircularBuffer::Create(16, kOrvHeapMain, &buf);
      },
      [&] { EXPECT_EQ(buf, nullptr); });

  OrvCircularBuffer empty;
  compat::FailAllocAfter(0);
  EXPECT_EQ(empty.SetCapacity(8, kOrvHeapMain), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_EQ(empty.capacity(), 0u);
  // The failed attempt left no storage behind, so a retry succeeds instead of returning
  // kOrvErrExists.
  EXPECT_EQ(empty.SetCapacity(8, kOrvHeapMain), kOrvErrNone);
}

}  // namespace
}  // namespace orv
