// An index by name beside one of a node's lists (its children or its properties), so that a node
// with many entries finds one by name in constant time: open addressing with linear probing, a
// power-of-two size at most three quarters full, on the node's heap. A short list has no table
// and is walked, and so is a list whose table could not grow (the index then only counts). The
// list itself keeps its order; the index only finds.
// Not locked: the owner's lock (the registry mutex) is held around every call.
#pragma once

#include <cstring>

#include "core/orv_heap.h"

namespace orv {

// Lists of up to `kMinIndexed` entries are walked. `Traits` gives
// `static char const* Name(T const*)`, `static T* Next(T const*)` (the list's next entry) and
// `static bool Matches(T const*, char const* name, unsigned long length)`: whether the entry's
// name is exactly the first `length` characters of `name` (which holds no terminator there).
template <class T, class Traits, unsigned long kMinIndexed>
class OrvRegistryNameIndex {
 public:
  OrvRegistryNameIndex() = default;
  OrvRegistryNameIndex(const OrvRegistryNameIndex&) = delete;
  OrvRegistryNameIndex& operator=(const OrvRegistryNameIndex&) = delete;
  ~OrvRegistryNameIndex() { OrvFree(table_); }

  // How many entries the list holds.
  unsigned long count() const { return count_; }

  // After `item` was linked into the list that starts at `first`.
  void Add(T* item, T* first, OrvHeapEnum heap) {
    ++count_;
    if (table_ == nullptr) {
      if (count_ > kMinIndexed) {
        (void)Rebuild(first, kMinIndexed * 4, heap);  // Without a table lookups walk the list.
      }
      return;
    }
    if (count_ * 4 > size_ * 3) {
      (void)Rebuild(first, size_ * 2, heap);  // Already holds `item`, or dropped the table.
      return;
    }
    Place(table_, size_, item);
  }

  // When `item`, an entry of the list, leaves it (before or after it is unlinked).
  void Remove(T const* item) {
    --count_;
    if (table_ == nullptr) {
      return;
    }
    unsigned long const mask = size_ - 1;
    unsigned long i = HashOf(item) & mask;
    while (table_[i] != item) {
      if (table_[i] == nullptr) {
        return;
      }
      i = (i + 1) & mask;
    }
    // Moves back every later entry of the run that the hole would hide from its own slot.
    unsigned long hole = i;
    for (unsigned long j = (i + 1) & mask; table_[j] != nullptr; j = (j + 1) & mask) {
      unsigned long const home = HashOf(table_[j]) & mask;
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        table_[hole] = table_[j];
        hole = j;
      }
    }
    table_[hole] = nullptr;
  }

  // The first entry of the list that starts at `first` whose name is exactly the first `length`
  // characters of `name`, or null.
  T* Find(T* first, char const* name, unsigned long length) const {
    if (table_ != nullptr) {
      unsigned long const mask = size_ - 1;
      for (unsigned long i = Hash(name, length) & mask; table_[i] != nullptr; i = (i + 1) & mask) {
        if (Traits::Matches(table_[i], name, length)) {
          return table_[i];
        }
      }
      return nullptr;
    }
    for (T* item = first; item != nullptr; item = Traits::Next(item)) {
      if (Traits::Matches(item, name, length)) {
        return item;
      }
    }
    return nullptr;
  }

  // Forgets every entry: the list is being emptied.
  void Clear() {
    OrvFree(table_);
    table_ = nullptr;
    size_ = 0;
    count_ = 0;
  }

 private:
  static unsigned long Hash(char const* name, unsigned long length) {
    unsigned long h = 2166136261UL;
    for (unsigned long i = 0; i < length; ++i) {
      h = (h ^ static_cast<unsigned char>(name[i])) * 16777619UL;
    }
    return h;
  }
  static unsigned long HashOf(T const* item) {
    char const* name = Traits::Name(item);
    return Hash(name, std::strlen(name));
  }
  static void Place(T** table, unsigned long size, T* item) {
    unsigned long i = HashOf(item) & (size - 1);
    while (table[i] != nullptr) {
      i = (i + 1) & (size - 1);
    }
    table[i] = item;
  }

  bool Rebuild(T* first, unsigned long size, OrvHeapEnum heap) {
    OrvFree(table_);
    table_ = nullptr;
    size_ = 0;
    auto** table = static_cast<T**>(OrvAlloc(heap, size * sizeof(T*)));
    if (table == nullptr) {
      return false;
    }
    std::memset(table, 0, size * sizeof(T*));
    for (T* item = first; item != nullptr; item = Traits::Next(item)) {
      Place(table, size, item);
    }
    table_ = table;
    size_ = size;
    return true;
  }

  T** table_ = nullptr;
  unsigned long size_ = 0;
  unsigned long count_ = 0;
};

}  // namespace orv
