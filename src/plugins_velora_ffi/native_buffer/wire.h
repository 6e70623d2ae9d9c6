#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plugins_velora_ffi {

// Why a value could not be read from an argument buffer.
struct ReadFailure {
  std::string reason;
};

// A read position over big-endian bytes. Every read checks the bytes left first; the first
// failure is kept, and later reads do nothing and yield zero.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint8_t u8() { return static_cast<uint8_t>(take(1)); }
  int8_t i8() { return static_cast<int8_t>(take(1)); }
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  int32_t i32() { return static_cast<int32_t>(take(4)); }
  uint64_t u64() { return take(8); }
  float f32();

  // A u8 tag (0 absent, 1 present) and, when present, the value `read` yields.
  template <class Read>
  auto optional(Read read) -> std::optional<decltype(read(*this))> {
    const uint8_t tag = u8();
    if (failed() || tag == 0) return std::nullopt;
    if (tag != 1) {
      fail("unexpected tag byte for Option");
      return std::nullopt;
    }
    return read(*this);
  }

  // An i32 item count, refused when negative; the count itself is never trusted for sizing.
  std::optional<size_t> sequence_count();

  void fail(std::string reason);
  bool failed() const { return failure_.has_value(); }
  const std::optional<ReadFailure>& failure() const { return failure_; }
  size_t remaining() const { return bytes_.size() - position_; }

 private:
  uint64_t take(size_t count);

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
  std::optional<ReadFailure> failure_;
};

// Appends big-endian values to a growing byte sequence.
class WireWriter {
 public:
  void u8(uint8_t value) { bytes_.push_back(value); }
  void i32(int32_t value);
  void string(std::string_view text);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace plugins_velora_ffi
