/*
 * Exercises the SPI manager against simulated buses with register chips behind them, along two
 * routes: a remote request sent to the manager's server, and a driver's own OpenBus followed by
 * transfers on the client it gets. SpiReq describes a request and Transfer turns it into a
 * message, so a case overrides just the fields it is about. Results are checked from several
 * sides: the returned error, the log line, the chip's registers and frames, the controller's list
 * of opens and the bus's statistics row. The fixture installs the controller before start-up,
 * while the last test runs with none.
 */
#include "bus/orv_spi_mgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msg/orv_fbb.h"
#include "msg/orv_msg_generated.h"
#include "sim/orv_sim_bus.h"
#include "tests/bus/orv_sim_bus_fixture.h"

namespace orv {
namespace {

using Bytes = std::vector<uint8_t>;

// A transfer request as a remote client builds it. A null `bus` leaves the name out; `bus_bytes`
// sends those bytes as the name instead of a terminated text; a null `tx` leaves the data out.
struct SpiReq {
  const char* bus = "spi0";
  // The one default that is refused: a request meant to succeed must set it, while the other
  // defaults are valid as they stand.
  const Bytes* tx = nullptr;
  // Counts from 1, one more than the device node's "spi_mode" (0 to 3 there, 1 to 4 here), which
  // leaves 0 to mean that no mode was set.
  uint32_t mode = 1;
  uint32_t freq = 1000000;
  uint32_t word_size = 8;
  // Wins over `bus` when both are set, so a case can leave the default name in place.
  const std::vector<int8_t>* bus_bytes = nullptr;
};

class SpiMgrTest : public test::SimSpiTest {
 protected:
  // Runs one request through the server and returns its error. `*rx` is replaced only on success,
  // so after a failure it still holds the bytes of an earlier transfer.
  OrvErr Transfer(const SpiReq& r, Bytes* rx = nullptr) {
    OrvFbb<OrvMsgSpiTransferReqBuilder> payload;
    auto& fbb = payload.Fbb();
    // FlatBuffers cannot build a vector while a table is open, so the name and the data are
    // finished before Table() is called.
    auto bus = BusName(fbb, r.bus, r.bus_bytes);
    flatbuffers::Offset<flatbuffers::Vector<uint8_t>> tx;
    if (r.tx != nullptr) {
      // An empty vector still gets a non-null offset and is sent as a field of length 0, which
      // keeps "empty data" distinct from "no data".
      tx = fbb.CreateVector(*r.tx);
    }
    auto* t = payload.Table();
    if (!bus.IsNull()) t->add_bus(bus);
    if (!tx.IsNull()) t->add_tx(tx);
    t->add_mode(r.mode);
    t->add_freq_hz(r.freq);
    t->add_word_size(r.word_size);
    return SendTransfer<OrvMsgSpiTransferResp>(kOrvReqTypeSpiTransfer, &payload, rx);
  }
};

TEST_F(SpiMgrTest, ConfigurationIsReadFromTheDeviceNode) {
  struct Case {
    const char* props;
    OrvErr expected;
    OrvSpiConfig config;  // when expected is kOrvErrNone
    const char* log;
  };
  // The config columns are mode, clock, word size, chip-select GPIO (-1 for none) and chip-select
  // delay. The delay is clamped to 0..1000: 5000 gives 1000 and -3 gives 0.
  const Case cases[] = {
      {"spi_mode=0\nbus_freq_hz=8000000\nspi_word_size=8\n", kOrvErrNone, {1, 8000000, 8, -1, 0}, nullptr},
      {"spi_mode=1\nbus_freq_hz=1\nspi_word_size=16\n", kOrvErrNone, {2, 1, 16, -1, 0}, nullptr},
      {"spi_mode=2\nbus_freq_hz=100\nspi_word_size=32\n", kOrvErrNone, {3, 100, 32, -1, 0}, nullptr},
      // The word size is checked only at open.
      {"spi_mode=3\nbus_freq_hz=100\nspi_word_size=12\n", kOrvErrNone, {4, 100, 12, -1, 0}, nullptr},
      {"spi_mode=15\nbus_freq_hz=100\nspi_word_size=8\n", kOrvErrInvalidData, {}, "Invalid SPI mode: 15."},
      {"spi_mode=4\nbus_freq_hz=100\nspi_word_size=8\n", kOrvErrInvalidData, {}, "Invalid SPI mode: 4."},
      {"spi_mode=-1\nbus_freq_hz=100\nspi_word_size=8\n", kOrvErrInvalidData, {}, "Invalid SPI mode: -1."},
      {"bus_freq_hz=100\nspi_word_size=8\n", kOrvErrNotFound, {}, "Failed to get SPI bus mode."},
      {"spi_mode=0\nspi_word_size=8\n", kOrvErrNotFound, {}, "Failed to get SPI bus frequency."},
      {"spi_mode=0\nbus_freq_hz=100\n", kOrvErrNotFound, {}, "Failed to get SPI bus word size."},
      // Without a chip-select GPIO the delay is not read.
      {"spi_mode=0\nbus_freq_hz=100\nspi_word_size=8\ncs_clock_delay_us=5\n", kOrvErrNone, {1, 100, 8, -1, 0},
       nullptr},
      {"spi_mode=0\nbus_freq_hz=100\nspi_word_size=8\ncs_gpio=12\n", kOrvErrNone, {1, 100, 8, 12, 0}, nullptr},
      {"spi_mode=0\nbus_freq_hz=100\nspi_word_size=8\ncs_gpio=12\ncs_clock_delay_us=7\n", kOrvErrNone,
       {1, 100, 8, 12, 7}, nullptr},
      {"spi_mode=0\nbus_freq_hz=100\nspi_word_size=8\ncs_gpio=12\ncs_clock_delay_us=1000\n", kOrvErrNone,
       {1, 100, 8, 12, 1000}, nullptr},
      {"spi_mode=0\nbus_freq_hz=100\nspi_word_size=8\ncs_gpio=12\ncs_clock_delay_us=5000\n", kOrvErrNone,
       {1, 100, 8, 12, 1000}, nullptr},
      // A negative delay would wrap to the largest unsigned one.
      {"spi_mode=0\nbus_freq_hz=100\nspi_word_size=8\ncs_gpio=12\ncs_clock_delay_us=-3\n", kOrvErrNone,
       {1, 100, 8, 12, 0}, nullptr},
      {"spi_mode=zero\nbus_freq_hz=100\nspi_word_size=8\n", kOrvErrInvalidData, {}, "Failed to get SPI bus mode."},
      {"spi_mode=0\nbus_freq_hz=100\nspi_word_size=8\ncs_gpio=x\n", kOrvErrInvalidData, {},
       "Failed to get SPI CS gpio."},
      {"spi_mode=0\nbus_freq_hz=100\nspi_word_size=8\ncs_gpio=1\ncs_clock_delay_us=x\n", kOrvErrInvalidData, {},
       "Failed to get SPI CS-clock delay."},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A path of its own for each case ("/dev/spichip/d0", "/dev/spichip/d1" and so on) keeps the
    // properties of an earlier case from filling in one that this case leaves out.
    const std::string path = "/dev/spichip/d" + std::to_string(n++);
    LoadScript(("+" + path + "\n" + c.props).c_str());
    refcount::reffed_ptr<OrvRegistryNode> node = Node(path.c_str());
    // No case expects a 9, so any field written by a failing read shows up.
    const OrvSpiConfig untouched{9, 9, 9, 9, 9};
    OrvSpiConfig config = untouched;
    test::LogCapture log;
    ASSERT_EQ(OrvSpiMgr::GetConfig(node.get(), &config), c.expected) << c.props;
    // A failed read must leave all five fields alone, even when the bad property is the last one
    // read: with "cs_clock_delay_us=x" the mode, clock, word size and GPIO were all valid.
    const OrvSpiConfig& want = c.expected == kOrvErrNone ? c.config : untouched;
    EXPECT_EQ(config.mode, want.mode) << c.props;
    EXPECT_EQ(config.freq_hz, want.freq_hz) << c.props;
    EXPECT_EQ(config.word_size, want.word_size) << c.props;
    EXPECT_EQ(config.cs_gpio, want.cs_gpio) << c.props;
    EXPECT_EQ(config.cs_clock_delay_us, want.cs_clock_delay_us) << c.props;
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << c.props;
    }
  }
}

TEST_F(SpiMgrTest, BadConfigurationsAreRefusedBeforeAnyControllerIsAsked) {
  struct Case {
    OrvSpiConfig config;
    const char* log;
  };
  // One field is wrong per case and the rest are valid, so the log line names the check that
  // refused it. Word size 12, which GetConfig lets through, is stopped here.
  const Case cases[] = {
      {{0, 1000000, 8, -1, 0}, "Invalid SPI bus mode 0."},
      {{5, 1000000, 8, -1, 0}, "Invalid SPI bus mode 5."},
      {{1, 0, 8, -1, 0}, "Invalid SPI bus frequency 0."},
      {{1, -5, 8, -1, 0}, "Invalid SPI bus frequency -5."},
      {{1, 1000000, 12, -1, 0}, "Invalid SPI bus word size 12."},
      {{1, 1000000, 0, -1, 0}, "Invalid SPI bus word size 0."},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    OrvSpiClient* client = nullptr;
    // The controller does have "spi1", so the refusal can only come from the configuration.
    EXPECT_EQ(OrvSpiMgr::OpenBus("spi1", &c.config, &client), kOrvErrInvalidArg) << c.log;
    EXPECT_EQ(client, nullptr) << c.log;
    EXPECT_TRUE(log.Contains(c.log)) << c.log;
  }
  EXPECT_TRUE(controller_.Opens().empty());
  // No bus object and so no row was made.
  EXPECT_EQ(Stat("spi1", "name"), "<no row>");
}

// Each remote transfer opens and closes a client: the controller remembers only the newest
// opens, so a long-running board does not grow a record per transfer.
TEST_F(SpiMgrTest, TheOpenLogKeepsOnlyTheNewestClients) {
  constexpr size_t kExtra = 5;
  const Bytes read = {0x80 | 0x10, 0};
  // The clock doubles as a serial number: transfer i runs at 100000 + i, which tells the recorded
  // opens apart.
  for (size_t i = 0; i < kOrvSimOpenLogSize + kExtra; ++i) {
    ASSERT_EQ(Transfer({.tx = &read, .freq = static_cast<uint32_t>(100000 + i)}), kOrvErrNone);
  }
  std::vector<OrvSimSpiController::Open> opens = controller_.Opens();
  ASSERT_EQ(opens.size(), kOrvSimOpenLogSize);
  // Transfers 0 to 4 have been pushed out, so the oldest record left is number 5, at 100005 Hz.
  EXPECT_EQ(opens.front().config.freq_hz, static_cast<int>(100000 + kExtra));
  EXPECT_EQ(opens.back().config.freq_hz, static_cast<int>(100000 + kOrvSimOpenLogSize + kExtra - 1));
  EXPECT_EQ(controller_.OpenClients("spi0", 0), 0);
}

TEST_F(SpiMgrTest, RemoteTransferAnswersAsManyBytesAsItSends) {
  chip_.Poke(0x10, 0xA1);
  chip_.Poke(0x11, 0xB2);
  chip_.Poke(0x12, 0xC3);
  // The top bit of the first byte marks a read and the rest is the register, here 0x10. The three
  // zeros only keep the clock running while registers 0x10 to 0x12 come back.
  const Bytes read = {0x80 | 0x10, 0, 0, 0};
  Bytes rx;
  ASSERT_EQ(Transfer({.tx = &read, .mode = 4, .freq = 2000000, .word_size = 8}, &rx), kOrvErrNone);
  // The first byte comes in while the command is still going out, so the register values start at
  // index 1.
  EXPECT_EQ(rx, (Bytes{0x00, 0xA1, 0xB2, 0xC3}));
  // Four bytes travel each way at the same time and are counted once, as 4 and not 8.
  EXPECT_EQ(Stat("spi0", "byte_count"), "4");
  // With the top bit clear this is a write: 0x55 goes to register 0x20 and 0x66 to the next one.
  const Bytes write = {0x20, 0x55, 0x66};
  ASSERT_EQ(Transfer({.tx = &write}, &rx), kOrvErrNone);
  EXPECT_EQ(rx.size(), 3u);
  EXPECT_EQ(chip_.Peek(0x20), 0x55);
  EXPECT_EQ(chip_.Peek(0x21), 0x66);

  EXPECT_EQ(Stat("spi0", "transfer_count"), "2");
  // 4 bytes from the read plus 3 from the write.
  EXPECT_EQ(Stat("spi0", "byte_count"), "7");
  EXPECT_EQ(Stat("spi0", "transfer_err_count"), "0");
  // The request's mode, clock and word size; GPIO 0 as chip select, no delay. The client was
  // closed and deleted after each request (the leak check sees one left behind).
  std::vector<OrvSimSpiController::Open> opens = controller_.Opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].bus, "spi0");
  EXPECT_EQ(opens[0].config.mode, 4u);
  EXPECT_EQ(opens[0].config.freq_hz, 2000000);
  EXPECT_EQ(opens[0].config.word_size, 8u);
  EXPECT_EQ(opens[0].config.cs_gpio, 0);
  EXPECT_EQ(opens[0].config.cs_clock_delay_us, 0u);

  // A chip that fails the transfer: its error, counted.
  chip_.FailTransferAfter(0, kOrvErrTimeout);
  EXPECT_EQ(Transfer({.tx = &read}), kOrvErrTimeout);
  // A failed transfer raises only the error count; this one stays at the two that succeeded.
  EXPECT_EQ(Stat("spi0", "transfer_count"), "2");
  EXPECT_EQ(Stat("spi0", "transfer_err_count"), "1");
}

TEST_F(SpiMgrTest, BadRequestsAreRefusedWithALogLine) {
  // Four characters with no closing zero, which a server treating the bytes as C text would read
  // past.
  const std::vector<int8_t> unterminated = {'s', 'p', 'i', '0'};
  const std::vector<int8_t> empty_name;
  const Bytes empty;
  const Bytes data = {0x80, 0};
  struct Case {
    const char* what;
    SpiReq req;
    OrvErr expected;
    const char* log;
  };
  // A missing name and a malformed one have different log lines, while missing and empty data
  // share one. The last four cases are well-formed messages, refused for their bus or their
  // configuration.
  const Case cases[] = {
      {"no bus name", {.bus = nullptr, .tx = &data}, kOrvErrMsg, "No ORV SPI transfer bus name."},
      {"unterminated name", {.tx = &data, .bus_bytes = &unterminated}, kOrvErrMsg, "Invalid ORV SPI bus name."},
      {"empty name", {.tx = &data, .bus_bytes = &empty_name}, kOrvErrMsg, "Invalid ORV SPI bus name."},
      {"no write data", {.tx = nullptr}, kOrvErrMsg, "Invalid ORV SPI transmit data buffer."},
      {"empty write data", {.tx = &empty}, kOrvErrMsg, "Invalid ORV SPI transmit data buffer."},
      {"foreign bus", {.bus = "spi9", .tx = &data}, kOrvErrNotFound, "Could not find SPI bus spi9."},
      {"unset mode", {.tx = &data, .mode = 0}, kOrvErrInvalidArg, "Invalid SPI bus mode 0."},
      {"bad word size", {.tx = &data, .word_size = 12}, kOrvErrInvalidArg, "Invalid SPI bus word size 12."},
      {"no clock", {.tx = &data, .freq = 0}, kOrvErrInvalidArg, "Invalid SPI bus frequency 0."},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    EXPECT_EQ(Transfer(c.req), c.expected) << c.what;
    EXPECT_TRUE(log.Contains(c.log)) << c.what;
  }
  // Nothing went over a bus.
  EXPECT_TRUE(chip_.Log().empty());
  EXPECT_TRUE(auto_cs_chip_.Log().empty());
  // The expected value is "0" and not "<no row>": the bus has its row although no transfer ran on
  // it.
  EXPECT_EQ(Stat("spi0", "transfer_count"), "0");
  EXPECT_EQ(Stat("spi0", "transfer_err_count"), "0");
}

TEST_F(SpiMgrTest, DriverTransfersTakeNullBuffersAndAreCountedOnTheirBus) {
  // A GPIO of -1 leaves chip select to the controller, which is how the chip on "spi1" was added.
  const OrvSpiConfig config{1, 1000000, 8, -1, 0};
  OrvSpiClient* client = nullptr;
  ASSERT_EQ(OrvSpiMgr::OpenBus("spi1", &config, &client), kOrvErrNone);
  auto_cs_chip_.Poke(0x05, 0x42);
  // Written only: what comes back is dropped.
  const uint8_t write[] = {0x05, 0x43};
  ASSERT_EQ(client->Transfer(write, nullptr, sizeof(write), 1'000'000), kOrvErrNone);
  EXPECT_EQ(auto_cs_chip_.Peek(0x05), 0x43);
  // Read only: zeros go out, a write of 0 to register 0.
  uint8_t rx[3] = {0xEE, 0xEE, 0xEE};
  ASSERT_EQ(client->Transfer(nullptr, rx, sizeof(rx), 1'000'000), kOrvErrNone);
  // The buffer was filled with 0xEE, so the 0 must have come from the transfer.
  EXPECT_EQ(rx[0], 0);
  // 0x85 is the read bit over register 0x05; its value, 0x43 since the write above, arrives in the
  // second byte.
  const uint8_t read[] = {0x85, 0};
  ASSERT_EQ(client->Transfer(read, rx, sizeof(read), 1'000'000), kOrvErrNone);
  EXPECT_EQ(rx[1], 0x43);
  std::vector<OrvSimRegChip::LogEntry> frames = auto_cs_chip_.Log();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].tx, (Bytes{0, 0, 0}));

  auto_cs_chip_.SetSilent(true);
  EXPECT_EQ(client->Transfer(read, rx, sizeof(read), 1'000'000), kOrvErrIo);
  EXPECT_EQ(Stat("spi1", "transfer_count"), "3");
  // 2 + 3 + 2 bytes from the three good transfers; the two bytes of the failed one are left out.
  EXPECT_EQ(Stat("spi1", "byte_count"), "7");
  EXPECT_EQ(Stat("spi1", "transfer_err_count"), "1");
  // Another bus's row is its own.
  EXPECT_EQ(Stat("spi0", "name"), "<no row>");
  // The caller owns the client that OpenBus hands out and must close it before deleting it.
  client->Close();
  delete client;
}

TEST_F(SpiMgrTest, OpensOfOneBusShareItsObjectAndRow) {
  const char* long_name = "spi2-with-a-name-longer-than-31-characters";
  const OrvSpiConfig config{1, 1000000, 8, 3, 0};
  OrvSpiClient* a = nullptr;
  OrvSpiClient* b = nullptr;
  ASSERT_EQ(OrvSpiMgr::OpenBus(long_name, &config, &a), kOrvErrNone);
  ASSERT_EQ(OrvSpiMgr::OpenBus(long_name, &config, &b), kOrvErrNone);
  ASSERT_NE(a, b);
  // The bus keeps only the first 31 characters of its name, so the second open has to find it from
  // a name longer than the stored one.
  EXPECT_EQ(a->bus(), b->bus());
  EXPECT_STREQ(a->bus()->name(), "spi2-with-a-name-longer-than-31");
  EXPECT_EQ(a->bus()->number(), 2);
  int rows = 0;
  for (int i = 0; i < 8; ++i) {
    // The table shows just 15 characters of the name, so Stat() would not find this row by the
    // full name; the rows are counted by the shortened one.
    rows += test::ReadValue(OrvSpiMgr::kBusStatName, i, "name") == "spi2-with-a-nam";
  }
  EXPECT_EQ(rows, 1);
  // Nothing selected by GPIO 3: the input floats high.
  uint8_t rx[2] = {};
  const uint8_t tx[] = {0x80, 0};
  // An empty bus is no error: the transfer succeeds and reads 0xFF, unlike the silent chip above,
  // which gives kOrvErrIo.
  ASSERT_EQ(a->Transfer(tx, rx, sizeof(rx), 1'000'000), kOrvErrNone);
  EXPECT_EQ(rx[1], 0xFF);
  // The bus object is shared but the clients are not, so both have to be closed and deleted.
  for (OrvSpiClient* c : {a, b}) {
    c->Close();
    delete c;
  }
}

// The Android platform: nothing is installed.
class SpiMgrNoControllerTest : public test::SensorTest {};

TEST_F(SpiMgrNoControllerTest, EveryOpenAndRemoteTransferIsNotFound) {
  // Valid in every field, so that the missing bus is the only reason left to refuse the open.
  const OrvSpiConfig config{1, 1000000, 8, -1, 0};
  OrvSpiClient* client = nullptr;
  test::LogCapture log;
  EXPECT_EQ(OrvSpiMgr::OpenBus("spi0", &config, &client), kOrvErrNotFound);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(log.Count("Could not find SPI bus spi0."), 1);

  // Built by hand, because Transfer belongs to the fixture that installs a controller. The name
  // and data again come before the first Table() call.
  OrvFbb<OrvMsgSpiTransferReqBuilder> payload;
  auto bus = OrvFbbCreateText(payload.Fbb(), "spi0");
  const uint8_t data[] = {0x80, 0};
  auto tx = payload.Fbb().CreateVector(data, sizeof(data));
  payload.Table()->add_bus(bus);
  payload.Table()->add_tx(tx);
  payload.Table()->add_mode(1);
  payload.Table()->add_freq_hz(1000000);
  payload.Table()->add_word_size(8);
  OrvResp resp;
  // The server is up and answers even without a controller, with the same error as a direct open.
  EXPECT_EQ(Send(OrvSpiMgr::services_.server->handle(), kOrvReqTypeSpiTransfer, &resp, &payload), kOrvErrNotFound);
}

}  // namespace
}  // namespace orv
