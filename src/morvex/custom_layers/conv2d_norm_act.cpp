#include "morvex/custom_layers/conv2d_norm_act.h"

#include <numeric>
#include <string>

#include "morvex/tensor/ops/elementwise.h"

namespace morvex {

Conv2dNormAct::Conv2dNormAct(const Conv2dNormActConfig& c, const Conv2dNormActParams& p)
    : activation(c.activation) {
  const auto [kt, kf] = c.kernel_size;
  if (c.time_padding) {
    // The padding before the input is kt - 1 - lookahead frames; a larger lookahead would
    // wrap it round to an enormous count.
    if (kt == 0 || c.lookahead > kt - 1) {
      stop("Conv2dNormAct lookahead " + std::to_string(c.lookahead) +
           " does not fit a time kernel of " + std::to_string(kt));
    }
    const uint64_t top = kt - 1 - c.lookahead;
    const uint64_t bottom = c.lookahead;
    if (top != 0 || bottom != 0) padding = PadSpec{0, 0, top, bottom};
  }
  const uint64_t fpad = c.freq_padding ? c.dilation + kf / 2 - 1 : 0;
  const uint64_t groups = c.separable ? std::gcd(c.in_channels, c.out_channels) : 1;
  const bool needs_pointwise = groups != 1 && (kt != 1 || kf != 1);
  if (needs_pointwise && !p.pointwise) {
    stop("Conv2dNormAct is configured with a separable layer but no weights were provided");
  }
  conv = Conv2d::make(p.conv, c.in_channels, c.out_channels, groups, c.kernel_size,
                      {1, c.freq_stride}, {0, fpad}, {1, c.dilation}, "Conv2dNormAct conv");
  if (needs_pointwise) {
    pointwise = Conv2d::make(*p.pointwise, c.out_channels, c.out_channels, 1, {1, 1}, {1, 1},
                             {0, 0}, {1, 1}, "Conv2dNormAct pointwise");
  }
  if (p.batch_norm) batch_norm.emplace(*p.batch_norm, c.out_channels);
}

Tensor Conv2dNormAct::forward(Arena& arena, Tensor x) const {
  Tensor y;
  if (padding) {
    Tensor xp = pad(x, *padding, arena.stack);
    y = conv.forward(arena, xp.borrow());
    xp.release();
  } else {
    y = conv.forward(arena, std::move(x));
  }
  if (pointwise) y = pointwise->forward(arena, std::move(y));
  // ReLU rides along in the batch norm's pass when there is one. The convolution's result is
  // this layer's own, so the norm writes over it rather than into a new tensor.
  const bool relu = activation == Activation::ReLU;
  if (batch_norm) batch_norm->forward_in_place(y, relu);
  switch (activation) {
    case Activation::ReLU:
      if (!batch_norm) relu_inplace(y);
      break;
    case Activation::Sigmoid:
      sigmoid_inplace(y);
      break;
    case Activation::Tanh:
      tanh_inplace(y);
      break;
    case Activation::Linear:
      break;
  }
  x.release();
  return y;
}

}  // namespace morvex
