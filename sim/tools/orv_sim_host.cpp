// The simulated co-processor: runs the framework in this process, loads the registry scripts of a
// board directory through the registry store, starts the time server, runs the counter driver
// on the board's "/dev/counter" children (one counter sensor each) and the TMD2725 driver on its
// "/dev/tmd2725" children and the BMI160 driver on its "/dev/bmi160" children, and serves the
// framework over the stand-in channels DIR/NAME and DIR/NAME.non_wake_up until SIGINT or SIGTERM.
// The simulated I2C bus "i2c1" carries one TMD2725 chip at address 0x39 whose proximity count
// rises and falls between 0 and 255 (a step every 20 ms, about 2 s up and down); the simulated
// SPI bus "spi0" carries one BMI160 behind its automatic chip select, lying still under gravity
// (1 g on z) while its x axis swings by about 2.3 m/s^2 and its gyroscope turns slowly about z.
//
//   orv-sim-host --dev-dir DIR --channel NAME --reg PATH
//
// A bad argument, an unusable DIR or a channel name that is taken: one line on stderr and exit
// status 2. A failed start-up: status 1. SIGINT or SIGTERM while serving: the channels are taken
// down and the framework shut down, status 0; before serving (a long registry load, say): one
// line on stdout, and the process ends at once as the signal ends it by default, since nothing
// of it outlives it until the channels are up.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bus/orv_device_list.h"
#include "core/orv_mutex.h"
#include "core/orv_precondition.h"
#include "core/orv_startup_mgr.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_time.h"
#include "drivers/light/tmd2725_device.h"
#include "drivers/misc/counter_device.h"
#include "drivers/motion/bmi160_device.h"
#include "host/init.h"
#include "msg/orv_loopback_transport.h"
#include "registry/orv_registry_store.h"
#include "compat/orv_compat.h"
#include "sim/orv_sim_bmi160.h"
#include "sim/orv_sim_channel_peer.h"
#include "sim/orv_sim_i2c.h"
#include "sim/orv_sim_spi.h"
#include "sim/orv_sim_tmd2725.h"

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
    std::string* value = opt == "--dev-dir"   ? &args->dev_dir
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
  if (stat(args->dev_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      access(args->dev_dir.c_str(), W_OK | X_OK) != 0) {
    return "device directory \"" + args->dev_dir + "\" is not a writable directory";
  }
  if (stat(args->reg.c_str(), &st) != 0) {
    return "registry path \"" + args->reg + "\" does not exist";
  }
  return "";
}

// Loads the board's scripts through the registry server, as any client of it would.
// How long start-up may take to probe the board's devices once the registry is loaded.
constexpr int64_t kDevicesWaitNs = 10'000'000'000;

orv::OrvErr LoadRegistry(const char* path) {
  orv::OrvRegistryStoreFile store(orv::OrvSharedLoopbackTransportClient::transport_client_.get());
  orv::OrvErr err = store.Init();
  return err != orv::kOrvErrNone ? err : store.LoadFromPath(path);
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

// The simulated chips on the simulated I2C and SPI buses, and a thread moving the proximity
// count. Made before start-up, gone after shutdown; used by the main thread.
class SimChips {
 public:
  static constexpr char kBus[] = "i2c1";
  static constexpr uint32_t kProxAddr = 0x39;
  static constexpr uint8_t kStep = 5;
  static constexpr auto kStepTime = std::chrono::milliseconds(20);
  static constexpr char kSpiBus[] = "spi0";

  SimChips() {
    i2c_.AddChip(kBus, kProxAddr, &prox_);
    spi_.AddChip(kSpiBus, -1, &imu_);
    // The n-th sample: 1 g on z (2048 at +-16 g), x swinging over about 120 samples.
    imu_.SetSource(orv::OrvSimBmi160::kAcc, [](uint64_t n) {
      const double phase = static_cast<double>(n % 120) * (2.0 * M_PI / 120.0);
      return orv::OrvSimBmi160::Vec{static_cast<int16_t>(480.0 * std::sin(phase)), 0, 2048};
    });
    imu_.SetVector(orv::OrvSimBmi160::kGyr, {0, 0, 164});
    // Start-up adds both controllers, shutdown removes both and takes their buses down.
    orv::compat::SetPlatformControllerHooks(
        [](void* ctx) -> uint32_t {
          auto* self = static_cast<SimChips*>(ctx);
          orv::OrvErr err = orv::OrvI2cMgr::AddController(&self->i2c_);
          return err != orv::kOrvErrNone ? err : orv::OrvSpiMgr::AddController(&self->spi_);
        },
        [](void* ctx) {
          auto* self = static_cast<SimChips*>(ctx);
          orv::OrvSpiMgr::RemoveController(&self->spi_);
          self->spi_.Deinit();
          orv::OrvI2cMgr::RemoveController(&self->i2c_);
          self->i2c_.Deinit();
        },
        this);
    thread_ = std::thread([this] { MoveCount(); });
  }
  ~SimChips() {
    {
      orv::OrvLockGuard lock(mutex_);
      stop_ = true;
      wake_.NotifyAll();
    }
    thread_.join();
    orv::compat::SetPlatformControllerHooks(nullptr, nullptr, nullptr);
  }
  SimChips(const SimChips&) = delete;
  SimChips& operator=(const SimChips&) = delete;

  // The count after `count`, moving up (`*up`) or down and turning at 0 and 255.
  static uint8_t NextCount(uint8_t count, bool* up) {
    if (*up && count > 255 - kStep) {
      *up = false;
    } else if (!*up && count < kStep) {
      *up = true;
    }
    return static_cast<uint8_t>(*up ? count + kStep : count - kStep);
  }

 private:
  void MoveCount() {
    uint8_t count = 0;
    bool up = true;
    orv::OrvLockGuard lock(mutex_);
    while (!stop_) {
      prox_.SetProxCount(count);
      count = NextCount(count, &up);
      (void)wake_.WaitFor(mutex_, static_cast<uint64_t>(std::chrono::nanoseconds(kStepTime).count()));
    }
  }

  orv::OrvSimI2cController i2c_{{kBus}};
  orv::OrvSimTmd2725 prox_;
  orv::OrvSimSpiController spi_{{kSpiBus}};
  orv::OrvSimBmi160 imu_;
  // Guards the stop request, which the thread waits for between steps.
  orv::OrvMutex mutex_;
  orv::OrvConditionVariable wake_;
  bool stop_ ORV_GUARDED_BY(mutex_) = false;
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
  SimChips chips;
  // The board's drivers; the example board configures a counter under "/dev/counter", a
  // proximity chip under "/dev/tmd2725" and an accelerometer and gyroscope under "/dev/bmi160".
  if (!orv::OrvDeviceList::RegisterDeviceMgr(&orv::CounterDeviceMgr::Init, &orv::CounterDeviceMgr::Deinit)) {
    std::fprintf(stderr, "orv-sim-host: the counter driver could not be registered\n");
    return 1;
  }
  if (!orv::OrvDeviceList::RegisterDeviceMgr(&orv::Tmd2725DeviceMgr::Init, &orv::Tmd2725DeviceMgr::Deinit)) {
    std::fprintf(stderr, "orv-sim-host: the TMD2725 driver could not be registered\n");
    return 1;
  }
  if (!orv::OrvDeviceList::RegisterDeviceMgr(&orv::Bmi160DeviceMgr::Init, &orv::Bmi160DeviceMgr::Deinit)) {
    std::fprintf(stderr, "orv-sim-host: the BMI160 driver could not be registered\n");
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
  if (status == 0 && (err = LoadRegistry(args.reg.c_str())) != orv::kOrvErrNone) {
    std::fprintf(stderr, "orv-sim-host: loading \"%s\" failed with error %u\n", args.reg.c_str(), err);
    status = 1;
  }
  // Clients are served once the board's devices were probed, so that they find its sensors.
  refcount::reffed_ptr<orv::OrvPrecondition> devices =
      orv::OrvStartupMgr::GetPrecondition(orv::OrvStartupMgr::kPhysicalDevicesReady);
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
      std::printf("orv-sim-host: serving %s/%s\n", args.dev_dir.c_str(), args.channel.c_str());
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
