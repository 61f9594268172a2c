// The whole library up with a simulated bus controller installed before start-up, and the
// statistics row of a bus by name. SimI2cTest: chips on "i2c5" and "i3c1"; SimSpiTest: a chip on
// "spi0" behind GPIO 0 as chip select (where remote transfers go) and one on "spi1" behind the
// controller's automatic chip select.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bus/orv_i2c_mgr.h"
#include "bus/orv_spi_mgr.h"
#include "core/orv_startup_mgr.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg_generated.h"
#include "sim/orv_sim_i2c.h"
#include "sim/orv_sim_spi.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_stat_reader.h"

namespace orv::test {

// `Mgr` names the bus kind's statistics table.
template <class Controller, class Mgr>
class SimBusTest : public SensorTest {
 protected:
  explicit SimBusTest(std::vector<std::string> bus_names) : controller_(std::move(bus_names)) {}

  // Chips are added before this runs (in the constructor or a derived SetUp).
  void SetUp() override {
    controller_.Install();
    SensorTest::SetUp();
    LoadScript("+/\nloaded=1\n");
    WaitStartupDone();
  }
  void TearDown() override {
    SensorTest::TearDown();
    Controller::Uninstall();
  }

  // Column `col` of the row of `bus`; "<no row>" when it has none.
  static std::string Stat(const char* bus, const char* col) {
    for (int i = 0; i < 8; ++i) {
      if (ReadValue(Mgr::kBusStatName, i, "name") == bus) {
        return ReadValue(Mgr::kBusStatName, i, col);
      }
    }
    return "<no row>";
  }

  // A request's bus name: `bytes` as they are when given, else `bus` as a terminated text, else
  // none (a null offset).
  static flatbuffers::Offset<flatbuffers::Vector<int8_t>> BusName(flatbuffers::FlatBufferBuilder& fbb,
                                                                  const char* bus, const std::vector<int8_t>* bytes) {
    if (bytes != nullptr) {
      return fbb.CreateVector(*bytes);
    }
    return bus != nullptr ? OrvFbbCreateText(fbb, bus) : flatbuffers::Offset<flatbuffers::Vector<int8_t>>();
  }

  // Sends `payload` as a request of `type` to the bus kind's server; on success the read bytes of
  // its `Resp` answer go to `*rx` (when given).
  template <class Resp, class Builder>
  OrvErr SendTransfer(OrvReqType type, OrvFbb<Builder>* payload, std::vector<uint8_t>* rx) {
    OrvResp resp;
    OrvErr err = Send(Mgr::services_.server->handle(), type, &resp, payload);
    if (err == kOrvErrNone && rx != nullptr) {
      const Resp* msg = nullptr;
      EXPECT_EQ(OrvRespGetMsg(&resp, &msg), kOrvErrNone);
      rx->clear();
      if (msg != nullptr && msg->rx() != nullptr) {
        rx->assign(msg->rx()->begin(), msg->rx()->end());
      }
    }
    return err;
  }

  Controller controller_;
};

class SimI2cTest : public SimBusTest<OrvSimI2cController, OrvI2cMgr> {
 protected:
  SimI2cTest() : SimBusTest({"i2c5", "i3c1", "i2c7-with-a-name-longer-than-31-characters"}) {
    controller_.AddChip("i2c5", 0x39, &chip_);
    controller_.AddI3cChip("i3c1", 0x30, &i3c_chip_);
  }

  OrvSimRegChip chip_;
  OrvSimRegChip i3c_chip_;
};

class SimSpiTest : public SimBusTest<OrvSimSpiController, OrvSpiMgr> {
 protected:
  SimSpiTest() : SimBusTest({"spi0", "spi1", "spi2-with-a-name-longer-than-31-characters"}) {
    controller_.AddChip("spi0", 0, &chip_);
    controller_.AddChip("spi1", -1, &auto_cs_chip_);
  }

  OrvSimRegChip chip_;
  OrvSimRegChip auto_cs_chip_;
};

}  // namespace orv::test
