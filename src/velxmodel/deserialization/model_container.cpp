#include "velxmodel/deserialization/model_container.h"

#include <cstring>

#include "velxmodel/deserialization/crc32.h"
#include "velxmodel/deserialization/reader.h"
#include "velxmodel/deserialization/tensor_decode.h"

namespace velxmodel {
namespace {

// Offset of the first header field after `header_len` and the magic.
constexpr uint64_t kFieldsStart = 7;

// Index of the first byte of `s` that does not start a valid UTF-8 sequence, or `len` when all
// of it is valid. Overlong forms, surrogates and code points above U+10FFFF are invalid.
uint64_t utf8_valid_up_to(const uint8_t* s, uint64_t len) {
  uint64_t i = 0;
  while (i < len) {
    const uint8_t b = s[i];
    uint64_t n;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (len - i < n) return i;
    if (s[i + 1] < lo || s[i + 1] > hi) return i;
    for (uint64_t k = 2; k < n; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return i;
    }
    i += n;
  }
  return len;
}

uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

Result<ModelContainer, ModelLoadError> ModelContainer::parse(const uint8_t* bytes, uint64_t len) {
  using E = ModelLoadError;
  if (reinterpret_cast<uintptr_t>(bytes) % kContainerAlignment != 0) {
    return E::unaligned(kContainerAlignment);
  }
  if (len < 2) return E::from(DecodeError::unexpected_end(2 - len));
  const uint64_t header_len = uint64_t(bytes[0]) | uint64_t(bytes[1]) << 8;
  if (header_len > len - 2) return E::from(DecodeError::unexpected_end(header_len - (len - 2)));
  if (header_len <= 4) return E::from(DecodeError::unexpected_end(5 - header_len));

  ModelContainer c;
  ByteReader header(bytes + kFieldsStart, header_len - (kFieldsStart - 2));
  c.version = header.read_u32();
  const uint64_t name_len = header.read_u64();
  // The count is checked against the bytes left before any memory is taken for the name.
  const uint8_t* name = header.read_bytes(name_len);
  if (name) {
    const uint64_t valid = utf8_valid_up_to(name, name_len);
    if (valid != name_len) return E::from(DecodeError::invalid_utf8(valid));
    c.name.assign(reinterpret_cast<const char*>(name), name_len);
  }
  c.payload_len = header.read_u64();
  c.payload_crc = header.read_u32();
  c.header_crc = header.read_u32();
  if (header.failed()) return E::from(header.error());

  std::memcpy(c.magic.data(), bytes + 2, c.magic.size());
  if (c.magic != kContainerMagic) return E::bad_magic();
  if (c.version != kContainerVersion) {
    return E::unsupported_version(kContainerVersion, c.version);
  }

  // The checked range ends where the shortest form of `header_crc` would start; for a header
  // that ends with the field in its shortest form that is exactly the bytes before the field.
  const uint64_t unread = header.left();
  const uint64_t crc_len = encode_varint_u32(c.header_crc).size;
  if (crc32(bytes + 2, header_len - unread - crc_len) != c.header_crc) {
    return E::header_checksum_mismatch();
  }

  const uint64_t payload_start = 2 + header_len;
  const uint64_t P = c.payload_len;
  if (P > UINT64_MAX - payload_start || len != payload_start + P) {
    return E::length_mismatch(payload_start + P, len);
  }
  if (P < 4) return E::from(DecodeError::unexpected_end(4 - P));
  const uint64_t X = load_le32(bytes + payload_start);
  if (X > P - 4) return E::from(DecodeError::unexpected_end(X - (P - 4)));
  if (crc32(bytes + payload_start, P) != c.payload_crc) return E::payload_checksum_mismatch();

  const uint64_t end = payload_start + 4 + X;
  const uint64_t pad = (kContainerAlignment - end % kContainerAlignment) % kContainerAlignment;
  if (pad > P - 4 - X) return E::from(DecodeError::unexpected_end(pad - (P - 4 - X)));

  auto decoded =
      ModelNetwork::decode(bytes + payload_start + 4, X, {bytes + end + pad, len - end - pad});
  if (!decoded.ok()) return E::from(decoded.error());
  if (decoded.value().consumed < X) {
    return E::from(DecodeError::other("Trailing bytes in model definition section"));
  }
  c.definition = std::move(decoded.value().network);
  c.data = bytes;
  c.data_len = len;
  return c;
}

}  // namespace velxmodel
