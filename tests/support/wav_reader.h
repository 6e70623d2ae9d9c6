#pragma once

// Reads the committed 16-bit mono WAV fixtures.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_support {

// Mono 16-bit PCM samples of a WAV file, scaled to [-1, 1); empty when it is not such a file.
inline std::vector<float> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](size_t at) { return uint16_t(b[at] | b[at + 1] << 8); };
  auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  auto is = [&](size_t at, const char* tag) { return std::memcmp(b.data() + at, tag, 4) == 0; };
  if (b.size() < 12 || !is(0, "RIFF") || !is(8, "WAVE")) return {};
  bool mono16 = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = u32(at + 4);
    if (at + 8 + size > b.size()) return {};
    if (is(at, "fmt ") && size >= 16) {
      mono16 = u16(at + 8) == 1 && u16(at + 10) == 1 && u16(at + 22) == 16;  // PCM, channels, bits
    } else if (is(at, "data") && mono16) {
      std::vector<float> samples(size / 2);
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(int16_t(u16(at + 8 + 2 * i))) / 32768.0f;
      return samples;
    }
    at += 8 + size + (size & 1);  // chunks are padded to even sizes
  }
  return {};
}

}  // namespace test_support
