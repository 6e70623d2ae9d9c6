#!/usr/bin/python3
"""Rebuilds the noisy-speech fixture in this folder: clean.wav and noisy.wav, 3 s of 48 kHz mono
16-bit PCM, the same speech in both, pink noise added at 5 dB SNR in noisy.wav.

    /usr/bin/python3 tests/data/noisy_speech/generate.py

Needs Debian's klettres-data (the speech), sox (decoding and resampling) and python3-numpy.
"""

import os
import subprocess
import wave

import numpy as np

# Setswana syllables read by one speaker; the files that are not clipped.
SOURCE = "/usr/share/klettres/tn/syllab"
SYLLABLES = ("ro", "ka", "na", "te", "sa")
RATE = 48000
SECONDS = 3.0
LEAD_SECONDS = 0.2  # silence before the first syllable
GAP_SECONDS = 0.12
SPEECH_DBFS = -28.0  # RMS over the whole clip
SNR_DB = 5.0  # speech over noise, RMS over the whole clip
SEED = 20261216
HERE = os.path.dirname(os.path.abspath(__file__))


def decode(path):
    raw = subprocess.run(["sox", path, "-t", "f32", "-c", "1", "-", "rate", "-v", str(RATE)],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype="<f4").astype(np.float64)


def trim(x, hop=RATE // 100, range_db=40.0):
    """From the first to the last 10 ms hop within range_db of the loudest."""
    levels = 10 * np.log10(np.mean(x[:len(x) // hop * hop].reshape(-1, hop) ** 2, axis=1) + 1e-20)
    active = np.nonzero(levels > levels.max() - range_db)[0]
    return x[active[0] * hop:(active[-1] + 1) * hop]


def pink(n, rng):
    """Gaussian noise with power falling 3 dB per octave above 20 Hz."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / RATE)
    spectrum /= np.sqrt(np.maximum(f, 20.0))
    return np.fft.irfft(spectrum, n)


def rms(x):
    return np.sqrt(np.mean(x ** 2))


def write(name, samples):
    with wave.open(os.path.join(HERE, name), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.astype("<i2").tobytes())


def main():
    n = int(SECONDS * RATE)
    speech = np.zeros(n)
    pos = int(LEAD_SECONDS * RATE)
    for syllable in SYLLABLES:
        x = trim(decode(os.path.join(SOURCE, syllable + ".ogg")))
        if pos + len(x) > n:
            raise SystemExit(f"the syllables do not fit in {SECONDS} s")
        speech[pos:pos + len(x)] = x
        pos += len(x) + int(GAP_SECONDS * RATE)
    speech *= 10 ** (SPEECH_DBFS / 20) / rms(speech)
    noise = pink(n, np.random.default_rng(SEED))
    noise *= rms(speech) / rms(noise) * 10 ** (-SNR_DB / 20)
    clean = np.round(speech * 32768)
    noisy = np.round((speech + noise) * 32768)
    if max(np.abs(clean).max(), np.abs(noisy).max()) > 32767:
        raise SystemExit("the mixture clips")
    write("clean.wav", clean)
    write("noisy.wav", noisy)
    print(f"clean.wav, noisy.wav: {n} samples, speech {SPEECH_DBFS} dBFS, SNR {SNR_DB} dB, "
          f"speech ends at {(pos - int(GAP_SECONDS * RATE)) / RATE:.2f} s")


if __name__ == "__main__":
    main()
