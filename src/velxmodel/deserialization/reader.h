#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "velxmodel/deserialization/decode_error.h"

namespace velxmodel {

// The varint encoding: a marker byte, then nothing (0..250), a u16 (251), a u32 (252) or a
// u64 (253). 254 and 255 are never valid; a u32 field also refuses 253.
inline constexpr uint8_t kVarintU16 = 251;
inline constexpr uint8_t kVarintU32 = 252;
inline constexpr uint8_t kVarintU64 = 253;

// Encoded varint bytes: `size` of the nine bytes are used.
struct VarintBytes {
  std::array<uint8_t, 9> bytes{};
  uint8_t size = 0;
};

// The shortest varint form of a value.
VarintBytes encode_varint_u64(uint64_t value);
inline VarintBytes encode_varint_u32(uint32_t value) { return encode_varint_u64(value); }

// A forward reader over a byte range. The first failed read records its error; after that every
// read returns 0 without advancing, so a decoder can read a whole record and look at the error
// once, and the first failure in file order is the one reported.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, uint64_t len) : pos_(data), left_(len) {}

  bool failed() const { return error_.has_value(); }
  const DecodeError& error() const { return *error_; }
  // Records `e` unless an earlier failure is already recorded.
  void fail(const DecodeError& e) {
    if (!error_) error_ = e;
  }

  uint64_t consumed() const { return consumed_; }
  uint64_t left() const { return left_; }
  const uint8_t* position() const { return pos_; }

  uint8_t read_u8();
  // Returns the start of the next `n` bytes and skips them, or nullptr on failure.
  const uint8_t* read_bytes(uint64_t n);
  uint32_t read_u32();  // varint; refuses 253, 254, 255
  uint64_t read_u64();  // varint; refuses 254, 255
  float read_f32();     // four bytes, IEEE-754 bits, little-endian

 private:
  uint64_t read_varint(uint8_t width);

  const uint8_t* pos_;
  uint64_t left_;
  uint64_t consumed_ = 0;
  std::optional<DecodeError> error_;
};

}  // namespace velxmodel
