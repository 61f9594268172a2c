// A response as a client receives it: the verified bytes of a response header (`OrvMsgResp`),
// borrowed from the receive buffer for the length of a completion or held as a private copy,
// and the error the completion carries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "msg/orv_msg.h"
#include "msg/orv_msg_verify.h"

namespace orv {

// Not locked: one thread at a time.
class OrvResp : public OrvBase {
 public:
  // A response that holds only an error (a cancellation) has no bytes.
  explicit OrvResp(OrvErr err = kOrvErrNone) : err_(err) {}
  OrvResp(const OrvResp&) = delete;
  OrvResp& operator=(const OrvResp&) = delete;
  virtual ~OrvResp();

  // Borrows `data`. Always returns kOrvErrNone; the outcome is Err(): kOrvErrMsg when the bytes are
  // missing or malformed (the previous bytes, if any, stay), else the header's err.
  OrvErr SetData(const uint8_t* data, size_t size);
  // Keeps a private copy on the heap this object lives on. kOrvErrMsg for no bytes and kOrvErrNoMem
  // without memory, the object unchanged. Otherwise kOrvErrNone, with Err() as for SetData; a copy
  // that fails verification leaves no bytes at all.
  OrvErr CopyData(const uint8_t* data, size_t size);
  // Takes `other`'s error alone when it is not kOrvErrNone, else a private copy of its bytes.
  OrvErr Copy(const OrvResp* other);

  OrvErr Err() const { return err_; }
  void SetErr(OrvErr err) { err_ = err; }
  // The header, null when the response holds no bytes.
  const OrvMsgResp* Header() const { return root_; }
  const uint8_t* Data() const { return start_; }
  size_t Size() const { return size_; }

 private:
  const OrvMsgResp* root_ = nullptr;
  const uint8_t* start_ = nullptr;
  uint8_t* copy_ = nullptr;
  size_t size_ = 0;
  OrvErr err_;
};

// Verifies the response's payload as a buffer whose root is T and points `out` at it. No header or
// no payload: "No ORV message data." and kOrvErrMsg; invalid: "Malformed ORV message." and
// kOrvErrMsg. The response's error is not looked at: callers test it first.
template <class T>
OrvErr OrvRespGetMsg(const OrvResp* resp, const T** out) {
  return OrvMsgVerifyNested(resp->Header() != nullptr ? resp->Header()->data() : nullptr, out);
}

}  // namespace orv
