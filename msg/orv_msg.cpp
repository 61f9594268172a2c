#include "msg/orv_msg.h"

#include <cstdio>
#include <cstring>

namespace orv {
namespace {

uint32_t LittleEndianWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool operator==(const OrvUuid& a, const OrvUuid& b) { return std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0; }

void OrvUuidToText(const OrvUuid& id, char* out, size_t size) {
  std::snprintf(out, size, "%08x-%08x-%08x-%08x", LittleEndianWord(id.bytes), LittleEndianWord(id.bytes + 4),
                LittleEndianWord(id.bytes + 8), LittleEndianWord(id.bytes + 12));
}

}  // namespace orv
