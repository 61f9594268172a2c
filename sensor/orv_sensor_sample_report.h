// One delivered batch of samples as a client reads it, whether it came over a transport as a
// compact sample batch or through an in-process channel; and the reader of compact batches.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_refcount.h"
#include "msg/orv_sample_event.h"
#include "msg/orv_transport_msg_event.h"
#include "sensor/orv_sensor.h"

namespace orv {

// Held through refcount::reffed_ptr, or on the stack for the duration of a callback. Read from
// any thread; it does not change.
class OrvSensorSampleReport : public OrvRefCounted {
 public:
  // Of the sampling request the batch answers.
  virtual uint32_t GetClientId() const = 0;
  virtual uint32_t GetSamplingId() const = 0;
  virtual OrvSensorType GetSensorType() const = 0;
  virtual int GetSampleCount() const = 0;
  // Fills `event` with sample `index`: timestamp, accuracy, value count and values. 20 and "No
  // sample at index %d." for an index outside 0 to count - 1.
  virtual OrvErr GetSample(int index, OrvSampleEvent* event) const = 0;
  // The timestamp of sample `index` in ns; the same index check.
  virtual OrvErr GetSampleTime(int index, uint64_t& time_ns) const = 0;
};

// A report over the bytes of one compact sample batch, which it does not own: they are the copy
// an OrvTransportMsgEvent holds. Made only by CreateSensorSampleReport, which checks that the
// bytes hold every record the header announces.
class OrvCompactSensorSampleReport : public OrvSensorSampleReport {
 public:
  uint32_t GetClientId() const override;
  uint32_t GetSamplingId() const override;
  OrvSensorType GetSensorType() const override;
  int GetSampleCount() const override;
  OrvErr GetSample(int index, OrvSampleEvent* event) const override;
  OrvErr GetSampleTime(int index, uint64_t& time_ns) const override;

 private:
  friend refcount::reffed_ptr<OrvSensorSampleReport> CreateSensorSampleReport(const OrvTransportMsgEvent* event,
                                                                              OrvErr* err);
  // `data` holds every record its header announces.
  explicit OrvCompactSensorSampleReport(const uint8_t* data) : data_(data) {}

  uint32_t ValuesPerSample() const;
  // The start of record `index`, or null (logged) when there is none.
  const uint8_t* Record(int index) const;

  const uint8_t* const data_;
};

// The report of a raw message (kind 9) holding a compact sample batch of version 1, on the heap
// of its bytes; the caller keeps its reference on `event` until it has dropped the report. Empty
// otherwise, with `*err` (when given) saying why: 8 for a message that is no compact batch (an
// event envelope, another version, fewer than 4 bytes), which is not logged; 15 for a batch that
// a peer got wrong (more than 16 values per sample, or fewer bytes than the records it
// announces), logged; 6 without memory; 9 for a null event. 0 with a report.
refcount::reffed_ptr<OrvSensorSampleReport> CreateSensorSampleReport(const OrvTransportMsgEvent* event,
                                                                     OrvErr* err = nullptr);

}  // namespace orv
