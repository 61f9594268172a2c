/*
 * Plays the co-processor's side of the two channels on one background thread and builds the
 * FlatBuffers payloads it sends. The thread polls the listeners and connections, unpacks each
 * request, records it, and passes it to the script, whose answer goes back on the same connection
 * as a response, fragments or raw bytes. Other threads read the record or push envelopes of their
 * own. One mutex guards the record and the connection list, a second keeps writes whole. The
 * ready-made script keeps sensors and sampling streams under a lock of its own, and a streamer
 * thread turns those streams into periodic sample batches.
 */
#include "tests/support/orv_fake_channel_peer.h"

#include <errno.h>
#include <flatbuffers/flatbuffers.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "compat/orv_channel.h"
#include "msg/orv_channel_names.h"
#include "msg/orv_compact_sample_batch.h"
#include "msg/orv_msg.h"
#include "msg/orv_msg_generated.h"
#include "sensor/orv_sensor_req_msgs.h"

namespace orv::test {

namespace {

constexpr size_t kReadSize = 64 * 1024;
// A fragment's slice, well below the envelope limit with its framing.
constexpr size_t kFragSlice = 900;

// Copies the bytes out because the builder owns its buffer and frees it on return. Call it only
// after Finish, which writes the root the reader starts from.
std::vector<uint8_t> Finished(flatbuffers::FlatBufferBuilder& fbb) {
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Text travels as a vector of int8 rather than a FlatBuffers string, so the terminating 0 counts
// in its length and can be left out: "fake" is 5 bytes terminated and 4 without.
flatbuffers::Offset<flatbuffers::Vector<int8_t>> Text(flatbuffers::FlatBufferBuilder& fbb, const std::string& text,
                                                      bool terminated) {
  std::vector<int8_t> bytes(text.begin(), text.end());
  if (terminated) bytes.push_back(0);
  return fbb.CreateVector(bytes);
}

// Yields null for an absent field or bytes that fail verification. The result points into the
// given bytes, so it must not outlive them.
template <class T>
const T* Nested(const flatbuffers::Vector<uint8_t>* data) {
  if (data == nullptr) return nullptr;
  flatbuffers::Verifier verifier(data->data(), data->size());
  return verifier.VerifyBuffer<T>(nullptr) ? flatbuffers::GetRoot<T>(data->data()) : nullptr;
}

template <class T>
const T* Nested(const std::vector<uint8_t>& data) {
  flatbuffers::Verifier verifier(data.data(), data.size());
  // The empty check comes first, so a request without payload reads as null instead of reaching
  // the verifier.
  return !data.empty() && verifier.VerifyBuffer<T>(nullptr) ? flatbuffers::GetRoot<T>(data.data()) : nullptr;
}

}  // namespace

FakeChannelPeer::FakeChannelPeer(const std::string& dir, const std::string& wake_up_name, Script script)
    : script_(std::move(script)),
      wake_path_(dir + "/" + wake_up_name),
      nwu_path_(dir + "/" + wake_up_name + kOrvNonWakeUpChannelSuffix) {
  wake_listener_ = compat::ChannelListen(wake_path_.c_str());
  nwu_listener_ = compat::ChannelListen(nwu_path_.c_str());
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // Started last: Run reads the paths' listeners and the stop descriptor without a lock, so they
  // must be set before it begins.
  thread_ = std::thread([this] { Run(); });
}

FakeChannelPeer::~FakeChannelPeer() {
  // Any non-zero count makes the eventfd readable, which ends the thread's endless poll. Only
  // after the join can the connections be closed without the mutex, since the thread no longer
  // uses them.
  uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof(one));
  thread_.join();
  for (const Connection& c : conns_) close(c.fd);
  for (int fd : {wake_listener_, nwu_listener_, stop_fd_}) {
    if (fd >= 0) close(fd);
  }
  unlink(wake_path_.c_str());
  unlink(nwu_path_.c_str());
}

// Hands out a copy, so the caller can look through it while the thread goes on recording.
std::vector<FakePeerRequest> FakeChannelPeer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t FakeChannelPeer::Count(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::count_if(requests_.begin(), requests_.end(), [&](const FakePeerRequest& r) { return r.type == type; });
}

std::vector<FakePeerRequest> FakeChannelPeer::RequestsOf(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FakePeerRequest> out;
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(out),
               [&](const FakePeerRequest& r) { return r.type == type; });
  return out;
}

bool FakeChannelPeer::Send(uint32_t kind, const std::vector<uint8_t>& data, bool non_wake_up) {
  int fd = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Connection& c : conns_) {
      // No break on a match: connections are appended as they are accepted, so the last match is
      // the newest one.
      if (c.non_wake_up == non_wake_up) fd = c.fd;
    }
  }
  return fd >= 0 && Write(fd, FakeEnvelope(kind, data));
}

bool FakeChannelPeer::Write(int fd, const std::vector<uint8_t>& envelope) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  // A short write counts as a failure, as the reader needs the envelope whole.
  return compat::ChannelWrite(fd, envelope.data(), envelope.size()) == static_cast<ssize_t>(envelope.size());
}

void FakeChannelPeer::Run() {
  for (;;) {
    // Works on a copy so that the mutex is not held while poll blocks, which would stall Send and
    // the request getters. Only this thread adds or removes connections.
    std::vector<Connection> conns;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      conns = conns_;
    }
    // The first three slots are fixed, so connection k sits at slot k + 3. poll skips negative
    // descriptors, so a listener that failed to open is simply never reported.
    std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {wake_listener_, POLLIN, 0}, {nwu_listener_, POLLIN, 0}};
    for (const Connection& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    // Connections accepted here go to conns_, not to the copy, so the indexes below still match;
    // they are polled from the next round on.
    if (fds[1].revents != 0) Accept(wake_listener_, false);
    if (fds[2].revents != 0) Accept(nwu_listener_, true);
    for (size_t i = 3; i < fds.size(); i++) {
      const Connection& conn = conns[i - 3];
      if (fds[i].revents == 0 || ReadOne(conn, (fds[i].revents & (POLLHUP | POLLERR)) != 0)) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      conns_.erase(std::find_if(conns_.begin(), conns_.end(), [&](const Connection& c) { return c.fd == conn.fd; }));
      close(conn.fd);
    }
  }
}

void FakeChannelPeer::Accept(int listener, bool non_wake_up) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  // Counts the wake-up channel alone, so a client that opens both channels counts once.
  if (!non_wake_up) clients_++;
  std::lock_guard<std::mutex> lock(mutex_);
  conns_.push_back({fd, non_wake_up});
}

bool FakeChannelPeer::ReadOne(const Connection& conn, bool hung_up) {
  std::vector<uint8_t> buffer(kReadSize);
  // One read per poll round. Anything still waiting makes the next poll return at once.
  ssize_t n = compat::ChannelRead(conn.fd, buffer.data(), buffer.size());
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  // A read of zero bytes is not taken as the end by itself; the channel layer decides, with poll's
  // hang-up or error flag to help it.
  if (n == 0) return !compat::ChannelEnded(conn.fd, hung_up);
  buffer.resize(static_cast<size_t>(n));
  flatbuffers::Verifier verifier(buffer.data(), buffer.size());
  // Malformed envelopes and kinds other than requests are dropped without a record or an answer,
  // and the connection stays open.
  if (!verifier.VerifyBuffer<OrvMsg>(nullptr)) return true;
  const OrvMsg* msg = flatbuffers::GetRoot<OrvMsg>(buffer.data());
  if (msg->type() != kOrvMsgTypeReq) return true;
  const OrvMsgReq* header = Nested<OrvMsgReq>(msg->data());
  if (header == nullptr) return true;
  FakePeerRequest req;
  req.type = header->req_type();
  req.req_id = header->req_id();
  req.handle = header->handle();
  // Copied because the header points into the local buffer, while the record outlives this call.
  if (header->data() != nullptr) req.payload.assign(header->data()->begin(), header->data()->end());
  req.non_wake_up = conn.non_wake_up;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the script runs, so a test that has seen the answer also finds the request.
    // The lock is released first, which lets a script call the getters or Send without deadlock.
    requests_.push_back(req);
  }
  Answer(conn, req, script_(req));
  return true;
}

void FakeChannelPeer::Answer(const Connection& conn, const FakePeerRequest& req, const FakePeerAnswer& answer) {
  if (answer.kind == FakePeerAnswer::Kind::kSilent) return;
  if (answer.kind == FakePeerAnswer::Kind::kBytes) {
    (void)Write(conn.fd, answer.bytes);
    return;
  }
  flatbuffers::FlatBufferBuilder fbb;
  // FlatBuffers forbids creating a vector while a table is being built, so the payload comes
  // before the header builder. An empty payload leaves the field out instead of adding an empty
  // vector.
  auto data = answer.payload.empty() ? 0 : fbb.CreateVector(answer.payload);
  OrvMsgRespBuilder header(fbb);
  header.add_resp_type(req.type);
  header.add_req_id(req.req_id);
  header.add_err(answer.err);
  if (!answer.payload.empty()) header.add_data(data);
  fbb.Finish(header.Finish());
  const std::vector<uint8_t> envelope = FakeEnvelope(kOrvMsgTypeResp, Finished(fbb));
  if (envelope.size() <= kMaxEnvelopeSize) {
    (void)Write(conn.fd, envelope);
    return;
  }
  // The whole envelope is cut up, not just its payload. One of 2000 bytes goes as slices of 900,
  // 900 and 200 at offsets 0, 900 and 1800, each with total size 2000 and the request id as
  // fragment id. Each slice is a write of its own, so an envelope from Send can fall between two
  // of them.
  for (size_t offset = 0; offset < envelope.size(); offset += kFragSlice) {
    const size_t len = std::min(kFragSlice, envelope.size() - offset);
    flatbuffers::FlatBufferBuilder frag_fbb;
    auto slice = frag_fbb.CreateVector(envelope.data() + offset, len);
    OrvMsgFragBuilder frag(frag_fbb);
    frag.add_frag_id(static_cast<int32_t>(req.req_id));
    frag.add_total_size(static_cast<int32_t>(envelope.size()));
    frag.add_frag_offset(static_cast<int32_t>(offset));
    frag.add_data(slice);
    frag_fbb.Finish(frag.Finish());
    if (!Write(conn.fd, FakeEnvelope(kOrvMsgTypeFrag, Finished(frag_fbb)))) return;
  }
}

std::vector<uint8_t> FakeEnvelope(uint32_t kind, const std::vector<uint8_t>& data) {
  flatbuffers::FlatBufferBuilder fbb;
  auto bytes = fbb.CreateVector(data);
  OrvMsgBuilder msg(fbb);
  msg.add_type(kind);
  msg.add_data(bytes);
  fbb.Finish(msg.Finish());
  return Finished(fbb);
}

std::vector<uint8_t> FakeGetServerResp(uint32_t handle) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(CreateOrvMsgGetServerResp(fbb, handle));
  return Finished(fbb);
}

std::vector<uint8_t> FakeRegistryGetResp(const std::vector<std::pair<std::string, std::string>>& props,
                                         bool unterminated) {
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<flatbuffers::Offset<OrvMsgRegistryProp>> list;
  for (const auto& [name, value] : props) {
    // Both texts must be finished before their property table is started; the list then holds
    // offsets into the same builder.
    auto n = Text(fbb, name, !unterminated);
    auto v = Text(fbb, value, !unterminated);
    list.push_back(CreateOrvMsgRegistryProp(fbb, n, v));
  }
  fbb.Finish(CreateOrvMsgRegistryGetResp(fbb, fbb.CreateVector(list)));
  return Finished(fbb);
}

std::vector<uint8_t> FakeSensorListResp(const std::optional<std::vector<int32_t>>& handles) {
  flatbuffers::FlatBufferBuilder fbb;
  // An empty list still writes a vector of length 0, which a client can tell from a missing one.
  fbb.Finish(CreateOrvMsgSensorListResp(fbb, handles ? fbb.CreateVector(*handles) : 0));
  return Finished(fbb);
}

std::vector<uint8_t> FakeSensorInfoResp(uint32_t type, uint32_t priority) {
  flatbuffers::FlatBufferBuilder fbb;
  auto name = Text(fbb, "fake sensor", true);
  OrvMsgSensorInfoRespBuilder info(fbb);
  info.add_name(name);
  info.add_sensor_type(type);
  // The priority travels in the sensor_value field.
  info.add_sensor_value(priority);
  fbb.Finish(info.Finish());
  return Finished(fbb);
}

std::vector<uint8_t> FakeStartSamplingResp(std::optional<uint32_t> sampling_id) {
  flatbuffers::FlatBufferBuilder fbb;
  OrvMsgStartSamplingRespBuilder resp(fbb);
  // Without an id the field stays unset, which lets a test send a start response that lacks it.
  if (sampling_id) resp.add_sampling_id(*sampling_id);
  fbb.Finish(resp.Finish());
  return Finished(fbb);
}

std::vector<uint8_t> FakeEventMsg(uint32_t type, const std::vector<uint8_t>& data) {
  flatbuffers::FlatBufferBuilder fbb;
  fbb.Finish(CreateOrvMsgEvent(fbb, type, fbb.CreateVector(data)));
  return Finished(fbb);
}

std::vector<uint8_t> FakeCompactBatch(uint32_t sensor_type, uint32_t sampling_id, uint32_t samples,
                                      const std::vector<float>& values) {
  OrvSampleEventBatch batch{};
  batch.sample_count = samples;
  // Six values in 2 samples give 3 each: the first three at 1000 ns, the last three at 2000 ns.
  // The division drops a remainder, so a seventh value would be ignored. Zero samples skip the
  // division and the loop.
  batch.values_per_sample = samples == 0 ? 0 : static_cast<uint32_t>(values.size() / samples);
  for (uint32_t i = 0; i < samples; i++) {
    OrvSampleEvent& e = batch.samples[i];
    e.value_count = batch.values_per_sample;
    e.timestamp_ns = 1000 * (i + 1);
    std::copy_n(values.begin() + i * batch.values_per_sample, batch.values_per_sample, e.values);
  }
  std::vector<uint8_t> out(OrvCompactSampleBatchMsg::Size(batch.values_per_sample, samples));
  if (OrvCompactSampleBatchMsg::Write(batch, sensor_type, 0, sampling_id, nullptr, out.data(), out.size()) !=
      kOrvErrNone) {
    // An empty result tells the caller that the batch could not be encoded.
    out.clear();
  }
  return out;
}

void FakeCoprocessor::AnswerType(uint32_t type, std::function<FakePeerAnswer(const FakePeerRequest&)> answer) {
  std::lock_guard<std::mutex> lock(mutex);
  // There is one override, so a later call replaces an earlier one. Returning nullopt passes the
  // request on to the default answers. The function runs with the mutex held, so it must not call
  // Streams or AnswerType, which take the same lock.
  override_answer = [type, answer = std::move(answer)](const FakePeerRequest& req) -> std::optional<FakePeerAnswer> {
    if (req.type != type) return std::nullopt;
    return answer(req);
  };
}

std::vector<FakeCoprocessor::Stream> FakeCoprocessor::Streams() {
  std::lock_guard<std::mutex> lock(mutex);
  return streams_;
}

FakeSampleStreamer::FakeSampleStreamer(FakeChannelPeer* peer, FakeCoprocessor* copro, std::chrono::milliseconds period)
    : thread_([this, peer, copro, period] {
        // A sensor started again gets a new sampling id, so its count begins again at 0.
        std::map<uint32_t, uint32_t> sent;  // by sampling id
        std::unique_lock<std::mutex> lock(mutex_);
        // A timeout returns false and sends one round; true means stop. The first round therefore
        // comes one period after the start.
        while (!wake_.wait_for(lock, period, [this] { return stop_; })) {
          // Streams returns a copy, so the co-processor's mutex is free during the sends and
          // requests can still be answered.
          for (const FakeCoprocessor::Stream& s : copro->Streams()) {
            // The increment comes after the use: handle 5 sends 5000, then 5001, then 5002.
            const float value = static_cast<float>(s.handle * 1000 + sent[s.sampling_id]++);
            // A client that went away takes nothing: the stream ends with its stop or the test.
            (void)peer->Send(kOrvMsgTypeRaw, FakeCompactBatch(s.type, s.sampling_id, 1, {value}), s.non_wake_up);
          }
        }
      }) {}

FakeSampleStreamer::~FakeSampleStreamer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that the change cannot slip between the waiter's check and its sleep.
    // A round in progress holds that mutex and finishes first.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

FakePeerAnswer FakeCoprocessor::Answer(const FakePeerRequest& req) {
  std::lock_guard<std::mutex> lock(mutex);
  if (override_answer) {
    std::optional<FakePeerAnswer> answer = override_answer(req);
    if (answer) return *answer;
  }
  switch (req.type) {
    case kOrvReqTypeGetServer: {
      const OrvMsgGetServerReq* get = flatbuffers::GetRoot<OrvMsgGetServerReq>(req.payload.data());
      if (req.payload.empty() || get->uuid() == nullptr || get->uuid()->size() < sizeof(OrvUuid::bytes)) {
        return FakePeerAnswer::Error(kOrvErrMsg);
      }
      OrvUuid id{};
      std::memcpy(id.bytes, get->uuid()->data(), sizeof(id.bytes));
      // These handles steer the client, but registry and sensor list requests are later answered
      // by type, whatever handle they carry.
      if (id == kOrvRegistryServerUuid) return FakePeerAnswer::Respond(FakeGetServerResp(kRegistryHandle));
      if (id == kOrvSensorMgrServerUuid) return FakePeerAnswer::Respond(FakeGetServerResp(kSensorMgrHandle));
      return FakePeerAnswer::Error(kOrvErrNotFound);
    }
    case kOrvReqTypeRegistryGet:
      // Counted before the comparison: with loaded_after at 2, the first two looks read "0" and
      // the third reads "1". Looks answered by the override are not counted.
      registry_looks_++;
      return FakePeerAnswer::Respond(
          FakeRegistryGetResp({{"name", "fake"}, {"loaded", registry_looks_ > loaded_after ? "1" : "0"}}));
    case kOrvReqTypeSensorList: {
      std::vector<int32_t> handles;
      for (const Sensor& s : sensors) handles.push_back(static_cast<int32_t>(s.handle));
      return FakePeerAnswer::Respond(FakeSensorListResp(handles));
    }
    case kOrvReqTypeSensorInfo:
      for (const Sensor& s : sensors) {
        if (s.handle == req.handle) return FakePeerAnswer::Respond(FakeSensorInfoResp(s.type, s.priority));
      }
      return FakePeerAnswer::Error(kOrvErrNotFound);
    case kOrvReqTypeStartSampling: {
      // A payload that does not verify counts as a start on the wake-up channel.
      const auto* start = Nested<OrvMsgStartSamplingReq>(req.payload);
      for (const Sensor& s : sensors) {
        if (s.handle == req.handle) {
          streams_.push_back({next_sampling_id_, s.handle, s.type, start != nullptr && start->non_wake_up()});
        }
      }
      // The id moves on only here, after the stream was stored with it, so stream and response
      // carry the same one. A handle not in the list still uses up an id but opens no stream.
      return FakePeerAnswer::Respond(FakeStartSamplingResp(next_sampling_id_++));
    }
    case kOrvReqTypeStopSampling: {
      const auto* stop = Nested<OrvMsgStopSamplingReq>(req.payload);
      // An unreadable stop or an unknown id removes nothing and is still answered with no error.
      std::erase_if(streams_, [&](const Stream& s) { return stop != nullptr && s.sampling_id == stop->sampling_id(); });
      return FakePeerAnswer::Error(kOrvErrNone);
    }
    case kOrvReqTypeReconfigSampling:
      return FakePeerAnswer::Error(kOrvErrNone);
    default:
      return FakePeerAnswer::Error(kOrvErrUnsupported);
  }
}

}  // namespace orv::test
