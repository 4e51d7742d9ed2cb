// Bounded little- and big-endian field access over byte buffers.
//
// Every on-disk structure is decoded from bytes that may be damaged, so
// every read names its offset and is checked against the buffer. The
// Get* functions return false (leaving *out untouched) when the field does
// not fit; the Load* functions assume the caller has checked the bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace jet {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadU24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}
inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadU64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadU32(p)) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}
inline uint32_t LoadU24BE(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}
inline uint32_t LoadU32BE(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// True when [offset, offset + n) lies inside a buffer of `size` bytes,
// without overflow.
inline bool Fits(size_t size, size_t offset, size_t n) { return offset <= size && n <= size - offset; }

inline bool GetU8(ByteSpan b, size_t off, uint8_t* out) {
  if (!Fits(b.size(), off, 1)) return false;
  *out = b[off];
  return true;
}
inline bool GetU16(ByteSpan b, size_t off, uint16_t* out) {
  if (!Fits(b.size(), off, 2)) return false;
  *out = LoadU16(b.data() + off);
  return true;
}
inline bool GetU32(ByteSpan b, size_t off, uint32_t* out) {
  if (!Fits(b.size(), off, 4)) return false;
  *out = LoadU32(b.data() + off);
  return true;
}

// Lower-case hexadecimal of the bytes, for messages and dumps.
std::string HexString(ByteSpan b);

}  // namespace jet
