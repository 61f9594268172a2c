// Every touch controller's driver on its chip model handing the bus back to the AP: during an
// enable that is slow but within the controller's bounds, after an enable that failed, and after
// an update that ran for a second was taken over. Each ends with this side's bus closed, exactly
// one acknowledgement of the AP's request, and the controller left alone while the AP has it.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "compat/orv_compat.h"
#include "drivers/touch/fst2_device.h"
#include "drivers/touch/ft3658_device.h"
#include "drivers/touch/ftm5_device.h"
#include "drivers/touch/generic/gtx_device.h"
#include "drivers/touch/generic/s3908_device.h"
#include "drivers/touch/generic/touch_device.h"
#include "drivers/touch/gt9895_device.h"
#include "drivers/touch/s3908_device.h"
#include "drivers/touch/s6sy79x_device.h"
#include "sim/orv_sim_fst2.h"
#include "sim/orv_sim_ft3658.h"
#include "sim/orv_sim_gtx.h"
#include "sim/orv_sim_s3908.h"
#include "sim/orv_sim_s6sy79x.h"
#include "tests/drivers/touch/touch_fixture.h"

namespace orv {
namespace {

class OwnerChangeTest;

// A touch driver with its chip model.
struct OwnerRow {
  const char* name;
  test::DriverEntry entry;
  const char* path;
  // The node's "gesture_type" of the single tap alone.
  int tap_only;
  // The model's chip select on "spi1" (1: the fixture's GTX model).
  int32_t cs;
  OrvSimRegChip& (*model)(OwnerChangeTest&);
  // Makes the enable slow but within the controller's bounds (null: the enable runs through on the
  // driver's context, and an owner that comes meanwhile waits for it).
  void (*slow)(OwnerChangeTest&);
  // Makes every enable fail.
  void (*fail)(OwnerChangeTest&);
  // The device takes over an update that ran for a second.
  bool takes_over = false;
};

class OwnerChangeTest : public test::TouchTest, public ::testing::WithParamInterface<OwnerRow> {
 public:
  static constexpr uint32_t kModelLine = kLine + 1;

  OwnerChangeTest() : TouchTest({GetParam().entry}) {
    if (GetParam().cs != 1) {
      OrvSimRegChip& model = GetParam().model(*this);
      AddSpiChip("spi1", GetParam().cs, &model);
      ConnectLine(&model, kModelLine);
    }
  }

  OrvSimGtx& gtx() { return chip_; }
  OrvSimS3908 s3908_;
  OrvSimFt3658 ft3658_;
  OrvSimS6sy79x s6sy79x_;
  OrvSimFst2 fst2_{OrvSimFst2::Variant::kFst2};
  OrvSimFst2 ftm5_{OrvSimFst2::Variant::kFtm5};

 protected:
  // The device with its tap sensor started; the AP has the bus.
  void AddDevice() {
    const OwnerRow& row = GetParam();
    const uint32_t line = row.cs == 1 ? kLine : kModelLine;
    AddChild(std::string(row.path) + "/0",
             "bus_name=spi1\nspi_mode=0\nbus_freq_hz=10000000\nspi_word_size=8\ncs_gpio=" + std::to_string(row.cs) +
                 "\nintr_id=" + std::to_string(line) +
                 "\nintr_type=1\npanel_height_pixel=2400\npanel_height_mm=150\nmm2px=3\ngesture_type=" +
                 std::to_string(row.tap_only) + "\n" + test::GestureParamLines(20));
    StartGesture(kOrvSensorTypeTouchSingleTap);
  }
  size_t Accesses() {
    OrvSimRegChip& model = GetParam().model(*this);
    return model.Log().size() + model.LogDropped();
  }
  // The AP announced after `before` acknowledgements: its request is answered exactly once, with
  // this side's bus closed and the controller no longer touched.
  void ExpectHandedBack(size_t before) {
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          const std::vector<std::string> acks = server_->acks();
          return acks.size() > before && acks.back().rfind("request", 0) == 0;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(OpenSpiClients("spi1", GetParam().cs), 0);
    const size_t acks = server_->acks().size();
    const size_t accesses = Accesses();
    EXPECT_FALSE(test::WaitUntil([&] { return server_->acks().size() > acks || Accesses() > accesses; },
                                 std::chrono::milliseconds(50)));
    const std::vector<std::string> all = server_->acks();
    std::vector<std::string> after(all.begin() + static_cast<long>(before), all.end());
    // A release acknowledged while this side still had the bus, then the one request.
    if (after.size() == 2 && after[0] == "release") after.erase(after.begin());
    EXPECT_EQ(after, std::vector<std::string>{"request:0"});
  }
};

void PrintTo(const OwnerRow& row, std::ostream* os) { *os << row.name; }

TEST_P(OwnerChangeTest, TheApTakingTheBusDuringASlowEnableGetsItBack) {
  AddDevice();
  if (GetParam().slow != nullptr) GetParam().slow(*this);
  const size_t accesses = Accesses();
  Announce(OrvTbnEvent::kXal);
  if (GetParam().slow != nullptr) {
    ASSERT_TRUE(test::WaitUntil([&] { return Accesses() > accesses; }));
  }
  Announce(OrvTbnEvent::kAp);
  ExpectHandedBack(0);
}

TEST_P(OwnerChangeTest, TheApTakingTheBusAfterAFailedEnableGetsItBack) {
  AddDevice();
  GetParam().fail(*this);
  const size_t accesses = Accesses();
  Announce(OrvTbnEvent::kXal);
  // The enable touched the controller and let the bus go.
  ASSERT_TRUE(test::WaitUntil([&] { return Accesses() > accesses && OpenSpiClients("spi1", GetParam().cs) == 0; }));
  const size_t before = server_->acks().size();
  Announce(OrvTbnEvent::kAp);
  ExpectHandedBack(before);
}

class TakeOverTest : public OwnerChangeTest {};

TEST_P(TakeOverTest, TheApTakingTheBusAfterATakeOverGetsItBack) {
  compat::SetClockNs(5'000'000'000);
  // The mailbox is polled only as the clock moves: the command stays written once.
  compat::SetTimersOnClock(true);
  AddDevice();
  // The controller acknowledges nothing for a long while.
  gtx().SetMailbox(OrvSimGtx::Mailbox{100000});
  Announce(OrvTbnEvent::kXal);
  ASSERT_TRUE(test::WaitUntil([&] { return gtx().Commands().size() == 1; }));
  Announce(OrvTbnEvent::kAp);
  // The AP's event reaches the device before the clock moves: the take-over finds the bus gone.
  ASSERT_TRUE(test::RunOnWorker(test::ListedSensor(kOrvSensorTypeTouchSingleTap)->sampling_worker(), [] {}));
  ASSERT_TRUE(compat::AdvanceClockNs(1'000'000'000));
  ExpectHandedBack(0);
}

OrvSimRegChip& Gtx(OwnerChangeTest& t) { return t.gtx(); }
OrvSimRegChip& S3908(OwnerChangeTest& t) { return t.s3908_; }
OrvSimRegChip& Ft3658(OwnerChangeTest& t) { return t.ft3658_; }
OrvSimRegChip& S6sy79x(OwnerChangeTest& t) { return t.s6sy79x_; }
OrvSimRegChip& Fst2(OwnerChangeTest& t) { return t.fst2_; }
OrvSimRegChip& Ftm5(OwnerChangeTest& t) { return t.ftm5_; }

// Each command takes most of the polls it may; each answered with a checksum error.
void SlowGtx(OwnerChangeTest& t) { t.gtx().SetMailbox(OrvSimGtx::Mailbox{.ack_after = 25, .state_after = 25}); }
void FailGtx(OwnerChangeTest& t) { t.gtx().SetMailbox(OrvSimGtx::Mailbox{.ack_after = 0, .ack = 0x04}); }
// The wake-up is confirmed within the deep-sleep wait; the gesture mode is refused.
void SlowS3908(OwnerChangeTest& t) { t.s3908_.SetConfirmDelayNs(OrvSimS3908::kCmdWake, 15'000'000); }
void FailS3908(OwnerChangeTest& t) { t.s3908_.RefuseConfig(OrvSimS3908::kConfigGestureMode, 100000); }
// The gesture mode comes at its last read, or never.
void SlowFt3658(OwnerChangeTest& t) { t.ft3658_.SetGestureModeReads(4); }
void FailFt3658(OwnerChangeTest& t) { t.ft3658_.SetGestureModeReads(-1); }
// No answer is in sync; the chip id is not the driver's.
void FailS6sy79x(OwnerChangeTest& t) { t.s6sy79x_.SetBadSync(100000); }
void FailFst2(OwnerChangeTest& t) { t.fst2_.SetChipId(0x01, 0x02); }
void FailFtm5(OwnerChangeTest& t) { t.ftm5_.SetChipId(0x01, 0x02); }

const OwnerRow kRows[] = {
    {.name = "Gt9895", .entry = {&gt9895::DeviceMgr::Init, &gt9895::DeviceMgr::Deinit}, .path = "/dev/gt9895",
     .tap_only = 2, .cs = 1, .model = &Gtx, .slow = &SlowGtx, .fail = &FailGtx, .takes_over = true},
    {.name = "Gtx", .entry = {&wvd_gtx::DeviceMgr::Init, &wvd_gtx::DeviceMgr::Deinit}, .path = "/dev/gtx",
     .tap_only = 1, .cs = 1, .model = &Gtx, .slow = &SlowGtx, .fail = &FailGtx},
    {.name = "S3908Generic", .entry = {&wvd_s3908::DeviceMgr::Init, &wvd_s3908::DeviceMgr::Deinit},
     .path = "/dev/s3908", .tap_only = 1, .cs = 3, .model = &S3908, .slow = &SlowS3908, .fail = &FailS3908},
    {.name = "S3908", .entry = {&s3908::S3908DeviceMgr::Init, &s3908::S3908DeviceMgr::Deinit}, .path = "/dev/s3908",
     .tap_only = 2, .cs = 3, .model = &S3908, .slow = &SlowS3908, .fail = &FailS3908},
    {.name = "Ft3658", .entry = {&ft3658::DeviceMgr::Init, &ft3658::DeviceMgr::Deinit}, .path = "/dev/ft3658",
     .tap_only = 2, .cs = 4, .model = &Ft3658, .slow = &SlowFt3658, .fail = &FailFt3658},
    {.name = "S6sy79x", .entry = {&s6sy79x::DeviceMgr::Init, &s6sy79x::DeviceMgr::Deinit}, .path = "/dev/s6sy79x",
     .tap_only = 2, .cs = 5, .model = &S6sy79x, .slow = nullptr, .fail = &FailS6sy79x},
    {.name = "Fst2", .entry = {&fst2::DeviceMgr::Init, &fst2::DeviceMgr::Deinit}, .path = "/dev/fst2",
     .tap_only = 2, .cs = 2, .model = &Fst2, .slow = nullptr, .fail = &FailFst2},
    {.name = "Ftm5", .entry = {&ftm5::DeviceMgr::Init, &ftm5::DeviceMgr::Deinit}, .path = "/dev/ftm5",
     .tap_only = 2, .cs = 2, .model = &Ftm5, .slow = nullptr, .fail = &FailFtm5},
};

std::vector<OwnerRow> TakingOver() {
  std::vector<OwnerRow> rows;
  for (const OwnerRow& row : kRows) {
    if (row.takes_over) rows.push_back(row);
  }
  return rows;
}

std::string RowName(const ::testing::TestParamInfo<OwnerRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Touch, OwnerChangeTest, ::testing::ValuesIn(kRows), RowName);
INSTANTIATE_TEST_SUITE_P(Touch, TakeOverTest, ::testing::ValuesIn(TakingOver()), RowName);

}  // namespace
}  // namespace orv
