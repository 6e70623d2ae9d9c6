#!/usr/bin/python3
"""Checks the training GRU's hand-written backward against autograd through torch's own GRU.

    /usr/bin/python3 tools/training/check_gru.py

Runs a small two-layer SqueezedGru both ways on the same weights and input, in double and single
precision, and fails unless the outputs and every gradient agree to 1e-12 and 1e-5 (relative).
"""

import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velora_training.model import SequenceGru  # noqa: E402
from velora_reference import layers as ref_layers  # noqa: E402


def run(net, path, x):
    net.zero_grad()
    y = getattr(net, path)(ref_layers.relu(net.linear_in(x)))
    # Unequal weights per output, so that a gradient routed to the wrong step or gate shows.
    (y * torch.linspace(-1, 1, y.numel(), dtype=x.dtype).view_as(y)).sum().backward()
    used = list(net.linear_in.parameters()) + list(net.gru.parameters())
    return [y.detach()] + [p.grad.clone() for p in used]


def main():
    torch.manual_seed(0)
    for dtype, bound in ((torch.float64, 1e-12), (torch.float32, 1e-5)):
        net = ref_layers.SqueezedGru(24, 16, 2, 2, 24)
        net.__class__ = SequenceGru
        for p in net.parameters():
            p.data = torch.randn_like(p) * 0.4
        net = net.to(dtype)
        x = torch.randn(3, 40, 24, dtype=dtype)
        ours, torchs = run(net, "_recurrence", x), run(net, "_fused", x)
        worst = max(float((a - b).abs().max() / b.abs().max()) for a, b in zip(ours, torchs))
        print(f"{dtype}: largest relative difference {worst:.2e} (bound {bound:.0e})")
        if worst > bound:
            sys.exit(1)


if __name__ == "__main__":
    main()
