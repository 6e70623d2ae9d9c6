/*
 * Checks the lowest layer of the format: the checksum, the variable-length integers and the reader
 * that keeps its first error. crc32 is compared with a known value and with a slow bit-by-bit
 * version kept here as an independent reference. Integers are encoded and read back at the borders
 * between forms, and then malformed or cut input is read to pin down the exact error and position.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "velxmodel/deserialization/crc32.h"
#include "velxmodel/deserialization/reader.h"

namespace velxmodel {
namespace {

uint32_t bitwise_crc32(const uint8_t* p, size_t n) {
  // Starting from all ones and inverting at the end gives 0 for an empty range, as crc32 must.
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // Works from the low bit up: the polynomial is applied whenever the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

TEST(Crc32, StandardCheckValueAndEmptyRange) {
  const std::string check = "123456789";
  // The well-known CRC-32 check value for these nine digits.
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
}

TEST(Crc32, MatchesBitwiseReferenceAtEveryLengthAndOffset) {
  // A fixed seed gives the same bytes on each run, so a failing offset and length can be
  // reproduced.
  std::mt19937 rng(7);
  std::vector<uint8_t> data(300);
  for (auto& b : data) b = uint8_t(rng());
  // Varying both start and length covers unaligned starts and leftover tails, where code that
  // takes several bytes at a time can differ from the reference. Length 0 is included.
  for (size_t offset = 0; offset < 5; ++offset) {
    for (size_t len = 0; len + offset <= data.size(); ++len) {
      ASSERT_EQ(crc32(data.data() + offset, len), bitwise_crc32(data.data() + offset, len))
          << "offset " << offset << " len " << len;
    }
  }
}

TEST(Varint, EncodesTheShortestForm) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  // Values up to 250 are their own byte. Above that, markers 251, 252 and 253 announce two, four
  // or eight little-endian bytes, so 251 itself becomes 251, 251, 0.
  const Case cases[] = {
      {0, {0}},
      {250, {250}},
      {251, {251, 251, 0}},
      {65535, {251, 0xFF, 0xFF}},
      {65536, {252, 0, 0, 1, 0}},
      {0xFFFFFFFFull, {252, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x100000000ull, {253, 0, 0, 0, 0, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto e = encode_varint_u64(c.value);
    EXPECT_EQ(std::vector<uint8_t>(e.bytes.begin(), e.bytes.begin() + e.size), c.bytes) << c.value;
    ByteReader r(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.read_u64(), c.value);
    EXPECT_EQ(r.left(), 0u);
    EXPECT_FALSE(r.failed());
  }
}

struct ReadCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // Chooses read_u32 or read_u64, which accept different markers.
  bool as_u32;
  uint64_t value;  // when no error
  std::optional<DecodeError> error;
};

TEST(Varint, ReadsAndRefuses) {
  // A reader accepts more than the encoder writes: 251, 7, 0 is still 7. Marker errors carry the
  // width of the field in bytes, 4 or 8, and end errors carry the number of bytes missing, so 252
  // with one byte after it lacks 3.
  const ReadCase cases[] = {
      {"longer form accepted", {251, 7, 0}, true, 7, std::nullopt},
      {"u32 in the u64 form", {252, 1, 2, 3, 4}, false, 0x04030201, std::nullopt},
      {"u32 refuses 253",
       {253, 0, 0, 0, 0, 0, 0, 0, 0},
       true,
       0,
       DecodeError::invalid_integer_marker(4, 253)},
      {"u64 takes 253",
       {253, 1, 0, 0, 0, 0, 0, 0, 0x80},
       false,
       0x8000000000000001ull,
       std::nullopt},
      {"254 refused", {254}, false, 0, DecodeError::invalid_integer_marker(8, 254)},
      {"255 refused", {255, 0}, true, 0, DecodeError::invalid_integer_marker(4, 255)},
      {"nothing left", {}, false, 0, DecodeError::unexpected_end(1)},
      {"u16 cut", {251, 1}, true, 0, DecodeError::unexpected_end(1)},
      {"u32 cut", {252, 1}, true, 0, DecodeError::unexpected_end(3)},
      {"u64 marker alone", {253}, false, 0, DecodeError::unexpected_end(8)},
  };
  for (const ReadCase& c : cases) {
    ByteReader r(c.bytes.data(), c.bytes.size());
    const uint64_t v = c.as_u32 ? r.read_u32() : r.read_u64();
    if (c.error) {
      ASSERT_TRUE(r.failed()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.failed()) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(v, c.value) << c.name;
    }
  }
}

TEST(ByteReader, KeepsTheFirstErrorAndStopsAdvancing) {
  // 5 is read and 254 is refused without being consumed, so the position stays at 1. The later
  // reads give zeros and leave 3 and 4 alone, and callers can therefore check for failure once
  // after a series of reads.
  const std::vector<uint8_t> bytes = {5, 254, 3, 4};
  ByteReader r(bytes.data(), bytes.size());
  EXPECT_EQ(r.read_u64(), 5u);
  r.read_u64();
  EXPECT_EQ(r.read_u8(), 0u);
  EXPECT_EQ(r.read_f32(), 0.0f);
  EXPECT_EQ(r.consumed(), 1u);
  EXPECT_EQ(r.error(), DecodeError::invalid_integer_marker(8, 254));
}

TEST(ByteReader, ReadsLittleEndianFloats) {
  // The first four bytes form 0x3f19999a, which is 0.6f. Two bytes remain for the second float, so
  // two are missing.
  const std::vector<uint8_t> bytes = {0x9a, 0x99, 0x19, 0x3f, 0x00, 0x00};
  ByteReader r(bytes.data(), bytes.size());
  EXPECT_EQ(r.read_f32(), 0.6f);
  r.read_f32();
  EXPECT_EQ(r.error(), DecodeError::unexpected_end(2));
}

}  // namespace
}  // namespace velxmodel
