// The ST inertial unit models' interrupt edges: what a board that never takes them keeps.
#include "sim/orv_sim_st_imu.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "compat/orv_compat.h"
#include "sim/orv_sim_lsm6dsv.h"

namespace orv {
namespace {

class SimStImuTest : public ::testing::Test {
 protected:
  void SetUp() override { compat::SetClockNs(1'000'000'000); }
  void TearDown() override { compat::SetClockNs(-1); }

  static void Write(OrvSimRegChip* chip, uint8_t reg, uint8_t value) {
    const uint8_t tx[2] = {reg, value};
    EXPECT_EQ(chip->Transfer(tx, sizeof(tx), nullptr, 0), kOrvErrNone);
  }
  static uint8_t Read(OrvSimRegChip* chip, uint8_t reg) {
    uint8_t value = 0;
    EXPECT_EQ(chip->Transfer(&reg, 1, &value, 1), kOrvErrNone);
    return value;
  }
};

// A minute of an accelerometer at 120 Hz whose data-ready edges INT1 routes, read at its rate by a
// driver that polls and never ticked (a board without a line): the edges nobody takes stay bounded.
TEST_F(SimStImuTest, EdgesNobodyTakesStayBounded) {
  OrvSimLsm6dsv chip;
  Write(&chip, OrvSimStImu::kRegInt1Ctrl, 0x01);
  Write(&chip, OrvSimLsm6dsv::kRegCtrl1, 0x06);
  constexpr uint64_t kPeriodNs = 8'333'333;
  for (uint64_t t = 0; t < 60'000'000'000; t += kPeriodNs) {
    compat::AdvanceClockNs(static_cast<int64_t>(kPeriodNs));
    (void)Read(&chip, 0x1E);
  }
  EXPECT_GT(chip.Produced(OrvSimStImu::kAcc), 7000u);
  EXPECT_LE(chip.QueuedEdges(), OrvSimStImu::kMaxQueuedEdges);
  // A tick takes them.
  chip.Tick();
  EXPECT_LE(chip.QueuedEdges(), 1u);
}

}  // namespace
}  // namespace orv
