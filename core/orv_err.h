// Result code of almost every operation of the framework.
#pragma once

#include <cstdint>

namespace orv {

using OrvErr = uint32_t;

constexpr OrvErr kOrvErrNone = 0;
constexpr OrvErr kOrvErrClient = 2;          // client API: sending a request or parsing its response failed
constexpr OrvErr kOrvErrTooBig = 3;          // too big or no room
constexpr OrvErr kOrvErrPlatform = 4;        // an operating-system or platform call failed
constexpr OrvErr kOrvErrMsg = 5;             // message missing or malformed
constexpr OrvErr kOrvErrNoMem = 6;
constexpr OrvErr kOrvErrNotFound = 7;
constexpr OrvErr kOrvErrUnsupported = 8;
constexpr OrvErr kOrvErrInvalidArg = 9;
constexpr OrvErr kOrvErrCancelled = 10;
constexpr OrvErr kOrvErrNotAvailable = 11;   // not available or not set up
constexpr OrvErr kOrvErrNotReady = 12;       // not ready or still pending
constexpr OrvErr kOrvErrPoolExhausted = 13;  // fixed pool exhausted
constexpr OrvErr kOrvErrIo = 14;
constexpr OrvErr kOrvErrInvalidData = 15;    // invalid data, parse error or bad configuration
constexpr OrvErr kOrvErrTimeout = 16;
constexpr OrvErr kOrvErrFull = 17;           // full or would block
constexpr OrvErr kOrvErrTooSmall = 18;
constexpr OrvErr kOrvErrExists = 19;         // already exists or already in that state
constexpr OrvErr kOrvErrOutOfRange = 20;

}  // namespace orv
