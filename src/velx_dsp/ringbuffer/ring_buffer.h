#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "blockweave/planar/planar_block.h"
#include "blockweave/planar/planar_view_mut.h"

namespace velx_dsp {

// One channel's first-in-first-out ring of samples. Both indices run modulo 2 × capacity,
// which tells a full ring (len == capacity) from an empty one (read == write) without a
// separate count; the sample with index i lives at storage[i mod capacity].
class ChannelRing {
 public:
  // `capacity` is at least 1. The storage is left uninitialised: only written samples are read.
  explicit ChannelRing(std::uint64_t capacity);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t read_index() const { return read_; }
  std::uint64_t write_index() const { return write_; }

  // Number of stored samples, 0 to capacity.
  std::uint64_t len() const { return (2 * capacity_ + write_ - read_) % (2 * capacity_); }

  // Stores min(count, free space) samples, sample k taken from source[k × stride], and
  // returns how many were stored. The source must hold every position read.
  std::uint64_t push(std::span<const float> source, std::uint64_t count, std::uint64_t stride);

  // Removes min(count, len) oldest samples, sample k written to destination[k × stride], and
  // returns how many were removed; later destination positions keep their values.
  std::uint64_t pop(std::span<float> destination, std::uint64_t count, std::uint64_t stride);

  // Drops every stored sample; the storage is not touched.
  void clear() { read_ = write_; }

 private:
  std::uint64_t read_ = 0;
  std::uint64_t write_ = 0;
  std::unique_ptr<float[]> storage_;
  std::uint64_t capacity_;
};

// One ring per channel, all of the same capacity.
class RingBuffer {
 public:
  std::vector<ChannelRing>& channels() { return channels_; }
  const std::vector<ChannelRing>& channels() const { return channels_; }

  // Pushes the visible frames of every channel that has a ring. Every channel is tried even
  // after a short one; returns true when each took all of its frames.
  bool push_block(const blockweave::PlanarViewMut& block);
  bool push_block(blockweave::PlanarBlock& block) { return push_block(block.view_mut()); }

  // Pops up to the visible frame count into the start of every channel that has a ring;
  // returns true when each ring held a whole block before its pop.
  bool pop_block(const blockweave::PlanarViewMut& block);
  bool pop_block(blockweave::PlanarBlock& block) { return pop_block(block.view_mut()); }

 private:
  std::vector<ChannelRing> channels_;
};

}  // namespace velx_dsp
