#include "bus/orv_dma_mgr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "msg/orv_fbb.h"
#include "tests/msg/orv_msg_test_env.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_req_payload.h"
#include "tests/support/orv_stat_reader.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr uint8_t kUntouched = 0xEE;

class DmaMgrTest : public test::SensorTest {
 protected:
  static OrvDmaMgrInst* Mgr() { return OrvDmaMgr::inst_; }

  // Registers `region` and returns its handle.
  static uint64_t Register(std::vector<uint8_t>* region, size_t claimed_size = 0) {
    uint64_t handle = 0;
    EXPECT_EQ(Mgr()->RegisterBufferInst(region->data(), claimed_size != 0 ? claimed_size : region->size(), &handle),
              kOrvErrNone);
    return handle;
  }

  // One write request as a peer sends it.
  OrvErr Write(uint64_t handle, uint32_t offset, const std::vector<uint8_t>& data) {
    OrvDmaWriteReq req(handle, offset, data.data(), data.size());
    req.SetHandle(Server());
    OrvResp resp;
    return client_->SendSyncRequest(&req, &resp, 10'000'000'000);
  }

  // The "DMA" server's handle, as a peer finds it.
  uint32_t Server() {
    uint32_t handle = 0;
    EXPECT_EQ(OrvClientGetServer(client_.get(), &kOrvDmaServerUuid, &handle), kOrvErrNone);
    return handle;
  }

  static uint64_t DmaRequests() { return test::StatNumber("server_stat", "DMA", "req_count"); }
};

TEST_F(DmaMgrTest, HandlesStartAtOneAndAreFoundUntilRemoved) {
  std::vector<uint8_t> a(8), b(8);
  uint64_t ha = Register(&a);
  uint64_t hb = Register(&b);
  EXPECT_EQ(ha, 1u);
  EXPECT_EQ(hb, 2u);
  // The handle step alone takes the next value too.
  EXPECT_EQ(Mgr()->AllocateDmaBufferHandleInst(), 3u);
  EXPECT_EQ(Register(&a), 4u);

  OrvDmaBuffer* found = nullptr;
  ASSERT_EQ(Mgr()->FindBufferInst(hb, &found), kOrvErrNone);
  EXPECT_EQ(found->address(), b.data());
  EXPECT_EQ(found->size(), b.size());
  EXPECT_EQ(Mgr()->FindBufferInst(0, &found), kOrvErrNotFound);
  EXPECT_EQ(Mgr()->FindBufferInst(3, &found), kOrvErrNotFound);

  Mgr()->UnregisterBufferInst(hb);
  EXPECT_EQ(Mgr()->FindBufferInst(hb, &found), kOrvErrNotFound);
  {
    test::LogCapture log;
    Mgr()->UnregisterBufferInst(hb);
    EXPECT_EQ(log.Count("Failed to find DMA buffer with error 7."), 1);
  }
  ASSERT_EQ(Mgr()->FindBufferInst(ha, &found), kOrvErrNone);
  Mgr()->UnregisterBufferInst(found);
  EXPECT_EQ(Mgr()->FindBufferInst(ha, &found), kOrvErrNotFound);
  Mgr()->UnregisterBufferInst(4);
}

TEST_F(DmaMgrTest, RegistrationsFromManyThreadsGetDistinctHandles) {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::vector<uint8_t> region(16);
  std::vector<std::vector<uint64_t>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        uint64_t h = 0;
        EXPECT_EQ(Mgr()->RegisterBufferInst(region.data(), region.size(), &h), kOrvErrNone);
        handles[t].push_back(h);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> all;
  for (const auto& list : handles) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), uint64_t{kThreads * kEach});
  for (uint64_t h : all) Mgr()->UnregisterBufferInst(h);
}

TEST_F(DmaMgrTest, WriteRequestLeavesDefaultsOut) {
  const std::vector<uint8_t> data = {1, 2, 3};
  OrvDmaWriteReq with(7, 96, data.data(), data.size());
  const OrvMsgDmaWriteReq* msg = test::OrvReqPayload<OrvMsgDmaWriteReq>(&with);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->buffer(), 7u);
  EXPECT_EQ(msg->offset(), 96u);
  ASSERT_NE(msg->data(), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(msg->data()->begin(), msg->data()->end()), data);
  EXPECT_EQ(test::OrvReqHeader(&with)->req_type(), kOrvReqTypeDmaWrite);

  OrvDmaWriteReq without(0, 0, data.data(), data.size());
  msg = test::OrvReqPayload<OrvMsgDmaWriteReq>(&without);
  ASSERT_NE(msg, nullptr);
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(msg);
  EXPECT_FALSE(table->CheckField(OrvMsgDmaWriteReq::VT_BUFFER));
  EXPECT_FALSE(table->CheckField(OrvMsgDmaWriteReq::VT_OFFSET));
  EXPECT_TRUE(table->CheckField(OrvMsgDmaWriteReq::VT_DATA));
}

// Each write into a 100-byte region either lands whole or leaves the region as it was.
TEST_F(DmaMgrTest, WritesLandOnlyWhollyInsideTheRegion) {
  struct Case {
    uint32_t offset;
    size_t len;
    OrvErr want;
  };
  const Case cases[] = {
      {0, 100, kOrvErrNone},        {96, 4, kOrvErrNone},         {99, 1, kOrvErrNone},
      {97, 4, kOrvErrOutOfRange},   {100, 1, kOrvErrOutOfRange},  {100, 4, kOrvErrOutOfRange},
      {0, 101, kOrvErrOutOfRange},  {0xFFFFFFFF, 2, kOrvErrOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " len " << c.len);
    std::vector<uint8_t> region(100, kUntouched);
    uint64_t handle = Register(&region);
    std::vector<uint8_t> data = test::Pattern(c.len, 3);
    EXPECT_EQ(Write(handle, c.offset, data), c.want);
    std::vector<uint8_t> want(100, kUntouched);
    if (c.want == kOrvErrNone) {
      std::copy(data.begin(), data.end(), want.begin() + c.offset);
    }
    EXPECT_EQ(region, want);
    Mgr()->UnregisterBufferInst(handle);
  }
}

// A region whose size is just below 4 GiB: an end that passes 4 GiB must not wrap into range.
// Nothing may be written, so the record may claim more than the memory behind it.
TEST_F(DmaMgrTest, AWriteEndingPast4GiBIsRefused) {
  std::vector<uint8_t> region(16, kUntouched);
  uint64_t handle = Register(&region, 0xFFFFFFF8u);
  test::LogCapture log;
  EXPECT_EQ(Write(handle, 0xFFFFFFF0u, test::Pattern(0x20, 1)), kOrvErrOutOfRange);
  EXPECT_EQ(log.Count("ORV DMA write request destination out of range."), 1);
  EXPECT_EQ(region, std::vector<uint8_t>(16, kUntouched));
  Mgr()->UnregisterBufferInst(handle);
}

TEST_F(DmaMgrTest, UnknownHandlesAndEmptyDataAreRefused) {
  std::vector<uint8_t> region(100, kUntouched);
  uint64_t handle = Register(&region);
  {
    test::LogCapture log;
    EXPECT_EQ(Write(0, 0, {1, 2}), kOrvErrNotFound);
    EXPECT_EQ(Write(handle + 1, 0, {1, 2}), kOrvErrNotFound);
    EXPECT_EQ(log.Count("Failed to find ORV DMA buffer with handle 0."), 1);
    EXPECT_EQ(log.Count("Failed to find ORV DMA buffer with handle " + std::to_string(handle + 1) + "."), 1);
  }
  {
    test::LogCapture log;
    EXPECT_EQ(Write(handle, 0, {}), kOrvErrMsg);
    OrvFbb<OrvMsgDmaWriteReqBuilder> no_data;
    no_data.Table()->add_buffer(handle);
    OrvResp resp;
    EXPECT_EQ(Send(Server(), kOrvReqTypeDmaWrite, &resp, &no_data), kOrvErrMsg);
    EXPECT_EQ(log.Count("Invalid ORV DMA write request message."), 2);
  }
  // No payload at all, and another type at this server.
  OrvResp resp;
  EXPECT_EQ(Send(Server(), kOrvReqTypeDmaWrite, &resp), kOrvErrMsg);
  EXPECT_EQ(Send(Server(), kOrvReqTypeI2cTransfer, &resp), kOrvErrUnsupported);
  EXPECT_EQ(region, std::vector<uint8_t>(100, kUntouched));
  Mgr()->UnregisterBufferInst(handle);
}

TEST_F(DmaMgrTest, ABlockIsWrittenInChunksOfAtMost1024Bytes) {
  std::vector<uint8_t> region(2600, kUntouched);
  uint64_t handle = Register(&region);
  const std::vector<uint8_t> data = test::Pattern(2500, 5);
  const uint64_t before = DmaRequests();
  ASSERT_EQ(Mgr()->WriteBufferInst(client_.get(), handle, data.data(), data.size(), 50), kOrvErrNone);
  EXPECT_EQ(DmaRequests() - before, 3u);
  std::vector<uint8_t> want(2600, kUntouched);
  std::copy(data.begin(), data.end(), want.begin() + 50);
  EXPECT_EQ(region, want);

  // Nothing to write sends nothing.
  EXPECT_EQ(Mgr()->WriteBufferInst(client_.get(), handle, data.data(), 0, 0), kOrvErrNone);
  EXPECT_EQ(DmaRequests() - before, 3u);
  Mgr()->UnregisterBufferInst(handle);
}

TEST_F(DmaMgrTest, TheFirstFailingChunkEndsTheWrite) {
  // The second chunk (1024..2047) does not fit: the first stays written, the third is not sent.
  std::vector<uint8_t> region(2000, kUntouched);
  uint64_t handle = Register(&region);
  const std::vector<uint8_t> data = test::Pattern(2500, 9);
  const uint64_t before = DmaRequests();
  EXPECT_EQ(Mgr()->WriteBufferInst(client_.get(), handle, data.data(), data.size(), 0), kOrvErrOutOfRange);
  EXPECT_EQ(DmaRequests() - before, 2u);
  std::vector<uint8_t> want(2000, kUntouched);
  std::copy(data.begin(), data.begin() + 1024, want.begin());
  EXPECT_EQ(region, want);

  EXPECT_EQ(Mgr()->WriteBufferInst(client_.get(), handle + 1, data.data(), 10, 0), kOrvErrNotFound);
  Mgr()->UnregisterBufferInst(handle);
}

TEST_F(DmaMgrTest, InitFailuresLeaveNoManager) {
  OrvDmaMgr::Deinit();
  EXPECT_FALSE(test::StatHasRow("server_stat", "DMA"));
  test::ExpectAllocFailures({{0, "Failed to create ORV DMA manager instance."}, {1, "Failed to create a ORV DMA server."}},
                            [] { return OrvDmaMgr::Init(); },
                            [] {
                              EXPECT_EQ(OrvDmaMgr::inst_, nullptr);
                              EXPECT_FALSE(test::StatHasRow("server_stat", "DMA"));
                            });
  ASSERT_EQ(OrvDmaMgr::Init(), kOrvErrNone);
  EXPECT_TRUE(test::StatHasRow("server_stat", "DMA"));
}

}  // namespace
}  // namespace orv
