/*
 * Moves samples through first-in-first-out rings, one per channel. push and pop follow one scheme:
 * limit the count to what fits or is stored, check the caller's span before touching data, copy in
 * at most two runs around the end of the storage, then advance an index. push changes only write_
 * and pop only read_; push_block and pop_block apply them channel by channel. There is no locking,
 * so callers must keep calls on one ring from overlapping.
 */
#include "velx_dsp/ringbuffer/ring_buffer.h"

#include <algorithm>

#include "morvex/error/error.h"

namespace velx_dsp {
namespace {

// Stops unless positions 0, stride, …, (count − 1) × stride all lie in a buffer of `len`.
void check_strided(std::uint64_t count, std::uint64_t stride, std::uint64_t len) {
  if (count == 0) return;
  // Dividing avoids the overflow that (count − 1) × stride could have. With len 10 and stride 3
  // the quotient is 3, so up to 4 samples fit, at 0, 3, 6 and 9. Stride 0 repeats position 0 and
  // needs just one sample.
  const bool fits = len > 0 && (stride == 0 || count - 1 <= (len - 1) / stride);
  if (!fits) [[unlikely]] {
    morvex::stop("ring transfer of " + std::to_string(count) + " samples with stride " +
                 std::to_string(stride) + " runs past a buffer of " + std::to_string(len));
  }
}

}  // namespace

ChannelRing::ChannelRing(std::uint64_t capacity)
    : storage_(std::make_unique_for_overwrite<float[]>(capacity)), capacity_(capacity) {
  // len and the index arithmetic take remainders by the capacity or its double, which 0 would make
  // undefined.
  morvex::check(capacity > 0, "assertion failed: capacity > 0");
}

std::uint64_t ChannelRing::push(std::span<const float> source, std::uint64_t count,
                                std::uint64_t stride) {
  const std::uint64_t n = std::min(count, capacity_ - len());
  check_strided(n, stride, source.size());
  // The free space runs from write mod capacity to the end of storage, then from its start.
  const std::uint64_t start = write_ % capacity_;
  // With capacity 8, read_ 10 and write_ 14, four slots are free and start is 6: two samples go to
  // 6 and 7, two to 0 and 1. write_ becomes 18 mod 16 = 2, and len is then 8, a full ring.
  const std::uint64_t first = std::min(n, capacity_ - start);
  if (stride == 1) {
    std::copy_n(source.data(), first, storage_.get() + start);
    std::copy_n(source.data() + first, n - first, storage_.get());
  } else {
    for (std::uint64_t k = 0; k < first; ++k) storage_[start + k] = source[k * stride];
    for (std::uint64_t k = first; k < n; ++k) storage_[k - first] = source[k * stride];
  }
  write_ = (write_ + n) % (2 * capacity_);
  return n;
}

std::uint64_t ChannelRing::pop(std::span<float> destination, std::uint64_t count,
                               std::uint64_t stride) {
  const std::uint64_t n = std::min(count, len());
  check_strided(n, stride, destination.size());
  const std::uint64_t start = read_ % capacity_;
  // The stored samples may wrap as well: with capacity 8, read_ 10 and 8 samples, six come from
  // slots 2 to 7 and two from 0 and 1.
  const std::uint64_t first = std::min(n, capacity_ - start);
  if (stride == 1) {
    std::copy_n(storage_.get() + start, first, destination.data());
    std::copy_n(storage_.get(), n - first, destination.data() + first);
  } else {
    for (std::uint64_t k = 0; k < first; ++k) destination[k * stride] = storage_[start + k];
    for (std::uint64_t k = first; k < n; ++k) destination[k * stride] = storage_[k - first];
  }
  read_ = (read_ + n) % (2 * capacity_);
  return n;
}

bool RingBuffer::push_block(const blockweave::PlanarViewMut& block) {
  // Channels without a ring, and rings without a channel, are skipped and do not affect the
  // result; with nothing in common it is true.
  const std::size_t visited = std::min<std::size_t>(channels_.size(), block.num_channels());
  bool complete = true;
  for (std::size_t c = 0; c < visited; ++c) {
    const std::span<float> samples = block.channel(static_cast<std::uint16_t>(c));
    // `&=` evaluates the push on each pass, where a short-circuiting && would skip the channels
    // after a short one.
    complete &= channels_[c].push(samples, samples.size(), 1) == samples.size();
  }
  return complete;
}

bool RingBuffer::pop_block(const blockweave::PlanarViewMut& block) {
  const std::size_t visited = std::min<std::size_t>(channels_.size(), block.num_channels());
  bool complete = true;
  for (std::size_t c = 0; c < visited; ++c) {
    const std::span<float> samples = block.channel(static_cast<std::uint16_t>(c));
    // The length has to be read before the pop lowers it. A short ring still gives up what it
    // holds, and the rest of that channel's block keeps its old samples.
    complete &= channels_[c].len() >= samples.size();
    channels_[c].pop(samples, samples.size(), 1);
  }
  return complete;
}

}  // namespace velx_dsp
