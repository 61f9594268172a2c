// A simulated SPI controller for tests and the demo: it owns a fixed set of bus names (any other
// name is kOrvErrNotFound, so an open passes on) and maps the chip selects on each bus to the chip
// models of the simulated I2C bus. Each chip has a framing: the first bytes of a transfer are its
// register address, with a read bit in the first one; a read answers the registers from there on
// after the address bytes, a write stores the bytes after them. Every transfer to a chip goes to
// that chip's log. With no chip selected the input line floats high and every byte reads 0xFF. Install() registers the controller through the
// platform's controller hooks, so the library's start-up installs it and its shutdown removes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus/orv_spi_mgr.h"
#include "core/orv_mutex.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_bus.h"
#include "sim/orv_sim_reg_chip.h"

namespace orv {

// How a chip frames its register accesses.
struct OrvSimSpiFraming {
  // Set in the first byte: the transfer reads; clear: it writes.
  uint8_t read_bit = 0x80;
  // Bytes of the address, the read bit's byte first; the register is the last address byte (with
  // the read bit cleared when that is the first byte too).
  uint8_t addr_bytes = 1;
};

// Set up by the test before start-up; the bus side on the drivers' threads; the inspection from
// any thread. Chips are not owned and outlive the controller's use.
class OrvSimSpiController : public OrvSpiController {
 public:
  // What one client was opened with.
  struct Open {
    std::string bus;
    OrvSpiConfig config;
  };
  explicit OrvSimSpiController(std::vector<std::string> bus_names) : bus_names_(std::move(bus_names)) {}
  ~OrvSimSpiController() override;

  // A chip selected by `cs_gpio` on `bus` (-1: the controller's automatic chip select).
  void AddChip(const std::string& bus, int32_t cs_gpio, OrvSimRegChip* chip, OrvSimSpiFraming framing = {})
      ORV_EXCLUDES(chips_mutex_);
  void RemoveChip(const std::string& bus, int32_t cs_gpio) ORV_EXCLUDES(chips_mutex_);
  // The newest opens, oldest first (at most kOrvSimOpenLogSize; closed ones included).
  std::vector<Open> Opens() ORV_EXCLUDES(chips_mutex_);
  // The clients of chip select `cs_gpio` on `bus` opened and not yet closed.
  int OpenClients(const std::string& bus, int32_t cs_gpio) ORV_EXCLUDES(chips_mutex_);
  // For a client: it closed.
  void Closed(const std::string& bus, int32_t cs_gpio) ORV_EXCLUDES(chips_mutex_);

  // What replaces the chips' answers to reads while it holds bytes.
  OrvSimReadGarbage& read_garbage() { return read_garbage_; }
  // Sets the platform's controller hooks so that start-up adds this controller and shutdown
  // removes it and takes its buses down. Before OrvInit; Uninstall clears the hooks after OrvDeinit.
  void Install();
  static void Uninstall();

  OrvErr CreateBus(const char* name, refcount::reffed_ptr<OrvSpiBus>* bus) override;
  OrvErr OpenClient(OrvSpiBus* bus, const OrvSpiConfig* config, OrvSpiClient** client) override;

  // One transfer of `len` bytes to the chip `cs_gpio` selects on `bus` (for the clients).
  OrvErr Transfer(const std::string& bus, int32_t cs_gpio, const uint8_t* tx, uint8_t* rx, size_t len)
      ORV_EXCLUDES(chips_mutex_);

 private:
  struct Chip {
    std::string bus;
    int32_t cs_gpio;
    OrvSimRegChip* model;
    OrvSimSpiFraming framing;
  };

  const std::vector<std::string> bus_names_;
  OrvSimReadGarbage read_garbage_;
  // Guards the chip map and the log of opens.
  OrvMutex chips_mutex_;
  std::vector<Chip> chips_ ORV_GUARDED_BY(chips_mutex_);
  std::vector<Open> opens_ ORV_GUARDED_BY(chips_mutex_);
  // The clients open now, by bus and chip select.
  struct Live {
    std::string bus;
    int32_t cs_gpio;
    int count;
  };
  std::vector<Live> live_ ORV_GUARDED_BY(chips_mutex_);
};

}  // namespace orv
