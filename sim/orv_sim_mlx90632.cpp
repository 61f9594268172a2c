/*
 * Simulates the sensor from its EEPROM words up to its bus transfers. Temperatures set by the test
 * are turned into raw measurement words by running the conversion formula backwards, with the
 * calibration decoded from the stored words, so its rounding is included. Compute therefore has to
 * run after each change of calibration or temperature, unless the test supplied the words itself.
 * I2cTransfer checks the shape of a transfer and the planned faults, then moves words through
 * ReadWord and WriteWord. mutex_ guards this state, and the private helpers run with it held.
 */
#include "sim/orv_sim_mlx90632.h"

#include <algorithm>
#include <cmath>

namespace orv {

namespace {

constexpr double kTwo19 = 524288.0;
constexpr double kKelvin = 273.15;
constexpr uint16_t kCalibrationEnd = 0x2430;
// Factors that turn the 32-bit calibration values into stored integers, in the order of the table.
// Entries 4 to 11 are stored as 0.
constexpr double kDiv32[17] = {0x1p8, 0x1p20, 0x1p44, 0x1p8, 1, 1, 1, 1, 1, 1, 1, 1, 0x1p16, 0x1p8, 0x1p46, 0x1p36, 0x1p36};
// Calibration entries by their index in the EEPROM table.
enum : int { kPr = 0, kPg = 1, kPt = 2, kPo = 3, kEa = 12, kEb = 13, kFa = 14, kFb = 15, kGa = 16 };
constexpr uint16_t kGbAddr = 0x242E;
constexpr uint16_t kKaAddr = 0x242F;
// The settings a chip as shipped holds: calibration and CRC present, the power-on EEPROM control,
// and the refresh-rate settings with bits 10..8 set.
constexpr std::pair<uint16_t, uint16_t> kSettings[] = {{0x24C0, 1},      {0x24C1, 1},      {0x24D4, 2},
                                                       {0x24E1, 0x070C}, {0x24E2, 0x070C}, {0x24F1, 0x070C},
                                                       {0x24F2, 0x070C}, {0x24F3, 0x070C}};
// In extended mode the two words the formula subtracts.
constexpr int16_t kExtendedOffset = 100;

// Rounds to the nearest integer and saturates, so 40000 becomes 32767 and does not wrap to a
// negative word.
int16_t ToWord(double value) { return static_cast<int16_t>(std::clamp(std::round(value), -32768.0, 32767.0)); }

}  // namespace

OrvSimMlx90632::OrvSimMlx90632(uint16_t product) {
  {
    // The block releases the lock before SetCalibration, which takes mutex_ itself.
    OrvLockGuard lock(mutex_);
    eeprom_[kRegProductCode] = product;
    for (const auto& [addr, value] : kSettings) {
      eeprom_[addr] = value;
    }
  }
  SetCalibration(Calibration{});
}

void OrvSimMlx90632::SetCalibration(const Calibration& cal) {
  OrvLockGuard lock(mutex_);
  const double value32[17] = {cal.p_r, cal.p_g, cal.p_t, cal.p_o, 0, 0, 0, 0, 0, 0, 0, 0, cal.ea, cal.eb, cal.fa, cal.fb, cal.ga};
  for (int i = 0; i < 17; i++) {
    // The low word goes to the lower address: P_R = -1 scales to -256 (0xFFFFFF00), stored as
    // 0xFF00 and then 0xFFFF. The scaled value must fit in a signed 32-bit integer, or the cast
    // loses its high bits.
    const auto raw = static_cast<uint32_t>(static_cast<int32_t>(std::llround(value32[i] * kDiv32[i])));
    eeprom_[static_cast<uint16_t>(kRegCalibration + 2 * i)] = static_cast<uint16_t>(raw);
    eeprom_[static_cast<uint16_t>(kRegCalibration + 2 * i + 1)] = static_cast<uint16_t>(raw >> 16);
  }
  eeprom_[kGbAddr] = static_cast<uint16_t>(ToWord(cal.gb * 1024.0));
  eeprom_[kKaAddr] = static_cast<uint16_t>(ToWord(cal.ka * 1024.0));
  eeprom_[kRegCustomer] = static_cast<uint16_t>(ToWord(cal.ha * 16384.0));
  eeprom_[kRegCustomer + 1] = static_cast<uint16_t>(ToWord(cal.hb * 1024.0));
  // Must come last, since Compute reads the calibration back from the words stored above.
  Compute();
}

uint16_t OrvSimMlx90632::Stored(uint16_t addr) const {
  // Uses find so that reading an address nobody set gives 0 without adding an entry.
  auto it = eeprom_.find(addr);
  return it == eeprom_.end() ? uint16_t{0} : it->second;
}

OrvSimMlx90632::Calibration OrvSimMlx90632::Decoded() const {
  double v[17];
  for (int i = 0; i < 17; i++) {
    const uint32_t raw = Stored(static_cast<uint16_t>(kRegCalibration + 2 * i)) |
                         static_cast<uint32_t>(Stored(static_cast<uint16_t>(kRegCalibration + 2 * i + 1))) << 16;
    // The cast to int32_t restores the sign before the scaling is undone.
    v[i] = static_cast<int32_t>(raw) / kDiv32[i];
  }
  Calibration c;
  c.p_r = v[kPr];
  c.p_g = v[kPg];
  c.p_t = v[kPt];
  c.p_o = v[kPo];
  c.ea = v[kEa];
  c.eb = v[kEb];
  c.fa = v[kFa];
  c.fb = v[kFb];
  c.ga = v[kGa];
  c.gb = static_cast<int16_t>(Stored(kGbAddr)) / 1024.0;
  c.ka = static_cast<int16_t>(Stored(kKaAddr)) / 1024.0;
  c.ha = static_cast<int16_t>(Stored(kRegCustomer)) / 16384.0;
  c.hb = static_cast<int16_t>(Stored(kRegCustomer + 1)) / 1024.0;
  return c;
}

// Calculated from the current words on each request, so it follows every change SetWord makes to
// them. The customer words lie outside the calibration range and are appended after it.
uint16_t OrvSimMlx90632::Crc() const {
  std::vector<uint16_t> words;
  for (uint16_t a = kRegCalibration; a <= kCalibrationEnd; a++) {
    words.push_back(Stored(a));
  }
  for (uint16_t a = kRegCustomer; a <= kRegCustomer + 1; a++) {
    words.push_back(Stored(a));
  }
  // Bit by bit, most significant first, over the words' bytes as the bus carries them.
  uint16_t crc = 0;
  for (uint16_t w : words) {
    for (uint8_t byte : {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)}) {
      crc = static_cast<uint16_t>(crc ^ byte << 8);
      for (int bit = 0; bit < 8; bit++) {
        // The cast drops the bit shifted out at the top. From crc 0, a byte 0x01 becomes 0x0100,
        // reaches 0x8000 after seven shifts, and the eighth leaves 0x1021.
        crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? crc << 1 ^ 0x1021 : crc << 1);
      }
    }
  }
  return crc;
}

void OrvSimMlx90632::SetWord(uint16_t addr, uint16_t value) {
  OrvLockGuard lock(mutex_);
  eeprom_[addr] = value;
  Compute();
}

uint16_t OrvSimMlx90632::GetWord(uint16_t addr) {
  OrvLockGuard lock(mutex_);
  // Live registers such as control and status are not visible here, only stored words and the CRC.
  // Corruption flips the CRC's lowest bit, so the result is sure to differ from the true one.
  return addr == kRegCrc ? static_cast<uint16_t>(crc_corrupt_ ? Crc() ^ 1 : Crc()) : Stored(addr);
}

void OrvSimMlx90632::CorruptCrc(bool corrupt) {
  OrvLockGuard lock(mutex_);
  crc_corrupt_ = corrupt;
}

void OrvSimMlx90632::SetTemperatures(double object_c, double ambient_c) {
  OrvLockGuard lock(mutex_);
  object_c_ = object_c;
  ambient_c_ = ambient_c;
  computed_ = true;
  Compute();
}

void OrvSimMlx90632::SetNormalWords(const int16_t words[6]) {
  OrvLockGuard lock(mutex_);
  // Stops Compute for both modes, so the extended words keep their last values until
  // SetTemperatures turns it on again.
  computed_ = false;
  std::copy(words, words + 6, normal_);
}

void OrvSimMlx90632::SetExtendedWords(const int16_t words[8]) {
  OrvLockGuard lock(mutex_);
  computed_ = false;
  std::copy(words, words + 8, extended_);
}

std::vector<int16_t> OrvSimMlx90632::NormalWords() {
  OrvLockGuard lock(mutex_);
  return std::vector<int16_t>(normal_, normal_ + 6);
}

std::vector<int16_t> OrvSimMlx90632::ExtendedWords() {
  OrvLockGuard lock(mutex_);
  return std::vector<int16_t>(extended_, extended_ + 8);
}

void OrvSimMlx90632::Compute() {
  if (!computed_) {
    return;
  }
  const Calibration c = Decoded();
  // AMB of the ambient temperature: P_T d^2 + d / P_G = ambient - P_O with d = AMB - P_R.
  const double t = ambient_c_ - c.p_o;
  // This form of the quadratic's root does not divide by P_T, so P_T = 0 works: with a positive
  // P_G it reduces to d = t * P_G.
  const double d = 2.0 * t / (1.0 / c.p_g + std::sqrt(1.0 / (c.p_g * c.p_g) + 4.0 * c.p_t * t));
  double amb = c.p_r + d;
  // The ambient word of that AMB over the reference word, and the AMB the rounded word gives.
  const double reference = kReference;
  const int16_t ambient_word = ToWord(12.0 * amb * reference / (kTwo19 - amb * c.gb));
  // From here on the rounded word replaces the requested ambient temperature, so the object words
  // fit the ambient value a reader will derive from them.
  const double a = ambient_word / 12.0;
  amb = a / (a * c.gb + reference) * kTwo19;
  const double ta = (amb - c.eb) / c.ea + 25.0;
  const double b = 1.0 + c.fb * (ta - 25.0);
  // STO that makes the object term come out at the object temperature.
  const double radiance = std::pow(object_c_ + kKelvin + c.hb, 4) - std::pow(ta + kKelvin, 4);
  // The object temperature is known here, so its own correction is applied directly, with no
  // iteration.
  const double gain = b + c.ga * (object_c_ - 25.0);
  const double scale = (a * c.ka + reference) / kTwo19;
  // Normal mode: (S1 + S2) / 24 over the scale.
  const double sum = radiance * c.fa * 0.98 * c.ha * gain * scale * 24.0;
  const int16_t total = ToWord(sum);
  const auto s1 = static_cast<int16_t>(total / 2);
  // Taking the remainder keeps the sum exact for odd totals: 7 splits into 3 and 4, -7 into -3 and
  // -4.
  const auto s2 = static_cast<int16_t>(total - s1);
  const int16_t normal[6] = {s1, s2, ambient_word, s1, s2, kReference};
  std::copy(normal, normal + 6, normal_);
  // Extended mode: ((X0 - X1 - X3 + X4) / 2 + X6 + X7) / 12 over the scale.
  const double twelve_s = std::round(radiance * c.fa * 0.5 * c.ha * gain * scale * 12.0);
  const int16_t quarter = ToWord(twelve_s / 4.0);
  // Takes up what rounding the quarter lost. For 1001, quarter is 250 and first 601, and the
  // formula gives (601 - 100 - 100 + 601) / 2 + 250 + 250 = 1001.
  const int16_t first = ToWord(twelve_s - 2.0 * quarter + kExtendedOffset);
  const int16_t extended[8] = {first, kExtendedOffset, ambient_word, kExtendedOffset, first, kReference, quarter, quarter};
  std::copy(extended, extended + 8, extended_);
}

void OrvSimMlx90632::SetCyclePosition(uint16_t position) {
  OrvLockGuard lock(mutex_);
  position_ = position;
}

void OrvSimMlx90632::SetCycleAdvance(bool advance) {
  OrvLockGuard lock(mutex_);
  advance_ = advance;
}

uint16_t OrvSimMlx90632::control() {
  OrvLockGuard lock(mutex_);
  return control_;
}

bool OrvSimMlx90632::extended() {
  OrvLockGuard lock(mutex_);
  return (control_ >> 4 & 0x1F) == kSelectExtended;
}

bool OrvSimMlx90632::continuous() {
  OrvLockGuard lock(mutex_);
  return (control_ >> 1 & 0x3) == 3;
}

uint32_t OrvSimMlx90632::resets() {
  OrvLockGuard lock(mutex_);
  return resets_;
}

uint32_t OrvSimMlx90632::status_reads() {
  OrvLockGuard lock(mutex_);
  return status_reads_;
}

void OrvSimMlx90632::FailAddress(uint16_t addr, uint32_t times, OrvErr err) {
  OrvLockGuard lock(mutex_);
  // Leaves at most one fault per address: a new call replaces the earlier one, and times = 0 just
  // removes it.
  std::erase_if(faults_, [addr](const Fault& f) { return f.addr == addr; });
  if (times != 0) {
    faults_.push_back({addr, times, err});
  }
}

void OrvSimMlx90632::RestartCycle() {
  // Each mode starts at its own first position, and the flag is cleared so that data from before
  // the restart does not count as new.
  position_ = (control_ >> 4 & 0x1F) == kSelectExtended ? 17 : 1;
  new_data_ = false;
}

OrvErr OrvSimMlx90632::CheckFaults(uint16_t first, size_t words) {
  for (Fault& f : faults_) {
    // A fault hits when its address lies anywhere in the transfer, and one transfer uses up one
    // count of one fault. Spent entries stay in the list with times 0 and are skipped.
    if (f.times != 0 && f.addr >= first && f.addr < first + words) {
      f.times--;
      return f.err;
    }
  }
  return kOrvErrNone;
}

uint16_t OrvSimMlx90632::ReadWord(uint16_t addr) {
  const bool extended = (control_ >> 4 & 0x1F) == kSelectExtended;
  if (addr == kRegStatus) {
    status_reads_++;
    // The value is taken before the cycle advances. After a restart in continuous normal mode the
    // first read gives 4 (position 1, no data) and the next 9 (position 2, new data).
    const auto value = static_cast<uint16_t>(position_ << 2 | (new_data_ ? 1 : 0));
    if (advance_ && (control_ >> 1 & 0x3) == 3) {
      // Extended mode cycles through 17, 18 and 19, normal mode through 1 and 2; a position
      // outside the cycle returns to its start.
      position_ = extended ? static_cast<uint16_t>(position_ >= 17 && position_ < 19 ? position_ + 1 : 17)
                           : static_cast<uint16_t>(position_ == 1 ? 2 : 1);
      new_data_ = true;
    }
    return value;
  }
  if (addr == kRegControl) {
    return control_;
  }
  if (addr >= kRegNormal && addr < kRegNormal + 6) {
    // Words of the mode that is not selected read as 0.
    return extended ? 0 : static_cast<uint16_t>(normal_[addr - kRegNormal]);
  }
  if (addr >= kRegExtended && addr < kRegExtended + 8) {
    return extended ? static_cast<uint16_t>(extended_[addr - kRegExtended]) : 0;
  }
  if (addr == kRegCrc) {
    return static_cast<uint16_t>(crc_corrupt_ ? Crc() ^ 1 : Crc());
  }
  return Stored(addr);
}

OrvErr OrvSimMlx90632::WriteWord(uint16_t addr, uint16_t value) {
  switch (addr) {
    case kRegControl:
      control_ = value;
      RestartCycle();
      return kOrvErrNone;
    case kRegCommand:
      // Only command 6 acts, as a reset; other commands are accepted without effect.
      if (value == 6) {
        control_ = kControlReset;
        resets_++;
        RestartCycle();
      }
      return kOrvErrNone;
    case kRegStatus:
      // Writing 0 to bit 0 acknowledges the data; writing 1 leaves the flag alone, and the other
      // bits are ignored.
      if ((value & 1) == 0) {
        new_data_ = false;
      }
      return kOrvErrNone;
    default:
      // The EEPROM is not written here.
      return kOrvErrIo;
  }
}

OrvErr OrvSimMlx90632::I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) {
  OrvErr err = BeginTransaction(0, 0);
  // Two shapes are accepted: address and value (4 bytes) with no reply, or an address (2 bytes)
  // followed by a read.
  const bool write = tx_len == 4 && rx_len == 0;
  if (err == kOrvErrNone && !write && !(tx_len == 2 && rx_len > 0)) {
    err = kOrvErrIo;  // not a transfer the chip answers
  }
  if (err == kOrvErrNone) {
    OrvLockGuard lock(mutex_);
    const auto first = static_cast<uint16_t>(tx[0] << 8 | tx[1]);
    // An odd read length counts its last half word, so 3 bytes cover two words.
    err = CheckFaults(first, write ? 1 : (rx_len + 1) / 2);
    if (err == kOrvErrNone && write) {
      err = WriteWord(first, static_cast<uint16_t>(tx[2] << 8 | tx[3]));
    } else if (err == kOrvErrNone) {
      for (size_t i = 0; i < rx_len; i += 2) {
        // Each word goes through ReadWord, so a burst that crosses the status register also counts
        // as a status read and may advance the cycle.
        const uint16_t word = ReadWord(static_cast<uint16_t>(first + i / 2));
        rx[i] = static_cast<uint8_t>(word >> 8);
        if (i + 1 < rx_len) {
          rx[i + 1] = static_cast<uint8_t>(word);
        }
      }
    }
  }
  // Failed transfers are logged too, with their error but without reply bytes, since rx is not
  // filled completely on those paths.
  LogEntry entry{false, 0, tx_len != 0, std::vector<uint8_t>(tx, tx + tx_len), {}, err};
  if (err == kOrvErrNone && rx_len != 0) {
    entry.rx.assign(rx, rx + rx_len);
  }
  AppendLog(std::move(entry));
  return err;
}

}  // namespace orv
