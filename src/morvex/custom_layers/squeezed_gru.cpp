/*
 * Runs a sequence through an input projection, the stacked GRU layers and an optional output
 * projection, carrying the recurrent state from call to call. The constructor rejects incomplete
 * or misshapen parameters, so forward can dereference the layer slots. forward first makes time
 * the leading axis, so that block_view can hand each step to Gru::cell as one consecutive block;
 * each layer's output sequence then becomes the next layer's input. The final state of each layer
 * goes back into hidden_state.
 */
#include "morvex/custom_layers/squeezed_gru.h"

#include <algorithm>
#include <string>

#include "morvex/layers/shape_check.h"
#include "morvex/tensor/ops/elementwise.h"

namespace morvex {

namespace {

// Borrowed contiguous [rows, width] view of block `index` of a contiguous tensor laid out as
// consecutive rows x width blocks.
Tensor block_view(const Tensor& t, uint64_t index, uint64_t rows, uint64_t width) {
  const uint64_t size = rows * width;
  // With 1 row of width 256, block 2 starts at element 512 and needs a tensor of at least 768.
  const uint64_t start = index * size;
  if (start + size > t.len) {
    stop("GRU block " + std::to_string(index) + " lies outside its tensor of " +
         std::to_string(t.len) + " elements");
  }
  return Tensor::borrowed(t.data + start, size, {rows, width});
}

GroupedLinear make_linear_in(const SqueezedGruConfig& c, const SqueezedGruParams& p) {
  return GroupedLinear({c.input_size, c.hidden_size, c.linear_groups}, p.linear_in);
}

}  // namespace

SqueezedGru::SqueezedGru(const SqueezedGruConfig& config, const SqueezedGruParams& params)
    : linear_in(make_linear_in(config, params)), linear_relu(config.linear_relu) {
  check(config.num_layers != 0, "GRU needs at least one layer");
  for (uint64_t i = 0; i < config.num_layers; ++i) {
    // Tested before slot i is read: a request for 3 layers passes slots 0 and 1 and stops here at
    // i = 2 rather than indexing past the array.
    if (i >= MAX_GRU_LAYERS) {
      stop("GRU supports at most 2 layers, got " + std::to_string(config.num_layers));
    }
    const auto& slot = params.gru.layers[i];
    check(slot.has_value(), "GruParams missing layer parameters");
    check(slot->bias_ih.has_value(),
          "GRU layer was configured with bias but no input-hidden bias was provided");
    check(slot->bias_hh.has_value(),
          "GRU layer was configured with bias but no hidden-hidden bias was provided");
  }
  gru.num_layers = config.num_layers;
  gru.hidden_size = config.hidden_size;
  gru.batch_first = config.batch_first;
  for (uint64_t i = 0; i < MAX_GRU_LAYERS; ++i) {
    // Slots beyond num_layers are copied too when present, but only the first num_layers are
    // shape-checked below and run by forward.
    if (params.gru.layers[i]) gru.layers[i].emplace(*params.gru.layers[i]);
  }
  for (uint64_t i = 0; i < config.num_layers; ++i) gru.layers[i]->check_shapes(config.hidden_size);
  // output_size alone decides whether the projection exists: without it, weights given for it go
  // unused and forward returns H-wide steps.
  if (config.output_size) {
    check(params.linear_out.has_value(), "No weights provided for output GroupedLinear layer");
    linear_out.emplace(
        GroupedLinearConfig{config.hidden_size, *config.output_size, config.linear_groups},
        *params.linear_out);
  }
}

Tensor SqueezedGru::forward(Arena& arena, Tensor input) {
  Tensor y = linear_in.forward(arena, std::move(input));
  if (linear_relu) relu_inplace(y);
  // The state leaves the member for the length of the call and is put back once the last layer has
  // run.
  Tensor state = std::move(hidden_state);

  const uint64_t hidden = gru.hidden_size;
  uint64_t steps = 0;
  uint64_t batch = 1;
  Tensor seq;
  const bool batch_first = y.ndim == 3 && gru.batch_first;
  if (y.ndim == 2) {
    steps = y.dims()[0];
    seq = std::move(y);
  } else if (y.ndim == 3) {
    if (batch_first) {
      batch = y.dims()[0];
      steps = y.dims()[1];
      const uint64_t width = y.dims()[2];
      if ((batch == 1 || steps == 1) && y.is_contiguous()) {
        // One row or one step: exchanging the first two axes moves no element.
        seq = std::move(y);
        set_contiguous_dims(seq, {steps, batch, width});
      } else {
        // Here the steps of one batch row lie together, while block_view needs the rows of one
        // step together, so the elements have to be reordered by a copy.
        seq = arena.stack.alloc_tensor({steps, batch, width});
        transpose(y, seq);
        y.release();
      }
    } else {
      steps = y.dims()[0];
      batch = y.dims()[1];
      seq = std::move(y);
    }
  } else {
    stop("Input must have 2 or 3 dimensions");
  }
  const bool has_batch_axis = seq.ndim == 3;
  // The step input must be H wide: the multiplies read that many weight rows.
  check(seq.dims()[seq.ndim - 1] == hidden, "GRU input width differs from the hidden size");

  const uint64_t layers = gru.num_layers;
  // Only an absent state is allocated, so later calls continue from the values left by earlier
  // ones. Two layers with batch 1 and H = 256 take 512 elements.
  if (state.is_absent()) {
    state = has_batch_axis ? arena.state.alloc_tensor({layers, batch, hidden})
                           : arena.state.alloc_tensor({layers, hidden});
  }
  check(state.len >= layers * batch * hidden,
        "GRU batch size differs from the one that fixed the hidden state");
  Tensor h_work = state.to_contiguous(arena.stack);
  Tensor out = has_batch_axis ? arena.heap.alloc_tensor({steps, batch, hidden})
                              : arena.heap.alloc_tensor({steps, hidden});

  for (uint64_t l = 0; l < layers; ++l) {
    check(gru.layers[l].has_value(), "GruParams missing layer parameters");
    Tensor h = block_view(h_work, l, batch, hidden);
    for (uint64_t t = 0; t < steps; ++t) {
      // The cell leaves the new state in h, which is both the output of step t and the starting
      // state of step t + 1, so the steps must run in order.
      Gru::cell(hidden, arena, h, block_view(seq, t, batch, hidden), *gru.layers[l]);
      Tensor out_step = block_view(out, t, batch, hidden);
      out_step.copy_from(h);
    }
    Tensor state_row = block_view(state, l, batch, hidden);
    state_row.copy_from(h);
    if (l + 1 < layers) {
      // The next layer writes its own sequence into out, so this one moves to a Stack tensor to
      // serve as input, replacing the previous input.
      Tensor next = out.to_contiguous(arena.stack);
      seq.release();
      seq = std::move(next);
    }
  }

  Tensor result;
  // Undoes the axis exchange made on the way in, again without moving elements when either axis
  // has extent 1. A 2-D input has batch_first false here and keeps its [T, H] shape.
  if (batch_first && (batch == 1 || steps == 1)) {
    result = std::move(out);
    set_contiguous_dims(result, {batch, steps, hidden});
  } else if (batch_first) {
    result = arena.heap.alloc_tensor({batch, steps, hidden});
    transpose(out, result);
    out.release();
  } else {
    result = std::move(out);
  }
  h_work.release();
  seq.release();
  // Stored before the output projection, which therefore never feeds back into the recurrence.
  hidden_state = std::move(state);

  if (linear_out) {
    result = linear_out->forward(arena, std::move(result));
    if (linear_relu) relu_inplace(result);
  }
  return result;
}

void SqueezedGru::reset_hidden_state() {
  // Before the first forward there is no memory to clear, and that call allocates the state
  // itself.
  if (hidden_state.is_absent()) return;
  std::fill(hidden_state.data, hidden_state.data + hidden_state.len, 0.0f);
}

}  // namespace morvex
