#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace blockweave {

// The most caller channel pointers a view over pointers holds.
inline constexpr std::uint16_t MAX_CHANNELS = 16;

// A mutable planar view: borrowed channel slices, all of one length, of which the first
// `num_channels` channels and `num_frames` frames are visible. It frees nothing.
class PlanarViewMut {
 public:
  // Views `slices` (each as long as the first) with the given visible counts.
  static PlanarViewMut from_slices(std::span<const std::span<float>> slices,
                                   std::uint16_t num_channels_visible,
                                   std::uint64_t num_frames_visible);

  // Views caller-owned buffers of `num_frames` samples each. The slices live in the view
  // itself, so making one allocates nothing.
  static PlanarViewMut from_pointers(float* const* pointers, std::uint16_t num_channels,
                                     std::uint64_t num_frames);

  std::uint16_t num_channels() const { return num_channels_; }
  std::uint64_t num_frames() const { return num_frames_; }
  std::uint16_t num_channels_available() const { return num_channels_available_; }
  std::uint64_t num_frames_available() const { return num_frames_available_; }

  // The visible samples of one channel, `num_frames` long.
  std::span<float> channel(std::uint16_t channel) const;

 private:
  PlanarViewMut() = default;
  const std::span<float>* slices() const { return external_ != nullptr ? external_ : fixed_.data(); }

  // Slices of a view over pointers; `external_` is null then. Kept as data rather than a
  // self-pointer so the view stays valid when copied.
  std::array<std::span<float>, MAX_CHANNELS> fixed_{};
  const std::span<float>* external_ = nullptr;
  std::uint64_t num_frames_ = 0;
  std::uint64_t num_frames_available_ = 0;
  std::uint16_t num_channels_ = 0;
  std::uint16_t num_channels_available_ = 0;
};

}  // namespace blockweave
