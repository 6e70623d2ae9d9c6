#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "velxmodel/deserialization/decode_error.h"
#include "velxmodel/deserialization/records.h"

namespace velxmodel {

inline constexpr std::array<uint8_t, 5> kContainerMagic{0x3e, 0x9b, 0x52, 0xd7, 0x14};
inline constexpr uint32_t kContainerVersion = 1;
inline constexpr uint64_t kContainerAlignment = 64;

// A validated model container. Its weight tensors are views into the caller's bytes, which must
// stay valid, unchanged and in place while this object or anything built from it exists.
struct ModelContainer {
  ModelNetwork definition;
  std::string name;
  uint64_t payload_len = 0;
  uint32_t version = 0;
  uint32_t payload_crc = 0;
  uint32_t header_crc = 0;
  std::array<uint8_t, 5> magic{};
  const uint8_t* data = nullptr;  // the whole container
  uint64_t data_len = 0;

  // Validates `len` bytes at `bytes` in place and decodes the definition. Reads the bytes and
  // never writes them; the only allocations are the name and the definition's records.
  static Result<ModelContainer, ModelLoadError> parse(const uint8_t* bytes, uint64_t len);
};

}  // namespace velxmodel
