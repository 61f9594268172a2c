// The client API against a scripted co-processor in this process: discovery, the sampling
// requests as they reach the co-processor, sample and message dispatch, and what the API makes of
// a co-processor that answers late, never, or wrongly.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api/orv_client_mgr.h"
#include "msg/orv_msg.h"
#include "msg/orv_req.h"
#include "msg/orv_resp.h"
#include "sensor/orv_sensor_types.h"
#include "tests/api/orv_api_test_env.h"
#include "tests/support/orv_fake_channel_peer.h"
#include "tests/support/orv_test_support.h"

namespace orv {
namespace {

using test::ApiCall;
using test::FakeCoprocessor;
using test::FakePeerAnswer;
using test::FakePeerRequest;
using test::RecordingCallbacks;

// The scripted peer answers from the state in copro_, which a test fills before StartPeer and
// changes afterwards under copro_.mutex. The API object and its callbacks come from the base
// fixture.
class ApiFakePeerTest : public test::ApiTest {
 protected:
  // Must run before OrvApi::Create, which sends its requests to this peer. A test may call it
  // again to stand for a restarted co-processor; copro_ outlives the peer and keeps its state.
  void StartPeer() {
    peer_ = std::make_unique<test::FakeChannelPeer>(dev_.path(), kChannel, copro_.script());
    ASSERT_TRUE(peer_->listening());
  }
  // Sets the co-processor's answer to requests of `type` (others as usual).
  void Answer(uint32_t type, std::function<FakePeerAnswer(const FakePeerRequest&)> answer) {
    // The peer may be answering while a test swaps the answer, so the swap is made under the lock.
    std::lock_guard<std::mutex> lock(copro_.mutex);
    copro_.override_answer = [type, answer](const FakePeerRequest& req) -> std::optional<FakePeerAnswer> {
      // An empty optional hands the request back to the usual script.
      if (req.type != type) return std::nullopt;
      return answer(req);
    };
  }
  void AnswerNormally() {
    std::lock_guard<std::mutex> lock(copro_.mutex);
    copro_.override_answer = nullptr;
  }
  // Gives the requests of one type in the order they came, counted from the peer's start: a second
  // call after another start returns both starts, not just the new one.
  std::vector<FakePeerRequest> RequestsOf(uint32_t type) {
    std::vector<FakePeerRequest> out;
    for (FakePeerRequest& r : peer_->Requests()) {
      if (r.type == type) out.push_back(std::move(r));
    }
    return out;
  }
  OrvApiSensorInfo Info(OrvSensorType type, unsigned int priority) {
    OrvApiSensorInfo info{};
    // EXPECT and not ASSERT, because the function returns a value. After a failure the test goes
    // on with whatever is in info.
    EXPECT_EQ(api_->GetSensorInfo(type, priority, &info), kOrvErrNone) << type << ":" << priority;
    return info;
  }

  // Declared before peer_, so it is destroyed after it: the peer runs a script taken from this
  // object.
  FakeCoprocessor copro_;
  std::unique_ptr<test::FakeChannelPeer> peer_;
};

TEST_F(ApiFakePeerTest, RegistryLoadedOnlyAfterSomeLooksIsWaitedFor) {
  // The first three looks find the registry not loaded and the fourth finds it loaded, hence four
  // registry requests and three "not loaded" lines.
  copro_.loaded_after = 3;
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}, {11, kOrvSensorTypeProximity, 0}};
  StartPeer();
  test::LogCapture log;
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  EXPECT_EQ(peer_->Count(kOrvReqTypeRegistryGet), 4u);
  EXPECT_EQ(log.Count("ORV_API: Registry not loaded yet."), 3);
  EXPECT_EQ(log.Count("ORV_API: Registry was loaded, get sensor list."), 1);
  EXPECT_EQ(log.Count("ORV_API: Received SENSOR_LIST of size 2."), 1);
  EXPECT_EQ(log.Count("ORV_API: Successfully initialized ORV services for ORV API."), 1);
  EXPECT_EQ(peer_->Count(kOrvReqTypeSensorList), 1u);
  EXPECT_EQ(peer_->Count(kOrvReqTypeSensorInfo), 2u);
  const OrvApiSensorInfo counter = Info(kOrvSensorTypeCounter, 0);
  EXPECT_EQ(counter.server_handle, 10u);
  EXPECT_EQ(counter.sensor_type, kOrvSensorTypeCounter);
  EXPECT_EQ(counter.priority, 0u);
  // A sampling id of 0 means the sensor is not started.
  EXPECT_EQ(counter.sampling_id, 0u);
  EXPECT_EQ(Info(kOrvSensorTypeProximity, 0).server_handle, 11u);
  OrvApiSensorInfo none{};
  // The type is known but has priority 0 only. A lookup needs both to match.
  EXPECT_EQ(api_->GetSensorInfo(kOrvSensorTypeProximity, 1, &none), kOrvErrNotFound);
}

TEST_F(ApiFakePeerTest, RegistryNeverLoadedGivesUpAfterTwentyOneLooks) {
  // Far more looks than Create makes, so the limit on the looks ends the wait.
  copro_.loaded_after = 1000;
  StartPeer();
  test::LogCapture log;
  EXPECT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNoMem);
  EXPECT_EQ(api_, nullptr);
  EXPECT_EQ(peer_->Count(kOrvReqTypeRegistryGet), 21u);
  EXPECT_EQ(log.Count("ORV_API: Registry not loaded yet."), 21);
  EXPECT_EQ(log.Count("Failed to create a ORV API implementation."), 1);
  // The sensor list is asked for only once the registry is loaded.
  EXPECT_EQ(peer_->Count(kOrvReqTypeSensorList), 0u);
  // The failed object gave its hold on the client managers back.
  EXPECT_FALSE(OrvClientMgr::initialized());
}

TEST_F(ApiFakePeerTest, ThreeHundredSensorsAreAllListed) {
  // Handle and priority rise together, so an entry stored in the wrong place shows as a wrong
  // handle.
  for (uint32_t i = 0; i < 300; i++) copro_.sensors.push_back({100 + i, kOrvSensorTypeCounter, i});
  StartPeer();
  test::LogCapture log;
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  EXPECT_EQ(log.Count("ORV_API: Received SENSOR_LIST of size 300."), 1);
  EXPECT_EQ(peer_->Count(kOrvReqTypeSensorInfo), 300u);
  // Includes both sides of the points where 8 bits would cut a number: 300 entries would shrink to
  // 300 - 256 = 44, losing priority 44 and up, and priority 256 would become 0.
  for (uint32_t p : {0u, 43u, 44u, 255u, 256u, 299u}) {
    EXPECT_EQ(Info(kOrvSensorTypeCounter, p).server_handle, 100 + p) << p;
  }
}

TEST_F(ApiFakePeerTest, ASensorListWithoutHandlesIsEmpty) {
  // Two forms of an empty answer: the handle vector left out of the table, and a vector present
  // with no elements.
  for (const std::optional<std::vector<int32_t>>& handles :
       {std::optional<std::vector<int32_t>>{}, std::optional<std::vector<int32_t>>{std::vector<int32_t>{}}}) {
    // The co-processor does have a sensor, so an empty list on the client can come only from the
    // overridden answer.
    copro_.sensors = {{10, kOrvSensorTypeCounter, 0}};
    Answer(kOrvReqTypeSensorList,
           [handles](const FakePeerRequest&) { return FakePeerAnswer::Respond(test::FakeSensorListResp(handles)); });
    StartPeer();
    test::LogCapture log;
    ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
    EXPECT_EQ(log.Count("ORV_API: Received SENSOR_LIST of size 0."), 1);
    OrvApiSensorInfo info{};
    EXPECT_EQ(api_->GetSensorInfo(kOrvSensorTypeCounter, 0, &info), kOrvErrNotFound);
    EXPECT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 10'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false),
              kOrvErrNotFound);
    // The log names a sensor as type:priority, and 35 is the number of the counter type.
    EXPECT_EQ(log.Count("ORV_API: 35:0 sensor not found"), 1);
    // The object goes before its peer, so it does not see a lost connection and start to
    // reconnect. The next pass then begins with a new peer and a new object.
    OrvApi::Destroy(&api_);
    peer_ = nullptr;
  }
}

TEST_F(ApiFakePeerTest, ASensorThatDoesNotDescribeItselfKeepsAnEmptyEntry) {
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}, {11, kOrvSensorTypeProximity, 0}};
  Answer(kOrvReqTypeSensorInfo, [](const FakePeerRequest& req) {
    // Handle 10 is answered as usual while handle 11 gets nothing. One mute sensor must not keep
    // the others from being listed.
    return req.handle == 11 ? FakePeerAnswer::Silent() : FakePeerAnswer::Respond(test::FakeSensorInfoResp(kOrvSensorTypeCounter, 0));
  });
  StartPeer();
  test::LogCapture log;
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  EXPECT_EQ(log.Count("ORV_API: Failed to parse sensor info response for handle 11 (5)"), 1);
  EXPECT_EQ(Info(kOrvSensorTypeCounter, 0).server_handle, 10u);
  OrvApiSensorInfo info{};
  EXPECT_EQ(api_->GetSensorInfo(kOrvSensorTypeProximity, 0, &info), kOrvErrNotFound);
  // The mute sensor's entry stays in the list filled with zeros, so a lookup of type 0, priority 0
  // finds it.
  const OrvApiSensorInfo empty = Info(0, 0);
  EXPECT_EQ(empty.server_handle, 0u);
  EXPECT_EQ(empty.sensor_type, 0u);
}

TEST_F(ApiFakePeerTest, AStartThatIsNeverAnsweredFailsAndMayBeRepeated) {
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}};
  StartPeer();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  // Set after Create, so that the object comes up normally and just the start goes unanswered.
  Answer(kOrvReqTypeStartSampling, [](const FakePeerRequest&) { return FakePeerAnswer::Silent(); });
  test::LogCapture log;
  EXPECT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 10'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false),
            kOrvErrClient);
  EXPECT_EQ(log.Count("No ORV message data."), 1);
  EXPECT_EQ(log.Count("ORV_API: Failed to parse start sampling response (5)"), 1);
  // The failed start leaves the id at 0. A nonzero id would make the repeated start below fail
  // with kOrvErrExists.
  EXPECT_EQ(Info(kOrvSensorTypeCounter, 0).sampling_id, 0u);
  AnswerNormally();
  EXPECT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 10'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false), kOrvErrNone);
  EXPECT_NE(Info(kOrvSensorTypeCounter, 0).sampling_id, 0u);
}

TEST_F(ApiFakePeerTest, AStopThatIsNeverAnsweredStillStops) {
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}};
  StartPeer();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  ASSERT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 10'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false), kOrvErrNone);
  // The co-processor receives the stop but never confirms it. The client counts the sensor as
  // stopped all the same.
  Answer(kOrvReqTypeStopSampling, [](const FakePeerRequest&) { return FakePeerAnswer::Silent(); });
  test::LogCapture log;
  EXPECT_EQ(api_->StopSampling(kOrvSensorTypeCounter, 0), kOrvErrNone);
  EXPECT_EQ(log.CountContaining("Failed to send stop sampling request"), 0);
  EXPECT_EQ(Info(kOrvSensorTypeCounter, 0).sampling_id, 0u);
  EXPECT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 10'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false), kOrvErrNone);
  // The co-processor numbers its streams from 1, so a 2 shows that the second start really reached
  // it and got a new id.
  EXPECT_EQ(Info(kOrvSensorTypeCounter, 0).sampling_id, 2u);
}

TEST_F(ApiFakePeerTest, ASyncRequestNeverAnsweredTimesOut) {
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}};
  StartPeer();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  test::LogCapture log;
  // A null request is refused with its own error and log line before anything is sent.
  EXPECT_EQ(api_->SendSyncRequest(nullptr, nullptr), kOrvErrInvalidData);
  EXPECT_EQ(log.Count("ORV_API: Cannot send synced request, req is NULL!"), 1);
  OrvReq answered;
  answered.SetReqType(kOrvReqTypeFlushSamples);
  answered.SetHandle(10);
  OrvResp resp;
  // The co-processor's own error comes back as it is.
  EXPECT_EQ(api_->SendSyncRequest(&answered, &resp), kOrvErrUnsupported);
  Answer(kOrvReqTypeFlushSamples, [](const FakePeerRequest&) { return FakePeerAnswer::Silent(); });
  // A fresh request object for the second send; the first one has already been through a full
  // exchange.
  OrvReq silent;
  silent.SetReqType(kOrvReqTypeFlushSamples);
  silent.SetHandle(10);
  // Silence gives kOrvErrTimeout, which a caller can tell from an error the co-processor answered
  // with.
  EXPECT_EQ(api_->SendSyncRequest(&silent, &resp), kOrvErrTimeout);
}

// Answers that are not what the client asked for: each leaves the client working.
TEST_F(ApiFakePeerTest, MalformedAnswersAreRefusedWithTheirLogLines) {
  struct Case {
    const char* name;
    uint32_t type;
    FakePeerAnswer first;  // the first answer to `type`; later ones are as usual
    // Lines that must appear exactly once. A second one would mean that the bad answer was met
    // twice.
    std::vector<std::string> logs;
  };
  // In these cases one bad answer is followed by usual ones, so Create has to try again to
  // succeed. A registry answer it can't read counts as "not loaded yet" and is followed by another
  // look.
  const std::vector<Case> cases = {
      {"registry texts without their 0",
       kOrvReqTypeRegistryGet,
       FakePeerAnswer::Respond(test::FakeRegistryGetResp({{"name", "x"}, {"loaded", "1"}}, true)),
       {"ORV_API: Failed to get property name @ 0.", "ORV_API: Failed to get property name @ 1.",
        "ORV_API: Registry not loaded yet."}},
      {"registry answer not a registry table",
       kOrvReqTypeRegistryGet,
       FakePeerAnswer::Respond({1, 2, 3, 4, 5, 6, 7}),
       {"Malformed ORV message.", "ORV_API: Failed to get ORV registry response message (err:5).",
        "ORV_API: Registry not loaded yet."}},
      {"sensor list answer malformed",
       kOrvReqTypeSensorList,
       FakePeerAnswer::Respond({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       {"Malformed ORV message.", "ORV_API: Failed to parse sensor list response (5)"}},
      {"sensor list answered with an error",
       kOrvReqTypeSensorList,
       FakePeerAnswer::Error(kOrvErrIo),
       {"No ORV message data.", "ORV_API: Failed to parse sensor list response (5)"}},
      {"an envelope that is no message",
       kOrvReqTypeGetServer,
       FakePeerAnswer::Bytes({0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0}),
       {"ORV_API: Failed to get ORV registry server handle with err:16."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    copro_.sensors = {{10, kOrvSensorTypeCounter, 0}};
    // Shared because std::function may copy the lambda: with a flag in each copy, the bad answer
    // could be given more than once.
    auto given = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> lock(copro_.mutex);
      copro_.override_answer = [c, given](const FakePeerRequest& req) -> std::optional<FakePeerAnswer> {
        // The type is tested first, so a request of another type does not use up the single bad
        // answer. exchange returns the old value, false for the first matching request alone.
        if (req.type != c.type || given->exchange(true)) return std::nullopt;
        return c.first;
      };
    }
    StartPeer();
    test::LogCapture log;
    ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
    for (const std::string& line : c.logs) EXPECT_EQ(log.Count(line), 1) << line;
    // The retry must end with a complete list, not just with a successful Create.
    EXPECT_EQ(Info(kOrvSensorTypeCounter, 0).server_handle, 10u);
    OrvApi::Destroy(&api_);
    peer_ = nullptr;
  }
}

TEST_F(ApiFakePeerTest, StartAnswersThatCarryNoSamplingId) {
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}, {11, kOrvSensorTypeProximity, 0}};
  StartPeer();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  struct Case {
    const char* name;
    FakePeerAnswer answer;
    OrvErr result;
    // The error lines in the order they are logged.
    std::vector<std::string> errors;
  };
  // The common start of the refusal line; a case adds the co-processor's error number, such as "
  // (11)".
  const std::string refused = "ORV_API: The co-processor refused to start sensor " + std::to_string(kOrvSensorTypeCounter) + ",0";
  const std::vector<Case> cases = {
      // The refusal names the sensor and the co-processor's error before the parse failure.
      {"an error answer", FakePeerAnswer::Error(kOrvErrNotAvailable), kOrvErrClient,
       {refused + " (11)", "No ORV message data.", "ORV_API: Failed to parse start sampling response (5)"}},
      {"an unsupported answer", FakePeerAnswer::Error(kOrvErrUnsupported), kOrvErrClient,
       {refused + " (8)", "No ORV message data.", "ORV_API: Failed to parse start sampling response (5)"}},
      {"a payload that is no table", FakePeerAnswer::Respond({9, 9, 9, 9, 9, 9, 9, 9}), kOrvErrClient,
       {"Malformed ORV message.", "ORV_API: Failed to parse start sampling response (5)"}},
      // Counts as not started: a start may follow at once.
      {"no sampling id", FakePeerAnswer::Respond(test::FakeStartSamplingResp(std::nullopt)), kOrvErrNone, {}},
  };
  // The passes share one API object. This works because no pass leaves a sampling id behind;
  // otherwise the next start would return kOrvErrExists.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(kOrvReqTypeStartSampling, [&c](const FakePeerRequest&) { return c.answer; });
    test::LogCapture log;
    EXPECT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 10'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false), c.result);
    std::vector<std::string> errors;
    // Keeps error lines only, in the order they were logged, so information and warnings don't
    // disturb the comparison.
    for (const test::LogLine& line : log.Lines()) {
      if (line.prio == ANDROID_LOG_ERROR) {
        errors.push_back(line.text);
      }
    }
    EXPECT_EQ(errors, c.errors);
    // Holds for the last case too: the start returns kOrvErrNone, but without an id the sensor is
    // still not started.
    EXPECT_EQ(Info(kOrvSensorTypeCounter, 0).sampling_id, 0u);
  }
}

TEST_F(ApiFakePeerTest, SamplingRequestsAsTheCoprocessorReceivesThem) {
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}, {11, kOrvSensorTypeCounter, 1}};
  StartPeer();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  test::LogCapture log;

  // Priority 1 is the second counter; the request and its samples travel on the non-wake-up
  // channel; the 32-bit latency reaches the 64-bit field as it is.
  ASSERT_EQ(
      api_->StartSampling(kOrvSensorTypeCounter, 20'000'000, 4'294'967'295u, kOrvSensorReportingModeOnChange, 1, 0x30001, true),
      kOrvErrNone);
  std::vector<FakePeerRequest> starts = RequestsOf(kOrvReqTypeStartSampling);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].handle, 11u);
  EXPECT_TRUE(starts[0].non_wake_up);
  // GetRoot copies nothing: the pointer looks into starts[0].payload and is good only until starts
  // is assigned again further down.
  const auto* start = flatbuffers::GetRoot<OrvMsgStartSamplingReq>(starts[0].payload.data());
  EXPECT_EQ(start->reporting_mode(), static_cast<uint32_t>(kOrvSensorReportingModeOnChange));
  EXPECT_EQ(start->period_ns(), 20'000'000u);
  EXPECT_EQ(start->max_latency_ns(), 4'294'967'295u);
  EXPECT_TRUE(start->non_wake_up());
  EXPECT_FALSE(start->enable_src());
  EXPECT_FALSE(start->passive());
  EXPECT_EQ(start->client_id(), 0x30001u);
  EXPECT_EQ(start->transform_level(), 3u);
  EXPECT_EQ(start->report_format(), 1u);
  // The request carries no id. The co-processor chooses one, and it comes back in the answer.
  EXPECT_EQ(start->sampling_id(), 0u);
  EXPECT_FALSE(start->android_time());
  EXPECT_FALSE(start->low_power_memory());
  const uint32_t id = Info(kOrvSensorTypeCounter, 1).sampling_id;
  EXPECT_EQ(id, 1u);
  // The id belongs to one entry, so starting priority 1 leaves the counter at priority 0
  // untouched.
  EXPECT_EQ(Info(kOrvSensorTypeCounter, 0).sampling_id, 0u);

  EXPECT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 20'000'000, 0, kOrvSensorReportingModeOnChange, 1, 1, false), kOrvErrExists);
  EXPECT_EQ(log.Count("ORV_API: 35:1 sensor is already started"), 1);
  EXPECT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 20'000'000, 0, kOrvSensorReportingModeOnChange, 2, 1, false),
            kOrvErrNotFound);
  EXPECT_EQ(log.Count("ORV_API: 35:2 sensor not found"), 1);
  // The sensor at priority 0 exists but is not started. Reconfiguring it gives the same error and
  // log line as an unknown sensor.
  EXPECT_EQ(api_->ReconfigSampling(kOrvSensorTypeCounter, 30'000'000, 7, 0), kOrvErrNotFound);
  EXPECT_EQ(log.Count("ORV_API: 35:0 sensor not found"), 1);
  // Drops the lines of the calls above, so the check below sees just what StopSampling logs.
  log.Clear();
  // Stopping a sensor that is not started returns the same error as reconfiguring one, but logs
  // nothing.
  EXPECT_EQ(api_->StopSampling(kOrvSensorTypeCounter, 0), kOrvErrNotFound);
  EXPECT_TRUE(log.Lines().empty());

  ASSERT_EQ(api_->ReconfigSampling(kOrvSensorTypeCounter, 30'000'000, 7, 1), kOrvErrNone);
  std::vector<FakePeerRequest> reconfigs = RequestsOf(kOrvReqTypeReconfigSampling);
  ASSERT_EQ(reconfigs.size(), 1u);
  EXPECT_EQ(reconfigs[0].handle, 11u);
  // Though the stream was started as non-wake-up, its reconfiguration does not travel on the
  // non-wake-up channel; neither does its stop below.
  EXPECT_FALSE(reconfigs[0].non_wake_up);
  const auto* reconfig = flatbuffers::GetRoot<OrvMsgReconfigSamplingReq>(reconfigs[0].payload.data());
  // Reconfiguration and stop name the stream by the id from the start answer, beside the sensor
  // handle.
  EXPECT_EQ(reconfig->sampling_id(), id);
  EXPECT_EQ(reconfig->period_ns(), 30'000'000u);
  EXPECT_EQ(reconfig->max_latency_ns(), 7u);
  EXPECT_EQ(reconfig->set_passive(), 0u);

  ASSERT_EQ(api_->StopSampling(kOrvSensorTypeCounter, 1), kOrvErrNone);
  std::vector<FakePeerRequest> stops = RequestsOf(kOrvReqTypeStopSampling);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].handle, 11u);
  EXPECT_FALSE(stops[0].non_wake_up);
  EXPECT_EQ(flatbuffers::GetRoot<OrvMsgStopSamplingReq>(stops[0].payload.data())->sampling_id(), id);
  EXPECT_EQ(Info(kOrvSensorTypeCounter, 1).sampling_id, 0u);
  // The first stop cleared the id, so a second one finds nothing to stop.
  EXPECT_EQ(api_->StopSampling(kOrvSensorTypeCounter, 1), kOrvErrNotFound);

  // A wake-up start travels on the wake-up channel.
  ASSERT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 20'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false), kOrvErrNone);
  starts = RequestsOf(kOrvReqTypeStartSampling);
  // Two and not four: the starts refused with kOrvErrExists and kOrvErrNotFound were turned down
  // in the client and never reached the co-processor.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].handle, 10u);
  EXPECT_FALSE(starts[1].non_wake_up);
}

TEST_F(ApiFakePeerTest, ReportsReachTheCallbackAsTheirNewestSampleAndEventsAsTheyAre) {
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}};
  StartPeer();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  std::vector<float> values;
  // 21 samples of 3 values, numbered from 0. The newest sample begins at 20 * 3 = 60, hence the
  // 60, 61, 62 expected below.
  for (int i = 0; i < 21 * 3; i++) values.push_back(static_cast<float>(i));
  ASSERT_TRUE(peer_->Send(kOrvMsgTypeRaw, test::FakeCompactBatch(kOrvSensorTypeCounter, 1, 21, values), false));
  // A raw message of another version is no report and carries no event table: dropped.
  ASSERT_TRUE(peer_->Send(kOrvMsgTypeRaw, {2, 0, 0, 0, 1, 0, 0, 0}, false));
  std::vector<uint8_t> flicker(100);
  // Steps of 7 wrap at 256, so neighbouring bytes differ, and a shifted or repeated stretch would
  // not compare equal.
  for (size_t i = 0; i < flicker.size(); i++) flicker[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(peer_->Send(kOrvMsgTypeEvent, test::FakeEventMsg(4, flicker), true));
  ASSERT_TRUE(test::WaitUntil([&] { return cb_.Calls().size() >= 2; }));

  std::vector<ApiCall> calls = cb_.Calls();
  // Three messages were sent. Exactly two calls means that the raw message of the other version
  // produced none.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, ApiCall::kSample);
  EXPECT_EQ(calls[0].type, kOrvSensorTypeCounter);
  EXPECT_EQ(calls[0].values, (std::vector<float>{60, 61, 62}));
  // Both kinds of callback run on the API's worker thread, not on the thread that called the API.
  EXPECT_EQ(calls[0].thread, "OrvApiWorker");
  EXPECT_EQ(calls[1].kind, ApiCall::kUnhandled);
  EXPECT_EQ(calls[1].type, 4u);
  EXPECT_TRUE(calls[1].has_data);
  // The length is that of the event's own data, without the message around it.
  EXPECT_EQ(calls[1].data_length, 100u);
  EXPECT_EQ(calls[1].data, flicker);
  EXPECT_EQ(calls[1].thread, "OrvApiWorker");
}

// Two sensors of one type (three light sensors on one phone, say) are told apart by priority: each
// starts and stops its own stream.
TEST_F(ApiFakePeerTest, TwoSensorsOfOneTypeStreamSideBySideByPriority) {
  copro_.sensors = {{10, kOrvSensorTypeAmbientLight, 0}, {11, kOrvSensorTypeAmbientLight, 1}, {12, kOrvSensorTypeProximity, 0}};
  StartPeer();
  // Sends samples for the streams that copro_ holds as started, so what arrives follows from the
  // start and stop requests.
  test::FakeSampleStreamer streamer(peer_.get(), &copro_, std::chrono::milliseconds(2));
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  for (unsigned int priority : {0u, 1u}) {
    ASSERT_EQ(api_->StartSampling(kOrvSensorTypeAmbientLight, 10'000'000, 0, kOrvSensorReportingModeContinuous, priority, 1, false),
              kOrvErrNone);
  }
  // The n-th sample of handle h is h * 1000 + n.
  auto from = [&](uint32_t handle) {
    size_t n = 0;
    for (const ApiCall& c : cb_.Of(ApiCall::kSample)) {
      // The division takes the handle back out of the value: 11005 / 1000 is 11. This works while
      // a stream's n stays below 1000.
      n += c.values.size() == 1 && static_cast<uint32_t>(c.values[0]) / 1000 == handle ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(test::WaitUntil([&] { return from(10) >= 5 && from(11) >= 5; }));
  ASSERT_EQ(api_->StopSampling(kOrvSensorTypeAmbientLight, 0), kOrvErrNone);
  // Waits until the co-processor itself has dropped the stream; then nothing new is sent for
  // handle 10.
  ASSERT_TRUE(test::WaitUntil([&] { return copro_.Streams().size() == 1; }));
  EXPECT_EQ(copro_.Streams()[0].handle, 11u);
  // A report sent before the stop comes before the second stream's next two.
  const size_t second = from(11);
  ASSERT_TRUE(test::WaitUntil([&] { return from(11) >= second + 2; }));
  // Counted only after two later samples of the other stream have arrived, so reports of the first
  // stream that were still on their way are included.
  const size_t first = from(10);
  // Five more samples of the second stream give a wrongly continued first stream time to show
  // itself.
  ASSERT_TRUE(test::WaitUntil([&] { return from(11) >= second + 7; }));
  EXPECT_EQ(from(10), first);
  EXPECT_EQ(api_->StopSampling(kOrvSensorTypeAmbientLight, 1), kOrvErrNone);
  for (const ApiCall& c : cb_.Of(ApiCall::kSample)) {
    EXPECT_EQ(c.type, kOrvSensorTypeAmbientLight);
  }
}

// Two objects share the client managers: destroying one leaves the other working.
TEST_F(ApiFakePeerTest, DestroyingOneOfTwoObjectsLeavesTheOtherWorking) {
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}};
  StartPeer();
  RecordingCallbacks other_cb;
  OrvApi* other = nullptr;
  test::LogCapture log;
  ASSERT_EQ(OrvApi::Create(&other, &other_cb), kOrvErrNone);
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  // The second Create finds the client managers running and joins them instead of starting them
  // again.
  EXPECT_EQ(log.Count("ORV client services already initialized."), 1);
  OrvApi::Destroy(&other);
  EXPECT_EQ(other, nullptr);
  // The managers stay up as long as one object holds them. They go with the last one, as the final
  // check shows.
  EXPECT_TRUE(OrvClientMgr::initialized());
  ASSERT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 10'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false), kOrvErrNone);
  ASSERT_TRUE(peer_->Send(kOrvMsgTypeRaw, test::FakeCompactBatch(kOrvSensorTypeCounter, 1, 1, {5}), false));
  ASSERT_TRUE(test::WaitUntil([&] { return cb_.CountOf(ApiCall::kSample) == 1; }));
  EXPECT_EQ(api_->StopSampling(kOrvSensorTypeCounter, 0), kOrvErrNone);
  OrvApi::Destroy(&api_);
  EXPECT_FALSE(OrvClientMgr::initialized());
}

TEST_F(ApiFakePeerTest, TwoObjectsCreatedAndDestroyedInParallel) {
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}};
  StartPeer();
  // Both threads add to it, so it is atomic. The threads only count, and the check is made after
  // both have been joined.
  std::atomic<int> failures{0};
  auto run = [&] {
    for (int round = 0; round < 3; round++) {
      // Callbacks and object belong to one round of one thread. What the two threads share is the
      // peer and the client managers.
      RecordingCallbacks cb;
      OrvApi* api = nullptr;
      if (OrvApi::Create(&api, &cb) != kOrvErrNone) {
        failures++;
        // A failed Create leaves no object to start or destroy.
        continue;
      }
      // The stop is tried only if the start succeeded, so a round adds at most one failure here.
      if (api->StartSampling(kOrvSensorTypeCounter, 10'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false) != kOrvErrNone ||
          api->StopSampling(kOrvSensorTypeCounter, 0) != kOrvErrNone) {
        failures++;
      }
      OrvApi::Destroy(&api);
    }
  };
  std::thread a(run);
  std::thread b(run);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // However the rounds overlapped, the holds on the managers must have come back to none.
  EXPECT_FALSE(OrvClientMgr::initialized());
}

// Sampling from another thread while the connection goes and comes back: every look at a sensor
// and every change of its sampling id meets the list as it is then.
TEST_F(ApiFakePeerTest, SamplingWhileTheListIsRebuiltOnReconnection) {
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}, {11, kOrvSensorTypeProximity, 0}};
  StartPeer();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop.load()) {
      for (OrvSensorType type : {kOrvSensorTypeCounter, kOrvSensorTypeProximity}) {
        OrvErr err = api_->StartSampling(type, 10'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false);
        // A start may meet a list that is being rebuilt (not found), a connection that is gone
        // (client error) or a sensor that already has an id (exists). Another result would mean
        // that it met the list in a broken state.
        EXPECT_TRUE(err == kOrvErrNone || err == kOrvErrNotFound || err == kOrvErrClient || err == kOrvErrExists)
            << err;
        err = api_->StopSampling(type, 0);
        // A stop has fewer outcomes: losing the connection during the wait is no error for it, as
        // in the test of the unanswered stop.
        EXPECT_TRUE(err == kOrvErrNone || err == kOrvErrNotFound) << err;
      }
    }
  });
  constexpr size_t kRounds = 10;
  for (size_t round = 1; round <= kRounds; round++) {
    ASSERT_TRUE(BounceWakeUpChannel(round)) << round;
  }
  // The sampler uses api_ and must have ended before the final checks, which need the list at
  // rest.
  stop = true;
  sampler.join();
  std::vector<ApiCall::Kind> expected;
  for (size_t i = 0; i < kRounds; i++) {
    // One disconnect and one connect for each round, strictly in turn: 20 calls for 10 rounds.
    expected.push_back(ApiCall::kDisconnect);
    expected.push_back(ApiCall::kConnect);
  }
  EXPECT_EQ(cb_.ConnectionCalls(), expected);
  EXPECT_EQ(Info(kOrvSensorTypeProximity, 0).server_handle, 11u);
}

// A stop that is still waiting for its answer when the connection goes comes back after the list
// was rebuilt: it changes nothing in the new list.
TEST_F(ApiFakePeerTest, AStopInFlightAcrossAReconnectionLeavesTheNewListAlone) {
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}};
  StartPeer();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  ASSERT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 10'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false), kOrvErrNone);
  // With no answer the stop stays in its wait, which keeps it in flight while the connection is
  // bounced.
  Answer(kOrvReqTypeStopSampling, [](const FakePeerRequest&) { return FakePeerAnswer::Silent(); });
  std::thread stopper([&] { EXPECT_EQ(api_->StopSampling(kOrvSensorTypeCounter, 0), kOrvErrNone); });
  // The request must have reached the peer before the connection goes; otherwise the stop might
  // not yet be waiting.
  ASSERT_TRUE(test::WaitUntil([&] { return peer_->Count(kOrvReqTypeStopSampling) == 1; }));

  ASSERT_TRUE(BounceWakeUpChannel(1));
  AnswerNormally();
  ASSERT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 10'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false), kOrvErrNone);
  const uint32_t restarted = Info(kOrvSensorTypeCounter, 0).sampling_id;
  // The new stream needs a nonzero id, or the comparison after the join could not show that the
  // old stop cleared it.
  EXPECT_NE(restarted, 0u);
  // The old stop ends no later than here, so the look at the id that follows comes after
  // everything it does.
  stopper.join();
  // The old stop's end cleared nothing of the new stream.
  EXPECT_EQ(Info(kOrvSensorTypeCounter, 0).sampling_id, restarted);
}

// A co-processor that restarts and whose registry reads "loaded" only after more looks than one
// reconnection makes: the object keeps connecting and looking until it is connected again, tells
// the callback once, and samples.
TEST_F(ApiFakePeerTest, ARestartedCoprocessorSlowToLoadIsReconnectedInTheEnd) {
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}};
  StartPeer();
  ASSERT_EQ(OrvApi::Create(&api_, &cb_), kOrvErrNone);
  peer_.reset();
  // The loss must be noticed before the new peer starts, so that one disconnect is on record and
  // the looks counted below belong to the reconnection.
  ASSERT_TRUE(test::WaitUntil([&] { return cb_.CountOf(ApiCall::kDisconnect) == 1; }));
  {
    // Create made one look; a reconnection makes 21, and the restarted registry loads later.
    std::lock_guard<std::mutex> lock(copro_.mutex);
    // The value is 23. Look 1 was Create's, looks 2 to 22 use up the first reconnection, look 23
    // opens the second and still finds nothing, and look 24 finds the registry loaded.
    copro_.loaded_after = 1 + 21 + 1;
  }
  test::LogCapture log;
  StartPeer();
  // The wait is long because one whole reconnection has to fail before the next can succeed.
  ASSERT_TRUE(test::WaitUntil([&] { return cb_.CountOf(ApiCall::kConnect) == 1; }, std::chrono::seconds(60)));
  // The failed reconnection in between is not reported: the callback sees one loss and one return.
  EXPECT_EQ(cb_.ConnectionCalls(), (std::vector<ApiCall::Kind>{ApiCall::kDisconnect, ApiCall::kConnect}));
  EXPECT_EQ(log.Count("ORV_API: Successfully reconnected to the orv client."), 1);
  EXPECT_EQ(Info(kOrvSensorTypeCounter, 0).server_handle, 10u);
  ASSERT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 10'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false), kOrvErrNone);
  ASSERT_TRUE(peer_->Send(kOrvMsgTypeRaw, test::FakeCompactBatch(kOrvSensorTypeCounter, 1, 1, {5}), false));
  ASSERT_TRUE(test::WaitUntil([&] { return cb_.CountOf(ApiCall::kSample) == 1; }));
  EXPECT_EQ(api_->StopSampling(kOrvSensorTypeCounter, 0), kOrvErrNone);
}

// Records as RecordingCallbacks does, and holds the worker in the first disconnect callback until
// released.
class HeldCallbacks : public RecordingCallbacks {
 public:
  void DisconnectCallback() override {
    // Records the call before taking mutex_, so a test that sees the worker held can already count
    // the disconnect.
    RecordingCallbacks::DisconnectCallback();
    std::unique_lock<std::mutex> lock(mutex_);
    // Only the first disconnect is held. Later ones are recorded and return at once.
    if (held_once_) return;
    held_once_ = true;
    held_ = true;
    changed_.notify_all();
    // The wait gives up mutex_, which WaitHeld and Release need. The 20 second limit lets the
    // worker go on if a test fails before it calls Release.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !held_; });
    held_ = false;
  }
  // Returns true once the worker stands in the callback, and false if that does not happen within
  // 20 seconds.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    // WaitHeld and the held callback share one condition variable, so all waiters are woken and
    // each tests its own condition.
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Stays set after the release, unlike held_, which tells whether the worker is being held now.
  bool held_once_ = false;
  bool held_ = false;
};

// A client's connection loss still queued on the worker when the reconnection has replaced that
// client comes after the new client connected: it changes nothing.
TEST_F(ApiFakePeerTest, AConnectionLossOfAReplacedClientChangesNothing) {
  copro_.sensors = {{10, kOrvSensorTypeCounter, 0}};
  StartPeer();
  HeldCallbacks cb;
  ASSERT_EQ(OrvApi::Create(&api_, &cb), kOrvErrNone);
  // A reference of the test's own, so this client can still be asked after the API has replaced
  // it.
  const refcount::reffed_ptr<OrvTransportClient> first = api_->GetTransportClient();
  ASSERT_TRUE(first);
  const std::string path = ChannelPath();
  const std::string saved = path + ".saved";
  // The wake-up channel goes: the reconnection begins and waits in the disconnect callback, the
  // first client still listened to.
  ASSERT_EQ(link(path.c_str(), saved.c_str()), 0);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(cb.WaitHeld());
  // It comes back, goes and comes back again: the first client's second loss waits behind.
  ASSERT_EQ(link(saved.c_str(), path.c_str()), 0);
  // The client reconnects by itself while the worker is held. It must be connected again before it
  // can suffer a second loss.
  ASSERT_TRUE(test::WaitUntil([&] { return first->IsConnected(); }));
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return !first->IsConnected(); }));
  // Moves the file back instead of linking it, so no second name is left behind.
  ASSERT_EQ(rename(saved.c_str(), path.c_str()), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return first->IsConnected(); }));
  // Released only now, when the second loss is already queued behind the held callback.
  cb.Release();
  ASSERT_TRUE(test::WaitUntil([&] { return cb.CountOf(ApiCall::kConnect) == 1; }));
  // A sample reaches the callback on the worker after what was queued before it.
  ASSERT_EQ(api_->StartSampling(kOrvSensorTypeCounter, 10'000'000, 0, kOrvSensorReportingModeContinuous, 0, 1, false), kOrvErrNone);
  ASSERT_TRUE(peer_->Send(kOrvMsgTypeRaw, test::FakeCompactBatch(kOrvSensorTypeCounter, 1, 1, {5}), false));
  ASSERT_TRUE(test::WaitUntil([&] { return cb.CountOf(ApiCall::kSample) == 1; }));
  // Two losses, but one disconnect and one connect: the loss of the replaced client neither
  // reached the callback nor began another reconnection.
  EXPECT_EQ(cb.ConnectionCalls(), (std::vector<ApiCall::Kind>{ApiCall::kDisconnect, ApiCall::kConnect}));
  EXPECT_EQ(api_->StopSampling(kOrvSensorTypeCounter, 0), kOrvErrNone);
}

}  // namespace
}  // namespace orv
