/*
 * Implements the tensor record: its shapes and strides, the release of its storage, borrowed
 * views, and copies between layouts. Shapes and strides sit right-aligned in four slots, so a
 * rank-n tensor uses the last n and the walks can treat all ranks alike. Strided copies first try
 * copy_strided_within, which proves both walks lie inside their lengths once and then moves whole
 * blocks. When it refuses, nothing has been written, and the caller falls back to a loop that
 * checks each offset. Views share the source's data without owning it, so the source must outlive
 * them.
 */
#include "morvex/tensor/tensor.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "morvex/arena/arena.h"

namespace morvex {

namespace {

// A tile of 32 x 32 floats covers 4 KiB on each side of the copy.
constexpr uint64_t TRANSPOSE_TILE = 32;
// Above this side length the 2-D transpose runs in tiles so both sides stay in cache.
constexpr uint64_t TRANSPOSE_TILE_THRESHOLD = 64;

// Negative bounds count from the end: -1 on an axis of 5 becomes 4. The result is not clamped to
// the axis; Tensor::slice tests the window as a whole instead.
int64_t normalise_bound(int64_t v, int64_t d) {
  if (v < 0) return d + v;
  if (v == SLICE_END) return d;
  return v;
}

// Rank-2 kernel: both operands read as contiguous, r x c source into c x r destination.
void transpose_2d(const Tensor& source, Tensor& destination) {
  // A rank-2 shape occupies slots 2 and 3. The strides of both operands and the destination's
  // shape are not consulted, only the two lengths.
  const uint64_t r = source.shape[2];
  const uint64_t c = source.shape[3];
  // Both indices are checked before the write. For r = 2 and c = 3, element (0, 2) moves from
  // source index 2 to destination index 4.
  auto copy = [&](uint64_t i, uint64_t j) {
    check_index(i * c + j, source.len);
    check_index(j * r + i, destination.len);
    destination.data[j * r + i] = source.data[i * c + j];
  };
  if (r > TRANSPOSE_TILE_THRESHOLD || c > TRANSPOSE_TILE_THRESHOLD) {
    for (uint64_t i0 = 0; i0 < r; i0 += TRANSPOSE_TILE) {
      // Clips the last tile: 70 rows give tiles starting at 0, 32 and 64, the last ending at 70.
      const uint64_t i1 = std::min(r, i0 + TRANSPOSE_TILE);
      for (uint64_t j0 = 0; j0 < c; j0 += TRANSPOSE_TILE) {
        const uint64_t j1 = std::min(c, j0 + TRANSPOSE_TILE);
        for (uint64_t i = i0; i < i1; ++i) {
          for (uint64_t j = j0; j < j1; ++j) copy(i, j);
        }
      }
    }
    return;
  }
  for (uint64_t i = 0; i < r; ++i) {
    for (uint64_t j = 0; j < c; ++j) copy(i, j);
  }
}

// Other ranks: walk the source in row-major order over its four slots; the destination
// coordinate is the source coordinate with axes 0 and 1 (slots 4 - n and 5 - n) exchanged.
void transpose_strided(const Tensor& source, Tensor& destination) {
  // Slot of the first real axis: rank 3 exchanges slots 1 and 2, rank 4 slots 0 and 1.
  const uint64_t a0 = 4 - source.ndim;
  const Shape4& d = source.shape;
  // Source axis a0 lands on destination axis a0 + 1 and the other way round.
  Strides4 exchanged = destination.strides;
  // With the destination's strides exchanged rather than its coordinates, one walk in source order
  // serves both sides.
  std::swap(exchanged[a0], exchanged[a0 + 1]);
  if (copy_strided_within(source.data, source.len, source.strides, destination.data,
                          destination.len, exchanged, d)) {
    return;
  }
  // Reached only when one of the walks leaves its length or its range overflows. Elements before
  // the first bad offset are still copied.
  std::array<uint64_t, 4> i{};
  for (i[0] = 0; i[0] < d[0]; ++i[0]) {
    for (i[1] = 0; i[1] < d[1]; ++i[1]) {
      for (i[2] = 0; i[2] < d[2]; ++i[2]) {
        for (i[3] = 0; i[3] < d[3]; ++i[3]) {
          // For rank 3, source slots (0, 2, 5, 7) go to destination slots (0, 5, 2, 7).
          std::array<uint64_t, 4> j = i;
          std::swap(j[a0], j[a0 + 1]);
          int64_t src = 0;
          int64_t dst = 0;
          for (int k = 0; k < 4; ++k) {
            src += static_cast<int64_t>(i[k]) * source.strides[k];
            dst += static_cast<int64_t>(j[k]) * destination.strides[k];
          }
          destination.data[checked_offset(dst, destination.len)] =
              source.data[checked_offset(src, source.len)];
        }
      }
    }
  }
}

}  // namespace

// ---- shapes ----

Dims::Dims(std::initializer_list<uint64_t> dims) : Dims(std::span(dims.begin(), dims.size())) {}

// The rank is tested before the copy, so an oversized list never reaches values_.
Dims::Dims(std::span<const uint64_t> dims) : size_(dims.size()) {
  if (dims.size() > 4) stop("Tensor rank above 4: " + std::to_string(dims.size()));
  std::copy(dims.begin(), dims.end(), values_.begin());
}

// Pads with ones on the left: [3, 4] becomes [1, 1, 3, 4]. Rank 0 becomes four ones and so counts
// as one element.
Shape4 Dims::slots() const {
  Shape4 s{1, 1, 1, 1};
  std::copy(values_.begin(), values_.begin() + size_, s.begin() + (4 - size_));
  return s;
}

void stop_rank(uint64_t n) { stop("Tensor rank above 4: " + std::to_string(n)); }

// Each stride is the product of the sizes to its right: [2, 3, 4, 5] gives [60, 20, 5, 1]. The
// outermost size does not enter.
Strides4 contiguous_strides(const Shape4& shape) {
  const auto s3 = static_cast<int64_t>(shape[3]);
  const auto s2 = static_cast<int64_t>(shape[2]);
  const auto s1 = static_cast<int64_t>(shape[1]);
  return {s1 * s2 * s3, s2 * s3, s3, 1};
}

// A size of zero ends the walk before it starts; next would otherwise hand out an offset before
// noticing that the axis is empty.
StridedWalk::StridedWalk(const Shape4& shape, const Strides4& strides)
    : shape_(shape), strides_(strides) {
  done_ = std::find(shape.begin(), shape.end(), 0) != shape.end();
}

// Hands out the current offset, then advances like an odometer with slot 3 fastest. For sizes 2 x
// 3 with strides 10 and 1 it yields 0, 1, 2, 10, 11, 12.
bool StridedWalk::next(int64_t& offset) {
  if (done_) return false;
  offset = offset_;
  for (int k = 3; k >= 0; --k) {
    offset_ += strides_[k];
    if (++index_[k] < shape_[k]) return true;
    // The axis has run its full length, so its steps are taken back before the next outer axis
    // moves: offset 3 returns to 0, then becomes 10.
    offset_ -= strides_[k] * static_cast<int64_t>(shape_[k]);
    index_[k] = 0;
  }
  // Every axis has wrapped, so the offset just handed out was the last; this call still returns
  // true and the following one false.
  done_ = true;
  return true;
}

// Tests the range of the walk without walking it. Sizes 2 x 3 with strides 4 and 1 reach offset 4
// + 2 = 6 and so need a len of at least 7. An empty shape touches nothing and passes with any len.
bool walk_within(const Shape4& shape, const Strides4& strides, uint64_t len) {
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return true;
  // The walk's offsets range from the sum of its negative spans to the sum of its positive
  // ones, (d - 1) x stride per slot. Both sums are kept by value: adding through a reference
  // picked per slot made the compiler store and reload them, and the processor stalled on
  // the reload.
  int64_t lowest = 0;
  int64_t highest = 0;
  for (int k = 0; k < 4; ++k) {
    int64_t span = 0;
    // The size must fit a signed value before the cast, and a span that overflows counts as
    // outside.
    if (shape[k] - 1 > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_mul_overflow(static_cast<int64_t>(shape[k] - 1), strides[k], &span)) {
      return false;
    }
    const bool overflow = span < 0 ? __builtin_add_overflow(lowest, span, &lowest)
                                   : __builtin_add_overflow(highest, span, &highest);
    if (overflow) return false;
  }
  // The walk starts at offset 0, so any negative span already reaches before the data. Testing
  // lowest first also makes a backwards walk fail whatever its len.
  return lowest >= 0 && static_cast<uint64_t>(highest) < len;
}

// dst[r ds + c] = src[c ss + r] for r < rows, c < cols: four-by-four tiles exchanged in
// registers (a gather of one element at a time per output otherwise), the edges one by one.
// Only moves bits, so every build copies alike.
void transpose_tiles(const float* src, int64_t ss, float* dst, int64_t ds, uint64_t rows,
                     uint64_t cols) {
  using V4 = float __attribute__((vector_size(16)));
  // The index is made signed before multiplying, so that negative strides work.
  const auto at = [](uint64_t i, int64_t stride) { return static_cast<int64_t>(i) * stride; };
  uint64_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    uint64_t c = 0;
    for (; c + 4 <= cols; c += 4) {
      V4 v[4];
      // v[k] holds source column c + k over rows r to r + 3. memcpy keeps the load free of any
      // alignment requirement.
      for (uint64_t k = 0; k < 4; ++k) std::memcpy(&v[k], src + at(c + k, ss) + r, sizeof(V4));
      // Calling the four vectors a, b, c and d, the first step pairs them: lo01 is a0 b0 a1 b1 and
      // hi01 is a2 b2 a3 b3. The second step joins the pairs, so out[0] is a0 b0 c0 d0, one
      // destination row.
      const V4 lo01 = __builtin_shufflevector(v[0], v[1], 0, 4, 1, 5);
      const V4 hi01 = __builtin_shufflevector(v[0], v[1], 2, 6, 3, 7);
      const V4 lo23 = __builtin_shufflevector(v[2], v[3], 0, 4, 1, 5);
      const V4 hi23 = __builtin_shufflevector(v[2], v[3], 2, 6, 3, 7);
      const V4 out[4] = {__builtin_shufflevector(lo01, lo23, 0, 1, 4, 5),
                         __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7),
                         __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5),
                         __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7)};
      for (uint64_t k = 0; k < 4; ++k) std::memcpy(dst + at(r + k, ds) + c, &out[k], sizeof(V4));
    }
    // With 6 rows and 5 columns, the tile covers rows 0 to 3 of columns 0 to 3, this loop takes
    // column 4 of those rows, and the loop after it takes rows 4 and 5.
    for (; c < cols; ++c) {
      for (uint64_t k = 0; k < 4; ++k) dst[at(r + k, ds) + c] = src[at(c, ss) + r + k];
    }
  }
  for (; r < rows; ++r) {
    for (uint64_t c = 0; c < cols; ++c) dst[at(r, ds) + c] = src[at(c, ss) + r];
  }
}

bool copy_strided_within(const float* src, uint64_t src_len, const Strides4& src_strides,
                         float* dst, uint64_t dst_len, const Strides4& dst_strides,
                         const Shape4& shape) {
  // Both walks are proven before the first write, so false means dst is untouched and the caller
  // may start over with its own loop. The loops below rely on this and check nothing.
  if (!walk_within(shape, src_strides, src_len) || !walk_within(shape, dst_strides, dst_len)) {
    return false;
  }
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return true;
  // Drop axes of size 1 and fuse an axis into the one outside it when both walks step over it
  // as one longer axis (outer stride = inner stride x inner size), so that the innermost run
  // is as long as the layouts allow.
  auto steps_over = [](int64_t outer, int64_t inner, uint64_t size) {
    // An overflowing product cannot equal the outer stride, so it simply prevents the fusion.
    int64_t whole = 0;
    return !__builtin_mul_overflow(inner, static_cast<int64_t>(size), &whole) && whole == outer;
  };
  Shape4 d{1, 1, 1, 1};
  Strides4 a{};
  Strides4 b{};
  int n = 0;
  for (int k = 0; k < 4; ++k) {
    // The index on such an axis stays 0, so its stride is never used and could only stand in the
    // way of a fusion.
    if (shape[k] == 1) continue;
    if (n > 0 && steps_over(a[n - 1], src_strides[k], shape[k]) &&
        steps_over(b[n - 1], dst_strides[k], shape[k])) {
      // The fused axis takes the inner strides, since it now steps element by element. Sizes 3 x 4
      // with strides 4 and 1 on both sides become one run of 12.
      d[n - 1] *= shape[k];
      a[n - 1] = src_strides[k];
      b[n - 1] = dst_strides[k];
      continue;
    }
    d[n] = shape[k];
    a[n] = src_strides[k];
    b[n] = dst_strides[k];
    ++n;
  }
  // Right-align the n axes left, so that slot 3 is the innermost run.
  Shape4 dims{1, 1, 1, 1};
  Strides4 sa{};
  Strides4 sb{};
  // If every axis had size 1, n is 0 and the dimensions stay all ones, which copies the single
  // element.
  for (int k = 0; k < n; ++k) {
    dims[4 - n + k] = d[k];
    sa[4 - n + k] = a[k];
    sb[4 - n + k] = b[k];
  }
  // Transposing a contiguous 8 x 5 source gives dims[2] = 5 and a run of 8, with source strides 1
  // and 5 and destination strides 8 and 1; that takes the tiled path below.
  const uint64_t run = dims[3];
  // An exchange of the two inner axes, the source contiguous along the outer one: in tiles.
  if (sb[3] == 1 && sa[2] == 1 && sa[3] != 1 && dims[2] >= 4 && run >= 4) {
    for (uint64_t i0 = 0; i0 < dims[0]; ++i0) {
      for (uint64_t i1 = 0; i1 < dims[1]; ++i1) {
        const int64_t so = static_cast<int64_t>(i0) * sa[0] + static_cast<int64_t>(i1) * sa[1];
        const int64_t dof = static_cast<int64_t>(i0) * sb[0] + static_cast<int64_t>(i1) * sb[1];
        transpose_tiles(src + so, sa[3], dst + dof, sb[2], dims[2], run);
      }
    }
    return true;
  }
  for (uint64_t i0 = 0; i0 < dims[0]; ++i0) {
    for (uint64_t i1 = 0; i1 < dims[1]; ++i1) {
      for (uint64_t i2 = 0; i2 < dims[2]; ++i2) {
        const int64_t so = static_cast<int64_t>(i0) * sa[0] + static_cast<int64_t>(i1) * sa[1] +
                           static_cast<int64_t>(i2) * sa[2];
        const int64_t dof = static_cast<int64_t>(i0) * sb[0] + static_cast<int64_t>(i1) * sb[1] +
                            static_cast<int64_t>(i2) * sb[2];
        const float* s = src + so;
        float* t = dst + dof;
        // Contiguous on both sides, the run is one block. memcpy requires that the two runs do not
        // overlap.
        if (sa[3] == 1 && sb[3] == 1) {
          std::memcpy(t, s, run * sizeof(float));
        } else if (sb[3] == 1) {
          for (uint64_t q = 0; q < run; ++q) t[q] = s[static_cast<int64_t>(q) * sa[3]];
        } else {
          for (uint64_t q = 0; q < run; ++q) {
            t[static_cast<int64_t>(q) * sb[3]] = s[static_cast<int64_t>(q) * sa[3]];
          }
        }
      }
    }
  }
  return true;
}

// ---- record and release ----

Tensor::Tensor(TensorStorage storage_, float* data_, uint64_t len_, uint64_t ndim_, Shape4 shape_,
               Strides4 strides_)
    : storage(storage_), data(data_), len(len_), ndim(ndim_), shape(shape_), strides(strides_) {
  // Only the rank is tested here; whether shape and strides stay within len is left to the walks
  // that use them.
  if (ndim > 4) stop("Tensor rank above 4: " + std::to_string(ndim));
}

// The source is left as an empty rank-0 record without the storage, so the block has one owner
// after the move.
Tensor::Tensor(Tensor&& other) noexcept
    : storage(std::exchange(other.storage, TensorStorage{})),
      data(std::exchange(other.data, nullptr)),
      len(std::exchange(other.len, 0)),
      ndim(std::exchange(other.ndim, 0)),
      shape(std::exchange(other.shape, Shape4{1, 1, 1, 1})),
      strides(std::exchange(other.strides, Strides4{})) {}

// Ends the old value and builds the new one in its place. The self test is essential: without it
// the destructor would release the very storage about to be moved.
Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    this->~Tensor();
    new (this) Tensor(std::move(other));
  }
  return *this;
}

void Tensor::give_back() noexcept {
  // A release can only fail on a corrupted arena; a destructor must not throw, and the
  // explicit release paths report such failures.
  try {
    release();
  } catch (...) {
  }
}

// The record is emptied before anything is freed, so a free that throws leaves no pointer to the
// old data behind. Borrowed and absent storage release nothing.
void Tensor::release() {
  const TensorStorage s = std::exchange(storage, TensorStorage{});
  data = nullptr;
  len = 0;
  ndim = 0;
  shape = {1, 1, 1, 1};
  strides = {};
  switch (s.kind) {
    case StorageKind::Owned:
      if (s.capacity != 0) delete[] s.allocation;
      break;
    case StorageKind::Stack:
      s.stack->free(s.index);
      break;
    case StorageKind::Heap:
      s.heap->free(s.index);
      break;
    case StorageKind::Borrowed:
    case StorageKind::Absent:
      break;
  }
}

Tensor Tensor::borrowed(float* data, uint64_t len, Dims dims) {
  const Shape4 slots = dims.slots();
  const uint64_t count = slots[0] * slots[1] * slots[2] * slots[3];
  // The elements available may exceed what the dims need, but the record keeps only count as its
  // len: 2 x 3 over 10 elements gets len 6, and later checks hold it to that.
  if (count > len) stop("Borrowed tensor of " + std::to_string(count) + " elements over " + std::to_string(len) + " available");
  return Tensor(TensorStorage{StorageKind::Borrowed}, data, count, dims.size(), slots,
                contiguous_strides(slots));
}

Tensor Tensor::owned(Dims dims) {
  const Shape4 slots = dims.slots();
  const uint64_t count = slots[0] * slots[1] * slots[2] * slots[3];
  TensorStorage storage;
  storage.kind = StorageKind::Owned;
  // Release frees only a non-zero capacity, so an empty tensor holds no allocation.
  storage.allocation = count == 0 ? nullptr : new float[count]();
  storage.capacity = count;
  return Tensor(storage, storage.allocation, count, dims.size(), slots, contiguous_strides(slots));
}

uint64_t Tensor::element_count() const { return shape[0] * shape[1] * shape[2] * shape[3]; }

// Compares only the strides of real axes, not of the padding slots. An axis of size 1 with an
// unusual stride makes this false, which costs a strided copy but does not change its result.
bool Tensor::is_contiguous() const {
  const Strides4 c = contiguous_strides(shape);
  const auto own = dim_strides();
  // A loop rather than std::equal, which calls the library's memcmp for at most four values.
  for (size_t k = 0; k < own.size(); ++k) {
    if (own[k] != c[4 - own.size() + k]) return false;
  }
  return true;
}

// ---- views ----

Tensor Tensor::borrow() const {
  // Copies the record but not the data. The view keeps the same len and strides, and releasing it
  // leaves the storage alone.
  return Tensor(TensorStorage{StorageKind::Borrowed}, data, len, ndim, shape, strides);
}

ViewWindow view_window(const Tensor& source, std::span<const SliceRange> ranges) {
  ViewWindow w;
  const uint64_t n = source.ndim;
  if (ranges.size() != n) stop("Slice needs one range per axis: " + std::to_string(ranges.size()) + " ranges for rank " + std::to_string(n));
  const auto dims = source.dims();
  const auto strides = source.dim_strides();
  int64_t span = 0;
  for (uint64_t k = 0; k < n; ++k) {
    const auto d = static_cast<int64_t>(dims[k]);
    const int64_t start = normalise_bound(ranges[k].start, d);
    const int64_t end = normalise_bound(ranges[k].end, d);
    const int64_t extent = end - start;
    w.extents[4 - n + k] = extent;
    // For a contiguous 3 x 4 source and ranges 1..3 on both axes, offset is 4 + 1 = 5 and span is
    // 4 + 1 = 5, so the window ends at 11, one past its last element.
    w.offset += start * strides[k];
    span += (extent - 1) * strides[k];
  }
  w.end_offset = w.offset + span + 1;
  return w;
}

Tensor Tensor::slice(std::span<const SliceRange> ranges) const {
  const ViewWindow w = view_window(*this, ranges);
  // These tests also guard the casts below: a negative offset or an end before the start would
  // turn into a huge unsigned value.
  if (w.offset < 0 || w.end_offset < w.offset || static_cast<uint64_t>(w.end_offset) > len) {
    stop("Slice out of bounds: offset " + std::to_string(w.offset) + ", end offset " +
         std::to_string(w.end_offset) + ", len " + std::to_string(len));
  }
  Shape4 extents{};
  for (int k = 0; k < 4; ++k) {
    if (w.extents[k] < 0) stop("Slice with a negative extent: " + std::to_string(w.extents[k]));
    extents[k] = static_cast<uint64_t>(w.extents[k]);
  }
  // The strides carry over, so the view steps over the elements between its rows, and its len
  // spans those gaps as well.
  return Tensor(TensorStorage{StorageKind::Borrowed}, data + w.offset,
                static_cast<uint64_t>(w.end_offset - w.offset), ndim, extents, strides);
}

Tensor Tensor::slice(std::initializer_list<SliceRange> ranges) const {
  return slice(std::span(ranges.begin(), ranges.size()));
}

void Tensor::unsqueeze() {
  if (ndim >= 4) stop("Cannot unsqueeze a tensor of rank " + std::to_string(ndim));
  // The slots are right-aligned, so a higher rank merely exposes one more slot on the left; the
  // shape itself stays as it is.
  ndim += 1;
  strides = contiguous_strides(shape);
}

// Rearranges shape and strides without moving data. Sizes [2, 3, 4] with strides [12, 4, 1] and
// axes starting 0, 2, 1 become [2, 4, 3] with [12, 1, 4].
void Tensor::permute_in_place(const Perm4& axes) {
  for (uint64_t a : axes) check_index(a, 4);
  const uint64_t n = ndim;
  if (n > 4) stop("Tensor rank above 4: " + std::to_string(n));
  const Shape4 old_shape = shape;
  const Strides4 old_strides = strides;
  for (uint64_t i = 0; i < n; ++i) {
    check_index(axes[i], n);
    shape[4 - n + i] = old_shape[4 - n + axes[i]];
    strides[4 - n + i] = old_strides[4 - n + axes[i]];
  }
}

// ---- copies ----

Tensor Tensor::permute(StackArena& arena, const Perm4& perm) const {
  if (ndim != 4) stop("permute needs a rank-4 tensor, got rank " + std::to_string(ndim));
  // The entries index shape on the next line, so they are checked first. perm[k] names the source
  // axis that becomes output axis k: [1, 8, 9, 3] with (0, 3, 1, 2) gives [1, 3, 8, 9].
  for (uint64_t p : perm) check_index(p, ndim);
  Tensor out = arena.alloc_tensor({shape[perm[0]], shape[perm[1]], shape[perm[2]], shape[perm[3]]});
  permute_into(*this, out, perm);
  return out;
}

void permute_into(const Tensor& source, Tensor& destination, const Perm4& perm) {
  const uint64_t n = source.ndim;
  check(n >= 1 && n <= 4, "ndim must be between 1 and 4");
  const auto dims = source.dims();
  const auto strides = source.dim_strides();
  // A single axis has nothing to permute, so perm is not read here.
  if (n == 1) {
    if (copy_strided_within(source.data, source.len, {0, 0, 0, strides[0]}, destination.data,
                            destination.len, {0, 0, 0, 1}, {1, 1, 1, dims[0]})) {
      return;
    }
    for (uint64_t i = 0; i < dims[0]; ++i) {
      check_index(i, destination.len);
      destination.data[i] =
          source.data[checked_offset(static_cast<int64_t>(i) * strides[0], source.len)];
    }
    return;
  }
  std::array<uint64_t, 4> out_dims{};
  for (uint64_t k = 0; k < n; ++k) {
    check_index(perm[k], n);
    out_dims[k] = dims[perm[k]];
    // An empty output must leave here, because the odometer below writes an element before it
    // tests its counters.
    if (out_dims[k] == 0) return;
  }
  Shape4 walk_shape{1, 1, 1, 1};
  Strides4 walk_strides{};
  for (uint64_t k = 0; k < n; ++k) {
    walk_shape[4 - n + k] = out_dims[k];
    // The source is walked in output order, while the destination is filled as contiguous whatever
    // its own strides say.
    walk_strides[4 - n + k] = strides[perm[k]];
  }
  if (copy_strided_within(source.data, source.len, walk_strides, destination.data,
                          destination.len, contiguous_strides(walk_shape), walk_shape)) {
    return;
  }
  // Odometer over the output dimensions, last axis fastest; counter k is the source
  // coordinate on axis perm[k].
  std::array<uint64_t, 4> counter{};
  uint64_t written = 0;
  while (true) {
    int64_t offset = 0;
    for (uint64_t k = 0; k < n; ++k) offset += static_cast<int64_t>(counter[k]) * strides[perm[k]];
    check_index(written, destination.len);
    destination.data[written++] = source.data[checked_offset(offset, source.len)];
    uint64_t k = n;
    // Carries from the last axis outwards: with sizes 2 x 3, counter (0, 2) becomes (1, 0), and a
    // carry out of axis 0 ends the copy.
    while (k > 0) {
      --k;
      if (++counter[k] < out_dims[k]) break;
      counter[k] = 0;
      if (k == 0) return;
    }
  }
}

void transpose(const Tensor& source, Tensor& destination) {
  if (source.ndim < 2 || source.ndim > 4) {
    stop("transpose needs a tensor of rank 2 to 4, got rank " + std::to_string(source.ndim));
  }
  if (source.ndim == 2) {
    transpose_2d(source, destination);
    return;
  }
  // Unlike the rank-2 path, the strided one uses the destination's strides by slot, so the ranks
  // must agree.
  if (destination.ndim != source.ndim) stop("transpose destination rank " + std::to_string(destination.ndim) + " differs from " + std::to_string(source.ndim));
  transpose_strided(source, destination);
}

Tensor Tensor::to_contiguous(StackArena& arena) const {
  Tensor out = arena.alloc_tensor(dims());
  if (is_contiguous()) {
    if (out.len != 0) {
      // The shape sets how much is copied, so the source's len is tested against it; checking the
      // last index covers the whole block.
      check_index(out.len - 1, len);
      std::memcpy(out.data, data, out.len * sizeof(float));
    }
    return out;
  }
  if (copy_strided_within(data, len, strides, out.data, out.len, contiguous_strides(shape), shape)) {
    return out;
  }
  StridedWalk walk(*this);
  int64_t offset = 0;
  for (uint64_t i = 0; walk.next(offset); ++i) out.data[i] = data[checked_offset(offset, len)];
  return out;
}

void Tensor::copy_from(const Tensor& source) {
  const bool dst_contiguous = is_contiguous();
  const bool src_contiguous = source.is_contiguous();
  if (dst_contiguous && src_contiguous) {
    // Shapes are not compared, only lengths: a 2 x 6 source fills a 3 x 4 destination in row-major
    // order.
    if (len != source.len) stop("copy_from length mismatch: destination has " + std::to_string(len) + " elements, source has " + std::to_string(source.len));
    if (len != 0) std::memcpy(data, source.data, len * sizeof(float));
    return;
  }
  int64_t src = 0;
  int64_t dst = 0;
  // The block kernel copies whole walks, so it serves when the walk it follows ends first.
  if (dst_contiguous && source.element_count() <= len &&
      copy_strided_within(source.data, source.len, source.strides, data, len,
                          contiguous_strides(source.shape), source.shape)) {
    return;
  }
  if (src_contiguous && element_count() <= source.len &&
      copy_strided_within(source.data, source.len, contiguous_strides(shape), data, len, strides,
                          shape)) {
    return;
  }
  // The fallback loops stop at the end of the shorter side, so elements beyond it in the
  // destination keep their values.
  if (dst_contiguous) {
    StridedWalk walk(source);
    for (uint64_t i = 0; i < len && walk.next(src); ++i) {
      data[i] = source.data[checked_offset(src, source.len)];
    }
  } else if (src_contiguous) {
    StridedWalk walk(*this);
    for (uint64_t i = 0; i < source.len && walk.next(dst); ++i) {
      data[checked_offset(dst, len)] = source.data[i];
    }
  } else {
    StridedWalk src_walk(source);
    StridedWalk dst_walk(*this);
    // Both walks advance in step, pairing elements by row-major position even where the shapes
    // differ.
    while (src_walk.next(src) && dst_walk.next(dst)) {
      data[checked_offset(dst, len)] = source.data[checked_offset(src, source.len)];
    }
  }
}

}  // namespace morvex
