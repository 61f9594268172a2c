#include "services/orv_test_transport.h"

#include <utility>

#include "core/orv_clock.h"
#include "core/orv_condition_queue.h"
#include "core/orv_log.h"
#include "core/orv_work.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_transport_mgr.h"
#include "msg/orv_tx_msg.h"

namespace orv {

void OrvFillTestPayload(uint8_t* buf, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    buf[i] = static_cast<uint8_t>(i);
  }
}

OrvErr OrvBuildTestMsg(uint64_t timestamp_ns, uint64_t sequence, const uint8_t* payload, uint32_t size,
                       OrvTxMsg* out) {
  OrvFbb<OrvMsgTestBuilder> msg;
  OrvErr err = msg.Reserve(size + kOrvFbbFrameSlack);
  if (err != kOrvErrNone) {
    return err;
  }
  auto bytes = msg.Fbb().CreateVector(payload, size);
  OrvMsgTestBuilder* t = msg.Table();
  t->add_timestampNs(timestamp_ns);
  t->add_sequence(sequence);
  t->add_payload(bytes);
  out->SetType(kOrvMsgTypeTest);
  return out->SetData(msg.Data(), msg.Size());
}

namespace {

struct StopWorkerRecord {
  OrvThreadWorker* worker;  // the reference the record carries
  bool wait_idle;
};

void StopWorkerHandler(StopWorkerRecord* record) {
  OrvStopTestWorker(refcount::reffed_ptr<OrvThreadWorker>(record->worker, refcount::kAdoptRef), record->wait_idle);
}

}  // namespace

void OrvStopTestWorker(refcount::reffed_ptr<OrvThreadWorker> worker, bool wait_idle) {
  if (!worker) {
    return;
  }
  if (worker->IsCurrentThread()) {
    refcount::reffed_ptr<OrvWorker> other;
    OrvErr err = OrvWorkMgr::inst_ != nullptr ? OrvWorkMgr::inst_->GetDefaultWorker(&other) : kOrvErrNotAvailable;
    if (err == kOrvErrNone) {
      StopWorkerRecord record{worker.get(), wait_idle};
      err = other->EnqueueCopy<&StopWorkerHandler>(record);
      if (err == kOrvErrNone) {
        (void)worker.release();  // the record's reference now
        return;
      }
    }
    // The thread then ends once its handler returns, without being joined.
    ORV_LOGE("Failed to hand the stop of worker thread on, err = %d.", static_cast<int>(err));
    worker->Stop();
    return;
  }
  if (wait_idle) {
    OrvWorkerIdleWaiter waiter;
    OrvErr err = waiter.Wait(worker.get());
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to wait for an idle worker, err = %d.", static_cast<int>(err));
    }
  }
  worker->Stop();
}

// Producer.

OrvErr OrvTestTransportProducer::Create(refcount::reffed_ptr<OrvTestTransportProducer>* out,
                                        refcount::reffed_ptr<OrvTransport> transport, uint32_t repetitions,
                                        uint32_t packet_size) {
  refcount::reffed_ptr<OrvTestTransportProducer> producer(new (kOrvHeapMain) OrvTestTransportProducer(),
                                                          refcount::kAdoptRef);
  if (!producer) {
    ORV_LOGE("Failed to create ORV test transport producer.");
    return kOrvErrNoMem;
  }
  OrvErr err = OrvWorkMgr::inst_ != nullptr
                   ? OrvWorkMgr::inst_->CreateThreadWorker(kWorkerName, kOrvHeapMain, nullptr, &producer->worker_)
                   : kOrvErrNotAvailable;
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to create a ORV test server transport worker, err = %d.", static_cast<int>(err));
    return err;
  }
  producer->transport_ = std::move(transport);
  producer->repetitions_ = repetitions;
  producer->packet_size_ = packet_size;
  *out = std::move(producer);
  return kOrvErrNone;
}

OrvTestTransportProducer::~OrvTestTransportProducer() { OrvStopTestWorker(std::move(worker_), false); }

namespace {

// The run's reference to its producer.
class ProducerRunData : public OrvWorkData {
 public:
  explicit ProducerRunData(refcount::reffed_ptr<OrvTestTransportProducer> producer) : producer_(std::move(producer)) {}
  void Clone(OrvWorkData* dst) const override { new (dst) ProducerRunData(producer_); }
  refcount::reffed_ptr<OrvTestTransportProducer> producer_;
};

void RunProducer(ProducerRunData* run) {
  OrvTestTransportProducer::Run(run->producer_.get());
  // The last reference may go here, on the producer's own thread: its worker's stop is then
  // handed to the default worker.
  run->producer_ = nullptr;
}

}  // namespace

OrvErr OrvTestTransportProducer::Start() {
  return worker_->EnqueueClone<&RunProducer>(ProducerRunData(refcount::reffed_ptr<OrvTestTransportProducer>(this)));
}

void OrvTestTransportProducer::Run(OrvTestTransportProducer* producer) {
  uint32_t size = producer->packet_size_;
  auto* buf = static_cast<uint8_t*>(OrvAlloc(kOrvHeapMain, size == 0 ? 1 : size));
  if (buf == nullptr) {
    ORV_LOGE("Failed to allocate buffer of size %u to build test message.", size);
    return;
  }
  OrvFillTestPayload(buf, size);
  refcount::reffed_ptr<OrvConditionQueue> nominal = OrvTransportMgr::nominal_load_condition_queue();
  uint32_t k = 0;
  for (;;) {
    // Dropped by cancel-all or replaced: the run holds the last reference and has no one to
    // report to.
    if (producer->RefCount() == 1) {
      break;
    }
    if (nominal && !nominal->IsConditionMet()) {
      OrvSleepNs(0);
      continue;
    }
    OrvTxMsg msg;
    OrvErr err = OrvBuildTestMsg(OrvGetCurrentTimeNs(), static_cast<uint64_t>(k) + 1, buf, size, &msg);
    if (err == kOrvErrNone) {
      err = producer->transport_->SendMsg(&msg);
    }
    if (err != kOrvErrNone) {
      ORV_LOGE("transport_->SendMsg() failed with %d.", static_cast<int>(err));
    }
    if (k++ == producer->repetitions_) {
      break;
    }
  }
  OrvFree(buf);
}

// Consumer.

constinit OrvMutex OrvTestTransportConsumer::registered_mutex_;
OrvTestTransportConsumer* OrvTestTransportConsumer::registered_ = nullptr;

OrvErr OrvTestTransportConsumer::Create(refcount::reffed_ptr<OrvTestTransportConsumer>* out, uint32_t repetitions,
                                        uint32_t packet_size) {
  refcount::reffed_ptr<OrvTestTransportConsumer> consumer(
      new (kOrvHeapMain) OrvTestTransportConsumer(repetitions, packet_size), refcount::kAdoptRef);
  if (!consumer) {
    ORV_LOGE("Failed to create ORV test transport consumer.");
    return kOrvErrNoMem;
  }
  OrvErr err;
  {
    OrvLockGuard lock(registered_mutex_);
    err = OrvTransportMgr::SetMsgHandler(kOrvMsgTypeTest, &HandleTestMsg, consumer.get());
    if (err == kOrvErrNone) {
      registered_ = consumer.get();
    }
  }
  if (err != kOrvErrNone) {
    return err;
  }
  *out = std::move(consumer);
  return kOrvErrNone;
}

OrvTestTransportConsumer::~OrvTestTransportConsumer() {
  OrvLockGuard lock(registered_mutex_);
  if (registered_ == this) {
    registered_ = nullptr;
    // Clearing a valid kind cannot fail.
    (void)OrvTransportMgr::SetMsgHandler(kOrvMsgTypeTest, nullptr, nullptr);
  }
}

OrvErr OrvTestTransportConsumer::HandleTestMsg(OrvTransport* transport, const OrvMsg* msg, void* context) {
  refcount::reffed_ptr<OrvTestTransportConsumer> consumer;
  {
    // The table's entry may be older than a consumer that has since gone: only the registered
    // one, while it is still alive, receives the message.
    OrvLockGuard lock(registered_mutex_);
    if (registered_ == context && registered_ != nullptr && registered_->TryAddRef()) {
      consumer.reset(registered_, refcount::kAdoptRef);
    }
  }
  if (consumer) {
    const flatbuffers::Vector<uint8_t>* data = msg->data();
    consumer->OnTestMsgBufferReceived(data != nullptr ? data->data() : nullptr, data != nullptr ? data->size() : 0);
  }
  return kOrvErrNone;
}

void OrvTestTransportConsumer::OnTestMsgBufferReceived(const uint8_t* data, size_t size) {
  uint64_t t = OrvGetCurrentTimeNs();
  const OrvMsgTest* msg = nullptr;
  OrvErr err = OrvMsgVerifyBuffer(data, size, &msg);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to decode test message, err = %d.", static_cast<int>(err));
    return;
  }
  uint64_t seq = msg->sequence();
  uint64_t ts = msg->timestampNs();
  const flatbuffers::Vector<uint8_t>* payload = msg->payload();
  uint32_t actual = payload != nullptr ? payload->size() : 0;
  OrvLockGuard lock(mutex_);
  uint32_t n = ++received_;
  if (seq == last_sequence_ + 1) {
    if (ts < last_timestamp_) {
      ORV_LOGE("[msg %u] Timestamp decremented: last = %lu, current = %lu.", n, last_timestamp_, ts);
      ++timestamp_decrements_;
    }
  } else if (seq < last_sequence_) {
    ORV_LOGE("[msg %u] Sequence number reordered: last = %lu, current = %lu.", n, last_sequence_, seq);
    ++reordered_;
  } else if (seq == last_sequence_) {
    ORV_LOGE("[msg %u] Sequence number duplicate: current = last = %lu.", n, last_sequence_);
    ++duplicate_;
  } else {
    ORV_LOGE("[msg %u] Sequence number gap: last = %lu, current = %lu.", n, last_sequence_, seq);
    lost_ += static_cast<uint32_t>(seq - last_sequence_ - 1);
  }
  if (actual != packet_size_) {
    ORV_LOGE("[msg %u] Payload size mismatch: expected = %u, actual = %u.", n, packet_size_, actual);
    ++payload_size_mismatches_;
  }
  for (uint32_t j = 0; j < actual; ++j) {
    if (payload->Get(j) != static_cast<uint8_t>(j)) {
      ORV_LOGE("[msg %u] Payload corrupted.", n);
      ++payloads_corrupted_;
      break;
    }
  }
  last_timestamp_ = ts;
  last_sequence_ = seq;
  if (n == 1) {
    first_receive_ns_ = t;
  } else if (n - 1 == repetitions_) {
    last_receive_ns_ = t;
    done_.NotifyOne();
  }
}

OrvErr OrvTestTransportConsumer::WaitForResult(Result* out) {
  OrvLockGuard lock(mutex_);
  // A wake-up may come without the run being complete: wait on until the deadline.
  uint64_t deadline = OrvGetCurrentTimeNs() + kWaitTimeoutNs;
  while (!Complete()) {
    uint64_t now = OrvGetCurrentTimeNs();
    if (now >= deadline) {
      return kOrvErrTimeout;
    }
    (void)done_.WaitFor(mutex_, deadline - now);  // the loop looks at the count either way
  }
  *out = Result{last_receive_ns_ - first_receive_ns_, reordered_,         duplicate_, lost_, timestamp_decrements_,
                payload_size_mismatches_,           payloads_corrupted_};
  return kOrvErrNone;
}

}  // namespace orv
