#include "core/orv_number.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cmath>

#include "core/orv_log.h"

namespace orv {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  return 36;
}

struct Magnitude {
  bool negative = false;
  bool overflow = false;  // the digits name a value above ULONG_MAX
  unsigned long value = 0;
};

// The subject sequence of strtol/strtoul in base 0. Returns where it ends, or `text` when there is
// none. A "0x" not followed by a hexadecimal digit is the octal number 0 ending before the 'x'.
char const* ReadMagnitude(char const* text, Magnitude* m) {
  char const* p = text;
  while (OrvIsCSpace(*p)) {
    ++p;
  }
  if (*p == '+' || *p == '-') {
    m->negative = *p == '-';
    ++p;
  }
  unsigned long base = 10;
  if (p[0] == '0') {
    base = 8;
    if ((p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) {
      base = 16;
      p += 2;
    }
  }
  char const* digits = p;
  for (int d = DigitValue(*p); static_cast<unsigned long>(d) < base; d = DigitValue(*++p)) {
    if (m->value > (ULONG_MAX - static_cast<unsigned long>(d)) / base) {
      m->overflow = true;
    } else {
      m->value = m->value * base + static_cast<unsigned long>(d);
    }
  }
  return p == digits ? text : p;
}

// The "C" locale as an object, so conversions ignore the locale the process has set.
locale_t CLocale() {
  static locale_t const c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c_locale;
}

}  // namespace

long OrvStrToL(char const* text, char const** end, bool* out_of_range) {
  Magnitude m;
  *end = ReadMagnitude(text, &m);
  *out_of_range = false;
  unsigned long const limit = m.negative ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
  if (m.overflow || m.value > limit) {
    *out_of_range = true;
    return m.negative ? LONG_MIN : LONG_MAX;
  }
  // Negating in unsigned arithmetic keeps LONG_MIN representable.
  return m.negative ? static_cast<long>(0 - m.value) : static_cast<long>(m.value);
}

unsigned long OrvStrToUL(char const* text, char const** end, bool* out_of_range) {
  Magnitude m;
  *end = ReadMagnitude(text, &m);
  *out_of_range = m.overflow;
  if (m.overflow) {
    return ULONG_MAX;
  }
  return m.negative ? 0 - m.value : m.value;
}

float OrvStrToF(char const* text, char const** end, bool* out_of_range) {
  *out_of_range = false;
  locale_t const c_locale = CLocale();
  if (c_locale == static_cast<locale_t>(0)) {
    ORV_LOGE("Failed to create the C locale for number conversions.");
    *end = text;
    return 0.0f;
  }
  int const saved_errno = errno;
  errno = 0;
  char* stop = nullptr;
  float const value = strtof_l(text, &stop, c_locale);
  *out_of_range = errno == ERANGE && std::isinf(value);
  errno = saved_errno;
  *end = stop;
  return value;
}

}  // namespace orv
