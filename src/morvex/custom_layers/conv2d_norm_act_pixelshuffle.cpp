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
  const uint64_t r = pixel_shuffle_factor;
  check(channels == r * out_channels, "pixel shuffle channel count differs from its layers'");
  // Output channel c, bin b r + s is input channel s C + c at bin b: one strided copy per
  // item, walking the input's bins innermost, where it is contiguous.
  Tensor y = arena.heap.alloc_tensor({items, out_channels, frames, bins * r});
  const uint64_t per_item = out_channels * frames * bins * r;
  const Shape4 walk{out_channels, frames, r, bins};
  const Strides4 from{z.strides[1], z.strides[2], z.strides[1] * static_cast<int64_t>(out_channels),
                      z.strides[3]};
  const Strides4 to{static_cast<int64_t>(frames * bins * r), static_cast<int64_t>(bins * r), 1,
                    static_cast<int64_t>(r)};
  for (uint64_t i = 0; i < items; ++i) {
    const auto at = static_cast<int64_t>(i);
    const Tensor source = z.slice({{at, at + 1}, {0, SLICE_END}, {0, SLICE_END}, {0, SLICE_END}});
    if (!copy_strided_within(source.data, source.len, from, y.data + i * per_item, per_item, to,
                             walk)) {
      stop("pixel shuffle reaches outside its tensors");
    }
  }
  z.release();
  x.release();
  return y;
}

}  // namespace morvex
