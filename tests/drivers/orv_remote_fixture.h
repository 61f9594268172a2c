// What a test of a driver of orv-sim-host (a process of its own) needs: the stand-in channels of a
// private device directory, a client connected to the host's channels, the start and stop of a
// sensor there, every sample the client receives and the host's statistics. And a client over
// the stand-in channels of a channel peer in the test's own process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/orv_stat_utils.h"
#include "msg/orv_kfe_transport_client.h"
#include "msg/orv_transport_msg_event.h"
#include "sensor/orv_sensor_req_msgs.h"
#include "sensor/orv_sensor_sample_report.h"
#include "sim/orv_sim_channel_peer.h"
#include "tests/drivers/orv_driver_fixture.h"
#include "tests/sensor/orv_sensor_fixture.h"
#include "tests/support/orv_sim_host_process.h"
#include "tests/support/orv_test_support.h"

namespace orv::test {

// The samples of every compact report a client receives, by sampling id. Reports come on the
// client's threads, the test reads.
class RemoteSamples {
 public:
  using Sample = StreamSample;
  explicit RemoteSamples(refcount::reffed_ptr<OrvTransportClient> client) : client_(std::move(client)) {
    EXPECT_EQ(client_->msg_received_event_type()->AddListener(&Handler, this, &listener_), kOrvErrNone);
  }
  ~RemoteSamples() { client_->msg_received_event_type()->RemoveListener(listener_); }

  std::vector<Sample> Of(uint32_t sampling_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Sample> out;
    for (const Sample& s : samples_) {
      if (s.sampling_id == sampling_id) out.push_back(s);
    }
    return out;
  }
  size_t CountOf(uint32_t sampling_id) { return Of(sampling_id).size(); }

 private:
  static void Handler(void* ctx, OrvEvent* event) {
    auto* self = static_cast<RemoteSamples*>(ctx);
    refcount::reffed_ptr<OrvSensorSampleReport> report =
        CreateSensorSampleReport(static_cast<OrvTransportMsgEvent*>(event));
    if (!report) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (int i = 0; i < report->GetSampleCount(); i++) {
      OrvSampleEvent e{};
      EXPECT_EQ(report->GetSample(i, &e), kOrvErrNone);
      self->samples_.push_back({e.values[0], e.timestamp_ns, report->GetSamplingId(), e.values[1], e.values[2],
                                std::vector<float>(e.values, e.values + std::min(e.value_count, kOrvSampleEventMaxValues)),
                                e.accuracy});
    }
  }

  const refcount::reffed_ptr<OrvTransportClient> client_;
  OrvEventListener* listener_ = nullptr;
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

// Starts `sensor` continuously at `period_ns` for `client`: its sampling id, 0 when it did not start.
inline uint32_t StartRemoteSampling(OrvTransportClient* client, uint32_t sensor, int64_t period_ns) {
  OrvStartSamplingReq req;
  req.reporting_mode = kOrvSensorReportingModeContinuous;
  req.period_ns = period_ns;
  req.SetHandle(sensor);
  OrvResp resp;
  EXPECT_EQ(client->SendSyncRequest(&req, &resp, 10'000'000'000), kOrvErrNone);
  const OrvMsgStartSamplingResp* started = nullptr;
  EXPECT_EQ(OrvRespGetMsg(&resp, &started), kOrvErrNone);
  return started != nullptr ? started->sampling_id() : 0;
}

// A client over the stand-in channels of a channel peer that serves the library of this process,
// and the samples it receives. Made after the library is up and dropped before it goes down, on
// the test's main thread.
class InProcessRemote {
 public:
  explicit InProcessRemote(const char* channel) {
    EXPECT_EQ(OrvSimChannelPeer::Create(host_.dev_dir().c_str(), channel, &peer_), kOrvErrNone);
    host_.Connect(channel);
    if (host_.client()) {
      samples_ = std::make_unique<RemoteSamples>(host_.client());
    }
  }
  ~InProcessRemote() { samples_.reset(); }

  OrvTransportClient* client() const { return host_.client().get(); }
  uint32_t Start(uint32_t sensor, int64_t period_ns) { return StartRemoteSampling(client(), sensor, period_ns); }
  // Until `n` samples of the stream arrived; all that arrived.
  std::vector<StreamSample> Received(uint32_t sampling_id, size_t n) {
    EXPECT_TRUE(WaitUntil([&] { return samples_ && samples_->CountOf(sampling_id) >= n; })) << n;
    return samples_ ? samples_->Of(sampling_id) : std::vector<StreamSample>{};
  }

 private:
  SimHostClient host_;
  refcount::reffed_ptr<OrvSimChannelPeer> peer_;
  std::unique_ptr<RemoteSamples> samples_;
};

// The library of this process beside the host, the client on `kChannel` of the private directory.
class RemoteTest : public SensorTest {
 protected:
  explicit RemoteTest(const char* channel) : channel_(channel) {}

  void SetUp() override {
    SensorTest::SetUp();
    ASSERT_EQ(KfeTransportClient::SetDeviceDir(dev_.path().c_str()), kOrvErrNone);
  }
  void TearDown() override {
    if (remote_) {
      remote_->Disconnect();
      remote_ = nullptr;
    }
    EXPECT_EQ(KfeTransportClient::SetDeviceDir(nullptr), kOrvErrNone);
    SensorTest::TearDown();
  }

  // A client connected to the host's channels.
  void ConnectRemote() { ConnectSimHostClient(channel_, &remote_); }
  // The host's first sensor of `type` (and `priority`, when not negative); 0 without one.
  uint32_t HandleOf(OrvSensorType type, int64_t priority = -1) {
    return RemoteSensorHandle(remote_.get(), type, priority);
  }
  uint32_t Start(uint32_t sensor, int64_t period_ns) { return StartRemoteSampling(remote_.get(), sensor, period_ns); }
  void Stop(uint32_t sensor, uint32_t sampling_id) {
    OrvStopSamplingReq req;
    req.sampling_id = sampling_id;
    req.SetHandle(sensor);
    OrvResp resp;
    EXPECT_EQ(remote_->SendSyncRequest(&req, &resp, 10'000'000'000), kOrvErrNone);
    EXPECT_EQ(resp.Err(), kOrvErrNone);
  }
  // Column `col` of the row named `row` (its first column) of the host's statistics table
  // `table`, read over the channels as a number; -1 without the table, the row or the column.
  long RemoteStat(const char* table_name, const std::string& row, const std::string& col) {
    StatTable* table = nullptr;
    if (OrvStatUtils::GetStatTable(remote_.get(), table_name, &table) != kOrvErrNone) {
      return -1;
    }
    auto split = [](const std::string& line) {
      std::vector<std::string> fields;
      std::stringstream in(line);
      for (std::string f; std::getline(in, f, ',');) {
        fields.push_back(f);
      }
      return fields;
    };
    OrvString header;
    OrvString rows;
    EXPECT_EQ(table->SetupOutputFormat(true, true), kOrvErrNone);
    EXPECT_EQ(table->GetTableHeaderStr(&header), kOrvErrNone);
    // Each row is appended to `rows`, one a line.
    while (table->HasNextTableRow()) {
      EXPECT_EQ(table->GetNextTableRowStr(&rows), kOrvErrNone);
    }
    delete table;
    const std::vector<std::string> names = split(header.c_str());
    const size_t at = std::find(names.begin(), names.end(), col) - names.begin();
    std::stringstream lines(rows.c_str());
    for (std::string line; std::getline(lines, line);) {
      const std::vector<std::string> values = split(line);
      if (!values.empty() && values[0] == row && at < values.size()) {
        return std::strtol(values[at].c_str(), nullptr, 10);
      }
    }
    return -1;
  }
  // Every sample the sensor named `sensor` has handed on so far reaches the client as stream
  // `sampling_id`. Call it while the client is still subscribed: a sample the sensor makes between
  // the client's stop and its own goes to no one, so a count taken after the stop is not the
  // client's to receive.
  void ExpectHandedSamplesArrive(RemoteSamples& samples, const std::string& sensor, uint32_t sampling_id) {
    SCOPED_TRACE(sensor);
    const long handed = RemoteStat("sensor_stat", sensor, "sample_events");
    ASSERT_GT(handed, 0);
    EXPECT_TRUE(WaitUntil([&] { return static_cast<long>(samples.CountOf(sampling_id)) >= handed; }))
        << handed << " handed on, " << samples.CountOf(sampling_id) << " arrived";
  }
  // `got`, the samples of the sensor named `sensor` a client received, each of `values` values, are
  // in time order, none dropped as a repeated time and none that the driver did not hand on.
  void ExpectAllInOrder(const std::string& sensor, const std::vector<StreamSample>& got, size_t values) {
    SCOPED_TRACE(sensor);
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_EQ(got[i].values.size(), values) << i;
      if (i > 0) {
        EXPECT_GT(got[i].timestamp_ns, got[i - 1].timestamp_ns) << i;
      }
    }
    EXPECT_LE(static_cast<long>(got.size()), RemoteStat("sensor_stat", sensor, "sample_events"));
    EXPECT_EQ(RemoteStat("sensor_stat", sensor, "dropped_events"), 0);
  }
  // The client goes, then the host, which ends well.
  void StopHost(SimHostProcess* host) {
    remote_->Disconnect();
    remote_ = nullptr;
    host->Signal(SIGTERM);
    const int status = host->Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << host->err_text();
  }

  const char* const channel_;
  TempDir dev_;
  refcount::reffed_ptr<OrvTransportClient> remote_;
};

}  // namespace orv::test
