#pragma once

// The file order of every record of the model definition, written once and walked by the
// definition reader, the container writer and the tensor visitors alike, so that the reader and
// the writer cannot disagree about the layout.
//
// An archive `A` provides:
//   u64(uint64_t&), u32(uint32_t&), boolean(bool&), f32(float&), tensor(Tensor&),
//   tag(Enum&, type_name, highest)       a u32 varint enum tag in 0..highest,
//   optional(std::optional<T>&, type_name) a tag byte 0/1, then the value's fields for 1,
//   body(std::unique_ptr<DeepFilterNetParams>&)  the network body of Network1/Network2,
//   more()                               whether definition bytes remain (trailing options).
// Tag and record names below name the optional type in UnexpectedVariant errors.

#include "velxmodel/deserialization/records.h"

namespace velxmodel {

template <class A>
void fields(A& a, Tensor& t) {
  a.tensor(t);
}

template <class A>
void fields(A& a, float& v) {
  a.f32(v);
}

template <class A>
void fields(A& a, Conv2dParams& p) {
  a.tensor(p.weight);
  a.optional(p.bias, "Option<Tensor>");
}

template <class A>
void fields(A& a, BatchNorm2dParams& p) {
  a.tensor(p.weight);
  a.tensor(p.bias);
  a.tensor(p.running_mean);
  a.tensor(p.running_var);
}

template <class A>
void fields(A& a, LinearParams& p) {
  a.tensor(p.weight);
  a.optional(p.bias, "Option<Tensor>");
}

// The slot loops always run over every slot: `groups` and `num_layers` never change how many
// bytes are read.
template <class A>
void fields(A& a, GroupedLinearParams& p) {
  a.u64(p.groups);
  for (auto& slot : p.linears) a.optional(slot, "Option<LinearParams>");
}

template <class A>
void fields(A& a, GruLayerParams& p) {
  a.tensor(p.weight_ih);
  a.tensor(p.weight_hh);
  a.optional(p.bias_ih, "Option<Tensor>");
  a.optional(p.bias_hh, "Option<Tensor>");
}

template <class A>
void fields(A& a, GruParams& p) {
  a.u64(p.num_layers);
  for (auto& slot : p.layers) a.optional(slot, "Option<GruLayerParams>");
}

template <class A>
void fields(A& a, SqueezedGruParams& p) {
  fields(a, p.linear_in);
  fields(a, p.gru);
  a.optional(p.linear_out, "Option<GroupedLinearParams>");
}

template <class A>
void fields(A& a, Conv2dNormActParams& p) {
  fields(a, p.conv);
  a.optional(p.pointwise, "Option<Conv2dParams>");
  a.optional(p.batch_norm, "Option<BatchNorm2dParams>");
}

// The batch norm of a pixel-shuffle block is always present: no tag byte precedes it.
template <class A>
void fields(A& a, Conv2dNormActPixelShuffleParams& p) {
  fields(a, p.conv);
  a.optional(p.pointwise, "Option<Conv2dParams>");
  fields(a, p.batch_norm);
}

template <class A>
void fields(A& a, DeepFilterNetConfig& c) {
  a.u64(c.fft_size);
  a.u64(c.hop_size);
  a.u64(c.erb_bands);
  a.u64(c.df_bins);
  a.u64(c.df_order);
  a.u64(c.df_lookahead);
  a.u64(c.conv_lookahead);
  a.u64(c.input_kernel[0]);
  a.u64(c.input_kernel[1]);
  a.u64(c.conv_kernel[0]);
  a.u64(c.conv_kernel[1]);
  a.u64(c.conv_channels);
  a.boolean(c.separable);
  a.tag(c.upsample, "UpsampleConv", 1);
  a.u64(c.gru_hidden);
  a.u64(c.encoder_gru_layers);
  a.u64(c.erb_decoder_gru_layers);
  a.u64(c.df_decoder_gru_layers);
  a.u64(c.linear_groups);
  a.tag(c.erb_mask_activation, "Activation", 3);
  a.tag(c.df_activation, "Activation", 3);
}

template <class A>
void fields(A& a, EncoderParams& p) {
  fields(a, p.erb_stage0);
  fields(a, p.erb_stage1);
  fields(a, p.erb_stage2);
  fields(a, p.erb_stage3);
  fields(a, p.df_stage0);
  fields(a, p.df_stage1);
  fields(a, p.df_embedding);
  fields(a, p.embedding_gru);
}

// The recurrent layer comes first, then the convolutions in the order the decoder meets them.
template <class A>
void fields(A& a, ErbDecoderParams& p) {
  fields(a, p.erb_gru);
  fields(a, p.erb_skip3);
  fields(a, p.erb_merge3);
  fields(a, p.erb_skip2);
  fields(a, p.erb_upsample2);
  fields(a, p.erb_skip1);
  fields(a, p.erb_upsample1);
  fields(a, p.erb_skip0);
  fields(a, p.erb_mask_conv);
}

template <class A>
void fields(A& a, DfDecoderParams& p) {
  fields(a, p.coef_gru);
  fields(a, p.df_skip_conv);
  fields(a, p.coef_linear);
}

template <class A>
void fields(A& a, DeepFilterNetParams& p) {
  fields(a, p.config);
  a.tensor(p.erb_filterbank);
  fields(a, p.encoder);
  fields(a, p.erb_decoder);
  fields(a, p.df_decoder);
  a.tensor(p.inverse_erb);
}

// The two trailing options are read only while definition bytes remain, so a definition written
// without them stays valid.
template <class A>
void fields(A& a, ModelNetwork& n) {
  a.u64(n.state_arena_size);
  a.u64(n.stack_arena_size);
  a.u64(n.heap_arena_size);
  a.u32(n.sample_rate);
  a.u32(n.num_bins);
  a.u32(n.latency_hops);
  a.tag(n.network, "ModelNetwork", 2);
  if (n.network != NetworkKind::Identity) a.body(n.body);
  if (a.more()) a.optional(n.default_enhancement_level, "Option<f32>");
  if (a.more()) a.optional(n.second_stage_mix, "Option<f32>");
}

// Calls `fn(Tensor&)` on every present tensor of a record, in file order.
template <class Fn>
class TensorVisitor {
 public:
  explicit TensorVisitor(Fn fn) : fn_(std::move(fn)) {}
  void u64(uint64_t&) {}
  void u32(uint32_t&) {}
  void boolean(bool&) {}
  void f32(float&) {}
  template <class E>
  void tag(E&, const char*, uint32_t) {}
  void tensor(Tensor& t) { fn_(t); }
  template <class T>
  void optional(std::optional<T>& v, const char*) {
    if (v) fields(*this, *v);
  }
  void body(std::unique_ptr<DeepFilterNetParams>& b) {
    if (b) fields(*this, *b);
  }
  bool more() const { return true; }

 private:
  Fn fn_;
};

template <class Record, class Fn>
void for_each_tensor(Record& record, Fn fn) {
  TensorVisitor<Fn> visitor(std::move(fn));
  fields(visitor, record);
}

}  // namespace velxmodel
