// The whole library up for one sensor test, with a loopback client for requests and helpers to
// create, list and remove sensors.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "compat/orv_compat.h"
#include "core/orv_startup_mgr.h"
#include "core/orv_work.h"
#include "host/init.h"
#include "msg/orv_loopback_transport.h"
#include "msg/orv_req.h"
#include "msg/orv_resp.h"
#include "msg/orv_transport_client.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_script.h"
#include "sensor/orv_sensor_mgr.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

class SensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OrvInit(), kOrvErrNone);
    ASSERT_EQ(OrvLoopbackTransportClient::Create(&client_, kOrvHeapMain), kOrvErrNone);
    ASSERT_EQ(client_->Connect(), kOrvErrNone);
  }
  void TearDown() override {
    client_->Disconnect();
    client_ = nullptr;
    OrvDeinit();
    compat::FailAllocAfter(-1);
  }

  static void LoadScript(const char* script) {
    ASSERT_EQ(OrvRegistryScriptParser::ParseRegScript(script, 0, 0), kOrvErrNone);
  }
  // Once the registry is loaded: start-up runs to its end and what its stages queued on the
  // default worker has run. The services log and allocate there (the pavo monitor subscribing),
  // which must not land in a test's log capture or allocation-failure sweep.
  static void WaitStartupDone() {
    refcount::reffed_ptr<OrvPrecondition> ready = OrvStartupMgr::GetPrecondition(OrvStartupMgr::kOrvReady);
    ASSERT_TRUE(ready);
    ASSERT_EQ(ready->Wait(10'000'000'000), kOrvErrNone);
    refcount::reffed_ptr<OrvWorker> worker;
    ASSERT_EQ(OrvWorkMgr::inst_->GetDefaultWorker(&worker), kOrvErrNone);
    ASSERT_TRUE(RunOnWorker(worker.get(), [] {}));
  }
  static refcount::reffed_ptr<OrvRegistryNode> Node(const char* path) {
    refcount::reffed_ptr<OrvRegistryNode> node;
    EXPECT_EQ(OrvRegistryMgr::inst_->FindNodeByPath(path, &node), kOrvErrNone) << path;
    return node;
  }

  // Init with the node at `path` (none for null) and AddSensor, the way a driver does.
  template <class S>
  static refcount::reffed_ptr<S> AddFake(const char* path, refcount::reffed_ptr<S> sensor) {
    refcount::reffed_ptr<OrvRegistryNode> node = path != nullptr ? Node(path) : nullptr;
    EXPECT_EQ(sensor->Init(node.get()), kOrvErrNone);
    EXPECT_EQ(OrvSensorMgr::inst_->AddSensor(sensor.get()), kOrvErrNone);
    return sensor;
  }

  // Sends a request without payload (or with `payload`) and waits for its answer.
  template <class Builder = OrvMsgEchoReqBuilder>
  OrvErr Send(uint32_t handle, OrvReqType type, OrvResp* resp, OrvFbb<Builder>* payload = nullptr) {
    return SendOn(client_.get(), handle, type, resp, payload);
  }
  // The same over another client.
  template <class Builder = OrvMsgEchoReqBuilder>
  static OrvErr SendOn(OrvTransportClient* client, uint32_t handle, OrvReqType type, OrvResp* resp,
                       OrvFbb<Builder>* payload = nullptr) {
    OrvReq req;
    req.SetReqType(type);
    req.SetHandle(handle);
    if (payload != nullptr) {
      OrvErr err = req.SetPayload(payload);
      if (err != kOrvErrNone) return err;
    }
    OrvErr err = client->SendSyncRequest(&req, resp, 10'000'000'000);
    return err != kOrvErrNone ? err : resp->Err();
  }

  // The handle of the first sensor of `type` (and `priority`, when not negative) the sensor
  // manager behind `client` lists (the sensor list, then each sensor's information); 0 when none.
  static uint32_t RemoteSensorHandle(OrvTransportClient* client, OrvSensorType type, int64_t priority = -1) {
    uint32_t mgr = 0;
    EXPECT_EQ(OrvClientGetServer(client, &kOrvSensorMgrServerUuid, &mgr), kOrvErrNone);
    OrvResp resp;
    EXPECT_EQ(SendOn(client, mgr, kOrvReqTypeSensorList, &resp), kOrvErrNone);
    const OrvMsgSensorListResp* list = nullptr;
    EXPECT_EQ(OrvRespGetMsg(&resp, &list), kOrvErrNone);
    if (list == nullptr || list->handle_list() == nullptr) return 0;
    for (int32_t handle : *list->handle_list()) {
      OrvResp info_resp;
      EXPECT_EQ(SendOn(client, static_cast<uint32_t>(handle), kOrvReqTypeSensorInfo, &info_resp), kOrvErrNone);
      const OrvMsgSensorInfoResp* info = nullptr;
      if (OrvRespGetMsg(&info_resp, &info) == kOrvErrNone && info->sensor_type() == type &&
          (priority < 0 || info->sensor_value() == priority)) {
        return static_cast<uint32_t>(handle);
      }
    }
    return 0;
  }

  refcount::reffed_ptr<OrvTransportClient> client_;
};

}  // namespace orv::test
