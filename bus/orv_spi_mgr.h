// The SPI bus manager: the platform's SPI controllers, a device's SPI configuration from its
// registry node, opens of a bus by name, the per-bus counters of "spi_bus_stat" and the "SPI bus"
// transfer server. The platform registers its controllers between "Registry Loaded" and "Buses
// Ready" and removes them after every driver was taken down; on Android it registers none, so
// every open answers kOrvErrNotFound there.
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
#include "registry/orv_registry_node.h"

namespace orv {

// What a client is opened with.
struct OrvSpiConfig {
  uint32_t mode;      // the SPI mode plus one, 1 to 4; 0 is unset
  int32_t freq_hz;    // clock, at least 1
  uint32_t word_size;  // bits per word: 8, 16 or 32
  int32_t cs_gpio;    // the GPIO the controller drives as chip select; -1 for its automatic one
  uint32_t cs_clock_delay_us;  // from chip select to the first clock, 0 to 1000
};

// One bus's row of "spi_bus_stat".
struct OrvSpiBusStat {
  char name[16];
  uint64_t transfer_count;
  uint64_t byte_count;
  uint64_t transfer_err_count;
};

// One bus of a controller.
class OrvSpiBus : public OrvBus<OrvSpiBus, OrvSpiBusStat> {
 public:
  // Keeps `name` (cut to 31 characters, 15 in the row) and adds the row to "spi_bus_stat"; a
  // failing row runs Deinit and returns its code. Then the bus number (the name from its fourth
  // character, with base detection: "spi2" is 2).
  OrvErr Init(const char* name);

  void CountTransfer(size_t len);
  void CountError();

  // "spi_bus_stat" while the manager runs, else null.
  static OrvStatTable* Table();
};

// One device's use of a bus, made by the bus's controller; owned by its opener, which calls Close
// and then deletes it. Transfers on the opener's thread, one at a time per client.
class OrvSpiClient : public OrvBase {
 public:
  explicit OrvSpiClient(OrvSpiBus* bus) : bus_(bus) {}
  virtual ~OrvSpiClient() = default;
  OrvSpiClient(const OrvSpiClient&) = delete;
  OrvSpiClient& operator=(const OrvSpiClient&) = delete;

  // Ends the device's use of the bus.
  virtual void Close() = 0;
  // One full-duplex transfer of `len` bytes: `rx` receives as many bytes as `tx` sends. A null `tx`
  // sends zeros; a null `rx` drops what is received.
  virtual OrvErr DoTransfer(const void* tx, void* rx, size_t len, uint64_t timeout_ns) = 0;

  // DoTransfer, counted on the bus: a success as one transfer of `len` bytes, a failure as one
  // error. Returns DoTransfer's result.
  OrvErr Transfer(const void* tx, void* rx, size_t len, uint64_t timeout_ns);

  OrvSpiBus* bus() const { return bus_; }

 private:
  // The bus outlives its clients: it stays listed until its controller's Deinit, which the
  // platform runs only after every driver was taken down.
  OrvSpiBus* bus_;
};

// A platform's controller of one or more SPI buses.
class OrvSpiController : public OrvBusController<OrvSpiController, OrvSpiBus, OrvSpiClient, OrvSpiConfig> {};

// Its requests run on the server manager's worker.
class OrvSpiServer : public OrvServer {
 public:
  OrvSpiServer() : OrvServer(&kOrvSpiBusServerUuid) { SetName("SPI bus"); }

  // Request 6; the other types go to the base server.
  OrvErr ProcessReq(OrvServerReq* req) override;

 private:
  OrvErr ProcessSpiTransferReq(OrvServerReq* req);
};

// Init and Deinit on the start-up thread; the controllers by the platform; GetConfig and OpenBus
// from any thread.
class OrvSpiMgr {
 public:
  static constexpr char kBusStatName[] = "spi_bus_stat";
  static const OrvStatColDesc kBusStatColList[];
  static const OrvStatRecDesc kBusStatRecDesc;
  // Of every transfer the server runs.
  static constexpr uint64_t kServerTransferTimeoutNs = 10'000'000;
  static constexpr uint32_t kMaxCsClockDelayUs = 1000;

  // Starts the server and adds the table; on failure undoes both.
  static OrvErr Init();
  // Safe when nothing was started.
  static void Deinit();

  // Always kOrvErrNone: lists the controller at the head. Neither call runs the controller's Deinit
  // nor owns its memory.
  static OrvErr AddController(OrvSpiController* controller) ORV_EXCLUDES(spi_controller_mutex_);
  static void RemoveController(OrvSpiController* controller) ORV_EXCLUDES(spi_controller_mutex_);

  // A device's configuration from "spi_mode" (0 to 3, kept as 1 to 4; another is
  // kOrvErrInvalidData), "bus_freq_hz", "spi_word_size" and the optional "cs_gpio" (absent: -1)
  // with "cs_clock_delay_us" (read only with "cs_gpio"; 0 when absent, capped at 1000). Each
  // failing read is logged and its code returned; `config` is written only on success.
  static OrvErr GetConfig(const OrvRegistryNode* node, OrvSpiConfig* config);

  // Refuses a bad mode, frequency or word size with kOrvErrInvalidArg before any controller is
  // asked; then asks each controller from the head as the I2C manager does. No controller owning
  // the name: logged, kOrvErrNotFound.
  static OrvErr OpenBus(const char* name, const OrvSpiConfig* config, OrvSpiClient** client)
      ORV_EXCLUDES(spi_controller_mutex_);

  static OrvServerWithTable<OrvSpiServer> services_;

  // Guards the controller list and is held over every whole open, so opens are serialised.
  static constinit OrvMutex spi_controller_mutex_;
  static OrvSpiController* spi_controller_list_head_ ORV_GUARDED_BY(spi_controller_mutex_);
};

}  // namespace orv
