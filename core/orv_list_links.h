// The links of an object kept in an intrusive doubly linked list. The list's owner keeps the head
// (and, for a list kept in order of arrival, the tail) and guards the head, the links and the
// listed flag with its own lock, held around every call here.
#pragma once

namespace orv {

// `T` derives from OrvListLinks<T>; one that derives privately (so that only itself and its
// friends see the links) befriends OrvListLinks<T>.
template <class T>
class OrvListLinks {
 public:
  // Lists the object first; `tail` only for a list that keeps one.
  void LinkAtHead(T** head, T** tail = nullptr) {
    T* self = static_cast<T*>(this);
    prev_ = nullptr;
    next_ = *head;
    if (*head != nullptr) {
      L(*head)->prev_ = self;
    } else if (tail != nullptr) {
      *tail = self;
    }
    *head = self;
    linked_ = true;
  }
  // Lists the object last.
  void LinkAtTail(T** head, T** tail) {
    T* self = static_cast<T*>(this);
    prev_ = *tail;
    next_ = nullptr;
    if (*tail != nullptr) {
      L(*tail)->next_ = self;
    } else {
      *head = self;
    }
    *tail = self;
    linked_ = true;
  }
  // Lists the object just before `next`, a member of the list.
  void LinkBefore(T* next, T** head) {
    T* self = static_cast<T*>(this);
    prev_ = L(next)->prev_;
    next_ = next;
    if (prev_ != nullptr) {
      L(prev_)->next_ = self;
    } else {
      *head = self;
    }
    L(next)->prev_ = self;
    linked_ = true;
  }
  // Takes the object out of the list; `tail` only for a list that keeps one.
  void Unlink(T** head, T** tail = nullptr) {
    if (prev_ != nullptr) {
      L(prev_)->next_ = next_;
    } else {
      *head = next_;
    }
    if (next_ != nullptr) {
      L(next_)->prev_ = prev_;
    } else if (tail != nullptr) {
      *tail = prev_;
    }
    prev_ = nullptr;
    next_ = nullptr;
    linked_ = false;
  }
  // True from a Link call until Unlink.
  bool linked() const { return linked_; }

  T* prev_ = nullptr;
  T* next_ = nullptr;

 private:
  // The links of another member of the list, also when T has links of other lists too.
  static OrvListLinks* L(T* t) { return static_cast<OrvListLinks*>(t); }

  bool linked_ = false;
};

}  // namespace orv
