/*
 * Encodes varints and reads them, raw bytes and floats from a bounded range. Every read that
 * advances goes through read_bytes, which checks the length and keeps pos_, left_ and consumed_ in
 * step; the typed readers turn its nullptr into 0.
 */
#include "velxmodel/deserialization/reader.h"

#include <bit>
#include <cstring>

namespace velxmodel {
namespace {

// Goes from the last byte down, so bytes 0x34 0x12 give 0x1234 whatever the host's byte order.
uint64_t load_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

VarintBytes encode_varint_u64(uint64_t value) {
  VarintBytes out;
  int width;
  // A value of 250 is its own single byte, while 251 would read back as a marker and becomes 251,
  // 251, 0.
  if (value < kVarintU16) {
    out.bytes[0] = uint8_t(value);
    out.size = 1;
    return out;
  } else if (value <= 0xFFFF) {
    out.bytes[0] = kVarintU16;
    width = 2;
  } else if (value <= 0xFFFFFFFF) {
    out.bytes[0] = kVarintU32;
    width = 4;
  } else {
    out.bytes[0] = kVarintU64;
    width = 8;
  }
  for (int i = 0; i < width; ++i) out.bytes[1 + i] = uint8_t(value >> (8 * i));
  out.size = uint8_t(1 + width);
  return out;
}

const uint8_t* ByteReader::read_bytes(uint64_t n) {
  if (failed()) return nullptr;
  if (n > left_) {
    fail(DecodeError::unexpected_end(n - left_));
    return nullptr;
  }
  const uint8_t* p = pos_;
  pos_ += n;
  left_ -= n;
  consumed_ += n;
  return p;
}

uint8_t ByteReader::read_u8() {
  const uint8_t* p = read_bytes(1);
  return p ? *p : 0;
}

// Longer forms than necessary are accepted: 251, 5, 0 reads as 5.
uint64_t ByteReader::read_varint(uint8_t width) {
  if (failed()) return 0;
  if (left_ == 0) {
    fail(DecodeError::unexpected_end(1));
    return 0;
  }
  // Only peeked at, so a refused marker or a truncated value leaves the position unchanged.
  const uint8_t marker = *pos_;
  int bytes;
  switch (marker) {
    case kVarintU16:
      bytes = 2;
      break;
    case kVarintU32:
      bytes = 4;
      break;
    case kVarintU64:
      if (width < 8) {
        fail(DecodeError::invalid_integer_marker(width, marker));
        return 0;
      }
      bytes = 8;
      break;
    case 254:
    case 255:
      fail(DecodeError::invalid_integer_marker(width, marker));
      return 0;
    default:
      read_bytes(1);
      return marker;
  }
  // The marker counts among the bytes missing.
  const uint8_t* p = read_bytes(1 + uint64_t(bytes));
  return p ? load_le(p + 1, bytes) : 0;
}

// The cast loses nothing: width 4 refuses the u64 marker, so the result fits 32 bits.
uint32_t ByteReader::read_u32() { return uint32_t(read_varint(4)); }

uint64_t ByteReader::read_u64() { return read_varint(8); }

float ByteReader::read_f32() {
  const uint8_t* p = read_bytes(4);
  return p ? std::bit_cast<float>(uint32_t(load_le(p, 4))) : 0.0f;
}

}  // namespace velxmodel
