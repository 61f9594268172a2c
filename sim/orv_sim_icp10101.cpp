/*
 * Plays the bus side of a command-driven barometer. A transfer first runs its written bytes
 * through CommandLocked, which records the kind of answer due in answer_, then fills its read
 * bytes in AnswerLocked from that choice, so command and read may share a transfer or come in two.
 * Set-up and inspection work on the same state under model_mutex_.
 */
#include "sim/orv_sim_icp10101.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/orv_clock.h"
#include "sim/orv_sim_nearest.h"

namespace orv {

namespace {

constexpr uint8_t kOtpAddress[5] = {0xC5, 0x95, 0x00, 0x66, 0x9C};
// Reference pressures in Pa: Pressure() lays its curve through the raw outputs l0, l1 and l2 at
// these three points.
constexpr double kP[3] = {45000.0, 80000.0, 105000.0};

}  // namespace

// Works from the top bit down; the cast drops the bit shifted out. The bytes 0xBE 0xEF give 0x92.
uint8_t OrvSimIcp10101::Crc8(const uint8_t* data, size_t len) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < len; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++) {
      crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x31 : crc << 1);
    }
  }
  return crc;
}

double OrvSimIcp10101::Pressure(const std::array<int16_t, 4>& c, uint32_t raw_p, uint16_t raw_t) {
  // Centred on mid-scale, so the temperature terms of c[0] to c[2] vanish at 32768 (42.5 degrees)
  // and s runs from 0 to 64.
  const double t = raw_t - 32768.0;
  const double s = t * t / 16777216.0;
  const double l0 = 3670016.0 + c[0] * s;
  const double l1 = 2048.0 * c[3] + c[1] * s;
  const double l2 = 12058624.0 + c[2] * s;
  const double cc = (l0 * l1 * (kP[0] - kP[1]) + l1 * l2 * (kP[1] - kP[2]) + l2 * l0 * (kP[2] - kP[0])) /
                    (l2 * (kP[0] - kP[1]) + l0 * (kP[1] - kP[2]) + l1 * (kP[2] - kP[0]));
  const double a = (kP[0] * l0 - kP[1] * l1 - (kP[1] - kP[0]) * cc) / (l0 - l1);
  const double b = (kP[0] - a) * (l0 + cc);
  return a + b / (cc + raw_p);
}

double OrvSimIcp10101::Temperature(uint16_t raw_t) { return -45.0 + raw_t * 175.0 / 65536.0; }

OrvSimIcp10101::OrvSimIcp10101(uint16_t id) : id_(id) {}

void OrvSimIcp10101::SetCalibration(const std::array<int16_t, 4>& c) {
  OrvLockGuard lock(model_mutex_);
  calib_ = c;
}

void OrvSimIcp10101::SetRaw(uint32_t pressure, uint16_t temperature) {
  OrvLockGuard lock(model_mutex_);
  raw_p_ = pressure & 0xFFFFFF;
  raw_t_ = temperature;
}

void OrvSimIcp10101::SetTemperature(double celsius) {
  OrvLockGuard lock(model_mutex_);
  raw_t_ = static_cast<uint16_t>(OrvSimNearestRaw(
      [](int64_t raw) { return Temperature(static_cast<uint16_t>(raw)); }, 0, 0xFFFF, celsius));
}

// Solves for the temperature set now, so SetTemperature has to come first: a later change keeps
// raw_p_ and moves the pressure it converts to.
void OrvSimIcp10101::SetPressure(double pascal) {
  OrvLockGuard lock(model_mutex_);
  const std::array<int16_t, 4> c = calib_;
  const uint16_t t = raw_t_;
  raw_p_ = static_cast<uint32_t>(OrvSimNearestRaw(
      [&](int64_t raw) { return Pressure(c, static_cast<uint32_t>(raw), t); }, 1, 0xFFFFFF, pascal));
}

void OrvSimIcp10101::SpoilCrc(size_t word, uint32_t times) {
  OrvLockGuard lock(model_mutex_);
  if (word < spoil_.size()) {
    spoil_[word] = times;
  }
}

std::array<int16_t, 4> OrvSimIcp10101::calibration() {
  OrvLockGuard lock(model_mutex_);
  return calib_;
}

std::array<uint64_t, 4> OrvSimIcp10101::Measurements() {
  OrvLockGuard lock(model_mutex_);
  return measurements_;
}

bool OrvSimIcp10101::MeasuredWithin(uint64_t ns) {
  OrvLockGuard lock(model_mutex_);
  // measured_ covers the start, when last_measure_ns_ is still 0 and would pass for a measurement
  // at time zero.
  return measured_ && OrvGetCurrentTimeNs() - last_measure_ns_ < ns;
}

OrvErr OrvSimIcp10101::CommandLocked(const uint8_t* tx, size_t len, uint64_t now_ns) {
  if (len == sizeof(kOtpAddress) && std::equal(tx, tx + len, kOtpAddress)) {
    otp_mode_ = true;
    otp_next_ = 0;
    answer_ = Answer::kNone;
    return kOrvErrNone;
  }
  if (len != 2) {
    return kOrvErrIo;
  }
  const uint16_t cmd = static_cast<uint16_t>(tx[0] << 8 | tx[1]);
  answer_ = Answer::kNone;
  if (cmd == kCmdReadId) {
    answer_ = Answer::kId;
    return kOrvErrNone;
  }
  if (cmd == kCmdSoftReset) {
    otp_mode_ = false;
    ready_ns_ = 0;
    return kOrvErrNone;
  }
  if (cmd == kCmdOtpRead) {
    // The pointer moves when the word is read, not here, so repeating the command without a read
    // offers the same word. After four words the command fails until the address write restarts
    // the pointer.
    answer_ = otp_mode_ && otp_next_ < calib_.size() ? Answer::kOtp : Answer::kNone;
    return answer_ == Answer::kOtp ? kOrvErrNone : kOrvErrIo;
  }
  for (size_t mode = 0; mode < 4; mode++) {
    if (cmd == kCmdMeasure[mode]) {
      answer_ = Answer::kResult;
      ready_ns_ = now_ns + kConversionNs[mode];
      measured_ = true;
      last_measure_ns_ = now_ns;
      measurements_[mode]++;
      return kOrvErrNone;
    }
  }
  return kOrvErrIo;
}

OrvErr OrvSimIcp10101::AnswerLocked(uint8_t* rx, size_t len, uint64_t now_ns) {
  std::vector<uint16_t> words;
  if (answer_ == Answer::kId) {
    words = {id_};
  } else if (answer_ == Answer::kOtp) {
    words = {static_cast<uint16_t>(calib_[otp_next_++])};
    answer_ = Answer::kNone;
  } else if (answer_ == Answer::kResult && now_ns >= ready_ns_) {
    // A raw pressure of 0x123456 goes out as 0x1234 and 0x565A; the low byte of the second word is
    // a constant, not data.
    words = {static_cast<uint16_t>(raw_p_ >> 8), static_cast<uint16_t>((raw_p_ & 0xFF) << 8 | 0x5A), raw_t_};
  } else {
    // Nothing to say, or a conversion still running.
    return kOrvErrIo;
  }
  // A shorter read takes just the leading words. With at most three words, i also stays inside
  // spoil_.
  if (len % 3 != 0 || len / 3 > words.size()) {
    return kOrvErrIo;
  }
  for (size_t i = 0; i < len / 3; i++) {
    uint8_t* w = rx + 3 * i;
    w[0] = static_cast<uint8_t>(words[i] >> 8);
    w[1] = static_cast<uint8_t>(words[i]);
    w[2] = Crc8(w, 2);
    // Spoiling goes by position in the answer, whatever its kind, and a count falls only when that
    // word is sent.
    if (spoil_[i] != 0) {
      w[2] ^= 0xA5;
      if (spoil_[i] != kAlways) {
        spoil_[i]--;
      }
    }
  }
  return kOrvErrNone;
}

OrvErr OrvSimIcp10101::I2cTransfer(const uint8_t* tx, size_t tx_len, uint8_t* rx, size_t rx_len) {
  // Faults aimed at a "register" take the command's first byte, or 0 for a read.
  OrvErr err = BeginTransaction(tx_len != 0 ? tx[0] : 0, 1);
  if (err == kOrvErrNone) {
    OrvLockGuard lock(model_mutex_);
    // One time stamp serves both halves, so a measurement command with a read in the same transfer
    // returns an error although its conversion has started.
    const uint64_t now = OrvGetCurrentTimeNs();
    if (tx_len != 0) {
      err = CommandLocked(tx, tx_len, now);
    }
    if (err == kOrvErrNone && rx_len != 0) {
      err = AnswerLocked(rx, rx_len, now);
    }
  }
  LogEntry entry{false, 0, tx_len != 0, {}, {}, err, false};
  if (tx_len != 0) {
    entry.tx.assign(tx, tx + tx_len);
  }
  if (rx_len != 0 && err == kOrvErrNone) {
    entry.rx.assign(rx, rx + rx_len);
  }
  AppendLog(std::move(entry));
  return err;
}

}  // namespace orv
