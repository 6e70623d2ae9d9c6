/*
 * Builds non-owning views over separate channel buffers, either from an existing array of spans or
 * from raw pointers that are wrapped in spans stored in the view. Both builders check their input
 * first and then record the visible and available sizes. channel() relies on those checks when it
 * cuts a stored span down to the visible frames.
 */
#include "blockweave/planar/planar_view_mut.h"

#include "morvex/error/error.h"

namespace blockweave {

PlanarViewMut PlanarViewMut::from_slices(std::span<const std::span<float>> slices,
                                         std::uint16_t num_channels_visible,
                                         std::uint64_t num_frames_visible) {
  const auto num_channels_available = static_cast<std::uint16_t>(slices.size());
  // With no slices there is no first one to measure, so only a view of 0 channels and 0 frames
  // passes the checks.
  const std::uint64_t num_frames_available = slices.empty() ? 0 : slices.front().size();
  morvex::check(num_channels_visible <= num_channels_available,
                "assertion failed: num_channels_visible <= num_channels_available as u16");
  morvex::check(num_frames_visible <= num_frames_available,
                "assertion failed: num_frames_visible <= num_frames_available");
  // Hidden channels are compared too, so num_frames_available holds for every slice and not just
  // the visible ones.
  for (const std::span<float>& slice : slices) morvex::check_equal(slice.size(), num_frames_available);

  PlanarViewMut view;
  // Only the address of the span array is kept, so that array must outlive the view as well as the
  // samples.
  view.external_ = slices.data();
  view.num_channels_ = num_channels_visible;
  view.num_channels_available_ = num_channels_available;
  view.num_frames_ = num_frames_visible;
  view.num_frames_available_ = num_frames_available;
  return view;
}

PlanarViewMut PlanarViewMut::from_pointers(float* const* pointers, std::uint16_t num_channels,
                                           std::uint64_t num_frames) {
  morvex::check(num_channels <= MAX_CHANNELS, "num_channels exceeds MAX_CHANNELS");
  PlanarViewMut view;
  for (std::uint16_t c = 0; c < num_channels; ++c) {
    // A null buffer cannot hold samples; only an empty channel may be null.
    morvex::check(pointers[c] != nullptr || num_frames == 0, "channel pointer is null");
    view.fixed_[c] = std::span<float>(pointers[c], num_frames);
  }
  view.num_channels_ = num_channels;
  view.num_channels_available_ = num_channels;
  view.num_frames_ = num_frames;
  view.num_frames_available_ = num_frames;
  return view;
}

std::span<float> PlanarViewMut::channel(std::uint16_t channel) const {
  // The limit is the visible count: with 2 of 4 channels visible, index 2 stops here.
  morvex::check(channel < num_channels_, "assertion failed: channel < self.num_channels");
  return slices()[channel].first(num_frames_);
}

}  // namespace blockweave
