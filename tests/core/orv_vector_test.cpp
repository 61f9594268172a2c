/*
 * Exercises the vector through plain values, reference-counted pointers, strings and a type that
 * logs its own life cycle. Storage changes are checked from outside: by size and capacity, by
 * element values and addresses, by reference counts and by recorded events. The recording lists
 * are declared outside the scope that holds the vector, so they can still be read after its
 * destructor has run. The failure cases also compare the logged text, which carries the byte size
 * of the refused storage.
 */
#include "core/orv_vector.h"

#include <gtest/gtest.h>

#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_refcount.h"
#include "core/orv_string.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Records its own destruction so tests can tell when a vector dropped its reference.
class Counted : public OrvRefCounted {
 public:
  Counted(int id, std::vector<int>* destroyed) : id_(id), destroyed_(destroyed) {}
  ~Counted() override { destroyed_->push_back(id_); }
  int id() const { return id_; }

 private:
  int id_;
  // Borrowed: the list must outlive every object that points at it, since the destructor writes to
  // it.
  std::vector<int>* destroyed_;
};

// The new object's initial reference is adopted rather than added to, so the returned pointer is
// the sole owner with a count of 1.
refcount::reffed_ptr<Counted> MakeCounted(int id, std::vector<int>* destroyed) {
  return refcount::reffed_ptr<Counted>(new Counted(id, destroyed), refcount::kAdoptRef);
}

TEST(OrvVectorTest, PlainValuesStartAtZero) {
  struct Pod {
    int a;
    double b;
    char c[3];
  };
  OrvVector<Pod, kOrvHeapMain> v;
  ASSERT_EQ(v.resize(3), kOrvErrNone);
  for (const Pod& p : v) {
    EXPECT_EQ(p.a, 0);
    EXPECT_EQ(p.b, 0.0);
    EXPECT_EQ(p.c[2], 0);
  }
  OrvVector<uint32_t, kOrvHeapLowPower> w;
  ASSERT_EQ(w.resize(2), kOrvErrNone);
  w[0] = 7;
  w[1] = 9;
  // Outgrows the two elements held so far, so the old values must survive while the added ones
  // start at zero.
  ASSERT_EQ(w.resize(4), kOrvErrNone);
  EXPECT_EQ(w[0], 7u);
  EXPECT_EQ(w[1], 9u);
  EXPECT_EQ(w[2], 0u);
  EXPECT_EQ(w[3], 0u);
}

TEST(OrvVectorTest, ReserveAndResizeSizes) {
  struct Case {
    unsigned long initial_size;
    const char* op;  // "reserve" or "resize"
    unsigned long n;
    OrvErr err;
    unsigned long size;
    unsigned long capacity;
  };
  const Case cases[] = {
      {0, "reserve", 5, kOrvErrNone, 0, 5},
      {3, "reserve", 3, kOrvErrNone, 3, 3},  // equal to the size: reallocated, kept
      {3, "reserve", 10, kOrvErrNone, 3, 10},
      {3, "reserve", 2, kOrvErrUnsupported, 3, 3},  // below the size
      {3, "resize", 0, kOrvErrNone, 0, 3},          // keeps the storage
      {3, "resize", 2, kOrvErrNone, 2, 3},
      {3, "resize", 8, kOrvErrNone, 8, 8},
  };
  for (const Case& c : cases) {
    // Created anew for each case, so a message from one row can't be counted in the next.
    test::LogCapture log;
    OrvVector<int, kOrvHeapMain> v;
    ASSERT_EQ(v.resize(c.initial_size), kOrvErrNone);
    for (unsigned long i = 0; i < c.initial_size; ++i) {
      v[i] = static_cast<int>(i) + 1;
    }
    OrvErr err = std::string(c.op) == "reserve" ? v.reserve(c.n) : v.resize(c.n);
    EXPECT_EQ(err, c.err) << c.op << " " << c.n;
    EXPECT_EQ(v.size(), c.size) << c.op << " " << c.n;
    EXPECT_EQ(v.capacity(), c.capacity) << c.op << " " << c.n;
    // Checks only elements that existed before and after: for 3 resized to 8 that is the first
    // three, for 3 resized to 2 the first two.
    for (unsigned long i = 0; i < c.size && i < c.initial_size; ++i) {
      EXPECT_EQ(v[i], static_cast<int>(i) + 1);
    }
    EXPECT_EQ(log.Count("Shrinking storage space in reserve() is not supported."), c.err == kOrvErrUnsupported ? 1 : 0);
  }
}

TEST(OrvVectorTest, ReffedPtrElements) {
  std::vector<int> destroyed;
  {
    OrvVector<refcount::reffed_ptr<Counted>, kOrvHeapMain> v;
    ASSERT_EQ(v.resize(3), kOrvErrNone);
    for (const auto& p : v) {
      EXPECT_EQ(p.get(), nullptr);
    }
    for (int i = 0; i < 3; ++i) {
      v[i] = MakeCounted(i, &destroyed);
    }
    // Declared after the vector, so at the end of the scope this handle goes first and lowers
    // object 1 from 2 references to 1. The vector then drops 5 at index 0 and object 1 at index 1,
    // which yields the final order 0, 2, 5, 1.
    refcount::reffed_ptr<Counted> kept = v[1];
    EXPECT_EQ(kept->RefCount(), 2u);

    // Moving the storage hands the references over: no count changes, nothing destroyed.
    ASSERT_EQ(v.reserve(16), kOrvErrNone);
    EXPECT_EQ(kept->RefCount(), 2u);
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(v[0]->id(), 0);
    EXPECT_EQ(v[2]->id(), 2);

    // Shrinking drops the references of the removed elements in index order.
    ASSERT_EQ(v.resize(0), kOrvErrNone);
    // Object 1 is absent because `kept` still holds it.
    EXPECT_EQ(destroyed, (std::vector<int>{0, 2}));
    EXPECT_EQ(kept->RefCount(), 1u);

    ASSERT_EQ(v.push_back(MakeCounted(5, &destroyed)), kOrvErrNone);
    ASSERT_EQ(v.push_back(kept), kOrvErrNone);
    EXPECT_EQ(kept->RefCount(), 2u);
  }
  // The vector's destructor released its elements; `kept` went last.
  EXPECT_EQ(destroyed, (std::vector<int>{0, 2, 5, 1}));
}

TEST(OrvVectorTest, StringElementsMoveTheirBuffers) {
  OrvVector<OrvString, kOrvHeapMain> v;
  const char* texts[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
  std::vector<const char*> buffers;
  for (const char* t : texts) {
    OrvString s;
    ASSERT_EQ(s.assign(t), kOrvErrNone);
    // The address is taken before the move, so the later comparison proves that the same buffer
    // arrived, even for short texts and after the vector has grown.
    buffers.push_back(s.c_str());
    ASSERT_EQ(v.push_back(std::move(s)), kOrvErrNone);
    EXPECT_EQ(s.capacity(), 0u);
  }
  ASSERT_EQ(v.size(), 5u);
  EXPECT_GE(v.capacity(), 5u);  // grown past the first four by moving the elements
  for (unsigned long i = 0; i < v.size(); ++i) {
    EXPECT_STREQ(v[i].c_str(), texts[i]);
    EXPECT_EQ(v[i].c_str(), buffers[i]) << "element " << i << " was copied, not moved";
  }
  ASSERT_EQ(v.resize(7), kOrvErrNone);
  EXPECT_STREQ(v[6].c_str(), "");
  EXPECT_EQ(v[6].capacity(), 0u);
}

// A failed storage allocation leaves elements, size and capacity as they were.
TEST(OrvVectorTest, AllocationFailureLeavesVectorUnchanged) {
  // Each expected size is the element count times 32 bytes: 10 gives 320, 3 gives 96, and a push
  // onto a full vector of two asks for four, 128.
  struct Case {
    const char* name;
    OrvErr (*op)(OrvVector<OrvString, kOrvHeapMain>&);
    const char* log;
  };
  const Case cases[] = {
      {"reserve", [](OrvVector<OrvString, kOrvHeapMain>& v) { return v.reserve(10); },
       "Failed to allocate ORV vector data storage of size 320."},
      {"resize", [](OrvVector<OrvString, kOrvHeapMain>& v) { return v.resize(3); },
       "Failed to allocate ORV vector data storage of size 96."},
      {"push_back", [](OrvVector<OrvString, kOrvHeapMain>& v) { return v.push_back(OrvString()); },
       "Failed to allocate ORV vector data storage of size 128."},
  };
  static_assert(sizeof(OrvString) == 32);
  for (const Case& c : cases) {
    // Filled to exactly its capacity of two, so each operation has to allocate new storage.
    OrvVector<OrvString, kOrvHeapMain> v;
    ASSERT_EQ(v.reserve(2), kOrvErrNone);
    ASSERT_EQ(v.resize(2), kOrvErrNone);
    ASSERT_EQ(v[0].assign("zero"), kOrvErrNone);
    ASSERT_EQ(v[1].assign("one"), kOrvErrNone);
    test::LogCapture log;
    // Set only after the strings are assigned, and undone before the next case, whose setup must
    // allocate again.
    compat::FailAllocAfter(0);
    EXPECT_EQ(c.op(v), kOrvErrNoMem) << c.name;
    compat::FailAllocAfter(-1);
    EXPECT_EQ(log.Count(c.log), 1) << c.name;
    EXPECT_EQ(v.size(), 2u) << c.name;
    EXPECT_EQ(v.capacity(), 2u) << c.name;
    EXPECT_STREQ(v[0].c_str(), "zero");
    EXPECT_STREQ(v[1].c_str(), "one");
  }
}

// The hooks run in index order: observed through elements that log their own life cycle.
TEST(OrvVectorTest, HooksRunInIndexOrder) {
  // Static because member functions of a local struct can't use the enclosing function's automatic
  // variables.
  static std::vector<std::string>* events = nullptr;
  struct Tracked {
    int id = -1;
    Tracked() { events->push_back("construct"); }
    // Declaring a move constructor removes the implicit copy, so the vector has to move. The
    // source keeps its id, so its destruction can be matched to the element.
    Tracked(Tracked&& o) noexcept : id(o.id) { events->push_back("move " + std::to_string(id)); }
    ~Tracked() { events->push_back("destroy " + std::to_string(id)); }
  };
  std::vector<std::string> log;
  events = &log;
  {
    OrvVector<Tracked, kOrvHeapMain> v;
    ASSERT_EQ(v.resize(2), kOrvErrNone);
    v[0].id = 0;
    v[1].id = 1;
    log.clear();
    // Equal to the current size, yet the storage is still replaced. Each source is destroyed right
    // after its move, before the next element is touched.
    ASSERT_EQ(v.reserve(2), kOrvErrNone);
    EXPECT_EQ(log, (std::vector<std::string>{"move 0", "destroy 0", "move 1", "destroy 1"}));
    log.clear();
    ASSERT_EQ(v.resize(3), kOrvErrNone);
    v[2].id = 2;
    EXPECT_EQ(log, (std::vector<std::string>{"move 0", "destroy 0", "move 1", "destroy 1", "construct"}));
    log.clear();
  }
  EXPECT_EQ(log, (std::vector<std::string>{"destroy 0", "destroy 1", "destroy 2"}));
  events = nullptr;
}

}  // namespace
}  // namespace orv
