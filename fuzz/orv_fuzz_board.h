// What the request fuzz targets share: a simulated board started in-process as orv-sim-host
// starts it, and requests read from the input, each with a payload table built from the input's
// slots, sent through a loopback client of the input's own. From the fuzzer's initialisation and
// input callbacks (one thread).
//
// An input is a sequence of at most kMaxRequests requests:
//   u8 target (chosen modulo the target count), u8 request (modulo the target's request types),
//   u8 slot count (modulo kMaxSlots + 1), then per slot a u8 kind and its value:
//     0 absent; 1 u8; 2 u32; 3 u64; 4 float (u32 bits);
//     5 [float]: u8 count, then the floats' u32 bits; 6 [ubyte]: u16 count, then the bytes;
//     7 [u32]: u8 count, then the values; 8 [byte] text: u8 count, then the bytes, ending in 0;
//     9 a table: its own slot count and slots, as above; 10 [table]: u8 count (modulo
//     kMaxTables + 1), then each table. Tables nest kMaxDepth deep; deeper, a table slot is absent.
// So the payloads reach the tables inside tables (registry properties, injected samples, the test
// server's instructions, statistics rows). Values are little-endian; an input that ends early
// reads zeros.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/orv_precondition.h"
#include "core/orv_startup_mgr.h"
#include "core/orv_time.h"
#include "fuzz/orv_fuzz_support.h"
#include "host/init.h"
#include "msg/orv_loopback_transport.h"
#include "msg/orv_req.h"
#include "msg/orv_resp.h"
#include "sensor/orv_sensor.h"
#include "sensor/orv_sensor_mgr.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_registry_load.h"

namespace orv::fuzz {

constexpr size_t kMaxRequests = 16;
constexpr uint32_t kMaxSlots = 16;
constexpr uint32_t kMaxTables = 8;
constexpr int kMaxDepth = 3;
// Long enough for a request that waits for a chip; a request that takes longer is not answered
// in time and the input goes on.
constexpr uint64_t kRequestTimeoutNs = 2'000'000'000;
constexpr int64_t kDevicesWaitNs = 10'000'000'000;

inline OrvSimBoard*& RunningBoard() {
  static OrvSimBoard* board = nullptr;
  return board;
}

// The board named by ORV_FUZZ_BOARD, else `fallback`, running the whole framework; its registry
// loaded and its devices probed. When the fuzzer ends the process, the framework is shut down as
// orv-sim-host shuts it down, and then the board, before anything of the library is destroyed
// under the drivers' threads.
inline OrvSimBoard* StartBoard(const char* fallback) {
  const char* env = std::getenv("ORV_FUZZ_BOARD");
  std::string name = env != nullptr && env[0] != '\0' ? env : fallback;
  std::unique_ptr<OrvSimBoard> board;
  std::string problem;
  Check(OrvSimBoard::Create(name, OrvSimBoardTable::ChipsOf(name), &board, &problem));
  Check(OrvErrFromWire(OrvInit()));
  Check(OrvTimeMgr::InitServer());
  Check(OrvSimLoadRegistry((std::string(ORV_SIM_BOARDS_DIR) + "/" + name).c_str(), board->RegistryProps()));
  refcount::reffed_ptr<OrvPrecondition> devices =
      OrvStartupMgr::GetPrecondition(OrvStartupMgr::kVirtualDevicesReady);
  Check(devices ? devices->Wait(kDevicesWaitNs) : kOrvErrNotAvailable);
  RunningBoard() = board.release();
  std::atexit([] {
    OrvTimeMgr::DeinitServer();
    OrvDeinit();
    delete RunningBoard();
  });
  return RunningBoard();
}

// The handles of the running framework's sensors; a board without sensors leaves nothing to fuzz.
inline std::vector<uint32_t> SensorHandles() {
  OrvSensorList list;
  Check(OrvSensorMgr::inst_->GetSensorList(&list));
  std::vector<uint32_t> handles;
  for (size_t i = 0; i < list.size(); ++i) {
    handles.push_back(list[i]->handle());
  }
  if (handles.empty()) {
    std::abort();
  }
  return handles;
}

// Reads the input front to back; past its end, zeros.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16() | static_cast<uint32_t>(U16()) << 16); }
  uint64_t U64() { return U32() | static_cast<uint64_t>(U32()) << 32; }
  float F32() {
    uint32_t bits = U32();
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A vector of `count` values read with `read`, with a 0 after them for a text; its offset.
template <class T, class Read>
flatbuffers::uoffset_t Vector(Reader* in, size_t count, Read read, flatbuffers::FlatBufferBuilder* fbb,
                              bool text = false) {
  std::vector<T> v(count);
  for (T& x : v) x = static_cast<T>((in->*read)());
  if (text) v.push_back(0);
  return fbb->CreateVector(v).o;
}

// A table of the input's slots, `depth` tables deep; its offset.
inline flatbuffers::uoffset_t BuildTable(Reader* in, flatbuffers::FlatBufferBuilder* fbb, int depth) {
  uint32_t count = in->U8() % (kMaxSlots + 1);
  struct Slot {
    uint8_t kind;
    uint64_t scalar;
    flatbuffers::uoffset_t offset;
  };
  std::vector<Slot> slots(count);
  // Vectors and inner tables go before the table that points at them.
  for (Slot& slot : slots) {
    slot.kind = in->U8() % 11;
    if (slot.kind >= 9 && depth >= kMaxDepth) {
      slot.kind = 0;
    }
    switch (slot.kind) {
      case 1: slot.scalar = in->U8(); break;
      case 2:
      case 4: slot.scalar = in->U32(); break;
      case 3: slot.scalar = in->U64(); break;
      case 5: slot.offset = Vector<float>(in, in->U8(), &Reader::F32, fbb); break;
      case 6: slot.offset = Vector<uint8_t>(in, in->U16(), &Reader::U8, fbb); break;
      case 7: slot.offset = Vector<uint32_t>(in, in->U8(), &Reader::U32, fbb); break;
      case 8: slot.offset = Vector<int8_t>(in, in->U8(), &Reader::U8, fbb, true); break;
      case 9: slot.offset = BuildTable(in, fbb, depth + 1); break;
      case 10: {
        std::vector<flatbuffers::Offset<flatbuffers::Table>> tables(in->U8() % (kMaxTables + 1));
        for (auto& t : tables) t = flatbuffers::Offset<flatbuffers::Table>(BuildTable(in, fbb, depth + 1));
        slot.offset = fbb->CreateVector(tables).o;
        break;
      }
      default: break;
    }
  }
  flatbuffers::uoffset_t start = fbb->StartTable();
  for (uint32_t i = 0; i < count; ++i) {
    auto field = static_cast<flatbuffers::voffset_t>(4 + 2 * i);
    const Slot& slot = slots[i];
    switch (slot.kind) {
      case 1: fbb->AddElement<uint8_t>(field, static_cast<uint8_t>(slot.scalar), 0); break;
      case 2:
      case 4: fbb->AddElement<uint32_t>(field, static_cast<uint32_t>(slot.scalar), 0); break;
      case 3: fbb->AddElement<uint64_t>(field, slot.scalar, 0); break;
      case 0: break;
      default: fbb->AddOffset(field, flatbuffers::Offset<void>(slot.offset)); break;
    }
  }
  return fbb->EndTable(start);
}

// Sends the input's requests to `handles` through a loopback client of the input's own, each
// request's type chosen from `types`; the answers are only read back, never judged. `before_end`
// (when given) runs with the client before it disconnects.
template <class End>
void RunInput(const uint8_t* data, size_t size, const std::vector<uint32_t>& handles,
              const std::vector<OrvReqType>& types, End before_end) {
  refcount::reffed_ptr<OrvTransportClient> client;
  Check(OrvLoopbackTransportClient::Create(&client, kOrvHeapMain));
  Check(client->Connect());
  Reader in(data, size);
  for (size_t n = 0; n < kMaxRequests && !in.done() && !handles.empty(); ++n) {
    uint32_t handle = handles[in.U8() % handles.size()];
    OrvReqType type = types[in.U8() % types.size()];
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(flatbuffers::Offset<flatbuffers::Table>(BuildTable(&in, &fbb, 0)));
    OrvReq req;
    req.SetReqType(type);
    req.SetHandle(handle);
    if (req.SetData(fbb.GetBufferPointer(), fbb.GetSize()) != kOrvErrNone) {
      continue;
    }
    OrvResp resp;
    // Any answer will do, an error or none in time included: what is looked for is a crash.
    (void)client->SendSyncRequest(&req, &resp, kRequestTimeoutNs);
  }
  before_end(client.get());
  client->Disconnect();
}

}  // namespace orv::fuzz
