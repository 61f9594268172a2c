/*
 * Drives the channel calls against real Unix SEQPACKET sockets, a character device and a replaced
 * open. A test binds its listening socket before it calls ChannelOpen, because the open connects
 * to a socket file that must already exist; accept then yields the other end, so one thread can
 * play both sides. Socket paths live in a temporary directory owned by the fixture. The open hook
 * outlives the call that sets it, so the test that installs one also clears it.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "compat/orv_channel.h"
#include "compat/orv_compat.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

// A SEQPACKET socket bound to `path`; listening unless `listen_too` is false.
int BindSocket(const std::string& path, bool listen_too) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the array and `addr` starts zeroed, so the path stays
  // terminated even when it is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  if (listen_too) {
    EXPECT_EQ(listen(fd, 4), 0);
  }
  return fd;
}

class ChannelTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return dir_.path() + "/" + name; }
  test::TempDir dir_;
};

TEST_F(ChannelTest, SocketKeepsOneEnvelopePerReadAndWrite) {
  int listener = BindSocket(Path("chan"), true);
  int fd = compat::ChannelOpen(Path("chan").c_str());
  ASSERT_GE(fd, 0) << errno;
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  char buf[64];
  errno = 0;
  // Nothing has been sent yet. A blocking descriptor would hang here; this one fails at once.
  EXPECT_EQ(read(fd, buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, EAGAIN);

  ASSERT_EQ(compat::ChannelWrite(fd, "first", 5), 5);
  ASSERT_EQ(compat::ChannelWrite(fd, "second!", 7), 7);
  // Both messages are queued by now, yet a 64-byte read returns 5 and not 12: SEQPACKET keeps
  // message boundaries.
  EXPECT_EQ(read(peer, buf, sizeof(buf)), 5);
  EXPECT_EQ(read(peer, buf, sizeof(buf)), 7);
  EXPECT_EQ(std::string(buf, 7), "second!");

  ASSERT_EQ(write(peer, "back", 4), 4);
  EXPECT_EQ(read(fd, buf, sizeof(buf)), 4);

  // The peer going away ends the stream, and a write reports it without a signal.
  close(peer);
  EXPECT_EQ(read(fd, buf, sizeof(buf)), 0);
  errno = 0;
  EXPECT_EQ(compat::ChannelWrite(fd, "late", 4), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fd);
  close(listener);
}

TEST_F(ChannelTest, OpenFailuresLookLikeDeviceStates) {
  errno = 0;
  EXPECT_EQ(compat::ChannelOpen(Path("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);

  // A socket file nobody accepts on: the driver is not up yet.
  int bound = BindSocket(Path("stale"), false);
  errno = 0;
  // Connecting to a bound socket that does not listen is refused by the kernel; callers see ENODEV
  // instead of that error.
  EXPECT_EQ(compat::ChannelOpen(Path("stale").c_str()), -1);
  EXPECT_EQ(errno, ENODEV);
  close(bound);
}

TEST_F(ChannelTest, CharacterDeviceOpensAsItIs) {
  int fd = compat::ChannelOpen("/dev/null");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(compat::ChannelWrite(fd, "x", 1), 1);
  close(fd);
}

TEST_F(ChannelTest, SocketTakesTheDoorbellCommandOnly) {
  int listener = BindSocket(Path("chan"), true);
  int fd = compat::ChannelOpen(Path("chan").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(compat::ChannelControl(fd, compat::kChannelCmdEnableShMemDoorbell), 0);
  errno = 0;
  EXPECT_EQ(compat::ChannelControl(fd, 0xAC02), -1);
  EXPECT_EQ(errno, ENOTTY);
  close(fd);
  close(listener);
}

TEST_F(ChannelTest, OpenHookReplacesTheOpen) {
  struct Ctx {
    int calls = 0;
    std::string path;
  } ctx;
  compat::SetChannelOpenHook(
      [](void* c, const char* path) {
        auto* self = static_cast<Ctx*>(c);
        ++self->calls;
        self->path = path;
        // The caller gets the hook's own return value and errno unchanged.
        errno = EAGAIN;
        return -1;
      },
      &ctx);
  errno = 0;
  EXPECT_EQ(compat::ChannelOpen("/dev/whatever"), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(ctx.calls, 1);
  EXPECT_EQ(ctx.path, "/dev/whatever");
  // `ctx` lives on this stack frame, so the hook must be gone before the test returns. The next
  // open fails in the ordinary way and the count stays at 1.
  compat::SetChannelOpenHook(nullptr, nullptr);
  EXPECT_EQ(compat::ChannelOpen(Path("missing").c_str()), -1);
  EXPECT_EQ(ctx.calls, 1);
}

}  // namespace
}  // namespace orv
