/*
 * Checks the sample FIFO that sits between a sensor driver and its consumers, starting with pure
 * time arithmetic, then the manager and entry pools, then a FIFO on a fake sensor. A test appends
 * samples with AddEvent; the FIFO lets its consumers decide whether to deliver, they pop entries,
 * and entries that every consumer has passed become free again. Pools and FIFOs publish rows in
 * the manager's two statistic tables, so the manager must be up before either is created, and the
 * row counts show whether an object has gone. Tests that let the real timer or a power
 * announcement act drive the FIFO on its sampling worker.
 */
#include "sensor/orv_sample_event_fifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "core/orv_clock.h"
#include "core/orv_power_mgr.h"
#include "core/orv_work.h"
#include "core/orv_worker.h"
#include "sensor/orv_sample_event_fifo_mgr.h"
#include "tests/sensor/orv_fake_sensors.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Times here are in nanoseconds, so 20 * kMs is 20'000'000.
constexpr uint64_t kMs = 1'000'000;

// --- time arithmetic ---

TEST(SampleFifoTime, BatchTimerPlan) {
  using Fifo = OrvSampleEventFifo;
  // Far enough above zero that the rows subtracting from it do not wrap, and that 0 stays free to
  // mean "not set".
  constexpr uint64_t kNow = 1'000 * kMs;
  struct Case {
    const char* what;
    // 0 means that no consumer has a deadline, just as 0 in `armed` means that no timer is
    // running.
    uint64_t earliest;
    uint64_t armed;
    bool rearm;
    uint64_t deadline;
    uint64_t delay;
  };
  // The wanted deadline is the later of the earliest consumer deadline and now + 10 ms, and the
  // timer is set again when that differs from the armed one, in either direction. In the floor
  // row, 2 ms ahead becomes now + 10 ms, which equals the armed value, so nothing is re-armed.
  // Without a consumer deadline the armed value is passed through.
  const Case cases[] = {
      {"3 ms ahead: 10 ms", kNow + 3 * kMs, 0, true, kNow + 10 * kMs, 10 * kMs},
      {"past: 10 ms", kNow - 5 * kMs, 0, true, kNow + 10 * kMs, 10 * kMs},
      {"exactly 10 ms ahead: 10 ms", kNow + 10 * kMs, 0, true, kNow + 10 * kMs, 10 * kMs},
      {"just past 10 ms: exact", kNow + 10 * kMs + 1, 0, true, kNow + 10 * kMs + 1, 10 * kMs + 1},
      {"50 ms ahead: exact", kNow + 50 * kMs, 0, true, kNow + 50 * kMs, 50 * kMs},
      {"earlier than armed: re-armed", kNow + 50 * kMs, kNow + 80 * kMs, true, kNow + 50 * kMs, 50 * kMs},
      {"later than armed: re-armed", kNow + 90 * kMs, kNow + 80 * kMs, true, kNow + 90 * kMs, 90 * kMs},
      {"same deadline: no re-arm", kNow + 50 * kMs, kNow + 50 * kMs, false, kNow + 50 * kMs, 0},
      {"same 10 ms floor: no re-arm", kNow + 2 * kMs, kNow + 10 * kMs, false, kNow + 10 * kMs, 0},
      {"no deadline: armed stays", 0, kNow + 50 * kMs, false, kNow + 50 * kMs, 0},
      {"no deadline, not armed", 0, 0, false, 0, 0},
  };
  for (const Case& c : cases) {
    Fifo::BatchTimerPlan plan = Fifo::PlanBatchTimer(c.earliest, kNow, c.armed);
    EXPECT_EQ(plan.rearm, c.rearm) << c.what;
    EXPECT_EQ(plan.deadline_ns, c.deadline) << c.what;
    // A delay matters only when the timer is set again; the 0 in the other rows is a filler and is
    // not compared.
    if (c.rearm) {
      EXPECT_EQ(plan.delay_ns, c.delay) << c.what;
    }
  }
}

// The expected values follow one pattern. The lower bound is the last drain time, or now if there
// was no drain; when something is queued and its last timestamp plus one period is later than that
// bound, the sum wins.
TEST(SampleFifoTime, EstimatedNextSample) {
  constexpr uint64_t kNow = 1'000 * kMs;
  constexpr uint64_t kPeriod = 20 * kMs;
  struct Case {
    const char* what;
    bool empty;
    uint64_t last;
    uint64_t drain;
    uint64_t expected;
  };
  // With a last sample 50 ms ago the next one is due 30 ms ago. Without a drain that is raised to
  // now; with a drain 40 ms ago it stays at 30 ms ago, so a result in the past is possible once a
  // drain time is known.
  const Case cases[] = {
      {"queued, next ahead", false, kNow - 5 * kMs, 0, kNow + 15 * kMs},
      {"queued, next overdue: now", false, kNow - 50 * kMs, 0, kNow},
      {"queued, next exactly now: now", false, kNow - kPeriod, 0, kNow},
      {"queued, drained after next: drain", false, kNow - 50 * kMs, kNow - 10 * kMs, kNow - 10 * kMs},
      {"queued, drained before next: next", false, kNow - 50 * kMs, kNow - 40 * kMs, kNow - 30 * kMs},
      {"queued without a last timestamp: drain", false, 0, kNow - 7 * kMs, kNow - 7 * kMs},
      {"queued without a last timestamp or drain: now", false, 0, 0, kNow},
      {"empty: drain", true, kNow - 5 * kMs, kNow - 3 * kMs, kNow - 3 * kMs},
      {"empty, never drained: now", true, kNow - 5 * kMs, 0, kNow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrvSampleEventFifo::EstimateNextSampleNs(c.empty, c.last, kPeriod, c.drain, kNow), c.expected) << c.what;
  }
}

TEST(SampleFifoTime, BatchExpiryDrainsTheHardwareOnlyWhenItsLastDrainIsOlderThanAPeriod) {
  using Action = OrvSampleEventFifo::BatchExpiryAction;
  constexpr uint64_t kNow = 1'000 * kMs;
  constexpr uint64_t kPeriod = 20 * kMs;
  struct Case {
    const char* what;
    uint64_t drain;
    uint64_t period;
    Action expected;
  };
  // The age of the last drain has to exceed the period, not just reach it. A drain time of 0 gives
  // an age of 1000 ms here, which is more than the 20 ms period but not more than a period of 1000
  // ms, hence the different results of the last two rows.
  const Case cases[] = {
      {"drained within the period", kNow - 5 * kMs, kPeriod, Action::kFlushIfNeeded},
      {"drained exactly a period ago", kNow - kPeriod, kPeriod, Action::kFlushIfNeeded},
      {"drained just over a period ago", kNow - kPeriod - 1, kPeriod, Action::kDrainHwFifo},
      {"never drained", 0, kPeriod, Action::kDrainHwFifo},
      {"never drained, period not yet past", 0, kNow, Action::kFlushIfNeeded},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrvSampleEventFifo::DecideBatchExpiry(c.drain, c.period, kNow), c.expected) << c.what;
  }
}

TEST(SampleFifoEntry, SizeIsHeaderAndLinkPlusValuesRoundedToEight) {
  struct Case {
    uint64_t data_count;
    uint64_t size;
  };
  // The fixed part takes 16 bytes and each value 4. Three values give 16 + 12 = 28, rounded up to
  // 32; four fill the 32 exactly; 17 give 84, rounded up to 88.
  const Case cases[] = {{0, 16}, {1, 24}, {2, 24}, {3, 32}, {4, 32}, {6, 40}, {15, 80}, {16, 80}, {17, 88}};
  for (const Case& c : cases) {
    EXPECT_EQ(OrvSampleEventFifoEntry::Size(c.data_count), c.size) << c.data_count;
  }
}

// --- manager and entry pools ---

class SampleFifoMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OrvSampleEventFifoMgr::Init(), kOrvErrNone); }
  // The allocation hook is reset first, so that a test that stopped in the middle of an injected
  // failure does not pass it on. Deinit has to tolerate a manager that is already gone, since
  // several tests take it down themselves.
  void TearDown() override {
    compat::FailAllocAfter(-1);
    OrvSampleEventFifoMgr::Deinit();
    EXPECT_EQ(OrvSampleEventFifoMgr::inst_, nullptr);
    EXPECT_TRUE(test::TableNames().empty());
  }

  // Reads row 0 by default, which is enough for tests that keep one pool alive at a time.
  static OrvSamplePoolStat PoolStat(int index = 0) {
    OrvSamplePoolStat stat{};
    EXPECT_EQ(test::ReadRow(OrvSampleEventFifoMgrInst::kSamplePoolStatName, index, &stat, sizeof(stat)), kOrvErrNone);
    return stat;
  }
};

TEST_F(SampleFifoMgrTest, AddsBothTablesAndRemovesThemAgain) {
  // The comparison includes the order of the tables: the pool table is added before the FIFO
  // table.
  EXPECT_EQ(test::TableNames(), (std::vector<std::string>{"sample_pool_stat", "sample_fifo_stat"}));
  OrvSampleEventFifoMgr::Deinit();
  EXPECT_TRUE(test::TableNames().empty());
  OrvSampleEventFifoMgr::Deinit();
}

TEST_F(SampleFifoMgrTest, AFailedStartLeavesNoTable) {
  OrvSampleEventFifoMgr::Deinit();
  // `n` tells which allocation fails, counted from 0, so n == 0 hits the manager instance itself
  // and later values hit what it builds afterwards. After each failure the instance pointer and
  // the tables must be back to nothing, or the next round would start from a half-built manager.
  long failures = test::SweepAllocFailures(
      [] { return OrvSampleEventFifoMgr::Init(); },
      [](long n, OrvErr err, const test::LogCapture& log) {
        EXPECT_EQ(err, kOrvErrNoMem) << n;
        EXPECT_EQ(OrvSampleEventFifoMgr::inst_, nullptr) << n;
        EXPECT_TRUE(test::TableNames().empty()) << n;
        if (n == 0) {
          EXPECT_TRUE(log.Contains("Failed to create ORV sample event FIFO manager instance.")) << n;
        }
      });
  // A lower bound and not an exact count, so that further allocations during start do not break
  // the test.
  EXPECT_GE(failures, 3);
}

TEST_F(SampleFifoMgrTest, PoolCutsItsBlockIntoEntriesAndPublishesItsRow) {
  struct Case {
    int count;
    int data_count;
    uint32_t entry_size;
  };
  // The block is count times entry size, for example 4 * 32 = 128 bytes. A count of 0 is valid: it
  // gives a pool with a row whose first Alloc already returns null.
  const Case cases[] = {{4, 3, 32}, {1, 16, 80}, {7, 1, 24}, {0, 6, 40}};
  for (const Case& c : cases) {
    refcount::reffed_ptr<OrvSampleEventFifoEntryPool> pool;
    ASSERT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapLowPower, c.count, c.data_count, &pool), kOrvErrNone);
    EXPECT_EQ(pool->entry_count(), static_cast<uint32_t>(c.count));
    OrvSamplePoolStat stat = PoolStat();
    EXPECT_EQ(stat.data_count, static_cast<uint32_t>(c.data_count));
    EXPECT_EQ(stat.entry_size, c.entry_size);
    EXPECT_EQ(stat.capacity, static_cast<uint32_t>(c.count));
    EXPECT_EQ(stat.free, static_cast<uint32_t>(c.count));
    EXPECT_EQ(stat.mem_size, c.count * c.entry_size);
    // Every entry once, each `entry_size` bytes apart, then none.
    std::vector<OrvSampleEventFifoEntry*> taken;
    for (int i = 0; i < c.count; ++i) {
      taken.push_back(pool->Alloc());
      ASSERT_NE(taken.back(), nullptr);
    }
    EXPECT_EQ(pool->Alloc(), nullptr);
    EXPECT_FALSE(pool->HasFreeEntry());
    EXPECT_EQ(PoolStat().free, 0u);
    // The earlier entry minus the later one is positive because Alloc hands out a fresh pool from
    // the highest address down. The subtraction is unsigned, so entries handed out upwards would
    // wrap and fail here.
    for (size_t i = 1; i < taken.size(); ++i) {
      uintptr_t gap = reinterpret_cast<uintptr_t>(taken[i - 1]) - reinterpret_cast<uintptr_t>(taken[i]);
      EXPECT_EQ(gap, c.entry_size);
    }
    // Entries go back before the pool is released, and the free count must return to its starting
    // value.
    for (OrvSampleEventFifoEntry* e : taken) {
      pool->Free(e);
    }
    EXPECT_EQ(pool->free_count(), static_cast<uint32_t>(c.count));
    // Dropping the last reference removes the row. The next case depends on this, because it reads
    // its own pool's statistics from row 0.
    pool = nullptr;
    EXPECT_EQ(test::StatRowCount(OrvSampleEventFifoMgrInst::kSamplePoolStatName), 0);
  }
}

TEST_F(SampleFifoMgrTest, PoolOverACallersBlockStaysInsideIt) {
  // Declared before the pool, so the pool is destroyed first and its entries do not outlive their
  // memory. The alignment is needed because an entry begins with a 64-bit header.
  alignas(8) unsigned char block[100] = {};
  refcount::reffed_ptr<OrvSampleEventFifoEntryPool> pool;
  ASSERT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, block, sizeof(block), 3, &pool), kOrvErrNone);
  // 100 / 32: three entries; the last 4 bytes are not used.
  EXPECT_EQ(pool->entry_count(), 3u);
  // The row reports the size of the whole block passed in, not the 96 bytes that the entries
  // cover.
  EXPECT_EQ(PoolStat().mem_size, 100u);
  for (int i = 0; i < 3; ++i) {
    OrvSampleEventFifoEntry* e = pool->Alloc();
    ASSERT_NE(e, nullptr);
    unsigned char* p = reinterpret_cast<unsigned char*>(e);
    EXPECT_GE(p, block);
    EXPECT_LE(p + 32, block + sizeof(block));
  }
  EXPECT_EQ(pool->Alloc(), nullptr);
}

TEST_F(SampleFifoMgrTest, PoolFailures) {
  refcount::reffed_ptr<OrvSampleEventFifoEntryPool> pool;
  // Negative counts are refused before anything is built, and the output pointer stays empty.
  EXPECT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, -1, 3, &pool), kOrvErrInvalidArg);
  EXPECT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, 1, -3, &pool), kOrvErrInvalidArg);
  EXPECT_FALSE(pool);
  // The numbers give the order of the allocations: the pool object, its statistic row, then the
  // block for the entries, 2 * 32 = 64 bytes. A failure at the second or third step has to undo
  // the earlier ones, which the empty row count shows.
  test::ExpectAllocFailures(
      {{0, "Failed to create a ORV sample event FIFO entry pool."},
       {1, "Failed to create ORV statistic row."},
       {2, "Failed to allocate sample event FIFO entry pool of size 64."}},
      [&] { return OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, 2, 3, &pool); },
      [&] {
        EXPECT_FALSE(pool);
        EXPECT_EQ(test::StatRowCount(OrvSampleEventFifoMgrInst::kSamplePoolStatName), 0);
      });
  // A pool needs the manager for its row, so without one creation reports kOrvErrNotAvailable
  // instead of building a pool without statistics.
  OrvSampleEventFifoMgr::Deinit();
  EXPECT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, 2, 3, &pool), kOrvErrNotAvailable);
  EXPECT_FALSE(pool);
}

// --- the FIFO ---

// Reads like a reporter without a channel: while flushing, up to `batch` samples per Consume,
// then lets the FIFO release them. An eager consumer wants every sample at once; a lazy one waits
// to be flushed or for its batch deadline to pass.
class RecordingConsumer : public OrvSampleEventFifoConsumer {
 public:
  // With the default batch size a single Consume reads until nothing is left; tests pass 1 or 2 to
  // keep a consumer lagging behind.
  explicit RecordingConsumer(bool eager = false, uint32_t kind = kKindDefault, size_t batch = SIZE_MAX)
      : eager_(eager), batch_(batch) {
    set_kind(kind);
  }
  // Leaves the FIFO before the object goes, so that the FIFO is not left calling a dead consumer.
  // The FIFO must therefore still exist whenever a joined consumer is destroyed.
  ~RecordingConsumer() override { SetFifo(nullptr); }

  // Counts the call even when it delivers nothing, so tests can tell "not asked" from "asked but
  // not flushing".
  void Consume() override {
    ++consume_calls_;
    if (fifo() == nullptr || !flushing()) {
      return;
    }
    // Has to come before the first pop: if the FIFO reused entries this consumer had not read, its
    // position is behind the head and must be moved up first.
    SyncWithFifo();
    OrvSampleEvent event;
    size_t n = 0;
    // The batch limit is tested before PopEvent, because a pop advances the read position; the
    // other order would lose one sample at the limit.
    for (; n < batch_ && PopEvent(&event); ++n) {
      read_.push_back(event.timestamp_ns);
      last_ = event;
    }
    if (n != 0) {
      // Its batch went out: no deadline until the test sets the next one.
      deliveries_++;
      expiration_ns_ = 0;
    }
    // Comes after the reading, since it lets the FIFO free entries that no consumer needs any
    // more. Doing it earlier would keep the samples just read in the queue.
    fifo()->SyncWithConsumers();
  }
  // Ignores both the flushing state and the batch limit, because the FIFO calls this when the
  // queue has to be emptied. It leaves `deliveries_`, `last_` and the deadline as they were.
  void ConsumeAll() override {
    ++consume_all_calls_;
    if (skip_on_consume_all_) {
      OrvSampleEventFifoConsumer::ConsumeAll();
      return;
    }
    if (fifo() == nullptr) {
      return;
    }
    SyncWithFifo();
    OrvSampleEvent event;
    while (PopEvent(&event)) {
      read_.push_back(event.timestamp_ns);
    }
    fifo()->SyncWithConsumers();
  }
  // Sets flushing but does not clear it. Besides being eager or past its deadline, the consumer
  // needs an unread entry; otherwise it would be marked as flushing with nothing to deliver.
  void UpdateFlushingState() override {
    SyncWithFifo();
    bool in_driver_batch = fifo()->sensor()->driver_batch_depth() >= 1;
    bool due = expiration_ns_ != 0 && OrvGetCurrentTimeNs() >= expiration_ns_;
    // Inside a driver batch a holding consumer declines for each sample and agrees once the depth
    // is back to 0, which turns many small deliveries into one.
    if ((eager_ || due) && current_entry() != nullptr && !(hold_in_driver_batch_ && in_driver_batch)) {
      set_flushing(true);
    }
  }
  uint64_t GetBatchExpirationNs() override { return expiration_ns_; }

  bool eager_;
  size_t batch_;
  // Hands ConsumeAll to the base class, which moves past unread samples without recording them.
  bool skip_on_consume_all_ = false;
  // Waits for the end of a driver batch, as a batching reporter does.
  bool hold_in_driver_batch_ = false;
  // 0 means no deadline. UpdateFlushingState and the FIFO's batch timer both work from this value.
  uint64_t expiration_ns_ = 0;
  std::vector<uint64_t> read_;
  OrvSampleEvent last_{};
  int consume_calls_ = 0;
  int consume_all_calls_ = 0;
  // Consume calls that read something.
  int deliveries_ = 0;
};

// The first value is derived from the timestamp, so a test can match a value read back with its
// sample: timestamp 10 gives 10.0f. The modulus keeps it small enough to be exact as a float.
OrvSampleEvent Sample(uint64_t timestamp_ns, uint32_t accuracy = 3) {
  OrvSampleEvent e{};
  e.value_count = 3;
  e.values[0] = static_cast<float>(timestamp_ns % 1000);
  e.values[1] = 1.5f;
  e.values[2] = -2.0f;
  e.timestamp_ns = timestamp_ns;
  e.accuracy = accuracy;
  return e;
}

// The fake FIFO sensor with what the FIFO reads of its sensor set by the test, and its hardware
// drains counted.
class FifoTestSensor : public test::OrvFakeFifoSensor {
 public:
  explicit FifoTestSensor(uint64_t values = 3) : OrvFakeFifoSensor(values) {}
  // Counts the request and still forwards it, so samples queued in the fake hardware really reach
  // the FIFO.
  OrvErr FlushHwFifo() override {
    hw_drains_++;
    return OrvFakeFifoSensor::FlushHwFifo();
  }
  void SetPeriod(int64_t ns) { period_ns_ = ns; }
  void SetFifoBatchTimer(bool on) { fifo_batch_timer_ = on; }
  int hw_drains_ = 0;
};

// The library up with the FIFO manager, one fake FIFO sensor and its sample FIFO.
class SampleFifoTest : public test::SensorTest {
 protected:
  void SetUp() override {
    test::SensorTest::SetUp();
    // The base fixture may already have brought the manager up. The flag makes TearDown take down
    // only a manager that was started here.
    if (OrvSampleEventFifoMgr::inst_ == nullptr) {
      ASSERT_EQ(OrvSampleEventFifoMgr::Init(), kOrvErrNone);
      started_fifo_mgr_ = true;
    }
    sensor_ = MakeSensor(3);
  }
  void TearDown() override {
    compat::FailAllocAfter(-1);
    // The FIFO, sensor and pool go before the manager, because the first and last have rows in its
    // tables and the sensor keeps its own reference to the FIFO.
    fifo_ = nullptr;
    sensor_ = nullptr;
    pool_ = nullptr;
    if (started_fifo_mgr_) {
      OrvSampleEventFifoMgr::Deinit();
    }
    test::SensorTest::TearDown();
  }

  static refcount::reffed_ptr<FifoTestSensor> MakeSensor(uint64_t values) {
    // The new object already carries one reference, which the pointer takes over; adding another
    // would keep the sensor alive for good.
    refcount::reffed_ptr<FifoTestSensor> sensor(new FifoTestSensor(values), refcount::kAdoptRef);
    EXPECT_EQ(sensor->Init(nullptr), kOrvErrNone);
    return sensor;
  }
  // The sensor's FIFO, created as arbitration creates it; with `fresh`, of a new sensor.
  void MakeFifo(bool fresh = false) {
    // A sensor keeps the FIFO it once created and returns the same one again. Getting indexes that
    // start at 0 therefore takes a new sensor, not just a dropped FIFO pointer.
    if (fresh) {
      fifo_ = nullptr;
      sensor_ = MakeSensor(3);
    }
    ASSERT_EQ(sensor_->GetSampleFifo(kOrvSampleFifoTypeDefault, true, &fifo_), kOrvErrNone);
  }
  // The FIFO on a pool of `entries` entries that the test builds.
  void MakePoolFifo(int entries, bool fresh = false) {
    MakeFifo(fresh);
    ASSERT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, entries, 3, &pool_), kOrvErrNone);
    // Replaces the large pool that the FIFO got on creation. The reserve entry remains beside it,
    // so the FIFO holds entries + 1 samples before it starts to drop.
    ASSERT_EQ(fifo_->SetEntryPool(pool_.get()), kOrvErrNone);
  }
  // A failed ASSERT in here ends this helper and marks the test as failed, but the calling test
  // goes on.
  void Add(uint64_t timestamp_ns) {
    OrvSampleEvent event = Sample(timestamp_ns);
    ASSERT_EQ(fifo_->AddEvent(&event), kOrvErrNone);
  }
  static OrvSampleFifoStat FifoStat(int index = 0) {
    OrvSampleFifoStat stat{};
    EXPECT_EQ(test::ReadRow(OrvSampleEventFifoMgrInst::kSampleFifoStatName, index, &stat, sizeof(stat)), kOrvErrNone);
    return stat;
  }
  static int FifoRows() { return test::StatRowCount(OrvSampleEventFifoMgrInst::kSampleFifoStatName); }
  OrvWorker* sampling_worker() const { return sensor_->sampling_worker(); }
  // On the sampling worker: `consumer` joins, the FIFO starts, then takes a sample at
  // `timestamp_ns`.
  void StartReading(RecordingConsumer* consumer, uint64_t timestamp_ns) {
    ASSERT_TRUE(test::RunOnWorker(sampling_worker(), [&] {
      consumer->SetFifo(fifo_.get());
      ASSERT_EQ(fifo_->Start(), kOrvErrNone);
      Add(timestamp_ns);
    }));
  }
  // Waits until the default worker has announced the power states reported so far.
  static void AfterAnnouncements() {
    refcount::reffed_ptr<OrvWorker> default_worker;
    ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&default_worker), kOrvErrNone);
    // The empty task is a barrier: it runs after the work that was already queued on the default
    // worker.
    ASSERT_TRUE(test::RunOnWorker(default_worker.get(), [] {}));
  }
  // Waits until the sampling worker has also run what the announcements posted, then runs `fn`
  // there.
  void AfterPostedWork(std::function<void()> fn) {
    // The default worker has to be waited for first, since it is the announcement running there
    // that posts to the sampling worker. With the steps swapped, `fn` could run ahead of the
    // posted call.
    AfterAnnouncements();
    ASSERT_TRUE(test::RunOnWorker(sampling_worker(), std::move(fn)));
  }

  bool started_fifo_mgr_ = false;
  refcount::reffed_ptr<FifoTestSensor> sensor_;
  refcount::reffed_ptr<OrvSampleEventFifo> fifo_;
  refcount::reffed_ptr<OrvSampleEventFifoEntryPool> pool_;
};

TEST_F(SampleFifoTest, InitTakesTheReserveAndRefusesMoreThanSixteenValues) {
  struct Case {
    uint64_t data_count;
    OrvErr result;
  };
  // 16 is the most values a sample event can carry, so 17 is the first count for which no pool can
  // be provided.
  const Case cases[] = {{1, kOrvErrNone}, {3, kOrvErrNone}, {16, kOrvErrNone}, {17, kOrvErrTooBig}};
  for (const Case& c : cases) {
    refcount::reffed_ptr<FifoTestSensor> sensor = MakeSensor(c.data_count);
    test::LogCapture log;
    refcount::reffed_ptr<OrvSampleEventFifo> fifo;
    EXPECT_EQ(sensor->GetSampleFifo(kOrvSampleFifoTypeDefault, true, &fifo), c.result) << c.data_count;
    if (c.result != kOrvErrNone) {
      EXPECT_EQ(log.Count("No ORV sample event FIFO entry pool available with sample data count = 17."), 1);
      // The sensor has no FIFO, and the half-built one has gone with its row.
      EXPECT_FALSE(fifo);
      EXPECT_EQ(sensor->sample_fifo(), nullptr);
      EXPECT_EQ(FifoRows(), 0);
      continue;
    }
    EXPECT_EQ(fifo.get(), sensor->sample_fifo());
    EXPECT_EQ(fifo->data_count(), c.data_count);
    EXPECT_TRUE(fifo->reserve_available());
    // A pool of its own, of the entries its sensor's type asks for (600 for type 2).
    ASSERT_NE(fifo->entry_pool(), nullptr);
    EXPECT_EQ(fifo->entry_pool()->entry_count(), 600u);
    EXPECT_EQ(fifo->entry_pool()->data_count(), c.data_count);
    // The manager's capacity for the sensor must agree with the entry count of the pool just
    // created.
    EXPECT_EQ(sensor->GetDataVectorSize() <= 16 ? 600u : 0u, OrvSampleEventFifoMgr::inst_->GetSensorCapacity(sensor.get()));
    EXPECT_TRUE(fifo->HasFreeEntries());
    EXPECT_EQ(test::StatRowCount(OrvSampleEventFifoMgrInst::kSamplePoolStatName), 1);
    OrvSampleFifoStat stat = FifoStat();
    EXPECT_STREQ(stat.sensor_name, "fake fifo");
    EXPECT_EQ(stat.reserve_free, 1u);
    EXPECT_EQ(stat.head_index, 0u);
    EXPECT_EQ(stat.tail_index, 0u);
    // The sensor holds the FIFO as well, so both references have to go before the FIFO's and the
    // pool's rows disappear.
    fifo = nullptr;
    sensor = nullptr;
    EXPECT_EQ(FifoRows(), 0);
    EXPECT_EQ(test::StatRowCount(OrvSampleEventFifoMgrInst::kSamplePoolStatName), 0);
  }
}

// Each type's FIFO holds at least what the platform expects of it, and every other 300.
TEST(SampleFifoCapacity, TheTypesMinimumAndThreeHundredAtLeast) {
  struct Case {
    uint32_t type_minimum;
    uint32_t entries;
  } const cases[] = {{0, 300}, {100, 300}, {300, 300}, {600, 600}, {3000, 3000}};
  // The result is the larger of the type's minimum and 300: 100 gives 300, while 600 stays 600.
  for (const Case& c : cases) {
    EXPECT_EQ(OrvSampleEventFifoMgrInst::FifoCapacity(c.type_minimum), c.entries) << c.type_minimum;
  }
}

TEST_F(SampleFifoTest, GetSampleFifoKeepsOneFifoAndCreatesOnlyWhenAsked) {
  refcount::reffed_ptr<OrvSampleEventFifo> fifo;
  // Asking without creating is not an error; it succeeds with an empty pointer. An unknown FIFO
  // type, in contrast, is refused even when creation is asked for.
  EXPECT_EQ(sensor_->GetSampleFifo(kOrvSampleFifoTypeDefault, false, &fifo), kOrvErrNone);
  EXPECT_FALSE(fifo);
  EXPECT_EQ(sensor_->GetSampleFifo(static_cast<OrvSampleFifoType>(1), true, &fifo), kOrvErrOutOfRange);
  EXPECT_EQ(sensor_->sample_fifo(), nullptr);
  MakeFifo();
  EXPECT_EQ(sensor_->GetSampleFifo(kOrvSampleFifoTypeDefault, false, &fifo), kOrvErrNone);
  EXPECT_EQ(fifo, fifo_);
  EXPECT_EQ(FifoRows(), 1);
}

TEST_F(SampleFifoTest, InitFailures) {
  refcount::reffed_ptr<OrvSampleEventFifo> fifo;
  // The order is the FIFO object, its statistic row, then the reserve entry. A failed attempt must
  // leave the sensor without a FIFO, or the next attempt would find one instead of creating it.
  test::ExpectAllocFailures(
      {{0, "Failed to create a ORV sample event FIFO."},
       {1, "Failed to create ORV statistic row."},
       {2, "Failed to allocate reserve sample event FIFO entry."}},
      [&] { return sensor_->GetSampleFifo(kOrvSampleFifoTypeDefault, true, &fifo); },
      [&] {
        EXPECT_FALSE(fifo);
        EXPECT_EQ(sensor_->sample_fifo(), nullptr);
        EXPECT_EQ(FifoRows(), 0);
      });
}

TEST_F(SampleFifoTest, AnEntryKeepsValuesAccuracyAndTheLowTimestampBits) {
  MakeFifo();
  // Eight guard bytes follow the entry. The whole buffer is filled with 0xEE, so a write past the
  // entry or into unused header bits shows up as a changed pattern.
  alignas(8) unsigned char mem[OrvSampleEventFifoEntry::Size(3) + 8];
  std::memset(mem, 0xEE, sizeof(mem));
  auto* entry = reinterpret_cast<OrvSampleEventFifoEntry*>(mem);
  struct Case {
    const char* what;
    uint32_t value_count;
    uint32_t accuracy;
    std::vector<float> expected;
  };
  // With a count of 1 the input still has 2 and 3 in the later slots, so the expected zeros prove
  // that the missing values are cleared and not copied. Accuracy 0xF comes back as 7.
  const Case cases[] = {
      {"three values", 3, 2, {1, 2, 3}},
      {"surplus values are cut off", 16, 3, {1, 2, 3}},
      {"missing values are 0", 1, 1, {1, 0, 0}},
      {"accuracy keeps its low 3 bits", 3, 0xF, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    OrvSampleEvent in{};
    for (uint32_t i = 0; i < 16; ++i) {
      in.values[i] = static_cast<float>(i + 1);
    }
    in.value_count = c.value_count;
    in.accuracy = c.accuracy;
    // Fits into 48 bits. An entry stores just those low bits and GetEvent adds the FIFO's high
    // bits, which are still 0 for a FIFO that has taken no sample, so the timestamp comes back
    // unchanged.
    in.timestamp_ns = 0x0000'1234'5678'9ABCull;
    // 48 timestamp bits and 3 accuracy bits fill the lower 51 bits of the header. The top 16 bits
    // were 0xEEEE; shifting out the lowest 3 of them leaves the 13 bits that must be untouched.
    entry->Set(&in, 3);
    // Bits 51-63 carry nothing and stay as they were; nothing past the entry is written.
    EXPECT_EQ(entry->header >> 51, 0xEEEEull >> 3) << c.what;
    EXPECT_EQ(mem[OrvSampleEventFifoEntry::Size(3)], 0xEE) << c.what;
    OrvSampleEvent out{};
    fifo_->GetEvent(entry, &out);
    EXPECT_EQ(out.value_count, 3u) << c.what;
    EXPECT_EQ(std::vector<float>(out.values, out.values + 3), c.expected) << c.what;
    EXPECT_EQ(out.accuracy, c.accuracy & 7) << c.what;
    EXPECT_EQ(out.timestamp_ns, in.timestamp_ns) << c.what;
  }
}

// Without a pool the reserve is the only entry: each new sample takes the queued one, whose
// sample is lost for whoever had not read it, and a consumer behind resumes at the head.
TEST_F(SampleFifoTest, AFifoWithoutAPoolHoldsOneEntry) {
  struct Case {
    const char* what;
    bool with_consumer;
    bool eager;
    std::vector<uint64_t> read_by_samples;
    std::vector<uint64_t> read_by_flush;
  };
  const Case cases[] = {
      {"no consumer", false, false, {}, {}},
      {"lazy consumer: only the newest on flush", true, false, {}, {105}},
      {"eager consumer: every sample", true, true, {101, 102, 103, 104, 105}, {}},
  };
  for (const Case& c : cases) {
    MakeFifo(true);
    // Takes away the FIFO's own pool and leaves it with the reserve entry alone.
    ASSERT_EQ(fifo_->SetEntryPool(nullptr), kOrvErrNone);
    RecordingConsumer consumer(c.eager);
    if (c.with_consumer) {
      consumer.SetFifo(fifo_.get());
    }
    for (uint64_t i = 0; i < 5; ++i) {
      Add(101 + i);
      // Indexes count samples and do not wrap with the storage. After the second sample the tail
      // is 2; the head is 1 if sample 101 was pushed out, or 2 if an eager consumer has read both.
      EXPECT_EQ(fifo_->tail_index(), i + 1) << c.what;
      // An eager consumer released what it read; otherwise the previous sample was taken.
      EXPECT_EQ(fifo_->head_index(), c.eager ? i + 1 : i) << c.what;
      EXPECT_EQ(fifo_->head() == nullptr, c.eager) << c.what;
      // Holds in both situations: with one entry queued both point to it, and with none both are
      // null.
      EXPECT_EQ(fifo_->head(), fifo_->tail()) << c.what;
      EXPECT_EQ(fifo_->last_timestamp_ns(), 101 + i) << c.what;
      EXPECT_EQ(FifoStat().reserve_free, c.eager ? 1u : 0u) << c.what;
      EXPECT_EQ(FifoStat().tail_index, i + 1) << c.what;
    }
    EXPECT_EQ(consumer.read_, c.read_by_samples) << c.what;
    consumer.read_.clear();
    // The lazy consumer still stands at index 0 while the head is at 4. It is moved to 4, reads
    // 105 and ends at 5.
    fifo_->Flush(false);
    EXPECT_EQ(consumer.read_, c.read_by_flush) << c.what;
    if (c.with_consumer) {
      EXPECT_EQ(consumer.read_index(), 5u) << c.what;
    }
    // Read by every consumer: released; without consumers the newest sample stays queued.
    EXPECT_EQ(fifo_->head_index(), c.with_consumer ? 5u : 4u) << c.what;
    EXPECT_EQ(fifo_->reserve_available(), c.with_consumer) << c.what;
    // The consumer leaves before the FIFO is dropped. For the case without a consumer this call
    // changes nothing.
    consumer.SetFifo(nullptr);
    fifo_ = nullptr;
  }
}

TEST_F(SampleFifoTest, NewTimestampHighBitsEmptyTheQueueFirst) {
  MakePoolFifo(8);
  RecordingConsumer reader;                // reads all it holds on ConsumeAll
  RecordingConsumer skipper(false, 0, 1);  // the base ConsumeAll: skips unread
  skipper.skip_on_consume_all_ = true;
  reader.SetFifo(fifo_.get());
  skipper.SetFifo(fifo_.get());
  Add(10);
  Add(20);
  Add(30);
  fifo_->set_flush_pending(true);
  // High bits 1, low bits 5. The queued entries hold only low bits and share the FIFO's single set
  // of high bits, so changing that while 10 is still queued would turn it into 2^48 + 10. This is
  // why the queue is emptied first.
  const uint64_t kNewEra = (uint64_t{1} << 48) + 5;
  Add(kNewEra);
  EXPECT_EQ(reader.read_, (std::vector<uint64_t>{10, 20, 30}));
  EXPECT_EQ(reader.consume_all_calls_, 1);
  EXPECT_TRUE(skipper.read_.empty());
  EXPECT_EQ(skipper.consume_all_calls_, 1);
  // Its position moved past the three old samples although it recorded none, so they can be freed
  // without it.
  EXPECT_EQ(skipper.read_index(), 3u);
  // The consumers have delivered everything, so the pending flush for them has completed.
  EXPECT_FALSE(fifo_->flush_pending());
  EXPECT_EQ(fifo_->timestamp_high_bits(), 1u);
  EXPECT_EQ(fifo_->head_index(), 3u);
  EXPECT_EQ(fifo_->tail_index(), 4u);
  EXPECT_EQ(fifo_->head(), fifo_->tail());
  // The three old entries went back and the new sample took one, which gives 8 - 1 = 7 and shows
  // that the pool is used ahead of the reserve.
  EXPECT_EQ(pool_->free_count(), 7u);
  fifo_->Flush(false);
  EXPECT_EQ(reader.read_.back(), kNewEra);
  EXPECT_EQ(skipper.read_, (std::vector<uint64_t>{kNewEra}));
}

TEST_F(SampleFifoTest, ANewEraWithoutConsumersCompletesAPendingFlush) {
  MakeFifo();
  Add(10);
  fifo_->set_flush_pending(true);
  // Nobody is there to deliver sample 10, so there is nothing to wait for: the old sample is
  // discarded and the pending flush is done.
  Add((uint64_t{2} << 48) + 1);
  EXPECT_FALSE(fifo_->flush_pending());
  EXPECT_EQ(fifo_->timestamp_high_bits(), 2u);
  EXPECT_EQ(fifo_->last_timestamp_ns(), (uint64_t{2} << 48) + 1);
}

TEST_F(SampleFifoTest, AConsumerSeesOnlySamplesAppendedAfterItJoined) {
  MakePoolFifo(8);
  RecordingConsumer early;
  early.SetFifo(fifo_.get());
  Add(1);
  Add(2);
  RecordingConsumer late;
  late.SetFifo(fifo_.get());
  // A consumer joins at the tail, index 2 here, so samples 1 and 2 are already behind it.
  EXPECT_EQ(late.read_index(), 2u);
  Add(3);
  fifo_->Flush(true);
  EXPECT_EQ(early.read_, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(late.read_, (std::vector<uint64_t>{3}));
  EXPECT_TRUE(fifo_->empty());
  EXPECT_EQ(pool_->free_count(), 8u);
  // Rejoining the same FIFO changes nothing; leaving and joining again starts at the tail.
  late.SetFifo(fifo_.get());
  EXPECT_EQ(late.read_index(), 3u);
  Add(4);
  late.SetFifo(nullptr);
  // Leaving resets the position. Since rejoining starts at the tail, sample 4, appended while it
  // was joined but not read, is lost to it.
  EXPECT_EQ(late.read_index(), 0u);
  late.SetFifo(fifo_.get());
  EXPECT_EQ(late.read_index(), 4u);
}

// One consumer toward the application processor delivering takes the others toward it along.
TEST_F(SampleFifoTest, ApFacingConsumersDeliverTogether) {
  struct Member {
    uint32_t kind;
    bool eager;
    bool reads;
  };
  struct Case {
    const char* what;
    std::vector<Member> members;
  };
  constexpr uint32_t kAp = OrvSampleEventFifoConsumer::kKindApFacing;
  constexpr uint32_t kLp = OrvSampleEventFifoConsumer::kKindLowPowerMemory;
  // Being lazy, a consumer reads sample 7 only if something takes it along. The first row shows
  // that this needs the application processor kind on both sides: neither the default nor the
  // low-power kind follows.
  const Case cases[] = {
      {"an eager AP consumer takes the lazy one along, not the others",
       {{kAp, true, true}, {kAp, false, true}, {0, false, false}, {kLp, false, false}}},
      {"an eager other consumer takes nobody along", {{0, true, true}, {kAp, false, false}, {kAp, false, false}}},
      {"nobody eager: nobody reads", {{kAp, false, false}, {kAp, false, false}}},
  };
  for (const Case& c : cases) {
    MakePoolFifo(4, true);
    // The consumers are held by pointer so that their addresses stay fixed while the vector grows,
    // since each has already joined the FIFO.
    std::vector<std::unique_ptr<RecordingConsumer>> consumers;
    for (const Member& m : c.members) {
      consumers.push_back(std::make_unique<RecordingConsumer>(m.eager, m.kind));
      consumers.back()->SetFifo(fifo_.get());
    }
    Add(7);
    for (size_t i = 0; i < consumers.size(); ++i) {
      EXPECT_EQ(consumers[i]->read_, c.members[i].reads ? std::vector<uint64_t>{7} : std::vector<uint64_t>{})
          << c.what << ", consumer " << i;
    }
    // The destructors leave the FIFO, so they must run while it still exists.
    consumers.clear();
    fifo_ = nullptr;
  }
}

TEST_F(SampleFifoTest, FlushWithoutConsumersCompletesAtOnce) {
  MakeFifo();
  // A pending flush waits for consumers to deliver. With none, both Flush and a bare
  // CheckFlushTarget have to finish it, or it would stay open forever.
  fifo_->set_flush_pending(true);
  fifo_->Flush(false);
  EXPECT_FALSE(fifo_->flush_pending());
  fifo_->set_flush_pending(true);
  fifo_->CheckFlushTarget();
  EXPECT_FALSE(fifo_->flush_pending());
}

// The flush stays open while a target consumer is still delivering; a target that has caught up
// loses its mark and stays flushing, so its next sample goes out at once.
TEST_F(SampleFifoTest, FlushCompletesWhenEveryTargetHasCaughtUp) {
  MakePoolFifo(8);
  RecordingConsumer quick;
  // Reads one sample per Consume, so a single flush leaves it one sample behind.
  RecordingConsumer slow(false, 0, 1);
  // Not a target: the flush makes it read 1 and 2, but unlike the two targets it is not left
  // flushing, so sample 3 stays unread for it.
  RecordingConsumer bystander;
  quick.SetFifo(fifo_.get());
  slow.SetFifo(fifo_.get());
  bystander.SetFifo(fifo_.get());
  Add(1);
  Add(2);
  // The targets are marked before the flush starts, because completion is judged by these marks.
  quick.SetFlushTarget();
  slow.SetFlushTarget();
  fifo_->set_flush_pending(true);
  fifo_->Flush(false);
  EXPECT_EQ(quick.read_, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(slow.read_, (std::vector<uint64_t>{1}));
  EXPECT_TRUE(fifo_->flush_pending());
  EXPECT_FALSE(quick.flush_target());
  EXPECT_TRUE(quick.flushing());
  EXPECT_TRUE(slow.flush_target());
  // A repeated check must not finish the flush while the slow target still has sample 2 to read.
  fifo_->CheckFlushTarget();
  EXPECT_TRUE(fifo_->flush_pending());
  // The slow one reads its last sample: the next check completes the flush.
  slow.Consume();
  EXPECT_EQ(slow.read_, (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(fifo_->flush_pending());
  EXPECT_FALSE(slow.flush_target());
  EXPECT_TRUE(slow.flushing());
  // Left flushing: both deliver the next sample without being asked.
  Add(3);
  EXPECT_EQ(quick.read_.back(), 3u);
  EXPECT_EQ(slow.read_.back(), 3u);
  // The bystander read everything in the flush (Flush makes every consumer deliver).
  EXPECT_EQ(bystander.read_, (std::vector<uint64_t>{1, 2}));
}

TEST_F(SampleFifoTest, PoolBackedFifoWrapsDroppingTheOldest) {
  MakePoolFifo(4);
  RecordingConsumer consumer;
  consumer.SetFifo(fifo_.get());
  // Sample t gets index t - 1. Ten samples into five entries push out the first five, so the head
  // index is 5 and the oldest sample left is 6.
  for (uint64_t t = 1; t <= 10; ++t) {
    Add(t);
  }
  // Four pool entries and the reserve: the five newest samples.
  EXPECT_EQ(fifo_->head_index(), 5u);
  EXPECT_EQ(fifo_->tail_index(), 10u);
  EXPECT_EQ(pool_->free_count(), 0u);
  EXPECT_FALSE(fifo_->reserve_available());
  EXPECT_FALSE(fifo_->HasFreeEntries());
  OrvSampleFifoStat stat = FifoStat();
  EXPECT_EQ(stat.head_index, 5u);
  EXPECT_EQ(stat.tail_index, 10u);
  EXPECT_EQ(stat.reserve_free, 0u);
  // The consumer had read nothing and stood at index 0; before reading it is moved up to the head,
  // so it does not touch entries that were reused.
  fifo_->Flush(false);
  EXPECT_EQ(consumer.read_, (std::vector<uint64_t>{6, 7, 8, 9, 10}));
  EXPECT_EQ(consumer.last_.values[0], 10.0f);
  EXPECT_EQ(consumer.last_.accuracy, 3u);
  EXPECT_TRUE(fifo_->empty());
  EXPECT_EQ(pool_->free_count(), 4u);
  EXPECT_TRUE(fifo_->HasFreeEntries());
  // Entries are reused after the wrap.
  Add(11);
  fifo_->Flush(false);
  EXPECT_EQ(consumer.read_.back(), 11u);
}

TEST_F(SampleFifoTest, AnEntryLeavesOnlyWhenTheSlowestConsumerHasReadIt) {
  MakePoolFifo(8);
  RecordingConsumer fast(true);
  RecordingConsumer slow(false, 0, 2);
  fast.SetFifo(fifo_.get());
  slow.SetFifo(fifo_.get());
  for (uint64_t t = 1; t <= 6; ++t) {
    Add(t);
  }
  EXPECT_EQ(fast.read_, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(slow.read_.empty());
  // The fast consumer has read all six, but the head follows the smallest read position, which is
  // still 0. Six of eight pool entries stay in use and the reserve is not needed.
  EXPECT_EQ(fifo_->head_index(), 0u);
  EXPECT_EQ(pool_->free_count(), 2u);
  EXPECT_TRUE(fifo_->reserve_available());
  struct Step {
    std::vector<uint64_t> slow_read;
    uint64_t head_index;
    uint32_t pool_free;
  };
  // Each flush lets the slow consumer read two samples, which moves the head by two and returns
  // two entries: from 2 free to 4, 6 and 8.
  const Step steps[] = {{{1, 2}, 2, 4}, {{1, 2, 3, 4}, 4, 6}, {{1, 2, 3, 4, 5, 6}, 6, 8}};
  for (const Step& s : steps) {
    fifo_->Flush(false);
    EXPECT_EQ(slow.read_, s.slow_read);
    EXPECT_EQ(fifo_->head_index(), s.head_index);
    EXPECT_EQ(pool_->free_count(), s.pool_free);
  }
  // The three flushes found nothing unread for the fast consumer, so it received no sample twice.
  EXPECT_EQ(fast.read_.size(), 6u);
  // Joined slow and fast, then the slow one leaves: the fast one alone decides.
  Add(7);
  EXPECT_EQ(fifo_->head_index(), 6u);
  slow.SetFifo(nullptr);
  // Works out the head again from the consumers that are left. The fast one has passed index 6, so
  // sample 7 can now be freed.
  fifo_->SyncWithConsumers();
  EXPECT_TRUE(fifo_->empty());
}

TEST_F(SampleFifoTest, FlushAllDrainsEveryConsumer) {
  MakePoolFifo(8);
  RecordingConsumer a(false, 0, 1);
  RecordingConsumer b(false, 0, 1);
  a.SetFifo(fifo_.get());
  b.SetFifo(fifo_.get());
  for (uint64_t t = 1; t <= 5; ++t) {
    Add(t);
  }
  // Without `all`, a consumer limited to one sample gets one turn and keeps four samples unread.
  fifo_->Flush(false);
  EXPECT_EQ(a.read_.size(), 1u);
  // With `all`, the FIFO keeps asking until the queue is empty, and the consumers do not remain
  // flushing afterwards.
  fifo_->Flush(true);
  EXPECT_EQ(a.read_, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(b.read_, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(fifo_->empty());
  EXPECT_EQ(pool_->free_count(), 8u);
  EXPECT_FALSE(a.flushing());
}

TEST_F(SampleFifoTest, SetEntryPoolRefusesSmallerEntries) {
  MakeFifo();
  OrvSampleEventFifoEntryPool* own = fifo_->entry_pool();
  // Entries for one value take 24 bytes, but this FIFO writes three values and needs 32. The pool
  // must be refused, and the previous one must stay in place.
  ASSERT_EQ(OrvSampleEventFifoEntryPool::Create(kOrvHeapMain, 2, 1, &pool_), kOrvErrNone);
  EXPECT_EQ(fifo_->SetEntryPool(pool_.get()), kOrvErrInvalidArg);
  EXPECT_EQ(fifo_->entry_pool(), own);
}

TEST_F(SampleFifoTest, BatchTimerArmsForTheEarliestDeadline) {
  MakeFifo();
  // Its deadline stays 0 and has to be skipped; treated as a time, it would be the earliest of the
  // three.
  RecordingConsumer none;
  RecordingConsumer later;
  RecordingConsumer sooner;
  none.SetFifo(fifo_.get());
  later.SetFifo(fifo_.get());
  sooner.SetFifo(fifo_.get());
  // Far enough ahead never to expire during the test.
  const uint64_t kSoon = OrvGetCurrentTimeNs() + 3600'000 * kMs;
  later.expiration_ns_ = kSoon + 1000 * kMs;
  sooner.expiration_ns_ = kSoon;
  ASSERT_EQ(fifo_->Start(), kOrvErrNone);
  EXPECT_TRUE(fifo_->batch_timer_enabled());
  ASSERT_NE(fifo_->batch_timer(), nullptr);
  EXPECT_EQ(fifo_->batch_timer_deadline_ns(), kSoon);
  // Kept to show by its address that a new deadline moves the existing timer and does not create
  // another.
  OrvTimer* timer = fifo_->batch_timer();
  // The same deadline again, then no consumer deadline at all: the armed timer stays.
  fifo_->UpdateBatchTimer();
  EXPECT_EQ(fifo_->batch_timer(), timer);
  EXPECT_EQ(fifo_->batch_timer_deadline_ns(), kSoon);
  later.expiration_ns_ = 0;
  sooner.expiration_ns_ = 0;
  fifo_->UpdateBatchTimer();
  EXPECT_EQ(fifo_->batch_timer(), timer);
  EXPECT_EQ(fifo_->batch_timer_deadline_ns(), kSoon);
  // A new deadline re-arms the same timer.
  later.expiration_ns_ = kSoon + 5 * kMs;
  fifo_->UpdateBatchTimer();
  EXPECT_EQ(fifo_->batch_timer(), timer);
  EXPECT_EQ(fifo_->batch_timer_deadline_ns(), kSoon + 5 * kMs);
  // Stopping drops the timer and its deadline, but the setting that permits a batch timer
  // survives.
  fifo_->Stop();
  EXPECT_EQ(fifo_->batch_timer(), nullptr);
  EXPECT_EQ(fifo_->batch_timer_deadline_ns(), 0u);
  EXPECT_TRUE(fifo_->batch_timer_enabled());
}

// An armed batch timer holds its FIFO; the sensor stops the FIFO when it goes, so the FIFO goes
// with it.
TEST_F(SampleFifoTest, ASensorThatGoesTakesItsStartedFifoAlong) {
  MakeFifo();
  RecordingConsumer consumer;
  consumer.SetFifo(fifo_.get());
  consumer.expiration_ns_ = OrvGetCurrentTimeNs() + 3600'000 * kMs;
  ASSERT_EQ(fifo_->Start(), kOrvErrNone);
  ASSERT_NE(fifo_->batch_timer(), nullptr);
  // The consumer leaves first, so its destructor does not touch a FIFO that is gone by then.
  consumer.SetFifo(nullptr);
  fifo_ = nullptr;
  // The test's own reference is gone, yet the row remains because the FIFO is still held
  // elsewhere. Releasing the sensor must end that, timer included.
  EXPECT_EQ(FifoRows(), 1);
  sensor_ = nullptr;
  EXPECT_EQ(FifoRows(), 0);
}

TEST_F(SampleFifoTest, ASensorWithoutFifoBatchTimerArmsNone) {
  sensor_->SetFifoBatchTimer(false);
  MakeFifo();
  RecordingConsumer consumer;
  consumer.SetFifo(fifo_.get());
  // There is a valid deadline, so the missing timer can only come from the sensor's setting.
  consumer.expiration_ns_ = OrvGetCurrentTimeNs() + 3600'000 * kMs;
  ASSERT_EQ(fifo_->Start(), kOrvErrNone);
  fifo_->UpdateBatchTimer();
  EXPECT_FALSE(fifo_->batch_timer_enabled());
  EXPECT_EQ(fifo_->batch_timer(), nullptr);
}

// An expiry drains the hardware FIFO unless the driver did within the last period; the drained
// samples go out once, when the outermost driver batch ends.
TEST_F(SampleFifoTest, BatchTimerExpiryDrainsTheHardwareFifoUnlessRecentlyDrained) {
  MakePoolFifo(4);
  sensor_->SetPeriod(20 * kMs);
  // Eager, so it would take each drained sample at once; holding inside a driver batch is what
  // reduces the two samples to one delivery.
  RecordingConsumer consumer(true);
  consumer.hold_in_driver_batch_ = true;
  consumer.SetFifo(fifo_.get());
  sensor_->Queue(100, 1.0f);
  sensor_->Queue(200, 2.0f);
  struct Case {
    const char* what;
    bool recently_drained;
    int hw_drains;
    std::vector<uint64_t> read;
    int deliveries;
  };
  // The order of the rows matters. The first leaves both samples in the fake hardware, and the
  // second then drains them; `read_` is not cleared in between.
  const Case cases[] = {{"drained just now", true, 0, {}, 0}, {"never drained", false, 1, {100, 200}, 1}};
  uint32_t expiries = 0;
  for (const Case& c : cases) {
    int drains_before = sensor_->hw_drains_;
    consumer.deliveries_ = 0;
    // A drain time of now is well within the 20 ms period, while 0 makes the last drain look far
    // older than that.
    fifo_->set_last_hw_drain_ns(c.recently_drained ? OrvGetCurrentTimeNs() : 0);
    // Called directly, so the decision is tested without waiting for a real timer.
    fifo_->BatchTimerCallback();
    ++expiries;
    EXPECT_EQ(sensor_->hw_drains_ - drains_before, c.hw_drains) << c.what;
    EXPECT_EQ(sensor_->driver_batch_depth(), 0) << c.what;
    EXPECT_EQ(consumer.read_, c.read) << c.what;
    EXPECT_EQ(consumer.deliveries_, c.deliveries) << c.what;
    EXPECT_EQ(FifoStat().batch_timer_count, expiries) << c.what;
    EXPECT_EQ(fifo_->batch_timer_deadline_ns(), 0u) << c.what;
  }
}

// The real timer: a deadline already due fires 10 ms ahead on the sampling worker, where the
// consumer finds its batch due and delivers.
TEST_F(SampleFifoTest, AnArmedBatchTimerFiresOnTheSamplingWorker) {
  MakeFifo();
  sensor_->SetPeriod(20 * kMs);
  RecordingConsumer consumer;
  ASSERT_TRUE(test::RunOnWorker(sampling_worker(), [&] {
    consumer.SetFifo(fifo_.get());
    // Appended while the consumer has no deadline, so it is not due and leaves the sample queued.
    Add(5);
    // Due already, but only the timer asks again.
    consumer.expiration_ns_ = OrvGetCurrentTimeNs();
    ASSERT_EQ(fifo_->Start(), kOrvErrNone);
    // Reliable because this task occupies the sampling worker: the timer's callback has to run
    // there too and cannot start before the task ends.
    EXPECT_TRUE(consumer.read_.empty());
  }));
  EXPECT_TRUE(test::WaitUntil([] { return FifoStat().batch_timer_count >= 1; }));
  // The count may become visible before the callback has finished. Checking in a task on the same
  // worker puts the check behind the callback.
  ASSERT_TRUE(test::RunOnWorker(sampling_worker(), [&] {
    EXPECT_EQ(consumer.read_, (std::vector<uint64_t>{5}));
    EXPECT_EQ(sensor_->hw_drains_, 1);
    // Both steps run on the worker before the local consumer is destroyed, so no callback can
    // reach it afterwards.
    fifo_->Stop();
    consumer.SetFifo(nullptr);
  }));
}

TEST_F(SampleFifoTest, ApOnMakesEveryConsumerDeliverAndSuspendChangesNothing) {
  MakeFifo();
  RecordingConsumer consumer;
  StartReading(&consumer, 9);
  // The single Consume call counted below came from appending sample 9, when the lazy consumer
  // declined. The suspend must not add a second one.
  ASSERT_EQ(OrvPowerMgr::inst_->UpdateApPowerState(kOrvApPowerStateSuspended), kOrvErrNone);
  AfterPostedWork([&] {
    EXPECT_TRUE(consumer.read_.empty());
    EXPECT_EQ(consumer.consume_calls_, 1);
  });
  ASSERT_EQ(OrvPowerMgr::inst_->UpdateApPowerState(kOrvApPowerStateOn), kOrvErrNone);
  AfterPostedWork([&] {
    EXPECT_EQ(consumer.read_, (std::vector<uint64_t>{9}));
    fifo_->Stop();
    consumer.SetFifo(nullptr);
  });
}

// A call the AP power listener posted before Stop finds the FIFO stopped and does nothing: by
// then its sensor may be gone.
TEST_F(SampleFifoTest, AnApCallPostedBeforeStopDoesNothing) {
  MakeFifo();
  RecordingConsumer consumer;
  StartReading(&consumer, 9);
  ASSERT_EQ(OrvPowerMgr::inst_->UpdateApPowerState(kOrvApPowerStateSuspended), kOrvErrNone);
  // Lets the calls from the suspend run out, so that the announcement made later is the one under
  // test.
  AfterPostedWork([] {});
  // The sampling worker is held while the "on" announcement posts its call behind the hold; the
  // hold then stops the FIFO.
  std::mutex mutex;
  std::condition_variable cv;
  bool posted = false;
  // Atomic because the test thread polls it without taking the mutex.
  std::atomic<bool> holding{false};
  // Posted without waiting for it to finish; waiting here would deadlock, since the task blocks
  // until the test thread sets `posted`.
  ASSERT_EQ(test::PostToWorker(sampling_worker(),
                               [&] {
                                 holding = true;
                                 std::unique_lock<std::mutex> lock(mutex);
                                 cv.wait(lock, [&] { return posted; });
                                 fifo_->Stop();
                               }),
            kOrvErrNone);
  // The hold must be running before the power state changes, otherwise the posted call could get
  // ahead of it and find the FIFO still started.
  ASSERT_TRUE(test::WaitUntil([&] { return holding.load(); }));
  ASSERT_EQ(OrvPowerMgr::inst_->UpdateApPowerState(kOrvApPowerStateOn), kOrvErrNone);
  // Once this returns, the call for the "on" state is queued behind the hold, and releasing the
  // hold makes Stop run before it.
  AfterAnnouncements();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so the change cannot slip in between the waiter's test of the flag and
    // its going to sleep.
    posted = true;
  }
  cv.notify_all();
  // Runs behind both the hold and the posted call. Sample 9 is still unread, so a call that had
  // not noticed the stop would show up in `read_`. It also ensures that the hold is done with the
  // local variables before the test returns.
  ASSERT_TRUE(test::RunOnWorker(sampling_worker(), [&] {
    EXPECT_TRUE(consumer.read_.empty());
    consumer.SetFifo(nullptr);
  }));
}

TEST_F(SampleFifoTest, StartFailsWithoutThePowerManager) {
  MakeFifo();
  OrvPowerMgr::Deinit();
  test::LogCapture log;
  // Start needs the power manager for its listener. On failure it must report the error and leave
  // no timer armed.
  EXPECT_EQ(fifo_->Start(), kOrvErrNotAvailable);
  EXPECT_EQ(log.CountContaining("Failed to listen to the AP power state"), 1);
  EXPECT_EQ(fifo_->batch_timer(), nullptr);
}

}  // namespace
}  // namespace orv
