/*
 * Both directions of the wire format meet here: fixed-width reads go through take, which advances
 * one shared position, and the writer appends to one vector.
 */
#include "plugins_velora_ffi/native_buffer/wire.h"

#include <bit>
#include <limits>

#include "morvex/error/error.h"

namespace plugins_velora_ffi {

uint64_t WireReader::take(size_t count) {
  if (failed()) return 0;
  if (remaining() < count) {
    fail("not enough bytes remaining in buffer (" + std::to_string(remaining()) + " < " +
         std::to_string(count) + ")");
    return 0;
  }
  uint64_t value = 0;
  // The first byte ends up highest: 0x01 then 0x02 gives 1, then 1 × 256 + 2 = 258.
  for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes_[position_ + i];
  position_ += count;
  return value;
}

float WireReader::f32() { return std::bit_cast<float>(u32()); }

std::optional<size_t> WireReader::sequence_count() {
  const int32_t count = i32();
  // A failed read yields 0, which would otherwise pass as a valid empty sequence.
  if (failed()) return std::nullopt;
  if (count < 0) {
    fail("out of range integral type conversion attempted");
    return std::nullopt;
  }
  return static_cast<size_t>(count);
}

void WireReader::fail(std::string reason) {
  if (!failed()) failure_ = ReadFailure{std::move(reason)};
}

void WireWriter::i32(int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<uint8_t>(bits >> shift));
}

void WireWriter::string(std::string_view text) {
  // The length prefix is an int32_t, so a longer text would not fit the cast below.
  morvex::check(text.size() <= static_cast<size_t>(std::numeric_limits<int32_t>::max()),
                "string too long to serialise");
  i32(static_cast<int32_t>(text.size()));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

}  // namespace plugins_velora_ffi
