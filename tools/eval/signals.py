"""Synthetic test signals and resampling shared by the evaluation tools."""

from math import gcd

import numpy as np
from scipy import signal

# Rough vowel formants (Hz) of an adult voice.
VOWELS = [(730, 1090, 2440), (270, 2290, 3010), (300, 870, 2240), (530, 1840, 2480),
          (570, 840, 2410), (440, 1020, 2240), (660, 1720, 2410)]


def resample(x, from_rate, to_rate):
    """Polyphase resampling with scipy's linear-phase filter, so it adds no delay."""
    if from_rate == to_rate:
        return np.asarray(x, dtype=np.float32)
    g = gcd(int(from_rate), int(to_rate))
    y = signal.resample_poly(np.asarray(x, dtype=np.float64), to_rate // g, from_rate // g)
    return y.astype(np.float32)


def _resonator(x, freq, bandwidth, rate):
    r = np.exp(-np.pi * bandwidth / rate)
    theta = 2 * np.pi * freq / rate
    a = [1.0, -2 * r * np.cos(theta), r * r]
    return signal.lfilter([1.0 - r], a, x)


def _syllable(rng, rate):
    """One voiced syllable, sometimes led by a fricative."""
    seconds = rng.uniform(0.12, 0.32)
    n = int(seconds * rate)
    t = np.arange(n) / rate
    f0 = rng.uniform(90, 220) * (1 + 0.1 * np.sin(2 * np.pi * rng.uniform(2, 5) * t))
    phase = np.cumsum(f0 / rate)
    pulses = np.diff(np.floor(phase), prepend=0.0)
    # Two one-pole low-passes give the glottal source its spectral tilt.
    source = signal.lfilter([1.0], [1.0, -0.95], signal.lfilter([1.0], [1.0, -0.7], pulses))
    voiced = np.zeros(n)
    for i, formant in enumerate(VOWELS[rng.integers(len(VOWELS))]):
        if formant < rate / 2 - 200:
            voiced += _resonator(source, formant, 80 + 40 * i, rate) / (1 + i)
    voiced *= np.hanning(n) ** 0.5
    if rng.random() < 0.4:
        m = int(rng.uniform(0.05, 0.12) * rate)
        cutoff = min(3000.0, 0.4 * rate)
        b, a = signal.butter(2, cutoff, "highpass", fs=rate)
        fricative = signal.lfilter(b, a, rng.standard_normal(m)) * np.hanning(m) * 0.3
        voiced = np.concatenate([fricative * np.std(voiced) / (np.std(fricative) + 1e-12), voiced])
    return voiced


def speech_like(rate, seconds, seed=0, level_db=-23.0):
    """Syllables in phrases with pauses between them, at about `level_db` dBFS RMS while active."""
    rng = np.random.default_rng(seed)
    total = int(seconds * rate)
    parts, length = [], 0
    while length < total:
        for _ in range(rng.integers(3, 8)):
            parts.append(_syllable(rng, rate))
            parts.append(np.zeros(int(rng.uniform(0.03, 0.12) * rate)))
        parts.append(np.zeros(int(rng.uniform(0.3, 0.9) * rate)))
        length = sum(len(p) for p in parts)
    x = np.concatenate(parts)[:total]
    active = np.abs(x) > 1e-3 * np.max(np.abs(x))
    rms = np.sqrt(np.mean(x[active] ** 2))
    return (x * 10 ** (level_db / 20) / rms).astype(np.float32)


def coloured_noise(rate, seconds, exponent, seed=0):
    """Gaussian noise with a 1/f^exponent power spectrum (0 white, 1 pink, 2 brown)."""
    rng = np.random.default_rng(seed)
    n = int(seconds * rate)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    freqs = np.fft.rfftfreq(n, 1 / rate)
    freqs[0] = freqs[1]
    x = np.fft.irfft(spectrum / freqs ** (exponent / 2), n)
    return (x / np.std(x) * 0.1).astype(np.float32)


def hum(rate, seconds, mains=50.0, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    x = sum(np.sin(2 * np.pi * mains * k * t + rng.uniform(0, 2 * np.pi)) / k
            for k in range(1, 12) if mains * k < rate / 2)
    return (x / np.std(x) * 0.1).astype(np.float32)


def mix_at_snr(speech, noise, snr_db):
    """Scales the noise so that speech over noise power is `snr_db` over the whole file."""
    gain = np.sqrt(np.mean(speech ** 2) / (np.mean(noise ** 2) * 10 ** (snr_db / 10)))
    return (speech + gain * noise).astype(np.float32)
