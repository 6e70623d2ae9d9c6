#!/usr/bin/python3
"""Checks the reference against the worked examples and edge cases of the network's definition.

    /usr/bin/python3 tools/reference/selftest.py
"""

import math
import sys
from dataclasses import replace
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))

from velora_reference.config import CORVEL_S, FIXTURE, PELLIN_L  # noqa: E402
from velora_reference.layers import (BatchNorm2d, Conv2d, Conv2dNormAct, SqueezedGru, pixel_shuffle,  # noqa: E402
                                     relu, sigmoid, tanh_by_exponentials)
from velora_reference.network import DeepFilterNet, apply_erb_mask, complex_spectrogram_filter  # noqa: E402
from velora_reference.runner import ModelRunner  # noqa: E402
from velora_reference.vectors import spectrum_frames  # noqa: E402
from velora_reference.weights import deterministic_weights, export_weights, load_weights, unit_values  # noqa: E402

CHECKS = []


def check(fn):
    CHECKS.append(fn)
    return fn


def close(a, b, tol=1e-6):
    a, b = (x.detach() if torch.is_tensor(x) else x for x in (a, b))
    return np.max(np.abs(np.asarray(a).astype(np.complex128) - np.asarray(b).astype(np.complex128))) <= tol


@check
def activations():
    x = torch.tensor([-0.5, 0.0, 2.0, float("nan")])
    assert relu(x).tolist() == [0.0, 0.0, 2.0, 0.0]
    assert close(tanh_by_exponentials(torch.tensor([0.0, 1.0])), [0.0, 0.7615942])
    assert sigmoid(torch.tensor([0.0, -100.0, 100.0])).tolist() == [0.5, 0.0, 1.0]


@check
def batch_norm_examples():
    bn = BatchNorm2d(1)
    with torch.no_grad():
        bn.weight.fill_(2.0), bn.bias.fill_(1.0), bn.running_mean.fill_(3.0), bn.running_var.fill_(4.0)
    assert close(bn(torch.tensor([5.0, 3.0]).reshape(1, 1, 1, 2)).flatten(), [3.0, 1.0], 1e-5)
    bn = BatchNorm2d(1)
    with torch.no_grad():
        bn.running_var.fill_(0.0)
    assert close(bn(torch.ones(1, 1, 1, 1)).item(), 316.2278, 1e-3)


@check
def ordinary_conv_example():
    conv = Conv2d(1, 1, (1, 3), padding=(0, 1))
    with torch.no_grad():
        conv.weight.fill_(1.0)
    assert conv(torch.tensor([1.0, 2.0, 3.0]).reshape(1, 1, 1, 3)).flatten().tolist() == [3.0, 6.0, 5.0]


@check
def block_forms():
    cfg = CORVEL_S.config

    def form(cin, cout, kernel):
        b = Conv2dNormAct(cfg, kernel, cin, cout)
        return b.conv.groups, b.pointwise is not None

    assert form(1, 128, (3, 3)) == (1, False)
    assert form(2, 128, (3, 3)) == (2, True)
    assert form(3, 128, (1, 3)) == (1, False)
    assert form(128, 128, (1, 1)) == (128, False)
    assert form(128, 10, (1, 1)) == (2, False)
    b = Conv2dNormAct(cfg, (3, 3), 1, 4, lookahead=2)
    assert b.padding == (0, 0, 0, 2)
    assert Conv2dNormAct(cfg, (3, 3), 1, 4, lookahead=0).padding == (0, 0, 2, 0)
    assert Conv2dNormAct(cfg, (1, 3), 1, 4).padding is None
    assert Conv2dNormAct(cfg, (1, 3), 4, 4).conv.padding == (0, 1)
    assert Conv2dNormAct(cfg, (1, 1), 4, 4).conv.padding == (0, 0)


@check
def depthwise_multiplier():
    conv = Conv2d(2, 128, (3, 3), groups=2, padding=(0, 1))
    with torch.no_grad():
        conv.weight.copy_(torch.from_numpy(unit_values(0, 128 * 9).reshape(128, 9)))
    x = torch.from_numpy(unit_values(1, 2 * 3 * 8).reshape(1, 2, 3, 8))
    y = conv(x)
    x2 = x.clone()
    x2[0, 1] += 1.0
    y2 = conv(x2)
    assert torch.equal(y[0, :64], y2[0, :64]) and not torch.equal(y[0, 64:], y2[0, 64:])


@check
def pixel_shuffle_example():
    z = torch.tensor([[10.0 * k + f for f in range(2)] for k in range(4)]).reshape(1, 4, 1, 2)
    y = pixel_shuffle(z, 2, 2)
    assert y[0, 0, 0].tolist() == [0.0, 20.0, 1.0, 21.0] and y[0, 1, 0].tolist() == [10.0, 30.0, 11.0, 31.0]


@check
def gru_edge_cases():
    gru = SqueezedGru(2, 2, 1, 1)
    with torch.no_grad():
        gru.linear_in.linears[0].weight.copy_(torch.eye(2))
    x = torch.tensor([[[0.3, 0.7]]])
    assert gru(x).abs().max().item() == 0.0
    gru.hidden_state = None
    c = 0.8
    with torch.no_grad():
        gru.gru.layers[0].bias_ih[4 + 1] = c
    first = gru(x)[0, 0, 1].item()
    second = gru(x)[0, 0, 1].item()
    assert close(first, 0.5 * math.tanh(c)) and close(second, 0.25 * math.tanh(c) + 0.5 * math.tanh(c))
    # T = 3 in one call equals three calls of T = 1.
    gru.hidden_state = None
    seq = torch.from_numpy(unit_values(3, 6).reshape(1, 3, 2))
    whole = gru(seq)
    state = gru.hidden_state.clone()
    gru.hidden_state = None
    steps = torch.cat([gru(seq[:, t:t + 1]) for t in range(3)], 1)
    assert torch.allclose(whole, steps) and torch.allclose(state, gru.hidden_state)


@check
def window_integers_and_scale():
    cfg = replace(CORVEL_S.config, df_lookahead=0, conv_lookahead=0)
    assert cfg.encoder_window == (2, 5) and cfg.target_column == (4, 5)
    assert CORVEL_S.config.encoder_window == (2, 5) and CORVEL_S.config.target_column == (2, 3)
    assert PELLIN_L.config.input_scale == float(np.float32(1 / 320))
    assert CORVEL_S.config.input_scale == float(np.float32(1 / 960))


@check
def builtin_weight_sizes():
    for layout, size in ((CORVEL_S, 9_393_072), (PELLIN_L, 36_730_544)):
        tensors = DeepFilterNet(layout.config, layout.num_bins).definition_tensors()
        assert len(tensors) == 201 and sum(t.numel() * 4 for _, t in tensors) == size


@check
def filter_and_mask():
    d, o, t = 4, 5, 2
    spectrum = torch.from_numpy(unit_values(5, 2 * d * o).reshape(1, 2, d, o))
    w = torch.zeros(1, 2, d, o)
    w[0, 0, :, t] = 1.0
    assert torch.equal(complex_spectrogram_filter(spectrum, w)[..., 0], spectrum[..., t])
    inverse = torch.from_numpy(unit_values(6, 3 * 7).reshape(3, 7)).abs()
    spectrum = torch.ones(1, 2, 7, 1)
    _, gains = apply_erb_mask(spectrum, torch.zeros(1, 1, 1, 3), inverse)
    assert close(gains[0, 0], np.float32(1e-4) * inverse.sum(0).numpy())
    _, gains = apply_erb_mask(spectrum, torch.ones(1, 1, 1, 3), inverse)
    assert close(gains[0, 0], inverse.sum(0).numpy())
    _, gains = apply_erb_mask(spectrum, torch.tensor([float("nan"), 1.0, 1.0]).reshape(1, 1, 1, 3), inverse)
    assert torch.isnan(gains).all()


def fixture_runner(dtype=torch.float32):
    net = DeepFilterNet(FIXTURE.config, FIXTURE.num_bins)
    load_weights(net, deterministic_weights(net))
    return ModelRunner(net, dtype=dtype)


@check
def zero_window_features():
    runner = fixture_runner()
    capture = {}
    runner.process(np.zeros((FIXTURE.num_bins, 2), np.float32), capture)
    assert torch.all(capture["erb_features"] == -2.5)


@check
def runner_behaviour():
    frames = spectrum_frames(FIXTURE.num_bins, FIXTURE.sample_rate, 12)
    runner = fixture_runner()
    first = [runner.process(f) for f in frames]
    runner.reset()
    again = [runner.process(f) for f in frames]
    fresh = fixture_runner()
    assert all(np.array_equal(a, b) for a, b in zip(first, again))
    assert all(np.array_equal(a, fresh.process(f)) for a, f in zip(first, frames))
    # Count 0 still shifts the window and runs the network.
    before = runner.window.clone()
    assert runner.process(np.zeros(0, np.complex64)).shape == (0,)
    assert torch.equal(runner.window[..., :-1], before[..., 1:])
    # A smaller count updates only the first rows; the others keep their newest value.
    runner.process(np.ones(3, np.complex64))
    assert runner.window[0, 0, :3, -1].tolist() == [1.0] * 3
    assert torch.equal(runner.window[0, :, 3:, -1], before[0, :, 3:, -1])
    identity = ModelRunner(None, 13)
    frame = frames[0]
    assert identity.process(frame) is frame


@check
def bins_above_df_follow_the_target_frame():
    """Each output bin above df_bins is the input of latency_hops frames earlier times its gain."""
    frames = spectrum_frames(FIXTURE.num_bins, FIXTURE.sample_rate, 8)
    runner = fixture_runner()
    lat, d = runner.latency_hops, FIXTURE.config.df_bins
    for i, frame in enumerate(frames):
        capture = {}
        out = runner.process(frame, capture)
        gains = capture["gains"][0, 0].numpy()
        target = frames[i - lat] if i >= lat else np.zeros_like(frame)
        assert close(out[d:], target[d:] * gains[d:], 1e-6 * max(1.0, np.abs(target).max()))


def hash_by_formula(t, i):
    def fmix(h):
        h ^= h >> 16
        h = (h * 0x85EBCA6B) & 0xFFFFFFFF
        h ^= h >> 13
        h = (h * 0xC2B2AE35) & 0xFFFFFFFF
        return h ^ (h >> 16)

    h = fmix(fmix((t + 0x9E3779B9) & 0xFFFFFFFF) ^ i)
    return ((h >> 8) - (1 << 23)) / float(1 << 23)


@check
def weight_formula():
    for t in (0, 1, 57, 200):
        u = unit_values(t, 5000)
        assert all(float(u[i]) == hash_by_formula(t, i) for i in (0, 1, 2, 999, 4999))
    assert float(unit_values(0, 1)[0]) == 0.3300279378890991 and float(unit_values(7, 12346)[12345]) == -0.3723781108856201
    weights = deterministic_weights(DeepFilterNet(FIXTURE.config, FIXTURE.num_bins))
    name, shape, scale, offset, values = weights[5]
    assert values.flatten()[3] == np.float32(offset + scale * hash_by_formula(5, 3))


@check
def export_order():
    net = DeepFilterNet(FIXTURE.config, FIXTURE.num_bins)
    weights = deterministic_weights(net)
    load_weights(net, weights)
    exported = export_weights(net)
    assert [e[0] for e in exported] == [w[0] for w in weights]
    assert all(np.array_equal(e[2], w[4]) for e, w in zip(exported, weights))


@check
def float64_close_to_float32():
    frames = spectrum_frames(FIXTURE.num_bins, FIXTURE.sample_rate, 10)
    r32, r64 = fixture_runner(), fixture_runner(torch.float64)
    for f in frames:
        a, b = r32.process(f), r64.process(f.astype(np.complex128))
        assert np.abs(a - b).max() <= 1e-5 * max(np.abs(b).max(), 1e-30)


@check
def deterministic_batches():
    """A batch of two windows gives the same as each alone (the layers keep batch rows apart)."""
    net = DeepFilterNet(FIXTURE.config, FIXTURE.num_bins)
    load_weights(net, deterministic_weights(net))
    w = torch.from_numpy(unit_values(7, 2 * 2 * 13 * 3).reshape(2, 2, 13, 3))
    with torch.no_grad():
        both = net(w)
        net.drop_state()
        one = net(w[1:])
    assert torch.allclose(both[1:], one, atol=1e-6)


def main():
    torch.set_num_threads(1)
    torch.set_grad_enabled(False)
    for fn in CHECKS:
        fn()
        print(f"ok  {fn.__name__}")
    print(f"{len(CHECKS)} checks passed")


if __name__ == "__main__":
    main()
