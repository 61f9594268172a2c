#include "services/orv_profiling.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "core/orv_clock.h"
#include "core/orv_log.h"
#include "core/orv_mutex.h"
#include "core/orv_platform_thread.h"
#include "core/orv_profile.h"

namespace orv::test {

OrvProfilingResult ProfilingTarget::Profile() {
  uint64_t total = 0;
  for (uint8_t o = 0; o < outer_; ++o) {
    Setup();
    uint64_t t0 = OrvGetCurrentTimeNs();
    for (uint8_t i = 0; i < inner_; ++i) {
      RoutineUnderTest(i);
    }
    uint64_t t1 = OrvGetCurrentTimeNs();
    Cleanup();
    total += t1 - t0;
  }
  uint32_t calls = inner_ * outer_;
  OrvProfilingResult result;
  result.average_ns = calls != 0 ? total / calls : 0;
  // A name that cannot be built leaves the entry without one.
  if (result.name.assign(name_.c_str()) == kOrvErrNone) {
    (void)result.name.appendf(" (inner rep: %u, outer rep: %u)", inner_, outer_);
  }
  return result;
}

namespace {

class NoOpTarget : public ProfilingTarget {
 public:
  NoOpTarget() : ProfilingTarget("No-Op", 1, 100) {}
  void RoutineUnderTest(uint32_t) override {}
};

class PrintTarget : public ProfilingTarget {
 public:
  PrintTarget() : ProfilingTarget("ORV_LOGI", 100, 1) {}
  void RoutineUnderTest(uint32_t) override { ORV_LOGI("For ORV profiling test only, message: print plain"); }
};

class PrintIntTarget : public ProfilingTarget {
 public:
  PrintIntTarget() : ProfilingTarget("ORV_LOGI int", 100, 1) {}
  void RoutineUnderTest(uint32_t) override { ORV_LOGI("For ORV profiling test only, message: print int %d", value_); }
  int value_ = 1;
};

class PrintFloatTarget : public ProfilingTarget {
 public:
  PrintFloatTarget() : ProfilingTarget("ORV_LOGI float", 100, 1) {}
  void RoutineUnderTest(uint32_t) override {
    ORV_LOGI("For ORV profiling test only, message: print float %f", static_cast<double>(value_));
  }
  float value_ = 1.0f;
};

class PrintStrTarget : public ProfilingTarget {
 public:
  PrintStrTarget() : ProfilingTarget("ORV_LOGI string", 100, 1) {}
  void RoutineUnderTest(uint32_t) override { ORV_LOGI("For ORV profiling test only, message: print %s", text_); }
  const char* text_ = "string";
};

// Room for `count` objects of `size` bytes, made in Setup and freed in Cleanup.
class RoomTarget : public ProfilingTarget {
 public:
  RoomTarget(const char* name, uint32_t size) : ProfilingTarget(name, 1, 100), size_(size) {}
  void Setup() override { room_ = static_cast<unsigned char*>(OrvAlloc(kOrvHeapMain, size_)); }
  void Cleanup() override {
    OrvFree(room_);
    room_ = nullptr;
  }

 protected:
  uint32_t size_;
  unsigned char* room_ = nullptr;
};

class MemoryAllocTarget : public RoomTarget {
 public:
  MemoryAllocTarget(const char* name, uint32_t block) : RoomTarget(name, sizeof(void*)), block_(block) {}
  void RoutineUnderTest(uint32_t i) override {
    if (room_ != nullptr) {
      reinterpret_cast<void**>(room_)[i] = OrvAlloc(kOrvHeapMain, block_);
    }
  }
  void Cleanup() override {
    if (room_ != nullptr) {
      OrvFree(reinterpret_cast<void**>(room_)[0]);
    }
    RoomTarget::Cleanup();
  }

 private:
  uint32_t block_;
};

class MemoryCopyTarget : public ProfilingTarget {
 public:
  MemoryCopyTarget(const char* name, uint32_t size) : ProfilingTarget(name, 100, 1), size_(size) {}
  void Setup() override {
    src_ = OrvAlloc(kOrvHeapMain, size_);
    dst_ = OrvAlloc(kOrvHeapMain, size_);
    if (src_ != nullptr) {
      std::memset(src_, 0, size_);
    }
  }
  void RoutineUnderTest(uint32_t) override {
    if (src_ != nullptr && dst_ != nullptr) {
      std::memcpy(dst_, src_, size_);
    }
  }
  void Cleanup() override {
    OrvFree(src_);
    OrvFree(dst_);
    src_ = dst_ = nullptr;
  }

 private:
  uint32_t size_;
  void* src_ = nullptr;
  void* dst_ = nullptr;
};

// Constructs one T in the room in place i; destroys it in Cleanup.
template <class T>
class CreateTarget : public RoomTarget {
 public:
  explicit CreateTarget(const char* name) : RoomTarget(name, sizeof(T)) {}
  void RoutineUnderTest(uint32_t i) override {
    if (room_ != nullptr) {
      ::new (room_ + i * sizeof(T)) T();
      made_ = true;
    }
  }
  void Cleanup() override {
    if (made_) {
      reinterpret_cast<T*>(room_)->~T();
      made_ = false;
    }
    RoomTarget::Cleanup();
  }

 private:
  bool made_ = false;
};

class VectorResizeTarget : public ProfilingTarget {
 public:
  VectorResizeTarget() : ProfilingTarget("OrvVector resize", 1, 100) {}
  void RoutineUnderTest(uint32_t) override { (void)vec_.resize(1); }  // measured, not checked

 private:
  OrvVector<uint8_t, kOrvHeapMain> vec_;
};

class VectorPushTarget : public ProfilingTarget {
 public:
  VectorPushTarget() : ProfilingTarget("OrvVector push_back", 100, 1) {}
  void RoutineUnderTest(uint32_t) override { (void)vec_.push_back(uint8_t{0}); }  // measured, not checked

 private:
  OrvVector<uint8_t, kOrvHeapMain> vec_;
};

class VectorEraseTarget : public ProfilingTarget {
 public:
  VectorEraseTarget() : ProfilingTarget("OrvVector erase", 100, 1) {}
  void Setup() override { (void)vec_.resize(100); }  // an erase of an empty vector does nothing
  void RoutineUnderTest(uint32_t) override {
    unsigned long n = vec_.size();
    if (n == 0) {
      return;
    }
    for (unsigned long j = 1; j < n; ++j) {
      vec_[j - 1] = vec_[j];
    }
    vec_.pop_back();
  }

 private:
  OrvVector<uint8_t, kOrvHeapMain> vec_;
};

class StringAssignTarget : public ProfilingTarget {
 public:
  StringAssignTarget() : ProfilingTarget("OrvString assign", 100, 1) {}
  void RoutineUnderTest(uint32_t) override { (void)str_.assign("s"); }  // measured, not checked

 private:
  OrvString str_;
};

class StringAppendTarget : public ProfilingTarget {
 public:
  StringAppendTarget() : ProfilingTarget("OrvString append", 100, 1) {}
  void RoutineUnderTest(uint32_t) override { (void)str_.appendf("%s", "s"); }  // measured, not checked

 private:
  OrvString str_;
};

// Lock and unlock are split across the routine and Setup or Cleanup on purpose.
class MutexLockTarget : public ProfilingTarget {
 public:
  MutexLockTarget() : ProfilingTarget("OrvMutex lock", 1, 100) {}
  void RoutineUnderTest(uint32_t) override ORV_NO_THREAD_SAFETY_ANALYSIS { mutex_.Lock(); }
  void Cleanup() override ORV_NO_THREAD_SAFETY_ANALYSIS { mutex_.Unlock(); }

 private:
  OrvMutex mutex_;
};

class MutexUnlockTarget : public ProfilingTarget {
 public:
  MutexUnlockTarget() : ProfilingTarget("OrvMutex unlock", 1, 100) {}
  void Setup() override ORV_NO_THREAD_SAFETY_ANALYSIS { mutex_.Lock(); }
  void RoutineUnderTest(uint32_t) override ORV_NO_THREAD_SAFETY_ANALYSIS { mutex_.Unlock(); }

 private:
  OrvMutex mutex_;
};

class CriticalSectionEnterTarget : public ProfilingTarget {
 public:
  CriticalSectionEnterTarget() : ProfilingTarget("CriticalSection enter", 1, 100) {}
  void RoutineUnderTest(uint32_t) override ORV_NO_THREAD_SAFETY_ANALYSIS {
    OrvPlatformThreadMgr::crit_mutex_.Lock();
    saved_state_ = 0;
  }
  void Cleanup() override ORV_NO_THREAD_SAFETY_ANALYSIS { OrvPlatformThreadMgr::crit_mutex_.Unlock(); }

 private:
  volatile uint32_t saved_state_ = 0;
};

class CriticalSectionExitTarget : public ProfilingTarget {
 public:
  CriticalSectionExitTarget() : ProfilingTarget("CriticalSection exit", 1, 100) {}
  void Setup() override ORV_NO_THREAD_SAFETY_ANALYSIS {
    OrvPlatformThreadMgr::crit_mutex_.Lock();
    saved_state_ = 0;
  }
  void RoutineUnderTest(uint32_t) override ORV_NO_THREAD_SAFETY_ANALYSIS { OrvPlatformThreadMgr::crit_mutex_.Unlock(); }

 private:
  volatile uint32_t saved_state_ = 0;
};

// result = a op b on fields read and written on every call.
template <class T, class Op>
class ArithmeticTarget : public ProfilingTarget {
 public:
  explicit ArithmeticTarget(const char* name) : ProfilingTarget(name, 100, 1) {}
  void RoutineUnderTest(uint32_t) override { result_ = Op()(a_, b_); }

 private:
  volatile T a_ = 1;
  volatile T b_ = 1;
  volatile T result_ = 0;
};

class SqrtTarget : public ProfilingTarget {
 public:
  SqrtTarget() : ProfilingTarget("Math Sqrt", 100, 1) {}
  void RoutineUnderTest(uint32_t) override { result_ = static_cast<float>(std::sqrt(static_cast<double>(input_))); }

 private:
  volatile uint32_t input_ = 2;
  volatile float result_ = 0;
};

class LogfTarget : public ProfilingTarget {
 public:
  LogfTarget() : ProfilingTarget("Math Logf", 100, 1) {}
  void RoutineUnderTest(uint32_t) override { result_ = logf(input_); }

 private:
  volatile float input_ = 2.0f;
  volatile float result_ = 0;
};

struct Add {
  template <class T>
  T operator()(T a, T b) const {
    return a + b;
  }
};
struct Sub {
  template <class T>
  T operator()(T a, T b) const {
    return a - b;
  }
};
struct Mul {
  template <class T>
  T operator()(T a, T b) const {
    return a * b;
  }
};
struct Div {
  template <class T>
  T operator()(T a, T b) const {
    return a / b;
  }
};

// Makes target k of the table, or null for an index beyond it.
std::unique_ptr<ProfilingTarget> MakeTarget(uint32_t k) {
  switch (k) {
    case 0: return std::make_unique<NoOpTarget>();
    case 1: return std::make_unique<PrintTarget>();
    case 2: return std::make_unique<PrintIntTarget>();
    case 3: return std::make_unique<PrintFloatTarget>();
    case 4: return std::make_unique<PrintStrTarget>();
    case 5: return std::make_unique<MemoryAllocTarget>("OrvAlloc 1B", 1);
    case 6: return std::make_unique<MemoryAllocTarget>("OrvAlloc 10B", 10);
    case 7: return std::make_unique<MemoryAllocTarget>("OrvAlloc 100B", 100);
    case 8: return std::make_unique<MemoryAllocTarget>("OrvAlloc 1KB", 1000);
    case 9: return std::make_unique<MemoryAllocTarget>("OrvAlloc 10KB", 10000);
    case 10: return std::make_unique<MemoryCopyTarget>("Memory copy 1B", 1);
    case 11: return std::make_unique<MemoryCopyTarget>("Memory copy 10B", 10);
    case 12: return std::make_unique<MemoryCopyTarget>("Memory copy 100B", 100);
    case 13: return std::make_unique<MemoryCopyTarget>("Memory copy 1KB", 1000);
    case 14: return std::make_unique<MemoryCopyTarget>("Memory copy 10KB", 10000);
    case 15: return std::make_unique<CreateTarget<OrvVector<uint8_t, kOrvHeapMain>>>("OrvVector");
    case 16: return std::make_unique<VectorResizeTarget>();
    case 17: return std::make_unique<VectorPushTarget>();
    case 18: return std::make_unique<VectorEraseTarget>();
    case 19: return std::make_unique<CreateTarget<OrvString>>("OrvString");
    case 20: return std::make_unique<StringAssignTarget>();
    case 21: return std::make_unique<StringAppendTarget>();
    case 22: return std::make_unique<MutexLockTarget>();
    case 23: return std::make_unique<MutexUnlockTarget>();
    case 24: return std::make_unique<CriticalSectionEnterTarget>();
    case 25: return std::make_unique<CriticalSectionExitTarget>();
    case 26: return std::make_unique<ArithmeticTarget<uint32_t, Add>>("Integer Add");
    case 27: return std::make_unique<ArithmeticTarget<uint32_t, Sub>>("Integer Subtract");
    case 28: return std::make_unique<ArithmeticTarget<uint32_t, Mul>>("Integer Multiply");
    case 29: return std::make_unique<ArithmeticTarget<uint32_t, Div>>("Integer Divide");
    case 30: return std::make_unique<ArithmeticTarget<float, Add>>("Float Add");
    case 31: return std::make_unique<ArithmeticTarget<float, Sub>>("Float Subtract");
    case 32: return std::make_unique<ArithmeticTarget<float, Mul>>("Float Multiply");
    case 33: return std::make_unique<ArithmeticTarget<float, Div>>("Float Divide");
    case 34: return std::make_unique<ArithmeticTarget<double, Add>>("Double Add");
    case 35: return std::make_unique<ArithmeticTarget<double, Sub>>("Double Subtract");
    case 36: return std::make_unique<ArithmeticTarget<double, Mul>>("Double Multiply");
    case 37: return std::make_unique<ArithmeticTarget<double, Div>>("Double Divide");
    case 38: return std::make_unique<SqrtTarget>();
    case 39: return std::make_unique<LogfTarget>();
    default: return nullptr;
  }
}

}  // namespace

void RunProfilingTest(OrvProfilingResults* results_out) {
  OrvProfilingResults& results = *results_out;
  OrvProfileMgrInstBase profile_mgr;
  // The table only shows the run while it lasts; the run measures without it.
  (void)profile_mgr.Init();
  if (results.resize(kProfilingTargetCount) == kOrvErrNone) {
    for (uint32_t k = 0; k < kProfilingTargetCount; ++k) {
      std::unique_ptr<ProfilingTarget> target = MakeTarget(k);
      if (target) {
        results[k] = target->Profile();
      }
    }
  }
  profile_mgr.Deinit();
}

}  // namespace orv::test
