#include "core/orv_string.h"

#include <cstdio>
#include <cstring>

#include "core/orv_log.h"

namespace orv {

OrvString::OrvString(OrvString&& other) noexcept
    : buf_(other.buf_), capacity_(other.capacity_), length_(other.length_) {
  other.buf_ = nullptr;
  other.capacity_ = 0;
  other.length_ = 0;
}

OrvString::~OrvString() { OrvFree(buf_); }

OrvString& OrvString::operator=(OrvString&& other) noexcept {
  if (this != &other) {
    OrvFree(buf_);
    buf_ = other.buf_;
    capacity_ = other.capacity_;
    length_ = other.length_;
    other.buf_ = nullptr;
    other.capacity_ = 0;
    other.length_ = 0;
  }
  return *this;
}

char* OrvString::NewBuffer(unsigned long n) const {
  if (n == ~0UL) {
    ORV_LOGE("Failed to allocate %zu bytes for string buffer.", n);
    return nullptr;
  }
  char* buf = static_cast<char*>(OrvAlloc(GetOrvHeap(this), n + 1));
  if (buf == nullptr) {
    ORV_LOGE("Failed to allocate %zu bytes for string buffer.", n + 1);
  }
  return buf;
}

OrvErr OrvString::reserve(unsigned long n) {
  if (n < capacity_) {
    return kOrvErrNone;
  }
  char* buf = NewBuffer(n);
  if (buf == nullptr) {
    return kOrvErrNoMem;
  }
  std::memcpy(buf, c_str(), length_ + 1);
  OrvFree(buf_);
  buf_ = buf;
  capacity_ = n + 1;
  return kOrvErrNone;
}

OrvErr OrvString::assign(char const* s) {
  if (s == nullptr) {
    ORV_LOGE("Cannot assign a null text to a string.");
    return kOrvErrInvalidArg;
  }
  return assign(s, std::strlen(s));
}

OrvErr OrvString::assign(char const* s, unsigned long n) {
  if (s == nullptr && n != 0) {
    ORV_LOGE("Cannot assign a null text to a string.");
    return kOrvErrInvalidArg;
  }
  // The new text is copied before the old buffer goes, so s may point into it.
  char* buf = NewBuffer(n);
  if (buf == nullptr) {
    return kOrvErrNoMem;
  }
  if (n != 0) {
    std::memcpy(buf, s, n);
  }
  buf[n] = '\0';
  OrvFree(buf_);
  buf_ = buf;
  capacity_ = n + 1;
  length_ = n;
  return kOrvErrNone;
}

OrvErr OrvString::appendf(char const* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  OrvErr err = vappendf(fmt, args);
  va_end(args);
  return err;
}

OrvErr OrvString::vappendf(char const* fmt, va_list args) {
  va_list retry;
  va_copy(retry, args);
  unsigned long room = capacity_ - length_;
  int n = std::vsnprintf(buf_ != nullptr ? buf_ + length_ : nullptr, room, fmt, args);
  if (n < 0) {
    va_end(retry);
    ORV_LOGE("Failed to format string with format \"%s\".", fmt);
    return kOrvErrInvalidArg;
  }
  if (static_cast<unsigned long>(n) < room) {
    va_end(retry);
    length_ += n;
    return kOrvErrNone;
  }
  OrvErr err = reserve(length_ + n);
  if (err != kOrvErrNone) {
    va_end(retry);
    // The failed first attempt may have written part of the text past the end; cut it off.
    if (buf_ != nullptr) {
      buf_[length_] = '\0';
    }
    return err;
  }
  room = capacity_ - length_;
  n = std::vsnprintf(buf_ + length_, room, fmt, retry);
  va_end(retry);
  if (n >= 0 && static_cast<unsigned long>(n) < room) {
    length_ += n;
    return kOrvErrNone;
  }
  buf_[length_] = '\0';
  ORV_LOGE("Failed to append string with new string size %zu >= %zu.", length_ + (n > 0 ? n : 0), capacity_);
  return kOrvErrTooBig;
}

void OrvString::clear() {
  OrvFree(buf_);
  buf_ = nullptr;
  capacity_ = 0;
  length_ = 0;
}

}  // namespace orv
