// Feeds arbitrary bytes to the compact sample report reader as a peer's message would reach it:
// the event a transport dispatches for a raw envelope (bit 0 of the first byte clear) or for an
// event envelope (set) whose data is the rest of the input. A report that results is read whole,
// every sample and the indices next to them; nothing may be read outside the event's copy.
#include <cstddef>
#include <cstdint>

#include "core/orv_refcount.h"
#include "fuzz/orv_fuzz_support.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_transport_msg_event.h"
#include "msg/orv_tx_msg.h"
#include "sensor/orv_sensor_sample_report.h"
#include "tests/support/orv_msg_managers.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::DropLogs();
  orv::fuzz::Check(orv::test::StartMsgManagers());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  bool raw = (data[0] & 1) == 0;
  orv::OrvTxMsg envelope;
  envelope.SetType(raw ? orv::kOrvMsgTypeRaw : orv::kOrvMsgTypeEvent);
  orv::fuzz::Check(envelope.SetData(data + 1, size - 1));
  const orv::OrvMsg* msg = nullptr;
  orv::fuzz::Check(orv::OrvMsgVerifyBuffer(envelope.GetData(), envelope.GetSize(), &msg));
  // The event holds a copy of exactly the data's size, so that a read past its end is seen.
  auto event = orv::OrvMakeReffed<orv::OrvTransportMsgEvent>(orv::kOrvHeapMain);
  if (!event || event->Init(msg->data(), raw) != orv::kOrvErrNone) {
    // Malformed event tables are refused before any subscriber sees them.
    return 0;
  }
  refcount::reffed_ptr<orv::OrvSensorSampleReport> report = orv::CreateSensorSampleReport(event.get());
  if (!report) {
    return 0;
  }
  uint64_t sum = report->GetClientId() + report->GetSamplingId() + report->GetSensorType();
  for (int i = -1; i <= report->GetSampleCount(); ++i) {
    orv::OrvSampleEvent sample;
    uint64_t time_ns = 0;
    if (report->GetSample(i, &sample) == orv::kOrvErrNone && report->GetSampleTime(i, time_ns) == orv::kOrvErrNone) {
      sum += time_ns + sample.value_count;
    }
  }
  // Keeps the reads from being dropped as unused.
  volatile uint64_t sink = sum;
  (void)sink;
  return 0;
}
