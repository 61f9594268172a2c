// Intrusive reference counting: the count starts at 1; releasing the last reference runs the
// release hook Deinit and then the deleting destructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/orv_heap.h"

namespace orv {

// Any thread.
class OrvRefCounted : public OrvBase {
 public:
  OrvRefCounted() = default;
  OrvRefCounted(const OrvRefCounted&) = delete;
  OrvRefCounted& operator=(const OrvRefCounted&) = delete;
  virtual ~OrvRefCounted() = default;
  // Release hook: runs when the last reference goes, before the destructor.
  virtual void Deinit() {}

  void AddRef() const { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  // Takes a reference unless the last one has already gone (the object is being released). For
  // code that finds an object through a registry that does not own it.
  bool TryAddRef() const {
    uint32_t n = ref_count_.load(std::memory_order_relaxed);
    while (n != 0) {
      if (ref_count_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  // Fully ordered, so everything any owner did to the object happens before its release.
  void Release() const {
    if (ref_count_.fetch_sub(1, std::memory_order_seq_cst) == 1) {
      OrvRefCounted* self = const_cast<OrvRefCounted*>(this);
      self->Deinit();
      delete self;
    }
  }
  // Drops a reference unless it is the last one: false, and the reference still held, when it
  // is. For a thread that must not run the release hook itself.
  bool ReleaseUnlessLast() const {
    uint32_t n = ref_count_.load(std::memory_order_relaxed);
    while (n > 1) {
      if (ref_count_.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst)) {
        return true;
      }
    }
    return false;
  }
  uint32_t RefCount() const { return ref_count_.load(std::memory_order_relaxed); }

 private:
  mutable std::atomic<uint32_t> ref_count_{1};
};

}  // namespace orv

namespace refcount {

enum RefTakingMode { kTakeRef = 0, kAdoptRef = 1 };

// One pointer that owns one reference.
// One pointer is used by one thread at a time; the object it points at may be shared.
template <class T>
class reffed_ptr {
 public:
  // Constant-initialised, so static members are empty before any code runs.
  constexpr reffed_ptr() = default;
  constexpr reffed_ptr(std::nullptr_t) {}
  explicit reffed_ptr(T* p, RefTakingMode mode = kTakeRef) : p_(p) {
    if (p_ != nullptr && mode == kTakeRef) {
      p_->AddRef();
    }
  }
  reffed_ptr(const reffed_ptr& other) : p_(other.p_) {
    if (p_ != nullptr) {
      p_->AddRef();
    }
  }
  template <class U>
  reffed_ptr(const reffed_ptr<U>& other) : p_(other.get()) {
    if (p_ != nullptr) {
      p_->AddRef();
    }
  }
  reffed_ptr(reffed_ptr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  template <class U>
  reffed_ptr(reffed_ptr<U>&& other) noexcept : p_(other.release()) {}
  ~reffed_ptr() { reset(); }

  reffed_ptr& operator=(const reffed_ptr& other) {
    reset(other.p_);
    return *this;
  }
  reffed_ptr& operator=(reffed_ptr&& other) noexcept {
    if (this != &other) {
      T* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      if (old != nullptr) {
        old->Release();
      }
    }
    return *this;
  }
  reffed_ptr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  // Takes the new reference before dropping the old one.
  void reset(T* p = nullptr, RefTakingMode mode = kTakeRef) {
    if (p != nullptr && mode == kTakeRef) {
      p->AddRef();
    }
    T* old = p_;
    p_ = p;
    if (old != nullptr) {
      old->Release();
    }
  }
  // Hands the reference to the caller.
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

  friend bool operator==(const reffed_ptr& a, const reffed_ptr& b) { return a.p_ == b.p_; }
  friend bool operator==(const reffed_ptr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

}  // namespace refcount

namespace orv {

// A new T on `heap`, owned by the returned pointer (the count's first reference is adopted); empty
// when the heap has no room.
template <class T, class... Args>
refcount::reffed_ptr<T> OrvMakeReffed(OrvHeapEnum heap, Args&&... args) {
  return refcount::reffed_ptr<T>(new (heap) T(std::forward<Args>(args)...), refcount::kAdoptRef);
}

}  // namespace orv
