/*
 * Checks the reference count built into objects and reffed_ptr, the pointer that manages it. An
 * object is created with one reference, which a pointer either adopts or leaves in place while
 * taking its own. Dropping the last one runs Deinit and then the destructor. Most checks compare a
 * log of those two steps, so a missing, early or doubled release shows up as a wrong list.
 */
#include "core/orv_refcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "compat/orv_compat.h"

namespace orv {
namespace {

using refcount::reffed_ptr;

// Logs its release hook and destructor, and what the hook could still see of the object.
class Traced : public OrvRefCounted {
 public:
  // The log must outlive the object, since the destructor writes to it. Tests declare it before
  // their pointers, so it is destroyed after them.
  Traced(const char* name, std::vector<std::string>* log) : name_(name), log_(log) {}
  ~Traced() override { log_->push_back(std::string("destroy ") + name_); }
  void Deinit() override { log_->push_back(std::string("deinit ") + name_); }

 private:
  const char* name_;
  std::vector<std::string>* log_;
};

// Returns the object with its creation reference still open; the caller must adopt or release it.
Traced* NewTraced(const char* name, std::vector<std::string>* log) {
  Traced* t = new (kOrvHeapMain) Traced(name, log);
  EXPECT_NE(t, nullptr);
  return t;
}

// constinit makes the build fail unless the empty pointer can be set up at compile time, so no
// other static initializer can run before it is ready.
constinit reffed_ptr<Traced> g_static_ptr;

TEST(OrvRefCountTest, StaticPointerStartsEmpty) { EXPECT_EQ(g_static_ptr.get(), nullptr); }

TEST(OrvRefCountTest, LastReleaseRunsDeinitThenDestructor) {
  std::vector<std::string> log;
  {
    reffed_ptr<Traced> a(NewTraced("a", &log), refcount::kAdoptRef);
    EXPECT_EQ(a->RefCount(), 1u);
    reffed_ptr<Traced> b = a;
    EXPECT_EQ(a->RefCount(), 2u);
    // Takes the count from 2 back to 1, so nothing is released yet.
    b.reset();
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(log, (std::vector<std::string>{"deinit a", "destroy a"}));
}

// The made object holds just the pointer's reference and was built from the arguments; without
// memory the pointer is empty and nothing was constructed.
TEST(OrvRefCountTest, MakeReffedAdoptsTheOnlyReference) {
  std::vector<std::string> log;
  {
    reffed_ptr<Traced> p = OrvMakeReffed<Traced>(kOrvHeapMain, "m", &log);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->RefCount(), 1u);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"deinit m", "destroy m"}));

  compat::FailAllocAfter(0);
  reffed_ptr<Traced> none = OrvMakeReffed<Traced>(kOrvHeapMain, "none", &log);
  compat::FailAllocAfter(-1);
  EXPECT_FALSE(none);
  // Still the two entries from the first object: nothing was constructed, so nothing was
  // destroyed.
  EXPECT_EQ(log.size(), 2u);
}

TEST(OrvRefCountTest, TakeAndAdoptModes) {
  struct Case {
    refcount::RefTakingMode mode;
    uint32_t count_after_reset;
  };
  // The object starts at 1. Taking makes it 2, and the creation reference must then be released
  // separately; adopting leaves it at 1.
  const Case cases[] = {{refcount::kTakeRef, 2}, {refcount::kAdoptRef, 1}};
  for (const Case& c : cases) {
    std::vector<std::string> log;
    Traced* raw = NewTraced("t", &log);  // holds the creation reference
    {
      reffed_ptr<Traced> p;
      p.reset(raw, c.mode);
      EXPECT_EQ(raw->RefCount(), c.count_after_reset);
      if (c.mode == refcount::kTakeRef) {
        raw->Release();  // the creation reference
      }
      EXPECT_TRUE(log.empty());
    }
    EXPECT_EQ(log, (std::vector<std::string>{"deinit t", "destroy t"}));
  }
}

// Resetting or assigning to the object already held must not release it in between.
TEST(OrvRefCountTest, ResetTakesNewRefBeforeDroppingOld) {
  std::vector<std::string> log;
  reffed_ptr<Traced> p(NewTraced("p", &log), refcount::kAdoptRef);
  // Goes from 1 to 2 and back to 1. Dropping the old reference first would reach 0 and destroy the
  // object about to be kept.
  p.reset(p.get());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(p->RefCount(), 1u);
  reffed_ptr<Traced>& alias = p;
  p = alias;
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(p->RefCount(), 1u);
  // Moving a pointer onto itself must keep the object; emptying the source afterwards would lose
  // it.
  p = std::move(alias);
  EXPECT_TRUE(log.empty());
  ASSERT_NE(p.get(), nullptr);
  EXPECT_EQ(p->RefCount(), 1u);
}

TEST(OrvRefCountTest, ReplacingReleasesTheOldObject) {
  std::vector<std::string> log;
  reffed_ptr<Traced> p(NewTraced("old", &log), refcount::kAdoptRef);
  reffed_ptr<Traced> q(NewTraced("new", &log), refcount::kAdoptRef);
  p = q;
  EXPECT_EQ(log, (std::vector<std::string>{"deinit old", "destroy old"}));
  EXPECT_EQ(q->RefCount(), 2u);
  p = nullptr;
  EXPECT_EQ(q->RefCount(), 1u);
  // Moving hands the reference over, so the count stays at 1 and the source ends up empty.
  reffed_ptr<Traced> moved = std::move(q);
  EXPECT_EQ(q.get(), nullptr);
  EXPECT_EQ(moved->RefCount(), 1u);
}

TEST(OrvRefCountTest, ReleaseHandsTheReferenceOut) {
  std::vector<std::string> log;
  reffed_ptr<Traced> p(NewTraced("r", &log), refcount::kAdoptRef);
  // Unlike reset, release empties the pointer without lowering the count, so the caller now owns
  // the reference.
  Traced* raw = p.release();
  EXPECT_EQ(p.get(), nullptr);
  EXPECT_TRUE(log.empty());
  // Held through the base type, the object must still run its own Deinit and destructor.
  reffed_ptr<OrvRefCounted> base(raw, refcount::kAdoptRef);
  EXPECT_EQ(base->RefCount(), 1u);
  base.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"deinit r", "destroy r"}));
}

// Owners on several threads drop their references at once: the object is released exactly once.
TEST(OrvRefCountTest, ConcurrentOwnersReleaseOnce) {
  class Shared : public OrvRefCounted {
   public:
    explicit Shared(std::atomic<int>* deinits) : deinits_(deinits) {}
    void Deinit() override { deinits_->fetch_add(1); }

   private:
    std::atomic<int>* deinits_;
  };
  std::atomic<int> deinits{0};
  constexpr int kThreads = 8;
  constexpr int kCopies = 1000;
  {
    reffed_ptr<Shared> origin = OrvMakeReffed<Shared>(kOrvHeapMain, &deinits);
    // Eight copies plus origin make nine references; origin drops its own below, leaving one for
    // each thread.
    std::vector<reffed_ptr<Shared>> owners(kThreads, origin);
    origin.reset();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Moving the owner into the thread makes its p the sole holder of that reference; the lambda
      // is mutable so that p can be reset.
      threads.emplace_back([p = std::move(owners[t])]() mutable {
        for (int i = 0; i < kCopies; ++i) {
          // Taking and dropping copies keeps the shared count changing on all threads while others
          // let go of their last reference.
          reffed_ptr<Shared> copy = p;
          copy.reset();
        }
        p.reset();
      });
    }
    for (std::thread& th : threads) {
      th.join();
    }
  }
  // 0 would mean a lost release and 2 a double one.
  EXPECT_EQ(deinits.load(), 1);
}

}  // namespace
}  // namespace orv
