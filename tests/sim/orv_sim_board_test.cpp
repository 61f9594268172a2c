// The board table's boards as Create builds them: the driver managers a board may register, the
// places its chips take, and the hardware and scenes its chips name.
#include "sim/orv_sim_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#include "sim/orv_sim_touch.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

template <size_t N>
OrvErr FakeInit() {
  return kOrvErrNone;
}
template <size_t N>
void FakeDeinit() {}

template <size_t... I>
std::vector<OrvSimDeviceMgr> MakeMgrs(std::index_sequence<I...>) {
  return {{&FakeInit<I>, &FakeDeinit<I>}...};
}
// 25 distinct managers.
const std::vector<OrvSimDeviceMgr> kMgrs = MakeMgrs(std::make_index_sequence<25>());

size_t UsedSlots() {
  size_t used = 0;
  for (const OrvDeviceList::DeviceMgrNode& node : OrvDeviceList::device_mgr_list_) {
    used += node.used ? 1 : 0;
  }
  return used;
}

// A board of one chip per manager of `mgrs`.
std::vector<OrvSimBoardChip> ChipsWith(const std::vector<OrvSimDeviceMgr>& mgrs) {
  std::vector<OrvSimBoardChip> chips;
  for (size_t i = 0; i < mgrs.size(); i++) {
    chips.push_back({"test", "chip" + std::to_string(i), {mgrs[i]}});
  }
  return chips;
}

TEST(SimBoardTest, ABoardRegistersAtMostTheListsManagersEachOnce) {
  const std::vector<OrvSimDeviceMgr> twenty(kMgrs.begin(), kMgrs.begin() + 20);
  std::vector<OrvSimDeviceMgr> repeated = twenty;
  repeated.insert(repeated.end(), twenty.begin(), twenty.begin() + 5);
  const std::vector<OrvSimDeviceMgr> twenty_one(kMgrs.begin(), kMgrs.begin() + 21);
  struct Case {
    const char* what;
    std::vector<OrvSimDeviceMgr> mgrs;
    OrvErr result;
    size_t registered;
  } cases[] = {
      {"twenty", twenty, kOrvErrNone, 20},
      {"twenty, five of them named twice", repeated, kOrvErrNone, 20},
      {"twenty-one", twenty_one, kOrvErrFull, 0},
      {"twenty-five", kMgrs, kOrvErrFull, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<OrvSimBoard> board;
    std::string problem;
    EXPECT_EQ(OrvSimBoard::Create("test", ChipsWith(c.mgrs), &board, &problem), c.result);
    EXPECT_EQ(UsedSlots(), c.registered);
    EXPECT_EQ(board != nullptr, c.result == kOrvErrNone);
    if (c.result != kOrvErrNone) {
      EXPECT_EQ(problem, "board \"test\" registers " + std::to_string(c.mgrs.size()) +
                             " driver managers; the device-manager list holds 20");
    }
    OrvDeviceList::Deinit();
  }
}

// Where one chip of a test board sits.
struct Spot {
  enum Kind { kI2c, kI3c, kSpi, kIntr } kind;
  const char* bus;
  int at;
};

OrvSimRegChip* NewModel(OrvSimBoard* board) { return board->Make<OrvSimRegChip>(); }

void Put(OrvSimBoard* board, const Spot& spot) {
  switch (spot.kind) {
    case Spot::kI2c:
      return board->AddI2cChip(spot.bus, spot.at, NewModel(board));
    case Spot::kI3c:
      return board->AddI3cChip(spot.bus, spot.at, NewModel(board));
    case Spot::kSpi:
      return board->AddSpiChip(spot.bus, spot.at, NewModel(board));
    case Spot::kIntr:
      return board->AddIntrLine(NewModel(board), spot.at);
  }
}

TEST(SimBoardTest, TwoChipsInOnePlaceAreRefused) {
  static const struct Case {
    Spot a;
    Spot b;
    const char* problem;  // empty: both fit
  } cases[] = {
      {{Spot::kI2c, "i2c1", 0x39}, {Spot::kI2c, "i2c1", 0x39}, "board \"test\": a and b both sit on i2c1 address 0x39"},
      {{Spot::kI2c, "i2c1", 0x39}, {Spot::kI2c, "i2c2", 0x39}, ""},
      {{Spot::kI2c, "i3c0", 0x6a}, {Spot::kI3c, "i3c0", 0x6a}, "board \"test\": a and b both sit on i3c0 address 0x6a"},
      {{Spot::kSpi, "spi0", -1}, {Spot::kSpi, "spi0", -1}, "board \"test\": a and b both sit on spi0 chip select -1"},
      {{Spot::kSpi, "spi0", -1}, {Spot::kSpi, "spi0", 5}, ""},
      // An SPI chip select and an I2C address of one number on buses of one name are apart.
      {{Spot::kI2c, "bus0", 7}, {Spot::kSpi, "bus0", 7}, ""},
      // Two chips may drive one interrupt line.
      {{Spot::kIntr, "", 12}, {Spot::kIntr, "", 12}, ""},
  };
  static const Case* current = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    current = &c;
    std::vector<OrvSimBoardChip> chips = {
        {"test", "a", {kMgrs[0]}, [](OrvSimBoard* b) { Put(b, current->a); }},
        {"test", "b", {kMgrs[1]}, [](OrvSimBoard* b) { Put(b, current->b); }},
    };
    const bool fits = std::string(c.problem).empty();
    std::unique_ptr<OrvSimBoard> board;
    std::string problem;
    EXPECT_EQ(OrvSimBoard::Create("test", chips, &board, &problem), fits ? kOrvErrNone : kOrvErrExists);
    EXPECT_EQ(problem, c.problem);
    EXPECT_EQ(UsedSlots(), fits ? 2u : 0u);
    OrvDeviceList::Deinit();
  }
}

// The board's controllers carry every bus, pin and line its chips name, each chip where it said,
// and the scenes step on.
TEST(SimBoardTest, TheHardwareIsWhatTheChipsNameAndTheScenesRun) {
  static OrvSimRegChip* spi_chip = nullptr;
  static OrvSimRegChip* i3c_chip = nullptr;
  static std::atomic<uint64_t> steps{0};
  std::vector<OrvSimBoardChip> chips = {
      {"test", "imu", {kMgrs[0]},
       [](OrvSimBoard* b) {
         spi_chip = NewModel(b);
         spi_chip->Poke(0x10, 0xA5);
         b->AddSpiChip("spi1", 3, spi_chip);
         b->AddIntrLine(spi_chip, 7);
       }},
      {"test", "mag", {kMgrs[1]},
       [](OrvSimBoard* b) {
         i3c_chip = NewModel(b);
         b->AddI3cChip("i3c0", 0x30, i3c_chip);
         b->AddGpioPin("mag_reset");
         b->AddScene(std::chrono::milliseconds(1), [](uint64_t n) { steps = n + 1; });
       }},
      {"test", "counter", {kMgrs[2]}},
  };
  std::unique_ptr<OrvSimBoard> board;
  std::string problem;
  ASSERT_EQ(OrvSimBoard::Create("test", chips, &board, &problem), kOrvErrNone) << problem;
  EXPECT_EQ(board->name(), "test");
  ASSERT_TRUE(board->i2c() && board->spi() && board->gpio());
  EXPECT_EQ(board->i2c()->ChipAt("i3c0", 0x30), i3c_chip);
  EXPECT_EQ(board->i2c()->ChipAt("i3c0", 0x31), nullptr);
  uint8_t tx[2] = {0x90, 0};
  uint8_t rx[2] = {};
  EXPECT_EQ(board->spi()->Transfer("spi1", 3, tx, rx, sizeof(tx)), kOrvErrNone);
  EXPECT_EQ(rx[1], 0xA5);
  EXPECT_EQ(board->gpio()->Log("mag_reset").writes.size(), 0u);
  EXPECT_TRUE(test::WaitUntil([] { return steps.load() >= 3; }));
  board.reset();
  OrvDeviceList::Deinit();

  // A board of chips without hardware has no controllers.
  ASSERT_EQ(OrvSimBoard::Create("test", ChipsWith({kMgrs[0]}), &board, &problem), kOrvErrNone);
  EXPECT_FALSE(board->i2c() || board->spi() || board->gpio());
  OrvDeviceList::Deinit();
}

// Each touch controller adds itself: its place on the touch bus, its line and its scene, the
// negotiation's pins and line once, and one more acknowledging driver in "/tbn" "device_count".
std::atomic<uint64_t> touch_ticks{0};

// Touch controller `I` behind chip select I + 1 with line 41 + I; register 0x10 reads 0xA0 + I.
template <int I>
void InstallTouch(OrvSimBoard* b) {
  OrvSimRegChip* model = NewModel(b);
  model->Poke(0x10, static_cast<uint8_t>(0xA0 + I));
  OrvSimAddTouchChip(b, {model, I + 1, 41 + I, [](uint64_t now_ns) { touch_ticks++; }});
}

TEST(SimBoardTest, TouchControllersAddThemselvesToTheTouchBusAndTheNegotiation) {
  std::vector<OrvSimBoardChip> chips = {
      {"test", "first", {kMgrs[0]}, &InstallTouch<0>},
      {"test", "second", {kMgrs[1]}, &InstallTouch<1>},
  };
  std::unique_ptr<OrvSimBoard> board;
  std::string problem;
  ASSERT_EQ(OrvSimBoard::Create("test", chips, &board, &problem), kOrvErrNone) << problem;
  const std::vector<OrvSimBoard::RegistryProp> props = board->RegistryProps();
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].path, "/tbn");
  EXPECT_EQ(props[0].name, "device_count");
  EXPECT_EQ(props[0].value, "2");
  ASSERT_TRUE(board->spi() && board->gpio());
  for (int i = 0; i < 2; i++) {
    uint8_t tx[2] = {0x90, 0};
    uint8_t rx[2] = {};
    EXPECT_EQ(board->spi()->Transfer(kOrvSimTouchBus, i + 1, tx, rx, sizeof(tx)), kOrvErrNone);
    EXPECT_EQ(rx[1], 0xA0 + i);
  }
  // This side owns the touch bus.
  uint32_t level = 0;
  EXPECT_EQ(board->gpio()->PinOp(kOrvSimTbnAp2XalPin, &level, nullptr, nullptr, nullptr), kOrvErrNone);
  EXPECT_EQ(level, 1u);
  EXPECT_EQ(board->gpio()->PinOp(kOrvSimTbnXal2ApPin, &level, nullptr, nullptr, nullptr), kOrvErrNone);
  EXPECT_EQ(level, 0u);
  for (uint32_t line : {kOrvSimTbnLine, 41u, 42u}) {
    auto attached = OrvMakeReffed<OrvIntrLine>(kOrvHeapMain, line, 0, [](void*, const OrvTimestamp&) {}, nullptr,
                                               nullptr);
    EXPECT_EQ(board->gpio()->AttachIntr(attached.get()), kOrvErrNone) << line;
    attached->Detach();
  }
  EXPECT_TRUE(test::WaitUntil([] { return touch_ticks.load() >= 4; }));
  board.reset();
  OrvDeviceList::Deinit();
}

}  // namespace
}  // namespace orv
