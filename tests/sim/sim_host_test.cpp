// The orv-sim-host program run as a process of its own: how it starts, refuses and stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

constexpr char kChannel[] = "orv_host";

// One run of the host on the test's channel name.
class HostProcess : public test::SimHostProcess {
 public:
  HostProcess(const std::string& dev_dir, const std::string& reg, int err_pipe_size = 0)
      : test::SimHostProcess(ORV_SIM_HOST, dev_dir, kChannel, reg, err_pipe_size) {}
};

class SimHostTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return dev_.path() + "/" + name; }
  std::string NonWakeUpName() const { return std::string(kChannel) + ".non_wake_up"; }
  bool NoChannelFiles() const {
    return !std::filesystem::exists(std::filesystem::symlink_status(Path(kChannel))) &&
           !std::filesystem::exists(std::filesystem::symlink_status(Path(NonWakeUpName().c_str())));
  }

  test::TempDir dev_;
};

TEST_F(SimHostTest, StopsCleanlyWhileServing) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    HostProcess host(dev_.path(), ORV_SIM_EXAMPLE_BOARD);
    ASSERT_TRUE(host.OutputShows("orv-sim-host: serving " + Path(kChannel)));
    EXPECT_TRUE(std::filesystem::is_socket(Path(kChannel)));
    EXPECT_TRUE(std::filesystem::is_socket(Path(NonWakeUpName().c_str())));
    host.Signal(sig);
    int status = host.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host.err_text();
    EXPECT_TRUE(NoChannelFiles());
  }
}

// The host is held in the middle of a long registry load: its error pipe is small, nobody reads
// it, and the load logs far more than fits. A stop request ends it there, without serving.
TEST_F(SimHostTest, StopsDuringALongRegistryLoad) {
  test::TempDir reg;
  // Far more log lines than the pipe holds: its capacity is at least the asked size rounded up
  // to whole pages.
  const std::string filler(100, 'x');
  for (long i = 0; i * 100 < 4 * sysconf(_SC_PAGESIZE); ++i) {
    std::ofstream(reg.path() + "/" + filler + std::to_string(i) + ".reg") << "# filler\n";
  }
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    HostProcess host(dev_.path(), reg.path(), 4096);
    ASSERT_LE(fcntl(host.err_fd(), F_GETPIPE_SZ), sysconf(_SC_PAGESIZE));
    // The first line on the error pipe comes from the framework's start-up, after the host took
    // its stop signals over.
    ASSERT_TRUE(test::WaitUntil([&] {
      int pending = 0;
      return ioctl(host.err_fd(), FIONREAD, &pending) == 0 && pending > 0;
    }));
    host.Signal(sig);
    int status = host.Finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(host.out_text(), "orv-sim-host: stopped by signal " + std::to_string(sig) + " before serving\n");
    EXPECT_TRUE(NoChannelFiles());
  }
}

TEST_F(SimHostTest, RefusesAChannelNameThatIsTaken) {
  const std::string in_the_way = Path(kChannel);
  std::ofstream(in_the_way) << "data";
  {
    HostProcess host(dev_.path(), ORV_SIM_EXAMPLE_BOARD);
    int status = host.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_NE(host.err_text().find("orv-sim-host: cannot serve channel \"" + std::string(kChannel) + "\""),
              std::string::npos)
        << host.err_text();
    EXPECT_NE(host.err_text().find(in_the_way), std::string::npos) << host.err_text();
    std::ifstream in(in_the_way);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "data");
  }
  std::filesystem::remove(in_the_way);

  // A second host on the names a first one serves.
  HostProcess first(dev_.path(), ORV_SIM_EXAMPLE_BOARD);
  ASSERT_TRUE(first.OutputShows("serving"));
  {
    HostProcess second(dev_.path(), ORV_SIM_EXAMPLE_BOARD);
    int status = second.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << second.err_text();
  }
  EXPECT_TRUE(std::filesystem::is_socket(Path(kChannel)));
  first.Signal(SIGTERM);
  int status = first.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(NoChannelFiles());
}

// A board is named by its registry folder: any other name, a path among them, is refused with the
// boards there are.
TEST_F(SimHostTest, AnUnknownBoardIsRefusedWithTheBoardsThereAre) {
  for (const char* board : {"phone", "../boards/example", ""}) {
    SCOPED_TRACE(board);
    test::SimHostProcess host(ORV_SIM_HOST, {"--dev-dir", dev_.path(), "--channel", kChannel, "--board", board});
    int status = host.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    const std::string expected = *board == '\0' ? "orv-sim-host: missing value for --board"
                                                 : "orv-sim-host: unknown board \"" + std::string(board) +
                                                       "\" (boards: example, light, ";
    EXPECT_EQ(host.err_text().rfind(expected, 0), 0u) << host.err_text();
    EXPECT_TRUE(NoChannelFiles());
  }
}

}  // namespace
}  // namespace orv
