// Brings the thread and work managers up for one test and down again; the statistics readers
// come along.
#pragma once

#include <gtest/gtest.h>

#include "compat/orv_compat.h"
#include "core/orv_thread.h"
#include "core/orv_work.h"
#include "tests/support/orv_stat_reader.h"

namespace orv::test {

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OrvThreadMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvWorkMgr::Init(), kOrvErrNone);
  }
  void TearDown() override {
    compat::FailAllocAfter(-1);
    compat::SetMemMayAlloc(true);
    OrvWorkMgr::Deinit();
    OrvThreadMgr::Deinit();
  }
};

}  // namespace orv::test
