// A published object that many threads use briefly while one thread may retire it at any time:
// a use either sees the object, which then stays alive until the use ends, or sees none. Retire
// stops new uses and waits for the running ones, so what it returns can be deleted at once.
// Uses must be short (an allocation, a pool call) and never retire the gate they hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace orv {

template <class T>
class OrvUseGate {
 public:
  // One use; get() is null when nothing is published.
  class Use {
   public:
    explicit Use(OrvUseGate* gate) : gate_(gate) {
      // Counted before the pointer is read: Retire clears the pointer before it reads the
      // count, so either it waits for this use or this use reads null (both sequentially
      // consistent).
      gate_->users_.fetch_add(1, std::memory_order_seq_cst);
      obj_ = gate_->obj_.load(std::memory_order_seq_cst);
    }
    ~Use() { gate_->users_.fetch_sub(1, std::memory_order_release); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    T* get() const { return obj_; }
    T* operator->() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }

   private:
    OrvUseGate* gate_;
    T* obj_;
  };

  constexpr OrvUseGate() = default;
  OrvUseGate(const OrvUseGate&) = delete;
  OrvUseGate& operator=(const OrvUseGate&) = delete;

  // By the one thread that starts and stops the owner.
  void Publish(T* obj) { obj_.store(obj, std::memory_order_seq_cst); }
  // Unpublishes and returns the object once no use of it runs any more.
  T* Retire() {
    T* obj = obj_.exchange(nullptr, std::memory_order_seq_cst);
    while (users_.load(std::memory_order_seq_cst) != 0) {
      std::this_thread::yield();
    }
    return obj;
  }
  // For checks by the owner's thread; not a use.
  T* Peek() const { return obj_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> obj_{nullptr};
  std::atomic<uint32_t> users_{0};
};

}  // namespace orv
