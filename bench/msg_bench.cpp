// Building and verifying a start-sampling request through the framework's message objects
// against building and verifying the same three buffers (payload, header, envelope) with
// FlatBuffers directly, run together so the summary can print their ratio.
#include <benchmark/benchmark.h>
#include <flatbuffers/flatbuffers.h>

#include <cstdio>
#include <string>

#include "bench/support/orv_bench_times.h"
#include "core/orv_mem_pool.h"
#include "msg/orv_flat_buffer_mgr.h"
#include "msg/orv_msg.h"
#include "msg/orv_msg_verify.h"
#include "msg/orv_req.h"
#include "msg/orv_server_req.h"

namespace {

namespace fb = flatbuffers;

// Compares the cost of the framework's message objects with that of plain FlatBuffers for one
// request, from building it to reading a field back. Both benchmarks nest a payload in a header
// and the header in an envelope, then check the three layers from the outside in. main starts the
// memory pools and the flatbuffer manager before the run, and prints the ratio of the two times.
constexpr uint64_t kPeriodNs = 5000000;

// Sender: payload, request and envelope. Receiver: envelope check, server request (a verified
// private copy of the header) and the typed payload.
void BM_StartSamplingOrv(benchmark::State& state) {
  for (auto _ : state) {
    orv::OrvFbb<orv::OrvMsgStartSamplingReqBuilder> payload;
    payload.Table()->add_reporting_mode(1);
    payload.Table()->add_period_ns(kPeriodNs);
    payload.Table()->add_max_latency_ns(4 * kPeriodNs);
    payload.Table()->add_client_id(0x20001);
    payload.Table()->add_android_time(true);
    orv::OrvReq req;
    req.SetReqType(orv::kOrvReqTypeStartSampling);
    req.SetHandle(5);
    if (req.SetPayload(&payload) != orv::kOrvErrNone) {
      state.SkipWithError("setting the payload failed");
      return;
    }
    // The receiving half below works on these bytes, so req stays in scope to the end of the
    // iteration.
    orv::MsgDesc desc = req.Msg()->GetDesc();

    const orv::OrvMsg* env = nullptr;
    refcount::reffed_ptr<orv::OrvServerReq> sreq;
    const orv::OrvMsgStartSamplingReq* start = nullptr;
    // Each call needs the result of the one before, and the first failure stops the chain before
    // an unset pointer is used.
    if (orv::OrvMsgVerifyBuffer(desc.data, desc.size, &env) != orv::kOrvErrNone ||
        orv::OrvServerReq::Create(nullptr, env, &sreq) != orv::kOrvErrNone ||
        orv::OrvServerReqGetMsg(sreq.get(), &start) != orv::kOrvErrNone) {
      state.SkipWithError("verification failed");
      return;
    }
    // Using a field of the result keeps the compiler from discarding the work that led to it.
    benchmark::DoNotOptimize(start->period_ns());
  }
}

// Checks the bytes with the framework's own verifier options, so both sides work under the same
// limits. The nullptr means no file identifier is expected. The result points into data, which
// must outlive it, and is null when the check fails.
template <class T>
const T* VerifyDirect(const uint8_t* data, size_t size) {
  fb::Verifier verifier(data, size, orv::OrvMsgVerifierOptions());
  return verifier.VerifyBuffer<T>(nullptr) ? fb::GetRoot<T>(data) : nullptr;
}

void BM_StartSamplingFlatBuffers(benchmark::State& state) {
  for (auto _ : state) {
    fb::FlatBufferBuilder payload(1024);
    orv::OrvMsgStartSamplingReqBuilder start_builder(payload);
    start_builder.add_reporting_mode(1);
    start_builder.add_period_ns(kPeriodNs);
    start_builder.add_max_latency_ns(4 * kPeriodNs);
    start_builder.add_client_id(0x20001);
    start_builder.add_android_time(true);
    // The payload must be finished before its bytes can be copied into the header as a vector; the
    // header is then copied into the envelope in the same way.
    payload.Finish(start_builder.Finish());
    fb::FlatBufferBuilder header(1024);
    auto payload_bytes = header.CreateVector(payload.GetBufferPointer(), payload.GetSize());
    header.Finish(orv::CreateOrvMsgReq(header, orv::kOrvReqTypeStartSampling, 1, 5, payload_bytes));
    fb::FlatBufferBuilder envelope(1024);
    auto header_bytes = envelope.CreateVector(header.GetBufferPointer(), header.GetSize());
    envelope.Finish(orv::CreateOrvMsg(envelope, orv::kOrvMsgTypeReq, header_bytes));

    const orv::OrvMsg* env = VerifyDirect<orv::OrvMsg>(envelope.GetBufferPointer(), envelope.GetSize());
    // The inner buffers are verified where they lie, without a copy, whereas the framework's side
    // makes a private copy of the header. A null from any layer passes down to the one check
    // below.
    const orv::OrvMsgReq* hdr =
        env != nullptr ? VerifyDirect<orv::OrvMsgReq>(env->data()->data(), env->data()->size()) : nullptr;
    const orv::OrvMsgStartSamplingReq* start =
        hdr != nullptr ? VerifyDirect<orv::OrvMsgStartSamplingReq>(hdr->data()->data(), hdr->data()->size()) : nullptr;
    if (start == nullptr) {
      state.SkipWithError("verification failed");
      return;
    }
    benchmark::DoNotOptimize(start->period_ns());
  }
}

BENCHMARK(BM_StartSamplingOrv);
BENCHMARK(BM_StartSamplingFlatBuffers);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (orv::OrvMemPoolMgr::Init() != orv::kOrvErrNone || orv::OrvFlatBufferMgr::Init() != orv::kOrvErrNone) {
    std::fprintf(stderr, "memory pool or flatbuffer manager did not start\n");
    return 1;
  }
  orv::bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double orv_ns = reporter.Time("BM_StartSamplingOrv");
  double direct_ns = reporter.Time("BM_StartSamplingFlatBuffers");
  // A ratio below 1 means the framework is faster: 900 ns against 1000 ns prints 0.900.
  if (orv_ns > 0 && direct_ns > 0) {
    std::printf("start-sampling build+verify: orv %.1f ns, flatbuffers %.1f ns, orv/flatbuffers ratio %.3f\n", orv_ns,
                direct_ns, orv_ns / direct_ns);
  }
  // The managers stop in the reverse of their starting order.
  orv::OrvFlatBufferMgr::Deinit();
  orv::OrvMemPoolMgr::Deinit();
  benchmark::Shutdown();
  return 0;
}
