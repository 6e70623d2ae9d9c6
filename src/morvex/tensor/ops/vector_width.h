#pragma once

#include <cstddef>

// Vector width of the instruction set this file is compiled for. Only the kernel files that are
// compiled once per instruction set include it; each build sees its own values.
namespace morvex::vector_width {

// Floats per vector register, and how many vector registers the build has.
#if defined(__AVX512F__)
constexpr std::size_t kLanes = 16;
constexpr std::size_t kRegisters = 32;
#elif defined(__AVX__)
constexpr std::size_t kLanes = 8;
constexpr std::size_t kRegisters = 16;
#else
constexpr std::size_t kLanes = 4;
constexpr std::size_t kRegisters = 16;
#endif

}  // namespace morvex::vector_width
