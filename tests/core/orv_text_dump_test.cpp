/*
 * Checks that a callback registered with OrvTextDumpMgr shows up as a statistics table of the same
 * name and goes away when it is unregistered. Such a table has one row with one string column,
 * dump_text, and reading that value runs the callback, which writes into the buffer of the row.
 * The list of table names is shared by the tests, so the fixture creates the manager before a test
 * and requires an empty list after Deinit.
 */
#include "core/orv_text_dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

class TextDumpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OrvTextDumpMgr::Init(), kOrvErrNone); }
  // The allocation hook is reset first because a failed ASSERT can leave a test while the hook is
  // still armed.
  void TearDown() override {
    compat::FailAllocAfter(-1);
    OrvTextDumpMgr::Deinit();
    EXPECT_EQ(OrvTextDumpMgr::inst_, nullptr);
    EXPECT_TRUE(test::TableNames().empty());
  }
  // Valid between Init and Deinit; the pointer is null outside that span.
  OrvTextDumpMgrInst* mgr() { return OrvTextDumpMgr::inst_; }
};

// Context for CountingDump. The manager receives its plain address, so a counter has to live until
// the last read of its table.
struct Counter {
  const char* label;
  int reads = 0;
};

void CountingDump(void* ctx, char* buf, size_t size) {
  auto* c = static_cast<Counter*>(ctx);
  // The count rises before it is printed, so the first read yields "read 1".
  std::snprintf(buf, size, "%s read %d", c->label, ++c->reads);
}

void OtherDump(void* ctx, char* buf, size_t size) { std::snprintf(buf, size, "other"); }

// Writes its text on the first call only.
void OnceDump(void* ctx, char* buf, size_t size) {
  // Later calls leave the buffer untouched, which lets a test see what the row held before the
  // call.
  auto* done = static_cast<bool*>(ctx);
  if (!*done) {
    std::snprintf(buf, size, "written once");
    *done = true;
  }
}

TEST_F(TextDumpTest, ReadThroughItsLoaderRunsTheCallbackEachTime) {
  Counter c{"drv"};
  ASSERT_EQ(mgr()->RegisterDumpCallback("drv_dump", CountingDump, &c), kOrvErrNone);

  refcount::reffed_ptr<OrvStatTable> table;
  ASSERT_EQ(OrvStatMgr::FindTable("drv_dump", &table), kOrvErrNone);
  EXPECT_EQ(table->GetRowCount(), 1u);
  const OrvStatRecDesc* desc = table->desc();
  ASSERT_EQ(desc->col_count, 1u);
  EXPECT_STREQ(desc->col_list[0].name, "dump_text");
  EXPECT_EQ(desc->col_list[0].type, kOrvStatTypeString);
  EXPECT_EQ(desc->col_list[0].size, 1024u);
  EXPECT_EQ(desc->rec_size, 1024u);

  // Two reads with different results show that the text is produced anew and not cached.
  EXPECT_EQ(test::ReadValue("drv_dump", 0, "dump_text"), "drv read 1");
  EXPECT_EQ(test::ReadValue("drv_dump", 0, "dump_text"), "drv read 2");
  EXPECT_EQ(c.reads, 2);
}

TEST_F(TextDumpTest, ReregisteringReplacesCallbackAndContext) {
  Counter first{"first"};
  Counter second{"second"};
  ASSERT_EQ(mgr()->RegisterDumpCallback("dump", CountingDump, &first), kOrvErrNone);
  // A second registration under a known name must reuse the table. A stale context would print
  // "first", and a duplicate would add a second name to the list.
  ASSERT_EQ(mgr()->RegisterDumpCallback("dump", CountingDump, &second), kOrvErrNone);
  EXPECT_EQ(test::TableNames(), (std::vector<std::string>{"dump"}));
  EXPECT_EQ(test::ReadValue("dump", 0, "dump_text"), "second read 1");
  EXPECT_EQ(first.reads, 0);

  ASSERT_EQ(mgr()->RegisterDumpCallback("dump", OtherDump, nullptr), kOrvErrNone);
  EXPECT_EQ(test::ReadValue("dump", 0, "dump_text"), "other");
}

TEST_F(TextDumpTest, UnregisterByNameAndByCallback) {
  Counter c{"c"};
  ASSERT_EQ(mgr()->RegisterDumpCallback("a", CountingDump, &c), kOrvErrNone);
  ASSERT_EQ(mgr()->RegisterDumpCallback("b", OtherDump, nullptr), kOrvErrNone);
  ASSERT_EQ(mgr()->RegisterDumpCallback("c", CountingDump, &c), kOrvErrNone);
  // Names are listed newest first, so the last registration leads.
  EXPECT_EQ(test::TableNames(), (std::vector<std::string>{"c", "b", "a"}));

  mgr()->UnregisterDumpCallback("never_registered");
  EXPECT_EQ(test::TableNames().size(), 3u);

  // Removal by function takes out the entries that use it, here "a" and "c", and has to step over
  // "b", which lies between them.
  mgr()->UnregisterDumpCallback(CountingDump);
  EXPECT_EQ(test::TableNames(), (std::vector<std::string>{"b"}));
  refcount::reffed_ptr<OrvStatTable> table;
  EXPECT_EQ(OrvStatMgr::FindTable("a", &table), kOrvErrNotFound);
  // Registering, listing and removing must not run a callback; only reading a value does.
  EXPECT_EQ(c.reads, 0);

  mgr()->UnregisterDumpCallback("b");
  EXPECT_TRUE(test::TableNames().empty());
}

TEST_F(TextDumpTest, CallbackWritingNothingKeepsTheLastText) {
  bool done = false;
  ASSERT_EQ(mgr()->RegisterDumpCallback("once", OnceDump, &done), kOrvErrNone);
  EXPECT_EQ(test::ReadValue("once", 0, "dump_text"), "written once");
  // The callback writes nothing this time, so the old text survives only because the row is not
  // cleared before the call.
  EXPECT_EQ(test::ReadValue("once", 0, "dump_text"), "written once");

  bool already = true;
  ASSERT_EQ(mgr()->RegisterDumpCallback("never", OnceDump, &already), kOrvErrNone);
  // This callback has never written, so the row shows its initial content, which must be an empty
  // text.
  EXPECT_EQ(test::ReadValue("never", 0, "dump_text"), "");
}

TEST_F(TextDumpTest, FailedRegistrationLeavesNoTable) {
  // Allocations in order: the entry, the table, its name, the row.
  for (long fail_after : {0L, 1L, 2L, 3L}) {
    // The argument is the number of allocations that still succeed. With 3 the entry, the table
    // and its name are obtained and the row fails, so those three have to be undone.
    compat::FailAllocAfter(fail_after);
    EXPECT_EQ(mgr()->RegisterDumpCallback("dump", OtherDump, nullptr), kOrvErrNoMem) << fail_after;
    compat::FailAllocAfter(-1);
    EXPECT_TRUE(test::TableNames().empty()) << fail_after;
  }
  // The same name must register normally afterwards, which a leftover from the failed attempts
  // could prevent.
  EXPECT_EQ(mgr()->RegisterDumpCallback("dump", OtherDump, nullptr), kOrvErrNone);
  EXPECT_EQ(mgr()->RegisterDumpCallback(nullptr, OtherDump, nullptr), kOrvErrInvalidArg);
  EXPECT_EQ(mgr()->RegisterDumpCallback("x", nullptr, nullptr), kOrvErrInvalidArg);
}

TEST(TextDumpMgrTest, InitFailureLeavesNoInstance) {
  test::LogCapture log;
  compat::FailAllocAfter(0);
  EXPECT_EQ(OrvTextDumpMgr::Init(), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_EQ(OrvTextDumpMgr::inst_, nullptr);
  EXPECT_EQ(log.Count("Failed to create ORV text dump manager instance."), 1);
  // Deinit has to accept that no instance exists, as after a failed Init.
  OrvTextDumpMgr::Deinit();
}

TEST(TextDumpMgrTest, DeinitRemovesEveryDump) {
  ASSERT_EQ(OrvTextDumpMgr::Init(), kOrvErrNone);
  ASSERT_EQ(OrvTextDumpMgr::inst_->RegisterDumpCallback("one", OtherDump, nullptr), kOrvErrNone);
  ASSERT_EQ(OrvTextDumpMgr::inst_->RegisterDumpCallback("two", OtherDump, nullptr), kOrvErrNone);
  // Both dumps are still registered here, so Deinit itself has to remove their tables.
  OrvTextDumpMgr::Deinit();
  EXPECT_TRUE(test::TableNames().empty());
}

}  // namespace
}  // namespace orv
