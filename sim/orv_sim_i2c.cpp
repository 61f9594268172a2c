/*
 * Carries each client's transfer to the chip model that answers at its bus and address at that
 * moment. A client keeps only its address and asks ChipAt afresh every time, so taking a chip off
 * the bus or moving an I3C chip to a dynamic address affects clients that are already open. The
 * chip map, the open log and the count of open clients share chips_mutex_, which is released
 * before a chip model is called.
 */
#include "sim/orv_sim_i2c.h"

#include <algorithm>
#include <cstring>

#include "sim/orv_sim_bus.h"

namespace orv {

namespace {

// One device's client: every transaction goes to the chip that answers at its address then.
class OrvSimI2cClient : public OrvI2cClient {
 public:
  OrvSimI2cClient(OrvI2cBus* bus, OrvSimI2cController* controller, const OrvI2cConfig& config)
      : OrvI2cClient(bus), controller_(controller), addr_(config.addr) {}

  void Close() override { controller_->CountClose(); }

  OrvErr DoTransfer(const void* tx, size_t tx_len, void* rx, size_t rx_len, uint64_t timeout_ns) override {
    OrvSimRegChip* chip = controller_->ChipAt(bus()->name(), addr_);
    if (chip == nullptr) {
      return kOrvErrIo;
    }
    const auto* out = static_cast<const uint8_t*>(tx);
    auto* in = static_cast<uint8_t*>(rx);
    OrvErr err =
        chip->FramesI2c() ? chip->I2cTransfer(out, tx_len, in, rx_len) : chip->Transfer(out, tx_len, in, rx_len);
    // The chip has already handled the transfer, so its own side effects stand even when the bytes
    // it returned are replaced.
    if (err == kOrvErrNone && in != nullptr) {
      controller_->read_garbage().Fill(in, rx_len);
    }
    return err;
  }

  OrvErr DoTransferCcc(uint8_t code, bool is_write, void* buf, size_t len, uint64_t timeout_ns) override {
    OrvSimRegChip* chip = controller_->ChipAt(bus()->name(), addr_);
    if (chip == nullptr) {
      return kOrvErrIo;
    }
    uint8_t* bytes = static_cast<uint8_t*>(buf);
    OrvErr err = chip->Ccc(code, is_write, bytes, len);
    // The order matters: the address moves only after the chip has accepted the code. The byte
    // carries the 7-bit address shifted left by one, so 0x60 assigns 0x30.
    if (err == kOrvErrNone && code == kOrvI3cCccSetdasa && is_write && len == 1 &&
        !controller_->AssignDynamicAddr(bus()->name(), addr_, bytes[0] >> 1)) {
      // Only an I3C chip takes a dynamic address.
      err = kOrvErrIo;
    }
    return err;
  }

 private:
  OrvSimI2cController* controller_;
  uint32_t addr_;
};

}  // namespace

// Called here, while the mutex and the chip map still exist, so that a client closed on the way
// can still reach CountClose.
OrvSimI2cController::~OrvSimI2cController() { Deinit(); }

void OrvSimI2cController::AddChip(const std::string& bus, uint32_t addr, OrvSimRegChip* chip) {
  OrvLockGuard lock(chips_mutex_);
  chips_.push_back({bus, addr, false, 0, chip});
}

// The callback keeps a pointer to this controller, which must therefore still exist whenever the
// chip resets its address. After RemoveChip the callback finds no entry and does nothing.
void OrvSimI2cController::AddI3cChip(const std::string& bus, uint32_t static_addr, OrvSimRegChip* chip) {
  {
    OrvLockGuard lock(chips_mutex_);
    chips_.push_back({bus, static_addr, true, 0, chip});
  }
  // Outside the map's lock: the chip calls back with its own lock held.
  chip->SetAddrReset([this, bus, static_addr] { (void)ReturnToStaticAddr(bus, static_addr); });
}

bool OrvSimI2cController::ReturnToStaticAddr(const std::string& bus, uint32_t static_addr) {
  OrvLockGuard lock(chips_mutex_);
  for (Chip& c : chips_) {
    if (c.i3c && c.bus == bus && c.static_addr == static_addr) {
      // Zero also lets a later SETDASA assign an address again.
      c.dynamic_addr = 0;
      return true;
    }
  }
  return false;
}

size_t OrvSimI2cController::OpenClients() {
  OrvLockGuard lock(chips_mutex_);
  return open_clients_;
}

void OrvSimI2cController::CountClose() {
  OrvLockGuard lock(chips_mutex_);
  open_clients_--;
}

void OrvSimI2cController::RemoveChip(const std::string& bus, uint32_t addr) {
  OrvLockGuard lock(chips_mutex_);
  // Matches the static address even after SETDASA: a chip added at 0x48 and moved to 0x30 is
  // removed by 0x48.
  std::erase_if(chips_, [&](const Chip& c) { return c.bus == bus && c.static_addr == addr; });
}

uint32_t OrvSimI2cController::DynamicAddr(const std::string& bus, uint32_t static_addr) {
  OrvLockGuard lock(chips_mutex_);
  for (const Chip& c : chips_) {
    if (c.bus == bus && c.static_addr == static_addr) {
      return c.dynamic_addr;
    }
  }
  // So 0 means either a chip not yet moved or no chip at that address.
  return 0;
}

std::vector<OrvSimI2cController::Open> OrvSimI2cController::Opens() {
  OrvLockGuard lock(chips_mutex_);
  return opens_;
}

OrvSimRegChip* OrvSimI2cController::ChipAt(const std::string& bus, uint32_t addr) {
  OrvLockGuard lock(chips_mutex_);
  for (const Chip& c : chips_) {
    // A moved chip leaves its static address: after 0x48 is given 0x30, a client opened at 0x48
    // gets a NACK and one at 0x30 reaches the chip. If two chips share an address, the one added
    // first answers.
    const uint32_t current = c.i3c && c.dynamic_addr != 0 ? c.dynamic_addr : c.static_addr;
    if (c.bus == bus && current == addr) {
      return c.model;
    }
  }
  return nullptr;
}

bool OrvSimI2cController::AssignDynamicAddr(const std::string& bus, uint32_t static_addr, uint32_t dynamic_addr) {
  OrvLockGuard lock(chips_mutex_);
  for (Chip& c : chips_) {
    // A chip that already has a dynamic address is refused until it returns to its static one.
    if (c.i3c && c.bus == bus && c.static_addr == static_addr && c.dynamic_addr == 0) {
      c.dynamic_addr = dynamic_addr;
      return true;
    }
  }
  return false;
}

void OrvSimI2cController::Install() { OrvSimInstallController<OrvI2cMgr>(this); }

void OrvSimI2cController::Uninstall() { OrvSimUninstallController(); }

OrvErr OrvSimI2cController::CreateBus(const char* name, refcount::reffed_ptr<OrvI2cBus>* bus) {
  return OrvSimCreateBus(bus_names_, name, bus);
}

OrvErr OrvSimI2cController::OpenClient(OrvI2cBus* bus, const OrvI2cConfig* config, OrvI2cClient** client) {
  // A plain opener may pass only the first two fields; the rest is read on an I3C bus only.
  OrvI2cConfig used{};
  if (bus->is_i3c()) {
    used = *config;
  } else {
    // The fields not copied stay zero, and that is how Opens() shows them for a plain bus.
    used.freq_hz = config->freq_hz;
    used.addr = config->addr;
  }
  auto* made = new (kOrvHeapMain) OrvSimI2cClient(bus, this, used);
  if (made == nullptr) {
    return kOrvErrNoMem;
  }
  {
    OrvLockGuard lock(chips_mutex_);
    // Logged and counted only once the client exists, so a failed allocation leaves no trace.
    // Closing lowers the count but keeps the log entry.
    OrvSimLogOpen(&opens_, Open{bus->name(), used});
    open_clients_++;
  }
  *client = made;
  return kOrvErrNone;
}

}  // namespace orv
