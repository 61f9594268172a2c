/*
 * Checks the order in which OrvStartMgrInst() and OrvStopMgrInst() fill and clear a manager's slot
 * around its Init() and Deinit(). The fake manager notes in a global probe whether the slot was
 * set during each call.
 */
#include "core/orv_mgr_inst.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// Records what the facade's slot held while the instance's Init and Deinit ran.
struct Probe {
  int deinit_count = 0;
  int delete_count = 0;
  bool published_in_init = false;
  bool published_in_deinit = false;
};
// Kept outside the instance because the counts are read after it has been deleted.
Probe g_probe;

class FakeInst : public OrvBase {
 public:
  static FakeInst* slot_;
  static OrvErr init_result_;

  ~FakeInst() { ++g_probe.delete_count; }
  OrvErr Init() {
    g_probe.published_in_init = slot_ != nullptr;
    return init_result_;
  }
  void Deinit() {
    ++g_probe.deinit_count;
    g_probe.published_in_deinit = slot_ != nullptr;
  }
};
FakeInst* FakeInst::slot_ = nullptr;
OrvErr FakeInst::init_result_ = kOrvErrNone;

TEST(MgrInstTest, PublishesOnlyAfterInitAndUnpublishesBeforeDeinit) {
  struct Case {
    OrvErr init_result;
    bool published;
  };
  const Case cases[] = {{kOrvErrNone, true}, {kOrvErrNotAvailable, false}};
  for (const Case& c : cases) {
    g_probe = Probe{};
    FakeInst::init_result_ = c.init_result;
    EXPECT_EQ(OrvStartMgrInst(kOrvHeapMain, "fake manager", &FakeInst::slot_), c.init_result);
    EXPECT_FALSE(g_probe.published_in_init);
    EXPECT_EQ(FakeInst::slot_ != nullptr, c.published);
    // A failed Init is undone with Deinit and the instance deleted at once.
    EXPECT_EQ(g_probe.deinit_count, c.published ? 0 : 1);
    EXPECT_EQ(g_probe.delete_count, c.published ? 0 : 1);
    // After a failed start the slot is already null and this must do nothing. Both cases therefore
    // end with one Deinit() and one delete.
    OrvStopMgrInst(&FakeInst::slot_);
    EXPECT_EQ(FakeInst::slot_, nullptr);
    EXPECT_FALSE(g_probe.published_in_deinit);
    EXPECT_EQ(g_probe.deinit_count, 1);
    EXPECT_EQ(g_probe.delete_count, 1);
  }
}

}  // namespace
}  // namespace orv
