// The orv-sim-host program run as a process of its own: how it starts, refuses and stops.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/orv_test_support.h"

extern char** environ;

namespace orv {
namespace {

constexpr char kChannel[] = "orv_host";
constexpr int kTimeoutMs = 10000;

// One run of the host with its standard output and error on pipes the test reads.
class HostProcess {
 public:
  // `err_pipe_size`: when nonzero, the capacity asked for the error pipe.
  HostProcess(const std::string& dev_dir, const std::string& reg, int err_pipe_size = 0) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    if (err_pipe_size > 0) {
      EXPECT_GT(fcntl(err[0], F_SETPIPE_SZ, err_pipe_size), 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args = {ORV_SIM_HOST, "--dev-dir", dev_dir, "--channel", kChannel, "--reg", reg};
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, ORV_SIM_HOST, &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << ORV_SIM_HOST;
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~HostProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  void Signal(int sig) const { ASSERT_EQ(kill(pid_, sig), 0); }
  int err_fd() const { return err_; }

  // Reads standard output until it holds `text` or ends; whether it holds it.
  bool OutputShows(const std::string& text) {
    while (out_text_.find(text) == std::string::npos) {
      if (!ReadSome(out_, &out_text_)) {
        return false;
      }
    }
    return true;
  }

  // Reads standard output and then standard error to their ends and reaps the process: its
  // wait status, or -1 when it did not end in time. Until the process has ended its error pipe
  // is left as it is.
  int Finish() {
    while (ReadSome(out_, &out_text_)) {
    }
    int status = -1;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLHUP) == 0 || waitpid(pid_, &status, 0) != pid_) {
      return -1;
    }
    pid_ = -1;
    while (ReadSome(err_, &err_text_)) {
    }
    return status;
  }

  const std::string& out_text() const { return out_text_; }
  const std::string& err_text() const { return err_text_; }

 private:
  // Appends what `fd` holds, waiting up to the timeout for something; false at its end or when
  // nothing came in time.
  static bool ReadSome(int fd, std::string* text) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kTimeoutMs) != 1) {
      return false;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) {
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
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

}  // namespace
}  // namespace orv
