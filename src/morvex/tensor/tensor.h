#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>

#include "morvex/error/error.h"

namespace morvex {

class StackArena;
class HeapArena;

// Four right-aligned slots: dimension k of a rank-n tensor sits in slot 4 - n + k.
using Shape4 = std::array<uint64_t, 4>;
// Element strides (not bytes), right-aligned like Shape4.
using Strides4 = std::array<int64_t, 4>;
// Axis indices of a permutation, output axis k taking input axis perm[k].
using Perm4 = std::array<uint64_t, 4>;

// Up to four dimension sizes, outermost first: `Dims{2, 3}` is a 2 x 3 matrix.
class Dims {
 public:
  Dims(std::initializer_list<uint64_t> dims);
  Dims(std::span<const uint64_t> dims);

  uint64_t size() const { return size_; }
  uint64_t operator[](uint64_t k) const { return values_[k]; }
  // The dimensions right-aligned in four slots with leading 1s (rank 0 gives four 1s).
  Shape4 slots() const;

 private:
  std::array<uint64_t, 4> values_{};
  uint64_t size_ = 0;
};

// Who owns a tensor's elements; the values are those stored in model records.
enum class StorageKind : uint8_t { Owned = 0, Stack = 1, Heap = 2, Borrowed = 3, Absent = 4 };

struct TensorStorage {
  StorageKind kind = StorageKind::Absent;
  float* allocation = nullptr;  // Owned: start of the new[] allocation
  uint64_t capacity = 0;        // Owned: elements in it; 0 means nothing to free
  StackArena* stack = nullptr;  // Stack: owning arena
  HeapArena* heap = nullptr;    // Heap: owning arena
  uint8_t index = 0;            // Stack: slot index; Heap: block index
};

// One (start, end) pair per axis. Negative values count from the end of the axis and
// SLICE_END stands for the axis size; nothing is clamped.
struct SliceRange {
  int64_t start = 0;
  int64_t end = 0;
};
inline constexpr int64_t SLICE_END = std::numeric_limits<int64_t>::max();

// The part of a tensor that a slice covers: extents right-aligned with leading 1s, and the
// element range [offset, end_offset) from the source's data that the view may touch.
struct ViewWindow {
  std::array<int64_t, 4> extents{1, 1, 1, 1};
  int64_t offset = 0;
  int64_t end_offset = 1;
};

// Stops with "Tensor rank above 4: <n>".
[[noreturn]] void stop_rank(uint64_t n);

// The last n slots of a four-slot array; n above 4 stops the call. Inline: every dims() and
// dim_strides() of the forward pass comes through here.
template <typename T>
std::span<const T> shape_tail(const std::array<T, 4>& slots, uint64_t n) {
  if (n > 4) [[unlikely]] stop_rank(n);
  return std::span<const T>(slots.data() + (4 - n), n);
}

// Row-major strides of all four slots: [s1*s2*s3, s2*s3, s3, 1].
Strides4 contiguous_strides(const Shape4& shape);

// A float32 array of rank 1 to 4. The record is moved, never copied: a second reference to
// the same memory is made explicitly with `borrow` or `slice`. Destroying a tensor releases it.
class Tensor {
 public:
  TensorStorage storage;
  float* data = nullptr;
  uint64_t len = 0;  // elements addressable from data; every access checks offset < len
  uint64_t ndim = 0;
  Shape4 shape{1, 1, 1, 1};
  Strides4 strides{0, 0, 0, 0};

  // An absent tensor (kind 4).
  Tensor() = default;
  // A record from its parts as they are (no checks beyond rank <= 4).
  Tensor(TensorStorage storage, float* data, uint64_t len, uint64_t ndim, Shape4 shape,
         Strides4 strides);
  Tensor(Tensor&& other) noexcept;
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  // Inline, so that the many views a forward pass makes and drops, which own nothing, cost a
  // test rather than a call that resets every field of a record about to vanish.
  ~Tensor() {
    if (storage.kind != StorageKind::Borrowed && storage.kind != StorageKind::Absent) give_back();
  }

  // Contiguous Borrowed tensor of `dims` over memory owned elsewhere (model bytes, state
  // arena, a runner window); `len` is the number of floats available at `data`.
  static Tensor borrowed(float* data, uint64_t len, Dims dims);
  // Contiguous Owned tensor of `dims`, zero-filled, on the heap (never used per frame).
  static Tensor owned(Dims dims);

  bool is_absent() const { return storage.kind == StorageKind::Absent; }
  // The dimensions (last ndim shape slots) and their strides.
  std::span<const uint64_t> dims() const { return shape_tail(shape, ndim); }
  std::span<const int64_t> dim_strides() const { return shape_tail(strides, ndim); }
  // Product of the four shape slots.
  uint64_t element_count() const;
  // True when the last ndim strides equal those of contiguous_strides(shape).
  bool is_contiguous() const;

  // Returns the memory by storage kind and leaves this record absent; releasing an absent
  // or Borrowed tensor does nothing.
  void release();

  // A Borrowed view of the whole tensor, same shape, strides and len.
  Tensor borrow() const;
  // Borrowed view of `ranges` (one per axis); the same strides, data advanced to the window.
  // Stops when the window falls outside [0, len] or has a negative extent.
  Tensor slice(std::span<const SliceRange> ranges) const;
  Tensor slice(std::initializer_list<SliceRange> ranges) const;
  // Rank + 1 with a new leading axis of size 1; contiguous tensors only, rank below 4.
  void unsqueeze();
  // Dimension and stride i become those of axis axes[i]; no element moves. Every entry must be
  // below 4 and the first ndim below ndim.
  void permute_in_place(const Perm4& axes);
  // New contiguous rank-4 Stack tensor whose dimension k is this tensor's dimension perm[k].
  Tensor permute(StackArena& arena, const Perm4& perm) const;
  // New contiguous Stack tensor with the same dimensions and elements.
  Tensor to_contiguous(StackArena& arena) const;
  // Copies source's elements into this tensor in row-major order of each (see tensor.cpp).
  void copy_from(const Tensor& source);

 private:
  // release for the destructor, which must not throw.
  void give_back() noexcept;
};

// Computes the window of a slice without checking it against the source.
ViewWindow view_window(const Tensor& source, std::span<const SliceRange> ranges);

// Fills contiguous `destination` (dimensions = source dimensions permuted by perm) with
// source element whose coordinate on axis perm[k] is the destination's k-th coordinate.
void permute_into(const Tensor& source, Tensor& destination, const Perm4& perm);

// destination = source with its first two axes exchanged; destination is caller-allocated.
// Rank 2 treats both as contiguous r x c -> c x r; other ranks go through both strides.
void transpose(const Tensor& source, Tensor& destination);

// Row-major walk over the element offsets of a strided four-slot shape (slots of size 1
// contribute nothing). `next` yields each offset in turn and returns false at the end.
class StridedWalk {
 public:
  explicit StridedWalk(const Tensor& t) : StridedWalk(t.shape, t.strides) {}
  StridedWalk(const Shape4& shape, const Strides4& strides);
  bool next(int64_t& offset);

 private:
  Shape4 shape_;
  Strides4 strides_;
  std::array<uint64_t, 4> index_{};
  int64_t offset_ = 0;
  bool done_ = false;
};

// True when every offset of the row-major walk over `shape` through `strides` lies in
// [0, len); an empty walk (a slot of size 0) lies within any len. False also when an offset
// does not fit 64 bits. Kernels use it to check a whole walk once before an unchecked loop.
bool walk_within(const Shape4& shape, const Strides4& strides, uint64_t len);

// dst[walk offset through dst_strides] = src[walk offset through src_strides] for every
// position of `shape` in row-major order, with contiguous runs as block copies. Checks both
// walks once against their lens and copies nothing when one leaves its array: it then returns
// false and the caller runs its element-checked walk, which stops at the first bad offset.
bool copy_strided_within(const float* src, uint64_t src_len, const Strides4& src_strides,
                         float* dst, uint64_t dst_len, const Strides4& dst_strides,
                         const Shape4& shape);

// Checks a signed element offset against a tensor bound (negative offsets fail too).
inline uint64_t checked_offset(int64_t offset, uint64_t len) {
  check_index(static_cast<uint64_t>(offset), len);
  return static_cast<uint64_t>(offset);
}

}  // namespace morvex
