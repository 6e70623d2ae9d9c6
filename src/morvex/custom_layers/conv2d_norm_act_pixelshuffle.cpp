/*
 * Runs a convolution block that ends by trading channels for frequency bins, with batch norm, ReLU
 * and the shuffle done in a single pass. The constructor ties the channel counts of the layers
 * together, so forward can hand each result straight to the next one. Intermediates are released
 * as soon as the following step has read them, and x goes last.
 */
#include "morvex/custom_layers/conv2d_norm_act_pixelshuffle.h"

#include <string>
#include <utility>

#include "morvex/layers/shape_check.h"

namespace morvex {

Conv2dNormActPixelShuffle::Conv2dNormActPixelShuffle(PadSpec padding_, Conv2d conv_,
                                                     std::optional<Conv2d> pointwise_,
                                                     BatchNorm2d batch_norm_, uint64_t factor,
                                                     uint64_t out_channels_)
    : padding(padding_),
      conv(conv_),
      pointwise(pointwise_),
      batch_norm(batch_norm_),
      pixel_shuffle_factor(factor),
      out_channels(out_channels_) {
  // With a factor of 2 and 64 output channels, the last convolution and the batch norm must both
  // have 128.
  const uint64_t produced = pointwise ? pointwise->out_channels : conv.out_channels;
  if (produced != batch_norm.num_features || produced != factor * out_channels) {
    stop("Conv2dNormActPixelShuffle needs " + std::to_string(factor) + " x " +
         std::to_string(out_channels) + " channels into its shuffle, its layers give " +
         std::to_string(produced) + " and " + std::to_string(batch_norm.num_features));
  }
}

Tensor Conv2dNormActPixelShuffle::forward(Arena& arena, Tensor x) const {
  // Without padding, the convolution reads x in place.
  const bool padded = padding != PadSpec{};
  Tensor xp = padded ? pad(x, padding, arena.stack) : Tensor{};
  Tensor a = conv.forward(arena, padded ? xp.borrow() : x.borrow());
  xp.release();
  if (pointwise) {
    // The result goes through b because a has to stay readable until the pointwise pass ends.
    Tensor b = pointwise->forward(arena, a.borrow());
    a.release();
    a = std::move(b);
  }
  // The shuffle rides along in the batch norm's pass.
  Tensor y = batch_norm.forward_shuffled(arena, a.borrow(), pixel_shuffle_factor, /*relu=*/true);
  a.release();
  check(y.shape[1] == out_channels, "pixel shuffle channel count differs from its layers'");
  x.release();
  return y;
}

}  // namespace morvex
