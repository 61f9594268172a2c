// The statistics server over the shared loopback client: listing, paging, resetting, its error
// answers, and the row page size it computes.
#include "host/orv_stat_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/orv_stat.h"
#include "core/orv_string.h"
#include "core/orv_text_dump.h"
#include "core/orv_vector.h"
#include "msg/orv_req_mgr.h"
#include "msg/orv_stat_req.h"
#include "tests/msg/orv_msg_test_env.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// Checks the page computation as a plain function, without a server or a table.
TEST(OrvStatServerPageTest, RowsToReturn) {
  struct Case {
    uint32_t total;
    uint32_t start;
    uint32_t max_rows;
    bool allow_partial;
    uint32_t expected;
  };
  // A max_rows of 0 means no limit, and a partial answer is capped at 10 rows. From row 20 of 25,
  // 5 rows remain, which is below the cap, so 5 are returned. A start past the end gives 0: 25 -
  // 26 must not wrap to a huge count, nor may UINT32_MAX + 5 wrap round to 4 and look like a valid
  // end.
  const Case cases[] = {
      // A 25-row table read a page at a time.
      {25, 0, 0, true, 10},
      {25, 10, 0, true, 10},
      {25, 20, 0, true, 5},
      {25, 25, 0, true, 0},
      // Without a partial answer every row from start_row on.
      {25, 0, 0, false, 25},
      {25, 7, 0, false, 18},
      {25, 3, 3, true, 3},
      {25, 0, 20, true, 10},
      {25, 0, 20, false, 20},
      {25, 20, 20, false, 5},
      {25, 24, 1, false, 1},
      {25, 26, 0, false, 0},
      {25, UINT32_MAX, 5, true, 0},
      {0, 0, 0, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OrvStatRowsToReturn(c.total, c.start, c.max_rows, c.allow_partial), c.expected)
        << c.total << " rows from " << c.start << " max " << c.max_rows << (c.allow_partial ? " partial" : "");
  }
}

// One field for each column type and reset rule the tests check. The values travel as raw bytes,
// so ValueAt must be called with exactly these field types.
struct TestRec {
  char name[16];
  uint32_t count;  // counter
  int32_t peak;    // maximum
  uint64_t low;    // minimum
};

// The order here is the column index used by NameAt and ValueAt: 0 name, 1 count, 2 peak, 3 low.
// The name carries the counter flag as well, yet a reset leaves strings alone, which
// ResetAppliesTheResetFlags relies on.
const OrvStatColDesc kTestCols[] = {
    ORV_STAT_COL(TestRec, kOrvStatTypeString, name, kOrvStatResetCounter),
    ORV_STAT_COL(TestRec, kOrvStatTypeU32, count, kOrvStatResetCounter),
    ORV_STAT_COL(TestRec, kOrvStatTypeI32, peak, kOrvStatResetMax),
    ORV_STAT_COL(TestRec, kOrvStatTypeU64, low, kOrvStatResetMin),
};
const OrvStatRecDesc kTestDesc = {kTestCols, sizeof(kTestCols) / sizeof(kTestCols[0]), sizeof(TestRec)};

// A table of `n` rows whose row i is named "row i" and counts i.
class TestTable {
 public:
  // recs_ gets its full size before the first AddRow and must not grow later: the table is given
  // the address of each element, and a reallocation would leave those rows pointing at freed
  // memory.
  TestTable(const char* name, int n) : recs_(n) {
    EXPECT_EQ(OrvStatMgr::AddTable(name, &kTestDesc, &table_), kOrvErrNone);
    for (int i = 0; i < n; ++i) {
      std::snprintf(recs_[i].name, sizeof(recs_[i].name), "row %d", i);
      recs_[i].count = static_cast<uint32_t>(i);
      recs_[i].peak = 100 + i;
      recs_[i].low = 7;
      EXPECT_EQ(table_->AddRow(&recs_[i], nullptr), kOrvErrNone);
    }
  }
  // The table leaves the manager while recs_ still exists, since a destructor's body runs before
  // its members are destroyed. This way a request arriving later can't find rows whose records are
  // gone.
  ~TestTable() {
    OrvStatMgr::RemoveTable(table_.get());
    table_ = nullptr;
  }
  // Gives the record itself, not a copy, so a test sees what a reset wrote into it.
  TestRec& rec(int i) { return recs_[i]; }
  // Borrowed pointer, good as long as this TestTable lives.
  OrvStatTable* table() { return table_.get(); }

 private:
  std::vector<TestRec> recs_;
  refcount::reffed_ptr<OrvStatTable> table_;
};

// The caller picks `n` to include or leave out the terminating NUL: for "stat_test_rows", sizeof
// gives 15 bytes and strlen gives 14.
std::vector<uint8_t> Bytes(const char* text, size_t n) {
  return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(text), reinterpret_cast<const uint8_t*>(text) + n);
}

// Keeps one handle to the statistics server, looked up once in SetUp, which the helpers put into
// each request. A test that replaces the server makes that handle stale.
class StatServerTest : public test::MsgTest {
 protected:
  void SetUp() override {
    test::MsgTest::SetUp();
    // The manager has to be up before its server, and the server registered before the look-up by
    // UUID can find it.
    ASSERT_EQ(OrvStatMgr::Init(), kOrvErrNone);
    ASSERT_EQ(OrvStatMgr::InitServer(), kOrvErrNone);
    ASSERT_EQ(OrvClientGetServer(Shared(), &kOrvStatServerUuid, &handle_), kOrvErrNone);
  }
  void TearDown() override {
    OrvStatMgr::Deinit();
    test::MsgTest::TearDown();
  }

  // The result is the server's own error code when it refuses the request, so tests can compare it
  // directly with codes such as kOrvErrNotFound.
  OrvErr GetRows(OrvStatGetRowsReq* req, OrvResp* resp) {
    req->SetHandle(handle_);
    return Shared()->SendSyncRequest(req, resp, OrvTransportClient::kSyncRequestTimeoutNs);
  }

  // A request of `type` whose payload is an OrvMsgStatReq or OrvMsgStatGetRowsReq with `name`
  // as raw bytes (none: no name field; `with_payload` false: no payload at all).
  OrvErr SendNamed(OrvReqType type, const std::vector<uint8_t>* name, OrvResp* resp, bool with_payload = true) {
    OrvReq req;
    req.SetReqType(type);
    req.SetHandle(handle_);
    // One builder serves both request types, which works because only the name field is set and
    // both handlers find it there.
    OrvFbb<OrvMsgStatReqBuilder> payload;
    if (with_payload) {
      // Stays null when no name is wanted. That keeps a missing field apart from an empty one: an
      // empty vector still gets an offset and is added with length 0.
      flatbuffers::Offset<flatbuffers::Vector<int8_t>> vec;
      if (name != nullptr) {
        // FlatBuffers allows no vector to be created while a table is under construction, so this
        // has to come before payload.Table() is used.
        vec = payload.Fbb().CreateVector(reinterpret_cast<const int8_t*>(name->data()), name->size());
      }
      if (!vec.IsNull()) {
        payload.Table()->add_name(vec);
      }
      EXPECT_EQ(req.SetPayload(&payload), kOrvErrNone);
    }
    return Shared()->SendSyncRequest(&req, resp, OrvTransportClient::kSyncRequestTimeoutNs);
  }

  std::vector<std::string> List() {
    OrvReq req;
    req.SetReqType(kOrvReqTypeStatList);
    req.SetHandle(handle_);
    OrvResp resp;
    EXPECT_EQ(Shared()->SendSyncRequest(&req, &resp, OrvTransportClient::kSyncRequestTimeoutNs), kOrvErrNone);
    EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeStatList);
    const OrvMsgStatListResp* list = nullptr;
    std::vector<std::string> names;
    // An answer that can't be read, or one without a name list, gives an empty result instead of a
    // null dereference.
    if (OrvRespGetMsg(&resp, &list) != kOrvErrNone || list->table_names() == nullptr) {
      return names;
    }
    for (const OrvMsgStatTableName* t : *list->table_names()) {
      // Names arrive with their terminating NUL counted in the size, so "stat_test_newer" comes as
      // 16 bytes and 15 are kept.
      names.emplace_back(reinterpret_cast<const char*>(t->name()->data()), t->name()->size() - 1);
    }
    return names;
  }

  uint32_t handle_ = 0;
};

// The returned table lies in the response's own data, so `resp` must outlive it and must not be
// reused while the rows are read. It can be null after a failure, which callers check first.
const OrvMsgStatGetRowsResp* RowsOf(const OrvResp& resp) {
  const OrvMsgStatGetRowsResp* rows = nullptr;
  EXPECT_EQ(OrvRespGetMsg(&resp, &rows), kOrvErrNone);
  return rows;
}

// Copies the bytes out instead of casting, because a byte vector gives no alignment guarantee for
// T. A size mismatch fails the test but stays in bounds: the smaller size is copied and the rest
// of `v` keeps its zeros.
template <class T>
T ValueAt(const OrvMsgStatRow* row, int col) {
  const flatbuffers::Vector<uint8_t>* val = row->val_list()->Get(col)->val();
  T v{};
  EXPECT_EQ(val->size(), sizeof(T));
  std::memcpy(&v, val->data(), sizeof(T) < val->size() ? sizeof(T) : val->size());
  return v;
}

// A string column has the fixed width of TestRec::name, so "row 7" also arrives as 16 bytes;
// building the std::string stops at the first NUL.
std::string NameAt(const OrvMsgStatRow* row) {
  const flatbuffers::Vector<uint8_t>* val = row->val_list()->Get(0)->val();
  EXPECT_EQ(val->size(), 16u);
  return reinterpret_cast<const char*>(val->data());
}

TEST_F(StatServerTest, ListsTablesNewestFirst) {
  TestTable older("stat_test_older", 1);
  TestTable newer("stat_test_newer", 1);
  std::vector<std::string> names = List();
  OrvVector<OrvString, kOrvHeapMain> local;
  // The same list taken directly from the manager must agree with the one from the server in
  // length and order, including any tables registered elsewhere; hence "at least 2" below.
  ASSERT_EQ(OrvStatMgr::ListTables(&local), kOrvErrNone);
  ASSERT_EQ(names.size(), local.size());
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "stat_test_newer");
  EXPECT_EQ(names[1], "stat_test_older");
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(names[i], local[i].c_str());
  }
}

TEST_F(StatServerTest, PagesThroughTwentyFiveRows) {
  TestTable table("stat_test_rows", 25);
  std::vector<uint32_t> page_sizes;
  uint32_t received = 0;
  // The limit of 5 pages ends the loop even if the server kept answering with no rows, which would
  // leave `received` unchanged.
  for (int page = 0; page < 5 && (page == 0 || received < 25); ++page) {
    OrvStatGetRowsReq req("stat_test_rows");
    req.SetAllowPartial(true);
    // The next page starts at the number of rows received so far: 0, then 10, then 20.
    req.SetStartRow(received);
    OrvResp resp;
    ASSERT_EQ(GetRows(&req, &resp), kOrvErrNone);
    EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeStatGetRows);
    const OrvMsgStatGetRowsResp* rows = RowsOf(resp);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->total_rows(), 25u);
    EXPECT_EQ(rows->start_row(), received);
    ASSERT_NE(rows->col_desc_list(), nullptr);
    ASSERT_EQ(rows->col_desc_list()->size(), 4u);
    for (int c = 0; c < 4; ++c) {
      const OrvMsgStatColDesc* col = rows->col_desc_list()->Get(c);
      EXPECT_EQ(col->type(), static_cast<uint32_t>(kTestCols[c].type));
      EXPECT_STREQ(reinterpret_cast<const char*>(col->name()->data()), kTestCols[c].name);
    }
    // An answer without a row list counts as zero rows.
    uint32_t n = rows->row_list() != nullptr ? rows->row_list()->size() : 0;
    for (uint32_t i = 0; i < n; ++i) {
      const OrvMsgStatRow* row = rows->row_list()->Get(i);
      ASSERT_EQ(row->val_list()->size(), 4u);
      // The index continues across pages: on the second page `received` is 10, so its fourth entry
      // must be "row 13" with count 13 and peak 113.
      EXPECT_EQ(NameAt(row), "row " + std::to_string(received + i));
      EXPECT_EQ(ValueAt<uint32_t>(row, 1), received + i);
      EXPECT_EQ(ValueAt<int32_t>(row, 2), static_cast<int32_t>(100 + received + i));
      EXPECT_EQ(ValueAt<uint64_t>(row, 3), 7u);
    }
    page_sizes.push_back(n);
    received += n;
  }
  EXPECT_EQ(page_sizes, (std::vector<uint32_t>{10, 10, 5}));
}

TEST_F(StatServerTest, RowLimits) {
  TestTable table("stat_test_rows", 25);
  struct Case {
    uint32_t start;
    uint32_t max_rows;
    bool allow_partial;
    uint32_t rows;
  };
  // The same limits as in RowsToReturn, now through a real request. Starting at 25 or 40 is no
  // error: the answer has no rows but still gives the total of 25 and the start row that was asked
  // for.
  const Case cases[] = {
      {0, 0, false, 25}, {7, 0, false, 18}, {0, 3, true, 3}, {0, 20, true, 10}, {25, 0, false, 0}, {40, 0, true, 0},
  };
  for (const Case& c : cases) {
    OrvStatGetRowsReq req("stat_test_rows");
    req.SetStartRow(c.start);
    req.SetMaxRows(c.max_rows);
    req.SetAllowPartial(c.allow_partial);
    OrvResp resp;
    ASSERT_EQ(GetRows(&req, &resp), kOrvErrNone);
    const OrvMsgStatGetRowsResp* rows = RowsOf(resp);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->row_list() != nullptr ? rows->row_list()->size() : 0, c.rows) << "from " << c.start;
    EXPECT_EQ(rows->total_rows(), 25u);
    EXPECT_EQ(rows->start_row(), c.start);
    if (c.rows > 0) {
      // Row i counts i, so the first value shows that the page begins at the requested row and not
      // merely that it has the right length.
      EXPECT_EQ(ValueAt<uint32_t>(rows->row_list()->Get(0), 1), c.start);
    }
  }
}

// A page of rows is sized before it is built: with every allocation of the handler failing in
// turn, the answer is given or refused with 6, and the process never stops on a builder that
// cannot grow.
TEST_F(StatServerTest, LargePagesUnderAllocationFailuresAreRefusedNotFatal) {
  TestTable table("stat_test_rows", 60);
  refcount::reffed_ptr<OrvServer> server;
  // The handler is run directly on the server object with a sink transport, so the failing
  // allocations hit the server's side and not a client's request.
  ASSERT_EQ(OrvServerMgr::FindServer(&kOrvStatServerUuid, &server), kOrvErrNone);
  auto transport = test::SinkServerTransport::Create();
  OrvStatGetRowsReq req("stat_test_rows");
  int refused = test::RunUnderEachAllocFailure(server.get(), test::Bytes(req.Msg()), transport.get());
  // At least one refusal proves that the injected failures really reached the handler.
  EXPECT_GT(refused, 0);
}

TEST_F(StatServerTest, NameErrors) {
  TestTable table("stat_test_rows", 1);
  const std::vector<uint8_t> unknown = Bytes("no_such_table", sizeof("no_such_table"));
  const std::vector<uint8_t> unterminated = Bytes("stat_test_rows", std::strlen("stat_test_rows"));
  const std::vector<uint8_t> empty;
  // A null `log` means that the case makes no claim about logging, not that nothing is logged. A
  // null `name` leaves the field out, whereas `empty` sends it with length 0.
  struct Case {
    const char* what;
    OrvReqType type;
    const std::vector<uint8_t>* name;
    bool with_payload;
    OrvErr err;
    const char* log;
  };
  // A well-formed name that matches no table is kOrvErrNotFound; a missing, empty or unterminated
  // name, or no payload at all, is kOrvErrMsg. "stat_test_rows" exists, so the unterminated cases
  // show that the name is refused for its form before any look-up could succeed.
  const Case cases[] = {
      {"get rows, unknown", kOrvReqTypeStatGetRows, &unknown, true, kOrvErrNotFound, nullptr},
      {"get rows, no name", kOrvReqTypeStatGetRows, nullptr, true, kOrvErrMsg, "No ORV statistics name."},
      {"get rows, unterminated", kOrvReqTypeStatGetRows, &unterminated, true, kOrvErrMsg,
       "Invalid ORV statistics name."},
      {"get rows, empty", kOrvReqTypeStatGetRows, &empty, true, kOrvErrMsg, "Invalid ORV statistics name."},
      {"get rows, no payload", kOrvReqTypeStatGetRows, nullptr, false, kOrvErrMsg, "No ORV message data."},
      {"reset, unknown", kOrvReqTypeStatReset, &unknown, true, kOrvErrNotFound, nullptr},
      {"reset, no name", kOrvReqTypeStatReset, nullptr, true, kOrvErrMsg, nullptr},
      {"reset, unterminated", kOrvReqTypeStatReset, &unterminated, true, kOrvErrMsg, nullptr},
      {"reset, no payload", kOrvReqTypeStatReset, nullptr, false, kOrvErrMsg, "No ORV message data."},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so a message from an earlier case can't satisfy the count of
    // 1.
    test::LogCapture log;
    OrvResp resp;
    EXPECT_EQ(SendNamed(c.type, c.name, &resp, c.with_payload), c.err) << c.what;
    if (c.log != nullptr) {
      EXPECT_EQ(log.Count(c.log), 1) << c.what;
    }
  }
  // Other types go to the base server: echo is answered, anything else refused with kOrvErrUnsupported.
  OrvResp resp;
  // The payload carries a proper name, so the refusal comes from the type alone.
  EXPECT_EQ(SendNamed(kOrvReqTypeStatList + 100, &unknown, &resp), kOrvErrUnsupported);
  OrvReq echo;
  test::BuildEcho(&echo, handle_, {1, 2, 3});
  ASSERT_EQ(Shared()->SendSyncRequest(&echo, &resp, OrvTransportClient::kSyncRequestTimeoutNs), kOrvErrNone);
  EXPECT_EQ(test::EchoBytes(&resp), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(StatServerTest, ResetAppliesTheResetFlags) {
  TestTable table("stat_test_rows", 3);
  test::LogCapture log;
  const std::vector<uint8_t> name = Bytes("stat_test_rows", sizeof("stat_test_rows"));
  OrvResp resp;
  ASSERT_EQ(SendNamed(kOrvReqTypeStatReset, &name, &resp), kOrvErrNone);
  EXPECT_EQ(resp.Header()->resp_type(), kOrvReqTypeStatReset);
  // Success is told by the response type and the error code; the answer has no data.
  EXPECT_EQ(resp.Header()->data(), nullptr);
  EXPECT_EQ(log.Count("Received reset request for statistics: stat_test_rows"), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::string(table.rec(i).name), "row " + std::to_string(i));
    EXPECT_EQ(table.rec(i).count, 0u);
    // A maximum restarts at the lowest value and a minimum at the highest, so the first sample
    // after a reset replaces either one. The peaks 100 to 102 become INT32_MIN and the lows of 7
    // become UINT64_MAX, while a counter goes to 0.
    EXPECT_EQ(table.rec(i).peak, INT32_MIN);
    EXPECT_EQ(table.rec(i).low, UINT64_MAX);
  }
}

TEST_F(StatServerTest, ReadsTextDumps) {
  ASSERT_EQ(OrvTextDumpMgr::Init(), kOrvErrNone);
  // Static so that the lambda can use it without a capture; only a lambda without captures
  // converts to a plain function pointer.
  static std::atomic<int> calls{0};
  auto dump = [](void* ctx, char* buf, size_t size) { std::snprintf(buf, size, "dumped %d", calls.fetch_add(1) + 1); };
  ASSERT_EQ(OrvTextDumpMgr::inst_->RegisterDumpCallback("stat_test_dump", dump, nullptr), kOrvErrNone);
  // Two requests give "dumped 1" and "dumped 2", which shows that each read runs the callback
  // again instead of returning an earlier text.
  for (int i = 1; i <= 2; ++i) {
    OrvStatGetRowsReq req("stat_test_dump");
    OrvResp resp;
    ASSERT_EQ(GetRows(&req, &resp), kOrvErrNone);
    const OrvMsgStatGetRowsResp* rows = RowsOf(resp);
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->row_list()->size(), 1u);
    const flatbuffers::Vector<uint8_t>* text = rows->row_list()->Get(0)->val_list()->Get(0)->val();
    // The whole dump buffer is sent as the value, however short the text in it is.
    ASSERT_EQ(text->size(), 1024u);
    EXPECT_STREQ(reinterpret_cast<const char*>(text->data()), ("dumped " + std::to_string(i)).c_str());
  }
  OrvTextDumpMgr::inst_->UnregisterDumpCallback("stat_test_dump");
  // Once its callback is unregistered, the name is unknown, just like a table that was removed.
  OrvStatGetRowsReq req("stat_test_dump");
  OrvResp resp;
  EXPECT_EQ(GetRows(&req, &resp), kOrvErrNotFound);
  OrvTextDumpMgr::Deinit();
}

// A code no other step returns, so the answer shows it came from the loader.
constexpr OrvErr kLoaderErr = static_cast<OrvErr>(kOrvErrInvalidData + 100);
// Touches none of its arguments, so the row it is attached to needs no real TestRec behind it.
OrvErr FailingLoad(OrvStatRow*, const OrvStatRecDesc*, void*, void*) { return kLoaderErr; }

TEST_F(StatServerTest, RowFailuresFailTheWholeRequest) {
  // A column whose field reaches past the record is refused, not read beyond the snapshot.
  static const OrvStatColDesc kWideCols[] = {{kOrvStatTypeU32, 64, 0, "wide", kOrvStatResetKeep}};
  // The record is declared as 8 bytes, the size of `record` below, while the column's 64 lies far
  // outside it. Adding the table and the row still succeeds; the check comes when the row is read.
  static const OrvStatRecDesc kWideDesc = {kWideCols, 1, 8};
  uint64_t record = 5;
  refcount::reffed_ptr<OrvStatTable> wide;
  ASSERT_EQ(OrvStatMgr::AddTable("stat_test_wide", &kWideDesc, &wide), kOrvErrNone);
  ASSERT_EQ(wide->AddRow(&record, nullptr), kOrvErrNone);
  // A row whose loader fails fails the request with the loader's code.
  TestTable failing("stat_test_failing", 1);
  uint64_t other = 0;
  // This becomes the second row of the table, after the good one that TestTable added.
  ASSERT_EQ(failing.table()->AddRow(&other, FailingLoad, nullptr, nullptr), kOrvErrNone);

  OrvStatGetRowsReq wide_req("stat_test_wide");
  OrvResp resp;
  EXPECT_EQ(GetRows(&wide_req, &resp), kOrvErrInvalidData);
  OrvStatGetRowsReq failing_req("stat_test_failing");
  EXPECT_EQ(GetRows(&failing_req, &resp), kLoaderErr);
  // The first row alone is still served.
  OrvStatGetRowsReq first_req("stat_test_failing");
  // With a limit of one row the request ends before the second row, so its loader can't fail the
  // answer.
  first_req.SetMaxRows(1);
  EXPECT_EQ(GetRows(&first_req, &resp), kOrvErrNone);
  // This table is not owned by a TestTable, so it is removed by hand before `record` goes out of
  // scope.
  OrvStatMgr::RemoveTable(wide.get());
}

// Rows come and go while a client pages through the table: every answer is whole or an error,
// and nothing is read after its owner removed it.
TEST_F(StatServerTest, RowsRemovedWhileReading) {
  // These 5 rows stay for the whole test; the owner thread adds up to 8 more, so the total moves
  // between 5 and 13.
  TestTable table("stat_test_rows", 5);
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    TestRec recs[8] = {};
    for (int round = 0; !stop.load(); ++round) {
      // The references are needed to name the rows in RemoveRow. They are dropped at the end of
      // each round, before recs is written again for the next one.
      refcount::reffed_ptr<OrvStatRow> rows[8];
      for (int i = 0; i < 8; ++i) {
        recs[i].count = static_cast<uint32_t>(round);
        ASSERT_EQ(table.table()->AddRow(&recs[i], &rows[i]), kOrvErrNone);
      }
      for (int i = 0; i < 8; ++i) {
        // From here on the server must not read recs[i]: the next round overwrites it, and it
        // disappears when the thread ends.
        table.table()->RemoveRow(rows[i].get());
      }
    }
  });
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    OrvStatGetRowsReq req("stat_test_rows");
    // Starts run from 0 to 9, so about half of the requests begin behind the permanent rows, where
    // the table may have shrunk in the meantime.
    req.SetStartRow(static_cast<uint32_t>(i % 10));
    OrvResp resp;
    OrvErr err = GetRows(&req, &resp);
    if (err == kOrvErrNone) {
      ++answered;
      EXPECT_NE(RowsOf(resp), nullptr);
    } else {
      // The one error accepted while rows are vanishing; any other code would mean a half-built or
      // damaged answer.
      EXPECT_EQ(err, kOrvErrNotFound);
    }
  }
  stop.store(true);
  owner.join();
  // Guards against a run in which each request was refused and nothing was really read.
  EXPECT_GT(answered, 0);
}

TEST_F(StatServerTest, InitServerReplacesAndReportsFailures) {
  // A second InitServer replaces the server: one "Statistics" server stays registered.
  ASSERT_EQ(OrvStatMgr::InitServer(), kOrvErrNone);
  uint32_t handle = 0;
  ASSERT_EQ(OrvClientGetServer(Shared(), &kOrvStatServerUuid, &handle), kOrvErrNone);
  // Clients holding the old handle have to look the server up again; the old number no longer
  // finds anything.
  EXPECT_NE(handle, handle_);
  refcount::reffed_ptr<OrvServer> old;
  EXPECT_EQ(OrvServerMgr::FindServer(handle_, &old), kOrvErrNotFound);

  test::LogCapture log;
  // 0 makes the very next allocation fail, and -1 turns the failures off again; without that, the
  // checks below would fail for the wrong reason.
  compat::FailAllocAfter(0);
  EXPECT_EQ(OrvStatMgr::InitServer(), kOrvErrNoMem);
  compat::FailAllocAfter(-1);
  EXPECT_EQ(log.Count("Failed to create a ORV statistics server."), 1);
  // A failed replacement doesn't bring the previous server back: the old one is already gone, so
  // none is registered.
  EXPECT_EQ(OrvClientGetServer(Shared(), &kOrvStatServerUuid, &handle), kOrvErrNotFound);

  // No server is left at this point, so both calls check that stopping nothing is harmless.
  OrvStatMgr::DeinitServer();
  OrvStatMgr::DeinitServer();
}

}  // namespace
}  // namespace orv
