"""Layers of the network, holding their weights in the model file's layout.

Every layer lists its tensors with `definition_tensors(prefix)` in the order in which its parameter
record stores them, so that the network can enumerate its weights in definition order.

Layouts (first index first):
  Linear weight           [input, output]               y = x . weight + bias
  GRU weight_ih/weight_hh [hidden, 3 x hidden]           gate columns r, z, n
  Conv2d weight           [out, (in / groups) x kt x kf] column (ci x kt + i) x kf + j
"""

import torch
import torch.nn.functional as F
from torch import nn

from .config import Activation, conv_groups

# f32 constants of the runtime, kept as the exact f32 value so that a float64 run uses the same.
BATCH_NORM_EPS = 9.999999747378752e-06  # f32 nearest to 1e-5 (bits 0x3727c5ac)


def relu(x):
    # max(x, 0) with NaN mapped to 0, as the runtime's ReLU does.
    return torch.where(x > 0, x, torch.zeros((), dtype=x.dtype))


def sigmoid(x):
    return 1.0 / (torch.exp(-x) + 1.0)


def tanh_by_exponentials(x):
    """(e^x - e^-x) / (e^x + e^-x): the definition the runtime's in-place tanh uses (no clamping)."""
    ep = torch.exp(x)
    en = torch.exp(-x)
    return (ep - en) / (ep + en)


def apply_activation(x, activation):
    if activation == Activation.RELU:
        return relu(x)
    if activation == Activation.SIGMOID:
        return sigmoid(x)
    if activation == Activation.TANH:
        return tanh_by_exponentials(x)
    return x


def _tensors(module, prefix, names):
    return [(f"{prefix}.{name}", getattr(module, name)) for name in names if getattr(module, name) is not None]


def _slot_tensors(modules, prefix):
    """Tensors of a slot array (groups, layers): slot k's under `prefix`.k."""
    return [entry for k, m in enumerate(modules) for entry in m.definition_tensors(f"{prefix}.{k}")]


class Linear(nn.Module):
    def __init__(self, input_size, output_size):
        super().__init__()
        self.weight = nn.Parameter(torch.zeros(input_size, output_size))
        self.bias = nn.Parameter(torch.zeros(output_size))

    def forward(self, x):
        return x @ self.weight + self.bias

    def definition_tensors(self, prefix):
        return _tensors(self, prefix, ("weight", "bias"))


class GroupedLinear(nn.Module):
    """Splits the last axis into `groups` equal column ranges, one Linear each, outputs joined."""

    def __init__(self, input_size, output_size, groups):
        super().__init__()
        self.group_input_size = input_size // groups
        self.linears = nn.ModuleList(Linear(input_size // groups, output_size // groups) for _ in range(groups))

    def forward(self, x):
        n = self.group_input_size
        return torch.cat([lin(x[..., g * n:(g + 1) * n]) for g, lin in enumerate(self.linears)], dim=-1)

    def definition_tensors(self, prefix):
        return _slot_tensors(self.linears, f"{prefix}.linears")


class GruLayer(nn.Module):
    def __init__(self, hidden_size):
        super().__init__()
        h = hidden_size
        self.weight_ih = nn.Parameter(torch.zeros(h, 3 * h))
        self.weight_hh = nn.Parameter(torch.zeros(h, 3 * h))
        self.bias_ih = nn.Parameter(torch.zeros(3 * h))
        self.bias_hh = nn.Parameter(torch.zeros(3 * h))

    def cell(self, x, h):
        """One step for [B, H] rows: r and z gate the candidate n, which sees r x (h . W_hh + b_hh)."""
        hs = h.shape[-1]
        gi = x @ self.weight_ih + self.bias_ih
        gh = h @ self.weight_hh + self.bias_hh
        r = 1.0 / (1.0 + torch.exp(-(gi[:, :hs] + gh[:, :hs])))
        n = torch.tanh(gi[:, 2 * hs:] + r * gh[:, 2 * hs:])
        z = 1.0 / (1.0 + torch.exp(-(gi[:, hs:2 * hs] + gh[:, hs:2 * hs])))
        return z * h + (1.0 - z) * n

    def definition_tensors(self, prefix):
        return _tensors(self, prefix, ("weight_ih", "weight_hh", "bias_ih", "bias_hh"))


class Gru(nn.Module):
    def __init__(self, hidden_size, num_layers):
        super().__init__()
        self.layers = nn.ModuleList(GruLayer(hidden_size) for _ in range(num_layers))

    def definition_tensors(self, prefix):
        return _slot_tensors(self.layers, f"{prefix}.layers")


class SqueezedGru(nn.Module):
    """Grouped projection into the hidden width, stacked GRU over time, optional projection out.

    Input and output are batch-first [B, T, features]. The hidden state [num_layers, B, H] is kept
    between calls, so consecutive calls continue one sequence; `reset_state` zeroes it.
    """

    def __init__(self, input_size, hidden_size, num_layers, linear_groups, output_size=None):
        super().__init__()
        self.linear_in = GroupedLinear(input_size, hidden_size, linear_groups)
        self.gru = Gru(hidden_size, num_layers)
        self.linear_out = None if output_size is None else GroupedLinear(hidden_size, output_size, linear_groups)
        self.hidden_size = hidden_size
        self.hidden_state = None

    def reset_state(self):
        if self.hidden_state is not None:
            self.hidden_state.zero_()

    def forward(self, x):
        y = relu(self.linear_in(x))
        b, t = y.shape[0], y.shape[1]
        if self.hidden_state is None:
            self.hidden_state = torch.zeros(len(self.gru.layers), b, self.hidden_size, dtype=y.dtype)
        seq = [y[:, step] for step in range(t)]
        new_state = []
        for layer, h in zip(self.gru.layers, self.hidden_state):
            outs = []
            for x_t in seq:
                h = layer.cell(x_t, h)
                outs.append(h)
            seq = outs
            new_state.append(h)
        self.hidden_state = torch.stack(new_state).detach()
        out = torch.stack(seq, dim=1)
        if self.linear_out is not None:
            out = relu(self.linear_out(out))
        return out

    def definition_tensors(self, prefix):
        out = self.linear_in.definition_tensors(f"{prefix}.linear_in") + self.gru.definition_tensors(f"{prefix}.gru")
        if self.linear_out is not None:
            out += self.linear_out.definition_tensors(f"{prefix}.linear_out")
        return out


class Conv2d(nn.Module):
    """Convolution over [N, C, time, frequency] with a weight stored as [out, (in / g) x kt x kf]."""

    def __init__(self, in_channels, out_channels, kernel_size, groups=1, padding=(0, 0), stride=(1, 1),
                 dilation=(1, 1)):
        super().__init__()
        kt, kf = kernel_size
        self.kernel_size = (kt, kf)
        self.groups = groups
        self.padding = padding
        self.stride = stride
        self.dilation = dilation
        self.weight = nn.Parameter(torch.zeros(out_channels, (in_channels // groups) * kt * kf))
        self.bias = None

    def forward(self, x):
        w = self.weight.reshape(self.weight.shape[0], -1, *self.kernel_size)
        return F.conv2d(x, w, self.bias, self.stride, self.padding, self.dilation, self.groups)

    def definition_tensors(self, prefix):
        return _tensors(self, prefix, ("weight", "bias"))


class BatchNorm2d(nn.Module):
    """Inference batch norm: s = (1 / sqrt(var + eps)) x weight, t = bias - mean x s, y = x s + t."""

    def __init__(self, channels):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(channels))
        self.bias = nn.Parameter(torch.zeros(channels))
        self.register_buffer("running_mean", torch.zeros(channels))
        self.register_buffer("running_var", torch.ones(channels))

    def forward(self, x):
        s = (1.0 / torch.sqrt(self.running_var + BATCH_NORM_EPS)) * self.weight
        t = self.bias - self.running_mean * s
        return x * s[:, None, None] + t[:, None, None]

    def definition_tensors(self, prefix):
        return _tensors(self, prefix, ("weight", "bias", "running_mean", "running_var"))


class Conv2dNormAct(nn.Module):
    """Optional time padding, main convolution, optional pointwise convolution, batch norm, activation."""

    def __init__(self, config, kernel_size, in_channels, out_channels, lookahead=0, freq_stride=1,
                 activation=Activation.RELU, time_padding=True, dilation=1, freq_padding=True):
        super().__init__()
        kt, kf = kernel_size
        top, bottom = kt - 1 - lookahead, lookahead
        # (left, right, top, bottom) zero padding of the last two axes, or None.
        self.padding = (0, 0, top, bottom) if time_padding and (top or bottom) else None
        fpad = dilation + kf // 2 - 1 if freq_padding else 0
        groups = conv_groups(config, in_channels, out_channels)
        self.conv = Conv2d(in_channels, out_channels, kernel_size, groups, (0, fpad), (1, freq_stride), (1, dilation))
        needs_pointwise = groups != 1 and (kt != 1 or kf != 1)
        self.pointwise = Conv2d(out_channels, out_channels, (1, 1)) if needs_pointwise else None
        self.batch_norm = BatchNorm2d(out_channels)
        self.activation = activation

    def forward(self, x):
        if self.padding is not None:
            x = F.pad(x, self.padding)
        y = self.conv(x)
        if self.pointwise is not None:
            y = self.pointwise(y)
        return apply_activation(self.batch_norm(y), self.activation)

    def definition_tensors(self, prefix):
        out = self.conv.definition_tensors(f"{prefix}.conv")
        if self.pointwise is not None:
            out += self.pointwise.definition_tensors(f"{prefix}.pointwise")
        return out + self.batch_norm.definition_tensors(f"{prefix}.batch_norm")


def pixel_shuffle(z, r, c):
    """[N, r x C, T, F] -> [N, C, T, F x r] with y[n, c, t, f x r + k] = z[n, k x C + c, t, f]."""
    n, _, t, f = z.shape
    return z.reshape(n, r, c, t, f).permute(0, 2, 3, 4, 1).reshape(n, c, t, f * r)


class Conv2dNormActPixelShuffle(nn.Module):
    """Upsampling block: pad, grouped convolution, pointwise C -> 2C, batch norm, ReLU, then a pixel
    shuffle of factor 2 along frequency: y[n, c, t, 2f + k] = z[n, k x C + c, t, f]."""

    FACTOR = 2

    def __init__(self, config, channels):
        super().__init__()
        if not config.separable:
            raise NotImplementedError("pixel-shuffle upsampling needs a separable network")
        kt, kf = config.conv_kernel
        self.padding = (kf // 2, kf // 2, kt - 1, 0)
        r = self.FACTOR
        self.conv = Conv2d(channels, channels, (kt, kf), groups=channels)
        self.pointwise = Conv2d(channels, r * channels, (1, 1))
        self.batch_norm = BatchNorm2d(r * channels)
        self.out_channels = channels

    def forward(self, x):
        z = relu(self.batch_norm(self.pointwise(self.conv(F.pad(x, self.padding)))))
        return pixel_shuffle(z, self.FACTOR, self.out_channels)

    def definition_tensors(self, prefix):
        return (self.conv.definition_tensors(f"{prefix}.conv") + self.pointwise.definition_tensors(f"{prefix}.pointwise")
                + self.batch_norm.definition_tensors(f"{prefix}.batch_norm"))
