// The configuration tree: reference-counted nodes with named text properties. Values are stored
// as text and parsed on every typed read. One process-wide mutex guards every node's links, name
// and property list; it is never held while a change event is dispatched.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_list_links.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_string.h"
#include "core/orv_thread_annotations.h"
#include "core/orv_vector.h"
#include "registry/orv_registry_name_index.h"

namespace orv {

class OrvRegistryNode;

// Holder of one heap string, or of nothing.
// Not locked: the registry mutex guards the values of nodes in the tree; a copy belongs to
// one thread.
class OrvRegistryPropValue : public OrvBase {
 public:
  OrvRegistryPropValue() = default;
  OrvRegistryPropValue(const OrvRegistryPropValue&) = delete;
  OrvRegistryPropValue& operator=(const OrvRegistryPropValue&) = delete;
  virtual ~OrvRegistryPropValue();

  // Copies `text` onto the holder's heap (null empties it). On failure the old text stays.
  OrvErr Set(char const* text);
  void Clear();
  // The text, or null when there is none.
  char const* text() const { return text_; }

 private:
  char* text_ = nullptr;
};

// One property of a node: a name and a value, linked in the node's list.
// Not locked: the registry mutex guards the properties of nodes in the tree.
class OrvRegistryProp : public OrvBase, private OrvListLinks<OrvRegistryProp> {
 public:
  OrvRegistryProp() = default;
  OrvRegistryProp(const OrvRegistryProp&) = delete;
  OrvRegistryProp& operator=(const OrvRegistryProp&) = delete;
  virtual ~OrvRegistryProp();

  OrvErr SetName(char const* name);
  char const* name() const { return name_; }
  OrvRegistryPropValue& value() { return value_; }
  OrvRegistryPropValue const& value() const { return value_; }

 private:
  friend class OrvRegistryNode;
  friend class OrvListLinks<OrvRegistryProp>;

  char* name_ = nullptr;
  OrvRegistryPropValue value_;
};

// Any thread; SetName only on a node that is not in the tree yet.
class OrvRegistryNode : public OrvRefCounted {
 public:
  // The registry mutex. It lives as long as the process, so nodes a caller still holds stay safe
  // to use before the registry manager starts and after it stops. Never held while a change
  // event is dispatched, nor while a node reference is dropped (a dying node takes it).
  static constinit OrvMutex registry_mutex_;

  // Longest name plus its terminator.
  static constexpr unsigned long kNameSize = 32;

  // The most nodes (the root included) and properties the registry tree holds: peers add both
  // request after request, so the tree refuses more (kOrvErrFull) rather than growing without end.
  // Nodes and properties outside the tree (a detached subtree, a script parsed on its own) do not
  // count until they are attached.
  static constexpr unsigned long kMaxTreeNodes = 65536;
  static constexpr unsigned long kMaxTreeProps = 262144;

  // Makes `root` the root of the registry tree (null: none), counting what it holds already. For
  // the registry manager, when it starts and stops.
  static void SetTreeRoot(OrvRegistryNode* root) ORV_EXCLUDES(registry_mutex_);
  // How many nodes and properties the registry tree holds.
  static unsigned long TreeNodeCount() ORV_EXCLUDES(registry_mutex_);
  static unsigned long TreePropCount() ORV_EXCLUDES(registry_mutex_);

  using TraverseFn = bool (*)(OrvRegistryNode* node, void* ctx);
  using ChildList = OrvVector<refcount::reffed_ptr<OrvRegistryNode>, kOrvHeapMain>;
  using StringList = OrvVector<OrvString, kOrvHeapMain>;

  // A new detached node; the reference replaces whatever `out` held.
  static OrvErr Create(char const* name, refcount::reffed_ptr<OrvRegistryNode>* out);

  ~OrvRegistryNode() override;

  // Copy a name (or its first `length` characters) into the node. Take no lock: for nodes that
  // are not yet in the tree.
  OrvErr SetName(char const* name);
  OrvErr SetName(char const* name, unsigned long length);

  // Links a detached node as the last child and announces it, and each of its descendants, with a
  // node-added event when this node is in the tree. kOrvErrExists when the name is taken;
  // kOrvErrInvalidArg when `child` is not detached or would become its own ancestor; kOrvErrFull
  // when the registry tree would hold more than kMaxTreeNodes nodes or kMaxTreeProps properties.
  OrvErr AddChild(OrvRegistryNode* child) ORV_EXCLUDES(registry_mutex_);
  // Announces the removal (while the node still has its path), then detaches it.
  void Remove() ORV_EXCLUDES(registry_mutex_);

  OrvErr FindChild(char const* name, refcount::reffed_ptr<OrvRegistryNode>* out) const ORV_EXCLUDES(registry_mutex_);
  OrvErr FindChild(char const* name, unsigned long length, refcount::reffed_ptr<OrvRegistryNode>* out) const
      ORV_EXCLUDES(registry_mutex_);

  // Moves *path past any '/' to the next component and stores its length (0 at the end).
  static void GetNextNodeNameInPath(char const** path, unsigned long* length);

  // Path operations below this node. Components are separated by one or more '/'; leading,
  // repeated and trailing '/' are ignored, so "", "/" and "///" name this node itself.
  OrvErr FindNodeByPath(char const* path, refcount::reffed_ptr<OrvRegistryNode>* out) const
      ORV_EXCLUDES(registry_mutex_);
  // The node at `path`, creating every missing node; the new nodes are attached with one
  // AddChild at the end, so the tree is unchanged on failure.
  OrvErr AddNodeWithPath(char const* path, refcount::reffed_ptr<OrvRegistryNode>* out) ORV_EXCLUDES(registry_mutex_);
  // Attaches the detached `node` at `path`: the last component is its name, the components before
  // it its parent's path (created when missing). kOrvErrInvalidArg for a path without any
  // component.
  OrvErr AddNodeWithPath(char const* path, OrvRegistryNode* node) ORV_EXCLUDES(registry_mutex_);
  // AddNodeWithPath, then SetProp(props[i][0], props[i][1], true) in order. `out` may be null.
  OrvErr ConfigNode(char const* path, char const* (*props)[2], int count, refcount::reffed_ptr<OrvRegistryNode>* out)
      ORV_EXCLUDES(registry_mutex_);

  // Calls fn for this node and every descendant in pre-order until fn returns false. The registry
  // mutex is held throughout: fn may only use the ...UnderLock operations.
  void Traverse(TraverseFn fn, void* ctx) ORV_EXCLUDES(registry_mutex_);
  OrvErr GetChildList(ChildList* children) ORV_EXCLUDES(registry_mutex_);
  // True when this node is `node` or `node` is one of its ancestors.
  bool DescendsFromNode(OrvRegistryNode const* node) const ORV_EXCLUDES(registry_mutex_);

  // The path: "/" for a root (a node without parent and with an empty name), "/a/b" below one,
  // and the names from the topmost ancestor ("x/y") for a detached subtree.
  OrvErr GetPath(OrvString* path) const ORV_EXCLUDES(registry_mutex_);
  OrvErr GetPathUnderLock(OrvString* path) const ORV_REQUIRES(registry_mutex_);

  // Sets a property's text; a property that is set again moves to the end of the list. With
  // `notify`, a property-changed event follows when the node is in the tree; when it cannot be
  // dispatched the new value stays set and the dispatch's error is returned. A new name on a node
  // of the registry tree that holds kMaxTreeProps properties already: kOrvErrFull.
  OrvErr SetProp(char const* name, char const* value, bool notify) ORV_EXCLUDES(registry_mutex_);
  OrvErr SetProp(char const* name, int value, bool notify) ORV_EXCLUDES(registry_mutex_);
  // Removes and deletes the property, then announces the change; nothing for an absent name.
  void RemoveProp(char const* name) ORV_EXCLUDES(registry_mutex_);
  // Unlinks a linked property without deleting it.
  void RemoveProp(OrvRegistryProp* prop) ORV_REQUIRES(registry_mutex_);
  OrvRegistryProp* FindProp(char const* name) const ORV_REQUIRES(registry_mutex_);

  // Copies the text of the property: kOrvErrNone, kOrvErrNoMem, or kOrvErrNotFound (and `value`
  // cleared) when it is missing.
  OrvErr GetPropValue(char const* name, OrvRegistryPropValue* value) const ORV_EXCLUDES(registry_mutex_);
  // Typed reads: the whole text must be one number (leading blanks allowed, nothing after it). They
  // read the text in place and allocate nothing. kOrvErrNotFound missing, kOrvErrInvalidData not a
  // number or outside the range of long / unsigned long / int / unsigned int, kOrvErrTooBig outside
  // the range of a smaller type. The output is written only on success.
  OrvErr GetPropValue(char const* name, long* value) const;
  OrvErr GetPropValue(char const* name, unsigned long* value) const;
  OrvErr GetPropValue(char const* name, int* value) const;
  OrvErr GetPropValue(char const* name, unsigned int* value) const;
  OrvErr GetPropValue(char const* name, unsigned char* value) const;
  OrvErr GetPropValue(char const* name, short* value) const;
  OrvErr GetPropValue(char const* name, unsigned short* value) const;
  OrvErr GetPropValue(char const* name, float* value) const;
  // Reads `count` white-space-separated numbers; text after the last is ignored. An element that is
  // not a number, or (int form) not an int, is stored as 0 and gives kOrvErrInvalidData; the
  // elements before it stay stored.
  OrvErr GetPropArray(char const* name, unsigned long count, int* values) const;
  OrvErr GetPropArray(char const* name, unsigned long count, float* values) const;

  // Copies of every name and text in list order; both lists are emptied on failure.
  OrvErr GetPropList(StringList* names, StringList* values) ORV_EXCLUDES(registry_mutex_);
  OrvErr GetPropListUnderLock(StringList* names, StringList* values) ORV_REQUIRES(registry_mutex_);

  // The name; stable only while the registry mutex is held or the node is not in the tree.
  char const* name() const ORV_NO_THREAD_SAFETY_ANALYSIS { return name_; }

 private:
  OrvRegistryNode() = default;

  static OrvErr CreateNamed(char const* name, unsigned long length, refcount::reffed_ptr<OrvRegistryNode>* out);
  // Walks `length` bytes of `path`, creating what is missing (see AddNodeWithPath).
  OrvErr AddNodeWithPath(char const* path, unsigned long length, refcount::reffed_ptr<OrvRegistryNode>* out)
      ORV_EXCLUDES(registry_mutex_);
  // Links a detached node as the last child: kOrvErrExists for a name in use, kOrvErrInvalidArg for
  // a node that is not detached or is an ancestor of this one.
  OrvErr LinkChildUnderLock(OrvRegistryNode* child) ORV_REQUIRES(registry_mutex_);
  // Clears the parent and sibling links; the caller drops the parent's reference afterwards.
  void UnlinkUnderLock() ORV_REQUIRES(registry_mutex_);
  bool DescendsFromNodeUnderLock(OrvRegistryNode const* node) const ORV_REQUIRES(registry_mutex_);
  // Whether this node is the registry tree's root or below it.
  bool InTreeUnderLock() const ORV_REQUIRES(registry_mutex_);
  // The nodes and properties of the subtree at this node.
  void CountSubtreeUnderLock(unsigned long* nodes, unsigned long* props) const ORV_REQUIRES(registry_mutex_);
  // Unlinks a linked property without deleting it or counting it out of the tree.
  void UnlinkPropUnderLock(OrvRegistryProp* prop) ORV_REQUIRES(registry_mutex_);
  // The next node of a pre-order walk of the subtree at `top`, or null after its last node.
  OrvRegistryNode* NextInSubtreeUnderLock(OrvRegistryNode const* top) const ORV_REQUIRES(registry_mutex_);

  OrvRegistryNode* parent_ ORV_GUARDED_BY(registry_mutex_) = nullptr;
  OrvRegistryNode* first_child_ ORV_GUARDED_BY(registry_mutex_) = nullptr;
  OrvRegistryNode* last_child_ ORV_GUARDED_BY(registry_mutex_) = nullptr;
  OrvRegistryNode* next_sibling_ ORV_GUARDED_BY(registry_mutex_) = nullptr;
  OrvRegistryNode* prev_sibling_ ORV_GUARDED_BY(registry_mutex_) = nullptr;
  char name_[kNameSize] = {};
  OrvRegistryProp* first_prop_ ORV_GUARDED_BY(registry_mutex_) = nullptr;
  OrvRegistryProp* last_prop_ ORV_GUARDED_BY(registry_mutex_) = nullptr;
  // Children and properties by name, so that a node with many of either (a large board script)
  // is built in linear time; they also count the lists.
  struct ChildTraits {
    static char const* Name(OrvRegistryNode const* node) ORV_NO_THREAD_SAFETY_ANALYSIS { return node->name_; }
    static OrvRegistryNode* Next(OrvRegistryNode const* node) ORV_NO_THREAD_SAFETY_ANALYSIS {
      return node->next_sibling_;
    }
    // A name lies in its array (`length` is below kNameSize), so a name of another length fails
    // at the first test; names are short, so a loop beats a library call.
    static bool Matches(OrvRegistryNode const* node, char const* name, unsigned long length) {
      if (node->name_[length] != '\0') {
        return false;
      }
      for (unsigned long i = 0; i < length; ++i) {
        if (node->name_[i] != name[i]) {
          return false;
        }
      }
      return true;
    }
  };
  struct PropTraits {
    static char const* Name(OrvRegistryProp const* prop) { return prop->name_; }
    static OrvRegistryProp* Next(OrvRegistryProp const* prop) { return prop->next_; }
    static bool Matches(OrvRegistryProp const* prop, char const* name, unsigned long length) {
      return std::strncmp(prop->name_, name, length) == 0 && prop->name_[length] == '\0';
    }
  };
  // Child lookups walk every path, so even a short list is worth a table.
  OrvRegistryNameIndex<OrvRegistryNode, ChildTraits, 8> child_index_ ORV_GUARDED_BY(registry_mutex_);
  OrvRegistryNameIndex<OrvRegistryProp, PropTraits, 16> prop_index_ ORV_GUARDED_BY(registry_mutex_);

  static constinit OrvRegistryNode* tree_root_ ORV_GUARDED_BY(registry_mutex_);
  static constinit unsigned long tree_nodes_ ORV_GUARDED_BY(registry_mutex_);
  static constinit unsigned long tree_props_ ORV_GUARDED_BY(registry_mutex_);
};

}  // namespace orv
