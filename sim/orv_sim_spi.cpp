/*
 * Routes SPI transfers from driver clients to simulated chips, found by bus name and chip select.
 * A client keeps no chip pointer: Transfer looks the chip up anew each time, so chips can be added
 * or removed while clients stay open. ChipTransfer then decodes the register address, runs the
 * access and logs it, unless the chip frames its own transfers. Opening and closing clients also
 * maintains the counts that OpenClients reports.
 */
#include "sim/orv_sim_spi.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "sim/orv_sim_bus.h"

namespace orv {

namespace {

// One device's client: every transfer goes to the chip its chip select selects then.
class OrvSimSpiClient : public OrvSpiClient {
 public:
  OrvSimSpiClient(OrvSpiBus* bus, OrvSimSpiController* controller, int32_t cs_gpio)
      : OrvSpiClient(bus), controller_(controller), cs_gpio_(cs_gpio) {}

  void Close() override { controller_->Closed(bus()->name(), cs_gpio_); }

  // The timeout is ignored, as the simulated transfer runs to its end in the calling thread.
  OrvErr DoTransfer(const void* tx, void* rx, size_t len, uint64_t timeout_ns) override {
    return controller_->Transfer(bus()->name(), cs_gpio_, static_cast<const uint8_t*>(tx), static_cast<uint8_t*>(rx),
                                 len);
  }

 private:
  // Not owned: the controller must outlive its clients, since both transfers and Close go through
  // it.
  OrvSimSpiController* controller_;
  int32_t cs_gpio_;
};

// One framed transfer with `chip`: `tx` holds all `len` bytes sent, `rx` receives as many. Logged
// in the chip's log, as a chip that frames its own transfers logs them.
OrvErr ChipTransfer(OrvSimRegChip* chip, const OrvSimSpiFraming& framing, const uint8_t* tx, uint8_t* rx, size_t len) {
  // Such a chip gets the raw bytes and does its own logging, so returning here avoids a second log
  // entry.
  if (chip->FramesSpi()) {
    return chip->SpiTransfer(tx, rx, len);
  }
  std::memset(rx, 0, len);
  const size_t addr_bytes = framing.addr_bytes;
  // A transfer that ends within the address touches no register.
  const bool touches = addr_bytes != 0 && len > addr_bytes;
  const bool read = len != 0 && (tx[0] & framing.read_bit) != 0;
  // With one address byte, 0x8D under read bit 0x80 reads from register 0x0D. With two, 0x80 0x0D
  // also names 0x0D, and the last byte is left whole because the read bit sits in the first.
  uint8_t reg = addr_bytes != 0 && len >= addr_bytes ? tx[addr_bytes - 1] : 0;
  if (addr_bytes == 1) {
    reg = static_cast<uint8_t>(reg & ~framing.read_bit);
  }
  OrvErr err = chip->BeginTransaction(reg, touches ? len - addr_bytes : 0);
  // A failed transaction reads and writes no registers, but it is still logged, with its error and
  // no received bytes.
  if (err == kOrvErrNone && touches) {
    if (read) {
      chip->ReadRegs(reg, rx + addr_bytes, len - addr_bytes);
    } else {
      chip->WriteRegs(reg, tx + addr_bytes, len - addr_bytes);
    }
  }
  OrvSimRegChip::LogEntry entry{false, 0, !read, std::vector<uint8_t>(tx, tx + len), {}, err, false};
  if (err == kOrvErrNone) {
    entry.rx.assign(rx, rx + len);
  }
  chip->AppendLog(std::move(entry));
  return err;
}

}  // namespace

// Deinit is called here because the chip map, its lock and this class's overrides are gone once
// the base destructor runs.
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

int OrvSimSpiController::OpenClients(const std::string& bus, int32_t cs_gpio) {
  OrvLockGuard lock(chips_mutex_);
  for (const Live& l : live_) {
    if (l.bus == bus && l.cs_gpio == cs_gpio) {
      return l.count;
    }
  }
  return 0;
}

void OrvSimSpiController::Closed(const std::string& bus, int32_t cs_gpio) {
  OrvLockGuard lock(chips_mutex_);
  for (Live& l : live_) {
    // A count that is already 0 is left alone. The entry itself stays in the list, and OpenClient
    // reuses it.
    if (l.bus == bus && l.cs_gpio == cs_gpio && l.count > 0) {
      l.count--;
      return;
    }
  }
}

void OrvSimSpiController::Install() { OrvSimInstallController<OrvSpiMgr>(this); }

void OrvSimSpiController::Uninstall() { OrvSimUninstallController(); }

OrvErr OrvSimSpiController::CreateBus(const char* name, refcount::reffed_ptr<OrvSpiBus>* bus) {
  return OrvSimCreateBus(bus_names_, name, bus);
}

OrvErr OrvSimSpiController::OpenClient(OrvSpiBus* bus, const OrvSpiConfig* config, OrvSpiClient** client) {
  // Opening does not check that a chip is registered at this chip select; until one is, transfers
  // succeed and read 0xFF.
  auto* made = new (kOrvHeapMain) OrvSimSpiClient(bus, this, config->cs_gpio);
  if (made == nullptr) {
    return kOrvErrNoMem;
  }
  {
    OrvLockGuard lock(chips_mutex_);
    OrvSimLogOpen(&opens_, Open{bus->name(), *config});
    auto live = std::find_if(live_.begin(), live_.end(),
                             [&](const Live& l) { return l.bus == bus->name() && l.cs_gpio == config->cs_gpio; });
    if (live == live_.end()) {
      live_.push_back({bus->name(), config->cs_gpio, 1});
    } else {
      live->count++;
    }
  }
  *client = made;
  return kOrvErrNone;
}

OrvErr OrvSimSpiController::Transfer(const std::string& bus, int32_t cs_gpio, const uint8_t* tx, uint8_t* rx,
                                     size_t len) {
  OrvSimRegChip* model = nullptr;
  OrvSimSpiFraming framing;
  {
    OrvLockGuard lock(chips_mutex_);
    for (const Chip& c : chips_) {
      if (c.bus == bus && c.cs_gpio == cs_gpio) {
        // The first matching entry wins if a chip select was added twice. The pointer is used
        // after the lock is released, so RemoveChip does not wait for a running transfer and the
        // chip must stay alive through it.
        model = c.model;
        framing = c.framing;
        break;
      }
    }
  }
  // With no chip selected the input line floats high.
  std::vector<uint8_t> sent(len, 0);
  std::vector<uint8_t> got(len, 0xFF);
  // A null `tx` sends zeros, and a null `rx` further down discards what came back. The local
  // buffers give the chip valid memory for both directions.
  if (tx != nullptr && len != 0) {
    std::memcpy(sent.data(), tx, len);
  }
  // The chip runs outside the map's lock: its hooks may call back into the test's set-up.
  OrvErr err = model != nullptr ? ChipTransfer(model, framing, sent.data(), got.data(), len) : kOrvErrNone;
  if (err == kOrvErrNone && model != nullptr) {
    read_garbage_.Fill(got.data(), len);
  }
  // On an error the caller's buffer is left untouched.
  if (err == kOrvErrNone && rx != nullptr && len != 0) {
    std::memcpy(rx, got.data(), len);
  }
  return err;
}

}  // namespace orv
