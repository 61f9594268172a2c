// The orv-sim-host program run as a process of its own: how it starts, refuses and stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/orv_sim_board_names.h"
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

// Error lines a board cannot avoid on start-up, each with its reason. Any other "E/" line of a
// board's start-up is a fault of the board's registry or of what it starts.
struct ExpectedError {
  const char* board;
  const char* line;
  const char* reason;
};
const ExpectedError kExpectedErrors[] = {
    // The pavo gating monitor wants a proximity (type 3) and a motion state (70) or motion detect
    // (32), each at priority 0; these boards lack one of them.
    {"light", "E/ORV: Failed to get ORV server handler for sensor :70.0.", "no inertial unit on the light board"},
    {"light", "E/ORV: Failed to add subscription for sensor 70.", "no inertial unit on the light board"},
    {"light", "E/ORV: Failed to get ORV server handler for sensor :32.0.", "no inertial unit on the light board"},
    {"light", "E/ORV: Failed to add subscription for sensor 32.", "no inertial unit on the light board"},
    {"light", "E/ORV: Failed to subscribe to sensors.", "no inertial unit on the light board"},
    // The monitor drops its client after the proximity's start was sent; the start then finds no
    // channel to answer on.
    {"light", "E/ORV: Failed to find ORV sample event channel with handle 3.", "the monitor's proximity start"},
    {"light", "E/ORV: Failed to start sensor, err = 7", "the monitor's proximity start"},
    {"motion", "E/ORV: Failed to get ORV server handler for sensor :3.0.", "no proximity on the motion board"},
    {"motion", "E/ORV: Failed to add subscription for sensor 3.", "no proximity on the motion board"},
    {"motion", "E/ORV: Failed to subscribe to sensors.", "no proximity on the motion board"},
    {"misc", "E/ORV: Failed to get ORV server handler for sensor :3.0.", "no proximity on the misc board"},
    {"misc", "E/ORV: Failed to add subscription for sensor 3.", "no proximity on the misc board"},
    {"misc", "E/ORV: Failed to subscribe to sensors.", "no proximity on the misc board"},
    {"touch", "E/ORV: Failed to get ORV server handler for sensor :3.0.", "no proximity on the touch board"},
    {"touch", "E/ORV: Failed to add subscription for sensor 3.", "no proximity on the touch board"},
    {"touch", "E/ORV: Failed to subscribe to sensors.", "no proximity on the touch board"},
    // Chips wired without an interrupt line on purpose: their sensors poll.
    {"light", "E/ORV: TCS3701: Failed to get interrupt ID. (7)", "the TCS3701 is polled"},
    {"motion", "E/ORV: Lsm6dsvDevice: Failed to get intr_id. (7)", "the LSM6DSV is polled"},
    // The driver names a missing factory node at error level; the board has no factory data.
    {"motion", "E/ORV: Icm45631Device: Device 0 fac_cal registry node not found.", "no ICM-45631 factory data"},
};

class SimHostBoardTest : public SimHostTest, public ::testing::WithParamInterface<std::string> {};

// Each shipped board starts with every driver finding what it reads: no error line but those
// listed above.
TEST_P(SimHostBoardTest, StartsWithoutUnexpectedErrors) {
  test::SimHostProcess host(ORV_SIM_HOST, {"--dev-dir", dev_.path(), "--channel", kChannel, "--board", GetParam()});
  ASSERT_TRUE(host.OutputShows("orv-sim-host: serving"));
  host.Signal(SIGTERM);
  const int status = host.Finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host.err_text();
  std::istringstream log(host.err_text());
  std::vector<std::string> unexpected;
  for (std::string line; std::getline(log, line);) {
    if (line.rfind("E/", 0) != 0) continue;
    const bool listed = std::any_of(std::begin(kExpectedErrors), std::end(kExpectedErrors),
                                    [&](const ExpectedError& e) { return GetParam() == e.board && line == e.line; });
    if (!listed) unexpected.push_back(line);
  }
  EXPECT_EQ(unexpected, std::vector<std::string>{}) << host.err_text();
}

INSTANTIATE_TEST_SUITE_P(Boards, SimHostBoardTest, ::testing::ValuesIn(test::SimBoardNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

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
