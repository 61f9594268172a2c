// Load (MIPS) voters: parts of a host ask the platform for processing capacity, in millions of
// instructions per second, when their load rises and withdraw it when it falls. This platform has
// nothing to vote with: a vote only reports whether the MIPS manager runs (kOrvErrNone) or not
// (kOrvErrUnsupported). Nothing in the framework creates a voter or starts the manager; hosts may.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"

namespace orv {

class OrvRegistryNode;

// Holds no state on this platform; its existence enables voting.
// Made and deleted by OrvMipsMgr only.
class OrvMipsMgrInst : public OrvBase {
 public:
  OrvMipsMgrInst() = default;
  virtual ~OrvMipsMgrInst();
};

// Init and Deinit from the host's thread; voters read `inst_` from any thread.
class OrvMipsMgr {
 public:
  // Creates the instance on heap 2: kOrvErrNoMem (logged) when it cannot be allocated,
  // kOrvErrExists when it exists.
  static OrvErr Init();
  // Nothing when not running.
  static void Deinit();

  // Read by voters on any thread.
  static std::atomic<OrvMipsMgrInst*> inst_;
};

// What a voter publishes about itself.
struct OrvMipsVoterRecord {
  static constexpr unsigned long kNameSize = 32;
  char name[kNameSize];  // NUL-terminated
};

// A voter is used by one thread at a time.
class OrvMipsVoter : public OrvBase {
 public:
  OrvMipsVoter() = default;
  OrvMipsVoter(const OrvMipsVoter&) = delete;
  OrvMipsVoter& operator=(const OrvMipsVoter&) = delete;
  virtual ~OrvMipsVoter();

  // Takes the voter's settings from `node`.
  virtual OrvErr UpdateMipsSettingsFromRegistry(OrvRegistryNode* node) = 0;

  // Asks for `mips`; the second argument is for platforms that vote. kOrvErrNone while the MIPS
  // manager runs, kOrvErrUnsupported otherwise; nothing is recorded.
  OrvErr RequestMips(uint32_t mips, uint64_t);

  OrvMipsVoterRecord const& record() const { return record_; }

 protected:
  // Copies `name` into the record, cut to fit. kOrvErrInvalidArg for a null name.
  OrvErr SetName(char const* name);

 private:
  OrvMipsVoterRecord record_{};
};

// Votes by the load of a worker: its queue length and the execution times of its items.
// One thread at a time, as every voter.
class OrvWorkerMipsVoter : public OrvMipsVoter {
 public:
  static constexpr char kMipsPerWorkerPropName[] = "mips_per_worker";
  static constexpr char kWorkLoadWatermarkPropName[] = "workload_watermark";
  static constexpr char kWorkLoadHighWatermarkPropName[] = "workload_high_watermark";
  static constexpr char kWorkLoadLowWatermarkPropName[] = "workload_low_watermark";
  static constexpr char kExecutionTimeThresholdMsPropName[] = "execution_time_threshold_ms";
  static constexpr uint64_t kDefaultExecutionTimeThresholdNs = 10'000'000;

  OrvWorkerMipsVoter() = default;
  ~OrvWorkerMipsVoter() override;

  // Names the voter and sets the execution-time threshold to 10 ms. kOrvErrInvalidArg for a null
  // name.
  OrvErr Init(char const* name);
  // Reads the five settings in order; an absent one is skipped, one that does not parse is logged
  // and leaves its field. Returns kOrvErrNone for a null node, otherwise the result of the
  // threshold (kOrvErrNone when absent or valid); earlier parse errors are only logged. Defined
  // with the registry's users, in host/orv_mips_settings.cpp.
  OrvErr UpdateMipsSettingsFromRegistry(OrvRegistryNode* node) override;
  // Stores the worker's current load, held at 255 when larger; the further arguments are for
  // platforms that vote.
  void UpdateWorkLoad(uint64_t workload, uint64_t, uint64_t);

  uint32_t mips_per_worker() const { return mips_per_worker_; }
  uint8_t workload() const { return workload_; }
  uint8_t workload_watermark() const { return workload_watermark_; }
  uint8_t workload_high_watermark() const { return workload_high_watermark_; }
  uint8_t workload_low_watermark() const { return workload_low_watermark_; }
  uint64_t execution_time_threshold_ticks() const { return execution_time_threshold_ticks_; }

 private:
  uint32_t mips_per_worker_ = 0;
  uint8_t workload_ = 0;
  uint8_t workload_watermark_ = 0;
  uint8_t workload_high_watermark_ = 0;
  uint8_t workload_low_watermark_ = 0;
  uint64_t execution_time_threshold_ticks_ = 0;
};

// Votes by sensor activity.
// One thread at a time, as every voter.
class OrvSensorMipsVoter : public OrvMipsVoter {
 public:
  OrvSensorMipsVoter() = default;
  ~OrvSensorMipsVoter() override;

  // Names the voter. kOrvErrInvalidArg for a null name.
  OrvErr Init(char const* name);
  // A sensor voter takes no settings from the registry: kOrvErrNone.
  OrvErr UpdateMipsSettingsFromRegistry(OrvRegistryNode* node) override;
  // Reports a change of activity; the same answer as RequestMips.
  OrvErr UpdateActivity(uint32_t, uint64_t);
};

// Votes while a sample FIFO is being flushed: active from the moment the pending count reaches the
// high watermark until it falls to the low watermark.
// One thread at a time, as every voter.
class OrvFifoFlushMipsVoter : public OrvMipsVoter {
 public:
  OrvFifoFlushMipsVoter() = default;
  ~OrvFifoFlushMipsVoter() override;

  // Names the voter, sets the watermarks and enables it, inactive. kOrvErrInvalidArg for a null
  // name or when `high_watermark` is not above `low_watermark` (there would be no hysteresis).
  OrvErr Init(char const* name, uint8_t high_watermark, uint8_t low_watermark);
  // A FIFO-flush voter takes no settings from the registry: kOrvErrNone.
  OrvErr UpdateMipsSettingsFromRegistry(OrvRegistryNode* node) override;
  // A disabled voter keeps its state.
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  void OnPendingEntryCountChanged(uint64_t count);

  uint8_t high_watermark() const { return high_watermark_; }
  uint8_t low_watermark() const { return low_watermark_; }
  bool enabled() const { return enabled_; }
  bool active() const { return active_; }

 private:
  uint8_t high_watermark_ = 0;
  uint8_t low_watermark_ = 0;
  bool enabled_ = false;
  bool active_ = false;
};

}  // namespace orv
