// libFuzzer target for ModelContainer::parse. The first input byte chooses a mode: with bit 0
// set the two checksums are recomputed before parsing, so mutations reach the definition
// decoder behind them. On success every tensor is probed at its first and last addressable
// element and at the last element of its data, so that AddressSanitizer sees any view that
// reaches outside the container.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "model_writer/container_writer.h"
#include "morvex/error/error.h"
#include "velxmodel/deserialization/model_container.h"
#include "velxmodel/deserialization/record_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  model_writer::AlignedBuffer buf(size - 1);
  if (size > 1) std::memcpy(buf.data(), data + 1, size - 1);
  if (mode & 1) model_writer::reseal_container(buf.span());

  auto parsed = velxmodel::ModelContainer::parse(buf.data(), buf.size());
  if (!parsed.ok()) return 0;
  volatile float sink = 0;
  velxmodel::for_each_tensor(parsed.value().definition, [&](velxmodel::Tensor& t) {
    if (t.len == 0) return;
    for (uint64_t k = 4 - t.ndim; k < 4; ++k) {
      if (t.shape[k] == 0) return;
    }
    uint64_t last = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (t.shape[k] > 1) last += (t.shape[k] - 1) * uint64_t(t.strides[k]);
    }
    if (last >= t.len) __builtin_trap();  // the reader promised every element lies in the data
    sink = sink + t.data[0] + t.data[last] + t.data[t.len - 1];
  });
  return 0;
}
