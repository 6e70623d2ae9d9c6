"""Speech and noise for training and dev mixtures: corpora, synthetic noise families, rooms, mixing.

Everything runs at 48 kHz on float32 numpy arrays and draws from a numpy Generator, so a seed
fixes every mixture.
"""

import json
import os

import numpy as np
import scipy.signal

from .sources import SAMPLE_RATE

SR = SAMPLE_RATE


class Corpus:
    """One split of a corpus: int16 clips in one memory-mapped file, indexed by JSON."""

    def __init__(self, root, name, split):
        with open(os.path.join(root, f"{name}_{split}.json")) as f:
            self.clips = json.load(f)
        self.data = np.memmap(os.path.join(root, f"{name}_{split}.i16"), dtype=np.int16, mode="r")
        lengths = np.array([c["length"] for c in self.clips], dtype=np.float64)
        self.weights = lengths / lengths.sum()
        # Full-band clips are rare; they teach the high band, so draw them more often.
        self.full_band = np.array([c["bandwidth_bin"] >= 400 for c in self.clips])

    def clip(self, i):
        c = self.clips[i]
        return self.data[c["offset"]:c["offset"] + c["length"]].astype(np.float32) / 32767.0

    def pick(self, rng, full_band_share=0.0):
        if full_band_share and self.full_band.any() and rng.random() < full_band_share:
            idx = np.nonzero(self.full_band)[0]
            return int(rng.choice(idx))
        return int(rng.choice(len(self.clips), p=self.weights))

    def utterance(self, rng, length, full_band_share=0.0, speed=1.0):
        """Clips of one source joined with short pauses into `length` samples, and the lowest
        bandwidth bin among them (speech above it is unknown). `speed` plays every clip faster or
        slower, which moves pitch and formants with it: a new voice from the same few speakers."""
        first = self.pick(rng, full_band_share)
        source = self.clips[first]["source"]
        out = np.zeros(length, dtype=np.float32)
        pos = int(rng.integers(0, SR // 4)) if rng.random() < 0.5 else 0
        bw, i, tries = 480, first, 0
        while pos < length and tries < 64:
            tries += 1
            x = self.clip(i)
            clip_bw = self.clips[i]["bandwidth_bin"]
            if speed != 1.0:
                up, down = 20, int(round(speed * 20))
                x = scipy.signal.resample_poly(x, up, down).astype(np.float32)
                clip_bw = min(480, int(clip_bw * down / up))
            if len(x) > length - pos and pos == 0 and len(x) > length:
                start = int(rng.integers(0, len(x) - length + 1))
                x = x[start:start + length]
            x = x * np.float32(10 ** (rng.uniform(-6, 0) / 20))
            n = min(len(x), length - pos)
            out[pos:pos + n] = x[:n]
            bw = min(bw, clip_bw)
            pos += n + int(rng.integers(SR // 50, SR // 3))
            i = self.pick(rng, full_band_share)
            if self.clips[i]["source"] != source:  # keep one source's band per utterance
                same = [j for j in rng.integers(0, len(self.clips), 16) if self.clips[j]["source"] == source]
                i = int(same[0]) if same else first
        return out, bw

    def segment(self, rng, length):
        """A random stretch of one recording, looped when shorter than `length`."""
        i = int(rng.choice(len(self.clips), p=self.weights))
        x = self.clip(i)
        reps = int(np.ceil((length + len(x)) / len(x)))
        x = np.tile(x, reps) if reps > 1 else x
        start = int(rng.integers(0, len(x) - length + 1))
        return x[start:start + length].copy(), self.clips[i]["bandwidth_bin"]


def rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64)) + 1e-20))


def active_rms(x):
    """RMS over the 10 ms blocks within 40 dB of the loudest: the level of speech while it speaks."""
    n = len(x) // 480 * 480
    if n == 0:
        return rms(x)
    p = np.mean(np.square(x[:n].reshape(-1, 480), dtype=np.float64), axis=1)
    keep = p > p.max() * 1e-4
    return float(np.sqrt(p[keep].mean() + 1e-20))


def shaped_noise(rng, length, slope_db_per_octave):
    """Gaussian noise whose power falls by `slope` dB per octave (0 white, -3 pink, -6 brown)."""
    spec = np.fft.rfft(rng.standard_normal(length))
    f = np.fft.rfftfreq(length, 1 / SR)
    f[0] = f[1]
    spec *= (f / 1000.0) ** (slope_db_per_octave / 20 / np.log10(2))
    spec[0] = 0
    x = np.fft.irfft(spec, length).astype(np.float32)
    return x / rms(x)


def hum(rng, length):
    f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.98, 1.02)
    t = np.arange(length) / SR
    x = np.zeros(length)
    for k in range(1, int(rng.integers(3, 30))):
        if k * f0 > SR / 2 - 1000:
            break
        x += rng.uniform(0, 1) / k ** rng.uniform(0.3, 1.5) * np.sin(2 * np.pi * k * f0 * t + rng.uniform(0, 6.3))
    x = x / rms(x) + shaped_noise(rng, length, -3) * 10 ** (rng.uniform(-40, -15) / 20)
    return x.astype(np.float32) / rms(x)


def log_sweep_phase(f0, f1, t):
    """Phase of a sine whose frequency moves from f0 to f1 exponentially over the times t."""
    rate = np.log(f1 / f0) / t[-1]
    return 2 * np.pi * f0 * (np.expm1(rate * t) / rate if abs(rate) > 1e-9 else t)


def tonal(rng, length):
    """One to three steady tones or logarithmic sweeps: alarms, feedback, test signals."""
    t = np.arange(length) / SR
    x = np.zeros(length)
    for _ in range(int(rng.integers(1, 4))):
        f0, f1 = np.exp(rng.uniform(np.log(40), np.log(20000), 2))
        if rng.random() < 0.5:
            f1 = f0
        x += rng.uniform(0.2, 1) * np.sin(log_sweep_phase(f0, f1, t) + rng.uniform(0, 6.3))
    return (x / rms(x)).astype(np.float32)


def disturbance(rng, x, clean):
    """Overwrites or offsets the start of (x, clean) with a loud event of the kind a live input
    throws at an enhancer: overloaded noise clipped at full scale, a DC offset on the signal, or a
    loud sweep. Returns the sample where the event ends; from there the output must be normal."""
    length = len(x)
    end = int(rng.uniform(0.15, 0.4) * length)
    kind = rng.choice(["clipped", "dc", "sweep"])
    if kind == "clipped":
        x[:end] = np.clip(rng.uniform(1, 4) * rng.standard_normal(end), -1, 1)
        clean[:end] = 0
    elif kind == "dc":
        x[:end] += np.float32(rng.choice([-1, 1]) * rng.uniform(0.1, 0.5))
    else:
        t = np.arange(end) / SR
        f0, f1 = np.exp(rng.uniform(np.log(20), np.log(200))), np.exp(rng.uniform(np.log(5000), np.log(22000)))
        x[:end] = rng.uniform(0.3, 1) * np.sin(log_sweep_phase(f0, f1, t))
        clean[:end] = 0
    return end


def babble(rng, length, speech):
    x = np.zeros(length, dtype=np.float32)
    for _ in range(int(rng.integers(3, 9))):
        u, _ = speech.utterance(rng, length)
        x += u / max(active_rms(u), 1e-4)
    return x / rms(x)


def random_eq(rng, x, max_db=8.0):
    """A smooth random gain curve over log frequency, up to +-max_db."""
    spec = np.fft.rfft(x)
    f = np.fft.rfftfreq(len(x), 1 / SR)
    lf = np.log2(np.maximum(f, 50.0) / 50.0)
    curve = np.zeros_like(lf)
    for _ in range(3):
        centre, width = rng.uniform(0, 9), rng.uniform(0.5, 3)
        curve += rng.uniform(-max_db, max_db) / 3 * np.exp(-0.5 * ((lf - centre) / width) ** 2)
    curve += rng.uniform(-max_db, max_db) / 3 * (lf / 9 - 0.5)
    return np.fft.irfft(spec * 10 ** (curve / 20), len(x)).astype(np.float32)


def room(rng):
    """A synthetic impulse response (direct path plus exponentially decaying noise) and its early part."""
    rt60 = rng.uniform(0.15, 0.9)
    n = int(rt60 * SR)
    t = np.arange(n) / SR
    tail = rng.standard_normal(n) * np.exp(-6.9 * t / rt60)
    tail = np.convolve(tail, np.ones(4) / 4, mode="same")  # walls absorb the highest band
    delay = int(rng.integers(int(0.002 * SR), int(0.01 * SR)))
    h = np.zeros(n + delay)
    h[0] = 1.0
    h[delay:] += tail * 10 ** (rng.uniform(-12, 0) / 20) * np.sqrt(1.0 / (tail ** 2).sum())
    early = h.copy()
    early[delay + int(0.05 * SR):] = 0
    return h.astype(np.float32), early.astype(np.float32)


def convolve(x, h):
    n = len(x) + len(h) - 1
    size = 1 << (n - 1).bit_length()
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[:len(x)]
    return y.astype(np.float32)


STATIONARY = ("white", "pink", "brown", "hum")


def noise(rng, family, length, speech, recorded):
    """(noise of unit RMS, its bandwidth bin) of one family."""
    if family == "white":
        x = shaped_noise(rng, length, 0.0)
    elif family == "pink":
        x = shaped_noise(rng, length, -3.0)
    elif family == "brown":
        x = shaped_noise(rng, length, -6.0)
    elif family == "coloured":
        x = shaped_noise(rng, length, rng.uniform(-7, 2))
    elif family == "hum":
        x = hum(rng, length)
    elif family == "babble":
        x = babble(rng, length, speech)
    elif family == "tonal":
        x = tonal(rng, length)
    else:
        x, _ = recorded.segment(rng, length)
        x = x / max(rms(x), 1e-6)
    return x.astype(np.float32), 480


def mix(speech, noise_signal, snr_db, level_db):
    """Speech at `level_db` dBFS (active RMS) plus noise at `snr_db` below it; returns (clean, noisy)."""
    a = active_rms(speech)
    gain = 10 ** (level_db / 20) / a if a > 1e-6 else 0.0
    clean = speech * np.float32(gain)
    target = 10 ** ((level_db - snr_db) / 20)
    noisy = clean + noise_signal * np.float32(target / max(rms(noise_signal), 1e-9))
    return clean.astype(np.float32), noisy.astype(np.float32)
