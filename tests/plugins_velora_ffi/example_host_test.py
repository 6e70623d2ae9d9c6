#!/usr/bin/python3
"""Runs the example host (tools/example_host/enhance.py) on short WAV files against the built
shared library, once per model it offers, and checks what it writes and prints: models with
trained weights must enhance the noisy-speech fixture, models with placeholder weights must pass
audio through.

    example_host_test.py --host ENHANCE.py --library LIBRARY --work-dir DIR --fixture DIR
                         [--trained ID,...] [--seconds S] [unittest options]
"""

import argparse
import importlib.util
import math
import os
import random
import re
import subprocess
import sys
import unittest
import wave

ARGS = None

# The network enhances the mean of the channels and the enhancement level blends that into
# every channel: x_c * (1 - u) + mean * u, u being the model's default level.
DEFAULT_LEVEL = {"PellinL": 0.6, "CorvelS": 1.0, "CorvelL": 1.0}

# The built-in models' IDs, by the host's names for them.
MODEL_IDS = {"PellinL": "pellin-l-16khz", "CorvelS": "corvel-s-48khz", "CorvelL": "corvel-l-48khz"}

# SI-SDR that a trained model adds to the noisy-speech fixture, at least (dB); the library's own
# tests print what the shipped weights reach.
MIN_SI_SDR_GAIN_DB = 1.5

# Models with placeholder weights hand back their input delayed by the output delay, which the
# host removes; the output is then the input up to float rounding (below -130 dB) and the rounding
# of the written 16-bit samples (-101 dBFS, about -71 dB against the test signal of -30 dBFS).
# -60 dB leaves room for both yet fails on any real change: one sample of misalignment of the
# 150 Hz fundamental alone costs more than -25 dB at 16 kHz.
TOLERANCE_DB = -60.0
# The abrupt start and end of the file against the silence around it spread over the whole
# band, where not every model passes audio unchanged (the 16 kHz model drops everything above
# 8 kHz, the 48 kHz models roll off the top 5 %): the first and last 10 ms are not compared.
EDGE_SECONDS = 0.01


def load_host():
    spec = importlib.util.spec_from_file_location("enhance", ARGS.host)
    host = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(host)
    return host


def test_signal(rate, channels, seconds, seed=1):
    """Interleaved samples: a voiced-like tone (harmonics of 150 Hz up to 3.9 kHz, about
    -27 dBFS, half as loud in the second channel) plus noise of 24 sinusoids of random
    frequency (200 to 3500 Hz) and phase, about -40 dBFS, independent in every channel. All of
    it lies where every model passes audio unchanged, also the 16 kHz model at a 48 kHz host."""
    rng = random.Random(seed)
    frames = int(rate * seconds)
    noise = [[(rng.uniform(200, 3500), rng.uniform(0, 2 * math.pi)) for _ in range(24)]
             for _ in range(channels)]
    noise_amp = 0.01 * math.sqrt(2 / 24)
    out = []
    for n in range(frames):
        t = n / rate
        voiced = sum(0.05 / k * math.sin(2 * math.pi * 150 * k * t + k) for k in range(1, 27))
        for c in range(channels):
            hiss = noise_amp * sum(math.sin(2 * math.pi * f * t + p) for f, p in noise[c])
            out.append(voiced / (c + 1) + hiss)
    return out


def write_wav(path, rate, channels, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(max(-32768, min(32767, round(x * 32768))).to_bytes(2, "little", signed=True)
                               for x in samples))


def read_wav(path):
    with wave.open(path, "rb") as w:
        params = (w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes())
        raw = w.readframes(w.getnframes())
    samples = [int.from_bytes(raw[i:i + 2], "little", signed=True) / 32768 for i in range(0, len(raw), 2)]
    return params, samples


def si_sdr(estimate, reference):
    """Scale-invariant signal-to-distortion ratio (dB) of the zero-mean signals."""
    me, mr = sum(estimate) / len(estimate), sum(reference) / len(reference)
    e = [x - me for x in estimate]
    r = [x - mr for x in reference]
    alpha = sum(a * b for a, b in zip(e, r)) / sum(b * b for b in r)
    target = sum((alpha * b) ** 2 for b in r)
    error = sum((a - alpha * b) ** 2 for a, b in zip(e, r))
    return 10 * math.log10(target / error)


class ExampleHost(unittest.TestCase):
    def setUp(self):
        self.assertEqual(sorted(load_host().MODELS), sorted(DEFAULT_LEVEL))
        self.assertEqual(sorted(MODEL_IDS), sorted(DEFAULT_LEVEL))
        os.makedirs(ARGS.work_dir, exist_ok=True)

    def test_trained_models_enhance_noisy_speech_aligned(self):
        trained = sorted(m for m, i in MODEL_IDS.items() if i in ARGS.trained)
        if not trained:
            self.skipTest("every built-in model carries placeholder weights")
        source = os.path.join(ARGS.fixture, "noisy.wav")
        in_params, noisy = read_wav(source)
        _, clean = read_wav(os.path.join(ARGS.fixture, "clean.wav"))
        before = si_sdr(noisy, clean)
        for model in trained:
            with self.subTest(model=model):
                _, wet = self.run_host(source, in_params, model)
                gain = si_sdr(wet, clean) - before
                print(f"{model}: SI-SDR {before:.2f} dB in, gain {gain:.2f} dB", file=sys.stderr)
                self.assertGreaterEqual(gain, MIN_SI_SDR_GAIN_DB)

    def test_placeholder_models_pass_the_audio_through_aligned(self):
        models = sorted(m for m, i in MODEL_IDS.items() if i not in ARGS.trained)
        if not models:
            self.skipTest("every built-in model carries trained weights")
        for rate, channels in ((16000, 1), (48000, 2)):
            source = os.path.join(ARGS.work_dir, f"input_{rate}_{channels}.wav")
            write_wav(source, rate, channels, test_signal(rate, channels, ARGS.seconds))
            in_params, dry = read_wav(source)  # the input as the host reads it: 16-bit
            for model in models:
                with self.subTest(rate=rate, channels=channels, model=model):
                    self.check_pass_through(source, in_params, dry, model)

    def run_host(self, source, in_params, model):
        """Runs the host on `source`; returns what it printed and the samples it wrote."""
        rate, channels = in_params[0], in_params[1]
        stem = os.path.splitext(os.path.basename(source))[0]
        target = os.path.join(ARGS.work_dir, f"{stem}_{rate}_{channels}_{model}.wav")
        run = subprocess.run([sys.executable, ARGS.host, source, target, "--model", model,
                              "--library", ARGS.library], capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stderr)
        share = re.search(r"frames with speech: (\d+\.\d) %", run.stdout)
        self.assertIsNotNone(share, run.stdout)
        self.assertLessEqual(float(share.group(1)), 100.0)
        out_params, wet = read_wav(target)
        self.assertEqual(out_params, in_params)  # rate, channels, sample width, length
        return run.stdout, wet

    def check_pass_through(self, source, in_params, dry, model):
        rate, channels = in_params[0], in_params[1]
        _, wet = self.run_host(source, in_params, model)
        u = DEFAULT_LEVEL[model]
        signal = error = 0.0
        edge = int(EDGE_SECONDS * rate)
        for n in range(edge, len(dry) // channels - edge):
            frame = dry[n * channels:(n + 1) * channels]
            mean = sum(frame) / channels
            for c in range(channels):
                expected = frame[c] * (1 - u) + mean * u
                signal += expected * expected
                error += (wet[n * channels + c] - expected) ** 2
        error_db = 10 * math.log10(max(error, 1e-30) / signal)
        self.assertLess(error_db, TOLERANCE_DB, f"output differs from the delayed input by {error_db:.1f} dB")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--fixture", required=True, help="folder of the noisy-speech fixture")
    parser.add_argument("--trained", type=lambda text: [i for i in text.split(",") if i], default=[],
                        help="IDs of the built-in models that carry trained weights")
    parser.add_argument("--seconds", type=float, default=1.0, help="length of the test files")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
