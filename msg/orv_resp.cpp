/*
 * Takes a response in by borrowing its bytes or by copying them, and reports a malformed one
 * through Err() rather than the return value, with root_, start_ and size_ changed only together.
 */
#include "msg/orv_resp.h"

#include "core/orv_log.h"

namespace orv {

OrvResp::~OrvResp() { OrvFree(copy_); }

OrvErr OrvResp::SetData(const uint8_t* data, size_t size) {
  const OrvMsgResp* root = nullptr;
  if (OrvMsgVerifyBuffer(data, size, &root) != kOrvErrNone) {
    err_ = kOrvErrMsg;
    return kOrvErrNone;
  }
  root_ = root;
  start_ = data;
  size_ = size;
  err_ = OrvErrFromWire(root->err());
  return kOrvErrNone;
}

OrvErr OrvResp::CopyData(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) {
    ORV_LOGE("No response data.");
    return kOrvErrMsg;
  }
  OrvMsgHeaderCopy<OrvMsgResp> copy;
  // The new copy is made before the old one is freed, so `data` may point into copy_, and a failed
  // allocation leaves the object as it was.
  OrvErr err = OrvMsgCopyHeader(GetOrvHeap(this), data, size, &copy);
  if (err == kOrvErrNoMem) {
    ORV_LOGE("Failed to allocate buffer of size %zu.", size);
    return err;
  }
  // The previous copy goes either way; nothing may keep pointing into it.
  OrvFree(copy_);
  copy_ = copy.block;
  if (err != kOrvErrNone) {
    ORV_LOGE("%s", kOrvMsgMalformedLog);
    root_ = nullptr;
    start_ = nullptr;
    size_ = 0;
    err_ = kOrvErrMsg;
    return kOrvErrNone;
  }
  root_ = copy.root;
  start_ = copy.start;
  size_ = size;
  err_ = OrvErrFromWire(copy.root->err());
  return kOrvErrNone;
}

OrvErr OrvResp::Copy(const OrvResp* other) {
  // Bytes held from before stay, so Header() can be non-null beside the error taken here.
  if (other->Err() != kOrvErrNone) {
    err_ = other->Err();
    return kOrvErrNone;
  }
  return CopyData(other->Data(), other->Size());
}

}  // namespace orv
