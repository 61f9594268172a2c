// What a driver reads of its registry node, with one error path: typed values (numbers in any C
// base: decimal, 0x hexadecimal, 0 octal), texts and lists of integers, each required or optional,
// and the driver's own log line for a value that is missing or does not parse. And the one filter
// of a driver's registry listener: a listener for a path hears every path that begins with it
// ("/dev/x/1" hears "/dev/x/10"), so a device keeps its own node and the nodes below it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_log.h"
#include "core/orv_refcount.h"
#include "core/orv_string.h"
#include "core/orv_worker.h"
#include "registry/orv_registry_mgr.h"
#include "registry/orv_registry_node.h"

namespace orv {

// On the thread that reads the node (the probe's).
//
// `failure` is the driver's log line (error level) for a value that is missing where it is
// required, or that does not parse; it may hold one %d, the error. Null: nothing is logged.
class OrvDriverProps {
 public:
  explicit OrvDriverProps(const OrvRegistryNode* node) : node_(node) {}

  // A required value: missing is kOrvErrNotFound, a text that is not a number of the type the
  // registry's error (kOrvErrInvalidData, or kOrvErrTooBig out of range). `*out` is written only on
  // success. T: int, unsigned int, short, unsigned short, unsigned char, long, unsigned long, float.
  template <class T>
  OrvErr Get(const char* name, T* out, const char* failure) const {
    return Log(node_->GetPropValue(name, out), failure);
  }
  // An optional value: missing leaves `fallback` in `*out`, silently; a bad one as above.
  template <class T>
  OrvErr Get(const char* name, T* out, T fallback, const char* failure) const {
    OrvErr err = node_->GetPropValue(name, out);
    if (err == kOrvErrNotFound) {
      *out = fallback;
      return kOrvErrNone;
    }
    return Log(err, failure);
  }
  // A value that falls back to `fallback` when it is missing or does not parse, with the driver's
  // warning line (null: none).
  template <class T>
  T GetOr(const char* name, T fallback, const char* fallback_warning) const {
    T value = fallback;
    if (node_->GetPropValue(name, &value) != kOrvErrNone) {
      if (fallback_warning != nullptr) {
        ORV_LOGW("%s", fallback_warning);
      }
      value = fallback;
    }
    return value;
  }
  // A required text; an empty one counts as missing.
  OrvErr GetText(const char* name, OrvRegistryPropValue* out, const char* failure) const;
  // Up to `max` integers separated by white space, each in any base, into `out`; `*count` gets
  // how many there were. Missing: kOrvErrNotFound; more than `max`: kOrvErrTooBig; a bad one, or
  // one outside 32 bits: kOrvErrInvalidData.
  OrvErr GetIntList(const char* name, int32_t* out, size_t max, size_t* count, const char* failure) const;
  // Exactly `count` floats separated by white space.
  OrvErr GetFloats(const char* name, float* out, size_t count, const char* failure) const;

 private:
  static OrvErr Log(OrvErr err, const char* failure);

  const OrvRegistryNode* node_;
};

// Whether `path` is `node_path` or lies below it.
bool OrvPathIsNodeOrBelow(const char* path, const char* node_path);

// A registry listener on one device's node and the nodes below it, on the driver's worker.
// Listen and Stop on one thread (the probe's and the removal's); the callback on the worker.
// Stop, or the listener's end, waits for a call in progress, so the callback's context may go
// once it returned; do not call it where the callback's worker waits for the caller.
class OrvNodeListener {
 public:
  using Callback = void (*)(void* ctx, OrvRegistryEvent* event);

  ~OrvNodeListener() { Stop(); }

  // `mask` as for OrvRegistryMgr::RegisterEventListener; the subtree is always heard.
  OrvErr Listen(const OrvRegistryNode* node, uint32_t mask, Callback cb, void* ctx, OrvWorker* worker);
  // The same for the node at `path` and the nodes below it, whether or not the node exists yet (a
  // factory-calibration node that comes later, say).
  OrvErr ListenPath(const char* path, uint32_t mask, Callback cb, void* ctx, OrvWorker* worker);
  void Stop();

 private:
  static void OnEvent(void* self, OrvRegistryEvent* event);

  OrvString path_;
  Callback cb_ = nullptr;
  void* ctx_ = nullptr;
  refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> listener_;
};

}  // namespace orv
