#include "sim/orv_sim_spi.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv {
namespace {

using Bytes = std::vector<uint8_t>;

// Frames of each chip's shape against the same registers.
TEST(SimSpiControllerTest, EachChipFramesItsAddressAndReadBit) {
  OrvSimRegChip one_byte;
  OrvSimRegChip two_bytes;
  OrvSimRegChip low_read_bit;
  OrvSimSpiController controller({"spi0"});
  controller.AddChip("spi0", -1, &one_byte);
  controller.AddChip("spi0", 4, &two_bytes, {.read_bit = 0x80, .addr_bytes = 2});
  controller.AddChip("spi0", 5, &low_read_bit, {.read_bit = 0x01, .addr_bytes = 1});
  for (OrvSimRegChip* chip : {&one_byte, &two_bytes, &low_read_bit}) {
    chip->Poke(0x10, 0x11);
    chip->Poke(0x11, 0x22);
    chip->Poke(0x7E, 0x33);
  }
  struct Case {
    const char* what;
    int32_t cs;
    Bytes tx;
    Bytes rx;
  };
  const Case cases[] = {
      {"read after one address byte", -1, {0x90, 0, 0}, {0, 0x11, 0x22}},
      {"write after one address byte", -1, {0x11, 0x44}, {0, 0}},
      {"read after two address bytes", 4, {0x80, 0x10, 0, 0}, {0, 0, 0x11, 0x22}},
      {"the register is the second byte", 4, {0x80, 0x7E, 0}, {0, 0, 0x33}},
      {"a read bit in bit 0", 5, {0x7F, 0}, {0, 0x33}},
      {"only the address", 4, {0x80, 0x10}, {0, 0}},
      {"nobody selected", 9, {0x90, 0}, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Bytes rx(c.tx.size(), 0xEE);
    EXPECT_EQ(controller.Transfer("spi0", c.cs, c.tx.data(), rx.data(), rx.size()), kOrvErrNone) << c.what;
    EXPECT_EQ(rx, c.rx) << c.what;
  }
  EXPECT_EQ(one_byte.Peek(0x11), 0x44);
  // Each chip logged the transfers it was selected for, with what it answered.
  ASSERT_EQ(one_byte.Log().size(), 2u);
  EXPECT_EQ(one_byte.Log()[0].tx, (Bytes{0x90, 0, 0}));
  EXPECT_EQ(one_byte.Log()[0].rx, (Bytes{0, 0x11, 0x22}));
  EXPECT_FALSE(one_byte.Log()[0].is_write);
  EXPECT_TRUE(one_byte.Log()[1].is_write);
  EXPECT_EQ(two_bytes.Log().size(), 3u);
  EXPECT_EQ(low_read_bit.Log().size(), 1u);

  // A fault fails the frame and changes nothing.
  two_bytes.FailTransferAfter(0, kOrvErrIo);
  const Bytes write = {0x00, 0x10, 0x99};
  Bytes rx(3, 0xEE);
  EXPECT_EQ(controller.Transfer("spi0", 4, write.data(), rx.data(), rx.size()), kOrvErrIo);
  EXPECT_EQ(two_bytes.Peek(0x10), 0x11);
  EXPECT_EQ(rx, Bytes(3, 0xEE));
  EXPECT_EQ(two_bytes.Log().back().result, kOrvErrIo);
  EXPECT_TRUE(two_bytes.Log().back().rx.empty());

  // A fault aimed at a register fails the accesses of that register only, as often as asked.
  one_byte.FailRegister(0x7E, 2, kOrvErrTimeout);
  const Bytes read_7e = {0xFE, 0};
  const Bytes read_10 = {0x90, 0};
  for (OrvErr expected : {kOrvErrTimeout, kOrvErrTimeout, kOrvErrNone}) {
    EXPECT_EQ(controller.Transfer("spi0", -1, read_10.data(), rx.data(), 2), kOrvErrNone);
    EXPECT_EQ(controller.Transfer("spi0", -1, read_7e.data(), rx.data(), 2), expected);
  }

  refcount::reffed_ptr<OrvSpiBus> bus;
  EXPECT_EQ(controller.CreateBus("spi1", &bus), kOrvErrNotFound);
}

// A chip polled without end keeps the log at its bound, holding the newest transfers.
TEST(SimSpiControllerTest, TheLogKeepsOnlyTheNewestTransfers) {
  OrvSimRegChip chip;
  OrvSimSpiController controller({"spi0"});
  controller.AddChip("spi0", -1, &chip);
  constexpr size_t kExtra = 5;
  for (size_t i = 0; i < OrvSimRegChip::kMaxLog + kExtra; i++) {
    // Writes of the counter's low byte to register 0x01, so each transfer is told apart.
    const Bytes tx = {0x01, static_cast<uint8_t>(i)};
    Bytes rx(tx.size());
    ASSERT_EQ(controller.Transfer("spi0", -1, tx.data(), rx.data(), rx.size()), kOrvErrNone);
  }
  std::vector<OrvSimRegChip::LogEntry> log = chip.Log();
  ASSERT_EQ(log.size(), OrvSimRegChip::kMaxLog);
  EXPECT_EQ(chip.LogDropped(), kExtra);
  EXPECT_EQ(log.front().tx, (Bytes{0x01, static_cast<uint8_t>(kExtra)}));
  EXPECT_EQ(log.back().tx, (Bytes{0x01, static_cast<uint8_t>(OrvSimRegChip::kMaxLog + kExtra - 1)}));
}

}  // namespace
}  // namespace orv
