// Runs a piece of simulated hardware in real time: calls `tick` once a period on a thread of its
// own until stopped, as a chip's oscillator or a host writing its registry would.
//
// Any thread may construct it; Stop (and the destructor) from any thread but the pacer's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace orv {

class OrvSimPacer {
 public:
  OrvSimPacer(uint64_t period_ns, std::function<void()> tick)
      : period_(period_ns), tick_(std::move(tick)), thread_([this] { Run(); }) {}
  OrvSimPacer(const OrvSimPacer&) = delete;
  OrvSimPacer& operator=(const OrvSimPacer&) = delete;
  ~OrvSimPacer() { Stop(); }

  // Returns once the last tick has ended; a stop wakes the pacer at once.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      lock.unlock();
      tick_();
      lock.lock();
      wake_.wait_for(lock, period_, [this] { return stop_; });
    }
  }

  const std::chrono::nanoseconds period_;
  const std::function<void()> tick_;
  // Guards stop_.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orv
