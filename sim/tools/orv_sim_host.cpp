// The simulated co-processor: runs the framework in this process on one board of the board table
// (sim/orv_sim_board.h): the board's simulated chips on its simulated buses, its driver managers
// registered. It loads the board's registry folder (sim/boards/NAME/), or the registry at PATH,
// through the registry store, sets what the board's chips count there (the touch drivers in "/tbn"
// "device_count"), then sets the root's "loaded" so that start-up probes every chip
// whichever script loaded first, starts the time server, waits until the devices are probed and
// serves the framework over the stand-in channels DIR/NAME and DIR/NAME.non_wake_up until SIGINT
// or SIGTERM.
//
//   orv-sim-host --dev-dir DIR --channel NAME [--board BOARD] [--reg PATH]
//
// BOARD is "example" unless given. A bad argument, an unknown board, an unusable DIR or a channel
// name that is taken: one line on stderr and exit status 2. A board that cannot be built (more
// driver managers than a phone registers, two chips in one place) or a failed start-up: one line,
// status 1. SIGINT or SIGTERM while serving: the channels are taken down and the framework shut
// down, status 0; before serving (a long registry load, say): one line on stdout, and the process
// ends at once as the signal ends it by default, since nothing of it outlives it until the
// channels are up.
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/orv_mutex.h"
#include "core/orv_precondition.h"
#include "core/orv_startup_mgr.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_time.h"
#include "host/init.h"
#include "msg/orv_loopback_transport.h"
#include "sim/orv_sim_board.h"
#include "sim/orv_sim_channel_peer.h"
#include "sim/orv_sim_registry_load.h"

namespace {

constexpr char kUsage[] = "usage: orv-sim-host --dev-dir DIR --channel NAME [--board BOARD] [--reg PATH]";
constexpr char kDefaultBoard[] = "example";
// How long start-up may take to probe the board's devices once the registry is loaded.
constexpr int64_t kDevicesWaitNs = 10'000'000'000;

struct Args {
  std::string dev_dir;
  std::string channel;
  std::string board = kDefaultBoard;
  std::string reg;
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "orv-sim-host: %s\n", message.c_str());
  return 2;
}

// The boards: the folders of the boards' registries, by name.
std::vector<std::string> Boards() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(ORV_SIM_BOARDS_DIR)) {
    while (dirent* entry = readdir(dir)) {
      struct stat st;
      const std::string path = std::string(ORV_SIM_BOARDS_DIR) + "/" + entry->d_name;
      if (entry->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        names.push_back(entry->d_name);
      }
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Empty on success, else what is wrong.
std::string ParseArgs(int argc, char** argv, Args* args) {
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    std::string* value = opt == "--dev-dir"   ? &args->dev_dir
                         : opt == "--channel" ? &args->channel
                         : opt == "--board"   ? &args->board
                         : opt == "--reg"     ? &args->reg
                                              : nullptr;
    if (value == nullptr) {
      return "unknown argument \"" + opt + "\"; " + kUsage;
    }
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      return "missing value for " + opt + "; " + kUsage;
    }
    *value = argv[++i];
  }
  if (args->dev_dir.empty() || args->channel.empty()) {
    return kUsage;
  }
  if (args->channel.find('/') != std::string::npos) {
    return "channel name \"" + args->channel + "\" must not contain '/'";
  }
  const std::vector<std::string> boards = Boards();
  if (std::find(boards.begin(), boards.end(), args->board) == boards.end()) {
    std::string known;
    for (const std::string& name : boards) {
      known += (known.empty() ? "" : ", ") + name;
    }
    return "unknown board \"" + args->board + "\" (boards: " + known + ")";
  }
  if (args->reg.empty()) {
    args->reg = std::string(ORV_SIM_BOARDS_DIR) + "/" + args->board;
  }
  struct stat st;
  if (stat(args->dev_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      access(args->dev_dir.c_str(), W_OK | X_OK) != 0) {
    return "device directory \"" + args->dev_dir + "\" is not a writable directory";
  }
  if (stat(args->reg.c_str(), &st) != 0) {
    return "registry path \"" + args->reg + "\" does not exist";
  }
  return "";
}

// Takes SIGINT and SIGTERM on a thread of its own from construction on; every other thread,
// the framework's included, keeps them blocked. Until Serve a stop request ends the process at
// once; from then on it waits for WaitForStop. Used by the main thread only. A plain thread, as
// it is needed before the framework (and its thread manager) is up.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] { Run(); });
  }
  ~StopSignals() {
    {
      orv::OrvLockGuard lock(mutex_);
      if (state_ != kStopping) {
        state_ = kDone;
        // Wakes the thread; a request of its own that came first is taken as this one.
        pthread_kill(thread_.native_handle(), SIGTERM);
      }
    }
    thread_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Runs `start` (what makes the process serve) so that no stop request cuts it short; the
  // process serves from then on when it returns 0. Its result.
  template <class Fn>
  orv::OrvErr Serve(Fn start) {
    orv::OrvLockGuard lock(mutex_);
    orv::OrvErr err = start();
    if (err == orv::kOrvErrNone) {
      state_ = kServing;
    }
    return err;
  }

  void WaitForStop() {
    orv::OrvLockGuard lock(mutex_);
    while (state_ != kStopping) {
      stopped_.Wait(mutex_);
    }
  }

 private:
  enum State { kStarting, kServing, kStopping, kDone };

  void Run() {
    int sig = 0;
    while (sigwait(&signals_, &sig) != 0) {
    }
    orv::OrvLockGuard lock(mutex_);
    if (state_ == kStarting) {
      // On stdout, which nothing else writes before serving, and only when that cannot block:
      // a full pipe must not hold the stop up. A line that could not go out has nowhere else to
      // be reported; the wait status still tells.
      char line[96];
      int n = std::snprintf(line, sizeof(line), "orv-sim-host: stopped by signal %d before serving\n", sig);
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      if (n > 0 && poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0) {
        ssize_t written = write(STDOUT_FILENO, line, static_cast<size_t>(n));
        (void)written;
      }
      // Ends the process as the signal does by default, without exit processing that could wait
      // for a lock the main thread holds (stdio's, inside a blocked write).
      signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
      raise(sig);
    }
    if (state_ == kServing) {
      state_ = kStopping;
      stopped_.NotifyAll();
    }
  }

  sigset_t signals_;
  // Guards the state, so that a stop request and the step into serving exclude each other.
  orv::OrvMutex mutex_;
  orv::OrvConditionVariable stopped_;
  State state_ ORV_GUARDED_BY(mutex_) = kStarting;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::string problem = ParseArgs(argc, argv, &args);
  if (!problem.empty()) {
    return Fail(problem);
  }

  StopSignals stop;
  std::unique_ptr<orv::OrvSimBoard> board;
  std::string board_problem;
  if (orv::OrvSimBoard::Create(args.board, orv::OrvSimBoardTable::ChipsOf(args.board), &board, &board_problem) !=
      orv::kOrvErrNone) {
    std::fprintf(stderr, "orv-sim-host: %s\n", board_problem.c_str());
    return 1;
  }
  orv::OrvErr err = orv::OrvErrFromWire(OrvInit());
  if (err != orv::kOrvErrNone) {
    std::fprintf(stderr, "orv-sim-host: start-up failed with error %u\n", err);
    return 1;
  }
  int status = 0;
  refcount::reffed_ptr<orv::OrvSimChannelPeer> peer;
  err = orv::OrvTimeMgr::InitServer();
  if (err != orv::kOrvErrNone) {
    std::fprintf(stderr, "orv-sim-host: the time server did not start (error %u)\n", err);
    status = 1;
  }
  if (status == 0 && (err = orv::OrvSimLoadRegistry(args.reg.c_str(), board->RegistryProps())) != orv::kOrvErrNone) {
    std::fprintf(stderr, "orv-sim-host: loading \"%s\" failed with error %u\n", args.reg.c_str(), err);
    status = 1;
  }
  // Clients are served once the board's devices were probed and its virtual sensors made of
  // them, so that they find every sensor.
  refcount::reffed_ptr<orv::OrvPrecondition> devices =
      orv::OrvStartupMgr::GetPrecondition(orv::OrvStartupMgr::kVirtualDevicesReady);
  if (status == 0 && (err = devices ? devices->Wait(kDevicesWaitNs) : orv::kOrvErrNotAvailable) != orv::kOrvErrNone) {
    std::fprintf(stderr, "orv-sim-host: the devices were not probed (error %u)\n", err);
    status = 1;
  }
  if (status == 0) {
    // Reported after, so that a stop request never waits for a full output pipe.
    err = stop.Serve([&] { return orv::OrvSimChannelPeer::Create(args.dev_dir.c_str(), args.channel.c_str(), &peer); });
    if (err == orv::kOrvErrExists) {
      status = Fail("cannot serve channel \"" + args.channel + "\" in \"" + args.dev_dir +
                    "\": its name is taken (see above)");
    } else if (err != orv::kOrvErrNone) {
      status = Fail("cannot serve channel \"" + args.channel + "\" in \"" + args.dev_dir + "\" (error " +
                    std::to_string(err) + ")");
    } else {
      std::printf("orv-sim-host: serving %s/%s (board %s)\n", args.dev_dir.c_str(), args.channel.c_str(),
                  args.board.c_str());
      std::fflush(stdout);
    }
  }
  if (status == 0) {
    stop.WaitForStop();
  }
  peer = nullptr;
  orv::OrvTimeMgr::DeinitServer();
  OrvDeinit();
  return status;
}
