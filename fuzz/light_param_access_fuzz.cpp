// Feeds arbitrary bytes to the decoding of the spectral parameter-access request (type 1001) as a
// sensor reads its payload, against the tcs3410's table of answers. A request that decodes is
// answered from a device state, and the answer must read back with the request's access and
// parameter; nothing may be read outside the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/light/orv_light_param_access.h"
#include "drivers/light/tcs3410_device.h"
#include "fuzz/orv_fuzz_support.h"
#include "msg/orv_fbb.h"
#include "msg/orv_msg_verify.h"
#include "tests/support/orv_msg_managers.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orv::fuzz::DropLogs();
  orv::fuzz::Check(orv::test::StartMsgManagers());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  // A payload lands 8-byte aligned in a received request; a copy of exactly its size shows a read
  // past its end.
  uint8_t* payload = size != 0 ? static_cast<uint8_t*>(std::aligned_alloc(8, (size + 7) / 8 * 8)) : nullptr;
  if (size != 0) {
    std::memcpy(payload, data, size);
  }
  orv::OrvSpectralAccessReq req;
  if (orv::OrvSpectralAccessDecode(payload, size, orv::tcs3410::kAccessTable, &req) == orv::kOrvErrNone) {
    orv::tcs3410::AccessState state{25.0f, static_cast<uint8_t>(data[0] & 0xF)};
    orv::OrvSpectralAccessAnswer answer;
    if (req.fn(&state, *req.msg, &answer) == orv::kOrvErrNone) {
      orv::OrvFbb<orv::Vd6282MsgAccessReqRespBuilder> out;
      orv::OrvSpectralAccessBuild(req, answer, &out);
      const orv::Vd6282MsgAccessReqResp* back = nullptr;
      orv::fuzz::Check(orv::OrvMsgVerifyBuffer(out.Data(), out.Size(), &back));
      if (back->access() != req.access || back->param() != req.param) {
        std::abort();
      }
    }
  }
  std::free(payload);
  return 0;
}
