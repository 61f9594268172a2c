// The boards of the simulated co-processor. A board is what orv-sim-host runs as one phone: its
// registry folder (sim/boards/NAME/), the driver managers it registers and the simulated chips it
// puts on simulated buses. A phone registers only its own chips, and the device-manager list holds
// OrvDeviceList::kMaxDeviceMgrs managers, so a board registers at most that many.
//
// The board table is made of one entry per chip and board, each defined in a source file of its
// chip under sim/boards/ (sim/boards/<chip>.cpp) and added to the table as the program loads; the
// chip's registry lines are the script sim/boards/NAME/<chip>.reg of each board it is on. A chip
// joins a board with these two files and touches no other:
//
//   // sim/boards/tmd2725.cpp
//   void Install(OrvSimBoard* board) {
//     auto* prox = board->Make<OrvSimTmd2725>();
//     board->AddI2cChip("i2c1", 0x39, prox);
//     board->AddScene(std::chrono::milliseconds(20), [prox](uint64_t n) { prox->SetProxCount(...); });
//   }
//   const OrvSimBoardTable::Entry kOnExample(
//       {"example", "tmd2725", {{&Tmd2725DeviceMgr::Init, &Tmd2725DeviceMgr::Deinit}}, &Install});
//
// The board's buses, pins and interrupt lines are the ones its chips name; a driver manager that
// several chips of a board name is registered once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/orv_device_list.h"
#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "sim/orv_sim_gpio.h"
#include "sim/orv_sim_i2c.h"
#include "sim/orv_sim_reg_chip.h"
#include "sim/orv_sim_spi.h"

namespace orv {

class OrvSimBoard;

// The static device manager of one driver or virtual sensor. A virtual sensor's manager starts
// once the physical devices are probed: its Init is `virtual_init`, and `init` is null.
struct OrvSimDeviceMgr {
  OrvDeviceList::InitFn init;
  OrvDeviceList::DeinitFn deinit;
  OrvDeviceList::InitFn virtual_init = nullptr;
  bool operator==(const OrvSimDeviceMgr&) const = default;
};

// One chip on one board.
struct OrvSimBoardChip {
  // The board it is on, and its own name (that of its registry script).
  std::string board;
  std::string chip;
  // The managers it needs registered; usually its driver's.
  std::vector<OrvSimDeviceMgr> managers;
  // Puts its models on the board's buses and sets their scenes; null for a driver without
  // hardware (the counter).
  void (*install)(OrvSimBoard* board) = nullptr;
};

// Filled as the program loads, read afterwards from any thread.
class OrvSimBoardTable {
 public:
  // Adds its chip to the table when it is made; a static object of the chip's source file.
  class Entry {
   public:
    explicit Entry(OrvSimBoardChip chip);
  };

  // The chips of `board`, by name.
  static std::vector<OrvSimBoardChip> ChipsOf(const std::string& board);
};

// The simulated hardware of one board while it runs. Create and the destructor on the host's
// main thread, around OrvInit and OrvDeinit; the Add and Make calls from the chips' install
// functions, which Create runs; the scenes on the board's scene thread.
class OrvSimBoard {
 public:
  // Builds board `name` from `chips`: runs every install function, makes the controllers that
  // carry what the chips named and adds them to the platform's controller hooks, starts the
  // scenes, and registers each distinct manager with the device-manager list. Before OrvInit.
  // kOrvErrFull for more managers than the list holds and kOrvErrExists for two chips in one
  // place on a bus: then nothing is registered or installed, and `*problem` says what is wrong in
  // one line.
  static OrvErr Create(const std::string& name, const std::vector<OrvSimBoardChip>& chips,
                       std::unique_ptr<OrvSimBoard>* out, std::string* problem);
  // After OrvDeinit: stops the scenes and clears the platform's controller hooks.
  ~OrvSimBoard();
  OrvSimBoard(const OrvSimBoard&) = delete;
  OrvSimBoard& operator=(const OrvSimBoard&) = delete;

  const std::string& name() const { return name_; }

  // ---- For the install functions ----
  // A chip model, or other simulated hardware, that the board owns until it goes (after the bus
  // controllers, which reach it, and before the GPIO controller, which a model's interrupt output
  // may reach from a thread of the model's own). Hardware of a kind the board does not carry (a PDM stand-in, say) is installed
  // by its chip through the platform's controller hooks, compat::AddPlatformControllerHooks.
  template <class Model, class... Args>
  Model* Make(Args&&... args) {
    auto model = std::make_shared<Model>(std::forward<Args>(args)...);
    models_.push_back(model);
    return model.get();
  }
  void AddI2cChip(const std::string& bus, uint32_t addr, OrvSimRegChip* chip);
  // An I3C chip answering at `static_addr` until it is given a dynamic address.
  void AddI3cChip(const std::string& bus, uint32_t static_addr, OrvSimRegChip* chip);
  // `cs_gpio` -1: the bus's automatic chip select.
  void AddSpiChip(const std::string& bus, int32_t cs_gpio, OrvSimRegChip* chip, OrvSimSpiFraming framing = {});
  // The chip's interrupt output drives line `intr_id` (the registry's "intr_id").
  void AddIntrLine(OrvSimRegChip* chip, uint32_t intr_id);
  // A line the board carries that no chip drives (one the other processor raises, say).
  void AddIntrLine(uint32_t intr_id);
  // A plain GPIO pin the board carries (a reset or chip-select line, say), reading `level` until
  // a test sets another. A pin several chips name is the first one's.
  void AddGpioPin(const std::string& name, uint32_t level = 0);
  // A registry property that counts the chips naming it (the acknowledging touch drivers in
  // "/tbn" "device_count"): each call adds one. The host sets it once the board's scripts are
  // loaded, before the root's "loaded".
  void CountInRegistry(const std::string& path, const std::string& prop);
  // Runs `step(n)` every `period` on the scene thread, n counting from 0, from Create on; a step
  // that falls behind is not made up.
  void AddScene(std::chrono::nanoseconds period, std::function<void(uint64_t n)> step);

  // A property the host sets after the board's scripts.
  struct RegistryProp {
    std::string path;
    std::string name;
    std::string value;
  };
  // In the order first counted.
  std::vector<RegistryProp> RegistryProps() const;

  // ---- After Create: the controllers, null where no chip named one ----
  OrvSimI2cController* i2c() const { return i2c_.get(); }
  OrvSimSpiController* spi() const { return spi_.get(); }
  OrvSimGpioController* gpio() const { return gpio_.get(); }

 private:
  // Where one chip sits, noted by the Add calls and placed once the controllers exist.
  struct Place {
    enum Kind { kI2c, kI3c, kSpi, kIntr } kind;
    std::string bus;
    int64_t at;  // address, chip select or interrupt line
    OrvSimRegChip* model;
    OrvSimSpiFraming framing;
    std::string chip;
  };
  struct Scene {
    std::chrono::nanoseconds period;
    std::function<void(uint64_t)> step;
  };

  explicit OrvSimBoard(std::string name) : name_(std::move(name)) {}
  // Empty, or the line that says which place two chips share.
  std::string CheckPlaces() const;
  void Build();
  void RunScenes() ORV_EXCLUDES(mutex_);

  const std::string name_;
  // The chip whose install function runs, for the places it notes.
  std::string installing_;
  std::vector<std::shared_ptr<void>> models_;
  std::vector<Place> places_;
  std::vector<std::pair<std::string, uint32_t>> pins_;
  std::vector<uint32_t> lines_;
  std::vector<std::pair<RegistryProp, uint32_t>> counts_;
  std::vector<Scene> scenes_;
  std::unique_ptr<OrvSimI2cController> i2c_;
  std::unique_ptr<OrvSimSpiController> spi_;
  refcount::reffed_ptr<OrvSimGpioController> gpio_;
  // Guards the stop request, which the scene thread waits for between steps.
  OrvMutex mutex_;
  OrvConditionVariable wake_;
  bool stop_ ORV_GUARDED_BY(mutex_) = false;
  std::thread scene_thread_;
};

}  // namespace orv
