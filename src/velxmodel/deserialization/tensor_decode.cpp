#include "velxmodel/deserialization/tensor_decode.h"

#include "morvex/error/error.h"

namespace velxmodel {
namespace {

thread_local bool t_context_set = false;
thread_local const uint8_t* t_region_start = nullptr;
thread_local uint64_t t_region_len = 0;

// Whether `shape` and `strides` (over all four slots) stay within `len` elements: every
// addressed offset lies in [0, len), and the element count is at most `len`, so that a kernel
// that walks the dims as a contiguous block stays inside the data too. A tensor with a zero
// dimension among its last `ndim` slots addresses nothing.
bool shape_fits(uint64_t ndim, const std::array<uint64_t, 4>& shape,
                const std::array<uint64_t, 4>& strides, uint64_t len) {
  for (uint64_t k = 4 - ndim; k < 4; ++k) {
    if (shape[k] == 0) return true;
  }
  // Every partial sum and product is checked against `len` (below 2^62) before the next term,
  // and each term is below 2^127, so the 128-bit values cannot wrap.
  unsigned __int128 last = 0;
  unsigned __int128 count = 1;
  for (size_t k = 0; k < 4; ++k) {
    if (shape[k] <= 1) continue;
    if (int64_t(strides[k]) < 0) return false;  // steps below the first element
    last += static_cast<unsigned __int128>(shape[k] - 1) * strides[k];
    count *= shape[k];
    if (last >= len || count > len) return false;
  }
  return last < len;
}

}  // namespace

bool TensorDecodeContext::is_set() { return t_context_set; }

TensorRegion TensorDecodeContext::region() {
  morvex::check(t_context_set, "tensor decode context not set");
  return {t_region_start, t_region_len};
}

TensorDecodeScope::TensorDecodeScope(TensorRegion region) {
  morvex::check(!t_context_set, "tensor decode context already in use");
  t_context_set = true;
  t_region_start = region.start;
  t_region_len = region.len;
}

TensorDecodeScope::~TensorDecodeScope() {
  t_context_set = false;
  t_region_start = nullptr;
  t_region_len = 0;
}

morvex::Tensor decode_tensor(ByteReader& reader) {
  const TensorRegion region = TensorDecodeContext::region();
  const uint64_t start = reader.read_u64();
  const uint64_t end = reader.read_u64();
  if (reader.failed()) return {};
  if (end < start || end > region.len) {
    reader.fail(DecodeError::other("Tensor offsets outside of data region"));
    return {};
  }
  if ((end - start) % sizeof(float) != 0) {
    reader.fail(DecodeError::other("Tensor byte length is not a multiple of element size"));
    return {};
  }
  const uint8_t* data = region.start + start;
  if (reinterpret_cast<uintptr_t>(data) % alignof(float) != 0) {
    reader.fail(DecodeError::other("Tensor data is not properly aligned"));
    return {};
  }
  const uint64_t ndim = reader.read_u64();
  std::array<uint64_t, 4> shape{};
  std::array<uint64_t, 4> strides{};
  for (auto& s : shape) s = reader.read_u64();
  for (auto& s : strides) s = reader.read_u64();
  if (reader.failed()) return {};
  const uint64_t len = (end - start) / sizeof(float);
  if (ndim < 1 || ndim > 4) {
    reader.fail(DecodeError::other("Tensor rank is not between 1 and 4"));
    return {};
  }
  if (!shape_fits(ndim, shape, strides, len)) {
    reader.fail(DecodeError::other("Tensor shape exceeds its data"));
    return {};
  }
  morvex::Strides4 signed_strides;
  for (size_t k = 0; k < 4; ++k) signed_strides[k] = int64_t(strides[k]);
  // The weights are only read; the tensor type has no const flavour.
  return morvex::Tensor(morvex::TensorStorage{morvex::StorageKind::Borrowed},
                        const_cast<float*>(reinterpret_cast<const float*>(data)), len, ndim, shape,
                        signed_strides);
}

}  // namespace velxmodel
