#include <gtest/gtest.h>

#include "core/orv_mgr_inst.h"

namespace orv {
namespace {

// What the instance saw of its own facade slot while it started and stopped.
struct Seen {
  OrvErr init_result = kOrvErrNone;
  bool published_during_init = false;
  bool published_during_deinit = false;
  int deinit_calls = 0;
  int deleted = 0;
};

class TestInst;
TestInst* g_slot = nullptr;
Seen* g_seen = nullptr;

class TestInst : public OrvBase {
 public:
  virtual ~TestInst() { g_seen->deleted++; }
  OrvErr Init() {
    g_seen->published_during_init = g_slot != nullptr;
    return g_seen->init_result;
  }
  void Deinit() {
    g_seen->published_during_deinit = g_slot != nullptr;
    g_seen->deinit_calls++;
  }
};

// Readers on other threads take the slot as complete: it is set only after Init succeeded and
// cleared before the instance is torn down.
TEST(MgrInstTest, PublishedOnlyWhileComplete) {
  for (OrvErr init_result : {kOrvErrNone, kOrvErrNoMem}) {
    Seen seen;
    seen.init_result = init_result;
    g_seen = &seen;
    EXPECT_EQ(OrvStartMgrInst(kOrvHeapMain, "test manager", &g_slot), init_result);
    EXPECT_FALSE(seen.published_during_init) << init_result;
    EXPECT_EQ(g_slot != nullptr, init_result == kOrvErrNone);
    EXPECT_EQ(seen.deleted, init_result == kOrvErrNone ? 0 : 1);
    OrvStopMgrInst(&g_slot);
    EXPECT_EQ(g_slot, nullptr);
    EXPECT_FALSE(seen.published_during_deinit);
    EXPECT_EQ(seen.deinit_calls, init_result == kOrvErrNone ? 1 : 0);
    EXPECT_EQ(seen.deleted, 1);
  }
}

}  // namespace
}  // namespace orv
