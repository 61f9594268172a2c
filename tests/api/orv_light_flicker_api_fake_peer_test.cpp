// The spectral and flicker client against a scripted co-processor in this process: the parameter
// transactions as the co-processor receives them and what is read from their answers, absent
// sensors, the ambient light restored after a reconnection, the flicker events decoded into the
// caller's buffer, and a new capture buffer taken while events are being decoded.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/orv_light_flicker_api.h"
#include "api/orv_light_flicker_impl.h"
#include "msg/orv_msg.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "sensor/orv_sensor_types.h"
#include "tests/api/orv_api_test_env.h"
#include "tests/support/orv_fake_channel_peer.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::FakeCoprocessor;
using test::FakePeerAnswer;
using test::FakePeerRequest;

// Calls the spectral and flicker client through its public API and checks two records against each
// other: the requests the in-process peer logged and the callbacks SpectralRecorder stored. A test
// starts the peer with its sensors, creates the client, then makes calls or injects events with
// SendEvent; the client's worker thread turns those events into callbacks. The FlatBuffers helpers
// build event and answer payloads, and Fields takes a received request apart again. The recorder
// is shared between the test thread and the worker, so its data sits behind a mutex, while the
// on_block hook runs outside it. The client is destroyed before the peer.
constexpr uint32_t kAlsHandle = 20;
constexpr uint32_t kFlickerHandle = 21;

// A Linux thread name takes at most 16 bytes with its terminator, so the buffer fits the longest
// one. It starts zeroed, so a failed lookup gives an empty string rather than garbage.
std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// One delivered block, with its samples copied out. The client decodes successive blocks into the
// same caller buffer, so block.samples stays useful for comparing addresses, while the values have
// to be read from the samples copy.
struct Block {
  FlickerDataBlock block;
  std::vector<int32_t> samples;
  std::string thread;
};

class SpectralRecorder : public OrvSpectralApiCallbackInterface {
 public:
  // Type and values are appended under one lock, so equal indexes in the two vectors belong to one
  // event, and a test that has seen the type may read the value without a further wait.
  void SensorEventCallback(OrvSensorType type, const OrvVector<float, kOrvHeapMain>& values) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sample_types_.push_back(type);
    sample_values_.emplace_back(values.begin(), values.end());
  }
  // The hook runs before the block is recorded and without the mutex held, so it may call back
  // into the API or the recorder. Since the count grows after the hook returns, a test that sees
  // BlockCount reach 1 knows the hook for that block has finished.
  void FlickerDataCallback(const FlickerDataBlock* block) override {
    if (on_block) on_block(block);
    // The samples are copied here, inside the callback, because the next event or the end of the
    // caller's buffer may change what block->samples points at. The copy of *block keeps the
    // original pointer.
    Block b{*block, std::vector<int32_t>(block->samples, block->samples + block->sample_count), ThreadName()};
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.push_back(std::move(b));
  }
  void ConnectCallback() override {
    std::lock_guard<std::mutex> lock(mutex_);
    connects_++;
    // Overwritten at each connection, so after a reconnection it names the thread that reported
    // the latest one.
    connect_thread_ = ThreadName();
  }
  void DisconnectCallback() override {
    std::lock_guard<std::mutex> lock(mutex_);
    disconnects_++;
  }

  // Returns a copy taken under the lock, so a test can iterate over it while the worker goes on
  // appending.
  std::vector<Block> Blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  size_t BlockCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.size();
  }
  std::vector<OrvSensorType> SampleTypes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sample_types_;
  }
  std::vector<std::vector<float>> SampleValues() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sample_values_;
  }
  size_t connects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
  }
  size_t disconnects() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnects_;
  }
  std::string connect_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connect_thread_;
  }

  // Called first for each block; set before any block can arrive.
  std::function<void(const FlickerDataBlock*)> on_block;

 private:
  // Mutable because the const getters have to lock it too.
  mutable std::mutex mutex_;
  std::vector<Block> blocks_;
  std::vector<OrvSensorType> sample_types_;
  std::vector<std::vector<float>> sample_values_;
  size_t connects_ = 0;
  size_t disconnects_ = 0;
  std::string connect_thread_;
};

// Copies the finished bytes out, because the builder owns its buffer and is a local of the calling
// function. The caller must have called Finish on the builder first.
std::vector<uint8_t> Finished(flatbuffers::FlatBufferBuilder& fbb) {
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Used both to fill an event's metadata fields and to state the expected ones. The tests
// initialize it by position, so the order of the members must not change.
struct Metadata {
  uint8_t channel_mask;
  float gain;
  float dc_offset;
  float lux;
  uint16_t saturation_count;
  bool is_discontinuous;
};

// An event of type 4; without metadata its kind is 0 and the metadata fields are absent.
std::vector<uint8_t> FlickerDataEvent(uint32_t offset, const std::vector<uint8_t>& data,
                                      std::optional<Metadata> meta = std::nullopt) {
  flatbuffers::FlatBufferBuilder fbb;
  // The byte vector has to be complete before the table builder starts, as FlatBuffers does not
  // allow a vector to be created inside an open table.
  auto bytes = fbb.CreateVector(data);
  OrvMsgFlickerDataBuilder b(fbb);
  b.add_offset(offset);
  b.add_data(bytes);
  b.add_sampling_id(99);
  if (meta) {
    b.add_kind(2);
    b.add_channel_mask(meta->channel_mask);
    b.add_gain(meta->gain);
    b.add_dc_offset(meta->dc_offset);
    b.add_lux(meta->lux);
    b.add_saturation_count(meta->saturation_count);
    b.add_is_discontinuous(meta->is_discontinuous);
  }
  fbb.Finish(b.Finish());
  return test::FakeEventMsg(kOrvMsgEventTypeFlickerData, Finished(fbb));
}

// The width is either a byte count per sample or a code for a compressed format such as
// kOrvFlickerSampleCompressed1. The two shift-like arguments go in as lsb, then msb, the reverse
// of the order in which the client's converter log prints them.
std::vector<uint8_t> FlickerFormatEvent(uint32_t rate_hz, uint8_t width, bool little_endian, int8_t lsb, int8_t msb) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(CreateOrvMsgFlickerFormat(fbb, rate_hz, width, little_endian, lsb, msb, 99));
  return test::FakeEventMsg(kOrvMsgEventTypeFlickerFormat, Finished(fbb));
}

// An answer to request 1001 with every result field set to a value of its own.
std::vector<uint8_t> FullAccessResp() {
  flatbuffers::FlatBufferBuilder fbb;
  Vd6282MsgAccessReqRespBuilder b(fbb);
  // Wider than 16 bits on purpose: the client hands this field out as 16 bits, so 0x12345 must
  // arrive as 0x2345. The second metric (0x1ABCD to 0xABCD) and the saturation (0x10042 to 0x42)
  // work the same way.
  b.add_freq_metric_0(0x12345);
  b.add_freq_metric_1(0x1ABCD);
  b.add_channel_mask(0x24);
  b.add_gain(2.5f);
  b.add_freq_metric_byte(0x77);
  b.add_reg(0x5A);
  b.add_saturation(0x10042);
  b.add_usec(12345);
  b.add_uid(0x1122334455667788);
  // The flag and the two auto gain values are 2, 3 and 4 rather than 1, so the tests show that a
  // nonzero value reads as true.
  b.add_flag(2);
  b.add_spectral_auto_gain(3);
  b.add_flicker_auto_gain(4);
  fbb.Finish(b.Finish());
  return Finished(fbb);
}

// A valid table with no field set. Each getter then gives the field's default, so the client is
// expected to succeed and report 0, unlike with an answer it cannot parse.
std::vector<uint8_t> EmptyAccessResp() {
  flatbuffers::FlatBufferBuilder fbb;
  Vd6282MsgAccessReqRespBuilder b(fbb);
  fbb.Finish(b.Finish());
  return Finished(fbb);
}

// Lets floats share a map of integers and be compared exactly: 8.0f becomes 0x41000000, widened
// with zeros to 64 bits.
uint64_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// The fields present in an access table, by field number, with their values (floats as bits).
std::map<int, uint64_t> Fields(const Vd6282MsgAccessReqResp* t) {
  // The generated table class hides its flatbuffers::Table base, so the cast is what makes the
  // presence check below reachable.
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(t);
  // The order here is the field numbering: the index of a value is the field number used in the
  // tests' expectations, for example 10 for reg_addr. A new field has to be added at its own
  // number, and the loop bound of 17 raised with it.
  const uint64_t values[] = {t->access(),
                             t->param(),
                             t->freq_metric_0(),
                             t->freq_metric_1(),
                             t->channel_mask(),
                             Bits(t->gain()),
                             t->freq_metric_byte(),
                             t->reg(),
                             t->saturation(),
                             t->usec(),
                             t->reg_addr(),
                             t->uid(),
                             t->flag(),
                             t->torch_light_state(),
                             t->spectral_auto_gain(),
                             t->flicker_auto_gain(),
                             t->secondary_channel_mask()};
  std::map<int, uint64_t> out;
  for (int n = 0; n < 17; n++) {
    // A vtable opens with two 16-bit sizes, followed by one 16-bit entry for each field, so field
    // n is at byte 4 + 2n; reg_addr, number 10, is at 24. An entry of 0 means the field was left
    // out, which the builder also does for a value equal to the default.
    if (table->GetOptionalFieldOffset(static_cast<flatbuffers::voffset_t>(4 + 2 * n)) != 0) out[n] = values[n];
  }
  return out;
}

// Holds the fake co-processor, its channel peer, the recorder and the client for one test. copro_
// is declared before peer_ because the peer runs its script.
class SpectralFakePeerTest : public test::ApiTest {
 protected:
  void TearDown() override {
    // The client goes first, so its worker can no longer reach the recorder or talk to the peer
    // while they are taken down. Tests that destroy the client themselves come through here again
    // with the same pointer variable, so Destroy has to accept it as the first call left it.
    OrvSpectralApi::Destroy(&spectral_);
    peer_ = nullptr;
    ApiTest::TearDown();
  }
  void StartPeer(std::vector<FakeCoprocessor::Sensor> sensors = {{kAlsHandle, kOrvSensorTypeSpectralLight, 0},
                                                                 {kFlickerHandle, kOrvSensorTypeFlicker, 0}}) {
    // The sensor list is in place before the script is taken and the peer starts listening. Call
    // this before Create, since the client connects to this peer.
    copro_.sensors = std::move(sensors);
    peer_ = std::make_unique<test::FakeChannelPeer>(dev_.path(), kChannel, copro_.script());
    ASSERT_TRUE(peer_->listening());
  }
  void Create() { ASSERT_EQ(OrvSpectralApi::Create(&spectral_, &rec_), kOrvErrNone); }
  // Gives access to GetParam and SetParam, which take a raw parameter number that the public
  // methods never pass. Valid while spectral_ holds an object made by Create.
  OrvSpectralImpl* Impl() { return static_cast<OrvSpectralImpl*>(spectral_); }
  // n is the total number of reconnections in the test so far, not a count of new ones, because
  // the recorder's counters are never reset: the first call passes 1, the second 2.
  bool Bounce(size_t n) {
    return BounceWakeUpChannel(
        n, [&] { return rec_.disconnects(); }, [&] { return rec_.connects(); });
  }
  // The start requests of sensor `handle`, as the co-processor read them.
  std::vector<const OrvMsgStartSamplingReq*> StartsOf(uint32_t handle) {
    // The returned pointers look into the payloads held by starts_. The next call replaces that
    // vector, for whichever handle, so pointers from an earlier call must not be used after it.
    starts_ = peer_->RequestsOf(kOrvReqTypeStartSampling);
    std::vector<const OrvMsgStartSamplingReq*> out;
    for (const FakePeerRequest& r : starts_) {
      if (r.handle == handle) out.push_back(flatbuffers::GetRoot<OrvMsgStartSamplingReq>(r.payload.data()));
    }
    return out;
  }
  bool SendEvent(const std::vector<uint8_t>& event) { return peer_->Send(kOrvMsgTypeEvent, event, true); }

  FakeCoprocessor copro_;
  std::unique_ptr<test::FakeChannelPeer> peer_;
  SpectralRecorder rec_;
  OrvSpectralApi* spectral_ = nullptr;
  std::vector<FakePeerRequest> starts_;
};

// Every parameter operation: the fields its request carries (and no others), the sensor it goes
// to, and the result fields it reads from a full answer, and as 0 from an empty one.
TEST_F(SpectralFakePeerTest, ParameterOperationsSendTheirFieldsAndReadTheirResults) {
  StartPeer();
  // Shared with the answer function rather than captured by reference, because copro_ keeps that
  // function beyond the end of the test body. It is atomic since the answer may be produced on
  // another thread than the one that switches it.
  auto full = std::make_shared<std::atomic<bool>>(true);
  copro_.AnswerType(kOrvReqTypeSpectralAccess, [full](const FakePeerRequest&) {
    return FakePeerAnswer::Respond(full->load() ? FullAccessResp() : EmptyAccessResp());
  });
  Create();
  using Results = std::vector<uint64_t>;
  // sent maps field numbers to values as Fields reports them, so a field the client adds by
  // mistake fails the comparison just like a missing one. run makes the call and stores its
  // outputs as integers.
  struct Case {
    const char* name;
    uint32_t handle;
    std::map<int, uint64_t> sent;
    // The results, from the full answer.
    Results results;
    std::function<OrvErr(OrvSpectralApi&, Results*)> run;
  };
  // Field 1 is the parameter number. Field 0 is the access kind, which is 1 for a set and is left
  // out for a get because 0 is its default. SetRegister, for instance, sends access 1, parameter
  // 7, the value 0x99 in field 7 and the address 0x3C in field 10.
  const std::vector<Case> cases = {
      {"GetFlickerFrequencyMetrics", kFlickerHandle, {{1, 1}}, {0x2345, 0xABCD, 0x42, 0x77},
       [](OrvSpectralApi& a, Results* r) {
         // The outputs start at 9, a value neither answer contains, so an output the client
         // forgets to write shows up as 9 instead of passing for a 0.
         FlickerFrequencyMetrics m{9, 9, 9, 9};
         OrvErr err = a.GetFlickerFrequencyMetrics(&m);
         *r = {m.freq_metric_0, m.freq_metric_1, m.saturation, m.freq_metric_byte};
         return err;
       }},
      {"GetFlickerSaturation", kFlickerHandle, {{1, 2}}, {0x42},
       [](OrvSpectralApi& a, Results* r) {
         unsigned short v = 9;
         OrvErr err = a.GetFlickerSaturation(&v);
         *r = {v};
         return err;
       }},
      {"GetRegister", kAlsHandle, {{1, 7}, {10, 0x3C}}, {0x5A},
       [](OrvSpectralApi& a, Results* r) {
         unsigned char v = 9;
         OrvErr err = a.GetRegister(0x3C, &v);
         *r = {v};
         return err;
       }},
      {"GetDeviceUid", kAlsHandle, {{1, 8}}, {0x1122334455667788},
       [](OrvSpectralApi& a, Results* r) {
         unsigned long v = 9;
         OrvErr err = a.GetDeviceUid(&v);
         *r = {v};
         return err;
       }},
      {"GetSpectralAutoGainEnabled", kAlsHandle, {{1, 11}}, {1},
       [](OrvSpectralApi& a, Results* r) {
         // Starts true so that the empty answer proves the client writes false.
         bool v = true;
         OrvErr err = a.GetSpectralAutoGainEnabled(&v);
         *r = {v};
         return err;
       }},
      {"GetFlickerAutoGainEnabled", kFlickerHandle, {{1, 12}}, {1},
       [](OrvSpectralApi& a, Results* r) {
         bool v = true;
         OrvErr err = a.GetFlickerAutoGainEnabled(&v);
         *r = {v};
         return err;
       }},
      {"GetFlickerConfig", kFlickerHandle, {{1, 13}}, {0x24, Bits(2.5f)},
       [](OrvSpectralApi& a, Results* r) {
         unsigned int mask = 9;
         float gain = 9;
         OrvErr err = a.GetFlickerConfig(&mask, &gain);
         *r = {mask, Bits(gain)};
         return err;
       }},
      {"GetSpectralApplyFacCal", kAlsHandle, {{1, 14}}, {1},
       [](OrvSpectralApi& a, Results* r) {
         bool v = true;
         OrvErr err = a.GetSpectralApplyFacCal(&v);
         *r = {v};
         return err;
       }},
      // Parameter 0 is the field's default, so the table leaves it out.
      {"SetExposureTime", kAlsHandle, {{0, 1}, {9, 5000}}, {12345},
       [](OrvSpectralApi& a, Results* r) {
         unsigned int v = 9;
         // The request carries 5000 and the full answer 12345, so the expected result shows that
         // the value comes from the co-processor's answer and is not an echo of the argument.
         // SetSamplingPeriod and SetGain are set up alike.
         OrvErr err = a.SetExposureTime(5000, &v);
         *r = {v};
         return err;
       }},
      {"SetFlickerChannel", kFlickerHandle, {{0, 1}, {1, 3}, {4, 0x02}, {16, 0x08}}, {},
       [](OrvSpectralApi& a, Results*) { return a.SetFlickerChannel(0x02, 0x08); }},
      {"SetGain", kAlsHandle, {{0, 1}, {1, 4}, {4, 0x03}, {5, Bits(8.0f)}}, {Bits(2.5f)},
       [](OrvSpectralApi& a, Results* r) {
         float v = 9;
         OrvErr err = a.SetGain(0x03, 8.0f, &v);
         *r = {Bits(v)};
         return err;
       }},
      {"SetFlickerPedestal", kFlickerHandle, {{0, 1}, {1, 5}, {7, 5}}, {},
       [](OrvSpectralApi& a, Results*) { return a.SetFlickerPedestal(5); }},
      {"SetSamplingPeriod", kAlsHandle, {{0, 1}, {1, 6}, {9, 20000}}, {12345},
       [](OrvSpectralApi& a, Results* r) {
         unsigned int v = 9;
         OrvErr err = a.SetSamplingPeriod(20000, &v);
         *r = {v};
         return err;
       }},
      {"SetRegister", kAlsHandle, {{0, 1}, {1, 7}, {7, 0x99}, {10, 0x3C}}, {},
       [](OrvSpectralApi& a, Results*) { return a.SetRegister(0x3C, 0x99); }},
      {"SetTorchLightState", kAlsHandle, {{0, 1}, {1, 10}, {13, 1}}, {},
       [](OrvSpectralApi& a, Results*) { return a.SetTorchLightState(true); }},
      {"SetSpectralAutoGainEnabled", kAlsHandle, {{0, 1}, {1, 11}, {14, 1}}, {},
       [](OrvSpectralApi& a, Results*) { return a.SetSpectralAutoGainEnabled(true); }},
      {"SetFlickerAutoGainEnabled", kFlickerHandle, {{0, 1}, {1, 12}, {15, 1}}, {},
       [](OrvSpectralApi& a, Results*) { return a.SetFlickerAutoGainEnabled(true); }},
      {"SetSpectralApplyFacCalEnabled", kAlsHandle, {{0, 1}, {1, 14}, {12, 1}}, {},
       [](OrvSpectralApi& a, Results*) { return a.SetSpectralApplyFacCalEnabled(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool answer_full : {true, false}) {
      full->store(answer_full);
      // Counted before the call so that the check below demands exactly one new request per
      // operation; the last logged request is then the one this call sent.
      const size_t before = peer_->Count(kOrvReqTypeSpectralAccess);
      Results results;
      ASSERT_EQ(c.run(*spectral_, &results), kOrvErrNone);
      const std::vector<FakePeerRequest> sent = peer_->RequestsOf(kOrvReqTypeSpectralAccess);
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().handle, c.handle);
      EXPECT_EQ(Fields(flatbuffers::GetRoot<Vd6282MsgAccessReqResp>(sent.back().payload.data())), c.sent);
      // For an empty answer the expectation is a vector of zeros with the same length. Operations
      // without outputs compare two empty vectors in both passes.
      EXPECT_EQ(results, answer_full ? c.results : Results(c.results.size(), 0)) << "full answer: " << answer_full;
    }
  }
}

// What a parameter access makes of a missing result pointer, an absent sensor, a parameter no
// sensor serves, and an answer it cannot use.
TEST_F(SpectralFakePeerTest, ParameterAccessFailures) {
  // No ambient light sensor here, so the operations that belong to it have no handle to go to.
  StartPeer({{kFlickerHandle, kOrvSensorTypeFlicker, 0}});
  Create();
  EXPECT_FALSE(spectral_->IsSensorSupported(kSensorTypeAmbientLight));
  EXPECT_TRUE(spectral_->IsSensorSupported(kSensorTypeFlicker));
  EXPECT_FALSE(spectral_->IsSensorSupported(static_cast<SensorType>(5)));

  // Missing result pointers: nothing is sent.
  EXPECT_EQ(spectral_->GetFlickerSaturation(nullptr), kOrvErrInvalidData);
  EXPECT_EQ(spectral_->GetFlickerFrequencyMetrics(nullptr), kOrvErrInvalidData);
  unsigned int mask = 0;
  EXPECT_EQ(spectral_->GetFlickerConfig(&mask, nullptr), kOrvErrInvalidData);
  EXPECT_EQ(spectral_->SetGain(1, 1.0f, nullptr), kOrvErrInvalidData);
  EXPECT_EQ(spectral_->SetExposureTime(1, nullptr), kOrvErrInvalidData);
  // No request reached the peer, so the pointers are checked before anything is sent; one missing
  // pointer out of two is enough.
  EXPECT_EQ(peer_->Count(kOrvReqTypeSpectralAccess), 0u);

  {
    test::LogCapture log;
    // Parameter 7 belongs to the ambient light sensor. Two messages are expected: one from the
    // choice of the sensor, one from the transaction that is then given no valid handle.
    EXPECT_EQ(spectral_->SetRegister(0x10, 1), kOrvErrNotFound);
    EXPECT_EQ(log.Count("ORV_SpAPI: No ambient light sensor present for MsgParam(7)!"), 1);
    EXPECT_EQ(log.Count("ORV_SpAPI: Invalid server handle for transaction!"), 1);
  }
  {
    test::LogCapture log;
    OrvSpectralImpl::SpectralSensorDeviceAccess access;
    // 9 is the one gap among the parameters 0 to 14 that the public operations use, and 15 lies
    // just past their end. Neither maps to a sensor, whichever sensors are present.
    EXPECT_EQ(Impl()->GetParam(&access, 9), kOrvErrNotFound);
    EXPECT_EQ(log.Count("ORV_SpAPI: Invalid MsgParam(9) given!"), 1);
    OrvSpectralImpl::SpectralSensorDeviceAccess beyond;
    EXPECT_EQ(Impl()->SetParam(&beyond, 15), kOrvErrNotFound);
    EXPECT_EQ(log.Count("ORV_SpAPI: Invalid MsgParam(15) given!"), 1);
  }
  EXPECT_EQ(peer_->Count(kOrvReqTypeSpectralAccess), 0u);
  EXPECT_EQ(spectral_->EnableAmbientLightSensor(kSensorReportingModeContinuous), kOrvErrNotFound);

  struct Case {
    const char* name;
    FakePeerAnswer answer;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"a refusal", FakePeerAnswer::Error(kOrvErrUnsupported), "No ORV message data."},
      {"a payload that is no table", FakePeerAnswer::Respond({9, 9, 9, 9, 9, 9, 9, 9}), "Malformed ORV message."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copro_.AnswerType(kOrvReqTypeSpectralAccess, [&c](const FakePeerRequest&) { return c.answer; });
    test::LogCapture log;
    unsigned short count = 9;
    // Both kinds of bad answer come out as kOrvErrMsg, so the caller does not see the
    // co-processor's own kOrvErrUnsupported. The output keeps its 9: on failure the caller's
    // variable is left alone.
    EXPECT_EQ(spectral_->GetFlickerSaturation(&count), kOrvErrMsg);
    EXPECT_EQ(count, 9);
    EXPECT_EQ(log.Count(c.log), 1);
    EXPECT_EQ(log.Count("ORV_SpAPI: Failed to parse spectral sensor access response (5)"), 1);
  }
}

// Sampling requests as the co-processor receives them; after a reconnection ambient light runs
// again in the mode last enabled, flicker does not.
TEST_F(SpectralFakePeerTest, AReconnectionRestoresAmbientLightInItsMode) {
  StartPeer();
  Create();
  int samples[8] = {};
  {
    test::LogCapture log;
    // 3 and 0 lie on either side of the two modes used here, which travel as 1 for continuous and
    // 2 for on-change.
    EXPECT_EQ(spectral_->EnableAmbientLightSensor(static_cast<SensorReportingMode>(3)), kOrvErrInvalidArg);
    EXPECT_EQ(log.Count("ORV_SpAPI: Cannot start sensor, invalid reporting mode: 3"), 1);
    EXPECT_EQ(spectral_->ChangeAmbientLightSensorReporting(static_cast<SensorReportingMode>(0)), kOrvErrInvalidArg);
    EXPECT_EQ(log.Count("ORV_SpAPI: Cannot change reporting mode, invalid mode: 0"), 1);
    EXPECT_EQ(spectral_->EnableFlickerSensor(nullptr, 8, 24), kOrvErrInvalidArg);
    EXPECT_EQ(spectral_->EnableFlickerSensor(samples, 8, 0), kOrvErrInvalidArg);
  }
  EXPECT_EQ(peer_->Count(kOrvReqTypeStartSampling), 0u);
  // Not started: the stop fails and ambient light stays off.
  EXPECT_EQ(spectral_->ChangeAmbientLightSensorReporting(kSensorReportingModeOnChange), kOrvErrNotFound);
  EXPECT_EQ(peer_->Count(kOrvReqTypeStartSampling), 0u);

  ASSERT_EQ(spectral_->EnableAmbientLightSensor(kSensorReportingModeOnChange), kOrvErrNone);
  ASSERT_EQ(spectral_->EnableFlickerSensor(samples, 8, 24), kOrvErrNone);
  // Changing the mode is a stop followed by a new start, which is why one stop and two starts are
  // expected. The last mode set this way is the one a reconnection has to bring back.
  ASSERT_EQ(spectral_->ChangeAmbientLightSensorReporting(kSensorReportingModeContinuous), kOrvErrNone);
  EXPECT_EQ(peer_->Count(kOrvReqTypeStopSampling), 1u);
  std::vector<const OrvMsgStartSamplingReq*> als = StartsOf(kAlsHandle);
  ASSERT_EQ(als.size(), 2u);
  // The two starts differ in reporting mode alone: both ask for a period of 100 ms without
  // batching and use the same client id.
  for (const auto* start : als) {
    EXPECT_EQ(start->period_ns(), 100'000'000u);
    EXPECT_EQ(start->max_latency_ns(), 0u);
    EXPECT_EQ(start->client_id(), 0x30001u);
    EXPECT_TRUE(start->non_wake_up());
  }
  EXPECT_EQ(als[0]->reporting_mode(), 2u);
  EXPECT_EQ(als[1]->reporting_mode(), 1u);
  std::vector<const OrvMsgStartSamplingReq*> flicker = StartsOf(kFlickerHandle);
  ASSERT_EQ(flicker.size(), 1u);
  // Ten seconds in nanoseconds is more than 32 bits hold, so this also shows that the period is
  // carried in a wider field. The client id differs from the ambient light one, which keeps the
  // two sampling sessions apart.
  EXPECT_EQ(flicker[0]->period_ns(), 10'000'000'000u);
  EXPECT_EQ(flicker[0]->reporting_mode(), 1u);
  EXPECT_EQ(flicker[0]->client_id(), 0x30002u);
  EXPECT_TRUE(flicker[0]->non_wake_up());
  // Ambient light samples reach the caller as they are.
  ASSERT_TRUE(peer_->Send(kOrvMsgTypeRaw, test::FakeCompactBatch(12, 3, 1, {42.0f}), true));
  ASSERT_TRUE(test::WaitUntil([&] { return rec_.SampleTypes() == std::vector<OrvSensorType>{12}; }));
  EXPECT_EQ(rec_.SampleValues(), (std::vector<std::vector<float>>{{42.0f}}));

  {
    test::LogCapture log;
    ASSERT_TRUE(Bounce(1));
    EXPECT_EQ(log.Count("ORV_SpAPI: Disconnected from ORV."), 1);
    EXPECT_EQ(log.Count("ORV_SpAPI: Connected to ORV."), 1);
    // Mode 1 is continuous, from the later change, and not the on-change mode of the first enable.
    EXPECT_EQ(log.Count("ORV_SpAPI: Restore ALS session (mode:1)."), 1);
  }
  EXPECT_EQ(rec_.connect_thread(), "OrvApiWorker");
  als = StartsOf(kAlsHandle);
  // Nothing waits between Bounce and this count, so the restoring start must have reached the peer
  // by the time Bounce returns.
  ASSERT_EQ(als.size(), 3u);
  EXPECT_EQ(als[2]->reporting_mode(), 1u);
  // Still the one start from before the reconnection: a caller that wants flicker data again has
  // to enable the sensor anew.
  EXPECT_EQ(StartsOf(kFlickerHandle).size(), 1u);
  EXPECT_TRUE(spectral_->IsSensorSupported(kSensorTypeAmbientLight));
  EXPECT_TRUE(spectral_->IsSensorSupported(kSensorTypeFlicker));
  // Restored for this client: a second start is refused, a stop goes through.
  EXPECT_EQ(spectral_->EnableAmbientLightSensor(kSensorReportingModeContinuous), kOrvErrExists);

  // Disabled: the next reconnection starts nothing.
  ASSERT_EQ(spectral_->DisableAmbientLightSensor(), kOrvErrNone);
  ASSERT_TRUE(Bounce(2));
  EXPECT_EQ(StartsOf(kAlsHandle).size(), 3u);
}

// The flicker events: data before any format in the default format, uncompressed and compressed
// formats, metadata, the rate, sequence numbers, and what is dropped.
TEST_F(SpectralFakePeerTest, FlickerEventsBecomeBlocksOfTheCallersBuffer) {
  StartPeer();
  Create();
  // Filled with a nonzero pattern, so a sample the decoder failed to write would not pass for a
  // plausible 0. Eight entries are more than any of these events needs.
  std::vector<int32_t> buffer(8, 0x5555);
  ASSERT_EQ(spectral_->EnableFlickerSensor(buffer.data(), buffer.size(), 24), kOrvErrNone);
  test::LogCapture log;

  // Data before any format: 4-byte little-endian samples, the top byte ignored, at 24000 Hz.
  ASSERT_TRUE(SendEvent(FlickerDataEvent(0, {0x00, 0x00, 0x80, 0xAA, 0x01, 0x00, 0x00, 0x00})));
  // 3-byte big-endian samples at 1000 Hz, with metadata; 6 bytes went before (samples 0 and 1).
  ASSERT_TRUE(SendEvent(FlickerFormatEvent(1000, 3, false, 0, 0)));
  // Offset 6 at 3 bytes per sample gives sequence number 2. Read as big endian, 7F FF FF is
  // 8388607 and 80 00 00 is -8388608, the two ends of the 24-bit range.
  ASSERT_TRUE(SendEvent(
      FlickerDataEvent(6, {0x7F, 0xFF, 0xFF, 0x80, 0x00, 0x00}, Metadata{0x20, 16.0f, -1.0f, 250.5f, 3, true})));
  // Dropped: a width the converter refuses (its rate is taken all the same), malformed data, an
  // event of another type.
  ASSERT_TRUE(SendEvent(FlickerFormatEvent(2000, 1, true, 0, 0)));
  ASSERT_TRUE(SendEvent(test::FakeEventMsg(kOrvMsgEventTypeFlickerData, {1, 2, 3, 4, 5, 6, 7})));
  ASSERT_TRUE(SendEvent(test::FakeEventMsg(12, {})));
  // Still 3-byte big endian, now at 2000 Hz.
  ASSERT_TRUE(SendEvent(FlickerDataEvent(12, {0x00, 0x00, 0x10})));
  // Compressed deltas 1 and -1 after 15 bytes: 12-bit values delivered as 24-bit samples.
  ASSERT_TRUE(SendEvent(FlickerFormatEvent(720, kOrvFlickerSampleCompressed1, true, 0, 0)));
  ASSERT_TRUE(SendEvent(FlickerDataEvent(17, {0x81, 0xFF}, Metadata{0x01, 4.0f, 0.5f, -1.0f, 0, true})));
  // Four of the five flicker data events are well formed, so four blocks are the full yield.
  ASSERT_TRUE(test::WaitUntil([&] { return rec_.BlockCount() == 4; }));
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count("ORV_SpAPI: Dropping unsupported ORV event message (12)") == 1; }));

  // Destroying the client first ends its callbacks, so the blocks and log counts read below are
  // final. buffer is still alive for the address checks.
  OrvSpectralApi::Destroy(&spectral_);
  const std::vector<Block> blocks = rec_.Blocks();
  ASSERT_EQ(blocks.size(), 4u);
  struct Expected {
    std::vector<int32_t> samples;
    uint32_t seq;
    uint32_t rate;
    Metadata meta;
  };
  // What the client reports when an event has no metadata: -1 for gain, offset and lux, 0 for the
  // mask and the count. The second event's real offset is also -1, so that value alone does not
  // tell the cases apart.
  const Metadata none{0, -1.0f, -1.0f, -1.0f, 0, false};
  // The sequence number is the stream index of a block's first sample: 0 plus two samples gives 2,
  // plus two gives 4, plus one gives 5. In the last block the deltas add up to 1 and then 0, and
  // scaling 12 bits to 24 multiplies by 4096, hence 4096 and 0.
  const Expected expected[] = {
      {{-8388608, 1}, 0, 24000, none},
      {{8388607, -8388608}, 2, 1000, {0x20, 16.0f, -1.0f, 250.5f, 3, true}},
      {{16}, 4, 2000, none},
      {{4096, 0}, 5, 720, {0x01, 4.0f, 0.5f, -1.0f, 0, true}},
  };
  for (size_t i = 0; i < blocks.size(); i++) {
    SCOPED_TRACE(i);
    const FlickerDataBlock& b = blocks[i].block;
    EXPECT_EQ(blocks[i].samples, expected[i].samples);
    EXPECT_EQ(b.sample_count, expected[i].samples.size());
    // Each block begins at the start of the caller's buffer, so a new event overwrites the samples
    // of the one before.
    EXPECT_EQ(b.samples, buffer.data());
    EXPECT_EQ(b.sequence_number, expected[i].seq);
    EXPECT_EQ(b.sample_rate_hz, expected[i].rate);
    EXPECT_EQ(b.channel_mask, expected[i].meta.channel_mask);
    EXPECT_EQ(b.gain, expected[i].meta.gain);
    EXPECT_EQ(b.dc_offset, expected[i].meta.dc_offset);
    EXPECT_EQ(b.lux, expected[i].meta.lux);
    EXPECT_EQ(b.saturation_count, expected[i].meta.saturation_count);
    EXPECT_EQ(b.is_discontinuous, expected[i].meta.is_discontinuous);
    EXPECT_EQ(blocks[i].thread, "OrvApiWorker");
  }
  EXPECT_EQ(log.Count("ORV_SpAPI: Invalid converter config (sbytes:1 msb:0 lsb:0)"), 1);
  EXPECT_EQ(log.Count("Malformed ORV message."), 1);
  EXPECT_EQ(log.Count("ORV_SpAPI: Dropping malformed flicker data event (5)"), 1);
}

// A new capture buffer while data events are being decoded: the reset happens between two
// events, never during one, and once EnableFlickerSensor returns no block of an earlier buffer
// is delivered.
TEST_F(SpectralFakePeerTest, ANewBufferIsTakenBetweenEventsNeverDuringOne) {
  StartPeer();
  constexpr size_t kRounds = 30;
  // All the buffers stay allocated for the whole test, so their addresses are distinct and a
  // block's pointer tells which round it belongs to.
  std::vector<std::vector<int32_t>> buffers(kRounds, std::vector<int32_t>(64));
  // The index of the buffer the latest EnableFlickerSensor returned with.
  std::atomic<size_t> current{0};
  std::atomic<int> stale{0};
  // Runs on the worker. With current at 3, a block in buffer 0, 1 or 2 is stale, while buffer 3 is
  // the present one and buffer 4 may already be in use by an enable that has not returned yet. The
  // hook is set before Create because reading it is not synchronized.
  rec_.on_block = [&](const FlickerDataBlock* block) {
    const size_t now = current.load();
    for (size_t i = 0; i < now; i++) {
      if (block->samples == buffers[i].data()) stale++;
    }
  };
  Create();
  ASSERT_EQ(spectral_->EnableFlickerSensor(buffers[0].data(), buffers[0].size(), 24), kOrvErrNone);
  std::atomic<bool> stop{false};
  // Keeps a few events queued for the worker all the time.
  std::thread sender([&] {
    // 256 bytes in the default 4-byte format are 64 samples, exactly one buffer. Ignoring the top
    // byte, each sample reads 0x111111.
    const std::vector<uint8_t> event = FlickerDataEvent(0, std::vector<uint8_t>(256, 0x11));
    for (size_t sent = 0; sent < 100000 && !stop.load();) {
      // Holds the sender back once it is more than 8 events ahead of the recorded blocks, so the
      // queue stays filled without growing without bound. These idle turns do not count towards
      // the limit, as sent is raised after a successful send.
      if (sent > rec_.BlockCount() + 8) {
        std::this_thread::yield();
        continue;
      }
      if (!SendEvent(event)) break;
      sent++;
    }
  });
  for (size_t round = 1; round < kRounds; round++) {
    ASSERT_EQ(spectral_->DisableFlickerSensor(), kOrvErrNone);
    const size_t blocks = rec_.BlockCount();
    ASSERT_EQ(spectral_->EnableFlickerSensor(buffers[round].data(), buffers[round].size(), 24), kOrvErrNone);
    // Stored after the enable has returned, because the guarantee under test begins there; setting
    // it earlier would count blocks that are still allowed.
    current = round;
    // Let a few events through on this buffer.
    ASSERT_TRUE(test::WaitUntil([&] { return rec_.BlockCount() > blocks + 2; }));
  }
  stop = true;
  sender.join();
  // The buffers stay valid until the object is gone.
  OrvSpectralApi::Destroy(&spectral_);
  EXPECT_EQ(stale.load(), 0);
  const std::vector<Block> all = rec_.Blocks();
  ASSERT_FALSE(all.empty());
  for (const Block& b : all) {
    // A reset in the middle of decoding would show up as a short block, or as samples that still
    // hold a buffer's initial 0.
    EXPECT_EQ(b.block.sample_count, 64u);
    EXPECT_EQ(b.samples, std::vector<int32_t>(64, 0x111111));
  }
}

// A callback that takes a new buffer runs the reset at once on the worker it is on, and the next
// block is of the new buffer.
TEST_F(SpectralFakePeerTest, ANewBufferTakenFromTheCallbackServesTheNextEvent) {
  StartPeer();
  std::vector<int32_t> first(4);
  std::vector<int32_t> second(4);
  std::atomic<int> calls{0};
  // Both start with an error, so the checks fail if the hook never runs. They are atomic because
  // the worker writes them and the test thread reads them.
  std::atomic<OrvErr> disabled{kOrvErrIo};
  std::atomic<OrvErr> enabled{kOrvErrIo};
  rec_.on_block = [&](const FlickerDataBlock*) {
    // The swap happens for the first block alone; the second block must find the new buffer in
    // place without another call.
    if (calls++ == 0) {
      disabled.store(spectral_->DisableFlickerSensor());
      enabled.store(spectral_->EnableFlickerSensor(second.data(), second.size(), 24));
    }
  };
  Create();
  ASSERT_EQ(spectral_->EnableFlickerSensor(first.data(), first.size(), 24), kOrvErrNone);
  const std::vector<uint8_t> event = FlickerDataEvent(0, {0x02, 0x00, 0x00, 0x00});
  ASSERT_TRUE(SendEvent(event));
  ASSERT_TRUE(test::WaitUntil([&] { return rec_.BlockCount() == 1; }));
  // Sent after the first block was recorded, and therefore after the hook returned, so this event
  // meets the new buffer.
  ASSERT_TRUE(SendEvent(event));
  ASSERT_TRUE(test::WaitUntil([&] { return rec_.BlockCount() == 2; }));
  OrvSpectralApi::Destroy(&spectral_);
  EXPECT_EQ(disabled.load(), kOrvErrNone);
  EXPECT_EQ(enabled.load(), kOrvErrNone);
  const std::vector<Block> blocks = rec_.Blocks();
  ASSERT_EQ(blocks.size(), 2u);
  // The first block still names the old buffer although the hook replaced it before the block was
  // copied: the swap does not alter a block that is already being delivered.
  EXPECT_EQ(blocks[0].block.samples, first.data());
  EXPECT_EQ(blocks[1].block.samples, second.data());
  EXPECT_EQ(blocks[1].samples, std::vector<int32_t>{2});
  // One start from the test and one from the callback, which shows that the enable on the worker
  // really reached the co-processor.
  EXPECT_EQ(StartsOf(kFlickerHandle).size(), 2u);
}

}  // namespace
}  // namespace orv
