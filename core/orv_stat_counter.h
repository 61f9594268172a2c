// Updates of statistics record fields that several threads share: relaxed atomic operations on
// plain fields, outside any lock, so a reader's one-access load of each column is never torn.
#pragma once

#include <atomic>

namespace orv {

template <class T>
inline void OrvStatAdd(T& field, T n) {
  std::atomic_ref<T>(field).fetch_add(n, std::memory_order_relaxed);
}

template <class T>
inline void OrvStatSub(T& field, T n) {
  std::atomic_ref<T>(field).fetch_sub(n, std::memory_order_relaxed);
}

// Adds `n` and returns the new value.
template <class T>
inline T OrvStatAddFetch(T& field, T n) {
  return std::atomic_ref<T>(field).fetch_add(n, std::memory_order_relaxed) + n;
}

// Raises the field to `value`; stops as soon as the stored value is already at least `value`.
template <class T>
inline void OrvStatMax(T& field, T value) {
  std::atomic_ref<T> ref(field);
  T cur = ref.load(std::memory_order_relaxed);
  while (cur < value && !ref.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
  }
}

template <class T>
inline void OrvStatStore(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <class T>
inline T OrvStatLoad(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

}  // namespace orv
