// Owned, growable character string. Its text lives on the heap that holds the string object, so a
// string inside a low-power object keeps its text in low-power memory. Nothing throws: allocation
// failures are logged and returned, and leave the string as it was.
#pragma once

#include <cstdarg>

#include "core/orv_err.h"
#include "core/orv_heap.h"

namespace orv {

// Not locked: one thread at a time.
class OrvString : public OrvBase {
 public:
  OrvString() = default;
  OrvString(const OrvString&) = delete;
  OrvString& operator=(const OrvString&) = delete;
  OrvString(OrvString&& other) noexcept;
  virtual ~OrvString();

  // Takes the source's text and leaves the source empty. Moving a string onto itself keeps it.
  OrvString& operator=(OrvString&& other) noexcept;

  // Makes room for n characters plus the terminator; never shrinks.
  OrvErr reserve(unsigned long n);
  // Replaces the text with s (null-terminated), or with exactly n bytes of s. s may point into
  // this string's own text.
  OrvErr assign(char const* s);
  OrvErr assign(char const* s, unsigned long n);
  // Appends printf-style text, growing the buffer when the free space is too small. The arguments
  // must not point into this string's buffer.
  OrvErr appendf(char const* fmt, ...) __attribute__((format(printf, 2, 3)));
  OrvErr vappendf(char const* fmt, va_list args) __attribute__((format(printf, 2, 0)));
  // Frees the buffer.
  void clear();

  // The text, or an empty text when there is no buffer.
  char const* c_str() const { return buf_ != nullptr ? buf_ : ""; }
  unsigned long length() const { return length_; }
  // Bytes allocated, terminator included.
  unsigned long capacity() const { return capacity_; }
  bool empty() const { return length_ == 0; }

 private:
  // Allocates room for n characters plus the terminator on the string's heap; null (logged) on
  // failure.
  char* NewBuffer(unsigned long n) const;

  char* buf_ = nullptr;
  unsigned long capacity_ = 0;
  unsigned long length_ = 0;
};

}  // namespace orv
