// Feeds arbitrary buffers to the receive path of both ends: a transport server, whose requests
// reach the server manager, and a transport client, whose responses meet its pending requests.
// The first byte chooses the end (bit 0), the non-wake-up flag (bit 1) and the receive channel
// (bits 2-3); the rest is the received buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compat/orv_compat.h"
#include "core/orv_mem_pool.h"
#include "core/orv_precondition.h"
#include "core/orv_thread.h"
#include "core/orv_work.h"
#include "fuzz/orv_fuzz_support.h"
#include "msg/orv_flat_buffer_mgr.h"
#include "msg/orv_loopback_transport.h"
#include "msg/orv_server_mgr.h"
#include "msg/orv_transport.h"
#include "msg/orv_transport_mgr.h"
#include "tests/support/orv_msg_managers.h"

namespace {

// The host end: whatever the servers answer is dropped.
class SinkServer : public orv::OrvTransportServer {
 public:
  orv::OrvErr SendLimitedMsg(orv::MsgDesc*) override { return orv::kOrvErrNone; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::DropLogs();
  orv::fuzz::Check(orv::test::StartMsgManagers());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  uint8_t mode = data[0];
  bool non_wake_up = (mode & 2) != 0;
  uint32_t channel = ((mode >> 2) & 3) % orv::OrvTransport::kMaxRxChannels;
  // Fresh ends for every input, so that no reassembly carries over from one to the next.
  refcount::reffed_ptr<orv::OrvTransport> end;
  if ((mode & 1) == 0) {
    end.reset(new (orv::kOrvHeapMain) SinkServer(), refcount::kAdoptRef);
    orv::fuzz::Check(end->Init());
  } else {
    refcount::reffed_ptr<orv::OrvTransportClient> client;
    orv::fuzz::Check(orv::OrvLoopbackTransportClient::Create(&client, orv::kOrvHeapMain));
    end = client;
  }
  // A copy of exactly the buffer's size, so that a read past its end is seen.
  size_t n = size - 1;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
  if (copy == nullptr) {
    std::abort();
  }
  std::memcpy(copy, data + 1, n);
  // Malformed input is refused with a code; that is the point of the exercise.
  (void)end->ProcessMsg(copy, n, non_wake_up, channel);
  std::free(copy);
  return 0;
}
