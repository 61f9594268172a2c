// What the flicker drivers' tests share: a device's registry script from its properties and its
// children's, and a client on a transport of its own that records what the framework sends it
// (answers, flicker events) and that a test can hold, so that the transport's queue fills as
// before a client that stopped reading.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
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

// A device node's properties ("") and its children's, by child.
using DeviceProps = std::map<std::string, std::map<std::string, std::string>>;

// The script below DriverTest::AddChild's node line for the device at `path`: its properties, then
// its children's ("" is the device node; a child without properties is left out).
inline std::string DeviceScript(const std::string& path, const DeviceProps& props) {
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

// `props` with `changes` applied: each value set, an empty one removing the property.
inline DeviceProps ChangedProps(DeviceProps props, const DeviceProps& changes) {
  for (const auto& [child, values] : changes) {
    for (const auto& [name, value] : values) {
      if (value.empty()) {
        props[child].erase(name);
      } else {
        props[child][name] = value;
      }
    }
  }
  return props;
}

// An access answer's result fields that are not 0, as "name=value" in field order; the gain as
// printf's %g gives it.
inline std::vector<std::string> AccessAnswerFields(const Vd6282MsgAccessReqResp& answer) {
  std::vector<std::string> fields;
  auto add = [&](const char* name, unsigned long long value) {
    if (value != 0) fields.push_back(std::string(name) + "=" + std::to_string(value));
  };
  add("freq_metric_0", answer.freq_metric_0());
  add("freq_metric_1", answer.freq_metric_1());
  add("channel_mask", answer.channel_mask());
  if (answer.gain() != 0) {
    char text[32];
    std::snprintf(text, sizeof(text), "gain=%g", static_cast<double>(answer.gain()));
    fields.push_back(text);
  }
  add("freq_metric_byte", answer.freq_metric_byte());
  add("reg", answer.reg());
  add("saturation", answer.saturation());
  add("usec", answer.usec());
  add("uid", answer.uid());
  add("flag", answer.flag());
  add("spectral_auto_gain", answer.spectral_auto_gain());
  add("flicker_auto_gain", answer.flicker_auto_gain());
  return fields;
}

// A client reached through a transport the test owns. Requests go in as a peer's would; every
// envelope the framework sends it is taken apart and kept. Any thread.
class FlickerTestClient : public OrvTransportServer {
 public:
  struct Format {
    uint32_t rate_hz;
    uint8_t sample_width;
    bool little_endian;
    uint32_t sampling_id;
    int8_t lsb_ignore_bits;
    int8_t msb_ignore_bits;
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
    uint16_t saturation_count;
  };

  static refcount::reffed_ptr<FlickerTestClient> Create() {
    refcount::reffed_ptr<FlickerTestClient> t(new FlickerTestClient(), refcount::kAdoptRef);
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
  FlickerTestClient() = default;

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
    // A sensor that also has samples sends them as sample batches.
    if (msg->type() == kOrvMsgTypeRaw) {
      sample_batches_++;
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
      formats_.push_back({f->rate_hz(), f->sample_width(), f->is_little_endian(), f->sampling_id(),
                          f->lsb_ignore_bits(), f->msb_ignore_bits()});
    } else if (event->type() == kOrvMsgEventTypeFlickerData) {
      const OrvMsgFlickerData* d = nullptr;
      ASSERT_EQ(OrvMsgVerifyNested(event->data(), &d), kOrvErrNone);
      std::vector<uint8_t> samples;
      if (d->data() != nullptr) samples.assign(d->data()->begin(), d->data()->end());
      data_.push_back({d->offset(), samples, d->is_discontinuous(), d->kind(), d->channel_mask(), d->gain(),
                       d->dc_offset(), d->lux(), d->sampling_id(), d->saturation_count()});
    }
  }

  std::mutex mutex_;
  std::condition_variable answered_;
  bool held_ = false;
  std::map<uint32_t, std::vector<uint8_t>> answers_;
  std::vector<Format> formats_;
  std::vector<Data> data_;
  size_t sample_batches_ = 0;
};

}  // namespace orv::test
