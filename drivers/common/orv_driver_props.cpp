/*
 * Reads typed values from a driver's registry node and passes on only the registry events that
 * belong to the driver's own subtree. The readers hand their error to one logging step that
 * returns it unchanged, so a caller can return a reader's result directly. The listener turns a
 * node into its path, stores path and callback, and only then registers. Its events then arrive on
 * the worker, which reads those stored fields without a lock.
 */
#include "drivers/common/orv_driver_props.h"

#include <cstring>
#include <limits>

#include "core/orv_log.h"
#include "core/orv_number.h"

namespace orv {

OrvErr OrvDriverProps::Log(OrvErr err, const char* failure) {
  // `failure` is itself the format string, so a literal percent sign in it has to be doubled.
  if (err != kOrvErrNone && failure != nullptr) {
    ORV_LOGE(failure, static_cast<int>(err));
  }
  return err;
}

OrvErr OrvDriverProps::GetText(const char* name, OrvRegistryPropValue* out, const char* failure) const {
  OrvErr err = node_->GetPropValue(name, out);
  // The text is judged after the read, so `out` has already been filled when an empty one comes
  // back as kOrvErrNotFound.
  if (err == kOrvErrNone && (out->text() == nullptr || out->text()[0] == '\0')) {
    err = kOrvErrNotFound;
  }
  return Log(err, failure);
}

OrvErr OrvDriverProps::GetIntList(const char* name, int32_t* out, size_t max, size_t* count,
                                  const char* failure) const {
  *count = 0;
  OrvRegistryPropValue text;
  OrvErr err = node_->GetPropValue(name, &text);
  if (err == kOrvErrNone && text.text() == nullptr) {
    return kOrvErrNone;  // an empty list
  }
  const char* p = err == kOrvErrNone ? text.text() : nullptr;
  while (p != nullptr) {
    while (OrvIsCSpace(*p)) {
      p++;
    }
    if (*p == '\0') {
      break;
    }
    const char* end = p;
    bool out_of_range = false;
    const long value = OrvStrToL(p, &end, &out_of_range);
    // A number must end at white space or at the end of the text: "7 0x10 12ab" stores 7 and 16,
    // then fails at the 'a' with `*count` left at 2.
    if (end == p || out_of_range || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max() || (*end != '\0' && !OrvIsCSpace(*end))) {
      err = kOrvErrInvalidData;
      break;
    }
    // Tested only once another number has parsed, so blanks after the last allowed value do no
    // harm.
    if (*count == max) {
      err = kOrvErrTooBig;
      break;
    }
    out[(*count)++] = static_cast<int32_t>(value);
    p = end;
  }
  return Log(err, failure);
}

OrvErr OrvDriverProps::GetFloats(const char* name, float* out, size_t count, const char* failure) const {
  return Log(node_->GetPropArray(name, count, out), failure);
}

bool OrvPathIsNodeOrBelow(const char* path, const char* node_path) {
  size_t n = std::strlen(node_path);
  // The root holds everything.
  while (n > 0 && node_path[n - 1] == '/') {
    // "/" shrinks to length 0, after which every path that starts with '/' matches.
    n--;
  }
  // For "/dev/x/1" n is 8: "/dev/x/10" has '0' at index 8 and fails, "/dev/x/1/a" has '/' there
  // and passes. Equal first n characters also mean that path[n] lies within the string.
  return std::strncmp(path, node_path, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

OrvErr OrvNodeListener::Listen(const OrvRegistryNode* node, uint32_t mask, Callback cb, void* ctx,
                               OrvWorker* worker) {
  OrvRegistryMgrInst* registry = OrvRegistryMgr::inst_;
  if (registry == nullptr) {
    return kOrvErrNotAvailable;
  }
  OrvString path;
  OrvErr err = registry->GetNodePath(node, &path);
  return err != kOrvErrNone ? err : ListenPath(path.c_str(), mask, cb, ctx, worker);
}

OrvErr OrvNodeListener::ListenPath(const char* path, uint32_t mask, Callback cb, void* ctx, OrvWorker* worker) {
  // The old registration has to end before its fields change, since OnEvent may be reading them on
  // the worker.
  Stop();
  OrvErr err = path_.assign(path);
  if (err != kOrvErrNone) {
    return err;
  }
  cb_ = cb;
  ctx_ = ctx;
  // Registered last, because an event may arrive as soon as the listener exists.
  listener_ = OrvRegistryMgr::RegisterEventListener(path_.c_str(), mask | OrvRegistryMgr::kSubtreeMask, &OnEvent,
                                                    this, refcount::reffed_ptr<OrvWorker>(worker));
  return listener_ ? kOrvErrNone : kOrvErrNotAvailable;
}

void OrvNodeListener::Stop() { listener_ = nullptr; }

void OrvNodeListener::OnEvent(void* self, OrvRegistryEvent* event) {
  auto* listener = static_cast<OrvNodeListener*>(self);
  if (OrvPathIsNodeOrBelow(event->path(), listener->path_.c_str())) {
    listener->cb_(listener->ctx_, event);
  }
}

}  // namespace orv
