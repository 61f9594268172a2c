// The I2C bus manager: the platform's I2C and I3C controllers, opens of a bus by name, the per-bus
// counters of "i2c_bus_stat" and the "I2C bus" transfer server. The platform registers its
// controllers between "Registry Loaded" and "Buses Ready" and removes them after every driver
// was taken down; on Android it registers none, so every open answers kOrvErrNotFound there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/orv_bus_controller.h"
#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_server.h"
#include "msg/orv_server_with_table.h"

namespace orv {

// What a client is opened with. A plain I2C opener fills only the first two fields; a controller
// reads the I3C fields only on a bus whose I3C flag is set, and openers keep them zero otherwise.
struct OrvI2cConfig {
  uint32_t freq_hz;  // bus clock for I2C, the open-drain clock for I3C
  uint32_t addr;     // 7-bit device address; for I3C the dynamic address
  uint16_t max_read_len;
  uint32_t i3c_freq_hz;  // push-pull clock
  uint32_t push_pull_duty_pct;
};

// The I3C common command codes the system sends.
constexpr uint8_t kOrvI3cCccDisec = 0x81;
constexpr uint8_t kOrvI3cCccSetdasa = 0x87;
constexpr uint8_t kOrvI3cCccSetmrl = 0x8A;
constexpr uint8_t kOrvI3cCccGetmrl = 0x8C;
constexpr uint8_t kOrvI3cCccGetstatus = 0x90;

// One bus's row of "i2c_bus_stat".
struct OrvI2cBusStat {
  char name[16];
  uint64_t transfer_count;
  uint64_t tx_count;
  uint64_t rx_count;
  uint64_t ccc_count;
  uint64_t transfer_err_count;
};

// One bus of a controller.
class OrvI2cBus : public OrvBus<OrvI2cBus, OrvI2cBusStat> {
 public:
  // Keeps `name` (cut to 31 characters, 15 in the row), the I3C flag (the name contains "i3c")
  // and the bus number (the name from its fourth character, with base detection: "i2c5" is 5),
  // then adds the row to "i2c_bus_stat". A failing row runs Deinit and returns its code.
  OrvErr Init(const char* name);

  bool is_i3c() const { return is_i3c_; }

  void CountTransfer(size_t tx_len, size_t rx_len);
  void CountCcc(bool is_write, size_t len);
  void CountError();

  // "i2c_bus_stat" while the manager runs, else null.
  static OrvStatTable* Table();

 private:
  bool is_i3c_ = false;
};

// One device's use of a bus, made by the bus's controller; owned by its opener, which calls Close
// and then deletes it. Transfers on the opener's thread, one at a time per client.
class OrvI2cClient : public OrvBase {
 public:
  explicit OrvI2cClient(OrvI2cBus* bus) : bus_(bus) {}
  virtual ~OrvI2cClient() = default;
  OrvI2cClient(const OrvI2cClient&) = delete;
  OrvI2cClient& operator=(const OrvI2cClient&) = delete;

  // Ends the device's use of the bus.
  virtual void Close() = 0;
  // One write-then-read transaction; either part may be empty.
  virtual OrvErr DoTransfer(const void* tx, size_t tx_len, void* rx, size_t rx_len, uint64_t timeout_ns) = 0;
  // One I3C common command to this device: with `is_write` `buf` holds its data, else it receives
  // its answer.
  virtual OrvErr DoTransferCcc(uint8_t code, bool is_write, void* buf, size_t len, uint64_t timeout_ns) = 0;

  // DoTransfer, counted on the bus: a success as one transfer with its bytes, a failure as one
  // error. Returns DoTransfer's result.
  OrvErr Transfer(const void* tx, size_t tx_len, void* rx, size_t rx_len, uint64_t timeout_ns);
  // DoTransferCcc, counted as one command and one transfer with its bytes on the written or read
  // side, or as one error.
  OrvErr TransferCcc(uint8_t code, bool is_write, void* buf, size_t len, uint64_t timeout_ns);

  OrvI2cBus* bus() const { return bus_; }

 private:
  // The bus outlives its clients: it stays listed until its controller's Deinit, which the
  // platform runs only after every driver was taken down.
  OrvI2cBus* bus_;
};

// A platform's controller of one or more I2C or I3C buses.
class OrvI2cController : public OrvBusController<OrvI2cController, OrvI2cBus, OrvI2cClient, OrvI2cConfig> {};

// Its requests run on the server manager's worker.
class OrvI2cServer : public OrvServer {
 public:
  OrvI2cServer() : OrvServer(&kOrvI2cBusServerUuid) { SetName("I2C bus"); }

  // Request 7; the other types go to the base server.
  OrvErr ProcessReq(OrvServerReq* req) override;

 private:
  OrvErr ProcessI2cTransferReq(OrvServerReq* req);
};

// Init and Deinit on the start-up thread; the controllers by the platform; OpenBus from any thread.
class OrvI2cMgr {
 public:
  static constexpr char kBusStatName[] = "i2c_bus_stat";
  static const OrvStatColDesc kBusStatColList[];
  static const OrvStatRecDesc kBusStatRecDesc;
  // Of every transfer the server runs.
  static constexpr uint64_t kServerTransferTimeoutNs = 10'000'000;

  // Starts the server and adds the table; on failure undoes both.
  static OrvErr Init();
  // Safe when nothing was started.
  static void Deinit();

  // Always kOrvErrNone: lists the controller at the head. Neither call runs the controller's Deinit
  // nor owns its memory.
  static OrvErr AddController(OrvI2cController* controller) ORV_EXCLUDES(i2c_controller_mutex_);
  static void RemoveController(OrvI2cController* controller) ORV_EXCLUDES(i2c_controller_mutex_);
  // Asks each controller from the head: kOrvErrNotFound, or success without a client, passes on
  // to the next; a client ends the walk; any other failure ends it with that code. No controller
  // owning the name: kOrvErrNotFound, silently (the caller logs).
  static OrvErr OpenBus(const char* name, const OrvI2cConfig* config, OrvI2cClient** client)
      ORV_EXCLUDES(i2c_controller_mutex_);

  static OrvServerWithTable<OrvI2cServer> services_;

  // Guards the controller list and is held over every whole open, so opens are serialised.
  static constinit OrvMutex i2c_controller_mutex_;
  static OrvI2cController* i2c_controller_list_head_ ORV_GUARDED_BY(i2c_controller_mutex_);
};

}  // namespace orv
