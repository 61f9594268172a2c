// The FIFO manager of an ST inertial unit (one design for the LSM6DSR and the LSM6DSV, which
// differ in the constants of StImuFifoTraits): it decides from the enabled sensors and their
// latencies whether batching is worth it, programs the batch rates and the watermark, reads the
// FIFO status and the tagged 7-byte FIFO words, stamps every sample through its time
// synchronisation and hands it to the device's sample gate. A debug mode keeps the accelerometer
// streaming into the FIFO while only motion detect runs, so that the raw samples around a
// motion-detect event can be read from a statistics table.
//
// The FIFO is used only while the device has its interrupt line: without one the device disables
// it and its sensors sample on their timers.
//
// Not locked: a member of its device, reached only from the device's work on the driver's
// context (its requests, samples, interrupt task and timers), one item at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_heap.h"
#include "core/orv_mutex.h"
#include "core/orv_refcount.h"
#include "core/orv_stat.h"
#include "core/orv_thread_annotations.h"
#include "drivers/common/orv_chip_bus.h"
#include "drivers/motion/st_fifo_time_sync.h"
#include "registry/orv_registry_node.h"

namespace orv {

class StImuDevice;
struct StImuSample;

// One row of a FIFO's raw-sample table.
struct StImuRawSampleRecord {
  uint32_t sensor_type;
  uint32_t pad;
  uint64_t timestamp_ns;
  int32_t raw_x;
  int32_t raw_y;
  int32_t raw_z;
  uint32_t pad2;
};
static_assert(sizeof(StImuRawSampleRecord) == 32);
extern const OrvStatRecDesc kStImuRawSampleStatDesc;

// The raw-sample table of one chip kind, shared by its devices (the first FIFO that wants it adds
// it, the last one removes it). Any thread.
class StImuRawSampleTable {
 public:
  explicit StImuRawSampleTable(const char* name) : name_(name) {}
  // One more user; the table, added when it is the first.
  OrvErr Acquire(refcount::reffed_ptr<OrvStatTable>* out) ORV_EXCLUDES(mutex_);
  // One user less: the last removes the table.
  void Release() ORV_EXCLUDES(mutex_);
  const char* name() const { return name_; }

 private:
  const char* const name_;
  // Guards the table and its users.
  OrvMutex mutex_;
  refcount::reffed_ptr<OrvStatTable> table_ ORV_GUARDED_BY(mutex_);
  uint32_t users_ ORV_GUARDED_BY(mutex_) = 0;
};

// What tells one chip's FIFO from another's.
struct StImuFifoTraits {
  const StFifoTimeSyncTraits& time_sync;
  // The prefix of every log line ("Lsm6dsrDevice: ").
  const char* log_prefix;
  // The word count's high bits in FIFO_STATUS2; the status is read from FIFO_STATUS1 (the count's
  // low byte), the register before it.
  OrvRegField count_high;
  // Most words read per drain, and the word buffer (7 bytes a word).
  uint16_t count_cap;
  // The status keeps the watermark flag (bit 7).
  bool keeps_watermark_flag;
  // The timestamp counter's enable field, its register written whole (the field 1, or 0) by Start
  // and the debug mode and 0 by Stop; register 0: the device switches it.
  OrvRegField timestamp_en;
  // FIFO_CTRL2 holds bit 8 of the watermark.
  bool watermark_bit8_in_ctrl2;
  // Start also writes COUNTER_BDR_REG1/2 (6 bytes from FIFO_CTRL1 in place of 4).
  bool writes_counter_bdr;
  // The internal oscillator and its trim step per INTERNAL_FREQ_FINE count.
  float osc_hz;
  float osc_step;
  // The rate the factory calibration measures.
  float factory_nominal_hz;
  uint16_t default_max_watermark;
  // The batch-rate codes per output-data-rate index: accelerometer, gyroscope, temperature.
  const uint8_t (*bdr_map)[3];
  uint8_t bdr_rows;
  StImuRawSampleTable* raw_sample_table;
  // Debug level; may hold one %s, the prefix.
  const char* continuous_mode_line;
};

// One tagged 7-byte FIFO word, as its bytes alone say: the tag (bits 7-3 of its first byte) and
// time slot (bits 2-1), a sample word's raw x, y and z, a timestamp word's counter, and a
// configuration-change word's accelerometer and gyroscope rate codes.
struct StImuFifoWord {
  uint8_t tag;
  uint8_t slot;
  float raw[3];
  uint64_t ticks;
  uint8_t accel_odr;
  uint8_t gyro_odr;
};
StImuFifoWord DecodeStImuFifoWord(const uint8_t* word);

class StImuFifo {
 public:
  static constexpr size_t kWordSize = 7;
  static constexpr size_t kRawSampleRows = 32;
  static constexpr size_t kCaptureEntries = 8;
  static constexpr uint8_t kRegFifoCtrl1 = 0x07;
  static constexpr uint8_t kRegFifoCtrl3 = 0x09;
  static constexpr uint8_t kRegFifoCtrl4 = 0x0A;
  static constexpr uint8_t kRegFifoData = 0x78;
  static constexpr uint8_t kRegTimestamp = 0x40;
  // A tick/time pair whose read took longer is discarded.
  static constexpr uint64_t kMaxPairReadNs = 200'000;
  enum Tag : uint8_t { kTagGyro = 1, kTagAccel = 2, kTagTemp = 3, kTagTimestamp = 4, kTagConfigChange = 5 };

  struct SampleStats : OrvBase {
    StImuRawSampleRecord row{};
    refcount::reffed_ptr<OrvStatRow> stat_row;
  };

  StImuFifo(const StImuFifoTraits& traits, StFifoTimeSync* time_sync);
  ~StImuFifo();
  StImuFifo(const StImuFifo&) = delete;
  StImuFifo& operator=(const StImuFifo&) = delete;

  // ---- Called by the device ----
  // Stores the device; the time synchronisation starts over.
  void Init(StImuDevice* device);
  // Reads "fifo_enabled", "fifo_max_odr", "fifo_max_wm", "fifo_min_wm" and "debug_motion_detect";
  // with the debug mode, the raw-sample rows. The result of the last registry read or statistics
  // call.
  OrvErr InitializeParametersFromRegistry(const OrvRegistryNode* node);
  // Frees the word buffer; enabling allocates a new one (and stays disabled without memory).
  void SetEnable(bool enable);
  // A new sensor configuration, after the device programmed its own registers.
  OrvErr SetConfig();
  // Drains the chip FIFO; `force` reads the status again even when it was read for this interrupt.
  OrvErr Flush(bool force);
  // Bypass, a last drain, and the time synchronisation reset.
  OrvErr Disable();
  // The buffer, the raw-sample rows and the table let go of.
  void Deinit();
  // Reads FIFO_STATUS1/2 into the flags and the count (also for the device's interrupt flags,
  // which leaves the status read for the coming drain).
  OrvErr ReadFifoStatus();
  // Takes a status the device read with its interrupt flags; fewer than 2 bytes change nothing.
  void SetFifoStatus(const uint8_t* status, size_t count);

  // ---- Internal steps, public for the tests ----
  void CalculateWatermark();
  OrvErr Start();
  OrvErr Stop();
  OrvErr SetContinuousMode();
  OrvErr ResetFIFO();
  OrvErr UpdateSampleCount(bool force);
  OrvErr ReadSamples();
  // Words of `sensor` (0, 1, 2) in the buffer.
  uint16_t CountSamplesInBuffer(uint8_t sensor) const;
  // Time slots of the buffer's sample words after its last reference sample (0 to 3).
  uint8_t TrailingSlots() const;
  void ProcessSamples();
  // kOrvErrCancelled (10) when no pair is due; kOrvErrClient (2) for a failed connection or a read
  // that took too long.
  OrvErr GetTimestampPair(StFifoTimeSync::TimestampPair* pair);
  // The rate of `odr_index` from the internal oscillator trimmed by INTERNAL_FREQ_FINE; 0 for an
  // index without a rate.
  float GetOdrCorrection(uint8_t odr_index) const;
  void RecordSample(uint8_t sensor, const StImuSample& sample);
  // The period the time synchronisation steps from for a rate, 0 for none.
  uint64_t PeriodForHz(float hz) const;
  // Whether the first data-ready read of `sensor` (0, 1, 2) since a drain, `raw` at `read_ns`, is
  // the drain's last sample of it again: a FIFO read leaves the newest sample in the data
  // registers with its data-ready bit set. It is when its words are that sample's and the read
  // came sooner than `period_ns` after the drain's status read (later the chip has made a newer).
  bool DrainedAgain(uint8_t sensor, const StImuSample& raw, uint64_t read_ns, uint64_t period_ns);

  // ---- State, as the device and the tests read and set it ----
  bool enabled_ = false;
  bool in_use_ = false;
  bool continuous_mode_ = false;
  bool debug_motion_detect_ = false;
  bool overflow_ = false;
  bool full_ = false;
  bool watermark_flag_ = false;
  bool status_read_ = false;
  bool sync_pending_ = false;
  bool accel_odr_pending_ = false;
  bool gyro_odr_pending_ = false;
  bool capture_samples_ = false;
  uint8_t ref_sensor_ = 0;
  uint8_t prev_ref_sensor_ = 0;
  uint8_t sample_stats_index_ = 0;
  uint16_t max_odr_ = 450;
  uint16_t watermark_ = 0;
  uint16_t max_sample_count_ = 0;
  uint16_t max_watermark_;
  uint16_t min_watermark_ = 2;
  uint16_t sample_count_ = 0;
  // The chip held more words than the drain takes.
  bool count_capped_ = false;
  // When the status of `sample_count_` was read: a drain takes only the words counted then.
  uint64_t status_ns_ = 0;
  // The frame that holds a change (of a rate or of the reference sensor, or batching that
  // began) and has no reference sample yet began then; 0 for none.
  uint64_t change_start_ns_ = 0;
  uint32_t ref_odr_hz_ = 0;
  uint32_t accel_odr_hz_ = 0;
  uint32_t gyro_odr_hz_ = 0;
  uint32_t interrupts_per_s_ = 0;
  float odr_scale_ = 1.0f;
  StFifoTimeSync& time_sync_;

  const StImuFifoTraits& traits() const { return traits_; }
  // Words in the buffer after the last drain.
  uint16_t buffered_words() const { return buffered_words_; }
  const uint8_t* buffer() const { return buffer_; }
  const SampleStats* sample_stats() const { return sample_stats_; }

 private:
  // `read_ns`: when the chip counted its words.
  OrvErr ReadStatusBytes(const uint8_t* status, uint64_t read_ns);
  // The 2-byte write of FIFO_CTRL3/4 at 0x09 when either copy differs.
  OrvErr WriteCtrl34(uint8_t ctrl3, uint8_t ctrl4);
  // The timestamp counter on (or off), when its copy differs.
  OrvErr SetTimestampCounter(bool on);
  // Re-bases the time synchronisation on the reference sensor's configuration time `t0`.
  void Rebase(uint64_t t0);
  // The reference samples in the buffer from word `from` on, for the time synchronisation to place
  // the frame that holds a change from `start_ns` on.
  void PlaceChangeFrame(size_t from, uint64_t start_ns);
  // The batch-rate code of `sensor` (0 accelerometer, 1 gyroscope, 2 temperature) for a rate index.
  uint8_t Bdr(uint8_t index, int sensor) const { return index < traits_.bdr_rows ? traits_.bdr_map[index][sensor] : 0; }

  const StImuFifoTraits& traits_;
  // The chip's prefix of this class's log lines.
  const char* const kOrvChipLogPrefix;
  StImuDevice* device_ = nullptr;
  uint8_t* buffer_ = nullptr;
  uint16_t buffered_words_ = 0;
  SampleStats* sample_stats_ = nullptr;
  refcount::reffed_ptr<OrvStatTable> sample_stat_table_;
  // The raw words of the last sample of each sensor a drain took, until a data-ready read looked.
  float last_drained_[3][3] = {};
  bool drained_[3] = {};
};

}  // namespace orv
