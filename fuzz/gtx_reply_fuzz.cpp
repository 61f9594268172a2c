// Feeds arbitrary bytes to the GTX touch protocol's readers as a controller's replies would reach
// them: an IC-information block of the input's length (first byte even) or a gesture event of 20
// bytes (odd), from the second byte on. The parse may refuse a block, never read past it; a sound
// block's addresses and lists are read whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/touch/gtx_protocol.h"
#include "fuzz/orv_fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::DropLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  // A copy of exactly the reply's size, so that a read past its end is seen.
  const size_t length = std::min<size_t>(size - 1, UINT16_MAX);
  std::vector<uint8_t> reply(data + 1, data + 1 + length);
  uint64_t sum = 0;
  if ((data[0] & 1) == 0) {
    orv::gtx::IcInfo info;
    size_t list = 0;
    uint8_t count = 0;
    if (orv::gtx::ParseIcInfo(reply.data(), static_cast<uint16_t>(length), &info, &list, &count) ==
        orv::gtx::IcInfoCheck::kSound) {
      sum += info.cmd_addr + info.param_addr + info.event_addr;
      for (const orv::gtx::IcInfo::FreqList& l : info.lists) {
        for (size_t k = 0; k < l.count; k++) sum += l.values[k];
      }
    }
  } else if (reply.size() >= orv::gtx::kEventSize) {
    orv::gtx::Event event;
    if (orv::gtx::DecodeEvent(reply.data(), &event) == orv::gtx::EventCheck::kGesture) {
      sum += event.x + event.y + event.size15 + event.size17 + static_cast<uint8_t>(event.orientation);
    }
  }
  // Keeps the reads from being dropped as unused.
  volatile uint64_t sink = sum;
  (void)sink;
  return 0;
}
