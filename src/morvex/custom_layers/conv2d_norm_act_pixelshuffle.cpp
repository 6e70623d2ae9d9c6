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
  const uint64_t produced = pointwise ? pointwise->out_channels : conv.out_channels;
  if (produced != batch_norm.num_features || produced != factor * out_channels) {
    stop("Conv2dNormActPixelShuffle needs " + std::to_string(factor) + " x " +
         std::to_string(out_channels) + " channels into its shuffle, its layers give " +
         std::to_string(produced) + " and " + std::to_string(batch_norm.num_features));
  }
}

Tensor Conv2dNormActPixelShuffle::forward(Arena& arena, Tensor x) const {
  Tensor xp = pad(x, padding, arena.stack);
  Tensor a = conv.forward(arena, xp.borrow());
  xp.release();
  if (pointwise) {
    Tensor b = pointwise->forward(arena, a.borrow());
    a.release();
    a = std::move(b);
  }
  Tensor z = batch_norm.forward(arena, a.borrow(), /*relu=*/true);
  a.release();

  check_index(3, z.ndim);
  const auto [items, channels, frames, bins] = z.shape;
  (void)channels;
  const uint64_t r = pixel_shuffle_factor;
  z.permute_in_place({0, 2, 3, 1});
  Tensor d = z.to_contiguous(arena.stack);
  z.release();
  set_contiguous_dims(d, {items, frames, bins * r, out_channels});
  d.permute_in_place({0, 3, 1, 2});
  Tensor y = arena.heap.alloc_tensor({items, out_channels, frames, bins * r});
  y.copy_from(d);
  d.release();
  x.release();
  return y;
}

}  // namespace morvex
