/*
 * Checks the sensor event log of OrvDebugMgr down to the byte: its capacity, which records it
 * drops, and what its readers hand back. A test puts a size into the registry, starts the log with
 * StartWithSize, adds records through AddStart and AddStop, and compares the counters that Read
 * returns. The expected numbers rest on a start record taking 24 bytes and a stop record 16. The
 * table is one static object shared by the whole process, so it has to be gone again before the
 * next size or test begins.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_script.h"
#include "services/orv_debug_mgr.h"
#include "tests/core/orv_runtime_fixture.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

class DebugMgrTest : public test::RuntimeTest {
 protected:
  void SetUp() override {
    test::RuntimeTest::SetUp();
    ASSERT_EQ(OrvServerMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvRegistryMgr::Init(), kOrvErrNone);
  }
  void TearDown() override {
    // Tests that loop over sizes have already called this after their last case, so a second call
    // in a row has to be harmless. The log goes before the registry and the server manager that
    // were set up ahead of it.
    OrvDebugMgr::Deinit();
    EXPECT_EQ(OrvDebugMgr::debug_table_, nullptr);
    OrvRegistryMgr::Deinit();
    OrvServerMgr::Deinit();
    test::RuntimeTest::TearDown();
  }
  // Starts the log with "sensor_event_log_size" set to `size` (none for null).
  static OrvErr StartWithSize(const char* size) {
    // The size must be in the registry before Init, which takes it from there. Null writes
    // nothing, so Init falls back to its default of 1024 only if no earlier script in the same
    // test has set a size.
    if (size != nullptr) {
      std::string script = std::string("+/debug\nsensor_event_log_size=") + size + "\n";
      EXPECT_EQ(OrvRegistryScriptParser::ParseRegScript(script.c_str(), 0, 0), kOrvErrNone);
    }
    return OrvDebugMgr::Init();
  }
  static void AddStart(uint32_t id) {
    OrvDebugConfigSamplingEvent e;
    e.sampling_id = id;
    OrvDebugMgr::debug_table_->AddEvent(e);
  }
  static void AddStop(uint32_t id) {
    OrvDebugStopSamplingEvent e;
    e.sampling_id = id;
    OrvDebugMgr::debug_table_->AddEvent(e);
  }
  // A dropped record was stored and later pushed out by a newer one; a failed one was never
  // stored, and adding it pushed nothing out.
  struct Counts {
    uint64_t events, dropped, failed, bytes;
  };
  static Counts Read() {
    OrvDebugTable* t = OrvDebugMgr::debug_table_;
    // Held over all four reads so that they belong to one moment. The caller must not hold this
    // mutex already.
    OrvLockGuard lock(t->mutex_);
    return {t->event_count_, t->dropped_event_count_, t->failed_add_count_, t->event_log_->size()};
  }
};

TEST_F(DebugMgrTest, LogSizeComesFromTheRegistry) {
  // A size may be decimal or hex: "0x30" gives 48. Zero is a readable number but an invalid size,
  // while "abc" and "-1" already fail as data, hence the two different errors. The null case comes
  // first, before a script has set a size.
  const struct {
    const char* size;
    OrvErr want;
    unsigned long capacity;
  } cases[] = {{nullptr, kOrvErrNone, 1024}, {"64", kOrvErrNone, 64},        {"0x30", kOrvErrNone, 48},
               {"0", kOrvErrInvalidArg, 0},  {"abc", kOrvErrInvalidData, 0}, {"-1", kOrvErrInvalidData, 0}};
  for (const auto& c : cases) {
    OrvErr err = StartWithSize(c.size);
    EXPECT_EQ(err, c.want) << (c.size ? c.size : "none");
    if (err == kOrvErrNone) {
      OrvDebugTable* t = OrvDebugMgr::debug_table_;
      OrvLockGuard lock(t->mutex_);
      EXPECT_EQ(t->event_log_->capacity(), c.capacity);
    } else {
      EXPECT_EQ(OrvDebugMgr::debug_table_, nullptr);
    }
    OrvDebugMgr::Deinit();
  }
}

TEST_F(DebugMgrTest, TheOldestRecordsMakeRoom) {
  ASSERT_EQ(StartWithSize(nullptr), kOrvErrNone);
  for (uint32_t i = 0; i < 42; ++i) {
    AddStart(i);
  }
  Counts c = Read();
  EXPECT_EQ(c.events, 42u);
  EXPECT_EQ(c.bytes, 1008u);
  // 42 starts fill 42 × 24 = 1008 bytes and leave 16 free. The 43rd needs 24, so one old record
  // goes and the count stays at 42.
  AddStart(42);
  c = Read();
  EXPECT_EQ(c.events, 42u);
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(c.failed, 0u);
}

TEST_F(DebugMgrTest, MixedRecordsFillTheLogExactly) {
  ASSERT_EQ(StartWithSize("40"), kOrvErrNone);
  AddStart(1);
  AddStop(1);
  EXPECT_EQ(Read().bytes, 40u);
  // The log is full at 24 + 16. This stop needs 16 bytes, but records leave whole and oldest
  // first, so the 24-byte start goes and 16 + 16 = 32 remain.
  AddStop(2);
  Counts c = Read();
  EXPECT_EQ(c.dropped, 1u);
  EXPECT_EQ(c.events, 2u);
  EXPECT_EQ(c.bytes, 32u);
}

// A record larger than the whole log can never find room: every attempt fails at once, and
// nothing already stored is dropped for it.
TEST_F(DebugMgrTest, ALogSmallerThanARecordCountsFailedAdds) {
  ASSERT_EQ(StartWithSize("20"), kOrvErrNone);
  AddStop(1);
  for (int i = 0; i < 3; ++i) {
    AddStart(i);
  }
  Counts c = Read();
  EXPECT_EQ(c.failed, 3u);
  EXPECT_EQ(c.events, 1u);
  EXPECT_EQ(c.dropped, 0u);
  OrvDebugTable* t = OrvDebugMgr::debug_table_;
  OrvLockGuard lock(t->mutex_);
  // One byte over the capacity of 20 is refused outright, whatever is stored.
  EXPECT_EQ(t->MakeSpaceIfNeeded(21), kOrvErrTooBig);
}

TEST_F(DebugMgrTest, ACorruptRecordTypeGivesInvalidArg) {
  ASSERT_EQ(StartWithSize("32"), kOrvErrNone);
  OrvDebugTable* t = OrvDebugMgr::debug_table_;
  OrvLockGuard lock(t->mutex_);
  // The first byte of a record is its type, and 7 is neither 1 (start) nor 2 (stop), so the size
  // of this record can't be told.
  const unsigned char junk[20] = {7};
  ASSERT_EQ(t->event_log_->Write(sizeof(junk), junk), kOrvErrNone);
  // Only 32 - 20 = 12 bytes are free, so the oldest record would have to go, and its unknown type
  // stops that. A request for 12 fits as it is and never looks at the record.
  EXPECT_EQ(t->MakeSpaceIfNeeded(24), kOrvErrInvalidArg);
  EXPECT_EQ(t->MakeSpaceIfNeeded(12), kOrvErrNone);
}

// Sequences of start ('s') and stop ('p') records over logs of several sizes.
TEST_F(DebugMgrTest, CountsOverCapacitiesAndSequences) {
  const struct {
    const char* size;
    std::string adds;
    Counts want;  // events, dropped, failed, bytes
  } cases[] = {
      {nullptr, std::string(42, 's'), {42, 0, 0, 1008}},
      {nullptr, std::string(43, 's'), {42, 1, 0, 1008}},
      // 1024 = 64 stops: the 65th drops the first; a start then drops two more.
      {nullptr, std::string(65, 'p') + "s", {63, 3, 0, 1016}},
      {"40", "sp", {2, 0, 0, 40}},
      {"40", "spp", {2, 1, 0, 32}},
      // A start needs room for 24: the stop ahead of it goes.
      {"40", "spps", {2, 2, 0, 40}},
      {"40", "ss", {1, 1, 0, 24}},
      {"10", "sss", {0, 0, 3, 0}},
      {"10", "psp", {0, 0, 3, 0}},
  };
  // The registry is not reset between cases, so those with the default size have to stay ahead of
  // those that set one.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.size ? c.size : "1024") + " " + c.adds);
    ASSERT_EQ(StartWithSize(c.size), kOrvErrNone);
    uint32_t id = 0;
    for (char a : c.adds) {
      a == 's' ? AddStart(id++) : AddStop(id++);
    }
    Counts got = Read();
    EXPECT_EQ(got.events, c.want.events);
    EXPECT_EQ(got.dropped, c.want.dropped);
    EXPECT_EQ(got.failed, c.want.failed);
    EXPECT_EQ(got.bytes, c.want.bytes);
    OrvDebugMgr::Deinit();
  }
}

TEST_F(DebugMgrTest, LocalReadersTakeRecordsOut) {
  ASSERT_EQ(StartWithSize("40"), kOrvErrNone);
  OrvDebugTable* t = OrvDebugMgr::debug_table_;
  uint8_t buf[64];
  // A value no read here returns, which shows that reading an empty log succeeds and sets the size
  // to 0.
  size_t read = 99;
  EXPECT_EQ(t->ReadEvent(buf, sizeof(buf), &read), kOrvErrNone);
  EXPECT_EQ(read, 0u);
  AddStart(5);
  AddStop(6);
  AddStop(7);  // drops the start
  EXPECT_EQ(t->ReadEvent(nullptr, sizeof(buf), &read), kOrvErrInvalidArg);
  // A buffer that is too short gets the needed size, 16, and the record stays in the log: the next
  // call still returns stop 6.
  EXPECT_EQ(t->ReadEvent(buf, 15, &read), kOrvErrTooSmall);
  EXPECT_EQ(read, 16u);
  EXPECT_EQ(t->ReadEvent(buf, sizeof(buf), &read), kOrvErrNone);
  ASSERT_EQ(read, 16u);
  OrvDebugStopSamplingEvent e;
  std::memcpy(&e, buf, sizeof(e));
  EXPECT_EQ(e.type, 2);
  EXPECT_EQ(e.sampling_id, 6u);
  Counts c = Read();
  EXPECT_EQ(c.events, 1u);
  EXPECT_EQ(c.dropped, 1u);

  AddStart(8);
  // Stop 7 and start 8 make 16 + 24 = 40 bytes, one more than offered. Nothing is taken out, as
  // the unchanged byte count shows.
  EXPECT_EQ(t->ReadAndResetBuffer(buf, 39, &read), kOrvErrTooSmall);
  EXPECT_EQ(read, 40u);
  EXPECT_EQ(Read().bytes, 40u);
  EXPECT_EQ(t->ReadAndResetBuffer(buf, sizeof(buf), &read), kOrvErrNone);
  EXPECT_EQ(read, 40u);
  // Records lie back to back, oldest first: the stop's type at 0 and the start's type right after
  // its 16 bytes.
  EXPECT_EQ(buf[0], 2);
  EXPECT_EQ(buf[16], 1);
  c = Read();
  EXPECT_EQ(c.events + c.dropped + c.failed + c.bytes, 0u);
}

TEST_F(DebugMgrTest, InitFailuresLeaveNoTable) {
  test::SweepAllocFailures([] { return OrvDebugMgr::Init(); },
                           [](long, OrvErr err, const test::LogCapture&) {
                             // Whichever allocation fails, Init must report it and leave no
                             // half-built table behind.
                             EXPECT_EQ(err, kOrvErrNoMem);
                             EXPECT_EQ(OrvDebugMgr::debug_table_, nullptr);
                           });
}

}  // namespace
}  // namespace orv
