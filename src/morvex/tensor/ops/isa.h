#pragma once

namespace morvex {

// Instruction sets the vectorised kernels are built for, slowest first.
enum class Isa : unsigned char { Baseline, Avx2, Avx512 };
inline constexpr Isa kAllIsas[] = {Isa::Baseline, Isa::Avx2, Isa::Avx512};

const char* isa_name(Isa isa);

// Whether this processor (and its operating system) can run the kernels built for `isa`.
bool isa_supported(Isa isa);

// The instruction set the kernels use: the best supported one, picked once per process.
Isa active_isa();

// Of three things made one per instruction set, the one for `isa`.
template <typename T>
T by_isa(Isa isa, T baseline, T avx2, T avx512) {
  switch (isa) {
    case Isa::Avx512:
      return avx512;
    case Isa::Avx2:
      return avx2;
    case Isa::Baseline:
      break;
  }
  return baseline;
}

}  // namespace morvex
