/*
 * Holds the registry's node tree and, beside it, a tree of listeners arranged by path prefix. A
 * change goes from DispatchNodeEvent through the event type to RegistryEventHandler, which
 * collects the matching entries under listener_mutex_ and calls them after releasing it, directly
 * or through the listener's worker. CallListener counts the calls in progress; dropping a listener
 * handle detaches its entry, then waits for calls running on other threads. A null owner_ marks an
 * entry as detached, which also stops calls already posted.
 */
#include "registry/orv_registry_mgr.h"

#include <cstring>
#include <utility>

#include "core/orv_log.h"
#include "core/orv_mgr_inst.h"
#include "core/orv_startup_mgr.h"
#include "core/orv_worker.h"
#include "msg/orv_owned_server.h"
#include "msg/orv_server_mgr.h"
#include "registry/orv_registry_server.h"

namespace orv {

OrvRegistryMgrInst* OrvRegistryMgr::inst_ = nullptr;
// Static, so a handle released after the manager has gone can still lock it.
constinit OrvMutex OrvRegistryMgrInst::listener_mutex_;

namespace {

using Entry = OrvRegistryMgrInst::OrvRegistryEventCallbackEntry;
using TreeNode = OrvRegistryMgrInst::OrvRegistryEventCallbackNode;
using EntryRef = refcount::reffed_ptr<Entry>;
using TreeNodeRef = refcount::reffed_ptr<TreeNode>;

// Paths are compared as plain strings, not by components.
bool IsPrefix(char const* prefix, char const* text) { return std::strncmp(prefix, text, std::strlen(prefix)) == 0; }

// Removes element `index`; the later ones move up one place. Returns the removed element.
template <class T>
T TakeAt(OrvVector<T, kOrvHeapMain>* v, unsigned long index) {
  // With [a, b, c] and index 0 this returns a and leaves [b, c], so listeners on one path stay in
  // registration order. The caller decides when the returned reference is dropped.
  T taken = std::move((*v)[index]);
  for (unsigned long i = index + 1; i < v->size(); ++i) {
    (*v)[i - 1] = std::move((*v)[i]);
  }
  v->pop_back();
  return taken;
}

// Makes room for `extra` more elements, so that the push_backs that follow cannot fail.
template <class T>
OrvErr ReserveMore(OrvVector<T, kOrvHeapMain>* v, unsigned long extra) {
  return v->capacity() >= v->size() + extra ? kOrvErrNone : v->reserve(v->size() + extra);
}

// The next node of a pre-order walk of the listener tree, or null after the last.
TreeNode* NextTreeNode(TreeNode* n) ORV_REQUIRES(OrvRegistryMgrInst::listener_mutex_) {
  if (!n->children_.empty()) {
    return n->children_[0].get();
  }
  // Climbs until the node or one of its ancestors has a later sibling. For a root with children A
  // and B, where A has child A1, the walk is root, A, A1, B; from B the climb runs past the root
  // and ends.
  for (TreeNode* p = n->parent_; p != nullptr; n = p, p = p->parent_) {
    for (unsigned long i = 0; i + 1 < p->children_.size(); ++i) {
      if (p->children_[i].get() == n) {
        return p->children_[i + 1].get();
      }
    }
  }
  return nullptr;
}

// The entry whose callback this thread is running, if any: dropping its handle from inside that
// call cannot wait for the call to end.
thread_local Entry* t_calling = nullptr;

// One listener call posted to the listener's worker.
class ListenerCall : public OrvWorkData {
 public:
  ListenerCall(Entry* entry, OrvRegistryEvent* event) : entry_(entry), event_(event) {}
  ListenerCall(const ListenerCall&) = default;
  // Copy construction gives the copy its own references to entry and event, so it does not depend
  // on the handler's local object.
  void Clone(OrvWorkData* dst) const override { new (dst) ListenerCall(*this); }

  EntryRef const entry_;
  refcount::reffed_ptr<OrvRegistryEvent> const event_;
};

}  // namespace

OrvRegistryMgrInst::OrvRegistryEventCallbackEntry::OrvRegistryEventCallbackEntry(
    uint32_t mask, OrvRegistryMgr::EventCallback cb, void* ctx, refcount::reffed_ptr<OrvWorker> const& worker)
    : mask_(mask), cb_(cb), ctx_(ctx), worker_(worker) {}

OrvRegistryMgrInst::OrvRegistryEventCallbackEntry::~OrvRegistryEventCallbackEntry() = default;

OrvRegistryMgr::OrvRegistryEventListener::OrvRegistryEventListener(
    OrvRegistryMgrInst::OrvRegistryEventCallbackEntry* entry)
    : entry_(entry) {}

// Unregisters the listener and may block until a call on another thread has returned, so the last
// reference must not be dropped while holding a lock the callback needs.
OrvRegistryMgr::OrvRegistryEventListener::~OrvRegistryEventListener() {
  OrvRegistryMgrInst::RemoveRegEventCallback(entry_.get());
}

OrvErr OrvRegistryMgr::Init() {
  if (inst_ != nullptr) {
    return kOrvErrExists;
  }
  return OrvStartMgrInst(kOrvHeapMain, "ORV registry manager", &inst_);
}

void OrvRegistryMgr::Deinit() {
  // Changes made from here on, to nodes that callers still hold, dispatch nothing.
  OrvStopMgrInst(&inst_);
}

refcount::reffed_ptr<OrvRegistryMgr::OrvRegistryEventListener> OrvRegistryMgr::RegisterEventListener(
    char const* path, unsigned int mask, EventCallback cb, void* ctx, refcount::reffed_ptr<OrvWorker> const& worker) {
  refcount::reffed_ptr<OrvRegistryEventListener> handle;
  OrvRegistryMgrInst* inst = inst_;
  // The path has to start with '/', since the listener tree's root is "/" and each node below
  // extends its parent's string.
  if (inst != nullptr && path != nullptr && path[0] == '/' && cb != nullptr) {
    EntryRef entry = OrvMakeReffed<Entry>(kOrvHeapMain, mask, cb, ctx, worker);
    if (entry && inst->InsertRegistryEventCallbackEntry(path, entry.get()) == kOrvErrNone) {
      handle = OrvMakeReffed<OrvRegistryEventListener>(kOrvHeapMain, entry.get());
      if (!handle) {
        // Without a handle nobody could unregister the entry, so it is taken out again.
        OrvRegistryMgrInst::RemoveRegEventCallback(entry.get());
      }
    }
  }
  if (!handle) {
    ORV_LOGE("Failed to register registry event listener on path: %s", path != nullptr ? path : "(null)");
  }
  return handle;
}

OrvRegistryMgrInst::~OrvRegistryMgrInst() = default;

OrvErr OrvRegistryMgrInst::Init() {
  OrvErr err = OrvRegistryNode::Create("", &root_);
  TreeNode* tree_root = new (kOrvHeapMain) TreeNode();
  if (err != kOrvErrNone || tree_root == nullptr) {
    delete tree_root;
    ORV_LOGE("Failed to create ORV registry root node.");
    return kOrvErrNoMem;
  }
  OrvRegistryNode::SetTreeRoot(root_.get());
  {
    OrvLockGuard lock(listener_mutex_);
    listener_root_.reset(tree_root, refcount::kAdoptRef);
    err = listener_root_->path_.assign("/");
  }
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to initialize ORV registry event callback tree root node with error %d.", static_cast<int>(err));
    return err;
  }
  err = OrvAddOwnedServer(&server_, "Failed to create a ORV registry server.");
  if (err != kOrvErrNone) {
    return err;
  }
  event_type_.reset(OrvEventType::Create(kOrvHeapLowPower), refcount::kAdoptRef);
  if (!event_type_) {
    ORV_LOGE("Failed to create registry event type.");
    return kOrvErrNoMem;
  }
  err = event_type_->AddListener(&RegistryEventHandler, this, &event_listener_);
  if (err != kOrvErrNone) {
    return err;
  }
  OrvWorkMgrInst* work_mgr = OrvWorkMgr::inst_;
  if (work_mgr != nullptr) {
    err = work_mgr->GetDefaultWorker(&default_worker_);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  UpdateRegistryLoadedPrecondition();
  return kOrvErrNone;
}

void OrvRegistryMgrInst::UpdateRegistryLoadedPrecondition() {
  int loaded = 0;
  // A property that is missing or cannot be read as an int counts as not loaded, like 0.
  if (root_->GetPropValue("loaded", &loaded) != kOrvErrNone || loaded == 0) {
    return;
  }
  ORV_LOGI("Registry loaded.");
  // Posted to the default worker, where the start-up chain runs, rather than run on the thread
  // that changed the property.
  if (default_worker_) {
    OrvErr err =
        default_worker_->Enqueue([](void*) { OrvStartupMgr::SetStageMet(OrvStartupMgr::kRegistryLoaded); }, nullptr);
    if (err != kOrvErrNone) {
      // Set on this thread rather than never: becoming met allocates nothing.
      ORV_LOGW("Failed to post the Registry Loaded work item with error %d; setting it here.", static_cast<int>(err));
      OrvStartupMgr::SetStageMet(OrvStartupMgr::kRegistryLoaded);
    }
  }
}

void OrvRegistryMgrInst::Deinit() {
  if (event_type_ && event_listener_ != nullptr) {
    event_type_->RemoveListener(event_listener_);
  }
  event_listener_ = nullptr;
  default_worker_ = nullptr;
  event_type_ = nullptr;
  OrvRemoveOwnedServer(&server_);
  OrvRegistryNode::SetTreeRoot(nullptr);
  root_ = nullptr;
  // Handles still held elsewhere find their entries detached and only let them go.
  TreeNodeRef tree;
  // Declared after tree and therefore released first: the nodes and entries are destroyed outside
  // the lock.
  OrvLockGuard lock(listener_mutex_);
  for (TreeNode* n = listener_root_.get(); n != nullptr; n = NextTreeNode(n)) {
    for (EntryRef const& e : n->entries_) {
      e->owner_ = nullptr;
    }
  }
  tree = std::move(listener_root_);
}

OrvErr OrvRegistryMgrInst::GetNodePath(OrvRegistryNode const* node, OrvString* path) { return node->GetPath(path); }

OrvErr OrvRegistryMgrInst::GetNodePathUnderLock(OrvRegistryNode const* node, OrvString* path) const {
  return node->GetPathUnderLock(path);
}

OrvErr OrvRegistryMgrInst::AddNodeWithPath(char const* path, refcount::reffed_ptr<OrvRegistryNode>* out) {
  return root_->AddNodeWithPath(path, out);
}

OrvErr OrvRegistryMgrInst::AddNodeWithPath(char const* path, OrvRegistryNode* node) {
  return root_->AddNodeWithPath(path, node);
}

OrvErr OrvRegistryMgrInst::ConfigNode(char const* path, char const* (*props)[2], int count,
                                      refcount::reffed_ptr<OrvRegistryNode>* out) {
  return root_->ConfigNode(path, props, count, out);
}

OrvErr OrvRegistryMgrInst::FindNodeByPath(char const* path, refcount::reffed_ptr<OrvRegistryNode>* out) const {
  return root_->FindNodeByPath(path, out);
}

OrvErr OrvRegistryMgrInst::RegisterProdScriptCallback(ProdScriptFn fn, void* ctx) {
  OrvLockGuard lock(prod_mutex_);
  // Only fn identifies a callback: the same function with another ctx is refused, since
  // UnregisterProdScriptCallback could not tell the two apart.
  for (OrvRegistryProdScriptCallbackEntry const& e : prod_callbacks_) {
    if (e.fn == fn) {
      return kOrvErrExists;
    }
  }
  return prod_callbacks_.push_back(OrvRegistryProdScriptCallbackEntry{fn, ctx});
}

void OrvRegistryMgrInst::UnregisterProdScriptCallback(ProdScriptFn fn) {
  OrvLockGuard lock(prod_mutex_);
  for (unsigned long i = 0; i < prod_callbacks_.size(); ++i) {
    if (prod_callbacks_[i].fn == fn) {
      // The last entry fills the gap, so order is not kept: removing a from [a, b, c] leaves [c,
      // b].
      prod_callbacks_[i] = prod_callbacks_[prod_callbacks_.size() - 1];
      prod_callbacks_.pop_back();
      return;
    }
  }
}

// The callbacks run with prod_mutex_ held. UnregisterProdScriptCallback on another thread
// therefore returns only after a running round has ended, and a callback must not register or
// unregister one itself.
void OrvRegistryMgrInst::OnRegistryProdScriptReq(OrvRegistryNode* node) {
  OrvLockGuard lock(prod_mutex_);
  for (OrvRegistryProdScriptCallbackEntry const& e : prod_callbacks_) {
    OrvExitLowPowerFor(e.fn, e.ctx);
    e.fn(e.ctx, node);
  }
}

// Keeps two rules: a node's path is a string prefix of each child's path, and no sibling's path is
// a prefix of another's. With "/a/b" and "/c" under the root, adding "/a" makes a node that takes
// over "/a/b" and leaves "/c" in place; adding "/ab" afterwards puts it below "/a", because plain
// text decides.
OrvErr OrvRegistryMgrInst::InsertRegistryEventCallbackEntry(char const* path, Entry* entry) {
  OrvLockGuard lock(listener_mutex_);
  TreeNode* node = listener_root_.get();
  while (std::strcmp(node->path_.c_str(), path) != 0) {
    TreeNode* next = nullptr;
    for (TreeNodeRef const& c : node->children_) {
      // At most one child can match: of two prefixes of the same path, one would be a prefix of
      // the other.
      if (IsPrefix(c->path_.c_str(), path)) {
        next = c.get();
        break;
      }
    }
    if (next == nullptr) {
      break;
    }
    node = next;
  }
  if (std::strcmp(node->path_.c_str(), path) == 0) {
    OrvErr err = node->entries_.push_back(EntryRef(entry));
    if (err == kOrvErrNone) {
      entry->owner_ = node;
    }
    return err;
  }
  // A new tree node below `node`; it takes over the children of `node` that lie below `path`.
  // Everything that can fail is done before the tree changes.
  TreeNodeRef added = OrvMakeReffed<TreeNode>(kOrvHeapMain);
  if (!added) {
    return kOrvErrNoMem;
  }
  OrvErr err = added->path_.assign(path);
  if (err == kOrvErrNone) {
    err = added->entries_.push_back(EntryRef(entry));
  }
  for (unsigned long i = 0; i < node->children_.size() && err == kOrvErrNone; ++i) {
    if (IsPrefix(path, node->children_[i]->path_.c_str())) {
      // Copied, not moved: node still lists these children, so a failure before the check below
      // only discards added and leaves the tree as it was.
      err = added->children_.push_back(node->children_[i]);
    }
  }
  if (err == kOrvErrNone) {
    // One slot for added itself, so that the push_back at the end cannot fail.
    err = ReserveMore(&node->children_, 1);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  unsigned long kept = 0;
  for (unsigned long i = 0; i < node->children_.size(); ++i) {
    if (!IsPrefix(path, node->children_[i]->path_.c_str())) {
      node->children_[kept++] = std::move(node->children_[i]);
    }
  }
  // Shrinking never allocates, so it cannot fail.
  (void)node->children_.resize(kept);
  for (TreeNodeRef const& c : added->children_) {
    c->parent_ = added.get();
  }
  added->parent_ = node;
  entry->owner_ = added.get();
  return node->children_.push_back(std::move(added));
}

void OrvRegistryMgrInst::RemoveRegEventCallback(Entry* entry) {
  // Declared before the lock so that the last references go after it is released.
  EntryRef dropped_entry;
  TreeNodeRef dropped_node;
  OrvLockGuard lock(listener_mutex_);
  DetachUnderLock(entry, &dropped_entry, &dropped_node);
  // When this thread is inside the entry's callback, that one call is left out: with running_ at 2
  // the wait ends at 1, otherwise at 0.
  int const own = t_calling == entry ? 1 : 0;
  while (entry->running_ > own) {
    entry->call_done_.Wait(listener_mutex_);
  }
}

void OrvRegistryMgrInst::DetachUnderLock(Entry* entry, EntryRef* dropped_entry, TreeNodeRef* dropped_node) {
  TreeNode* node = entry->owner_;
  // Already detached, or the manager has shut down. There is nothing to unlink, but
  // RemoveRegEventCallback still waits for running calls.
  if (node == nullptr) {
    return;
  }
  entry->owner_ = nullptr;
  for (unsigned long i = 0; i < node->entries_.size(); ++i) {
    if (node->entries_[i].get() == entry) {
      *dropped_entry = TakeAt(&node->entries_, i);
      break;
    }
  }
  TreeNode* parent = node->parent_;
  // An emptied node hands its children to its parent. When the parent cannot grow, the node
  // stays: without entries it only routes.
  if (!node->entries_.empty() || parent == nullptr ||
      ReserveMore(&parent->children_, node->children_.size()) != kOrvErrNone) {
    return;
  }
  // With "/a/b" and "/a/c" below "/a", dropping the last entry of "/a" puts both directly under
  // "/". No sibling of "/a" is a prefix of either, so the sibling rule still holds.
  for (TreeNodeRef& c : node->children_) {
    c->parent_ = parent;
    // Cannot fail: the room was reserved above.
    (void)parent->children_.push_back(std::move(c));
  }
  node->children_.clear();
  // Unlinked last: the reference moves to dropped_node, which keeps the node alive for the write
  // below and until the lock is released.
  for (unsigned long i = 0; i < parent->children_.size(); ++i) {
    if (parent->children_[i].get() == node) {
      *dropped_node = TakeAt(&parent->children_, i);
      break;
    }
  }
  node->parent_ = nullptr;
}

void OrvRegistryMgrInst::CallListener(Entry* entry, OrvRegistryEvent* event) {
  {
    OrvLockGuard lock(listener_mutex_);
    // Check and count happen under one lock hold: either RemoveRegEventCallback sees the call in
    // running_ and waits, or this sees the null owner and does not call.
    if (entry->owner_ == nullptr) {
      return;
    }
    ++entry->running_;
  }
  // Saved because a callback that changes the registry can dispatch another event on this thread,
  // which comes through here again.
  Entry* const outer = t_calling;
  t_calling = entry;
  OrvExitLowPowerFor(entry->cb_, entry->ctx_);
  // No lock is held here, so the callback may register listeners or change the registry.
  entry->cb_(entry->ctx_, event);
  t_calling = outer;
  {
    OrvLockGuard lock(listener_mutex_);
    --entry->running_;
  }
  // The entry is still valid after the count went down, because the caller holds a reference, in
  // collected or in the ListenerCall.
  entry->call_done_.NotifyAll();
}

void OrvRegistryMgrInst::RegistryEventHandler(void* ctx, OrvEvent* event) {
  auto* inst = static_cast<OrvRegistryMgrInst*>(ctx);
  auto* ev = static_cast<OrvRegistryEvent*>(event);
  // Gives 2 for kNodeAdded, 4 for kNodeRemoved and 8 for kPropChanged.
  uint32_t const bit = 1u << ev->subtype();
  OrvVector<EntryRef, kOrvHeapMain> collected;
  {
    OrvLockGuard lock(listener_mutex_);
    TreeNode* node = inst->listener_root_.get();
    // For an event on "/a/b/c" with nodes "/", "/a" and "/a/b", all three are visited and only
    // entries with kSubtreeMask match, as no path is equal. A node with the exact path ends the
    // walk, since nodes below it lie deeper than the event.
    while (node != nullptr && IsPrefix(node->path_.c_str(), ev->path())) {
      bool const exact = std::strcmp(node->path_.c_str(), ev->path()) == 0;
      for (EntryRef const& e : node->entries_) {
        // An entry that finds no room in the collection misses this event.
        if (((e->mask_ & OrvRegistryMgr::kSubtreeMask) != 0 || exact) && (e->mask_ & bit) != 0 &&
            collected.push_back(e) != kOrvErrNone) {
          ORV_LOGE("A registry listener on %s missed an event on %s: no room to collect it.", node->path_.c_str(),
                   ev->path());
        }
      }
      if (exact) {
        break;
      }
      TreeNode* next = nullptr;
      for (TreeNodeRef const& c : node->children_) {
        if (IsPrefix(c->path_.c_str(), ev->path())) {
          next = c.get();
          break;
        }
      }
      node = next;
    }
  }
  // Outside the lock, because CallListener takes it again. Listeners nearer the root come first.
  for (EntryRef const& e : collected) {
    if (e->worker_) {
      // A call that cannot be posted is lost.
      ListenerCall call(e.get(), ev);
      OrvErr err = e->worker_->Enqueue(&InvokeListener, &call, sizeof(call));
      if (err != kOrvErrNone) {
        ORV_LOGE("Failed to post a registry listener call for an event on %s with error %u.", ev->path(), err);
      }
    } else {
      CallListener(e.get(), ev);
    }
  }
  if (ev->PropMayHaveChanged("/", "loaded")) {
    inst->UpdateRegistryLoadedPrecondition();
  }
}

void OrvRegistryMgrInst::InvokeListener(void* data) {
  auto* call = static_cast<ListenerCall*>(data);
  // A listener dropped after the call was posted is not called any more.
  CallListener(call->entry_.get(), call->event_.get());
}

OrvRegistryEvent::OrvRegistryEvent(SubType subtype, OrvRegistryNode* node) : subtype_(subtype), node_(node) {}

bool OrvRegistryEvent::InRegistry(OrvRegistryNode const* node) {
  OrvRegistryMgrInst* inst = OrvRegistryMgr::inst_;
  return inst != nullptr && node != nullptr && node->DescendsFromNode(inst->root_.get());
}

OrvErr OrvRegistryEvent::DispatchNodeEvent(SubType subtype, OrvRegistryNode* node, char const* prop) {
  OrvRegistryMgrInst* inst = OrvRegistryMgr::inst_;
  // A change to a node outside the tree, such as a subtree not yet attached, is no error: the
  // caller gets kOrvErrNone and no event is made.
  if (inst == nullptr || node == nullptr || !node->DescendsFromNode(inst->root_.get())) {
    return kOrvErrNone;
  }
  refcount::reffed_ptr<OrvRegistryEvent> event(new (kOrvHeapMain) OrvRegistryEvent(subtype, node), refcount::kAdoptRef);
  if (!event) {
    ORV_LOGE("Failed to create a ORV registry event.");
    return kOrvErrNoMem;
  }
  OrvErr err = node->GetPath(&event->path_);
  if (err == kOrvErrNone && prop != nullptr) {
    err = event->prop_.assign(prop);
  }
  if (err != kOrvErrNone) {
    return err;
  }
  // The reference held here keeps the event alive during Dispatch; calls posted to workers hold
  // their own.
  inst->event_type_->Dispatch(event.get());
  return kOrvErrNone;
}

bool OrvRegistryEvent::PropMayHaveChanged(char const* path, char const* prop) const {
  // A property change on "/a/b" answers only for that path and name. A node event at "/a" is true
  // for "/a/b" and any property, since a whole subtree may have come or gone; one at "/a/b" is
  // false for "/a".
  if (subtype_ == kPropChanged) {
    return std::strcmp(path_.c_str(), path) == 0 && std::strcmp(prop_.c_str(), prop) == 0;
  }
  return IsPrefix(path_.c_str(), path);
}

}  // namespace orv
