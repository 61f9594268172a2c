// The client managers of a process: brought up by the first user, taken down by the last.
#include "api/orv_client_mgr.h"

#include <gtest/gtest.h>

#include "core/orv_work.h"
#include "msg/orv_flat_buffer_mgr.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

TEST(OrvClientMgrTest, TheLastOfSeveralUsersTakesTheManagersDown) {
  test::LogCapture log;
  ASSERT_EQ(OrvClientMgr::Init(), kOrvErrNone);
  EXPECT_TRUE(OrvClientMgr::initialized());
  EXPECT_NE(static_cast<OrvWorkMgrInst*>(OrvWorkMgr::inst_), nullptr);
  EXPECT_EQ(log.Count("Initializing ORV client."), 1);
  ASSERT_EQ(OrvClientMgr::Init(), kOrvErrNone);
  EXPECT_EQ(log.Count("ORV client services already initialized."), 1);

  EXPECT_EQ(OrvClientMgr::Deinit(), kOrvErrNone);
  EXPECT_TRUE(OrvClientMgr::initialized());
  EXPECT_NE(static_cast<OrvWorkMgrInst*>(OrvWorkMgr::inst_), nullptr);
  EXPECT_EQ(log.Count("Deinitializing ORV client."), 0);

  EXPECT_EQ(OrvClientMgr::Deinit(), kOrvErrNone);
  EXPECT_FALSE(OrvClientMgr::initialized());
  EXPECT_EQ(static_cast<OrvWorkMgrInst*>(OrvWorkMgr::inst_), nullptr);
  EXPECT_EQ(log.Count("Deinitializing ORV client."), 1);
  EXPECT_EQ(log.Count("Deinitialized ORV client."), 1);

  // Without a user it still takes down whatever is up, and may start again after.
  EXPECT_EQ(OrvClientMgr::Deinit(), kOrvErrNone);
  EXPECT_EQ(log.Count("Deinitialized ORV client."), 2);
  ASSERT_EQ(OrvClientMgr::Init(), kOrvErrNone);
  EXPECT_TRUE(OrvClientMgr::initialized());
  EXPECT_EQ(OrvClientMgr::Deinit(), kOrvErrNone);
}

}  // namespace
}  // namespace orv
