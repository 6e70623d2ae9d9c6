"""The network in sequence form for training, on the reference layers, so that its weights are the
library's weights with no conversion.

The library runs the network once per hop on a window of the last `df_order` frames (zeros before
the start); output step n is frame n - latency enhanced. Over a whole utterance that is: the input
convolution of the encoder over time without padding (two zero frames before the start), every
other block frame by frame, the GRUs over the sequence, and the deep filter over frames
n - df_order + 1 .. n. Batch norm uses batch statistics while training and the stored running
statistics otherwise, exactly as the library does.
"""

import os
import sys

import numpy as np
import torch
from torch import nn

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "reference"))
from velora_reference import layers as ref_layers  # noqa: E402
from velora_reference import network as ref_network  # noqa: E402
from velora_reference.network import DeepFilterNet, apply_erb_mask, complex_spectrogram_filter  # noqa: E402


def fast_activations():
    """Torch's fused activations for training; the same functions as the library's for finite input."""
    ref_layers.relu = torch.relu
    ref_layers.sigmoid = torch.sigmoid
    ref_layers.tanh_by_exponentials = torch.tanh
    ref_network.relu = torch.relu
    ref_network.tanh_by_exponentials = torch.tanh


class TrainBatchNorm(ref_layers.BatchNorm2d):
    momentum = 0.05  # short runs: the stored statistics must forget their initial values quickly

    def forward(self, x):
        if not self.training:
            return super().forward(x)
        dims = (0, 2, 3)
        var, mean = torch.var_mean(x, dims, unbiased=False)
        with torch.no_grad():
            n = x.numel() / x.shape[1]
            if bool(torch.isfinite(mean).all() and torch.isfinite(var).all()):  # a skipped batch leaves them
                self.running_mean.lerp_(mean.detach(), self.momentum)
                self.running_var.lerp_(var.detach() * n / max(n - 1, 1), self.momentum)
        s = torch.rsqrt(var + ref_layers.BATCH_NORM_EPS) * self.weight
        return x * s[:, None, None] + (self.bias - mean * s)[:, None, None]


class GruRecurrence(torch.autograd.Function):
    """The recurrent half of one GRU layer over a whole sequence, given every step's input projection
    gi = x W_ih + b_ih [T, B, 3H]. Autograd through a step loop would form and add a full W_hh
    gradient at every step, which took most of a large model's training step; here backward keeps
    each step's gate gradients and forms the weight gradients with one product over all steps."""

    @staticmethod
    def forward(ctx, gi, h0, w_hh, b_hh):
        hs = h0.shape[1]
        out = gi.new_empty(gi.shape[0], *h0.shape)
        rz = gi.new_empty(gi.shape[0], h0.shape[0], 2 * hs)
        n = torch.empty_like(out)
        hn = torch.empty_like(out)
        h = h0
        for t in range(gi.shape[0]):
            gh = torch.addmm(b_hh, h, w_hh)
            torch.sigmoid(gi[t, :, :2 * hs] + gh[:, :2 * hs], out=rz[t])
            hn[t] = gh[:, 2 * hs:]
            torch.tanh(torch.addcmul(gi[t, :, 2 * hs:], rz[t, :, :hs], hn[t]), out=n[t])
            h = torch.lerp(n[t], h, rz[t, :, hs:])  # z h + (1 - z) n
            out[t] = h
        ctx.save_for_backward(h0, w_hh, out, rz, n, hn)
        return out

    @staticmethod
    def backward(ctx, grad_out):
        h0, w_hh, out, rz, n, hn = ctx.saved_tensors
        steps, b, hs = out.shape
        r, z = rz[..., :hs], rz[..., hs:]
        h_prev = torch.cat([h0[None], out[:-1]])
        # Per gate, d(pre-activation)/dh' for r, z and the candidate n, and the n gate's part
        # that goes through r into h W_hh.
        dn = (1 - z) * (1 - n * n)
        k_gi = torch.cat([dn * hn * r * (1 - r), (h_prev - n) * z * (1 - z), dn], dim=2)
        k_gh = torch.cat([k_gi[..., :2 * hs], dn * r], dim=2)
        dh_all = torch.empty_like(out)
        d_gh = torch.empty_like(k_gh)
        w_t = w_hh.t()
        dh = torch.zeros_like(h0)
        for t in range(steps - 1, -1, -1):
            dh = dh + grad_out[t]
            dh_all[t] = dh
            torch.mul(k_gh[t].view(b, 3, hs), dh[:, None, :], out=d_gh[t].view(b, 3, hs))
            dh = torch.addmm(dh * z[t], d_gh[t], w_t)
        d_gi = (k_gi.view(steps, b, 3, hs) * dh_all[:, :, None, :]).view(steps, b, 3 * hs)
        d_w = h_prev.reshape(-1, hs).t() @ d_gh.reshape(-1, 3 * hs)
        return d_gi, dh, d_w, d_gh.sum((0, 1))


class SequenceGru(ref_layers.SqueezedGru):
    """SqueezedGru over whole sequences: same gates (r, z, n) and weights as the library's. Training
    runs the recurrence above; evaluation torch's fused GRU (weights transposed)."""

    def forward(self, x):
        y = ref_layers.relu(self.linear_in(x))
        out = self._recurrence(y) if torch.is_grad_enabled() else self._fused(y)
        if self.linear_out is not None:
            out = ref_layers.relu(self.linear_out(out))
        return out

    def _recurrence(self, y):
        seq = y.transpose(0, 1)  # [T, B, H]
        h0 = y.new_zeros(y.shape[0], self.hidden_size)
        for layer in self.gru.layers:
            gi = torch.addmm(layer.bias_ih, seq.reshape(-1, seq.shape[2]), layer.weight_ih)
            seq = GruRecurrence.apply(gi.view(seq.shape[0], seq.shape[1], -1), h0, layer.weight_hh, layer.bias_hh)
        return seq.transpose(0, 1)

    def _fused(self, y):
        params = []
        for layer in self.gru.layers:
            params += [layer.weight_ih.t(), layer.weight_hh.t(), layer.bias_ih, layer.bias_hh]
        h0 = torch.zeros(len(self.gru.layers), y.shape[0], self.hidden_size, dtype=y.dtype)
        return torch._VF.gru(y, h0, params, True, len(self.gru.layers), 0.0, self.training, False, True)[0]


class TrainGroupedLinear(ref_layers.GroupedLinear):
    """GroupedLinear as one batched product while training: the backward of one slice per group
    would zero and add a full-width input gradient per group."""

    def forward(self, x):
        if not torch.is_grad_enabled():
            return super().forward(x)
        w = torch.stack([lin.weight for lin in self.linears])  # [G, in / G, out / G]
        b = torch.cat([lin.bias for lin in self.linears])
        y = torch.einsum("...gi,gio->...go", x.unflatten(-1, (len(self.linears), -1)), w)
        return y.flatten(-2) + b


def _swap_modules(module):
    for name, child in module.named_children():
        if type(child) is ref_layers.BatchNorm2d:
            bn = TrainBatchNorm(child.weight.shape[0])
            bn.load_state_dict(child.state_dict())
            setattr(module, name, bn)
        elif type(child) is ref_layers.SqueezedGru:
            child.__class__ = SequenceGru
            _swap_modules(child)
        elif type(child) is ref_layers.GroupedLinear:
            child.__class__ = TrainGroupedLinear
        else:
            _swap_modules(child)


def erb_bands(num_bins, sample_rate, bands, min_width=2):
    """Bins per band: equal steps on the ERB-rate scale, at least `min_width` bins each, summing to num_bins."""
    def erb(f):
        return 9.265 * np.log1p(f / (24.7 * 9.265))

    def inv(e):
        return 24.7 * 9.265 * np.expm1(e / 9.265)

    nyq = sample_rate / 2
    edges = inv(np.linspace(0, erb(nyq), bands + 1))
    widths, prev, used = [], 0, 0
    bin_hz = nyq / (num_bins - 1)
    for b in range(1, bands + 1):
        edge = int(round(edges[b] / bin_hz))
        w = max(edge - prev, min_width)
        widths.append(w)
        prev += w
        used += w
    widths[-1] += num_bins - used
    if widths[-1] < min_width:
        raise ValueError("too many bands for the bins")
    return widths


def erb_matrices(num_bins, sample_rate, bands):
    """Forward [F, E] (mean power of each band's bins) and inverse [E, F] (each bin takes its band's gain)."""
    fb = np.zeros((num_bins, bands), np.float32)
    inv = np.zeros((bands, num_bins), np.float32)
    start = 0
    for b, w in enumerate(erb_bands(num_bins, sample_rate, bands)):
        fb[start:start + w, b] = 1.0 / w
        inv[b, start:start + w] = 1.0
        start += w
    return fb, inv


def init_weights(net, seed=0):
    g = torch.Generator().manual_seed(seed)
    for name, t in net.definition_tensors():
        leaf = name.rsplit(".", 1)[-1]
        with torch.no_grad():
            if name in ("erb_filterbank", "inverse_erb") or "batch_norm" in name:
                continue
            if leaf.startswith("bias"):
                t.zero_()
            elif "gru" in name and leaf.startswith("weight_"):
                h = t.shape[0]
                t.uniform_(-1 / np.sqrt(h), 1 / np.sqrt(h), generator=g)
            elif t.dim() == 2 and "conv" not in name and "pointwise" not in name:
                bound = np.sqrt(6.0 / t.shape[0])  # Linear [in, out]
                t.uniform_(-bound, bound, generator=g)
            else:
                bound = np.sqrt(6.0 / t.shape[1])  # conv [out, fan_in]
                t.uniform_(-bound, bound, generator=g)


class SequenceNet(nn.Module):
    """Whole-utterance form of the network: spectrum [B, 2, F, T] in, enhanced [B, 2, F, T] out, where
    output frame n is input frame n - latency enhanced (frames before the start enhance zeros)."""

    def __init__(self, layout, seed=0):
        super().__init__()
        self.layout = layout
        self.net = DeepFilterNet(layout.config, layout.num_bins)
        fb, inv = erb_matrices(layout.num_bins, layout.sample_rate, layout.config.erb_bands)
        self.net.erb_filterbank.copy_(torch.from_numpy(fb))
        self.net.inverse_erb.copy_(torch.from_numpy(inv))
        init_weights(self.net, seed)
        _swap_modules(self.net)

    def definition_tensors(self):
        return self.net.definition_tensors()

    def forward(self, spec, return_mask=False):
        net, cfg = self.net, self.layout.config
        o, d = cfg.df_order, cfg.df_bins
        scaled = spec * net.input_scale
        ws, we = net.encoder_window
        kt = we - ws
        # Encoder input for step n: the kt newest frames of its window.
        enc = nn.functional.pad(scaled, (kt - 1, 0))
        features = net.erb_features(enc)
        df_input = enc.permute(0, 1, 3, 2)[..., :d]
        e0, e1, e2, e3, c0, emb = net.encoder(features, df_input, {})
        mask = net.erb_decoder(emb, e3, e2, e1, e0)
        coefs = net.df_decoder(emb, c0)
        b, t = coefs.shape[0], coefs.shape[1]
        w = coefs.reshape(b, t, d, o, 2).permute(0, 4, 2, 1, 3)  # [B, 2, D, T, O]
        # Window of step n: frames n - o + 1 .. n, oldest first.
        win = nn.functional.pad(scaled[:, :, :d], (o - 1, 0)).unfold(3, o, 1)  # [B, 2, D, T, O]
        low = complex_spectrogram_filter(win.reshape(b, 2, d * t, o), w.reshape(b, 2, d * t, o))
        low = low.reshape(b, 2, d, t)
        ts, _ = net.target_column
        lag = o - 1 - ts
        high = nn.functional.pad(scaled[:, :, d:], (lag, 0))[..., :t]
        spectrum = torch.cat([low, high], dim=2)
        product, gains = apply_erb_mask(spectrum, mask, net.inverse_erb)
        out = product.permute(0, 1, 3, 2) / net.input_scale
        return (out, gains) if return_mask else out
