#pragma once

#include <cstddef>
#include <cstdint>

namespace velxmodel {

// Standard CRC-32 (reflected polynomial 0xEDB88320, initial value and final XOR 0xFFFFFFFF).
// The CRC of an empty range is 0.
uint32_t crc32(const uint8_t* data, size_t len);

}  // namespace velxmodel
