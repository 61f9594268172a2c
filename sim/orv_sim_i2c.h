// A simulated I2C and I3C controller for tests and the demo: it owns a fixed set of bus names
// (any other name is kOrvErrNotFound, so an open passes on), maps addresses on each bus to chip
// models, and answers a transfer to an address without a chip with a NACK (kOrvErrIo), so probes
// fail as on hardware. An I3C chip answers at its static address until a SETDASA moves it to its
// dynamic one. Install() registers the controller through the platform's controller hooks, so the
// library's start-up installs it and its shutdown removes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus/orv_i2c_mgr.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_bus.h"
#include "sim/orv_sim_reg_chip.h"

namespace orv {

// Set up by the test before start-up; the bus side on the drivers' threads; the inspection from
// any thread. Chips are not owned and outlive the controller's use.
class OrvSimI2cController : public OrvI2cController {
 public:
  // What one client was opened with.
  struct Open {
    std::string bus;
    OrvI2cConfig config;
  };

  explicit OrvSimI2cController(std::vector<std::string> bus_names) : bus_names_(std::move(bus_names)) {}
  ~OrvSimI2cController() override;

  // A chip at a plain I2C address.
  void AddChip(const std::string& bus, uint32_t addr, OrvSimRegChip* chip) ORV_EXCLUDES(chips_mutex_);
  // An I3C chip that answers at `static_addr` until SETDASA gives it a dynamic address.
  void AddI3cChip(const std::string& bus, uint32_t static_addr, OrvSimRegChip* chip) ORV_EXCLUDES(chips_mutex_);
  // The chip at `addr` is taken off the bus (it NACKs from then on).
  void RemoveChip(const std::string& bus, uint32_t addr) ORV_EXCLUDES(chips_mutex_);
  // The dynamic address SETDASA gave the chip at `static_addr`; 0 before.
  uint32_t DynamicAddr(const std::string& bus, uint32_t static_addr) ORV_EXCLUDES(chips_mutex_);
  // The I3C chip at `static_addr` answers there again, its dynamic address dropped (as its reset
  // does: the chip's ResetAddress calls this); false when no I3C chip is there.
  bool ReturnToStaticAddr(const std::string& bus, uint32_t static_addr) ORV_EXCLUDES(chips_mutex_);
  // The newest opens, oldest first (at most kOrvSimOpenLogSize; closed ones included).
  std::vector<Open> Opens() ORV_EXCLUDES(chips_mutex_);
  // Clients opened and not yet closed.
  size_t OpenClients() ORV_EXCLUDES(chips_mutex_);

  // What replaces the chips' answers to reads while it holds bytes.
  OrvSimReadGarbage& read_garbage() { return read_garbage_; }
  // Sets the platform's controller hooks so that start-up adds this controller and shutdown
  // removes it and takes its buses down. Before OrvInit; Uninstall clears the hooks after OrvDeinit.
  void Install();
  static void Uninstall();

  OrvErr CreateBus(const char* name, refcount::reffed_ptr<OrvI2cBus>* bus) override;
  OrvErr OpenClient(OrvI2cBus* bus, const OrvI2cConfig* config, OrvI2cClient** client) override;

  // The chip that answers at `addr` on `bus` now, or null (for the clients).
  OrvSimRegChip* ChipAt(const std::string& bus, uint32_t addr) ORV_EXCLUDES(chips_mutex_);
  // For the clients: one was closed.
  void CountClose() ORV_EXCLUDES(chips_mutex_);
  // Moves the I3C chip at `static_addr` to `dynamic_addr`; false when no I3C chip is there.
  bool AssignDynamicAddr(const std::string& bus, uint32_t static_addr, uint32_t dynamic_addr)
      ORV_EXCLUDES(chips_mutex_);

 private:
  struct Chip {
    std::string bus;
    uint32_t static_addr;
    bool i3c;
    uint32_t dynamic_addr;  // 0 until SETDASA
    OrvSimRegChip* model;
  };

  const std::vector<std::string> bus_names_;
  OrvSimReadGarbage read_garbage_;
  // Guards the chip map and the open log.
  OrvMutex chips_mutex_;
  std::vector<Chip> chips_ ORV_GUARDED_BY(chips_mutex_);
  std::vector<Open> opens_ ORV_GUARDED_BY(chips_mutex_);
  size_t open_clients_ ORV_GUARDED_BY(chips_mutex_) = 0;
};

}  // namespace orv
