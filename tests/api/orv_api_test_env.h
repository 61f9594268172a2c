// What the client API tests share: a callback interface that records every call with the thread
// it came on, and a fixture that points the process's channels at a private directory and
// destroys the test's API object at the end.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/orv_api.h"
#include "msg/orv_channel_names.h"
#include "msg/orv_kfe_transport_client.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

// One callback as it arrived.
struct ApiCall {
  enum Kind { kSample, kUnhandled, kConnect, kDisconnect } kind = kSample;
  uint32_t type = 0;
  std::vector<float> values;
  // kUnhandled: the data vector's length word and its bytes (none for null data).
  bool has_data = false;
  uint32_t data_length = 0;
  std::vector<uint8_t> data;
  std::string thread;
};

class RecordingCallbacks : public OrvApiCallbackInterface {
 public:
  void SensorEventCallback(OrvSensorType type, const OrvVector<float, kOrvHeapMain>& values) override {
    ApiCall call;
    call.type = type;
    call.values.assign(values.begin(), values.end());
    Add(std::move(call));
  }
  void UnhandledOrvMsgCallback(uint32_t type, const void* data) override {
    ApiCall call;
    call.kind = ApiCall::kUnhandled;
    call.type = type;
    if (data != nullptr) {
      call.has_data = true;
      std::memcpy(&call.data_length, data, sizeof(call.data_length));
      const auto* bytes = static_cast<const uint8_t*>(data) + sizeof(uint32_t);
      call.data.assign(bytes, bytes + call.data_length);
    }
    Add(std::move(call));
  }
  void ConnectCallback() override { AddKind(ApiCall::kConnect); }
  void DisconnectCallback() override { AddKind(ApiCall::kDisconnect); }

  std::vector<ApiCall> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<ApiCall> Of(ApiCall::Kind kind) const {
    std::vector<ApiCall> out;
    for (ApiCall& c : Calls()) {
      if (c.kind == kind) out.push_back(std::move(c));
    }
    return out;
  }
  size_t CountOf(ApiCall::Kind kind) const { return Of(kind).size(); }
  // The kinds of the connection calls, in order.
  std::vector<ApiCall::Kind> ConnectionCalls() const {
    std::vector<ApiCall::Kind> out;
    for (const ApiCall& c : Calls()) {
      if (c.kind == ApiCall::kConnect || c.kind == ApiCall::kDisconnect) out.push_back(c.kind);
    }
    return out;
  }

 private:
  void AddKind(ApiCall::Kind kind) {
    ApiCall call;
    call.kind = kind;
    Add(std::move(call));
  }
  void Add(ApiCall call) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    call.thread = name;
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<ApiCall> calls_;
};

// The channels DIR/kChannel and DIR/kChannel.non_wake_up of a private directory.
class ApiTest : public ::testing::Test {
 protected:
  static constexpr char kChannel[] = "orv_api";

  void SetUp() override {
    ASSERT_EQ(KfeTransportClient::SetDeviceDir(dev_.path().c_str()), kOrvErrNone);
    ASSERT_EQ(OrvSetWakeUpChannelName(kChannel), kOrvErrNone);
  }
  void TearDown() override {
    OrvApi::Destroy(&api_);
    EXPECT_EQ(OrvSetWakeUpChannelName(nullptr), kOrvErrNone);
    EXPECT_EQ(KfeTransportClient::SetDeviceDir(nullptr), kOrvErrNone);
  }

  std::string ChannelPath(bool non_wake_up = false) const {
    return dev_.path() + "/" + kChannel + (non_wake_up ? kOrvNonWakeUpChannelSuffix : "");
  }

  // The wake-up channel's socket file vanishes and comes back (the same socket, as a device node
  // that goes and returns), the n-th time: the n-th DisconnectCallback comes in between, the n-th
  // ConnectCallback after. Whether all of it happened.
  bool BounceWakeUpChannel(size_t n) {
    return BounceWakeUpChannel(
        n, [&] { return cb_.CountOf(ApiCall::kDisconnect); }, [&] { return cb_.CountOf(ApiCall::kConnect); });
  }
  // The same for a client whose callbacks are counted by `disconnects` and `connects`.
  bool BounceWakeUpChannel(size_t n, const std::function<size_t()>& disconnects,
                           const std::function<size_t()>& connects) {
    const std::string path = ChannelPath();
    const std::string saved = path + ".saved";
    return link(path.c_str(), saved.c_str()) == 0 && unlink(path.c_str()) == 0 &&
           WaitUntil([&] { return disconnects() == n; }) && rename(saved.c_str(), path.c_str()) == 0 &&
           WaitUntil([&] { return connects() == n; });
  }

  TempDir dev_;
  RecordingCallbacks cb_;
  OrvApi* api_ = nullptr;
};

}  // namespace orv::test
