// The simulated co-processor: runs the framework in this process, loads the registry scripts of a
// board directory through the registry store, starts the time server and serves the framework
// over the stand-in channels DIR/NAME and DIR/NAME.non_wake_up until SIGINT or SIGTERM.
//
//   orv-sim-host --dev-dir DIR --channel NAME --reg PATH
//
// A bad argument or an unusable DIR: one line on stderr and exit status 2.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/orv_time.h"
#include "host/init.h"
#include "msg/orv_loopback_transport.h"
#include "registry/orv_registry_store.h"
#include "sim/orv_sim_channel_peer.h"

namespace {

constexpr char kUsage[] = "usage: orv-sim-host --dev-dir DIR --channel NAME --reg PATH";

struct Args {
  std::string dev_dir;
  std::string channel;
  std::string reg;
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "orv-sim-host: %s\n", message.c_str());
  return 2;
}

// Empty on success, else what is wrong.
std::string ParseArgs(int argc, char** argv, Args* args) {
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    std::string* value = opt == "--dev-dir" ? &args->dev_dir
                         : opt == "--channel" ? &args->channel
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
  if (args->dev_dir.empty() || args->channel.empty() || args->reg.empty()) {
    return kUsage;
  }
  if (args->channel.find('/') != std::string::npos) {
    return "channel name \"" + args->channel + "\" must not contain '/'";
  }
  struct stat st;
  if (stat(args->dev_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(args->dev_dir.c_str(), W_OK | X_OK) != 0) {
    return "device directory \"" + args->dev_dir + "\" is not a writable directory";
  }
  if (stat(args->reg.c_str(), &st) != 0) {
    return "registry path \"" + args->reg + "\" does not exist";
  }
  return "";
}

// Loads the board's scripts through the registry server, as any client of it would.
orv::OrvErr LoadRegistry(const char* path) {
  orv::OrvRegistryStoreFile store(orv::OrvSharedLoopbackTransportClient::transport_client_.get());
  orv::OrvErr err = store.Init();
  return err != orv::kOrvErrNone ? err : store.LoadFromPath(path);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  std::string problem = ParseArgs(argc, argv, &args);
  if (!problem.empty()) {
    return Fail(problem);
  }

  // Every thread the framework starts inherits the mask; the signals are taken here only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  orv::OrvErr err = OrvInit();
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
  if (status == 0 && (err = LoadRegistry(args.reg.c_str())) != orv::kOrvErrNone) {
    std::fprintf(stderr, "orv-sim-host: loading \"%s\" failed with error %u\n", args.reg.c_str(), err);
    status = 1;
  }
  if (status == 0 && (err = orv::OrvSimChannelPeer::Create(args.dev_dir.c_str(), args.channel.c_str(), &peer)) !=
                         orv::kOrvErrNone) {
    status = Fail("cannot serve channel \"" + args.channel + "\" in \"" + args.dev_dir + "\" (error " +
                  std::to_string(err) + ")");
  }
  if (status == 0) {
    std::printf("orv-sim-host: serving %s/%s\n", args.dev_dir.c_str(), args.channel.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
  }
  peer = nullptr;
  orv::OrvTimeMgr::DeinitServer();
  OrvDeinit();
  return status;
}
