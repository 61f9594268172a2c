// The events a flicker sensor sends each of its clients in place of samples, shared by the
// flicker drivers: a format event (13) that says how the stream's bytes encode samples, then data
// events (4) with the stream's bytes, each on the transport and channel the client asked its
// samples on. The sender keeps, per client, whether it has had the format in force and whether it
// is in step with the stream:
// - a client that has not had the current format (one that joined a running stream) gets it before
//   its first data;
// - a stream of deltas (compressed1) decodes only from a capture's start, so a client that joined
//   mid-capture, or missed a chunk, gets data again from the next capture (is_discontinuous);
//   fixed-size samples decode from any chunk;
// - a data event is sent only while the client's transport is ready to send (fewer than
//   OrvTransport::kTxQueueHighWater messages waiting); otherwise it is dropped and counted (the
//   1st, 2nd, 4th ... drop logged). Format events always go;
// - a data event's offset counts the stream's bytes from the first one sent to that client (a
//   client decodes from its own start): a client there when the stream starts sees the stream's
//   offsets, one that joined later offsets from its first capture, and bytes it missed since show
//   as a gap.
// Clients without a transport (internal ones) get nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/orv_err.h"
#include "core/orv_vector.h"
#include "msg/orv_msg.h"
#include "msg/orv_server.h"
#include "sensor/orv_sample_reporter.h"
#include "sensor/orv_sensor.h"

namespace orv {

// How the stream's bytes encode samples.
struct OrvFlickerFormat {
  uint32_t rate_hz = 0;
  OrvMsgFlickerFormatSampleWidth sample_width = 0;
  uint8_t lsb_ignore_bits = 0;
  uint8_t msb_ignore_bits = 0;
};

// What a data event says of its bytes.
struct OrvFlickerDataMeta {
  uint8_t channel_mask = 0;
  float gain = 0;
  uint16_t saturation_count = 0;
  // The bytes begin a capture: a decoder restarts.
  bool is_discontinuous = false;
};

// Used on the flicker sensor's workers, one at a time (the proxies of a worker group never run at
// once); the counters from any thread.
class OrvFlickerEventSender {
 public:
  // `prefix`: the driver's log prefix without its colon ("TCS3410").
  explicit OrvFlickerEventSender(const char* prefix) : prefix_(prefix) {}

  // The stream starts in `format`, its offsets from 0: each client of `sensor` gets the format
  // event now; a client of a delta stream then waits for the first capture's start.
  void Start(OrvSensor* sensor, const OrvFlickerFormat& format);
  // The running stream's format changes: each client gets the new one now.
  void SendFormat(OrvSensor* sensor, const OrvFlickerFormat& format);
  // `length` bytes of the stream at stream offset `offset` to each client of `sensor`, in list
  // order, as the header says (the low 32 bits of the client's offset go out).
  void SendData(OrvSensor* sensor, uint64_t offset, const uint8_t* data, size_t length,
                const OrvFlickerDataMeta& meta);

  const OrvFlickerFormat& format() const { return format_; }
  // Data events sent, and dropped for a client that was not ready.
  uint64_t data_sent() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t data_dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Sends one event of `type` whose data are `bytes` to the client of `reporter`, as server
  // `server`, on the channel of the reporter's request (non-wake-up or not). With
  // `only_when_ready` and the client's transport not ready, nothing is sent, `*dropped` is set and
  // the result is kOrvErrNone. A reporter without a transport: kOrvErrNotAvailable.
  static OrvErr SendMsgToClient(OrvServer* server, OrvMsgEventType type, const uint8_t* bytes, size_t length,
                                OrvSampleReporter* reporter, bool only_when_ready, bool* dropped);

 private:
  struct Client {
    uint32_t sampling_id;
    // The format generation it had (0: none).
    uint32_t format_gen;
    bool in_stream;
    // The stream offset of the first bytes it was sent, once it was sent some.
    bool has_base;
    uint64_t base;
  };

  // Forgets the clients that left `sensor`.
  void Prune(OrvSensor* sensor);
  // The client of `reporter`, added when new; null without memory.
  Client* ClientOf(OrvSampleReporter* reporter);
  void SendFormatTo(OrvSensor* sensor, OrvSampleReporter* reporter, Client* client);
  bool Deltas() const { return format_.sample_width == kOrvFlickerSampleCompressed1; }

  const char* const prefix_;
  OrvFlickerFormat format_;
  // Counts the formats announced; 0 before the first.
  uint32_t format_gen_ = 0;
  OrvVector<Client, kOrvHeapLowPower> clients_;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace orv
