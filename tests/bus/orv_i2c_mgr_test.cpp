/*
 * Drives the I2C manager from both sides: as a remote client that sends transfer requests, and as
 * local code that opens bus clients directly. Requests go through the message server to a
 * simulated controller, whose chips sit at 0x39 on "i2c5" and 0x30 on "i3c1". The tests then look
 * at chip registers, the controller's log of opens and the per-bus statistics rows to see what
 * each request caused. A separate fixture runs the same paths with no controller registered.
 */
#include "bus/orv_i2c_mgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "msg/orv_fbb.h"
#include "msg/orv_msg_generated.h"
#include "sim/orv_sim_bus.h"
#include "tests/bus/orv_sim_bus_fixture.h"

namespace orv {
namespace {

// A transfer request as a remote client builds it. A null `bus` leaves the name out; `bus_bytes`
// sends those bytes as the name instead of a terminated text.
struct I2cReq {
  // The defaults reach the simulated plain I2C chip, so a test names only the fields in which its
  // request differs.
  const char* bus = "i2c5";
  uint32_t freq = 400000;
  uint32_t addr = 0x39;
  std::vector<uint8_t> tx = {};
  uint32_t rx_size = 0;
  bool ccc = false;
  uint32_t ccc_code = 0;
  const std::vector<int8_t>* bus_bytes = nullptr;
};

class I2cMgrTest : public test::SimI2cTest {
 protected:
  // Sends one request and returns the error of the answer; `rx` may be null when the bytes read
  // don't matter.
  OrvErr Transfer(const I2cReq& r, std::vector<uint8_t>* rx = nullptr) {
    OrvFbb<OrvMsgI2cTransferReqBuilder> payload;
    auto& fbb = payload.Fbb();
    auto bus = BusName(fbb, r.bus, r.bus_bytes);
    // FlatBuffers can't build a string or vector while a table is under construction, so the name
    // and the bytes are made before Table() is called.
    auto tx = fbb.CreateVector(r.tx);
    auto* t = payload.Table();
    // A null offset leaves the field out of the message, which is how the "no bus name" case is
    // made.
    if (!bus.IsNull()) t->add_bus(bus);
    t->add_freq_hz(r.freq);
    t->add_addr(r.addr);
    t->add_tx(tx);
    t->add_rx_size(r.rx_size);
    t->add_ccc(r.ccc ? 1 : 0);
    t->add_ccc_code(r.ccc_code);
    return SendTransfer<OrvMsgI2cTransferResp>(kOrvReqTypeI2cTransfer, &payload, rx);
  }
};

TEST_F(I2cMgrTest, RemoteTransfersReadAndWriteRegistersAndAreCounted) {
  // The first byte picks the register and the rest fill it and its successors: 0x05 goes to 0x80,
  // 0x06 to 0x81.
  ASSERT_EQ(Transfer({.tx = {0x80, 0x05, 0x06}}), kOrvErrNone);
  EXPECT_EQ(chip_.Peek(0x80), 0x05);
  EXPECT_EQ(chip_.Peek(0x81), 0x06);
  chip_.Poke(0x82, 0x77);
  std::vector<uint8_t> rx;
  ASSERT_EQ(Transfer({.tx = {0x80}, .rx_size = 3}, &rx), kOrvErrNone);
  EXPECT_EQ(rx, (std::vector<uint8_t>{0x05, 0x06, 0x77}));
  // No chip answers at 0x40: a NACK, counted as an error.
  EXPECT_EQ(Transfer({.addr = 0x40, .tx = {0x80}, .rx_size = 1}), kOrvErrIo);

  // Only the two successful transfers count here: 3 + 1 bytes sent and 3 received. The refused one
  // adds to the error count alone.
  EXPECT_EQ(Stat("i2c5", "transfer_count"), "2");
  EXPECT_EQ(Stat("i2c5", "tx_count"), "4");
  EXPECT_EQ(Stat("i2c5", "rx_count"), "3");
  EXPECT_EQ(Stat("i2c5", "ccc_count"), "0");
  EXPECT_EQ(Stat("i2c5", "transfer_err_count"), "1");
}

TEST_F(I2cMgrTest, CccWriteCountsItsBytesAndAnswersNoData) {
  // Starts non-empty so that the check below proves the answer replaced it.
  std::vector<uint8_t> rx = {0xFF};
  // With bytes in `tx` the command is a write, and the `rx_size` of 4 has no effect. 0x18A goes
  // out as 0x8A, and the bytes 0x01, 0x00 are a big-endian length of 0x100.
  ASSERT_EQ(Transfer({.bus = "i3c1",
                      .freq = 12500000,
                      .addr = 0x30,
                      .tx = {0x01, 0x00},
                      .rx_size = 4,
                      .ccc = true,
                      .ccc_code = 0x18A},
                     &rx),
            kOrvErrNone);
  EXPECT_TRUE(rx.empty());
  // Only the low 8 bits of the code go out: SETMRL.
  EXPECT_EQ(i3c_chip_.max_read_len(), 0x100);
  // No `tx` makes this a read, which returns the length set above.
  ASSERT_EQ(Transfer({.bus = "i3c1", .addr = 0x30, .rx_size = 2, .ccc = true, .ccc_code = 0x8C}, &rx), kOrvErrNone);
  EXPECT_EQ(rx, (std::vector<uint8_t>{0x01, 0x00}));
  // Commands count as transfers as well: the write supplies the two sent bytes and the read the
  // two received ones.
  EXPECT_EQ(Stat("i3c1", "ccc_count"), "2");
  EXPECT_EQ(Stat("i3c1", "transfer_count"), "2");
  EXPECT_EQ(Stat("i3c1", "tx_count"), "2");
  EXPECT_EQ(Stat("i3c1", "rx_count"), "2");
  // A command the chip refuses counts as an error.
  EXPECT_EQ(Transfer({.bus = "i3c1", .addr = 0x30, .rx_size = 1, .ccc = true, .ccc_code = 0x42}), kOrvErrIo);
  EXPECT_EQ(Stat("i3c1", "transfer_err_count"), "1");
}

// Each remote transfer opens and closes a client: the controller remembers only the newest
// opens, so a long-running board does not grow a record per transfer.
TEST_F(I2cMgrTest, TheOpenLogKeepsOnlyTheNewestClients) {
  constexpr size_t kExtra = 5;
  for (size_t i = 0; i < kOrvSimOpenLogSize + kExtra; ++i) {
    // The frequency serves as a serial number: open i is logged with 100000 + i.
    ASSERT_EQ(Transfer({.freq = static_cast<uint32_t>(100000 + i), .tx = {0x00}}), kOrvErrNone);
  }
  std::vector<OrvSimI2cController::Open> opens = controller_.Opens();
  ASSERT_EQ(opens.size(), kOrvSimOpenLogSize);
  // The five oldest opens, 100000 to 100004, have been pushed out, so the log begins at 100005.
  EXPECT_EQ(opens.front().config.freq_hz, 100000u + kExtra);
  EXPECT_EQ(opens.back().config.freq_hz, 100000u + kOrvSimOpenLogSize + kExtra - 1);
  EXPECT_EQ(controller_.OpenClients(), 0u);
}

TEST_F(I2cMgrTest, ClientsAreOpenedWithTheBusKindsConfiguration) {
  ASSERT_EQ(Transfer({.bus = "i3c1", .freq = 12500000, .addr = 0x30, .tx = {0x00}}), kOrvErrNone);
  ASSERT_EQ(Transfer({.freq = 100000, .tx = {0x00}}), kOrvErrNone);
  std::vector<OrvSimI2cController::Open> opens = controller_.Opens();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].bus, "i3c1");
  // For an I3C bus the requested frequency becomes the I3C clock, while the I2C clock is 400000.
  // For a plain bus it is the I2C clock and the I3C fields stay zero.
  EXPECT_EQ(opens[0].config.freq_hz, 400000u);
  EXPECT_EQ(opens[0].config.i3c_freq_hz, 12500000u);
  EXPECT_EQ(opens[0].config.push_pull_duty_pct, 50u);
  EXPECT_EQ(opens[0].config.addr, 0x30u);
  EXPECT_EQ(opens[0].config.max_read_len, 0u);
  EXPECT_EQ(opens[1].config.freq_hz, 100000u);
  EXPECT_EQ(opens[1].config.addr, 0x39u);
  EXPECT_EQ(opens[1].config.i3c_freq_hz, 0u);
  EXPECT_EQ(opens[1].config.push_pull_duty_pct, 0u);
}

TEST_F(I2cMgrTest, BadRequestsAreRefusedWithALogLine) {
  // Four characters and no closing zero byte, so the name can't be read as a C string.
  const std::vector<int8_t> unterminated = {'i', '2', 'c', '5'};
  const std::vector<int8_t> empty;
  struct Case {
    const char* what;
    I2cReq req;
    OrvErr expected;
    // Null where no log line is checked: the name "spi0" is well formed and fails only because no
    // controller owns it.
    const char* log;
  };
  const Case cases[] = {
      {"no bus name", {.bus = nullptr}, kOrvErrMsg, "No ORV I2C transfer bus name."},
      {"unterminated name", {.bus_bytes = &unterminated}, kOrvErrMsg, "Invalid ORV I2C bus name."},
      {"empty name", {.bus_bytes = &empty}, kOrvErrMsg, "Invalid ORV I2C bus name."},
      {"read too long", {.rx_size = 0xFFFFFFFF}, kOrvErrMsg, "Invalid ORV I2C read length 4294967295."},
      {"foreign bus", {.bus = "spi0", .tx = {0x00}}, kOrvErrNotFound, nullptr},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    EXPECT_EQ(Transfer(c.req), c.expected) << c.what;
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << c.what;
    }
  }
  // Nothing reached a chip.
  EXPECT_TRUE(chip_.Log().empty());
}

TEST_F(I2cMgrTest, OpensOfOneBusShareItsObjectAndRow) {
  const char* long_name = "i2c7-with-a-name-longer-than-31-characters";
  OrvI2cConfig config{100000, 0x10, 0, 0, 0};
  OrvI2cClient* a = nullptr;
  OrvI2cClient* b = nullptr;
  ASSERT_EQ(OrvI2cMgr::OpenBus(long_name, &config, &a), kOrvErrNone);
  // The bus keeps 31 characters of this 42-character name, yet the second open with the full name
  // must still find it.
  ASSERT_EQ(OrvI2cMgr::OpenBus(long_name, &config, &b), kOrvErrNone);
  ASSERT_NE(a, b);
  EXPECT_EQ(a->bus(), b->bus());
  EXPECT_STREQ(a->bus()->name(), "i2c7-with-a-name-longer-than-31");
  EXPECT_EQ(a->bus()->number(), 7);
  EXPECT_FALSE(a->bus()->is_i3c());
  // One row, its name cut to 15 characters.
  int rows = 0;
  for (int i = 0; i < 8; ++i) {
    // The comparison adds 1 for each matching row, so a second row for the same bus would give 2.
    rows += test::ReadValue(OrvI2cMgr::kBusStatName, i, "name") == "i2c7-with-a-nam";
  }
  EXPECT_EQ(rows, 1);
  for (OrvI2cClient* c : {a, b}) {
    // The caller owns each client: it closes it first and then deletes it.
    c->Close();
    delete c;
  }
  // The first open of a name no controller owns creates nothing.
  OrvI2cClient* none = nullptr;
  EXPECT_EQ(OrvI2cMgr::OpenBus("i2c9", &config, &none), kOrvErrNotFound);
  EXPECT_EQ(none, nullptr);
}

// The Android platform: nothing is installed.
// A chip whose data port does not advance answers whole I2C transfers itself.
class PortChip : public OrvSimRegChip {
 public:
  // Answering true makes the controller pass a transfer on undivided, so the chip itself decides
  // what a register address means.
  bool FramesI2c() const override { return true; }
  OrvErr I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) override {
    // Only a lone address byte of 0x30 reads the port. Everything else behaves as an ordinary
    // register access.
    if (tx_len == 1 && tx[0] == 0x30) {
      for (size_t i = 0; i < rx_len; i++) {
        rx[i] = next_++;
      }
      return kOrvErrNone;
    }
    return Transfer(tx, tx_len, rx, rx_len);
  }
  // Carries on across transfers, so a further port read would continue where the last one ended.
  uint8_t next_ = 1;
};

TEST_F(I2cMgrTest, AChipThatFramesItsTransfersAnswersThemWhole) {
  PortChip chip;
  chip.Poke(0x31, 0x77);
  controller_.AddChip("i2c5", 0x10, &chip);
  const OrvI2cConfig config{400000, 0x10, 0, 0, 0};
  OrvI2cClient* client = nullptr;
  ASSERT_EQ(OrvI2cMgr::OpenBus("i2c5", &config, &client), kOrvErrNone);
  uint8_t reg = 0x30;
  std::vector<uint8_t> got(3);
  ASSERT_EQ(client->Transfer(&reg, 1, got.data(), got.size(), 1'000'000), kOrvErrNone);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
  reg = 0x31;
  ASSERT_EQ(client->Transfer(&reg, 1, got.data(), 1, 1'000'000), kOrvErrNone);
  EXPECT_EQ(got[0], 0x77);
  client->Close();
  delete client;
  // The controller was given the address of a local object, so the chip is taken off the bus
  // before it goes out of scope.
  controller_.RemoveChip("i2c5", 0x10);
}

// Derives from the plain sensor fixture, so no simulated I2C controller is registered.
class I2cMgrNoControllerTest : public test::SensorTest {};

TEST_F(I2cMgrNoControllerTest, EveryOpenAndRemoteTransferIsNotFound) {
  OrvI2cConfig config{400000, 0x39, 0, 0, 0};
  OrvI2cClient* client = nullptr;
  EXPECT_EQ(OrvI2cMgr::OpenBus("i2c5", &config, &client), kOrvErrNotFound);
  EXPECT_EQ(client, nullptr);

  OrvFbb<OrvMsgI2cTransferReqBuilder> payload;
  auto bus = OrvFbbCreateText(payload.Fbb(), "i2c5");
  payload.Table()->add_bus(bus);
  payload.Table()->add_rx_size(1);
  OrvResp resp;
  EXPECT_EQ(Send(OrvI2cMgr::services_.server->handle(), kOrvReqTypeI2cTransfer, &resp, &payload), kOrvErrNotFound);
}

}  // namespace
}  // namespace orv
