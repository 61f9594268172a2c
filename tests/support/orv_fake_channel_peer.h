// A scripted stand-in for the co-processor on the stand-in channels, in the test's own process:
// it listens on DIR/NAME and DIR/NAME.non_wake_up, reads each request a client sends and answers
// what its script says (a response, nothing at all, or any bytes), and can push raw and event
// envelopes to the client. It runs none of the framework, so a test can run a client of the
// whole process (the client API) against it and make the co-processor misbehave at will.
// FakeCoprocessor is a ready script: server manager, registry root and sensors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orv::test {

// One request as the peer received it.
struct FakePeerRequest {
  uint32_t type = 0;
  uint32_t req_id = 0;
  uint32_t handle = 0;
  // The nested payload buffer; empty when the request has none.
  std::vector<uint8_t> payload;
  // It came on the non-wake-up channel.
  bool non_wake_up = false;
};

// What the peer does about one request.
struct FakePeerAnswer {
  enum class Kind { kSilent, kResponse, kBytes };
  Kind kind = Kind::kSilent;
  // kResponse: the response header's error and its payload buffer (none when empty).
  uint32_t err = 0;
  std::vector<uint8_t> payload;
  // kBytes: written on the channel as they are, as one envelope.
  std::vector<uint8_t> bytes;

  static FakePeerAnswer Silent() { return {}; }
  static FakePeerAnswer Respond(std::vector<uint8_t> payload, uint32_t err = 0) {
    return {Kind::kResponse, err, std::move(payload), {}};
  }
  static FakePeerAnswer Error(uint32_t err) { return {Kind::kResponse, err, {}, {}}; }
  static FakePeerAnswer Bytes(std::vector<uint8_t> bytes) { return {Kind::kBytes, 0, {}, std::move(bytes)}; }
};

// Constructed and destroyed by the test's main thread; the rest from any thread. The script runs
// on the peer's own thread, one request at a time.
class FakeChannelPeer {
 public:
  using Script = std::function<FakePeerAnswer(const FakePeerRequest&)>;
  // Responses longer than this go in fragments, as a co-processor sends them.
  static constexpr size_t kMaxEnvelopeSize = 1012;

  // Listens (replacing stale socket files) and starts the thread; listening() says whether it could.
  FakeChannelPeer(const std::string& dir, const std::string& wake_up_name, Script script);
  ~FakeChannelPeer();
  FakeChannelPeer(const FakeChannelPeer&) = delete;
  FakeChannelPeer& operator=(const FakeChannelPeer&) = delete;

  bool listening() const { return wake_listener_ >= 0 && nwu_listener_ >= 0; }
  std::vector<FakePeerRequest> Requests() const;
  // Requests received of message type `type`: how many, and which.
  size_t Count(uint32_t type) const;
  std::vector<FakePeerRequest> RequestsOf(uint32_t type) const;
  // Connections accepted on the wake-up channel so far.
  size_t clients() const { return clients_.load(); }

  // Writes an envelope of `kind` around `data` to the newest connection of the channel: false
  // when there is none or the write fails.
  bool Send(uint32_t kind, const std::vector<uint8_t>& data, bool non_wake_up);

 private:
  struct Connection {
    int fd;
    bool non_wake_up;
  };
  void Run();
  void Accept(int listener, bool non_wake_up);
  // false when the connection ended.
  bool ReadOne(const Connection& conn, bool hung_up);
  void Answer(const Connection& conn, const FakePeerRequest& req, const FakePeerAnswer& answer);
  bool Write(int fd, const std::vector<uint8_t>& envelope);

  Script script_;
  std::string wake_path_;
  std::string nwu_path_;
  int wake_listener_ = -1;
  int nwu_listener_ = -1;
  int stop_fd_ = -1;
  std::atomic<size_t> clients_{0};
  mutable std::mutex mutex_;
  // Guarded by mutex_: what arrived, and the open connections (newest last).
  std::vector<FakePeerRequest> requests_;
  std::vector<Connection> conns_;
  // Serialises writes to one connection between the thread and Send.
  std::mutex write_mutex_;
  std::thread thread_;
};

// Payload buffers of the answers a client reads.
std::vector<uint8_t> FakeGetServerResp(uint32_t handle);
// The node's properties {name, value}; each text with its terminating 0 unless `unterminated`.
std::vector<uint8_t> FakeRegistryGetResp(const std::vector<std::pair<std::string, std::string>>& props,
                                         bool unterminated = false);
// Without `handles` the response has no vector at all.
std::vector<uint8_t> FakeSensorListResp(const std::optional<std::vector<int32_t>>& handles);
std::vector<uint8_t> FakeSensorInfoResp(uint32_t type, uint32_t priority);
std::vector<uint8_t> FakeStartSamplingResp(std::optional<uint32_t> sampling_id);
// An event table {type, data} (the data of a kind-5 envelope).
std::vector<uint8_t> FakeEventMsg(uint32_t type, const std::vector<uint8_t>& data);
// A compact sample batch of version 1: `samples` of `values.size() / samples` values each, the
// i-th timestamped 1000 * (i + 1) ns.
std::vector<uint8_t> FakeCompactBatch(uint32_t sensor_type, uint32_t sampling_id, uint32_t samples,
                                      const std::vector<float>& values);
// A whole envelope {kind, data}.
std::vector<uint8_t> FakeEnvelope(uint32_t kind, const std::vector<uint8_t>& data);

// A co-processor: the server manager (handle 1) knows the registry (handle 2) and the sensor
// manager (handle 3); the registry's root reads "loaded" = "1" from the (loaded_after + 1)-th
// look on; the sensor manager lists `sensors`, each describing itself; a start answers the next
// sampling id (from 1) and opens a stream until its stop, a stop and a reconfigure answer without
// payload; anything else 8. `override_answer`, when set and giving an answer, decides first. Set
// the fields before the peer runs, or under mutex.
class FakeCoprocessor {
 public:
  static constexpr uint32_t kRegistryHandle = 2;
  static constexpr uint32_t kSensorMgrHandle = 3;
  struct Sensor {
    uint32_t handle;
    uint32_t type;
    uint32_t priority;
  };
  // A started sampling request not stopped yet.
  struct Stream {
    uint32_t sampling_id;
    uint32_t handle;
    uint32_t type;
    bool non_wake_up;
  };

  FakePeerAnswer Answer(const FakePeerRequest& req);
  FakeChannelPeer::Script script() {
    return [this](const FakePeerRequest& req) { return Answer(req); };
  }
  // From now on requests of `type` get `answer`'s; others as before.
  void AnswerType(uint32_t type, std::function<FakePeerAnswer(const FakePeerRequest&)> answer);
  std::vector<Stream> Streams();

  std::mutex mutex;
  int loaded_after = 0;
  std::vector<Sensor> sensors;
  std::function<std::optional<FakePeerAnswer>(const FakePeerRequest&)> override_answer;

 private:
  int registry_looks_ = 0;
  uint32_t next_sampling_id_ = 1;
  std::vector<Stream> streams_;
};

// Sends a compact report of one sample every `period` for each of the co-processor's streams, on
// the channel its start asked for; the n-th sample of the stream of handle h is {h * 1000 + n}.
// Made and destroyed by the test's main thread.
class FakeSampleStreamer {
 public:
  FakeSampleStreamer(FakeChannelPeer* peer, FakeCoprocessor* copro, std::chrono::milliseconds period);
  ~FakeSampleStreamer();
  FakeSampleStreamer(const FakeSampleStreamer&) = delete;
  FakeSampleStreamer& operator=(const FakeSampleStreamer&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace orv::test
