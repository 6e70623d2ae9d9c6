/*
 * Turns the encoder's embedding into filter coefficients for each low bin, through a recurrent
 * layer and a linear projection. A convolution of c0 is added on top as a skip path. Each call
 * advances the hidden state of coef_gru, so frames have to arrive in order.
 */
#include "morvex/custom_layers/df_decoder.h"

#include <string>
#include <utility>

#include "morvex/layers/shape_check.h"
#include "morvex/tensor/ops/elementwise.h"

namespace morvex {

namespace {

const char* activation_name(Activation a) {
  switch (a) {
    case Activation::ReLU:
      return "ReLU";
    case Activation::Sigmoid:
      return "Sigmoid";
    case Activation::Tanh:
      return "Tanh";
    case Activation::Linear:
      return "Linear";
  }
  return "Unknown";
}

std::string shape_text(const Tensor& t) {
  std::string s = "[";
  for (uint64_t k = 0; k < t.ndim && k < 4; ++k) {
    if (k != 0) s += ", ";
    // Dimensions fill the end of the four slots: with ndim 3, k = 0 reads shape[1].
    s += std::to_string(t.shape[4 - t.ndim + k]);
  }
  return s + "]";
}

}  // namespace

Tensor DfDecoder::forward(Arena& arena, Tensor emb, Tensor c0) {
  if (emb.ndim < 2) stop("Unexpected input shape " + shape_text(emb));
  // Read now, since emb is moved into the GRU below.
  const auto emb_dims = emb.dims();
  const uint64_t b = emb_dims[0];
  const uint64_t t = emb_dims[1];

  Tensor h = coef_gru.forward(arena, std::move(emb));
  Tensor s = df_skip_conv.forward(arena, std::move(c0));
  Tensor s_transposed = s.permute(arena.stack, {0, 2, 3, 1});  // [B, T, D, 2O]
  Tensor k = coef_linear.forward(arena, std::move(h));

  // Tanh bounds this branch alone; the skip added afterwards can take the sum beyond 1.
  switch (df_activation) {
    case Activation::Tanh:
      tanh_inplace(k);
      break;
    case Activation::Linear:
      break;
    default:
      stop(std::string("Unsupported activation ") + activation_name(df_activation) +
           " in DfDecoder");
  }
  set_contiguous_dims(k, {b, t, df_bins, coef_channels});
  add_inplace(k, s_transposed);
  s_transposed.release();
  s.release();
  return k;
}

}  // namespace morvex
