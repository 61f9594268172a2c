#include "tests/support/orv_sim_host_process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "msg/orv_kfe_transport_client.h"

extern char** environ;

namespace orv::test {

namespace {
constexpr int kTimeoutMs = 10000;
}  // namespace

void ConnectSimHostClient(const char* channel, refcount::reffed_ptr<OrvTransportClient>* out) {
  const std::string non_wake_up = std::string(channel) + KfeTransportClient::kNonWakeUpSuffix;
  OrvTransportClient::TransportClientParams params{channel, non_wake_up.c_str(), 0};
  ASSERT_EQ(OrvTransportClient::Create(out, params), kOrvErrNone);
  ASSERT_EQ((*out)->transport_ready()->Wait(uint64_t{kTimeoutMs} * 1'000'000), kOrvErrNone);
  OrvErr err = (*out)->Connect();
  ASSERT_TRUE(err == kOrvErrNone || err == kOrvErrExists) << err;
}

SimHostClient::SimHostClient() { EXPECT_EQ(KfeTransportClient::SetDeviceDir(dev_.path().c_str()), kOrvErrNone); }

SimHostClient::~SimHostClient() {
  if (client_) {
    client_->Disconnect();
    client_ = nullptr;
  }
  EXPECT_EQ(KfeTransportClient::SetDeviceDir(nullptr), kOrvErrNone);
}

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> args, int err_pipe_size) {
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
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  // A process group of its own, linked to the outside through this process for as long as the
  // host matters. In the test's group it shares that group's fate: a group whose starting shell
  // has gone can be orphaned, and the kernel sends SIGHUP to an orphaned group with a stopped
  // member, so Pause killed the host.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << program;
    pid_ = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(out_);
  close(err_);
}

// Without a child (a failed spawn, or after Finish) there is nothing to signal: kill(-1, ...)
// would reach every process the user may signal.
void ChildProcess::Signal(int sig) const {
  ASSERT_GT(pid_, 0);
  ASSERT_EQ(kill(pid_, sig), 0);
}

bool ChildProcess::Pause() const {
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) {
    return false;
  }
  // The signal only marks the process: it has stopped once its parent hears so.
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, WUNTRACED);
  } while (got < 0 && errno == EINTR);
  return got == pid_ && WIFSTOPPED(status);
}

bool ChildProcess::OutputShows(const std::string& text) {
  while (out_text_.find(text) == std::string::npos) {
    if (!ReadSome(out_, &out_text_)) {
      return false;
    }
  }
  return true;
}

int ChildProcess::Finish() {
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

bool ChildProcess::ReadSome(int fd, std::string* text) {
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

}  // namespace orv::test
