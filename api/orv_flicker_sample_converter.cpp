/*
 * Turns the flicker sensor's bytes into sign-extended 32-bit samples in the caller's buffer and
 * numbers them. Enable sets the buffer and output width and a Configure call the input format;
 * each message then goes through GetSeqNum, a conversion and Count, in that order, because
 * GetSeqNum compares the message's offset with the bytes counted before it. Uncompressed samples
 * stand alone, while compressed ones are differences, so running_value_, bit_pos_ and carried_
 * link one message to the next.
 */
#include "api/orv_light_flicker_impl.h"

#include <cstring>

#include "core/orv_log.h"

namespace orv {

namespace {

constexpr uint32_t kCompressedValueBits = 12;
constexpr int kMaxGroups = 4;
// Bit 28 of the distance from the received bytes to a message's offset: the offset lies behind.
constexpr uint32_t kOffsetBehindBit = 1u << 28;
constexpr uint32_t kGapMask = (1u << 29) - 1;

}  // namespace

using Converter = OrvSpectralImpl::SampleConverter;

// Uncompressed samples are first aligned to bit 31, while compressed ones sit in the low 12 bits,
// hence the two bases. For 24-bit output the result is 32 - 24 = 8, or 12 - 24 = -12, which
// ShiftCompressed takes as 12 up.
void Converter::SetRightShift() {
  right_shift_ = static_cast<int8_t>(compressed1() ? static_cast<int>(kCompressedValueBits) - output_bits_
                                                   : 32 - output_bits_);
}

bool Converter::Enable(int32_t* buffer, size_t capacity, uint8_t output_bits) {
  if (output_bits == 0 || output_bits > 32) {
    ORV_LOGW("ORV_SpAPI: Invalid output sample width %u", output_bits);
    return false;
  }
  // Samples would be written through a null pointer.
  if (buffer == nullptr && capacity != 0) {
    ORV_LOGW("ORV_SpAPI: No buffer for %zu flicker samples", capacity);
    return false;
  }
  buffer_ = buffer;
  capacity_ = capacity;
  output_bits_ = output_bits;
  // The shift follows the new width in the format in force.
  SetRightShift();
  configured_ = false;
  produced_ = 0;
  decoded_ = 0;
  seq_num_ = 0;
  received_bytes_ = 0;
  return true;
}

bool Converter::ConfigureUncompressedInputFormat(size_t sample_bytes, uint8_t msb_ignore_bits,
                                                  uint8_t lsb_ignore_bits, bool little_endian) {
  const unsigned ignored = static_cast<unsigned>(msb_ignore_bits) + lsb_ignore_bits;
  // The limits keep left_shift_ below 32: two-byte samples may ignore at most 15 bits, which gives
  // 15 + 32 - 16 = 31. A refusal comes before any field changes, so the format in force stays.
  if (sample_bytes < 2 || sample_bytes > 4 || msb_ignore_bits > 16 || lsb_ignore_bits > 16 || ignored > 16 ||
      8 * sample_bytes <= ignored) {
    ORV_LOGW("ORV_SpAPI: Invalid converter config (sbytes:%zu msb:%d lsb:%d)", sample_bytes, msb_ignore_bits,
             lsb_ignore_bits);
    return false;
  }
  input_format_ = static_cast<OrvMsgFlickerFormatSampleWidth>(sample_bytes);
  little_endian_ = little_endian;
  sample_bytes_ = sample_bytes;
  mask_ = 0xFFFFFFFFu << lsb_ignore_bits;
  // Moves the top valid bit to bit 31 so that the later right shift extends the sign. With
  // two-byte samples, 4 ignored top bits and 24-bit output, 0x0ABC goes up by 20 to 0xABC00000 and
  // down by 8 to 0xFFABC000.
  left_shift_ = static_cast<uint8_t>(msb_ignore_bits + 32 - 8 * sample_bytes);
  SetRightShift();
  configured_ = true;
  return true;
}

void Converter::ConfigureCompressed1InputFormat() {
  input_format_ = kOrvFlickerSampleCompressed1;
  SetRightShift();
}

void Converter::ConfigureDefaultFormat() {
  little_endian_ = true;
  sample_bytes_ = 4;
  mask_ = 0xFFFFFFFF;
  left_shift_ = 8;
  right_shift_ = static_cast<int8_t>(32 - output_bits_);
  configured_ = true;
}

bool Converter::Convert(const uint8_t* data, size_t length, bool discontinuous) {
  bool ok = compressed1() ? ConvertCompressed1(data, length, discontinuous) : ConvertUncompressed(data, length);
  if (ok) {
    Count(length);
  }
  return ok;
}

void Converter::Count(size_t length) {
  // Compressed samples that did not fit the buffer count as well, so the numbers of later blocks
  // show the drop.
  seq_num_ += static_cast<uint32_t>(compressed1() ? decoded_ : produced_);
  received_bytes_ += static_cast<uint32_t>(length);
}

bool Converter::ConvertUncompressed(const uint8_t* data, size_t length) {
  // A sample_bytes_ of 0 refuses any non-empty message instead of dividing by zero. Ten bytes of
  // 4-byte samples give n = 2, and 8 != 10 refuses the whole message.
  size_t n = sample_bytes_ == 0 ? 0 : length / sample_bytes_;
  if (n * sample_bytes_ != length) {
    ORV_LOGE("ORV_SpAPI: Received data size (%zu) doesn't fit sample-width (%zu)", length, sample_bytes_);
    return false;
  }
  if (n > capacity_) {
    ORV_LOGW("ORV_SpAPI: Not enough space in sample converter buffer (want:%zu have:%zu). Samples will be dropped.",
             n, capacity_);
    n = capacity_;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = data + i * sample_bytes_;
    uint32_t raw = 0;
    for (size_t b = 0; b < sample_bytes_; ++b) {
      size_t shift = little_endian_ ? b : sample_bytes_ - 1 - b;
      raw |= static_cast<uint32_t>(s[b]) << (8 * shift);
    }
    uint32_t shifted = (raw & mask_) << (left_shift_ % 32);
    buffer_[i] = static_cast<int32_t>(shifted) >> (static_cast<uint8_t>(right_shift_) % 32);
  }
  produced_ = n;
  decoded_ = n;
  return true;
}

// Reads 8 bits at bit position pos, which is negative inside the carried bytes. The index rounds
// down, so pos = -3 gives index -1 and shift 5: three bits from the last carried byte and five
// from data[0]. False means a needed byte lies outside both, and the group is not written.
bool Converter::ReadGroup(const uint8_t* data, size_t length, int64_t pos, uint8_t* group) const {
  // Byte i of the stream: the carried bytes lie at -carried_len_ to -1, the message from 0 on.
  const int64_t index = pos >= 0 ? pos / 8 : -((-pos + 7) / 8);
  const unsigned shift = static_cast<unsigned>(pos - 8 * index);
  const int64_t last = index + (shift != 0 ? 1 : 0);
  if (index < -static_cast<int64_t>(carried_len_) || last >= static_cast<int64_t>(length)) {
    return false;
  }
  auto byte = [&](int64_t i) -> unsigned {
    return i < 0 ? carried_[static_cast<size_t>(static_cast<int64_t>(carried_len_) + i)]
                 : data[static_cast<size_t>(i)];
  };
  unsigned bits = byte(index) >> shift;
  if (shift != 0) {
    bits |= byte(index + 1) << (8 - shift);
  }
  *group = static_cast<uint8_t>(bits);
  return true;
}

// Each group holds seven value bits, lowest group first, and 0x80 marks the last one; the top
// value bit is the sign. 0x48 0x81 gives 72 + 128 = 200, and a lone 0xFF gives -1. bit_pos_ moves
// only past a complete difference, so after kNeedMore it still points at the first group to keep.
Converter::Read Converter::ReadDelta(const uint8_t* data, size_t length, int32_t* delta) {
  uint32_t value = 0;
  for (int g = 0; g < kMaxGroups; ++g) {
    uint8_t group = 0;
    if (!ReadGroup(data, length, bit_pos_ + 8 * g, &group)) {
      return Read::kNeedMore;
    }
    value |= static_cast<uint32_t>(group & 0x7F) << (7 * g);
    if (group & 0x80) {
      const unsigned bits = 7 * static_cast<unsigned>(g + 1);
      const unsigned unused = 32 - bits;
      *delta = static_cast<int32_t>(value << unused) >> unused;
      bit_pos_ += 8 * (g + 1);
      return Read::kDelta;
    }
  }
  return Read::kInvalid;
}

bool Converter::GetUncompressed1Sample(const uint8_t* data, size_t length, int& delta) {
  int32_t d = 0;
  if (ReadDelta(data, length, &d) != Read::kDelta) {
    return false;
  }
  delta = d;
  return true;
}

int32_t Converter::ShiftCompressed(int32_t value) const {
  // Compressed values are 12 bits: a wider output moves them up.
  if (right_shift_ < 0) {
    return static_cast<int32_t>(static_cast<uint32_t>(value) << -right_shift_);
  }
  return value >> right_shift_;
}

bool Converter::ConvertCompressed1(const uint8_t* data, size_t length, bool discontinuous) {
  if (discontinuous) {
    bit_pos_ = 0;
    carried_len_ = 0;
    running_value_ = 0;
  }
  produced_ = 0;
  decoded_ = 0;
  Read read;
  int32_t delta = 0;
  while ((read = ReadDelta(data, length, &delta)) == Read::kDelta) {
    running_value_ = static_cast<int32_t>(static_cast<uint32_t>(running_value_) + static_cast<uint32_t>(delta));
    // The whole message is decoded so the stream stays in step; only what fits is stored.
    if (produced_ < capacity_) {
      buffer_[produced_++] = ShiftCompressed(running_value_);
    }
    ++decoded_;
  }
  // Makes the position relative to the next message: if the last whole sample ended after byte 3
  // of 5, 24 - 40 = -16 leaves two bytes to carry.
  bit_pos_ -= 8 * static_cast<int64_t>(length);
  const int64_t left_bytes = (-bit_pos_ + 7) / 8;
  if (read == Read::kNeedMore && left_bytes <= static_cast<int64_t>(kMaxCarried)) {
    // The groups of a sample the message cut wait for the rest of it in the next one. They are the
    // last bytes of the carried bytes followed by this message.
    uint8_t kept[kMaxCarried] = {};
    const size_t keep = left_bytes > 0 ? static_cast<size_t>(left_bytes) : 0;
    // A separate array is filled because carried_ can be a source too: one carried byte and a
    // one-byte message that still does not end the sample take carried_[0], then data[0].
    for (size_t i = 0; i < keep; ++i) {
      const int64_t at = static_cast<int64_t>(length) - static_cast<int64_t>(keep) + static_cast<int64_t>(i);
      kept[i] = at >= 0 ? data[at] : carried_[static_cast<size_t>(static_cast<int64_t>(carried_len_) + at)];
    }
    std::memcpy(carried_, kept, sizeof(kept));
    carried_len_ = keep;
    return true;
  }
  ORV_LOGE("ORV_SpAPI: Did not process all data (left:%zd bits)!", static_cast<ssize_t>(-bit_pos_));
  bit_pos_ = 0;
  carried_len_ = 0;
  return false;
}

uint32_t Converter::GetSeqNum(uint32_t offset) const {
  if (!compressed1()) {
    return sample_bytes_ == 0 ? 0 : static_cast<uint32_t>(offset / sample_bytes_);
  }
  const uint32_t d = offset - received_bytes_;
  if (d == 0) {
    return seq_num_;
  }
  if (d & kOffsetBehindBit) {
    ORV_LOGW("ORV_SpAPI: Cannot estimate missing gap of data (off:%d total:%d)", static_cast<int>(offset),
             static_cast<int>(received_bytes_));
    return 0;
  }
  // Lost bytes count as samples at the average size seen so far (one byte each before any).
  const uint64_t gap = d & kGapMask;
  // With 1000 bytes and 800 samples counted, an offset of 1100 gives 100 * 800 / 1000 = 80 lost
  // samples and the number 880. Count adds only what arrived, so the gap stays in later
  // differences and is estimated afresh each time.
  const uint64_t lost = received_bytes_ == 0 || seq_num_ == 0 ? gap : gap * seq_num_ / received_bytes_;
  return static_cast<uint32_t>(seq_num_ + lost);
}

}  // namespace orv
