// Number conversions with the syntax of the C library's strtol, strtoul (both in base 0) and
// strtof in the "C" locale, whatever locale the process has set: the same texts are accepted and
// the conversions stop at the same character. Base 0 reads decimal, "0x"/"0X" hexadecimal and
// leading-"0" octal; leading white space (space, \t, \n, \v, \f, \r) and one sign are accepted.
#pragma once

namespace orv {

// Each conversion stores in *end where it stopped (the start of the text when nothing was
// converted; then the result is 0). *out_of_range is set when the text names a value the type
// cannot hold: the result is then clamped as the C library clamps it. For strtof only overflow
// counts as out of range; a value too small in magnitude rounds towards 0 as strtof rounds it.
long OrvStrToL(char const* text, char const** end, bool* out_of_range);
unsigned long OrvStrToUL(char const* text, char const** end, bool* out_of_range);
float OrvStrToF(char const* text, char const** end, bool* out_of_range);

// White space as the "C" locale's isspace classifies it.
inline bool OrvIsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace orv
