#include "morvex/custom_layers/deep_filter_net.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "morvex/custom_layers/deep_filter.h"
#include "morvex/custom_layers/erb_mask.h"
#include "morvex/layers/shape_check.h"
#include "morvex/tensor/ops/concat.h"
#include "morvex/tensor/ops/elementwise.h"
#include "morvex/tensor/ops/loops/loops.h"

namespace morvex {

namespace {

struct ConvSpec {
  Pair2 kernel;
  uint64_t in_channels;
  uint64_t out_channels;
  uint64_t lookahead;
  uint64_t freq_stride;
  bool time_padding;
  Activation activation;
};

// Every block of this network has frequency padding and unit dilation.
Conv2dNormAct conv_block(const DeepFilterNetConfig& c, const ConvSpec& s,
                         const Conv2dNormActParams& params) {
  Conv2dNormActConfig config;
  config.kernel_size = s.kernel;
  config.in_channels = s.in_channels;
  config.out_channels = s.out_channels;
  config.lookahead = s.lookahead;
  config.freq_stride = s.freq_stride;
  config.dilation = 1;
  config.activation = s.activation;
  config.freq_padding = true;
  config.time_padding = s.time_padding;
  config.separable = c.separable;
  return Conv2dNormAct(config, params);
}

// Both option flags are set in every recurrent layer of this network: 3-D inputs are
// [batch, time, features], and each projection is followed by a ReLU.
SqueezedGru squeezed_gru(std::optional<uint64_t> output_size, uint64_t num_layers, uint64_t groups,
                         uint64_t input_size, uint64_t hidden_size,
                         const SqueezedGruParams& params) {
  SqueezedGruConfig config;
  config.output_size = output_size;
  config.num_layers = num_layers;
  config.linear_groups = groups;
  config.batch_first = true;
  config.linear_relu = true;
  config.input_size = input_size;
  config.hidden_size = hidden_size;
  return SqueezedGru(config, params);
}

// Whether every element of a bound weight is finite.
bool finite_weights(const Tensor& w) {
  if (w.data == nullptr) return false;
  return std::all_of(w.data, w.data + w.len, [](float v) { return std::isfinite(v); });
}

// The ERB decoder's upsampling: pad kf / 2 bins each side and kt - 1 frames before, a main
// convolution (grouped per channel when separable), a pointwise one doubling the channels,
// batch norm over the 2C channels, then a shuffle of them into twice as many bins.
Conv2dNormActPixelShuffle upsample_block(const DeepFilterNetConfig& c,
                                         const Conv2dNormActPixelShuffleParams& params,
                                         const char* what) {
  const uint64_t ch = c.conv_channels;
  const Pair2 k = c.conv_kernel;
  // With one time tap, a depthwise kernel pads the frequency axis itself, leaving out the taps
  // beyond the row instead of adding zero times them, and no padded copy of the input is made.
  // For finite weights the bits are the same: each sum starts from +0, so it is never -0, and
  // adding the +0 or -0 of a zero times a weight leaves it as it is.
  const bool own_padding = c.separable && k[0] == 1 && finite_weights(params.conv.weight);
  const PadSpec padding =
      own_padding ? PadSpec{} : PadSpec{k[1] / 2, k[1] / 2, k[0] - 1, 0};
  const Pair2 conv_padding = own_padding ? Pair2{0, k[1] / 2} : Pair2{0, 0};
  Conv2d conv = Conv2d::make(params.conv, ch, ch, c.separable ? ch : 1, k, {1, 1}, conv_padding,
                             {1, 1}, what);
  std::optional<Conv2d> pointwise;
  if (c.separable) {
    pointwise =
        Conv2d::make(*params.pointwise, ch, 2 * ch, 1, {1, 1}, {1, 1}, {0, 0}, {1, 1}, what);
  }
  return Conv2dNormActPixelShuffle(padding, conv, pointwise, BatchNorm2d(params.batch_norm, 2 * ch),
                                   2, ch);
}

Encoder make_encoder(const DeepFilterNetConfig& c, const EncoderParams& p) {
  const uint64_t ch = c.conv_channels;
  const uint64_t w = (c.erb_bands * ch) / 4;
  const Pair2 ik = c.input_kernel;
  const Pair2 ck = c.conv_kernel;
  const Activation relu = Activation::ReLU;
  return Encoder{
      conv_block(c, {ik, 1, ch, c.conv_lookahead, 1, false, relu}, p.erb_stage0),
      conv_block(c, {ck, ch, ch, 0, 2, true, relu}, p.erb_stage1),
      conv_block(c, {ck, ch, ch, 0, 2, true, relu}, p.erb_stage2),
      conv_block(c, {ck, ch, ch, 0, 1, true, relu}, p.erb_stage3),
      conv_block(c, {ik, 2, ch, c.conv_lookahead, 1, false, relu}, p.df_stage0),
      conv_block(c, {ck, ch, ch, 0, 2, true, relu}, p.df_stage1),
      GroupedLinear({(ch * c.df_bins) / 2, w, c.linear_groups}, p.df_embedding),
      squeezed_gru(std::nullopt, c.encoder_gru_layers, c.linear_groups, 2 * w, c.gru_hidden,
                   p.embedding_gru),
  };
}

ErbDecoder make_erb_decoder(const DeepFilterNetConfig& c, const ErbDecoderParams& p) {
  const uint64_t ch = c.conv_channels;
  const uint64_t h = c.gru_hidden;
  const Activation relu = Activation::ReLU;
  SqueezedGru erb_gru = squeezed_gru((c.erb_bands * ch) / 4, c.erb_decoder_gru_layers,
                                     c.linear_groups, h, h, p.erb_gru);
  check(c.upsample != UpsampleConv::Transposed,
        "not implemented: Transposed upsampling convolution not supported yet");
  const ConvSpec skip{{1, 1}, ch, ch, 0, 1, true, relu};
  const ConvSpec merge{c.conv_kernel, ch, ch, 0, 1, true, relu};
  const ConvSpec mask{c.conv_kernel, ch, 1, 0, 1, true, c.erb_mask_activation};
  check(!c.separable || (p.erb_upsample1.pointwise && p.erb_upsample2.pointwise),
        "Conv2dNormActPixelShuffle is configured with a separable layer but no weights were "
        "provided");
  // Aggregate initialisation runs in member order: the skips, the merge, then the upsampling.
  return ErbDecoder{
      std::move(erb_gru),
      conv_block(c, skip, p.erb_skip3),
      conv_block(c, skip, p.erb_skip2),
      conv_block(c, skip, p.erb_skip1),
      conv_block(c, skip, p.erb_skip0),
      conv_block(c, merge, p.erb_merge3),
      upsample_block(c, p.erb_upsample2, "erb_upsample2"),
      upsample_block(c, p.erb_upsample1, "erb_upsample1"),
      conv_block(c, mask, p.erb_mask_conv),
  };
}

DfDecoder make_df_decoder(const DeepFilterNetConfig& c, const DfDecoderParams& p) {
  const uint64_t o = c.df_order;
  const uint64_t h = c.gru_hidden;
  return DfDecoder{
      conv_block(c, {{1, 1}, c.conv_channels, 2 * o, 0, 1, true, Activation::ReLU}, p.df_skip_conv),
      squeezed_gru(std::nullopt, c.df_decoder_gru_layers, c.linear_groups, h, h, p.coef_gru),
      GroupedLinear({h, c.df_bins * 2 * o, c.linear_groups}, p.coef_linear),
      c.df_bins,
      2 * o,
      c.df_activation,
  };
}

}  // namespace

DeepFilterNet::DeepFilterNet(const DeepFilterNetConfig& config, const DeepFilterNetParams& params)
    : encoder_(make_encoder(config, params.encoder)),
      erb_decoder_(make_erb_decoder(config, params.erb_decoder)),
      df_decoder_(make_df_decoder(config, params.df_decoder)),
      erb_features_{&params.erb_filterbank, true},
      config_(config),
      inverse_erb_(&params.inverse_erb) {
  // With L = df_order - df_lookahead, the target frame is column L - 1 and the encoder sees the
  // input kernel's ikt frames ending conv_lookahead frames after it.
  const uint64_t l = config.df_order - config.df_lookahead;
  encoder_window_start_ = l + config.conv_lookahead - config.input_kernel[0];
  encoder_window_end_ = l + config.conv_lookahead;
  target_column_start_ = l - 1;
  target_column_end_ = l;
  const float hop = static_cast<float>(config.hop_size);
  const float fft = static_cast<float>(config.fft_size);
  input_scale_ = (2.0f * hop) / (fft * fft);
}

std::array<Tensor*, 3> DeepFilterNet::hidden_states() {
  return {&encoder_.embedding_gru.hidden_state, &erb_decoder_.erb_gru.hidden_state,
          &df_decoder_.coef_gru.hidden_state};
}

Tensor DeepFilterNet::forward(Arena& arena, const Tensor& window) {
  StackArena& stack = arena.stack;
  HeapArena& heap = arena.heap;
  const uint64_t d = config_.df_bins;
  const int64_t ws = static_cast<int64_t>(encoder_window_start_);
  const int64_t we = static_cast<int64_t>(encoder_window_end_);

  // Bring the window into the network's units, scaling as it is copied when it is contiguous.
  Tensor scaled;
  if (window.is_contiguous() && window.element_count() <= window.len) {
    scaled = stack.alloc_tensor(window.dims());
    check(scaled.len <= window.len, "window shorter than its dimensions");
    loops::scale_planes(scaled.data, window.data, 1, 1, scaled.len, &input_scale_);
  } else {
    scaled = window.to_contiguous(stack);
    for (uint64_t i = 0; i < scaled.len; ++i) scaled.data[i] *= input_scale_;
  }

  // The encoder's columns, read in place, and their ERB features.
  const Tensor encoder_window =
      scaled.slice({{0, SLICE_END}, {0, SLICE_END}, {0, SLICE_END}, {ws, we}});
  Tensor features = erb_features_.forward(arena, encoder_window);

  // The complex values of the D lowest bins, time before frequency: [1, 2, Tw, D].
  Tensor df_input =
      encoder_window
          .slice({{0, SLICE_END}, {0, SLICE_END}, {0, static_cast<int64_t>(d)}, {0, SLICE_END}})
          .permute(stack, {0, 1, 3, 2});

  // Encoder convolutions; each keeps its input alive for the decoders.
  Tensor e0 = encoder_.erb_stage0.forward(arena, features.borrow());
  Tensor e1 = encoder_.erb_stage1.forward(arena, e0.borrow());
  Tensor e2 = encoder_.erb_stage2.forward(arena, e1.borrow());
  Tensor e3 = encoder_.erb_stage3.forward(arena, e2.borrow());
  Tensor c0 = encoder_.df_stage0.forward(arena, df_input.borrow());
  Tensor c1 = encoder_.df_stage1.forward(arena, c0.borrow());

  // DF embedding: channels last, flattened to one feature vector per frame.
  Tensor c1_t = c1.permute(stack, {0, 2, 3, 1});
  set_contiguous_dims(c1_t, {1, 1, c1_t.shape[2] * c1_t.shape[3]});
  c1.release();
  Tensor df_embedding = encoder_.df_embedding.forward(arena, std::move(c1_t));
  relu_inplace(df_embedding);

  // ERB embedding the same way, joined in front of the DF embedding, into the GRU.
  Tensor erb_embedding = e3.permute(stack, {0, 2, 3, 1});
  Tensor erb_flat = erb_embedding.borrow();
  set_contiguous_dims(erb_flat, {1, 1, erb_embedding.shape[2] * erb_embedding.shape[3]});
  const Tensor df_flat = df_embedding.borrow();
  const Tensor* parts[] = {&erb_flat, &df_flat};
  Tensor joined = concat(parts, 2, stack);
  Tensor emb = encoder_.embedding_gru.forward(arena, std::move(joined));

  // What only the encoder needed. Every release in this pass sits where the stored arena
  // sizes expect it: a later one raises the peaks past them.
  erb_embedding.release();
  df_embedding.release();
  df_input.release();
  features.release();

  // Decoders, deep filter, spectrum assembly and gain mask.
  Tensor mask =
      erb_decoder_.forward(arena, emb, std::move(e3), std::move(e2), std::move(e1), std::move(e0));
  Tensor coefs = df_decoder_.forward(arena, std::move(emb), std::move(c0));

  // Taps (re, im) interleaved per bin, viewed as planes: [1, 1, D, 2O] -> [1, D, O, 2] ->
  // [1, 2, D, O]. The filter reads through the strides, so nothing is copied.
  Tensor coefs_planar = coefs.borrow();
  set_contiguous_dims(coefs_planar, {coefs.shape[0], d, config_.df_order, 2});
  coefs_planar.permute_in_place({0, 3, 1, 2});

  const Tensor low_bins =
      scaled.slice({{0, SLICE_END}, {0, SLICE_END}, {0, static_cast<int64_t>(d)}, {0, SLICE_END}});
  Tensor filtered = complex_spectrogram_filter(low_bins, coefs_planar, heap);

  Tensor high_bins = scaled
                         .slice({{0, SLICE_END},
                                 {0, SLICE_END},
                                 {static_cast<int64_t>(d), SLICE_END},
                                 {static_cast<int64_t>(target_column_start_),
                                  static_cast<int64_t>(target_column_end_)}})
                         .to_contiguous(stack);
  const Tensor* halves[] = {&filtered, &high_bins};
  Tensor assembled = concat(halves, 2, stack);

  MaskedSpectrum masked = apply_erb_mask(assembled, std::move(mask), *inverse_erb_, arena);

  // Back to [1, 2, F, 1] in the window's units.
  const auto pd = masked.product.dims();
  Tensor out = heap.alloc_tensor({pd[0], pd[1], pd[3], pd[2]});
  permute_into(masked.product, out, {0, 1, 3, 2});
  for (uint64_t i = 0; i < out.len; ++i) out.data[i] /= input_scale_;
  masked.product.release();

  // Stack tensors newest first, so every slot returns at once.
  masked.transposed.release();
  assembled.release();
  high_bins.release();
  filtered.release();
  coefs_planar.release();
  coefs.release();
  scaled.release();
  return out;
}

}  // namespace morvex
