// Result code of almost every operation of the framework.
#pragma once

#include <cstdint>

namespace orv {

// A 32-bit result code. The enumeration is must-use: a call whose OrvErr is dropped without a
// cast to void does not build (the build turns the warning into an error). It converts to its
// number implicitly (log lines, wire fields); a number from the wire or from an exported entry
// point becomes an OrvErr only through OrvErrFromWire.
enum [[nodiscard]] OrvErr : uint32_t{
    kOrvErrNone = 0,
    kOrvErrClient = 2,    // client API: sending a request or parsing its response failed
    kOrvErrTooBig = 3,    // too big or no room
    kOrvErrPlatform = 4,  // an operating-system or platform call failed
    kOrvErrMsg = 5,       // message missing or malformed
    kOrvErrNoMem = 6,
    kOrvErrNotFound = 7,
    kOrvErrUnsupported = 8,
    kOrvErrInvalidArg = 9,
    kOrvErrCancelled = 10,
    kOrvErrNotAvailable = 11,   // not available or not set up
    kOrvErrNotReady = 12,       // not ready or still pending
    kOrvErrPoolExhausted = 13,  // fixed pool exhausted
    kOrvErrIo = 14,
    kOrvErrInvalidData = 15,  // invalid data, parse error or bad configuration
    kOrvErrTimeout = 16,
    kOrvErrFull = 17,  // full or would block
    kOrvErrTooSmall = 18,
    kOrvErrExists = 19,  // already exists or already in that state
    kOrvErrOutOfRange = 20,
};

// The code a peer or an exported entry point carries as a plain number, unchanged.
constexpr OrvErr OrvErrFromWire(uint32_t code) { return static_cast<OrvErr>(code); }

}  // namespace orv
