#pragma once

#include "morvex/error/error.h"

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

// A table of loops built once per instruction set: `active()` is the build the processor runs
// best, looked up once; `checked(isa)` is one build, for tests and benchmarks, and stops the
// call when the processor cannot run it.
template <typename Table>
struct IsaTables {
  const Table& baseline;
  const Table& avx2;
  const Table& avx512;

  const Table& of(Isa isa) const { return *by_isa(isa, &baseline, &avx2, &avx512); }
  const Table& active() const {
    static const Table& table = of(active_isa());
    return table;
  }
  const Table& checked(Isa isa) const {
    check(isa_supported(isa), "this processor cannot run the requested kernel build");
    return of(isa);
  }
};

}  // namespace morvex
