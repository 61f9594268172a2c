// Shared-memory maps: platform maps on graphics buffers named through "/dev/xal", the emulated
// server map's ranges and flushes, and emulated client maps over ashmem and graphics buffers fed
// by those flushes over a cross-wired transport pair.
#include <cutils/ashmem.h>
#include <cutils/native_handle.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ui/GraphicBufferMapper.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "compat/orv_compat.h"
#include "msg/orv_sh_mem.h"
#include "msg/orv_sh_mem_map.h"
#include "tests/msg/orv_msg_test_env.h"

namespace orv {
namespace {

// The client end of a cross-wired pair: what the server end sends arrives here on the sending
// thread.
class PairClient : public OrvTransportClient {
 public:
  static refcount::reffed_ptr<PairClient> Create() {
    refcount::reffed_ptr<PairClient> c(new PairClient(), refcount::kAdoptRef);
    EXPECT_EQ(c->Init(), kOrvErrNone);
    c->SetIsConnected(true);
    return c;
  }
  OrvErr SendLimitedMsg(MsgDesc*) override { return kOrvErrNone; }
  OrvErr Connect() override { return kOrvErrNone; }
  void Disconnect() override {}
};

class PairServer : public OrvTransportServer {
 public:
  static refcount::reffed_ptr<PairServer> Create(PairClient* client) {
    refcount::reffed_ptr<PairServer> s(new PairServer(), refcount::kAdoptRef);
    s->client_.reset(client);
    EXPECT_EQ(s->Init(), kOrvErrNone);
    return s;
  }
  OrvErr SendLimitedMsg(MsgDesc* desc) override {
    // The receiving side logs what it refuses; as on a real medium, the sender does not learn of it.
    (void)client_->ProcessMsg(desc->data, desc->size, false);
    return kOrvErrNone;
  }

 private:
  refcount::reffed_ptr<PairClient> client_;
};

class ShMemTest : public test::MsgTest {
 protected:
  void TearDown() override {
    OrvGrallocMgr::Deinit();
    compat::SetXalDevicePresent(true);
    test::MsgTest::TearDown();
  }
  // Flushes reach emulated maps on the default worker, in order: once an item posted after them
  // has run, their bytes are in place (and this thread may read them).
  static void WaitForFlushes() {
    refcount::reffed_ptr<OrvWorker> worker;
    ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&worker), kOrvErrNone);
    ASSERT_TRUE(test::RunOnWorker(worker.get(), [] {}));
  }
  // Writes `bytes` at `offset` of the map: map a range, fill, flush, unmap.
  static void Write(OrvServerShMemMap* map, int64_t offset, const std::vector<uint8_t>& bytes) {
    OrvShMemRange range;
    ASSERT_EQ(map->MapRange(offset, bytes.size(), &range), kOrvErrNone);
    std::memcpy(range.buffer, bytes.data(), bytes.size());
    map->Flush(&range, 0, bytes.size());
    map->UnmapRange(&range);
  }
};

TEST_F(ShMemTest, PlatformMapsAreGraphicsBuffersNamedByTheirHandle) {
  test::LogCapture log;
  refcount::reffed_ptr<OrvClientShMemMap> map;
  EXPECT_EQ(OrvClientShMemMap::Create(OrvClientShMemMapBase::kShMemTypeAshmem, nullptr, 64, nullptr, &map),
            kOrvErrUnsupported);
  EXPECT_TRUE(log.Contains("Unsupported shared memory type: 1"));
  EXPECT_FALSE(map);

  ASSERT_EQ(OrvClientShMemMap::Create(OrvClientShMemMapBase::kShMemTypeGralloc, nullptr, 4096, nullptr, &map),
            kOrvErrNone);
  EXPECT_NE(map->map_id(), 0u);
  EXPECT_EQ(map->size(), 4096u);
  ASSERT_NE(map->address(), nullptr);
  map->address()[4095] = 7;

  // A buffer named by two handles translates to one co-processor handle: the second map is
  // refused and the first stays registered.
  const native_handle* buffer = nullptr;
  ASSERT_EQ(OrvGrallocMgr::Allocate(128, OrvGrallocMgr::kShMemAllocUsage, &buffer), kOrvErrNone);
  native_handle_t* alias = native_handle_clone(buffer);
  refcount::reffed_ptr<OrvClientShMemMap> first;
  refcount::reffed_ptr<OrvClientShMemMap> second;
  ASSERT_EQ(OrvClientShMemMap::Create(OrvClientShMemMapBase::kShMemTypeGralloc, buffer, 128, nullptr, &first),
            kOrvErrNone);
  EXPECT_EQ(OrvClientShMemMap::Create(OrvClientShMemMapBase::kShMemTypeGralloc, alias, 128, nullptr, &second),
            kOrvErrInvalidArg);
  EXPECT_EQ(log.CountContaining("already in use."), 1);
  EXPECT_EQ(OrvClientShMemMap::Create(OrvClientShMemMapBase::kShMemTypeGralloc, alias, 128, nullptr, &second),
            kOrvErrInvalidArg);
  first = nullptr;
  EXPECT_EQ(OrvClientShMemMap::Create(OrvClientShMemMapBase::kShMemTypeGralloc, alias, 128, nullptr, &second),
            kOrvErrNone);
  second = nullptr;
  native_handle_close(alias);
  native_handle_delete(alias);
  EXPECT_EQ(OrvGrallocMgr::Free(buffer), kOrvErrNone);

  compat::SetXalDevicePresent(false);
  log.Clear();
  refcount::reffed_ptr<OrvClientShMemMap> none;
  EXPECT_EQ(OrvClientShMemMap::Create(OrvClientShMemMapBase::kShMemTypeGralloc, nullptr, 64, nullptr, &none),
            kOrvErrPlatform);
  EXPECT_TRUE(log.CountContaining("Failed to open /dev/xal: ") == 1);
  EXPECT_TRUE(log.Contains("Failed to translate fd to xal_handle, err = 4"));
}

TEST_F(ShMemTest, ServerRangesStayInsideTheMap) {
  auto client = PairClient::Create();
  auto server = PairServer::Create(client.get());
  refcount::reffed_ptr<OrvServerShMemMap> map(new OrvServerShMemMap(1, 100, server.get()), refcount::kAdoptRef);
  struct Case {
    int64_t offset;
    size_t size;
    OrvErr result;
  };
  const Case cases[] = {{0, 100, kOrvErrNone},      {60, 40, kOrvErrNone},       {60, 41, kOrvErrOutOfRange},
                        {-1, 1, kOrvErrOutOfRange}, {101, 0, kOrvErrOutOfRange}, {100, 0, kOrvErrNone}};
  for (const Case& c : cases) {
    OrvShMemRange range;
    EXPECT_EQ(map->MapRange(c.offset, c.size, &range), c.result) << c.offset << "+" << c.size;
    if (c.result == kOrvErrNone) {
      map->UnmapRange(&range);
      EXPECT_EQ(range.buffer, nullptr);
    }
  }
}

TEST_F(ShMemTest, FlushesReachAnEmulatedAshmemMapInsideItsBounds) {
  auto client = PairClient::Create();
  auto server = PairServer::Create(client.get());
  constexpr size_t kSize = 256;
  int fd = ashmem_create_region("emulated", kSize);
  ASSERT_GE(fd, 0);
  native_handle_t* handle = native_handle_create(1, 0);
  handle->data[0] = fd;
  refcount::reffed_ptr<OrvClientShMemMapEmulated> map(new OrvClientShMemMapEmulated(), refcount::kAdoptRef);
  ASSERT_EQ(map->Init(OrvClientShMemMapBase::kShMemTypeAshmem, handle, kSize, client.get()), kOrvErrNone);
  const uint8_t* mem = map->address();
  EXPECT_EQ(map->map_id(), reinterpret_cast<uintptr_t>(mem));

  // The server's map is larger than the client's, so it can flush beyond the client's end.
  refcount::reffed_ptr<OrvServerShMemMap> writer(new OrvServerShMemMap(map->map_id(), kSize + 8, server.get()),
                                                 refcount::kAdoptRef);
  refcount::reffed_ptr<OrvServerShMemMap> other(new OrvServerShMemMap(map->map_id() + 1, kSize, server.get()),
                                                refcount::kAdoptRef);
  Write(writer.get(), 10, {1, 2, 3});
  Write(writer.get(), kSize - 4, {9, 9, 9, 9});
  Write(writer.get(), kSize - 3, {5, 5, 5, 5});  // one byte beyond: ignored
  Write(other.get(), 0, {8, 8});                 // another map: ignored
  WaitForFlushes();
  EXPECT_EQ(std::vector<uint8_t>(mem + 10, mem + 13), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(std::vector<uint8_t>(mem + kSize - 4, mem + kSize), (std::vector<uint8_t>{9, 9, 9, 9}));
  EXPECT_EQ(mem[0], 0);

  // The region's descriptor was closed once, when it was mapped; tearing the map down must not
  // close whatever now has that number.
  int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  map = nullptr;
  EXPECT_NE(fcntl(probe, F_GETFD), -1);
  close(probe);
  close(fd);
  native_handle_delete(handle);
}

TEST_F(ShMemTest, EmulatedGraphicsBufferMapNeedsTheModuleAndSharesTheBuffer) {
  auto client = PairClient::Create();
  auto server = PairServer::Create(client.get());
  const native_handle* buffer = nullptr;
  ASSERT_EQ(OrvGrallocMgr::Allocate(64, OrvGrallocMgr::kShMemAllocUsage, &buffer), kOrvErrNone);
  refcount::reffed_ptr<OrvClientShMemMapEmulated> map(new OrvClientShMemMapEmulated(), refcount::kAdoptRef);
  test::LogCapture log;
  EXPECT_EQ(map->Init(OrvClientShMemMapBase::kShMemTypeGralloc, buffer, 64, client.get()), kOrvErrNotAvailable);
  EXPECT_TRUE(log.Contains("Gralloc services are not available."));

  ASSERT_EQ(OrvGrallocMgr::Init(), kOrvErrNone);
  map.reset(new OrvClientShMemMapEmulated(), refcount::kAdoptRef);
  ASSERT_EQ(map->Init(OrvClientShMemMapBase::kShMemTypeGralloc, buffer, 64, client.get()), kOrvErrNone);
  refcount::reffed_ptr<OrvServerShMemMap> writer(new OrvServerShMemMap(map->map_id(), 64, server.get()),
                                                 refcount::kAdoptRef);
  Write(writer.get(), 60, {4, 3, 2, 1});
  WaitForFlushes();
  void* owner_view = nullptr;
  ASSERT_EQ(OrvGrallocMgr::Lock(buffer, 64, OrvGrallocMgr::kShMemLockUsage, &owner_view), kOrvErrNone);
  const uint8_t* seen = static_cast<const uint8_t*>(owner_view);
  EXPECT_EQ(seen[63], 1);
  EXPECT_EQ(seen[60], 4);
  EXPECT_EQ(OrvGrallocMgr::Unlock(buffer), kOrvErrNone);
  map = nullptr;
  EXPECT_EQ(OrvGrallocMgr::Free(buffer), kOrvErrNone);

  refcount::reffed_ptr<OrvClientShMemMapEmulated> no_handle(new OrvClientShMemMapEmulated(), refcount::kAdoptRef);
  EXPECT_EQ(no_handle->Init(OrvClientShMemMapBase::kShMemTypeAshmem, nullptr, 64, client.get()), kOrvErrUnsupported);
}

}  // namespace
}  // namespace orv
