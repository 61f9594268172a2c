// Growable array over a type-erased base. The base moves raw storage around; the typed vector
// supplies the element operations (construct, destroy, move) as virtual hooks. Nothing throws:
// allocation failures are logged and returned, and leave the vector as it was.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "core/orv_err.h"
#include "core/orv_heap.h"

namespace orv {

// Not locked: one thread at a time.
class OrvVectorBase : public OrvBase {
 public:
  OrvVectorBase(const OrvVectorBase&) = delete;
  OrvVectorBase& operator=(const OrvVectorBase&) = delete;

  // Reallocates the storage to exactly n elements (also when n equals the capacity) and moves every
  // element over in index order. n below the size is refused with kOrvErrUnsupported.
  OrvErr reserve(unsigned long n, unsigned long elem_size, OrvHeapEnum heap);
  // Grows the storage when n exceeds the capacity, then destroys the elements from n on or
  // constructs new ones up to n. Shrinking keeps the storage.
  OrvErr resize(unsigned long n, unsigned long elem_size, OrvHeapEnum heap);
  // Destroys every element in index order and frees the storage.
  void DestroyVector(unsigned long elem_size);

  unsigned long size() const { return size_; }
  unsigned long capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

 protected:
  OrvVectorBase() = default;
  virtual ~OrvVectorBase() = default;

  virtual void ConstructElem(void* p) = 0;
  virtual void DestroyElem(void* p) = 0;
  // Move-constructs at dst from src, then destroys src.
  virtual void MoveElem(void* src, void* dst) = 0;

  unsigned char* ElemAt(unsigned long i, unsigned long elem_size) const {
    return static_cast<unsigned char*>(data_) + i * elem_size;
  }

  void* data_ = nullptr;
  unsigned long size_ = 0;
  unsigned long capacity_ = 0;
};

// Elements are value-initialised (plain values start at zero, pointers null), destroyed in place
// and moved with their move constructor: a reffed_ptr hands its reference over, an OrvString
// its buffer. The storage lives on heap H.
// Not locked: one thread at a time.
template <class T, OrvHeapEnum H>
class OrvVector : public OrvVectorBase {
  static_assert(std::is_nothrow_move_constructible_v<T>, "vector elements must move without throwing");
  static_assert(std::is_default_constructible_v<T>, "vector elements must be default-constructible");

 public:
  OrvVector() = default;
  ~OrvVector() override { DestroyVector(sizeof(T)); }

  OrvErr reserve(unsigned long n) { return OrvVectorBase::reserve(n, sizeof(T), H); }
  OrvErr resize(unsigned long n) { return OrvVectorBase::resize(n, sizeof(T), H); }
  // Both shrink, which never allocates and so cannot fail. Destroys every element and keeps
  // the storage.
  void clear() { (void)OrvVectorBase::resize(0, sizeof(T), H); }
  // Destroys the last element (there must be one) and keeps the storage.
  void pop_back() { (void)OrvVectorBase::resize(size_ - 1, sizeof(T), H); }
  // Exchanges the contents (storage, size and capacity) of the two vectors; allocates nothing.
  void swap(OrvVector& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

  // Appends one element constructed from value, doubling the storage when it is full.
  template <class U>
  OrvErr push_back(U&& value) {
    if (size_ == capacity_) {
      OrvErr err = reserve(capacity_ == 0 ? kInitialCapacity : capacity_ * 2);
      if (err != kOrvErrNone) {
        return err;
      }
    }
    ::new (ElemAt(size_, sizeof(T))) T(std::forward<U>(value));
    ++size_;
    return kOrvErrNone;
  }

  T* data() { return static_cast<T*>(data_); }
  T const* data() const { return static_cast<T const*>(data_); }
  T& operator[](unsigned long i) { return data()[i]; }
  T const& operator[](unsigned long i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  T const* begin() const { return data(); }
  T const* end() const { return data() + size_; }

 protected:
  void ConstructElem(void* p) override { ::new (p) T(); }
  void DestroyElem(void* p) override { static_cast<T*>(p)->~T(); }
  void MoveElem(void* src, void* dst) override {
    T* from = static_cast<T*>(src);
    ::new (dst) T(std::move(*from));
    from->~T();
  }

 private:
  static constexpr unsigned long kInitialCapacity = 4;
};

}  // namespace orv
