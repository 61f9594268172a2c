// Shared-memory maps: one block of memory that a client (the reading end) and a server (the
// writing end) both reach. The client end owns or adopts the block and names it to the server by
// a 64-bit map id; the server end writes byte ranges of it. When the writing end runs in this
// process there is no memory shared with the client, so the server map is emulated: each range is
// a private buffer, and flushing a range sends its bytes to the client as a flush-shared-memory
// event (type 2) over the transport; an emulated client map copies every flush into its memory.
// The platform's client maps (graphics buffers and ashmem) are in msg/orv_sh_mem.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_thread_annotations.h"
#include "msg/orv_transport.h"
#include "msg/orv_transport_client.h"

struct native_handle;

namespace orv {

// A mapped range of a server map: the buffer, its size and where it lies in the map.
struct OrvShMemRange {
  uint8_t* buffer = nullptr;
  uint64_t size = 0;
  int64_t offset = 0;
};

// What the flush listener of an emulated client map needs: which map, where and how large.
struct OrvShMemFlushContext {
  uint64_t map_id = 0;
  uint8_t* base = nullptr;
  uint64_t size = 0;
};

// The listener of an emulated client map on its client's message-received events: copies the
// bytes of every flush event of its map into the block. Malformed flushes, flushes of another map
// and flushes that would reach outside the block change nothing. `context` is the
// OrvShMemFlushContext.
void OrvMsgFlushShMemEventHandler(void* context, OrvEvent* event);

// The block a flush listener writes into. A listener posted to a worker may still run after it
// was removed, so each posted call holds its own reference on the target, and the map closes the
// target before it gives the block up: a flush that runs late changes nothing.
// Any thread.
class OrvShMemFlushTarget : public OrvRefCounted {
 public:
  explicit OrvShMemFlushTarget(const OrvShMemFlushContext& ctx) : ctx_(ctx) {}
  // Listener callback; `target` is the OrvShMemFlushTarget.
  static void Handler(void* target, OrvEvent* event) ORV_EXCLUDES(mutex_);
  // Waits for a flush in progress; later flushes are ignored.
  void Close() ORV_EXCLUDES(mutex_);

 private:
  OrvMutex mutex_;
  OrvShMemFlushContext ctx_ ORV_GUARDED_BY(mutex_);
  bool open_ ORV_GUARDED_BY(mutex_) = true;
};

// The accessors from any thread once the map is set up.
class OrvClientShMemMapBase : public OrvRefCounted {
 public:
  enum ShMemType : uint32_t {
    kShMemTypeAshmem = 1,
    kShMemTypeGralloc = 2,
  };

  ShMemType type() const { return type_; }
  uint64_t map_id() const { return map_id_; }
  uint64_t size() const { return size_; }
  // The block in this process.
  uint8_t* address() const { return address_; }

 protected:
  OrvClientShMemMapBase() = default;

  ShMemType type_ = kShMemTypeGralloc;
  uint64_t map_id_ = 0;
  uint64_t size_ = 0;
  uint8_t* address_ = nullptr;
  refcount::reffed_ptr<OrvTransportClient> client_;
  const native_handle* handle_ = nullptr;
  // Graphics-buffer state of the emulated variant.
  bool retained_ = false;
  bool locked_ = false;
  refcount::reffed_ptr<OrvShMemFlushTarget> flush_target_;
  OrvEventListener* flush_listener_ = nullptr;
};

// Any thread; a range is used by one thread at a time.
class OrvServerShMemMapBase : public OrvRefCounted {
 public:
  virtual OrvErr Init() { return kOrvErrNone; }
  // A range of `size` bytes at `offset`: kOrvErrOutOfRange when it does not lie inside the map.
  virtual OrvErr MapRange(int64_t offset, size_t size, OrvShMemRange* range) = 0;
  virtual void UnmapRange(OrvShMemRange* range) = 0;
  // Makes `size` bytes of the range from `offset` on visible to the client.
  virtual void Flush(const OrvShMemRange* range, int64_t offset, size_t size) = 0;

  uint64_t map_id() const { return map_id_; }
  uint64_t size() const { return size_; }

 protected:
  OrvServerShMemMapBase(uint64_t map_id, uint64_t size, OrvTransport* transport)
      : map_id_(map_id), size_(size), transport_(transport) {}

  const uint64_t map_id_;
  const uint64_t size_;
  // Towards the client; kept alive by the map.
  const refcount::reffed_ptr<OrvTransport> transport_;
};

// The emulated server map: ranges are private buffers on heap 1 and a flush is an event of
// type 2 on the map's transport.
// Any thread; a range is used by one thread at a time.
class OrvServerShMemMap : public OrvServerShMemMapBase {
 public:
  OrvServerShMemMap(uint64_t map_id, uint64_t size, OrvTransport* transport)
      : OrvServerShMemMapBase(map_id, size, transport) {}

  // "Invalid memory range, offset = %d, size = %zu." and kOrvErrOutOfRange outside the map;
  // kOrvErrNoMem without memory.
  OrvErr MapRange(int64_t offset, size_t size, OrvShMemRange* range) override;
  void UnmapRange(OrvShMemRange* range) override;
  // The send's result is not reported: the client sees the bytes when the event arrives, in the
  // order of the flushes. A part that does not lie inside the range sends nothing.
  void Flush(const OrvShMemRange* range, int64_t offset, size_t size) override;
};

}  // namespace orv
