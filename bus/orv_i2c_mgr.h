// The I2C bus manager: the platform's I2C and I3C controllers, opens of a bus by name, the per-bus
// counters of "i2c_bus_stat" and the "I2C bus" transfer server. The platform registers its
// controllers between "Registry Loaded" and "Buses Ready" and removes them after every driver
// was taken down; on Android it registers none, so every open answers kOrvErrNotFound there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_list_links.h"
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

// One bus of a controller. Init and Deinit by its controller (under the manager's open lock); the
// counters from any thread, as relaxed atomic additions the statistics server reads in place.
class OrvI2cBus : public OrvRefCounted, private OrvListLinks<OrvI2cBus> {
 public:
  static constexpr size_t kNameSize = 32;

  // Keeps `name` (cut to 31 characters, 15 in the row), the I3C flag (the name contains "i3c")
  // and the bus number (the name from its fourth character, with base detection: "i2c5" is 5),
  // then adds the row to "i2c_bus_stat". A failing row runs Deinit and returns its code.
  OrvErr Init(const char* name);
  // Removes the row; safe to run twice.
  void Deinit() override;

  const char* name() const { return name_; }
  bool is_i3c() const { return is_i3c_; }
  int32_t number() const { return number_; }
  const OrvI2cBusStat& stat() const { return stat_; }

  void CountTransfer(size_t tx_len, size_t rx_len);
  void CountCcc(bool is_write, size_t len);
  void CountError();

 private:
  friend class OrvI2cController;
  friend class OrvListLinks<OrvI2cBus>;

  char name_[kNameSize] = {};
  refcount::reffed_ptr<OrvStatRow> row_;
  OrvI2cBusStat stat_{};
  bool is_i3c_ = false;
  int32_t number_ = 0;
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

// A platform's controller of one or more buses. The platform runs Deinit before it deletes it;
// OpenBus runs under the manager's open lock.
class OrvI2cController : public OrvBase, private OrvListLinks<OrvI2cController> {
 public:
  OrvI2cController() = default;
  virtual ~OrvI2cController() = default;
  OrvI2cController(const OrvI2cController&) = delete;
  OrvI2cController& operator=(const OrvI2cController&) = delete;

  // Takes every bus down (each bus's Deinit removes its row).
  virtual void Deinit() ORV_EXCLUDES(bus_list_mutex_);
  // Builds and initialises (OrvI2cBus::Init) the bus object of a name this controller owns;
  // kOrvErrNotFound for a foreign name.
  virtual OrvErr CreateBus(const char* name, refcount::reffed_ptr<OrvI2cBus>* bus) = 0;
  // Creates a client for one device on `bus`.
  virtual OrvErr OpenClient(OrvI2cBus* bus, const OrvI2cConfig* config, OrvI2cClient** client) = 0;

  // The listed bus of that name, or a new one (listed once a client opened on it), and a client on
  // it. kOrvErrNotFound for a name this controller does not own; another failure is returned and
  // a client already produced deleted.
  OrvErr OpenBus(const char* name, const OrvI2cConfig* config, OrvI2cClient** client) ORV_EXCLUDES(bus_list_mutex_);
  // A reference to the listed bus of this name, cut as the bus keeps it; kOrvErrNotFound when none.
  OrvErr FindBus(const char* name, refcount::reffed_ptr<OrvI2cBus>* bus) ORV_EXCLUDES(bus_list_mutex_);
  // Always kOrvErrNone: lists the bus at the head with a reference of the list's own.
  OrvErr AddBus(OrvI2cBus* bus) ORV_EXCLUDES(bus_list_mutex_);
  // Unlinks a listed bus and drops the list's reference.
  void RemoveBus(OrvI2cBus* bus) ORV_EXCLUDES(bus_list_mutex_);

 private:
  friend class OrvI2cMgr;
  friend class OrvListLinks<OrvI2cController>;

  // Guards the bus list and the buses' links.
  OrvMutex bus_list_mutex_;
  OrvI2cBus* bus_list_head_ ORV_GUARDED_BY(bus_list_mutex_) = nullptr;
};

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
