/*
 * Assembles a simulated board from chip entries that register themselves in a table while the
 * program loads. Create runs each chip's install callback, which only records places, pins, lines
 * and scenes; the records are then checked for clashes, the driver managers registered, and Build
 * turns the records into controllers and starts the scene thread. The recording calls therefore
 * belong before Build. After that, mutex_ and wake_ serve just to stop the scene thread, which the
 * destructor joins before it takes anything down.
 */
#include "sim/orv_sim_board.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "compat/orv_compat.h"

namespace orv {

namespace {

// Made on first use, so that entries of any source file may be added while the program loads.
std::vector<OrvSimBoardChip>& Table() {
  static std::vector<OrvSimBoardChip> table;
  return table;
}

std::string Hex(int64_t value) {
  // The longest text is "0x", 16 digits and the terminator, 19 bytes.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

OrvSimBoardTable::Entry::Entry(OrvSimBoardChip chip) { Table().push_back(std::move(chip)); }

std::vector<OrvSimBoardChip> OrvSimBoardTable::ChipsOf(const std::string& board) {
  std::vector<OrvSimBoardChip> chips;
  std::copy_if(Table().begin(), Table().end(), std::back_inserter(chips),
               [&](const OrvSimBoardChip& c) { return c.board == board; });
  // Table order follows the load order of the source files, which the language leaves open between
  // files. Sorting by chip name makes the result independent of it. An unknown board gives an
  // empty list.
  std::sort(chips.begin(), chips.end(), [](const OrvSimBoardChip& a, const OrvSimBoardChip& b) { return a.chip < b.chip; });
  return chips;
}

// Sets `out` only on success; `problem` is then empty. The steps that can fail come before Build,
// so a refused board never installs controllers or starts its thread.
OrvErr OrvSimBoard::Create(const std::string& name, const std::vector<OrvSimBoardChip>& chips,
                           std::unique_ptr<OrvSimBoard>* out, std::string* problem) {
  std::vector<OrvSimDeviceMgr> managers;
  for (const OrvSimBoardChip& chip : chips) {
    for (const OrvSimDeviceMgr& mgr : chip.managers) {
      // Chips that share a driver manager register it once, and the limit below counts distinct
      // managers.
      if (std::find(managers.begin(), managers.end(), mgr) == managers.end()) {
        managers.push_back(mgr);
      }
    }
  }
  if (managers.size() > static_cast<size_t>(OrvDeviceList::kMaxDeviceMgrs)) {
    *problem = "board \"" + name + "\" registers " + std::to_string(managers.size()) +
               " driver managers; the device-manager list holds " + std::to_string(OrvDeviceList::kMaxDeviceMgrs);
    return kOrvErrFull;
  }
  std::unique_ptr<OrvSimBoard> board(new OrvSimBoard(name));
  for (const OrvSimBoardChip& chip : chips) {
    if (chip.install != nullptr) {
      // The Add calls made by the callback copy this name into their places, so that CheckPlaces
      // can say which chips clash.
      board->installing_ = chip.chip;
      chip.install(board.get());
    }
  }
  *problem = board->CheckPlaces();
  if (!problem->empty()) {
    return kOrvErrExists;
  }
  for (const OrvSimDeviceMgr& mgr : managers) {
    if (!OrvDeviceList::RegisterDeviceMgr(mgr.init, mgr.deinit, mgr.virtual_init)) {
      // Only a list that holds another host's registrations refuses here; they go with ours.
      OrvDeviceList::Deinit();
      *problem = "the device-manager list refused a driver manager of board \"" + name + "\"";
      return kOrvErrFull;
    }
  }
  board->Build();
  *out = std::move(board);
  return kOrvErrNone;
}

OrvSimBoard::~OrvSimBoard() {
  // No thread exists when the board has no scenes or Create gave up before Build.
  if (scene_thread_.joinable()) {
    {
      OrvLockGuard lock(mutex_);
      // Set under the mutex that RunScenes holds from its check of stop_ until it waits, so the
      // wake-up cannot fall between the two.
      stop_ = true;
      wake_.NotifyAll();
    }
    // Waits for a step in progress to return. After this no step can run while the buses and
    // models go.
    scene_thread_.join();
  }
  compat::SetPlatformControllerHooks(nullptr, nullptr, nullptr);
  // The buses reach the models, and the models' interrupt outputs the GPIO controller.
  i2c_.reset();
  spi_.reset();
  models_.clear();
  gpio_ = nullptr;
}

void OrvSimBoard::AddI2cChip(const std::string& bus, uint32_t addr, OrvSimRegChip* chip) {
  places_.push_back({Place::kI2c, bus, addr, chip, {}, installing_});
}

void OrvSimBoard::AddI3cChip(const std::string& bus, uint32_t static_addr, OrvSimRegChip* chip) {
  places_.push_back({Place::kI3c, bus, static_addr, chip, {}, installing_});
}

void OrvSimBoard::AddSpiChip(const std::string& bus, int32_t cs_gpio, OrvSimRegChip* chip, OrvSimSpiFraming framing) {
  places_.push_back({Place::kSpi, bus, cs_gpio, chip, framing, installing_});
}

void OrvSimBoard::AddIntrLine(OrvSimRegChip* chip, uint32_t intr_id) {
  places_.push_back({Place::kIntr, "", intr_id, chip, {}, installing_});
}

void OrvSimBoard::AddIntrLine(uint32_t intr_id) {
  // A line asked for twice is kept once.
  if (std::find(lines_.begin(), lines_.end(), intr_id) == lines_.end()) {
    lines_.push_back(intr_id);
  }
}

void OrvSimBoard::AddGpioPin(const std::string& name, uint32_t level) {
  // The first call for a name decides its level; later ones are ignored.
  if (std::none_of(pins_.begin(), pins_.end(), [&](const auto& pin) { return pin.first == name; })) {
    pins_.emplace_back(name, level);
  }
}

// Counts calls per path and property: three calls for the same pair make RegistryProps report the
// value "3".
void OrvSimBoard::CountInRegistry(const std::string& path, const std::string& prop) {
  for (auto& [counted, n] : counts_) {
    if (counted.path == path && counted.name == prop) {
      n++;
      return;
    }
  }
  counts_.push_back({{path, prop, ""}, 1});
}

std::vector<OrvSimBoard::RegistryProp> OrvSimBoard::RegistryProps() const {
  std::vector<RegistryProp> props;
  for (const auto& [counted, n] : counts_) {
    props.push_back({counted.path, counted.name, std::to_string(n)});
  }
  return props;
}

void OrvSimBoard::AddScene(std::chrono::nanoseconds period, std::function<void(uint64_t n)> step) {
  // A period of zero or less becomes 1 ns, so that the due time in RunScenes moves forward after
  // each step.
  scenes_.push_back({std::max(period, std::chrono::nanoseconds(1)), std::move(step)});
}

// Compares each place with those recorded before it and reports the first clash, or an empty
// string. An I2C and an I3C chip both at 0x50 on one bus clash; an SPI chip select 5 and an I2C
// address 5 do not.
std::string OrvSimBoard::CheckPlaces() const {
  for (auto a = places_.begin(); a != places_.end(); ++a) {
    for (auto b = places_.begin(); b != a; ++b) {
      // An I2C and an I3C chip share the bus's address space; several chips may drive one line.
      const bool same_space = a->kind == b->kind || (a->kind != Place::kSpi && b->kind != Place::kSpi);
      if (a->kind != Place::kIntr && b->kind != Place::kIntr && same_space && a->bus == b->bus && a->at == b->at) {
        const char* what = a->kind == Place::kSpi ? " chip select " : " address ";
        return "board \"" + name_ + "\": " + b->chip + " and " + a->chip + " both sit on " + a->bus + what +
               (a->kind == Place::kSpi ? std::to_string(a->at) : Hex(a->at));
      }
    }
  }
  return "";
}

void OrvSimBoard::Build() {
  std::vector<std::string> i2c_buses;
  std::vector<std::string> spi_buses;
  // Starts with the lines that have no chip, then adds each chip's line once, so that every
  // ConnectChip below names a line the controller was made with.
  std::vector<uint32_t> lines = lines_;
  for (const Place& p : places_) {
    // I2C and I3C places go into one list because a single controller serves both.
    std::vector<std::string>* buses = p.kind == Place::kSpi ? &spi_buses : p.kind == Place::kIntr ? nullptr : &i2c_buses;
    if (buses != nullptr && std::find(buses->begin(), buses->end(), p.bus) == buses->end()) {
      buses->push_back(p.bus);
    }
    if (p.kind == Place::kIntr && std::find(lines.begin(), lines.end(), p.at) == lines.end()) {
      lines.push_back(static_cast<uint32_t>(p.at));
    }
  }
  if (!i2c_buses.empty()) {
    i2c_ = std::make_unique<OrvSimI2cController>(i2c_buses);
  }
  if (!spi_buses.empty()) {
    spi_ = std::make_unique<OrvSimSpiController>(spi_buses);
  }
  if (!pins_.empty() || !lines.empty()) {
    std::vector<std::string> names;
    for (const auto& pin : pins_) {
      names.push_back(pin.first);
    }
    gpio_ = OrvMakeReffed<OrvSimGpioController>(kOrvHeapMain, names, lines);
    for (const auto& [name, level] : pins_) {
      // Starting levels are in place before the controller is installed.
      gpio_->SetLevel(name, level);
    }
  }
  for (const Place& p : places_) {
    switch (p.kind) {
      case Place::kI2c:
        // The controller exists here: a place of this kind put its bus in the list above. The same
        // holds for spi_, and for gpio_ through the lines.
        i2c_->AddChip(p.bus, static_cast<uint32_t>(p.at), p.model);
        break;
      case Place::kI3c:
        i2c_->AddI3cChip(p.bus, static_cast<uint32_t>(p.at), p.model);
        break;
      case Place::kSpi:
        spi_->AddChip(p.bus, static_cast<int32_t>(p.at), p.model, p.framing);
        break;
      case Place::kIntr:
        gpio_->ConnectChip(p.model, static_cast<uint32_t>(p.at));
        break;
    }
  }
  // Start-up adds each controller, shutdown removes it and takes its buses down.
  if (i2c_) {
    i2c_->Install();
  }
  if (spi_) {
    spi_->Install();
  }
  if (gpio_) {
    gpio_->Install();
  }
  if (!scenes_.empty()) {
    // Started last, so the first steps find the controllers installed. The thread reads scenes_
    // without a lock, so the list must not change from here on.
    scene_thread_ = std::thread([this] { RunScenes(); });
  }
}

void OrvSimBoard::RunScenes() {
  using Clock = std::chrono::steady_clock;
  // Every scene is due at once, so step 0 runs without waiting a period.
  std::vector<Clock::time_point> due(scenes_.size(), Clock::now());
  std::vector<uint64_t> steps(scenes_.size(), 0);
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (size_t i = 0; i < scenes_.size(); ++i) {
      if (due[i] <= now) {
        // Runs without mutex_ held, so a slow step delays the other scenes but does not block the
        // destructor from setting stop_.
        scenes_[i].step(steps[i]++);
        due[i] += scenes_[i].period;
        if (due[i] <= now) {
          // A scene late by a whole period or more skips the missed steps: due at 0 with a 10 ms
          // period and run at 35 ms, it is next due at 45 ms, not 10. A smaller delay keeps the
          // original grid. The step number n still rises by one.
          due[i] = now + scenes_[i].period;
        }
      }
      next = std::min(next, due[i]);
    }
    OrvLockGuard lock(mutex_);
    // Catches a stop set while steps were running, when nobody was waiting for the notification.
    if (stop_) {
      return;
    }
    // Reads the clock again, since the steps took time. Nothing is left to wait for if a scene
    // came due meanwhile, and an early wake-up just makes a pass with no step due.
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()).count();
    if (wait > 0) {
      (void)wake_.WaitFor(mutex_, static_cast<uint64_t>(wait));
    }
    if (stop_) {
      return;
    }
  }
}

}  // namespace orv
