// What the tcs3410 tests share: the device's registry script with changes, and a client on a
// transport of its own that records what the framework sends it (answers, flicker events) and that
// a test can hold, so that the transport's queue fills as before a client that stopped reading.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "msg/orv_fbb.h"
#include "msg/orv_msg.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_req.h"
#include "msg/orv_transport.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

// The device node's properties and its children's, as the tests start from: rounds of 25 ms
// (sample time 100 steps, 180 steps a light step), flicker at 7200 Hz.
inline std::map<std::string, std::map<std::string, std::string>> Tcs3410Props() {
  return {{"", {{"bus_name", "i2c5"}, {"bus_freq_hz", "400000"}, {"bus_addr", "0x29"}, {"intr_id", "5"},
                {"fifo_threshold", "50"}, {"priority", "0"}}},
          {"als",
           {{"gain", "10"},
            {"sample_time", "100"},
            {"als_nr_samples", "180"},
            {"lux_coeff", "50"},
            {"red_coeffs", "0.861 -1.37 0.461"},
            {"green_coeffs", "2.004 -1.197 -0.186"},
            {"blue_coeffs", "0.132 -0.659 0.778"},
            {"clear_coeffs", "-1.895 1.808 0.199"},
            {"wide_coeffs", "0.671 0.015 -0.051"},
            {"ir_compensate_ratio_low", "0.078"},
            {"ir_compensate_ratio_high", "0.131"}}},
          {"color", {{"ct_coeffs", "1568 4269 2818"}}},
          {"flicker", {{"fd_nr_samples", "2048"}}}};
}

// The script below DriverTest::AddChild's node line for the device at `path`: its properties, then
// its children's ("" is the device node; a child without properties is left out).
inline std::string Tcs3410Script(const std::string& path,
                                 const std::map<std::string, std::map<std::string, std::string>>& props) {
  std::string text;
  for (const auto& [name, value] : props.at("")) {
    text += name + "=" + value + "\n";
  }
  for (const auto& [child, values] : props) {
    if (child.empty() || values.empty()) continue;
    text += "+" + path + "/" + child + "\n";
    for (const auto& [name, value] : values) {
      text += name + "=" + value + "\n";
    }
  }
  return text;
}

// A client reached through a transport the test owns. Requests go in as a peer's would; every
// envelope the framework sends it is taken apart and kept. Any thread.
class Tcs3410Client : public OrvTransportServer {
 public:
  struct Format {
    uint32_t rate_hz;
    uint8_t sample_width;
    bool little_endian;
    uint32_t sampling_id;
  };
  struct Data {
    uint32_t offset;
    std::vector<uint8_t> bytes;
    bool discontinuous;
    uint8_t kind;
    uint8_t channel_mask;
    float gain;
    float dc_offset;
    float lux;
    uint32_t sampling_id;
  };

  static refcount::reffed_ptr<Tcs3410Client> Create() {
    refcount::reffed_ptr<Tcs3410Client> t(new Tcs3410Client(), refcount::kAdoptRef);
    EXPECT_EQ(t->Init(), kOrvErrNone);
    return t;
  }

  // Starts sampling sensor `handle` (continuous, 10 s, non-wake-up as the spectral API asks);
  // its sampling id, or 0.
  uint32_t Start(uint32_t handle) {
    OrvFbb<OrvMsgStartSamplingReqBuilder> payload;
    payload.Table()->add_reporting_mode(kOrvSensorReportingModeContinuous);
    payload.Table()->add_period_ns(10'000'000'000);
    payload.Table()->add_non_wake_up(true);
    payload.Table()->add_client_id(0x30002);
    std::vector<uint8_t> answer = Ask(handle, kOrvReqTypeStartSampling, &payload);
    const OrvMsgStartSamplingResp* resp = nullptr;
    return OrvMsgVerifyBuffer(answer.data(), answer.size(), &resp) == kOrvErrNone ? resp->sampling_id() : 0;
  }
  void Stop(uint32_t handle, uint32_t sampling_id) {
    OrvFbb<OrvMsgStopSamplingReqBuilder> payload;
    payload.Table()->add_sampling_id(sampling_id);
    Ask(handle, kOrvReqTypeStopSampling, &payload);
  }
  // While held every send fails and stays queued; released, the transport sends the queue.
  void SetHeld(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
  }

  std::vector<Format> formats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return formats_;
  }
  std::vector<Data> data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  // Waits until at least `n` data events came.
  bool WaitForData(size_t n) {
    return WaitUntil([&] { return data().size() >= n; });
  }

  OrvErr SendLimitedMsg(MsgDesc* desc) override {
    std::vector<uint8_t> copy(desc->data, desc->data + desc->size);
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_) {
      return kOrvErrIo;
    }
    Record(copy, desc->non_wake_up != 0);
    answered_.notify_all();
    return kOrvErrNone;
  }

 private:
  Tcs3410Client() = default;

  template <class Builder>
  std::vector<uint8_t> Ask(uint32_t handle, OrvReqType type, OrvFbb<Builder>* payload) {
    OrvReq req;
    req.SetReqType(type);
    req.SetHandle(handle);
    EXPECT_EQ(req.SetPayload(payload), kOrvErrNone);
    OrvTxMsg* msg = req.Msg();
    EXPECT_EQ(ProcessMsg(msg->GetData(), msg->GetSize(), false), kOrvErrNone);
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(answered_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.count(req.ReqId()) != 0; }));
    return answers_[req.ReqId()];
  }

  void Record(const std::vector<uint8_t>& bytes, bool non_wake_up) {
    const OrvMsg* msg = nullptr;
    ASSERT_EQ(OrvMsgVerifyBuffer(bytes.data(), bytes.size(), &msg), kOrvErrNone);
    if (msg->type() == kOrvMsgTypeResp) {
      const OrvMsgResp* resp = nullptr;
      ASSERT_EQ(OrvMsgVerifyNested(msg->data(), &resp), kOrvErrNone);
      EXPECT_EQ(resp->err(), 0u) << resp->resp_type();
      answers_[resp->req_id()] =
          resp->data() != nullptr ? std::vector<uint8_t>(resp->data()->begin(), resp->data()->end())
                                  : std::vector<uint8_t>();
      return;
    }
    ASSERT_EQ(msg->type(), kOrvMsgTypeEvent);
    // The events go on the channel the samples were asked on.
    EXPECT_TRUE(non_wake_up);
    const OrvMsgEvent* event = nullptr;
    ASSERT_EQ(OrvMsgVerifyNested(msg->data(), &event), kOrvErrNone);
    if (event->type() == kOrvMsgEventTypeFlickerFormat) {
      const OrvMsgFlickerFormat* f = nullptr;
      ASSERT_EQ(OrvMsgVerifyNested(event->data(), &f), kOrvErrNone);
      formats_.push_back({f->rate_hz(), f->sample_width(), f->is_little_endian(), f->sampling_id()});
    } else if (event->type() == kOrvMsgEventTypeFlickerData) {
      const OrvMsgFlickerData* d = nullptr;
      ASSERT_EQ(OrvMsgVerifyNested(event->data(), &d), kOrvErrNone);
      std::vector<uint8_t> samples;
      if (d->data() != nullptr) samples.assign(d->data()->begin(), d->data()->end());
      data_.push_back({d->offset(), samples, d->is_discontinuous(), d->kind(), d->channel_mask(), d->gain(),
                       d->dc_offset(), d->lux(), d->sampling_id()});
    }
  }

  std::mutex mutex_;
  std::condition_variable answered_;
  bool held_ = false;
  std::map<uint32_t, std::vector<uint8_t>> answers_;
  std::vector<Format> formats_;
  std::vector<Data> data_;
};

}  // namespace orv::test
