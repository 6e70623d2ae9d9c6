"""Golden vectors: a synthetic spectrum sequence run through a runner with deterministic weights.

Each case directory holds `vectors.txt` (layout, configuration, weight table, array list) and raw
little-endian float32 arrays, row-major, shapes given in `vectors.txt`.
"""

import math
import wave
from pathlib import Path

import numpy as np
import torch

from .config import DeepFilterNetConfig
from .network import DeepFilterNet
from .runner import ModelRunner
from .layers import BatchNorm2d
from .weights import _power_of_two, deterministic_weights, load_weights, unit_values, weight_entry

NUM_FRAMES = 32
SILENT_HOPS = 6  # the sequence ends in silence: all-zero frames
DEBUG_FRAMES = 3  # frames whose intermediates are stored
NOISE_STREAM = 1_000_000  # hash stream of the added noise (far above any tensor index)


def hann_window(n):
    """Periodic Hann window in f32: 0.5 - cos(i x 2pi / n) x 0.5."""
    i = np.arange(n, dtype=np.float32)
    return (np.float32(0.5) - np.cos(i * np.float32(6.2831855) / np.float32(n)).astype(np.float32) * np.float32(0.5))


def synthetic_signal(sample_rate, num_samples):
    """A voiced sound: harmonics of a 140 Hz fundamental with 5 % vibrato under two syllable-like
    swells, plus low-level white noise (amplitude 0.01); about -20 dBFS at its loudest."""
    t = np.arange(num_samples) / sample_rate
    f0 = 140.0 * (1.0 + 0.05 * np.sin(2 * math.pi * 3.0 * t))
    phase = 2 * math.pi * np.cumsum(f0) / sample_rate
    voiced = np.zeros(num_samples)
    for k in range(1, 40):
        if k * 140.0 * 1.05 < 0.45 * sample_rate:
            voiced += (0.1 / k) * np.sin(k * phase + 0.3 * k)
    swell = 0.5 - 0.5 * np.cos(2 * math.pi * 2.0 * np.arange(num_samples) / num_samples)
    noise = 0.01 * unit_values(NOISE_STREAM, num_samples).astype(np.float64)
    return (voiced * (0.2 + 0.8 * swell) + noise).astype(np.float32)


def analysis_frames(signal, hop, num_frames):
    """[num_frames, hop + 1] complex64: unscaled FFT of Hann-windowed frames of 2 x hop samples,
    frame t covering samples [(t - 1) hop, (t + 1) hop) of `signal`, zeros before its start."""
    n = 2 * hop
    padded = np.concatenate([np.zeros(hop, np.float32), np.asarray(signal, np.float32)])
    window = hann_window(n)
    frames = [np.fft.rfft(padded[f * hop:f * hop + n].astype(np.float64) * window) for f in range(num_frames)]
    return np.asarray(frames).astype(np.complex64)


def spectrum_frames(num_bins, sample_rate, num_frames=NUM_FRAMES):
    """[num_frames, num_bins] complex64: the synthetic sound's analysis frames, hop = num_bins - 1,
    the first frame seeing hop zeros before the first hop."""
    hop = num_bins - 1
    speech = num_frames - SILENT_HOPS
    signal = np.concatenate([synthetic_signal(sample_rate, speech * hop), np.zeros(SILENT_HOPS * hop, np.float32)])
    return analysis_frames(signal, hop, num_frames)


def read_wav_mono16(path):
    """The samples of a mono 16-bit PCM WAV file, scaled to [-1, 1), as float32."""
    with wave.open(str(path), "rb") as w:
        if (w.getnchannels(), w.getsampwidth()) != (1, 2):
            raise ValueError(f"{path}: mono 16-bit PCM expected")
        raw = w.readframes(w.getnframes())
    return np.frombuffer(raw, dtype="<i2").astype(np.float32) / np.float32(32768)


def file_weights(network, path):
    """[(name, shape, float32 array)] in definition order from a raw little-endian f32 weight file."""
    data = np.fromfile(path, dtype="<f4")
    out, pos = [], 0
    for name, tensor in network.definition_tensors():
        count = tensor.numel()
        if pos + count > len(data):
            raise ValueError(f"{path} ends before {name}")
        out.append((name, tuple(tensor.shape), data[pos:pos + count].reshape(tensor.shape)))
        pos += count
    if pos != len(data):
        raise ValueError(f"{path} holds {len(data) - pos} values more than the layout needs")
    return out


def run(layout, weights, frames, dtype, stats=None):
    """Outputs [frames, F, 2] and the intermediates of the first DEBUG_FRAMES frames."""
    net = DeepFilterNet(layout.config, layout.num_bins)
    load_weights(net, weights)
    runner = ModelRunner(net, dtype=dtype)
    hooks = [] if stats is None else _attach_stats(net, stats)
    outputs, debug = [], []
    for f, frame in enumerate(frames):
        capture = {}
        pairs = np.stack([frame.real, frame.imag], axis=-1).astype(np.float32)
        outputs.append(runner.process(pairs, capture))
        if f < DEBUG_FRAMES:
            debug.append(capture)
    for h in hooks:
        h.remove()
    inter = {
        "erb_features": np.stack([c["erb_features"][0, 0].numpy() for c in debug]),  # [3, Tw, E]
        "erb_mask": np.stack([c["erb_mask"][0, 0, 0].numpy() for c in debug]),  # [3, E], before the floor
        "df_coefs": np.stack([c["df_coefs"][0].numpy() for c in debug]),  # [3, 2, D, O]
        "embedding": np.stack([c["embedding"][0, 0].numpy() for c in debug]),  # [3, H]
        "gains": np.stack([c["gains"][0, 0].numpy() for c in debug]),  # [3, F]
    }
    return np.stack(outputs), inter


def _attach_stats(net, stats):
    """Forward hooks collecting every block's outputs, keyed by module name."""
    from .layers import Conv2dNormAct, Conv2dNormActPixelShuffle, GroupedLinear, SqueezedGru

    kinds = (Conv2dNormAct, Conv2dNormActPixelShuffle, SqueezedGru)
    hooks = []
    for name, module in net.named_modules():
        if isinstance(module, kinds) or (isinstance(module, GroupedLinear) and name.count(".") == 1):
            hooks.append(module.register_forward_hook(
                lambda m, i, o, name=name: stats.setdefault(name, []).append(o.detach().double().flatten())))
    return hooks


def activation_table(stats):
    lines = [f"{'layer':40s} {'mean':>9s} {'std':>9s} {'min':>9s} {'max':>9s} {'zero%':>6s}"]
    for name, values in stats.items():
        v = torch.cat(values)
        lines.append(f"{name:40s} {v.mean():9.4f} {v.std():9.4f} {v.min():9.4f} {v.max():9.4f} "
                     f"{100.0 * (v == 0).double().mean():6.1f}")
    return "\n".join(lines)


def fnv1a32(array):
    h = 0x811C9DC5
    for byte in np.ascontiguousarray(array, dtype="<f4").tobytes():
        h = ((h ^ byte) * 0x01000193) & 0xFFFFFFFF
    return h


def _config_lines(config):
    lines = []
    for field in DeepFilterNetConfig.__dataclass_fields__:
        value = getattr(config, field)
        text = " ".join(str(int(v)) for v in value) if isinstance(value, tuple) else str(int(value))
        lines.append(f"config {field} {text}")
    return lines


def write_case(directory, layout, weights, frames, outputs, inter, weights_file=None, title=None):
    """`weights` as from `deterministic_weights`, or with `weights_file` (its name for the
    manifest) as from `file_weights`."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    lines = [
        f"# Reference vectors for the {layout.name} layout; regenerate with tools/reference/make_vectors.py"
        if title is None else f"# Reference vectors for {title}; regenerate with tools/reference/make_vectors.py {directory.name}",
        f"layout {layout.name}",
        f"sample_rate {layout.sample_rate}",
        f"num_bins {layout.num_bins}",
        f"latency_hops {layout.latency_hops}",
        *_config_lines(layout.config),
    ]
    if weights_file is None:
        lines += ["# tensor <index> <name> <ndim> <dims...> <scale> <offset> <fnv1a32 of the little-endian f32 bytes>",
                  f"tensors {len(weights)}"]
        for t, (name, shape, scale, offset, values) in enumerate(weights):
            dims = " ".join(str(d) for d in shape)
            lines.append(f"tensor {t} {name} {len(shape)} {dims} {scale!r} {offset!r} {fnv1a32(values):08x}")
    else:
        lines += [f"weights {weights_file}",
                  "# trained_tensor <index> <name> <ndim> <dims...> <fnv1a32 of the little-endian f32 bytes>",
                  f"tensors {len(weights)}"]
        for t, (name, shape, values) in enumerate(weights):
            dims = " ".join(str(d) for d in shape)
            lines.append(f"trained_tensor {t} {name} {len(shape)} {dims} {fnv1a32(values):08x}")
    arrays = {
        "input": np.stack([frames.real, frames.imag], axis=-1).astype(np.float32),  # [frame, bin, re/im]
        "output": outputs.astype(np.float32),
        **{k: v.astype(np.float32) for k, v in inter.items()},
    }
    lines.append("# array <name> <file> <ndim> <dims...>; input/output are [frame, bin, (re, im)], "
                 f"the others hold frames 0..{DEBUG_FRAMES - 1}")
    for name, array in arrays.items():
        file = f"{name}.f32"
        array.astype("<f4").tofile(directory / file)
        lines.append(f"array {name} {file} {array.ndim} {' '.join(str(d) for d in array.shape)}")
    (directory / "vectors.txt").write_text("\n".join(lines) + "\n")


def relative_error(a, b):
    """Largest |a - b| of each frame over that frame's peak |b|, maximised over frames."""
    worst = 0.0
    for fa, fb in zip(a, b):
        peak = np.abs(fb).max()
        if peak > 0:
            worst = max(worst, float(np.abs(fa - fb).max() / peak))
        elif np.abs(fa).max() > 0:
            worst = math.inf
    return worst


def calibrate_batch_norms(layout, weights, frames, max_passes=30):
    """Sets every batch norm's running mean and variance around the mean and variance (over
    channels, positions and frames) of its input on `frames`, as training would: offset = that
    statistic in f32, scale = a power of two near sigma / 8 (mean) or sigma^2 / 4 (variance).
    Repeats until a pass changes nothing, since each layer's input depends on the layers before it.
    """
    index = {name: t for t, (name, *_rest) in enumerate(weights)}
    for _ in range(max_passes):
        net = DeepFilterNet(layout.config, layout.num_bins)
        load_weights(net, weights)
        seen = {}
        for name, module in net.named_modules():
            if isinstance(module, BatchNorm2d):
                module.register_forward_pre_hook(
                    lambda m, args, name=name: seen.setdefault(name, []).append(args[0].detach().double().flatten()))
        runner = ModelRunner(net)
        for frame in frames:
            runner.process(frame)
        changed = False
        for name, values in seen.items():
            v = torch.cat(values)
            mean, var = float(v.mean()), max(float(v.var(unbiased=False)), 1e-6)
            for leaf, scale, offset in (("running_mean", _power_of_two(math.sqrt(var) / 8), mean),
                                        ("running_var", _power_of_two(var / 4), var)):
                t = index[f"{name}.{leaf}"]
                entry = weight_entry(t, weights[t][0], weights[t][1], scale, offset)
                changed |= entry[2:4] != weights[t][2:4]
                weights[t] = entry
        if not changed:
            return weights
    raise RuntimeError("batch-norm calibration did not settle")


def generate(layout, directory=None, show_stats=False):
    """Runs one case in float32 (written out when `directory` is given) and float64; returns a report."""
    torch.set_num_threads(1)
    probe = DeepFilterNet(layout.config, layout.num_bins)
    frames = spectrum_frames(layout.num_bins, layout.sample_rate)
    weights = calibrate_batch_norms(layout, deterministic_weights(probe), frames)
    stats = {} if show_stats else None
    out32, inter32 = run(layout, weights, frames, torch.float32, stats)
    out64, inter64 = run(layout, weights, frames, torch.float64)
    if directory is not None:
        write_case(directory, layout, weights, frames, out32, inter32)
    return _report(layout.name, weights, frames, out32, inter32, out64, inter64, stats)


def _report(name, weights, frames, out32, inter32, out64, inter64, stats=None):
    report = [f"{name}: {len(weights)} tensors, {len(frames)} frames"]
    report.append(f"  float32 vs float64, max abs error over frame peak: output {relative_error(out32, out64):.3g}")
    for k in inter32:
        report.append(f"    {k:13s} max abs error {np.abs(inter32[k] - inter64[k]).max():.3g}"
                      f" (range {inter64[k].min():.3g} .. {inter64[k].max():.3g})")
    gain = np.abs(out64[..., 0] + 1j * out64[..., 1]).sum() / max(np.abs(frames).sum(), 1e-30)
    report.append(f"  output/input magnitude ratio {gain:.3f}")
    if stats is not None:
        report.append(activation_table(stats))
    return "\n".join(report)


def generate_trained(name, layout, weights_path, weights_name, fixture_path, first_frame, directory=None,
                     show_stats=False):
    """Runs NUM_FRAMES analysis frames of a recording, from `first_frame` on, through a fresh
    runner with the weights of a raw f32 weight file, in float32 (written out when `directory` is
    given) and float64; returns a report."""
    torch.set_num_threads(1)
    weights = file_weights(DeepFilterNet(layout.config, layout.num_bins), weights_path)
    hop = layout.num_bins - 1
    frames = analysis_frames(read_wav_mono16(fixture_path), hop, first_frame + NUM_FRAMES)[first_frame:]
    stats = {} if show_stats else None
    out32, inter32 = run(layout, weights, frames, torch.float32, stats)
    out64, inter64 = run(layout, weights, frames, torch.float64)
    if directory is not None:
        write_case(directory, layout, weights, frames, out32, inter32, weights_file=weights_name,
                   title=f"{layout.name} with the weights of {weights_name} on frames {first_frame} to "
                         f"{first_frame + NUM_FRAMES - 1} of {Path(fixture_path).parent.name}/{Path(fixture_path).name}")
    return _report(name, weights, frames, out32, inter32, out64, inter64, stats)
