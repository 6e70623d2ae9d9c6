"""The processor's analysis and synthesis in torch, at the model's rate, and the host-rate emulation.

Same f32 formulas as the library's STFT: periodic Hann analysis window, synthesis window normalised
for overlap-add at half overlap, unscaled forward transform, 1/N after the inverse, raised-cosine
band tapers. Frame t covers samples [(t - 1) hop, (t + 1) hop) with zeros before the start, so a
forward/inverse pair delays by one hop, as in the library.
"""

import numpy as np
import torch


def hann_window(n):
    i = np.arange(n, dtype=np.float32)
    c = np.cos(i * np.float32(6.2831855) / np.float32(n)).astype(np.float32)
    return (np.float32(0.5) - c * np.float32(0.5)).astype(np.float32)


def synthesis_window(window, hop):
    sq = (window * window).astype(np.float32)
    rows = -(-len(window) // hop)
    sq = np.concatenate([sq, np.zeros(rows * hop - len(window), np.float32)]).reshape(rows, hop)
    d = np.zeros(hop, np.float32)
    for r in range(rows):
        d = (d + sq[r]).astype(np.float32)
    return (window / np.tile(d, rows)[:len(window)]).astype(np.float32)


def band_taper(length, cutoff, width):
    lo = cutoff - width if width <= cutoff else 0
    hi = min(length - 1, cutoff + width)
    span = hi - lo
    g = np.zeros(length, np.float32)
    for i in range(length):
        if i <= lo:
            g[i] = 1
        elif i < hi:
            q = np.float32(np.float32(i - lo) / np.float32(span)) * np.float32(3.1415927)
            g[i] = (np.float32(np.cos(q)) + np.float32(1)) * np.float32(0.5)
    g[0] = 1
    g[-1] = min(max(g[-1], 0), 1)
    return g


def host_hop(host_rate, model_rate=48000, model_bins=481):
    return int(np.round(np.float32(np.float32(model_bins - 1) / np.float32(model_rate)) * np.float32(host_rate)))


def _width(x):
    return max(int(np.floor(np.float32(x) * np.float32(0.05) + np.float32(0.5))), 4)


def host_view(host_rate, model_rate=48000, model_bins=481):
    """What a host at `host_rate` does to the model's bins, as (gain per model bin, level factor).

    The host transform has the model's bin spacing but hop / (model hop) times as many samples per
    frame, so its unscaled bins are that much larger; it has no bins above its Nyquist (zeros to
    the model) and its forward taper rolls off at min(its Nyquist, the model's)."""
    hop = host_hop(host_rate, model_rate, model_bins)
    n = 2 * hop
    cutoff = int(np.floor(np.float32(model_rate) * np.float32(n) / (np.float32(host_rate) + np.float32(host_rate))))
    cutoff = min(max(cutoff, 0), hop)
    taper = band_taper(hop + 1, cutoff, _width(cutoff))
    gain = np.zeros(model_bins, np.float32)
    k = min(model_bins, hop + 1)
    gain[:k] = taper[:k]
    return gain, hop / (model_bins - 1)


class Stft(torch.nn.Module):
    def __init__(self, hop):
        super().__init__()
        self.hop, self.n = hop, 2 * hop
        w = hann_window(self.n)
        self.register_buffer("analysis", torch.from_numpy(w))
        self.register_buffer("synthesis", torch.from_numpy(synthesis_window(w, hop)))
        self.register_buffer("taper", torch.from_numpy(band_taper(hop + 1, hop, _width(hop))))

    def forward(self, x):
        """[B, L] samples (L a multiple of hop) -> [B, 2, F, L / hop] unscaled spectrum frames (before the
        forward taper, which the caller applies with the host view)."""
        xp = torch.nn.functional.pad(x, (self.hop, 0))
        frames = xp.unfold(-1, self.n, self.hop) * self.analysis
        spec = torch.fft.rfft(frames, dim=-1)
        return torch.stack([spec.real, spec.imag], dim=1).transpose(2, 3)

    def inverse(self, spec):
        """[B, 2, F, T] -> [B, T x hop] with the inverse taper, 1/N, synthesis window and overlap-add."""
        s = torch.complex(spec[:, 0], spec[:, 1]).transpose(1, 2) * self.taper
        frames = torch.fft.irfft(s, n=self.n, dim=-1) * self.synthesis
        first, second = frames[..., :self.hop], frames[..., self.hop:]
        out = first + torch.nn.functional.pad(second, (0, 0, 1, 0))[:, :-1]
        return out.reshape(out.shape[0], -1)
