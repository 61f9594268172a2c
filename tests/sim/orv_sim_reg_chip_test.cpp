#include "sim/orv_sim_reg_chip.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/orv_sim_i2c.h"
#include "sim/orv_sim_mmc.h"
#include "sim/orv_sim_tmd2725.h"

namespace orv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Read(OrvSimRegChip& chip, uint8_t reg, size_t len) {
  Bytes out(len);
  EXPECT_EQ(chip.Transfer(&reg, 1, out.data(), len), kOrvErrNone);
  return out;
}

TEST(SimRegChipTest, BlockAccessesAutoIncrementAndWrap) {
  OrvSimRegChip chip;
  chip.SetResetValue(0x92, 0x5A);
  const Bytes write = {0xFE, 1, 2, 3};
  ASSERT_EQ(chip.Transfer(write.data(), write.size(), nullptr, 0), kOrvErrNone);
  EXPECT_EQ(chip.Peek(0xFE), 1);
  EXPECT_EQ(chip.Peek(0xFF), 2);
  EXPECT_EQ(chip.Peek(0x00), 3);
  EXPECT_EQ(Read(chip, 0xFF, 2), (Bytes{2, 3}));
  // A read without a register goes on from where the last one stopped.
  Bytes next(1);
  ASSERT_EQ(chip.Transfer(nullptr, 0, next.data(), 1), kOrvErrNone);
  EXPECT_EQ(next[0], 0);
  EXPECT_EQ(Read(chip, 0x92, 1), Bytes{0x5A});
  chip.Poke(0x92, 0);
  chip.Reset();
  EXPECT_EQ(chip.Peek(0x92), 0x5A);
  EXPECT_EQ(chip.Peek(0xFE), 0);
}

TEST(SimRegChipTest, MasksAndHooksShapeWritesAndReads) {
  OrvSimRegChip chip;
  chip.SetResetValue(0x10, 0xF0);
  chip.SetReadOnlyMask(0x10, 0xF0);
  chip.SetResetValue(0x11, 0x0F);
  chip.SetWriteOneToClearMask(0x11, 0x0F);
  // Status cleared on read.
  chip.SetResetValue(0x12, 0x81);
  chip.SetReadOnlyMask(0x12, 0xFF);
  chip.SetReadHook(0x12, [](OrvSimRegChip::Regs& regs, uint8_t reg) {
    uint8_t value = regs[reg];
    regs[reg] = 0;
    return value;
  });
  // A command register that loads a count.
  chip.SetWriteHook(0x13, [](OrvSimRegChip::Regs& regs, uint8_t reg, uint8_t value) { regs[0x14] = value * 2; });
  const Bytes write = {0x10, 0x0A, 0x05, 0x00, 0x21};
  ASSERT_EQ(chip.Transfer(write.data(), write.size(), nullptr, 0), kOrvErrNone);
  EXPECT_EQ(chip.Peek(0x10), 0xFA);  // high nibble read-only
  EXPECT_EQ(chip.Peek(0x11), 0x0A);  // bits 0 and 2 cleared by their 1s
  EXPECT_EQ(chip.Peek(0x14), 0x42);
  EXPECT_EQ(Read(chip, 0x12, 1), Bytes{0x81});
  EXPECT_EQ(Read(chip, 0x12, 1), Bytes{0x00});
}

TEST(SimRegChipTest, FaultsLogAndInterruptLine) {
  OrvSimRegChip chip;
  chip.Poke(0x01, 0x33);
  chip.FailTransferAfter(1, kOrvErrTimeout);
  uint8_t reg = 0x01;
  uint8_t value = 0;
  EXPECT_EQ(chip.Transfer(&reg, 1, &value, 1), kOrvErrNone);
  EXPECT_EQ(chip.Transfer(&reg, 1, &value, 1), kOrvErrTimeout);
  EXPECT_EQ(chip.Transfer(&reg, 1, &value, 1), kOrvErrNone);
  chip.SetSilent(true);
  EXPECT_EQ(chip.Transfer(&reg, 1, &value, 1), kOrvErrIo);
  uint8_t mrl[2] = {0x00, 0x20};
  EXPECT_EQ(chip.Ccc(kOrvI3cCccSetmrl, true, mrl, 2), kOrvErrIo);
  chip.SetSilent(false);
  EXPECT_EQ(chip.Ccc(kOrvI3cCccSetmrl, true, mrl, 2), kOrvErrNone);
  EXPECT_EQ(chip.max_read_len(), 0x20);

  std::vector<OrvSimRegChip::LogEntry> log = chip.Log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].tx, Bytes{0x01});
  EXPECT_EQ(log[0].rx, Bytes{0x33});
  EXPECT_EQ(log[1].result, kOrvErrTimeout);
  EXPECT_TRUE(log[1].rx.empty());
  EXPECT_TRUE(log[5].ccc);
  EXPECT_EQ(log[5].code, kOrvI3cCccSetmrl);
  EXPECT_EQ(log[5].tx, (Bytes{0x00, 0x20}));

  std::vector<bool> levels;
  chip.SetIrqLine([&](bool asserted) { levels.push_back(asserted); });
  chip.SetIrq(true);
  chip.SetIrq(false);
  EXPECT_EQ(levels, (std::vector<bool>{true, false}));
}

// A hook that raises the interrupt (a chip whose status read re-arms its line) deadlocked on the
// chip's lock: its edge is raised once the transaction ends, outside the lock.
TEST(SimRegChipTest, AHookRaisesTheInterruptOnceItsTransactionEnded) {
  OrvSimRegChip chip;
  std::vector<bool> levels;
  bool locked_when_raised = false;
  chip.SetIrqLine([&](bool asserted) {
    // The line may look at the chip again.
    locked_when_raised = chip.Peek(0x20) != 0x5A;
    levels.push_back(asserted);
  });
  chip.SetReadHook(0x20, [&](OrvSimRegChip::Regs& regs, uint8_t reg) {
    chip.SetIrq(true);
    chip.SetIrq(false);
    regs[reg] = 0x5A;
    return uint8_t{0x11};
  });
  EXPECT_EQ(Read(chip, 0x20, 1), Bytes{0x11});
  EXPECT_EQ(levels, (std::vector<bool>{true, false}));
  EXPECT_FALSE(locked_when_raised);
}

// Faults aimed at a register fail only the transactions that reach it, within a block too, as
// often as asked; the others go through and the test never counts transfers.
TEST(SimRegChipTest, ARegisterFaultFailsOnlyTheAccessesOfThatRegister) {
  OrvSimRegChip chip;
  chip.Poke(0x12, 0x34);
  chip.FailRegister(0x12, 2, kOrvErrTimeout);
  uint8_t buf[4] = {};
  const uint8_t other = 0x40;
  const uint8_t block = 0x10;  // 0x10..0x13
  const uint8_t write[] = {0x12, 0x99};
  EXPECT_EQ(chip.Transfer(&other, 1, buf, 2), kOrvErrNone);
  EXPECT_EQ(chip.Transfer(&block, 1, buf, 4), kOrvErrTimeout);
  EXPECT_EQ(chip.Transfer(write, 2, nullptr, 0), kOrvErrTimeout);
  EXPECT_EQ(chip.Peek(0x12), 0x34);
  EXPECT_EQ(chip.Transfer(write, 2, nullptr, 0), kOrvErrNone);
  EXPECT_EQ(chip.Peek(0x12), 0x99);
  chip.FailRegister(0x12, 5, kOrvErrIo);
  chip.FailRegister(0x12, 0, kOrvErrIo);
  EXPECT_EQ(chip.Transfer(&block, 1, buf, 4), kOrvErrNone);
}

TEST(SimI2cControllerTest, I3cChipMovesToItsDynamicAddressAndAbsentChipsNack) {
  OrvSimRegChip plain;
  OrvSimRegChip i3c;
  OrvSimI2cController controller({"i3c0"});
  controller.AddChip("i3c0", 0x29, &plain);
  controller.AddI3cChip("i3c0", 0x30, &i3c);
  EXPECT_EQ(controller.ChipAt("i3c0", 0x29), &plain);
  EXPECT_EQ(controller.ChipAt("i3c0", 0x30), &i3c);
  EXPECT_EQ(controller.ChipAt("i2c0", 0x29), nullptr);
  EXPECT_FALSE(controller.AssignDynamicAddr("i3c0", 0x29, 0x08));  // not an I3C chip
  EXPECT_TRUE(controller.AssignDynamicAddr("i3c0", 0x30, 0x08));
  EXPECT_EQ(controller.ChipAt("i3c0", 0x30), nullptr);
  EXPECT_EQ(controller.ChipAt("i3c0", 0x08), &i3c);
  EXPECT_EQ(controller.DynamicAddr("i3c0", 0x30), 0x08u);
  // A reset of the chip drops its dynamic address; a plain chip's does nothing.
  i3c.ResetAddress();
  plain.ResetAddress();
  EXPECT_EQ(controller.ChipAt("i3c0", 0x08), nullptr);
  EXPECT_EQ(controller.ChipAt("i3c0", 0x30), &i3c);
  EXPECT_EQ(controller.DynamicAddr("i3c0", 0x30), 0u);
  EXPECT_FALSE(controller.ReturnToStaticAddr("i3c0", 0x29));
  controller.RemoveChip("i3c0", 0x29);
  EXPECT_EQ(controller.ChipAt("i3c0", 0x29), nullptr);
  refcount::reffed_ptr<OrvI2cBus> bus;
  EXPECT_EQ(controller.CreateBus("i2c0", &bus), kOrvErrNotFound);
}

TEST(SimTmd2725Test, AnswersItsIdAndTheCountOnlyWhileMeasuring) {
  OrvSimTmd2725 chip;
  EXPECT_EQ(Read(chip, OrvSimTmd2725::kRegId, 1), Bytes{0xE4});
  const Bytes id_write = {OrvSimTmd2725::kRegId, 0x00};
  ASSERT_EQ(chip.Transfer(id_write.data(), id_write.size(), nullptr, 0), kOrvErrNone);
  EXPECT_EQ(Read(chip, OrvSimTmd2725::kRegId, 1), Bytes{0xE4});
  chip.SetProxCount(0xFF);
  EXPECT_EQ(Read(chip, OrvSimTmd2725::kRegPdata, 1), Bytes{0x00});
  const Bytes enable = {OrvSimTmd2725::kRegEnable, 0x05};
  ASSERT_EQ(chip.Transfer(enable.data(), enable.size(), nullptr, 0), kOrvErrNone);
  EXPECT_EQ(Read(chip, OrvSimTmd2725::kRegPdata, 1), Bytes{0xFF});
  chip.SetProxCount(42);
  EXPECT_EQ(Read(chip, OrvSimTmd2725::kRegPdata, 1), Bytes{42});
  // Power on alone measures nothing.
  const Bytes power_only = {OrvSimTmd2725::kRegEnable, 0x01};
  ASSERT_EQ(chip.Transfer(power_only.data(), power_only.size(), nullptr, 0), kOrvErrNone);
  EXPECT_EQ(Read(chip, OrvSimTmd2725::kRegPdata, 1), Bytes{0x00});

  OrvSimTmd2725 foreign(0xE5);
  EXPECT_EQ(Read(foreign, OrvSimTmd2725::kRegId, 1), Bytes{0xE5});
}

// In continuous measurement the MMC's data registers hold one measurement for a whole burst from
// X's high byte: a field that moves after the burst began does not reach its Y and Z bytes.
TEST(SimMmcTest, ABurstInContinuousMeasurementHoldsOneMeasurement) {
  OrvSimMmc chip;
  const Bytes ctrl0 = {OrvSimMmc::kRegCtrl0, 0x80};  // CMM_FREQ_EN
  const Bytes ctrl2 = {OrvSimMmc::kRegCtrl2, 0x10};  // CMM_EN
  ASSERT_EQ(chip.Transfer(ctrl0.data(), ctrl0.size(), nullptr, 0), kOrvErrNone);
  ASSERT_EQ(chip.Transfer(ctrl2.data(), ctrl2.size(), nullptr, 0), kOrvErrNone);
  auto word = [](const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); };
  chip.SetField(30, 0, -40);
  EXPECT_EQ(word(Read(chip, OrvSimMmc::kRegData, 2), 0), OrvSimMmc::WordOf(30));
  chip.SetField(0, 30, -20);
  const Bytes rest = Read(chip, OrvSimMmc::kRegData + 2, 4);
  EXPECT_EQ(word(rest, 0), OrvSimMmc::WordOf(0));
  EXPECT_EQ(word(rest, 2), OrvSimMmc::WordOf(-40));
  // The next burst is the next measurement.
  const Bytes next = Read(chip, OrvSimMmc::kRegData, 6);
  EXPECT_EQ(word(next, 0), OrvSimMmc::WordOf(0));
  EXPECT_EQ(word(next, 2), OrvSimMmc::WordOf(30));
  EXPECT_EQ(word(next, 4), OrvSimMmc::WordOf(-20));
}

}  // namespace
}  // namespace orv
