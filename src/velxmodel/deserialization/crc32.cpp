#include "velxmodel/deserialization/crc32.h"

#include <array>

namespace velxmodel {
namespace {

// Slicing-by-16: table[k][b] is the CRC contribution of byte b followed by k zero bytes, so
// sixteen input bytes fold into the state with sixteen independent look-ups per step. A model
// load runs this over the whole 37 MB payload, where it is the dominant cost.
constexpr size_t kSlices = 16;
using Tables = std::array<std::array<uint32_t, 256>, kSlices>;

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][b] = c;
  }
  for (size_t k = 1; k < kSlices; ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = make_tables();

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint32_t crc32(const uint8_t* data, size_t len) {
  const auto& t = kTables;
  uint32_t c = 0xFFFFFFFFu;
  while (len >= kSlices) {
    const uint32_t a = load_le32(data) ^ c;
    const uint32_t b = load_le32(data + 4);
    const uint32_t d = load_le32(data + 8);
    const uint32_t e = load_le32(data + 12);
    c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
        t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
        t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
        t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
    data += kSlices;
    len -= kSlices;
  }
  while (len-- > 0) c = (c >> 8) ^ t[0][(c ^ *data++) & 0xFF];
  return c ^ 0xFFFFFFFFu;
}

}  // namespace velxmodel
