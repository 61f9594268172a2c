// The spectral and flicker client's inner parts: the converter that turns the sample bytes of
// flicker data events into signed 32-bit samples in the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msg/orv_msg.h"

namespace orv {

class OrvSpectralImpl {
 public:
  // Not locked: one thread at a time (the client API worker).
  class SampleConverter {
   public:
    // Starts in the default format delivering 24-bit samples, so data that arrives before any
    // format event converts to its values rather than to zeros.
    SampleConverter() = default;
    virtual ~SampleConverter() = default;

    // Starts a new flicker capture into `buffer` (`capacity` samples) delivering samples
    // `output_bits` wide (1 to 32): clears the configured flag and the counters; the input
    // format and the compressed stream's position stay. False (nothing changed) for a width
    // outside 1 to 32.
    bool Enable(int32_t* buffer, size_t capacity, uint8_t output_bits);

    // Fixed-size samples of `sample_bytes` (2 to 4) with `msb_ignore_bits` high and
    // `lsb_ignore_bits` low bits carrying no signal. False, with a warning and nothing changed,
    // for a combination outside the limits.
    bool ConfigureUncompressedInputFormat(size_t sample_bytes, uint8_t msb_ignore_bits, uint8_t lsb_ignore_bits,
                                          bool little_endian);
    void ConfigureCompressed1InputFormat();
    // Little-endian 4-byte samples whose top byte carries no signal; the input format stays.
    void ConfigureDefaultFormat();

    // Converts one message's bytes and advances the sequence number and received bytes.
    bool Convert(const uint8_t* data, size_t length, bool discontinuous);
    bool ConvertUncompressed(const uint8_t* data, size_t length);
    bool ConvertCompressed1(const uint8_t* data, size_t length, bool discontinuous);
    // Reads the next delta of the compressed stream at the bit position and advances past it;
    // false (position unchanged) when the message ends first or the delta is invalid.
    bool GetUncompressed1Sample(const uint8_t* data, size_t length, int& delta);
    // After a conversion: counts the converted message into the sequence number and received
    // bytes. Convert does it itself.
    void Count(size_t length);

    // The sequence number of the first sample of a message whose stream offset is `offset`.
    uint32_t GetSeqNum(uint32_t offset) const;

    bool compressed1() const { return input_format_ == kOrvFlickerSampleCompressed1; }
    bool configured() const { return configured_; }
    size_t produced() const { return produced_; }
    uint32_t seq_num() const { return seq_num_; }
    uint32_t received_bytes() const { return received_bytes_; }

   private:
    enum class Read { kDelta, kNeedMore, kInvalid };
    Read ReadDelta(const uint8_t* data, size_t length, int32_t* delta);
    // The 8 stream bits from bit `pos` on; false when they run past the message.
    bool ReadGroup(const uint8_t* data, size_t length, int64_t pos, uint8_t* group) const;
    int32_t ShiftCompressed(int32_t value) const;
    void SetRightShift();

    int32_t* buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t produced_ = 0;
    // Compressed samples decoded by the last conversion, stored or not: the sequence number
    // counts them all, so it stays exact when the buffer overflows.
    size_t decoded_ = 0;
    OrvMsgFlickerFormatSampleWidth input_format_ = 0;
    bool configured_ = false;
    bool little_endian_ = true;
    size_t sample_bytes_ = 4;
    uint32_t mask_ = 0xFFFFFFFF;
    uint8_t output_bits_ = 24;
    uint8_t left_shift_ = 8;
    int8_t right_shift_ = 8;
    uint32_t seq_num_ = 0;
    uint32_t received_bytes_ = 0;
    int64_t bit_pos_ = 0;
    uint8_t carried_byte_ = 0;
    int32_t running_value_ = 0;
  };
};

}  // namespace orv
