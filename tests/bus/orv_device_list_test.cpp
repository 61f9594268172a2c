#include "bus/orv_device_list.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

std::vector<int> g_calls;
OrvErr g_fail_id_result = kOrvErrNone;
int g_fail_id = -1;

template <int kId>
OrvErr InitMgr() {
  g_calls.push_back(kId);
  return kId == g_fail_id ? g_fail_id_result : kOrvErrNone;
}
template <int kId>
void DeinitMgr() {
  g_calls.push_back(-kId);
}

template <int... kIds>
bool RegisterAll(std::integer_sequence<int, kIds...>) {
  return (OrvDeviceList::RegisterDeviceMgr(&InitMgr<kIds + 1>, &DeinitMgr<kIds + 1>) && ...);
}

class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_fail_id = -1;
  }
  void TearDown() override { OrvDeviceList::Deinit(); }
  test::LogCapture log_;
};

TEST_F(DeviceListTest, TwentySlotsAndTheRefusalIsReportedAtInit) {
  ASSERT_TRUE(RegisterAll(std::make_integer_sequence<int, OrvDeviceList::kMaxDeviceMgrs>()));
  EXPECT_FALSE(OrvDeviceList::RegisterDeviceMgr(&InitMgr<99>, &DeinitMgr<99>));
  EXPECT_EQ(OrvDeviceList::failure_count_, 1u);
  EXPECT_EQ(OrvDeviceList::Init(), kOrvErrNone);
  ASSERT_EQ(g_calls.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(g_calls[i], i + 1);
  }
  EXPECT_TRUE(log_.Contains("Failed to register 1 device managers prior to initialization."));
  g_calls.clear();
  OrvDeviceList::Deinit();
  ASSERT_EQ(g_calls.size(), 20u);
  EXPECT_EQ(g_calls[0], -1);
  EXPECT_EQ(OrvDeviceList::failure_count_, 0u);
  // Registrations do not survive a Deinit.
  g_calls.clear();
  EXPECT_EQ(OrvDeviceList::Init(), kOrvErrNone);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(DeviceListTest, AFailingInitialiserStopsTheWalkButEveryDeinitRuns) {
  ASSERT_TRUE(RegisterAll(std::make_integer_sequence<int, 6>()));
  g_fail_id = 4;
  g_fail_id_result = kOrvErrNoMem;
  EXPECT_EQ(OrvDeviceList::Init(), kOrvErrNoMem);
  EXPECT_EQ(g_calls, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(log_.CountContaining("prior to initialization") > 0);
  g_calls.clear();
  OrvDeviceList::Deinit();
  EXPECT_EQ(g_calls, (std::vector<int>{-1, -2, -3, -4, -5, -6}));
}

TEST_F(DeviceListTest, NullFunctionsAreRefused) {
  EXPECT_FALSE(OrvDeviceList::RegisterDeviceMgr(nullptr, &DeinitMgr<1>));
  EXPECT_FALSE(OrvDeviceList::RegisterDeviceMgr(&InitMgr<1>, nullptr));
  EXPECT_FALSE(OrvDeviceList::RegisterDeviceMgr());
  EXPECT_EQ(OrvDeviceList::failure_count_, 0u);
  EXPECT_EQ(OrvDeviceList::Init(), kOrvErrNone);
  OrvDeviceList::Deinit();
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace
}  // namespace orv
