#include "morvex/custom_layers/erb_decoder.h"

#include <utility>

#include "morvex/layers/shape_check.h"
#include "morvex/tensor/ops/elementwise.h"

namespace morvex {

Tensor ErbDecoder::forward(Arena& arena, const Tensor& emb, Tensor e3, Tensor e2, Tensor e1,
                           Tensor e0) {
  check(e3.ndim == 4, "Unexpected input shape");
  const uint64_t b = e3.shape[0];
  const uint64_t t = e3.shape[2];
  const uint64_t f = e3.shape[3];

  // The GRU output [1, 1, W] is read as [b, t, f, W / (b t f)] and moved to channels-first
  // [b, C, t, f] so it adds onto the deepest skip path.
  // The GRU only reads its input, so it takes the embedding in place.
  Tensor g = erb_gru.forward(arena, emb.borrow());
  const uint64_t n = checked_div(g.element_count(), b * t * f);
  set_contiguous_dims(g, {b, t, f, n});
  Tensor g_transposed = g.permute(arena.stack, {0, 3, 1, 2});
  g.release();

  Tensor x = erb_skip3.forward(arena, std::move(e3));
  add_inplace(x, g_transposed);
  g_transposed.release();
  x = erb_merge3.forward(arena, std::move(x));

  Tensor y = erb_skip2.forward(arena, std::move(e2));
  add_inplace(y, x);
  x.release();
  x = erb_upsample2.forward(arena, std::move(y));

  y = erb_skip1.forward(arena, std::move(e1));
  add_inplace(y, x);
  x.release();
  x = erb_upsample1.forward(arena, std::move(y));

  y = erb_skip0.forward(arena, std::move(e0));
  add_inplace(y, x);
  x.release();
  return erb_mask_conv.forward(arena, std::move(y));
}

}  // namespace morvex
