"""Frame-by-frame inference as the processor drives it: one spectrum frame in, one frame out."""

import numpy as np
import torch

from .network import DeepFilterNet


class ModelRunner:
    """Keeps the window of the last `df_order` frames and the network's recurrent state.

    `process(bins)` takes `count` complex bins (count <= num_bins) as a complex array or as a
    [count, 2] float array of (real, imaginary) pairs, shifts the window by one frame, inserts the
    bins as the newest column, runs the network and returns the frame `latency_hops` earlier,
    enhanced, in the same form. `network=None` makes a pass-through runner (an Identity model).
    """

    def __init__(self, network, num_bins=None, latency_hops=None, dtype=torch.float32):
        self.network = network
        self.dtype = dtype
        self.latency_hops = latency_hops
        if network is None:
            self.num_bins = num_bins
            self.window = torch.zeros(0, dtype=dtype)
            return
        if latency_hops is None:
            self.latency_hops = network.config.df_lookahead
        network.to(dtype)
        network.drop_state()
        self.num_bins = network.num_bins
        self.window = torch.zeros(1, 2, self.num_bins, network.config.df_order, dtype=dtype)

    def reset(self):
        self.window.zero_()
        if self.network is not None:
            self.network.reset_state()

    @torch.no_grad()
    def process(self, bins, capture=None):
        if self.network is None:
            return bins
        is_complex = np.iscomplexobj(bins)
        pairs = np.stack([bins.real, bins.imag], axis=-1) if is_complex else np.asarray(bins)
        count = pairs.shape[0]
        if count > self.num_bins:
            raise IndexError(f"{count} bins for a window of {self.num_bins}")
        w = self.window
        w[..., :-1] = w[..., 1:].clone()
        new = torch.from_numpy(np.ascontiguousarray(pairs)).to(self.dtype)
        w[0, 0, :count, -1] = new[:, 0]
        w[0, 1, :count, -1] = new[:, 1]
        out = self.network(w, capture)
        result = out[0, :, :count, 0].T.contiguous().numpy()
        return result[:, 0] + 1j * result[:, 1] if is_complex else result


def make_runner(layout, weights=None, dtype=torch.float32):
    """A runner over a fresh network of `layout`; `weights` as from `weights.deterministic_weights`."""
    from .weights import load_weights

    net = DeepFilterNet(layout.config, layout.num_bins)
    if weights is not None:
        load_weights(net, weights)
    return ModelRunner(net, latency_hops=layout.latency_hops, dtype=dtype)
