/*
 * Implements the nodes of the registry tree: named nodes in sibling lists, each with a list of
 * text properties that can be read back as numbers or arrays. One static mutex guards links,
 * names, properties and the tree's totals, so the methods ending in UnderLock expect the caller to
 * hold it. Changes are made under that mutex, while events are dispatched and nodes and properties
 * freed after it is released, because both can take it again. A parent's list owns one reference
 * to each child, and lookups hand out references of their own.
 */
#include "registry/orv_registry_node.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/orv_log.h"
#include "core/orv_number.h"
#include "registry/orv_registry_event.h"

namespace orv {

// One mutex serves every node, attached or detached, so a walk across parents and children needs a
// single lock.
constinit OrvMutex OrvRegistryNode::registry_mutex_;
// A plain pointer without a reference; while it is null no node counts as in the tree, and the
// limits on nodes and properties are not applied.
constinit OrvRegistryNode* OrvRegistryNode::tree_root_ = nullptr;
// Totals of the subtree at `tree_root_`, the root included. AddChild, Remove, SetProp and
// RemoveProp adjust them in the same locked section as the change itself, so they stay equal to
// what CountSubtreeUnderLock would find.
constinit unsigned long OrvRegistryNode::tree_nodes_ = 0;
constinit unsigned long OrvRegistryNode::tree_props_ = 0;

namespace {

using NodeRef = refcount::reffed_ptr<OrvRegistryNode>;

// Allocates a copy of `text` (length bytes plus a terminator) on `heap`; null when there is no
// memory.
char* CopyText(OrvHeapEnum heap, char const* text, unsigned long length) {
  char* copy = static_cast<char*>(OrvAlloc(heap, length + 1));
  if (copy != nullptr) {
    std::memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

// Both logged sizes include the terminator, so a name of exactly kNameSize characters is reported
// as kNameSize + 1 against kNameSize.
OrvErr NameTooLong(unsigned long length) {
  ORV_LOGE("Registry node name too long (%zu > %zu).", static_cast<size_t>(length + 1),
           static_cast<size_t>(OrvRegistryNode::kNameSize));
  return kOrvErrTooBig;
}

// The next component of path[0 .. end): moves *p to its start and returns its length.
unsigned long NextComponent(char const** p, char const* end) {
  // Skipping a whole run of '/' makes "//dev/cam" yield "dev" (3) and then "cam" (3). At the end
  // of the path the length is 0, which the callers' loops take as the stop sign.
  while (*p < end && **p == '/') {
    ++*p;
  }
  char const* stop = *p;
  while (stop < end && *stop != '/') {
    ++stop;
  }
  return static_cast<unsigned long>(stop - *p);
}

OrvErr ParseFailure(char const* text, char const* as) {
  ORV_LOGE("Failed to parse property value \"%s\" as %s.", text, as);
  return kOrvErrInvalidData;
}

// Reads the whole text of a property as one number with `convert(text, &end, &out_of_range)`.
// The text is read in place under the registry mutex: a typed read needs no memory, so a reader
// never takes a shortage for a missing or different value.
template <class T, class Convert>
OrvErr ReadNumber(OrvRegistryNode const* node, char const* name, char const* as, T* value, Convert convert) {
  if (name == nullptr) {
    return kOrvErrInvalidArg;
  }
  OrvLockGuard lock(OrvRegistryNode::registry_mutex_);
  OrvRegistryProp const* prop = node->FindProp(name);
  if (prop == nullptr) {
    return kOrvErrNotFound;
  }
  // A property without text reads as "", which then fails to parse because no character is
  // consumed.
  char const* t = prop->value().text() != nullptr ? prop->value().text() : "";
  char const* end = t;
  bool out_of_range = false;
  T const v = convert(t, &end, &out_of_range);
  // The number must use up the whole text: "12" is accepted, while "12abc", "12 " and "" are
  // refused. `*value` keeps its old content on every failure.
  if (end == t || *end != '\0' || out_of_range) {
    return ParseFailure(t, as);
  }
  *value = v;
  return kOrvErrNone;
}

// The typed reads of a smaller type: after the wider read (its error `err`), a value outside
// [lo, hi] is logged and refused with `code`; the output is written only on success.
template <class Wide, class Out, class Log>
OrvErr Narrow(OrvErr err, Wide v, Wide lo, Wide hi, OrvErr code, Out* out, Log log) {
  // The error of the wider read comes first, so `v` is looked at only after a successful read. As
  // an unsigned char, "300" passes the wider read, exceeds 255 and returns `code`.
  if (err != kOrvErrNone) {
    return err;
  }
  if (v < lo || v > hi) {
    log(v);
    return code;
  }
  *out = static_cast<Out>(v);
  return kOrvErrNone;
}

// Reads `count` numbers from `text` with `convert(position, &end, &value)`, which returns false
// for a text that is not a number of the element type.
template <class T, class Convert>
OrvErr ReadArray(char const* text, unsigned long count, T* values, Convert convert) {
  char const* p = text;
  // Exactly `count` numbers are wanted. With count 3, "1 2 3 4" succeeds and ignores the 4, while
  // "1 2" fails at the third element.
  for (unsigned long i = 0; i < count; ++i) {
    char const* end = p;
    T value{};
    if (!convert(p, &end, &value)) {
      // The element that failed is zeroed and those after it are left alone: "1 2 x" with count 3
      // gives 1, 2, 0 and kOrvErrInvalidData.
      values[i] = T{};
      // From here on only the log message is prepared: it shows the word that failed, without the
      // space before it.
      while (OrvIsCSpace(*p)) {
        ++p;
      }
      int length = 0;
      while (p[length] != '\0' && !OrvIsCSpace(p[length])) {
        ++length;
      }
      ORV_LOGE("Failed to parse property value string '%.*s' of '%s'.", length, p, text);
      return kOrvErrInvalidData;
    }
    values[i] = value;
    // The next read starts right after this number, so `convert` itself has to skip the white
    // space between numbers. In "1x 2" the second read starts at "x" and fails.
    p = end;
  }
  return kOrvErrNone;
}

}  // namespace

OrvRegistryPropValue::~OrvRegistryPropValue() { Clear(); }

// Null empties the value and counts as success. Otherwise the copy is made before the old text is
// freed, so a shortage of memory leaves the old value in place and `text` may even be this value's
// own text.
OrvErr OrvRegistryPropValue::Set(char const* text) {
  if (text == nullptr) {
    Clear();
    return kOrvErrNone;
  }
  unsigned long const length = std::strlen(text);
  char* copy = CopyText(GetOrvHeap(this), text, length);
  if (copy == nullptr) {
    ORV_LOGE("Failed to create ORV registry property value string of size %zu.", static_cast<size_t>(length + 1));
    return kOrvErrNoMem;
  }
  OrvFree(text_);
  text_ = copy;
  return kOrvErrNone;
}

void OrvRegistryPropValue::Clear() {
  OrvFree(text_);
  text_ = nullptr;
}

OrvRegistryProp::~OrvRegistryProp() { OrvFree(name_); }

// `name` must not be null. The node's name index finds a property by the hash of its name, so the
// name is set before the property is linked, as SetProp does, and not changed while it is in a
// list.
OrvErr OrvRegistryProp::SetName(char const* name) {
  unsigned long const length = std::strlen(name);
  char* copy = CopyText(GetOrvHeap(this), name, length);
  if (copy == nullptr) {
    ORV_LOGE("Failed to create ORV registry property name string of size %zu.", static_cast<size_t>(length + 1));
    return kOrvErrNoMem;
  }
  OrvFree(name_);
  name_ = copy;
  return kOrvErrNone;
}

OrvErr OrvRegistryNode::Create(char const* name, NodeRef* out) {
  if (name == nullptr || out == nullptr) {
    return kOrvErrInvalidArg;
  }
  return CreateNamed(name, std::strlen(name), out);
}

// `name` needs no terminator at `length`, so a component can be taken straight out of a path. The
// length must stay below kNameSize to leave room for the terminator added here.
OrvErr OrvRegistryNode::CreateNamed(char const* name, unsigned long length, NodeRef* out) {
  if (length >= kNameSize) {
    return NameTooLong(length);
  }
  OrvRegistryNode* node = new (kOrvHeapMain) OrvRegistryNode();
  if (node == nullptr) {
    ORV_LOGE("Failed to create ORV registry node.");
    return kOrvErrNoMem;
  }
  std::memcpy(node->name_, name, length);
  node->name_[length] = '\0';
  // The new node's first reference passes to `out` without being counted again.
  out->reset(node, refcount::kAdoptRef);
  return kOrvErrNone;
}

// Children are detached without events: a dying node is no longer in the tree. A child that only
// this node still references gives its own children to this loop before it goes, so freeing a
// long chain does not recurse once per level.
OrvRegistryNode::~OrvRegistryNode() {
  OrvRegistryNode* orphans = nullptr;
  {
    OrvLockGuard lock(registry_mutex_);
    for (OrvRegistryNode* c = first_child_; c != nullptr; c = c->next_sibling_) {
      c->parent_ = nullptr;
    }
    // From here the old child list, still chained by `next_sibling_`, serves as the work list and
    // carries the references the parent held.
    orphans = first_child_;
    first_child_ = nullptr;
    last_child_ = nullptr;
    child_index_.Clear();
  }
  while (orphans != nullptr) {
    OrvRegistryNode* n = orphans;
    {
      OrvLockGuard lock(registry_mutex_);
      // The next orphan is read before `n` loses its links and may be freed.
      orphans = n->next_sibling_;
      n->next_sibling_ = nullptr;
      n->prev_sibling_ = nullptr;
      // With the list's reference the only one, nobody else can reach n or take a reference.
      if (n->RefCount() == 1 && n->first_child_ != nullptr) {
        for (OrvRegistryNode* c = n->first_child_; c != nullptr; c = c->next_sibling_) {
          c->parent_ = nullptr;
        }
        // Puts the children of `n` in front of the remaining orphans. For a chain a, b, c with a
        // dying, b hands c to this list, is freed without children, and c follows in the next
        // round.
        n->last_child_->next_sibling_ = orphans;
        orphans = n->first_child_;
        n->first_child_ = nullptr;
        n->last_child_ = nullptr;
        n->child_index_.Clear();
      }
    }
    // Outside the mutex, because a node that dies here takes it in its own destructor. A node
    // still referenced elsewhere survives as the detached top of its own subtree.
    n->Release();
  }
  // Properties are taken off under the mutex and freed after it; unlike children they have no
  // reference count, so the node deletes them itself.
  OrvRegistryProp* prop = nullptr;
  {
    OrvLockGuard lock(registry_mutex_);
    prop = first_prop_;
    first_prop_ = nullptr;
    last_prop_ = nullptr;
    prop_index_.Clear();
  }
  while (prop != nullptr) {
    OrvRegistryProp* next = prop->next_;
    delete prop;
    prop = next;
  }
}

OrvErr OrvRegistryNode::SetName(char const* name) {
  if (name == nullptr) {
    return kOrvErrInvalidArg;
  }
  return SetName(name, std::strlen(name));
}

OrvErr OrvRegistryNode::SetName(char const* name, unsigned long length) {
  if (name == nullptr) {
    return kOrvErrInvalidArg;
  }
  if (length >= kNameSize) {
    return NameTooLong(length);
  }
  // Lookups of attached nodes read names under the mutex; a child of a detached node moves in
  // its parent's index.
  OrvLockGuard lock(registry_mutex_);
  // The index finds a node by the hash of its current name, so the node must leave the index under
  // the old name and return under the new one. Its place in the sibling list does not change.
  if (parent_ != nullptr) {
    parent_->child_index_.Remove(this);
  }
  std::memcpy(name_, name, length);
  name_[length] = '\0';
  if (parent_ != nullptr) {
    parent_->child_index_.Add(this, parent_->first_child_, GetOrvHeap(parent_));
  }
  return kOrvErrNone;
}

OrvErr OrvRegistryNode::AddChild(OrvRegistryNode* child) {
  if (child == nullptr) {
    return kOrvErrInvalidArg;
  }
  bool has_descendants = false;
  {
    OrvLockGuard lock(registry_mutex_);
    unsigned long nodes = 0;
    unsigned long props = 0;
    bool const in_tree = InTreeUnderLock();
    if (in_tree) {
      // The whole subtree is counted before anything is linked, so it is accepted or refused as
      // one: three nodes do not go in where there is room for two.
      child->CountSubtreeUnderLock(&nodes, &props);
      if (tree_nodes_ + nodes > kMaxTreeNodes || tree_props_ + props > kMaxTreeProps) {
        ORV_LOGE("ORV registry node \"%s\" not added: the registry would hold %lu nodes and %lu properties (at most %lu "
                 "and %lu).",
                 child->name_, tree_nodes_ + nodes, tree_props_ + props, kMaxTreeNodes, kMaxTreeProps);
        return kOrvErrFull;
      }
    }
    OrvErr err = LinkChildUnderLock(child);
    if (err != kOrvErrNone) {
      return err;
    }
    if (in_tree) {
      tree_nodes_ += nodes;
      tree_props_ += props;
    }
    // Read while the mutex is held; once it is released another thread may change the children.
    has_descendants = child->first_child_ != nullptr;
  }
  if (!OrvRegistryEvent::InRegistry(this)) {
    return kOrvErrNone;
  }
  // The node is already linked, so a failed event does not turn the result into an error; it only
  // stops the announcements that would follow.
  if (OrvRegistryEvent::DispatchNodeEvent(OrvRegistryEvent::kNodeAdded, child, nullptr) != kOrvErrNone ||
      !has_descendants) {
    return kOrvErrNone;
  }
  // The descendants are announced from a snapshot: the events read paths under the mutex.
  ChildList descendants;
  {
    OrvLockGuard lock(registry_mutex_);
    for (OrvRegistryNode* n = child->NextInSubtreeUnderLock(child); n != nullptr;
         n = n->NextInSubtreeUnderLock(child)) {
      // When the list cannot grow, the descendants gathered so far are still announced. The
      // references keep those nodes alive while their events are dispatched without the mutex.
      if (descendants.push_back(NodeRef(n)) != kOrvErrNone) {
        break;
      }
    }
  }
  // The snapshot is in tree order, so a parent is announced before its children.
  for (NodeRef const& n : descendants) {
    if (OrvRegistryEvent::DispatchNodeEvent(OrvRegistryEvent::kNodeAdded, n.get(), nullptr) != kOrvErrNone) {
      break;
    }
  }
  return kOrvErrNone;
}

OrvErr OrvRegistryNode::LinkChildUnderLock(OrvRegistryNode* child) {
  // Only a node with children can be an ancestor of this node other than itself.
  if (child->parent_ != nullptr || child == this ||
      (child->first_child_ != nullptr && DescendsFromNodeUnderLock(child))) {
    ORV_LOGE("ORV registry node \"%s\" is not a detached node that can be added here.", child->name_);
    return kOrvErrInvalidArg;
  }
  // Sibling names are unique here: a clash is refused before any link or reference is touched.
  if (child_index_.Find(first_child_, child->name_, std::strlen(child->name_)) != nullptr) {
    ORV_LOGE("ORV registry node \"%s\" already exists.", child->name_);
    return kOrvErrExists;
  }
  // This reference belongs to the child list; Remove or the parent's destructor gives it back.
  child->AddRef();
  child->parent_ = this;
  child->prev_sibling_ = last_child_;
  if (last_child_ != nullptr) {
    last_child_->next_sibling_ = child;
  } else {
    first_child_ = child;
  }
  last_child_ = child;
  // Only after the child is linked, because the index may rebuild its table by walking the list
  // and expects to meet the new child there.
  child_index_.Add(child, first_child_, GetOrvHeap(this));
  return kOrvErrNone;
}

// The event goes out first, while the node still has its parent and its full path can be read. A
// failed event is logged and the removal goes on.
void OrvRegistryNode::Remove() {
  OrvErr err = OrvRegistryEvent::DispatchNodeEvent(OrvRegistryEvent::kNodeRemoved, this, nullptr);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to announce the removal of an ORV registry node with error %u.", err);
  }
  bool had_parent = false;
  {
    OrvLockGuard lock(registry_mutex_);
    // Whether there was a parent decides if a list reference exists to give back, so removing a
    // detached node, or removing one twice, releases nothing.
    had_parent = parent_ != nullptr;
    // The totals must be adjusted before the unlink, since membership of the tree is found by
    // following `parent_`.
    if (had_parent && InTreeUnderLock()) {
      unsigned long nodes = 0;
      unsigned long props = 0;
      CountSubtreeUnderLock(&nodes, &props);
      tree_nodes_ -= nodes;
      tree_props_ -= props;
    }
    UnlinkUnderLock();
  }
  if (had_parent) {
    // Outside the mutex, because the destructor takes it. Unless the caller holds a reference, the
    // node may be gone after this line.
    Release();
  }
}

// Leaves the list's reference and the tree totals to the caller. On a node without a parent it
// only resets the links.
void OrvRegistryNode::UnlinkUnderLock() {
  if (parent_ != nullptr) {
    parent_->child_index_.Remove(this);
    if (prev_sibling_ != nullptr) {
      prev_sibling_->next_sibling_ = next_sibling_;
    } else {
      parent_->first_child_ = next_sibling_;
    }
    if (next_sibling_ != nullptr) {
      next_sibling_->prev_sibling_ = prev_sibling_;
    } else {
      parent_->last_child_ = prev_sibling_;
    }
  }
  parent_ = nullptr;
  next_sibling_ = nullptr;
  prev_sibling_ = nullptr;
}

OrvErr OrvRegistryNode::FindChild(char const* name, NodeRef* out) const {
  if (name == nullptr) {
    return kOrvErrInvalidArg;
  }
  return FindChild(name, std::strlen(name), out);
}

OrvErr OrvRegistryNode::FindChild(char const* name, unsigned long length, NodeRef* out) const {
  if (name == nullptr || out == nullptr) {
    return kOrvErrInvalidArg;
  }
  // No stored name can be this long, so the answer is known without the lock. AddNodeWithPath then
  // tries to create the node and gets kOrvErrTooBig from CreateNamed.
  if (length >= kNameSize) {
    return kOrvErrNotFound;
  }
  NodeRef found;
  {
    OrvLockGuard lock(registry_mutex_);
    // The reference is taken under the mutex; otherwise another thread could remove and free the
    // child between the lookup and its use.
    found.reset(child_index_.Find(first_child_, name, length));
  }
  if (!found) {
    return kOrvErrNotFound;
  }
  // The old reference goes outside the mutex: its node may die and take the mutex.
  *out = std::move(found);
  return kOrvErrNone;
}

// Moves `*path` to the start of the next name but not past it, so the caller adds `*length` before
// asking again. "//dev/cam" gives "dev/cam" with length 3; the end of the text gives length 0.
void OrvRegistryNode::GetNextNodeNameInPath(char const** path, unsigned long* length) {
  char const* p = *path;
  while (*p == '/') {
    ++p;
  }
  unsigned long n = 0;
  while (p[n] != '\0' && p[n] != '/') {
    ++n;
  }
  *path = p;
  *length = n;
}

// The path is taken from this node, with or without a leading '/'; "" and "/" give the node
// itself. The mutex is taken anew for each component, and the reference in `node` keeps the
// current one alive in between. `*out` is written only on success.
OrvErr OrvRegistryNode::FindNodeByPath(char const* path, NodeRef* out) const {
  if (path == nullptr || out == nullptr) {
    return kOrvErrInvalidArg;
  }
  NodeRef node(const_cast<OrvRegistryNode*>(this));
  char const* p = path;
  unsigned long length = 0;
  for (GetNextNodeNameInPath(&p, &length); length != 0; GetNextNodeNameInPath(&p, &length)) {
    NodeRef next;
    OrvErr err = node->FindChild(p, length, &next);
    if (err != kOrvErrNone) {
      return err;
    }
    node = std::move(next);
    p += length;
  }
  *out = std::move(node);
  return kOrvErrNone;
}

OrvErr OrvRegistryNode::AddNodeWithPath(char const* path, NodeRef* out) {
  if (path == nullptr || out == nullptr) {
    return kOrvErrInvalidArg;
  }
  return AddNodeWithPath(path, std::strlen(path), out);
}

// For "/dev/cam/left" where only "dev" exists, `node` ends at dev, `head` is cam and `tail` is
// left. The new chain is built detached and attached by one AddChild, so a failure on the way
// leaves the tree as it was and the chain is freed with its references.
OrvErr OrvRegistryNode::AddNodeWithPath(char const* path, unsigned long length, NodeRef* out) {
  char const* const end = path + length;
  NodeRef node(this);  // the last existing node on the path: where a new chain is attached
  NodeRef head;        // the first new node, still detached
  NodeRef tail;        // the last new node
  char const* p = path;
  for (unsigned long n = NextComponent(&p, end); n != 0; p += n, n = NextComponent(&p, end)) {
    // Once one component is missing, everything below it must be new, so no further lookups are
    // made.
    if (!head) {
      NodeRef next;
      OrvErr err = node->FindChild(p, n, &next);
      if (err == kOrvErrNone) {
        node = std::move(next);
        continue;
      }
    }
    NodeRef created;
    OrvErr err = CreateNamed(p, n, &created);
    if (err != kOrvErrNone) {
      return err;
    }
    if (!head) {
      head = created;
    } else {
      // A fresh chain that nobody else can see: the link cannot clash and announces nothing.
      OrvLockGuard lock(registry_mutex_);
      (void)tail->LinkChildUnderLock(created.get());
    }
    tail = std::move(created);
  }
  if (!head) {
    *out = std::move(node);
    return kOrvErrNone;
  }
  // Checks the limits for the whole chain and announces its nodes from the top down. If another
  // thread has added a child of that name since the lookup, this returns kOrvErrExists.
  OrvErr err = node->AddChild(head.get());
  if (err != kOrvErrNone) {
    return err;
  }
  *out = std::move(tail);
  return kOrvErrNone;
}

OrvErr OrvRegistryNode::AddNodeWithPath(char const* path, OrvRegistryNode* node) {
  if (path == nullptr || node == nullptr) {
    return kOrvErrInvalidArg;
  }
  // Parent and name come from the same component walk as lookups, so trailing and repeated '/'
  // never make an empty name.
  char const* const end = path + std::strlen(path);
  char const* name = nullptr;
  unsigned long name_length = 0;
  char const* p = path;
  // The last component becomes the node's name and what precedes it the parent's path: "/dev/cam/"
  // gives the name "cam" and the parent path "/dev/".
  for (unsigned long n = NextComponent(&p, end); n != 0; p += n, n = NextComponent(&p, end)) {
    name = p;
    name_length = n;
  }
  if (name == nullptr) {
    ORV_LOGE("Registry node path \"%s\" names no node to add.", path);
    return kOrvErrInvalidArg;
  }
  // Checked before the parents are created, so a name that is too long leaves no new nodes behind.
  if (name_length >= kNameSize) {
    return NameTooLong(name_length);
  }
  NodeRef parent;
  // Creates missing parents; they stay in place if a later step fails.
  OrvErr err = AddNodeWithPath(path, static_cast<unsigned long>(name - path), &parent);
  if (err != kOrvErrNone) {
    return err;
  }
  err = node->SetName(name, name_length);
  if (err != kOrvErrNone) {
    return err;
  }
  return parent->AddChild(node);
}

// Each property is set with its own change event. The first error ends the loop, and the node and
// the properties set before it remain. `out` may be null and is written only on success.
OrvErr OrvRegistryNode::ConfigNode(char const* path, char const* (*props)[2], int count, NodeRef* out) {
  NodeRef node;
  OrvErr err = AddNodeWithPath(path, &node);
  if (err != kOrvErrNone) {
    return err;
  }
  for (int i = 0; i < count; ++i) {
    err = node->SetProp(props[i][0], props[i][1], true);
    if (err != kOrvErrNone) {
      return err;
    }
  }
  if (out != nullptr) {
    *out = std::move(node);
  }
  return kOrvErrNone;
}

// Gives the next node in depth-first order, parents first, without a stack. For a with children b
// and c, and d below b, the order is a, b, d, c. The climb stops at `top`, so its siblings are not
// visited.
OrvRegistryNode* OrvRegistryNode::NextInSubtreeUnderLock(OrvRegistryNode const* top) const {
  if (first_child_ != nullptr) {
    return first_child_;
  }
  for (OrvRegistryNode const* n = this; n != top && n != nullptr; n = n->parent_) {
    if (n->next_sibling_ != nullptr) {
      return n->next_sibling_;
    }
  }
  return nullptr;
}

// `fn` runs with the registry mutex held, and returning false ends the walk. The walk continues
// from the links of the node just visited, so `fn` must not unlink it.
void OrvRegistryNode::Traverse(TraverseFn fn, void* ctx) {
  OrvLockGuard lock(registry_mutex_);
  for (OrvRegistryNode* n = this; n != nullptr; n = n->NextInSubtreeUnderLock(this)) {
    if (!fn(n, ctx)) {
      return;
    }
  }
}

OrvErr OrvRegistryNode::GetChildList(ChildList* children) {
  if (children == nullptr) {
    return kOrvErrInvalidArg;
  }
  // Old references go before the mutex is taken: their nodes may die and take it.
  children->clear();
  OrvLockGuard lock(registry_mutex_);
  // Counting and filling happen under one hold of the mutex, so the list cannot change between the
  // two passes.
  unsigned long count = 0;
  for (OrvRegistryNode const* c = first_child_; c != nullptr; c = c->next_sibling_) {
    ++count;
  }
  OrvErr err = children->resize(count);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to set child list size to %d with error %d.", static_cast<int>(count), static_cast<int>(err));
    return err;
  }
  unsigned long i = 0;
  for (OrvRegistryNode* c = first_child_; c != nullptr; c = c->next_sibling_) {
    (*children)[i++].reset(c);
  }
  return kOrvErrNone;
}

bool OrvRegistryNode::DescendsFromNode(OrvRegistryNode const* node) const {
  OrvLockGuard lock(registry_mutex_);
  return DescendsFromNodeUnderLock(node);
}

// A node counts as descending from itself. InTreeUnderLock relies on this for the root, and
// LinkChildUnderLock uses the walk to keep cycles out.
bool OrvRegistryNode::DescendsFromNodeUnderLock(OrvRegistryNode const* node) const {
  for (OrvRegistryNode const* n = this; n != nullptr; n = n->parent_) {
    if (n == node) {
      return true;
    }
  }
  return false;
}

bool OrvRegistryNode::InTreeUnderLock() const { return tree_root_ != nullptr && DescendsFromNodeUnderLock(tree_root_); }

// Counts this node as well as those below it. The property index keeps its count even when it has
// no table, so no property list is walked.
void OrvRegistryNode::CountSubtreeUnderLock(unsigned long* nodes, unsigned long* props) const {
  *nodes = 0;
  *props = 0;
  for (OrvRegistryNode const* n = this; n != nullptr; n = n->NextInSubtreeUnderLock(this)) {
    ++*nodes;
    *props += n->prop_index_.count();
  }
}

// Recounts from scratch, so a subtree built before it becomes the registry's tree is included.
// Null ends the counting; the caller keeps the root alive while it is set.
void OrvRegistryNode::SetTreeRoot(OrvRegistryNode* root) {
  OrvLockGuard lock(registry_mutex_);
  tree_root_ = root;
  tree_nodes_ = 0;
  tree_props_ = 0;
  if (root != nullptr) {
    root->CountSubtreeUnderLock(&tree_nodes_, &tree_props_);
  }
}

unsigned long OrvRegistryNode::TreeNodeCount() {
  OrvLockGuard lock(registry_mutex_);
  return tree_nodes_;
}

unsigned long OrvRegistryNode::TreePropCount() {
  OrvLockGuard lock(registry_mutex_);
  return tree_props_;
}

OrvErr OrvRegistryNode::GetPath(OrvString* path) const {
  OrvLockGuard lock(registry_mutex_);
  return GetPathUnderLock(path);
}

OrvErr OrvRegistryNode::GetPathUnderLock(OrvString* path) const {
  if (path == nullptr) {
    return kOrvErrInvalidArg;
  }
  // The topmost name, then "/" and the name of each node below it.
  unsigned long length = 0;
  for (OrvRegistryNode const* n = this; n != nullptr; n = n->parent_) {
    // For "cam" below "dev" below a root with an empty name, this adds 4, 4 and 0, which makes the
    // 8 characters of "/dev/cam".
    length += std::strlen(n->name_) + (n->parent_ != nullptr ? 1 : 0);
  }
  // A single node with an empty name would give an empty path, so it is written as "/".
  if (length == 0) {
    return path->assign("/");
  }
  char small[128];
  char* text = small;
  // Paths of up to 127 characters use the stack buffer; from 128 on the text is allocated.
  if (length >= sizeof(small)) {
    text = static_cast<char*>(OrvAlloc(kOrvHeapMain, length + 1));
    if (text == nullptr) {
      ORV_LOGE("Failed to create node path string of size %zu.", static_cast<size_t>(length + 1));
      return kOrvErrNoMem;
    }
  }
  // Filled from the end, because the walk goes from the node up to the root: "cam" lands at offset
  // 5, '/' at 4, "dev" at 1 and '/' at 0.
  char* p = text + length;
  for (OrvRegistryNode const* n = this; n != nullptr; n = n->parent_) {
    unsigned long const n_length = std::strlen(n->name_);
    p -= n_length;
    std::memcpy(p, n->name_, n_length);
    if (n->parent_ != nullptr) {
      *--p = '/';
    }
  }
  OrvErr err = path->assign(text, length);
  if (text != small) {
    OrvFree(text);
  }
  return err;
}

OrvErr OrvRegistryNode::SetProp(char const* name, char const* value, bool notify) {
  if (name == nullptr || value == nullptr) {
    return kOrvErrInvalidArg;
  }
  // The property is built completely before the mutex is taken, so a shortage of memory leaves the
  // old value untouched.
  OrvRegistryProp* prop = new (GetOrvHeap(this)) OrvRegistryProp();
  if (prop == nullptr) {
    ORV_LOGE("Failed to create ORV registry property.");
    return kOrvErrNoMem;
  }
  OrvErr err = prop->SetName(name);
  if (err == kOrvErrNone) {
    err = prop->value_.Set(value);
  }
  if (err != kOrvErrNone) {
    delete prop;
    return err;
  }
  OrvRegistryProp* old = nullptr;
  bool prop_full = false;
  {
    OrvLockGuard lock(registry_mutex_);
    old = FindProp(name);
    if (old != nullptr) {
      // A replaced property leaves the list and the new one joins at the tail, so setting a value
      // again moves it to the end. The total stays the same, which is why a replacement still
      // works when the registry is full.
      UnlinkPropUnderLock(old);
    } else if (InTreeUnderLock()) {
      if (tree_props_ >= kMaxTreeProps) {
        ORV_LOGE("ORV registry property \"%s\" not set: the registry holds %lu properties, the most it may hold.", name,
                 tree_props_);
        prop_full = true;
      } else {
        ++tree_props_;
      }
    }
    if (!prop_full) {
      prop->LinkAtTail(&first_prop_, &last_prop_);
      prop_index_.Add(prop, first_prop_, GetOrvHeap(this));
    }
  }
  if (prop_full) {
    delete prop;
    return kOrvErrFull;
  }
  // `old` is null for a new name, and deleting null does nothing.
  delete old;
  if (!notify) {
    return kOrvErrNone;
  }
  // A notice that cannot be sent leaves the new value set: it is the configuration asked for.
  return OrvRegistryEvent::DispatchNodeEvent(OrvRegistryEvent::kPropChanged, this, name);
}

OrvErr OrvRegistryNode::SetProp(char const* name, int value, bool notify) {
  char text[32];
  std::snprintf(text, sizeof(text), "%d", value);
  return SetProp(name, text, notify);
}

void OrvRegistryNode::RemoveProp(char const* name) {
  if (name == nullptr) {
    return;
  }
  OrvRegistryProp* prop = nullptr;
  {
    OrvLockGuard lock(registry_mutex_);
    prop = FindProp(name);
    if (prop == nullptr) {
      return;
    }
    RemoveProp(prop);
  }
  delete prop;
  // A removal is announced as a property change, after the property is gone, so a listener that
  // reads it gets kOrvErrNotFound unless it has been set again.
  OrvErr err = OrvRegistryEvent::DispatchNodeEvent(OrvRegistryEvent::kPropChanged, this, name);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to announce the removal of ORV registry property \"%s\" with error %u.", name, err);
  }
}

// Called with the registry mutex held. It only unlinks: the caller then owns the property and
// deletes it. The `linked()` test keeps a second call from lowering the total twice.
void OrvRegistryNode::RemoveProp(OrvRegistryProp* prop) {
  if (prop == nullptr || !prop->linked()) {
    return;
  }
  if (InTreeUnderLock()) {
    --tree_props_;
  }
  UnlinkPropUnderLock(prop);
}

// Does not touch the tree total, which lets SetProp swap a property without counting. The index
// needs just the name, so it can be updated after the unlink.
void OrvRegistryNode::UnlinkPropUnderLock(OrvRegistryProp* prop) {
  prop->Unlink(&first_prop_, &last_prop_);
  prop_index_.Remove(prop);
}

// Needs the registry mutex, and the returned pointer is good only while it is held, since SetProp
// and RemoveProp delete properties.
OrvRegistryProp* OrvRegistryNode::FindProp(char const* name) const {
  return prop_index_.Find(first_prop_, name, std::strlen(name));
}

OrvErr OrvRegistryNode::GetPropValue(char const* name, OrvRegistryPropValue* value) const {
  if (name == nullptr || value == nullptr) {
    return kOrvErrInvalidArg;
  }
  OrvLockGuard lock(registry_mutex_);
  OrvRegistryProp const* prop = FindProp(name);
  if (prop == nullptr) {
    value->Clear();
    return kOrvErrNotFound;
  }
  // The text is copied under the mutex, so the caller's value stays valid when the property is
  // replaced later.
  return value->Set(prop->value_.text());
}

OrvErr OrvRegistryNode::GetPropValue(char const* name, long* value) const {
  return ReadNumber(this, name, "long", value, &OrvStrToL);
}

OrvErr OrvRegistryNode::GetPropValue(char const* name, unsigned long* value) const {
  return ReadNumber(this, name, "unsigned long", value, [](char const* text, char const** end, bool* out_of_range) {
    // strtoul would read "-1" as its largest value: negatives are refused.
    bool const negative = OrvStrToL(text, end, out_of_range) < 0;
    unsigned long const v = OrvStrToUL(text, end, out_of_range);
    *out_of_range = *out_of_range || negative;
    return v;
  });
}

OrvErr OrvRegistryNode::GetPropValue(char const* name, int* value) const {
  long v = 0;
  OrvErr const err = GetPropValue(name, &v);
  // A value that does not fit an int is kOrvErrInvalidData here, whereas the char and short reads
  // report their own limits as kOrvErrTooBig.
  return Narrow(err, v, long{INT_MIN}, long{INT_MAX}, kOrvErrInvalidData, value,
                [](long x) { ORV_LOGE("Property value %ld too big or too small for integer.", x); });
}

OrvErr OrvRegistryNode::GetPropValue(char const* name, unsigned int* value) const {
  unsigned long v = 0;
  OrvErr const err = GetPropValue(name, &v);
  return Narrow(err, v, 0UL, static_cast<unsigned long>(UINT_MAX), kOrvErrInvalidData, value,
                [](unsigned long x) { ORV_LOGE("Property value %lu too big for unsigned integer.", x); });
}

OrvErr OrvRegistryNode::GetPropValue(char const* name, unsigned char* value) const {
  unsigned int v = 0;
  OrvErr const err = GetPropValue(name, &v);
  return Narrow(err, v, 0U, static_cast<unsigned int>(UCHAR_MAX), kOrvErrTooBig, value,
                [](unsigned int x) { ORV_LOGE("Property value %u too big for uint8_t.", x); });
}

OrvErr OrvRegistryNode::GetPropValue(char const* name, short* value) const {
  int v = 0;
  OrvErr const err = GetPropValue(name, &v);
  // Two limits apply in turn: "70000" fits an int and is refused here with kOrvErrTooBig, while
  // "3000000000" already fails the int read with kOrvErrInvalidData.
  return Narrow(err, v, int{SHRT_MIN}, int{SHRT_MAX}, kOrvErrTooBig, value, [](int x) {
    ORV_LOGE("Property value %u too big or too small for int16_t.", static_cast<unsigned int>(x));
  });
}

OrvErr OrvRegistryNode::GetPropValue(char const* name, unsigned short* value) const {
  unsigned int v = 0;
  OrvErr const err = GetPropValue(name, &v);
  return Narrow(err, v, 0U, static_cast<unsigned int>(USHRT_MAX), kOrvErrTooBig, value,
                [](unsigned int x) { ORV_LOGE("Property value %u too big for uint16_t.", x); });
}

OrvErr OrvRegistryNode::GetPropValue(char const* name, float* value) const {
  return ReadNumber(this, name, "a float", value, &OrvStrToF);
}

OrvErr OrvRegistryNode::GetPropArray(char const* name, unsigned long count, int* values) const {
  OrvRegistryPropValue text;
  OrvErr err = GetPropValue(name, &text);
  // A count of 0 only tests that the property exists and can be copied; `values` is not touched.
  if (err != kOrvErrNone || count == 0) {
    return err;
  }
  // Parsing works on the private copy, so the mutex is not held for a long array. Unlike the
  // single number reads, this needs memory and can return kOrvErrNoMem.
  return ReadArray(text.text(), count, values, [](char const* p, char const** end, int* v) {
    bool out_of_range = false;
    long const x = OrvStrToL(p, end, &out_of_range);
    *v = static_cast<int>(x);
    // The cast value may be wrong for a number outside int, but ReadArray drops it when this
    // returns false.
    return *end != p && !out_of_range && x >= INT_MIN && x <= INT_MAX;
  });
}

OrvErr OrvRegistryNode::GetPropArray(char const* name, unsigned long count, float* values) const {
  OrvRegistryPropValue text;
  OrvErr err = GetPropValue(name, &text);
  if (err != kOrvErrNone || count == 0) {
    return err;
  }
  return ReadArray(text.text(), count, values, [](char const* p, char const** end, float* v) {
    bool out_of_range = false;
    *v = OrvStrToF(p, end, &out_of_range);
    return *end != p && !out_of_range;
  });
}

OrvErr OrvRegistryNode::GetPropList(StringList* names, StringList* values) {
  OrvLockGuard lock(registry_mutex_);
  return GetPropListUnderLock(names, values);
}

// Fills two parallel lists in list order, so names[i] belongs to values[i]. The caller holds the
// mutex through both passes, which keeps the count valid.
OrvErr OrvRegistryNode::GetPropListUnderLock(StringList* names, StringList* values) {
  if (names == nullptr || values == nullptr) {
    return kOrvErrInvalidArg;
  }
  unsigned long count = 0;
  for (OrvRegistryProp const* p = first_prop_; p != nullptr; p = p->next_) {
    ++count;
  }
  OrvErr err = names->resize(count);
  if (err != kOrvErrNone) {
    ORV_LOGE("Failed to set property name list size to %d with error %d.", static_cast<int>(count),
             static_cast<int>(err));
  } else {
    err = values->resize(count);
    if (err != kOrvErrNone) {
      ORV_LOGE("Failed to set property value list size to %d with error %d.", static_cast<int>(count),
               static_cast<int>(err));
    }
  }
  unsigned long i = 0;
  for (OrvRegistryProp const* p = first_prop_; p != nullptr && err == kOrvErrNone; p = p->next_) {
    err = (*names)[i].assign(p->name_);
    if (err == kOrvErrNone) {
      err = (*values)[i].assign(p->value_.text() != nullptr ? p->value_.text() : "");
    }
    ++i;
  }
  if (err != kOrvErrNone) {
    // After a failed resize or copy both lists are emptied, so the caller does not see names
    // without their values.
    names->clear();
    values->clear();
  }
  return err;
}

}  // namespace orv
