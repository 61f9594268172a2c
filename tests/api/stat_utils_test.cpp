// The statistics client utilities over the shared loopback client against the library's own
// "Statistics" server, against peers that answer badly or not at all, and against orv-sim-host.
#include "api/orv_stat_utils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/orv_clock.h"
#include "core/orv_stat.h"
#include "host/orv_stat_server.h"
#include "msg/orv_kfe_transport_client.h"
#include "tests/msg/orv_msg_test_env.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Fetches statistics tables through OrvStatUtils and checks the sorted name list, the printed text
// and the errors. Rows come from LocalTable by way of the library's own server, from a scripted
// FakeStatServer that takes its place, or from a separate simulator process. Print follows the
// order a caller uses: get the table, set the output format, read the header, then read pages
// until none is left, and delete the table. The registration of tables and servers is global, so
// the fixtures and LocalTable undo whatever they add.
struct Rec {
  char name[16];
  uint32_t id;
  uint64_t time;   // ticks
  uint64_t start;  // timestamp
};
// The order here is the order of the printed columns. The type decides the heading's suffix: ticks
// give time_ticks, or time_ns when nanoseconds are asked for.
const OrvStatColDesc kCols[] = {
    ORV_STAT_COL(Rec, kOrvStatTypeString, name, kOrvStatResetKeep),
    ORV_STAT_COL(Rec, kOrvStatTypeU32, id, kOrvStatResetKeep),
    ORV_STAT_COL(Rec, kOrvStatTypeTicks, time, kOrvStatResetKeep),
    ORV_STAT_COL(Rec, kOrvStatTypeTimestamp, start, kOrvStatResetKeep),
};
// The count has to match the number of entries in kCols.
const OrvStatRecDesc kDesc = {kCols, 4, sizeof(Rec)};

struct OneRec {
  uint32_t v;
};
const OrvStatColDesc kOneCol[] = {ORV_STAT_COL(OneRec, kOrvStatTypeU32, v, kOrvStatResetKeep)};
const OrvStatRecDesc kOneDesc = {kOneCol, 1, sizeof(OneRec)};

// A statistics table registered for one test, whose records live here.
template <class R>
class LocalTable {
 public:
  // The records are moved into the member before any row is added, because AddRow is given their
  // addresses. recs_ must not grow or be reassigned afterwards, or the table would be left with
  // pointers to freed memory.
  LocalTable(const char* name, const OrvStatRecDesc* desc, std::vector<R> recs) : recs_(std::move(recs)) {
    EXPECT_EQ(OrvStatMgr::AddTable(name, desc, &table_), kOrvErrNone);
    for (R& r : recs_) {
      EXPECT_EQ(table_->AddRow(&r, nullptr), kOrvErrNone);
    }
  }
  // Runs before the members are destroyed, so the table is out of the registry while its records
  // still exist.
  ~LocalTable() { OrvStatMgr::RemoveTable(table_.get()); }

 private:
  std::vector<R> recs_;
  refcount::reffed_ptr<OrvStatTable> table_;
};

std::vector<Rec> Rows(int n) {
  std::vector<Rec> recs(n);
  for (int i = 0; i < n; ++i) {
    std::snprintf(recs[i].name, sizeof(recs[i].name), "row %d", i);
    // Row 7 gets a five-digit id, which makes the data and not the two-letter heading decide the
    // width of the id column.
    recs[i].id = i == 7 ? 12345 : static_cast<uint32_t>(i);
    recs[i].time = 100;
    recs[i].start = 0;
  }
  return recs;
}

// The pages of a table as text: the header line, then each page's text.
struct Printed {
  OrvErr err;
  std::string header;
  std::vector<std::string> pages;
};
// Stops at the first error and returns it in err together with what was read so far. Setting the
// format comes before the header, since headings and column widths depend on it.
Printed Print(OrvTransportClient* client, const char* name, bool raw, bool ns) {
  Printed p{};
  StatTable* table = nullptr;
  p.err = OrvStatUtils::GetStatTable(client, name, &table);
  if (p.err != kOrvErrNone) {
    return p;
  }
  p.err = table->SetupOutputFormat(raw, ns);
  OrvString text;
  if (p.err == kOrvErrNone) {
    p.err = table->GetTableHeaderStr(&text);
    p.header = text.c_str();
  }
  while (p.err == kOrvErrNone && table->HasNextTableRow()) {
    // The string is reused, so it is cleared to keep each page's text to itself.
    text.clear();
    p.err = table->GetNextTableRowStr(&text);
    p.pages.push_back(text.c_str());
  }
  // GetStatTable hands the table over to its caller, who has to delete it.
  delete table;
  return p;
}

// Follows the forward links and ignores count_, so the tests can compare the two.
std::vector<std::string> Names(const SortedStatTableNameList& list) {
  std::vector<std::string> names;
  for (StatTableName* n = list.head_; n != nullptr; n = n->next_) {
    names.push_back(n->name_.c_str());
  }
  return names;
}

class StatUtilsTest : public test::MsgTest {
 protected:
  void SetUp() override {
    test::MsgTest::SetUp();
    ASSERT_EQ(OrvStatMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvStatMgr::InitServer(), kOrvErrNone);
  }
  void TearDown() override {
    // A fake that is still registered is removed before the statistics manager goes down. Tests
    // that removed theirs have set fake_ to null and skip this.
    if (fake_) {
      OrvServerMgr::RemoveServer(fake_.get());
    }
    OrvStatMgr::Deinit();
    test::MsgTest::TearDown();
  }

  // A "Statistics" server that hides the library's and answers with `answer` (nothing for none).
  class FakeStatServer : public OrvServer {
   public:
    using Answer = std::function<OrvErr(FakeStatServer*, OrvServerReq*)>;
    explicit FakeStatServer(Answer answer) : OrvServer(&kOrvStatServerUuid), answer_(std::move(answer)) {}
    // Without an answer function the request is kept and success is returned, so the client gets
    // neither a response nor an error and has to run into its own timeout.
    OrvErr ProcessReq(OrvServerReq* req) override {
      if (!answer_) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.reset(req);  // never answered
        return kOrvErrNone;
      }
      return answer_(this, req);
    }

   private:
    Answer answer_;
    std::mutex mutex_;
    refcount::reffed_ptr<OrvServerReq> held_;
  };
  void UseFake(FakeStatServer::Answer answer) {
    // The pointer takes over the reference that new created; adding another would keep the server
    // from ever being freed.
    fake_.reset(new FakeStatServer(std::move(answer)), refcount::kAdoptRef);
    ASSERT_EQ(OrvServerMgr::AddServer(fake_.get()), kOrvErrNone);
  }

  refcount::reffed_ptr<FakeStatServer> fake_;
};

TEST(SortedStatTableNameListTest, NamesInOrderEqualOnesAfterTheFirst) {
  SortedStatTableNameList list;
  for (const char* name : {"b", "a", "c", "b", "aa", ""}) {
    ASSERT_EQ(list.Add(name), kOrvErrNone);
  }
  EXPECT_EQ(Names(list), (std::vector<std::string>{"", "a", "aa", "b", "b", "c"}));
  EXPECT_EQ(list.count_, 6u);
  // The backward links agree.
  std::vector<std::string> back;
  // Walks from the tail and inserts at the front, so correct backward links give the forward order
  // again.
  for (StatTableName* n = list.tail_; n != nullptr; n = n->prev_) {
    back.insert(back.begin(), n->name_.c_str());
  }
  EXPECT_EQ(back, Names(list));
}

TEST_F(StatUtilsTest, TheTableListIsSorted) {
  // Registered as b, a, c, so a list in the order of registration would not pass.
  LocalTable<Rec> b("b_utils", &kDesc, Rows(1));
  LocalTable<Rec> a("a_utils", &kDesc, Rows(1));
  LocalTable<Rec> c("c_utils", &kDesc, Rows(1));
  SortedStatTableNameList list;
  ASSERT_EQ(OrvStatUtils::GetStatsList(Shared(), &list), kOrvErrNone);
  std::vector<std::string> names = Names(list);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << testing::PrintToString(names);
  EXPECT_EQ(list.count_, names.size());
  // Gives the list's size for a name that is missing. The chain of comparisons below, ending with
  // c_utils before the size, therefore proves that all three names are present as well as in
  // order.
  auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("a_utils"), at("b_utils"));
  EXPECT_LT(at("b_utils"), at("c_utils"));
  EXPECT_LT(at("c_utils"), static_cast<long>(names.size()));
  EXPECT_LT(at("server_stat"), static_cast<long>(names.size()));
}

TEST_F(StatUtilsTest, ATableOf25RowsPrintsInThreePages) {
  LocalTable<Rec> table("page_utils", &kDesc, Rows(25));
  Printed aligned = Print(Shared(), "page_utils", false, false);
  ASSERT_EQ(aligned.err, kOrvErrNone);
  // Widths: name 6 ("row 10"), id 5 (12345), time 10 and start 14 (their headings).
  EXPECT_EQ(aligned.header, "name   id    time_ticks start_orv_time\n");
  // Ten rows to a page: 10, 10 and 5. "row 10" is on the second page yet already widens the name
  // column in the header, so the widths are worked out from all rows before any text is produced.
  ASSERT_EQ(aligned.pages.size(), 3u);
  std::string first;
  for (int i = 0; i < 10; ++i) {
    char line[80];
    std::snprintf(line, sizeof(line), "%6s %5u %10u %14u\n", ("row " + std::to_string(i)).c_str(),
                  i == 7 ? 12345u : static_cast<unsigned>(i), 100u, 0u);
    first += line;
  }
  EXPECT_EQ(aligned.pages[0], first);
  // A line is 39 characters long: the widths 6, 5, 10 and 14, three separating spaces and the
  // newline.
  EXPECT_EQ(aligned.pages[2].substr(0, 39), "row 20    20        100              0\n");
  EXPECT_EQ(std::count(aligned.pages[1].begin(), aligned.pages[1].end(), '\n'), 10);
  EXPECT_EQ(std::count(aligned.pages[2].begin(), aligned.pages[2].end(), '\n'), 5);

  Printed raw = Print(Shared(), "page_utils", true, false);
  ASSERT_EQ(raw.err, kOrvErrNone);
  EXPECT_EQ(raw.header, "name,id,time_ticks,start_orv_time\n");
  ASSERT_EQ(raw.pages.size(), 3u);
  // The first line takes 14 characters with its newline, and the next 10 reach into the second
  // row, which shows that raw rows have commas and no padding.
  EXPECT_EQ(raw.pages[0].substr(0, 24), "row 0,0,100,0\nrow 1,1,10");
  EXPECT_EQ(raw.pages[2].substr(raw.pages[2].rfind("row 24")), "row 24,24,100,0\n");
}

TEST_F(StatUtilsTest, HeaderSuffixes) {
  LocalTable<Rec> table("suffix_utils", &kDesc, Rows(2));
  const struct {
    bool raw, ns;
    const char* header;
  } cases[] = {
      {true, false, "name,id,time_ticks,start_orv_time\n"},
      {true, true, "name,id,time_ns,start_ns\n"},
      {false, true, "name  id time_ns start_ns\n"},
  };
  for (const auto& c : cases) {
    Printed p = Print(Shared(), "suffix_utils", c.raw, c.ns);
    ASSERT_EQ(p.err, kOrvErrNone);
    EXPECT_EQ(p.header, c.header);
  }
  // In ns the ticks are converted.
  Printed p = Print(Shared(), "suffix_utils", true, true);
  ASSERT_EQ(p.err, kOrvErrNone);
  EXPECT_EQ(p.pages[0].substr(0, p.pages[0].find('\n') + 1), "row 0,0," + std::to_string(OrvFirmwareTicksToNs(100)) + ",0\n");
}

TEST_F(StatUtilsTest, AOneColumnTableIsNotPadded) {
  LocalTable<OneRec> table("one_utils", &kOneDesc, {{1}, {22}, {333}});
  Printed p = Print(Shared(), "one_utils", false, false);
  ASSERT_EQ(p.err, kOrvErrNone);
  // The header is padded to the width of 333, while the single column's values are printed without
  // padding.
  EXPECT_EQ(p.header, "v  \n");
  ASSERT_EQ(p.pages.size(), 1u);
  EXPECT_EQ(p.pages[0], "1\n22\n333\n");
}

TEST_F(StatUtilsTest, AnUnknownTableAndEmptyOutputs) {
  StatTable* table = nullptr;
  EXPECT_EQ(OrvStatUtils::GetStatTable(Shared(), "no_such_table", &table), kOrvErrNotFound);
  EXPECT_EQ(table, nullptr);
  LocalTable<OneRec> one("one_utils", &kOneDesc, {{1}});
  ASSERT_EQ(OrvStatUtils::GetStatTable(Shared(), "one_utils", &table), kOrvErrNone);
  EXPECT_EQ(table->GetTableHeaderStr(nullptr), kOrvErrInvalidData);
  EXPECT_EQ(table->GetNextTableRowStr(nullptr), kOrvErrInvalidData);
  delete table;
}

TEST_F(StatUtilsTest, APeerThatDoesNotAnswerGivesTimeout) {
  UseFake(nullptr);
  StatTable* table = nullptr;
  EXPECT_EQ(OrvStatUtils::GetStatTable(Shared(), "page_utils", &table), kOrvErrTimeout);
  EXPECT_EQ(table, nullptr);
}

// Pages whose rows carry another number of values than the table has columns, or lack fields,
// are refused before any width or column is looked up by them.
TEST_F(StatUtilsTest, AMalformedRowGivesInvalidData) {
  // The table has two columns in all cases. "more values" and "fewer values" start with a good
  // row, so every row has to be checked and not just the first.
  const struct {
    const char* name;
    std::vector<int> values;  // per row: values, -1 for a row without its value list
    bool nameless_col;
  } cases[] = {
      {"more values", {2, 3}, false},
      {"fewer values", {2, 1}, false},
      {"no value list", {-1}, false},
      {"nameless column", {2}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseFake([&c](FakeStatServer* self, OrvServerReq* req) {
      OrvFbb<OrvMsgStatGetRowsRespBuilder> payload;
      auto& fbb = payload.Fbb();
      std::vector<flatbuffers::Offset<OrvMsgStatColDesc>> cols = {
          CreateOrvMsgStatColDesc(fbb, kOrvStatTypeU32, c.nameless_col ? 0 : OrvFbbCreateText(fbb, "a")),
          CreateOrvMsgStatColDesc(fbb, kOrvStatTypeU32, OrvFbbCreateText(fbb, "b"))};
      std::vector<flatbuffers::Offset<OrvMsgStatRow>> rows;
      for (int n : c.values) {
        std::vector<flatbuffers::Offset<OrvMsgStatVal>> vals;
        for (int i = 0; i < n; ++i) {
          const uint32_t v = 1000 + i;
          // The value's four bytes are stored as they lie in memory, and the length matches the
          // U32 column type; the count of values is what is wrong here, not their form.
          vals.push_back(CreateOrvMsgStatVal(fbb, fbb.CreateVector(reinterpret_cast<const uint8_t*>(&v), 4)));
        }
        // A count of -1 skips the loop above and leaves the value list out of the row altogether,
        // which differs from an empty list.
        rows.push_back(n < 0 ? CreateOrvMsgStatRow(fbb) : CreateOrvMsgStatRow(fbb, fbb.CreateVector(vals)));
      }
      auto col_vec = fbb.CreateVector(cols);
      auto row_vec = fbb.CreateVector(rows);
      payload.Table()->add_col_desc_list(col_vec);
      payload.Table()->add_row_list(row_vec);
      // The total agrees with the rows sent, so the paging checks pass and the malformed row
      // itself is what gets refused.
      payload.Table()->add_total_rows(static_cast<uint32_t>(rows.size()));
      return self->SendResp(req, kOrvReqTypeStatGetRows, &payload);
    });
    // Aligned output needs the widths and so meets the bad row in SetupOutputFormat. Raw output
    // needs none and meets it when the row is printed; HasNextTableRow then gives false, so a
    // reading loop ends.
    for (bool raw : {false, true}) {
      StatTable* table = nullptr;
      ASSERT_EQ(OrvStatUtils::GetStatTable(Shared(), "bad", &table), kOrvErrNone);
      EXPECT_EQ(table->col_count(), 2u);
      OrvString text;
      if (raw) {
        EXPECT_EQ(table->SetupOutputFormat(true, false), kOrvErrNone);
        EXPECT_EQ(table->GetNextTableRowStr(&text), kOrvErrInvalidData);
        EXPECT_FALSE(table->HasNextTableRow());
      } else {
        EXPECT_EQ(table->SetupOutputFormat(false, false), kOrvErrInvalidData);
      }
      delete table;
    }
    // Removed in each pass, as the answer function refers to this pass's case and the next pass
    // adds a fake of its own. Clearing fake_ keeps TearDown from removing it twice.
    OrvServerMgr::RemoveServer(fake_.get());
    fake_ = nullptr;
  }
}

// The first page's total bounds the table: a later page that claims another total, or rows past
// it, are refused rather than followed.
TEST_F(StatUtilsTest, PagesBeyondTheFirstPagesTotalAreRefused) {
  struct Page {
    uint32_t rows, total;
  };
  // requests is the number of pages the client may ask for. With pages of 2, 2 and 1 rows out of
  // 5, it has to stop after the third; with a total of 3, the second page brings the sum to 4 and
  // is refused.
  const struct {
    const char* name;
    std::vector<Page> pages;  // then pages without rows of the last total
    OrvErr want;
    size_t requests;
  } cases[] = {
      {"pages up to the total", {{2, 5}, {2, 5}, {1, 5}}, kOrvErrNone, 3},
      {"an empty table", {{0, 0}}, kOrvErrNone, 1},
      {"a page short of the total ends it", {{2, 5}, {0, 5}}, kOrvErrNone, 2},
      {"a later page claims more", {{2, 5}, {2, 0xffffffffu}}, kOrvErrInvalidData, 2},
      {"a later page claims fewer", {{2, 5}, {2, 4}}, kOrvErrInvalidData, 2},
      {"rows past the total", {{2, 3}, {2, 3}}, kOrvErrInvalidData, 2},
      {"rows of a table of none", {{2, 0}}, kOrvErrInvalidData, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> requests{0};
    UseFake([&c, &requests](FakeStatServer* self, OrvServerReq* req) {
      const size_t i = requests++;
      // After the scripted pages come well-formed empty ones, so a client that asks too often
      // still gets an answer and is caught by the request count.
      const Page page = i < c.pages.size() ? c.pages[i] : Page{0, c.pages.back().total};
      OrvFbb<OrvMsgStatGetRowsRespBuilder> payload;
      auto& fbb = payload.Fbb();
      std::vector<flatbuffers::Offset<OrvMsgStatColDesc>> cols = {
          CreateOrvMsgStatColDesc(fbb, kOrvStatTypeU32, OrvFbbCreateText(fbb, "a"))};
      std::vector<flatbuffers::Offset<OrvMsgStatRow>> rows;
      for (uint32_t r = 0; r < page.rows; ++r) {
        std::vector<flatbuffers::Offset<OrvMsgStatVal>> vals = {
            CreateOrvMsgStatVal(fbb, fbb.CreateVector(reinterpret_cast<const uint8_t*>(&r), 4))};
        rows.push_back(CreateOrvMsgStatRow(fbb, fbb.CreateVector(vals)));
      }
      auto col_vec = fbb.CreateVector(cols);
      auto row_vec = fbb.CreateVector(rows);
      payload.Table()->add_col_desc_list(col_vec);
      payload.Table()->add_row_list(row_vec);
      payload.Table()->add_total_rows(page.total);
      return self->SendResp(req, kOrvReqTypeStatGetRows, &payload);
    });
    StatTable* table = nullptr;
    // The refusal comes from GetStatTable itself, which means that all pages are fetched before a
    // table is handed out. On failure the pointer stays null, and deleting null does nothing.
    EXPECT_EQ(OrvStatUtils::GetStatTable(Shared(), "paged", &table), c.want);
    EXPECT_EQ(requests.load(), c.requests);
    EXPECT_EQ(table != nullptr, c.want == kOrvErrNone);
    delete table;
    OrvServerMgr::RemoveServer(fake_.get());
    fake_ = nullptr;
  }
}

TEST_F(StatUtilsTest, AListEntryWithoutANameGivesInvalidData) {
  UseFake([](FakeStatServer* self, OrvServerReq* req) {
    OrvFbb<OrvMsgStatListRespBuilder> payload;
    auto& fbb = payload.Fbb();
    std::vector<flatbuffers::Offset<OrvMsgStatTableName>> names = {
        CreateOrvMsgStatTableName(fbb, OrvFbbCreateText(fbb, "x")), CreateOrvMsgStatTableName(fbb)};
    auto vec = fbb.CreateVector(names);
    payload.Table()->add_table_names(vec);
    return self->SendResp(req, kOrvReqTypeStatList, &payload);
  });
  SortedStatTableNameList list;
  EXPECT_EQ(OrvStatUtils::GetStatsList(Shared(), &list), kOrvErrInvalidData);
  // The good entry before the bad one stays in the list, so after an error the list may be partly
  // filled.
  EXPECT_EQ(Names(list), std::vector<std::string>{"x"});
}

// Against orv-sim-host, a process of its own on the stand-in channels of a private device
// directory: its tables, and a host that stops answering.
class StatUtilsSimHostTest : public test::MsgTest {
 protected:
  static constexpr char kChannel[] = "orv_stat_utils";

  void SetUp() override {
    test::MsgTest::SetUp();
    // The device directory is a setting of the class and not of one client, so it is set before
    // connecting and TearDown puts it back for the tests that follow.
    ASSERT_EQ(KfeTransportClient::SetDeviceDir(dev_.path().c_str()), kOrvErrNone);
  }
  void TearDown() override {
    if (remote_) {
      // Disconnects while the private directory is still set. The pointer is null if the test
      // ended before it connected.
      remote_->Disconnect();
      remote_ = nullptr;
    }
    EXPECT_EQ(KfeTransportClient::SetDeviceDir(nullptr), kOrvErrNone);
    test::MsgTest::TearDown();
  }

  test::TempDir dev_;
  refcount::reffed_ptr<OrvTransportClient> remote_;
};

TEST_F(StatUtilsSimHostTest, PrintsTheHostsTablesAndTimesOutWhenItStops) {
  test::SimHostProcess host(ORV_SIM_HOST, dev_.path(), kChannel, ORV_SIM_EXAMPLE_BOARD);
  // Waits for the host to announce that it is serving, since connecting before that would race
  // with its start.
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  test::ConnectSimHostClient(kChannel, &remote_);
  ASSERT_TRUE(remote_);
  SortedStatTableNameList list;
  ASSERT_EQ(OrvStatUtils::GetStatsList(remote_.get(), &list), kOrvErrNone);
  std::vector<std::string> names = Names(list);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << testing::PrintToString(names);
  EXPECT_NE(std::find(names.begin(), names.end(), "precondition_stat"), names.end());

  Printed p = Print(remote_.get(), "precondition_stat", false, true);
  ASSERT_EQ(p.err, kOrvErrNone);
  EXPECT_EQ(p.header.back(), '\n');
  ASSERT_FALSE(p.pages.empty());
  // Every line of an aligned table is as long as the header.
  const size_t width = p.header.size();
  for (const std::string& page : p.pages) {
    for (size_t at = 0; at < page.size();) {
      // The loop moves by whole lines, and the +1 below counts the newline because width includes
      // the header's own. A page without a final newline must stop the test here: npos + 1 wraps
      // to 0 and would start the page over.
      size_t end = page.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(end - at + 1, width) << page.substr(at, end - at);
      at = end + 1;
    }
  }

  // A paused process is still there but does not answer, so the expected result is a timeout on a
  // live connection.
  ASSERT_TRUE(host.Pause());
  SortedStatTableNameList none;
  EXPECT_EQ(OrvStatUtils::GetStatsList(remote_.get(), &none), kOrvErrTimeout);
  EXPECT_EQ(none.count_, 0u);
  // Once it runs again it answers again.
  host.Signal(SIGCONT);
  SortedStatTableNameList again;
  EXPECT_EQ(OrvStatUtils::GetStatsList(remote_.get(), &again), kOrvErrNone);
  EXPECT_EQ(again.count_, list.count_);
  host.Signal(SIGTERM);
  // A normal exit with status 0 means that the host handled SIGTERM and shut down by itself; being
  // killed by the signal would fail the WIFEXITED check.
  int status = host.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host.err_text();
}

}  // namespace
}  // namespace orv
