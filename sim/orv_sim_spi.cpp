#include "sim/orv_sim_spi.h"

#include <algorithm>
#include <cstring>

#include "sim/orv_sim_bus.h"

namespace orv {

namespace {

// One device's client: every transfer goes to the chip its chip select selects then.
class OrvSimSpiClient : public OrvSpiClient {
 public:
  OrvSimSpiClient(OrvSpiBus* bus, OrvSimSpiController* controller, int32_t cs_gpio)
      : OrvSpiClient(bus), controller_(controller), cs_gpio_(cs_gpio) {}

  void Close() override {}

  OrvErr DoTransfer(const void* tx, void* rx, size_t len, uint64_t timeout_ns) override {
    return controller_->Transfer(bus()->name(), cs_gpio_, static_cast<const uint8_t*>(tx), static_cast<uint8_t*>(rx),
                                 len);
  }

 private:
  OrvSimSpiController* controller_;
  int32_t cs_gpio_;
};

// One framed transfer with `chip`: `tx` holds all `len` bytes sent, `rx` receives as many.
OrvErr ChipTransfer(OrvSimRegChip* chip, const OrvSimSpiFraming& framing, const uint8_t* tx, uint8_t* rx, size_t len) {
  if (chip->FramesSpi()) {
    return chip->SpiTransfer(tx, rx, len);
  }
  OrvErr err = chip->BeginTransaction();
  if (err != kOrvErrNone) {
    return err;
  }
  std::memset(rx, 0, len);
  const size_t addr_bytes = framing.addr_bytes;
  // A transfer that ends within the address touches no register.
  if (addr_bytes == 0 || len <= addr_bytes) {
    return kOrvErrNone;
  }
  const bool read = (tx[0] & framing.read_bit) != 0;
  uint8_t reg = tx[addr_bytes - 1];
  if (addr_bytes == 1) {
    reg = static_cast<uint8_t>(reg & ~framing.read_bit);
  }
  if (read) {
    chip->ReadRegs(reg, rx + addr_bytes, len - addr_bytes);
  } else {
    chip->WriteRegs(reg, tx + addr_bytes, len - addr_bytes);
  }
  return kOrvErrNone;
}

}  // namespace

OrvSimSpiController::~OrvSimSpiController() { Deinit(); }

void OrvSimSpiController::AddChip(const std::string& bus, int32_t cs_gpio, OrvSimRegChip* chip,
                                  OrvSimSpiFraming framing) {
  OrvLockGuard lock(chips_mutex_);
  chips_.push_back({bus, cs_gpio, chip, framing});
}

void OrvSimSpiController::RemoveChip(const std::string& bus, int32_t cs_gpio) {
  OrvLockGuard lock(chips_mutex_);
  std::erase_if(chips_, [&](const Chip& c) { return c.bus == bus && c.cs_gpio == cs_gpio; });
}

std::vector<OrvSimSpiController::Open> OrvSimSpiController::Opens() {
  OrvLockGuard lock(chips_mutex_);
  return opens_;
}

std::vector<OrvSimSpiController::Frame> OrvSimSpiController::Frames() {
  OrvLockGuard lock(chips_mutex_);
  return std::vector<Frame>(frames_.begin(), frames_.end());
}

void OrvSimSpiController::Install() { OrvSimInstallController<OrvSpiMgr>(this); }

void OrvSimSpiController::Uninstall() { OrvSimUninstallController(); }

OrvErr OrvSimSpiController::CreateBus(const char* name, refcount::reffed_ptr<OrvSpiBus>* bus) {
  return OrvSimCreateBus(bus_names_, name, bus);
}

OrvErr OrvSimSpiController::OpenClient(OrvSpiBus* bus, const OrvSpiConfig* config, OrvSpiClient** client) {
  auto* made = new (kOrvHeapMain) OrvSimSpiClient(bus, this, config->cs_gpio);
  if (made == nullptr) {
    return kOrvErrNoMem;
  }
  {
    OrvLockGuard lock(chips_mutex_);
    opens_.push_back({bus->name(), *config});
  }
  *client = made;
  return kOrvErrNone;
}

OrvErr OrvSimSpiController::Transfer(const std::string& bus, int32_t cs_gpio, const uint8_t* tx, uint8_t* rx,
                                     size_t len) {
  Frame frame{bus, cs_gpio, std::vector<uint8_t>(len, 0), std::vector<uint8_t>(len, 0xFF), kOrvErrNone};
  if (tx != nullptr && len != 0) {
    std::memcpy(frame.tx.data(), tx, len);
  }
  OrvSimRegChip* model = nullptr;
  OrvSimSpiFraming framing;
  {
    OrvLockGuard lock(chips_mutex_);
    for (const Chip& c : chips_) {
      if (c.bus == bus && c.cs_gpio == cs_gpio) {
        model = c.model;
        framing = c.framing;
        break;
      }
    }
  }
  // The chip runs outside the map's lock: its hooks may call back into the test's set-up.
  if (model != nullptr) {
    frame.result = ChipTransfer(model, framing, frame.tx.data(), frame.rx.data(), len);
  }
  if (frame.result != kOrvErrNone) {
    frame.rx.clear();
  } else if (rx != nullptr && len != 0) {
    std::memcpy(rx, frame.rx.data(), len);
  }
  OrvErr result = frame.result;
  OrvLockGuard lock(chips_mutex_);
  if (frames_.size() == kMaxFrames) {
    frames_.pop_front();
  }
  frames_.push_back(std::move(frame));
  return result;
}

}  // namespace orv
