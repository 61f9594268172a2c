// The test transport of the bandwidth test: a producer that sends a fixed number of test messages
// (envelope kind 7) as fast as the message load allows, and a consumer that checks the ones it
// receives and times the run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_worker.h"
#include "msg/orv_transport.h"

namespace orv {

// Builds a test message {timestamp, sequence, `size` bytes of i mod 256} in an envelope of kind
// 7; `payload` holds the bytes. kOrvErrTooBig or kOrvErrNoMem as OrvTxMsg::SetData gives them.
class OrvTxMsg;
OrvErr OrvBuildTestMsg(uint64_t timestamp_ns, uint64_t sequence, const uint8_t* payload, uint32_t size,
                       OrvTxMsg* out);
// Fills byte i of `buf` with i mod 256.
void OrvFillTestPayload(uint8_t* buf, uint32_t size);

// Stops `worker` and drops it, after waiting for it to be idle when `wait_idle` is set. On the
// worker's own thread (whose stop would join itself) that is done on the default worker.
void OrvStopTestWorker(refcount::reffed_ptr<OrvThreadWorker> worker, bool wait_idle);

// Create and Start from any thread; Run on its "OrvTestTransport" thread. The last reference may
// go on any thread.
class OrvTestTransportProducer : public OrvRefCounted {
 public:
  static constexpr char kWorkerName[] = "OrvTestTransport";

  // kOrvErrNoMem, or the worker's creation error; `out` keeps what it held then.
  static OrvErr Create(refcount::reffed_ptr<OrvTestTransportProducer>* out,
                       refcount::reffed_ptr<OrvTransport> transport, uint32_t repetitions, uint32_t packet_size);
  ~OrvTestTransportProducer() override;
  // Queues one run: repetitions + 1 messages, sequence 1 to repetitions + 1. A run whose
  // producer has been dropped meanwhile ends early.
  OrvErr Start();
  // The run, on the producer's thread.
  static void Run(OrvTestTransportProducer* producer);

 private:
  OrvTestTransportProducer() = default;

  refcount::reffed_ptr<OrvThreadWorker> worker_;
  refcount::reffed_ptr<OrvTransport> transport_;
  uint32_t repetitions_ = 0;
  uint32_t packet_size_ = 0;
};

// Create on any thread; messages arrive on whichever thread delivers kind 7; WaitForResult on any
// other. Only the newest consumer is registered for kind 7.
class OrvTestTransportConsumer : public OrvRefCounted {
 public:
  static constexpr uint64_t kWaitTimeoutNs = 10000000000;

  struct Result {
    uint64_t duration_ns;
    uint32_t reordered;
    uint32_t duplicate;
    uint32_t lost;
    uint32_t timestamp_decrements;
    uint32_t payload_size_mismatches;
    uint32_t payloads_corrupted;
  };

  // Registers the new consumer as the kind-7 handler. kOrvErrNoMem, or the registration's error;
  // `out` keeps what it held then.
  static OrvErr Create(refcount::reffed_ptr<OrvTestTransportConsumer>* out, uint32_t repetitions,
                       uint32_t packet_size);
  // Unregisters the handler when this consumer is still the registered one.
  ~OrvTestTransportConsumer() override;

  // One received test message (null data: none).
  void OnTestMsgBufferReceived(const uint8_t* data, size_t size) ORV_EXCLUDES(mutex_);
  // Waits until repetitions + 1 messages have been counted, up to kWaitTimeoutNs: then fills
  // `out` and gives 0, else kOrvErrTimeout.
  OrvErr WaitForResult(Result* out) ORV_EXCLUDES(mutex_);

 private:
  OrvTestTransportConsumer(uint32_t repetitions, uint32_t packet_size)
      : packet_size_(packet_size), repetitions_(repetitions) {}
  static OrvErr HandleTestMsg(OrvTransport* transport, const OrvMsg* msg, void* context)
      ORV_EXCLUDES(registered_mutex_);
  bool Complete() const ORV_REQUIRES(mutex_) { return received_ - 1 == repetitions_; }

  // Which consumer the kind-7 handler serves: the handler takes its reference under this lock,
  // and a consumer going away clears it under the same lock.
  static constinit OrvMutex registered_mutex_;
  static OrvTestTransportConsumer* registered_ ORV_GUARDED_BY(registered_mutex_);

  // Guards the counters and times below; `done_` waits on it.
  OrvMutex mutex_;
  OrvConditionVariable done_;
  const uint32_t packet_size_;
  const uint32_t repetitions_;
  uint32_t received_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t first_receive_ns_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t last_receive_ns_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t last_sequence_ ORV_GUARDED_BY(mutex_) = 0;
  uint32_t reordered_ ORV_GUARDED_BY(mutex_) = 0;
  uint32_t duplicate_ ORV_GUARDED_BY(mutex_) = 0;
  uint32_t lost_ ORV_GUARDED_BY(mutex_) = 0;
  uint64_t last_timestamp_ ORV_GUARDED_BY(mutex_) = 0;
  uint32_t timestamp_decrements_ ORV_GUARDED_BY(mutex_) = 0;
  uint32_t payload_size_mismatches_ ORV_GUARDED_BY(mutex_) = 0;
  uint32_t payloads_corrupted_ ORV_GUARDED_BY(mutex_) = 0;
};

}  // namespace orv
