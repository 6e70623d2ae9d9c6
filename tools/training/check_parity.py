#!/usr/bin/python3
"""Checks that the training network and the shipped library enhance alike.

    /usr/bin/python3 tools/training/check_parity.py [--weights models/corvel-s-48khz.f32]
        [--library build/release/src/plugins_velora_ffi/libplugins_velora_ffi.so]
        [--input tests/data/noisy_speech/noisy.wav]

Runs a 48 kHz mono clip through velora_training's SequenceNet with the library's analysis,
forward taper and synthesis, and through the library's exports as a host calls them (CorvelS,
48 kHz mono, calls of 10 ms), then compares the two outputs sample for sample; both lag the input
by three hops. Fails unless they differ by less than -60 dB relative to the output. The library
must have been built with the same weights (models/corvel-s-48khz.f32 in its source tree).
"""

import argparse
import ctypes
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tools", "example_host"))
import enhance  # noqa: E402
from velora_training.dsp import Stft, host_view  # noqa: E402
from velora_training.model import SequenceNet  # noqa: E402
from velora_training.weights import LAYOUTS, load_f32  # noqa: E402

MODEL = "corvel-s-48khz"
RATE = 48000
HOP = 480
DELAY = 3 * HOP  # the network's two hops of lookahead and the transform's one
BOUND_DB = -60.0


def read_mono(path):
    rate, channels, _, samples = enhance.read_wav(path)
    if (channels, rate) != (1, RATE):
        sys.exit(f"{path}: 48 kHz mono expected")
    return np.asarray(samples, dtype=np.float32)


@torch.no_grad()
def through_training(weights, x):
    model = SequenceNet(LAYOUTS[MODEL])
    load_f32(model, weights)
    model.eval()
    stft = Stft(HOP)
    spec = stft(torch.from_numpy(x)[None])
    spec = spec * torch.from_numpy(host_view(RATE)[0])[None, None, :, None]
    return stft.inverse(model(spec))[0].numpy()


def through_library(path, x):
    library = enhance.Library(path)
    enhancer = enhance.Enhancer(library, RATE, 1, HOP, "CorvelS")
    try:
        frame = (ctypes.c_float * HOP)()
        out = []
        for start in range(0, len(x), HOP):
            frame[:] = x[start:start + HOP].tolist()
            enhancer.process_with_vad(frame)
            out.extend(frame)
    finally:
        enhancer.close()
    return np.asarray(out, dtype=np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--weights", default=os.path.join(REPO, "models", MODEL + ".f32"))
    parser.add_argument("--library", default=enhance.default_library())
    parser.add_argument("--input", default=os.path.join(REPO, "tests", "data", "noisy_speech", "noisy.wav"))
    args = parser.parse_args()
    torch.set_num_threads(2)
    x = read_mono(args.input)
    # Silence after the clip flushes the delayed tail; whole hops for both paths.
    x = np.concatenate([x, np.zeros(DELAY + -(len(x) + DELAY) % HOP, np.float32)])
    trained = through_training(args.weights, x).astype(np.float64)
    shipped = through_library(args.library, x).astype(np.float64)
    if len(trained) != len(shipped):
        sys.exit(f"lengths differ: training {len(trained)}, library {len(shipped)}")
    output = np.dot(shipped, shipped)
    if output == 0:
        sys.exit("the library's output is silent")
    difference = np.dot(trained - shipped, trained - shipped)
    db = 10 * np.log10(max(difference, 1e-30) / output)
    worst = np.abs(trained - shipped).max()
    print(f"{os.path.relpath(args.input)} ({len(x) / RATE:.2f} s with the flush), weights {os.path.relpath(args.weights)}:")
    print(f"training vs library: difference {db:.1f} dB relative to the output (bound {BOUND_DB:.0f} dB), "
          f"largest sample difference {worst:.2e}")
    if db >= BOUND_DB:
        sys.exit("FAIL: the library does not compute what the training network does")
    print("OK")


if __name__ == "__main__":
    main()
