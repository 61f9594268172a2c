/*
 * Answers requests to list statistics tables, read their rows and reset them, and holds the one
 * server instance that does so. ProcessReq picks a handler by request type; the handler goes to
 * OrvStatMgr with the table's name, or for the list of names, then builds a payload and sends it.
 * A handler that fails earlier returns its error without calling SendResp. For rows,
 * OrvStatRowsToReturn fixes the page, then each row is copied into a snapshot that BuildRow turns
 * into values. FlatBuffers wants children finished before their parent, so answers are built from
 * the inside out.
 */
#include "host/orv_stat_server.h"

#include <climits>
#include <cstring>

#include "core/orv_log.h"
#include "core/orv_stat.h"
#include "core/orv_string.h"
#include "core/orv_vector.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_owned_server.h"

namespace orv {

namespace {

// Collects the offsets of finished child tables until the vector that lists them can be written.
template <class T>
using OffsetList = OrvVector<flatbuffers::Offset<T>, kOrvHeapMain>;

// What the tables of an answer add to the fields and names they carry: the whole of the table
// around them, and each entry of a list.
constexpr size_t kRowsSlack = 128;
constexpr size_t kEntrySlack = 24;

// The values of one row snapshot, one per column in descriptor order.
OrvErr BuildRow(flatbuffers::FlatBufferBuilder& fbb, const OrvStatRecDesc* desc, const OrvStatData& data,
                flatbuffers::Offset<OrvMsgStatRow>* out) {
  OffsetList<OrvMsgStatVal> vals;
  if (vals.resize(desc->col_count) != kOrvErrNone) {
    ORV_LOGE("Failed to allocate statistic value list of length %u.", static_cast<unsigned>(desc->col_count));
    return kOrvErrNoMem;
  }
  const uint8_t* rec = static_cast<const uint8_t*>(data.buf());
  for (uint64_t i = 0; i < desc->col_count; ++i) {
    // The offset is tested first so that the subtraction cannot wrap. In a record of 16 bytes, a
    // column at offset 12 with size 8 is refused because 8 is more than the 4 bytes left.
    const OrvStatColDesc& col = desc->col_list[i];
    // The bytes sent are the column's whole field, which must lie inside the snapshot.
    if (col.offset > desc->rec_size || col.size > desc->rec_size - col.offset) {
      ORV_LOGE("Statistic column %s lies outside its record of size %lu.", col.name,
               static_cast<unsigned long>(desc->rec_size));
      return kOrvErrInvalidData;
    }
    // The raw bytes are copied as they lie in the record. The byte vector is an argument, so it is
    // complete before the value's own table is started.
    vals[i] = CreateOrvMsgStatVal(fbb, fbb.CreateVector(rec + col.offset, col.size));
  }
  *out = CreateOrvMsgStatRow(fbb, fbb.CreateVector(vals.data(), vals.size()));
  return kOrvErrNone;
}

}  // namespace

// With 25 rows, start 20 and no maximum, 5 rows are returned. With start 0 and a partial answer
// allowed, 10 are. With start 30 the first test gives 0, where a plain unsigned subtraction would
// wrap to a huge count.
uint32_t OrvStatRowsToReturn(uint32_t total_rows, uint32_t start_row, uint32_t max_rows, bool allow_partial) {
  uint32_t count = start_row <= total_rows ? total_rows - start_row : 0;
  if (max_rows != 0 && max_rows < count) {
    count = max_rows;
  }
  // Applied after the client's own maximum, so the smaller of the two wins. Without
  // `allow_partial` the client gets the full count, however large.
  if (allow_partial && count > kOrvStatMaxPartialRows) {
    count = kOrvStatMaxPartialRows;
  }
  return count;
}

OrvStatServer::OrvStatServer() : OrvServer(&kOrvStatServerUuid) { SetName(kName); }

OrvErr OrvStatServer::ProcessReq(OrvServerReq* req) {
  switch (req->Header()->req_type()) {
    case kOrvReqTypeStatGetRows:
      return ProcessStatGetRowsReq(req);
    case kOrvReqTypeStatList:
      return ProcessStatListReq(req);
    case kOrvReqTypeStatReset:
      return ProcessStatResetReq(req);
    default:
      return OrvServer::ProcessReq(req);
  }
}

// Returns one page of a table. The answer repeats the start row and gives the table's total, from
// which a client can work out the start of its next page.
OrvErr OrvStatServer::ProcessStatGetRowsReq(OrvServerReq* req) {
  const OrvMsgStatGetRowsReq* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  const flatbuffers::Vector<int8_t>* name_vec = msg->name();
  if (name_vec == nullptr) {
    ORV_LOGE("No ORV statistics name.");
    return kOrvErrMsg;
  }
  // The name arrives as a counted byte vector but is used below as a C string, so its last byte
  // must be the terminator. The empty case is tested first because size() - 1 would wrap there.
  if (name_vec->size() == 0 || name_vec->Get(name_vec->size() - 1) != 0) {
    ORV_LOGE("Invalid ORV statistics name.");
    return kOrvErrMsg;
  }
  const char* name = reinterpret_cast<const char*>(name_vec->data());
  ORV_LOGD("Received request for statistics: %s", name);

  // This reference is held until the handler returns, as the descriptor, the rows and their
  // snapshots are all taken through the table.
  refcount::reffed_ptr<OrvStatTable> table;
  err = OrvStatMgr::FindTable(name, &table);
  if (err != kOrvErrNone) {
    return err;
  }
  const OrvStatRecDesc* desc = table->desc();
  // Read once, so that the page, the reserved size and the reported total agree even if the table
  // changes meanwhile.
  uint32_t total_rows = table->GetRowCount();
  uint32_t start_row = msg->start_row();
  uint32_t count = OrvStatRowsToReturn(total_rows, start_row, msg->max_rows(), msg->allow_partial());
  OrvFbb<OrvMsgStatGetRowsRespBuilder> payload;
  // Sized before anything is built, since the request decides how many rows it holds: each value
  // is its field with a length, a table and its place in the list.
  size_t size =
      kRowsSlack + static_cast<size_t>(count) * (desc->rec_size + desc->col_count * kEntrySlack + kEntrySlack);
  // For 2 rows of a 16-byte record with 3 columns the size so far is 128 + 2 * (16 + 3 * 24 + 24)
  // = 352. Each column then adds its name and one entry.
  for (uint64_t i = 0; i < desc->col_count; ++i) {
    size += std::strlen(desc->col_list[i].name) + kEntrySlack;
  }
  err = payload.Reserve(size);
  if (err != kOrvErrNone) {
    return err;
  }
  flatbuffers::FlatBufferBuilder& fbb = payload.Fbb();

  OffsetList<OrvMsgStatColDesc> cols;
  if (cols.resize(desc->col_count) != kOrvErrNone) {
    ORV_LOGE("Failed to allocate column descriptor list of length %u.", static_cast<unsigned>(desc->col_count));
    return kOrvErrNoMem;
  }
  // Descriptions are sent once, in descriptor order. BuildRow writes the values in the same order,
  // so a client matches them by position.
  for (uint64_t i = 0; i < desc->col_count; ++i) {
    const OrvStatColDesc& col = desc->col_list[i];
    cols[i] = CreateOrvMsgStatColDesc(fbb, col.type, OrvFbbCreateText(fbb, col.name));
  }

  OffsetList<OrvMsgStatRow> rows;
  if (rows.resize(count) != kOrvErrNone) {
    ORV_LOGE("Failed to allocate statistic row list of length %d.", static_cast<int>(count));
    return kOrvErrNoMem;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Rows removed since the count was taken shorten the table under the walk.
    uint64_t index = static_cast<uint64_t>(start_row) + i;
    refcount::reffed_ptr<OrvStatRow> row;
    // GetRow takes an int, so an index above INT_MAX is answered as not found instead of being
    // narrowed. The 64-bit sum above cannot wrap either.
    err = index <= INT_MAX ? table->GetRow(static_cast<int>(index), &row) : kOrvErrNotFound;
    // One missing row fails the whole request; a shorter page is not sent.
    if (err != kOrvErrNone) {
      return err;
    }
    OrvStatData data;
    err = data.CreateSnapshot(table.get(), row.get());
    if (err == kOrvErrNone) {
      err = BuildRow(fbb, desc, data, &rows[i]);
    }
    if (err != kOrvErrNone) {
      return err;
    }
  }

  // Both vectors are finished before the response table is opened, since FlatBuffers cannot build
  // a vector inside an open table.
  auto col_list = fbb.CreateVector(cols.data(), cols.size());
  auto row_list = fbb.CreateVector(rows.data(), rows.size());
  OrvMsgStatGetRowsRespBuilder* resp_table = payload.Table();
  resp_table->add_col_desc_list(col_list);
  resp_table->add_row_list(row_list);
  resp_table->add_total_rows(total_rows);
  resp_table->add_start_row(start_row);
  return SendResp(req, kOrvReqTypeStatGetRows, &payload);
}

// With no tables registered the answer carries an empty list, not an error.
OrvErr OrvStatServer::ProcessStatListReq(OrvServerReq* req) {
  OrvVector<OrvString, kOrvHeapMain> names;
  OrvErr err = OrvStatMgr::ListTables(&names);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvFbb<OrvMsgStatListRespBuilder> payload;
  flatbuffers::FlatBufferBuilder& fbb = payload.Fbb();
  OffsetList<OrvMsgStatTableName> list;
  if (list.resize(names.size()) != kOrvErrNone) {
    ORV_LOGE("Failed to allocate name list.");
    return kOrvErrNoMem;
  }
  for (unsigned long i = 0; i < names.size(); ++i) {
    list[i] = CreateOrvMsgStatTableName(fbb, OrvFbbCreateText(fbb, names[i].c_str()));
  }
  auto table_names = fbb.CreateVector(list.data(), list.size());
  payload.Table()->add_table_names(table_names);
  return SendResp(req, kOrvReqTypeStatList, &payload);
}

OrvErr OrvStatServer::ProcessStatResetReq(OrvServerReq* req) {
  const OrvMsgStatReq* msg = nullptr;
  OrvErr err = OrvServerReqGetMsg(req, &msg);
  if (err != kOrvErrNone) {
    return err;
  }
  const char* name = nullptr;
  err = OrvFlatBuffersGetCString(msg->name(), &name);
  if (err != kOrvErrNone) {
    return err;
  }
  ORV_LOGD("Received reset request for statistics: %s", name);
  err = OrvStatMgr::ResetTable(name);
  if (err != kOrvErrNone) {
    return err;
  }
  // The answer carries only its type; reaching this point is what tells the client that the reset
  // succeeded.
  OrvServerResp resp;
  resp.SetRespType(kOrvReqTypeStatReset);
  return SendResp(req, &resp);
}

constinit refcount::reffed_ptr<OrvStatServer> OrvStatMgr::stat_server_;

// Nothing to prepare here: the server is started separately by InitServer, while Deinit does
// remove it.
OrvErr OrvStatMgr::Init() { return kOrvErrNone; }

void OrvStatMgr::Deinit() { DeinitServer(); }

OrvErr OrvStatMgr::InitServer() {
  return OrvAddOwnedServer(&stat_server_, "Failed to create a ORV statistics server.");
}

void OrvStatMgr::DeinitServer() { OrvRemoveOwnedServer(&stat_server_); }

}  // namespace orv
