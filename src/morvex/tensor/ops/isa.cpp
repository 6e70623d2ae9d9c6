#include "morvex/tensor/ops/isa.h"

namespace morvex {
namespace {

Isa pick_isa() {
  Isa best = Isa::Baseline;
  for (Isa isa : kAllIsas) {
    if (isa_supported(isa)) best = isa;
  }
  return best;
}

}  // namespace

const char* isa_name(Isa isa) { return by_isa<const char*>(isa, "baseline", "avx2", "avx512"); }

bool isa_supported(Isa isa) {
  // The builtins also check that the operating system saves the wide registers.
  switch (isa) {
    case Isa::Avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("fma");
    case Isa::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Isa::Baseline:
      break;
  }
  return true;
}

Isa active_isa() {
  static const Isa isa = pick_isa();  // thread-safe once per process
  return isa;
}

}  // namespace morvex
