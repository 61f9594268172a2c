// The registry manager: the process-wide registry tree under its root "/", the "Registry" server
// that clients reach it through, the change events of that tree and the listeners that subscribe
// to the changes below a path, and the callbacks that run before a node is written out as a
// script. The server manager must be running before Init and until after Deinit.
#pragma once

#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_event.h"
#include "core/orv_heap.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_string.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_vector.h"
#include "registry/orv_registry_event.h"
#include "registry/orv_registry_node.h"

namespace orv {

class OrvRegistryMgrInst;
class OrvRegistryServer;
class OrvWorker;

// Init and Deinit on the start-up thread; RegisterEventListener from any thread.
class OrvRegistryMgr {
 public:
  // Mask bit that extends a listener from its own path to every path that has it as a string
  // prefix ("/dev" then also matches "/device"). The other bits are (1 << subtype).
  static constexpr uint32_t kSubtreeMask = 0x40000000;
  // The bit of each subtype.
  static constexpr uint32_t kNodeAddedBit = 1u << OrvRegistryEvent::kNodeAdded;
  static constexpr uint32_t kNodeRemovedBit = 1u << OrvRegistryEvent::kNodeRemoved;
  static constexpr uint32_t kPropChangedBit = 1u << OrvRegistryEvent::kPropChanged;
  // The masks listeners use: property changes at the path and below it (a device's node), and
  // those together with the nodes added there (a factory-calibration mirror that may come later);
  // nodes added and removed at the path and below it.
  static constexpr uint32_t kSubtreePropChanges = kSubtreeMask | kPropChangedBit;
  static constexpr uint32_t kSubtreeAddsAndPropChanges = kSubtreePropChanges | kNodeAddedBit;
  static constexpr uint32_t kSubtreeNodeChanges = kSubtreeMask | kNodeAddedBit | kNodeRemovedBit;

  using EventCallback = void (*)(void* ctx, OrvRegistryEvent* event);
  class OrvRegistryEventListener;

  static OrvErr Init();
  static void Deinit();

  // Subscribes `cb(ctx, event)` to the registry events at `path` (which begins with "/") whose
  // subtype bit is in `mask`. With a worker the call is posted to it; without one it runs on the
  // thread that changed the tree, inside the dispatch, and must not change the registry itself.
  // Dropping the returned handle unsubscribes: later events, and calls posted but not yet run,
  // no longer reach the callback, and a call already running on another thread is waited for,
  // so `ctx` may go once the handle has. Do not drop it while holding a lock the callback takes
  // (a direct listener's call holds the registry's dispatch, which a callback that changes the
  // registry takes); dropped from inside its own callback it does not wait for that call. A null handle (logged)
  // when the listener cannot be added.
  static refcount::reffed_ptr<OrvRegistryEventListener> RegisterEventListener(
      char const* path, unsigned int mask, EventCallback cb, void* ctx, refcount::reffed_ptr<OrvWorker> const& worker);

  // Set by Init and cleared by Deinit, both on the start-up thread.
  static OrvRegistryMgrInst* inst_;
};

// Made and dropped by OrvRegistryMgr on the start-up thread; the rest from any thread.
class OrvRegistryMgrInst : public OrvBase {
 public:
  using ProdScriptFn = void (*)(void* ctx, OrvRegistryNode* node);

  struct OrvRegistryProdScriptCallbackEntry {
    ProdScriptFn fn;
    void* ctx;
  };

  class OrvRegistryEventCallbackNode;

  // Guards the listener tree and every entry's owner. It lives as long as the process, so a
  // listener handle dropped after the manager stopped finds its entry already detached.
  static constinit OrvMutex listener_mutex_;

  // One registered listener.
  // Used by the registry manager only; the callback runs on its worker, or on the thread that
  // changed the tree.
  class OrvRegistryEventCallbackEntry : public OrvRefCounted {
   public:
    OrvRegistryEventCallbackEntry(uint32_t mask, OrvRegistryMgr::EventCallback cb, void* ctx,
                                  refcount::reffed_ptr<OrvWorker> const& worker);
    ~OrvRegistryEventCallbackEntry() override;

    uint32_t const mask_;
    OrvRegistryMgr::EventCallback const cb_;
    void* const ctx_;
    refcount::reffed_ptr<OrvWorker> const worker_;
    // The tree node that holds the entry; null once it is unregistered.
    OrvRegistryEventCallbackNode* owner_ ORV_GUARDED_BY(listener_mutex_) = nullptr;
    // Calls of `cb_` under way; unregistering waits until they are done.
    int running_ ORV_GUARDED_BY(listener_mutex_) = 0;
    // Notified, with `listener_mutex_`, each time a call ends.
    OrvConditionVariable call_done_;
  };

  // A node of the listener tree. Each child's path has its parent's path as a string prefix, and
  // no sibling's path is a prefix of another's, so at most one child lies on the way to a path.
  // Used by the registry manager only, under the listener mutex.
  class OrvRegistryEventCallbackNode : public OrvRefCounted {
   public:
    OrvRegistryEventCallbackNode() = default;

    OrvString path_ ORV_GUARDED_BY(listener_mutex_);
    OrvVector<refcount::reffed_ptr<OrvRegistryEventCallbackEntry>, kOrvHeapMain> entries_
        ORV_GUARDED_BY(listener_mutex_);
    OrvRegistryEventCallbackNode* parent_ ORV_GUARDED_BY(listener_mutex_) = nullptr;
    OrvVector<refcount::reffed_ptr<OrvRegistryEventCallbackNode>, kOrvHeapMain> children_
        ORV_GUARDED_BY(listener_mutex_);
  };

  OrvRegistryMgrInst() = default;
  virtual ~OrvRegistryMgrInst();

  // The root, without a reference.
  OrvRegistryNode* GetRootNode() const { return root_.get(); }

  OrvErr GetNodePath(OrvRegistryNode const* node, OrvString* path) ORV_EXCLUDES(OrvRegistryNode::registry_mutex_);
  OrvErr GetNodePathUnderLock(OrvRegistryNode const* node, OrvString* path) const
      ORV_REQUIRES(OrvRegistryNode::registry_mutex_);

  // The node operations of the same names, applied to the root.
  OrvErr AddNodeWithPath(char const* path, refcount::reffed_ptr<OrvRegistryNode>* out)
      ORV_EXCLUDES(OrvRegistryNode::registry_mutex_);
  OrvErr AddNodeWithPath(char const* path, OrvRegistryNode* node) ORV_EXCLUDES(OrvRegistryNode::registry_mutex_);
  OrvErr ConfigNode(char const* path, char const* (*props)[2], int count, refcount::reffed_ptr<OrvRegistryNode>* out)
      ORV_EXCLUDES(OrvRegistryNode::registry_mutex_);
  OrvErr FindNodeByPath(char const* path, refcount::reffed_ptr<OrvRegistryNode>* out) const
      ORV_EXCLUDES(OrvRegistryNode::registry_mutex_);

  // Callbacks run, in registration order, before a node is written out as a script. kOrvErrExists
  // when `fn` is already registered. The callbacks run with the produce-script mutex held and must
  // not register or unregister.
  OrvErr RegisterProdScriptCallback(ProdScriptFn fn, void* ctx) ORV_EXCLUDES(prod_mutex_);
  void UnregisterProdScriptCallback(ProdScriptFn fn) ORV_EXCLUDES(prod_mutex_);
  void OnRegistryProdScriptReq(OrvRegistryNode* node) ORV_EXCLUDES(prod_mutex_);

 private:
  friend class OrvRegistryMgr;
  friend class OrvRegistryEvent;
  friend class OrvMgrInstAccess;

  OrvErr Init() ORV_EXCLUDES(listener_mutex_);
  void Deinit() ORV_EXCLUDES(listener_mutex_);

  OrvErr InsertRegistryEventCallbackEntry(char const* path, OrvRegistryEventCallbackEntry* entry)
      ORV_EXCLUDES(listener_mutex_);
  // Unregisters the entry (nothing when it no longer is registered), then waits until no call of
  // its callback runs, except one that this thread is making itself.
  static void RemoveRegEventCallback(OrvRegistryEventCallbackEntry* entry) ORV_EXCLUDES(listener_mutex_);
  // Takes the entry out of the listener tree; the references that leave the tree go to the two
  // outputs, to be dropped after the mutex is released.
  static void DetachUnderLock(OrvRegistryEventCallbackEntry* entry,
                              refcount::reffed_ptr<OrvRegistryEventCallbackEntry>* dropped_entry,
                              refcount::reffed_ptr<OrvRegistryEventCallbackNode>* dropped_node)
      ORV_REQUIRES(listener_mutex_);
  // Calls the callback of `entry` when it is still registered; unregistering waits for the call.
  static void CallListener(OrvRegistryEventCallbackEntry* entry, OrvRegistryEvent* event) ORV_EXCLUDES(listener_mutex_);
  // The direct listener on the registry event type: hands the event to every matching listener.
  static void RegistryEventHandler(void* ctx, OrvEvent* event) ORV_EXCLUDES(listener_mutex_);
  // Runs a posted listener call on its worker.
  static void InvokeListener(void* data) ORV_EXCLUDES(listener_mutex_);
  // When the root property "loaded" is a non-zero number, posts the setting of the start-up
  // precondition "Registry Loaded" to the default worker; when the post fails, sets it at once.
  void UpdateRegistryLoadedPrecondition();

  refcount::reffed_ptr<OrvRegistryNode> root_;
  // The "Registry" server, registered with the server manager while the manager runs.
  refcount::reffed_ptr<OrvRegistryServer> server_;
  refcount::reffed_ptr<OrvEventType> event_type_;
  OrvEventListener* event_listener_ = nullptr;
  // Runs the setting of "Registry Loaded"; none while the work manager is not up.
  refcount::reffed_ptr<OrvWorker> default_worker_;

  OrvMutex prod_mutex_;
  OrvVector<OrvRegistryProdScriptCallbackEntry, kOrvHeapMain> prod_callbacks_ ORV_GUARDED_BY(prod_mutex_);

  refcount::reffed_ptr<OrvRegistryEventCallbackNode> listener_root_ ORV_GUARDED_BY(listener_mutex_);
};

// Dropping the last reference unregisters the listener.
// Any thread; dropped as RegisterEventListener says.
class OrvRegistryMgr::OrvRegistryEventListener : public OrvRefCounted {
 public:
  explicit OrvRegistryEventListener(OrvRegistryMgrInst::OrvRegistryEventCallbackEntry* entry);
  ~OrvRegistryEventListener() override;

 private:
  refcount::reffed_ptr<OrvRegistryMgrInst::OrvRegistryEventCallbackEntry> const entry_;
};

}  // namespace orv
