"""Training examples drawn on the fly: (noisy, clean target, loss bandwidth bin, host rate, sample
where a loud opening event ends (0 when there is none)).

An example is `seconds` of speech from the train split (joined clips of one source), optionally
in a synthetic room and equalised, plus noise of a random family at a random SNR and level, seen
as a random host rate would hand it to the model. Examples are made at 48 kHz and, for a model at
a lower rate, resampled to it.
"""

import numpy as np
import scipy.signal
import torch

from . import mixing
from .mixing import SR, Corpus

NOISE_FAMILIES = {"recorded": 0.28, "effects": 0.08, "music": 0.04, "white": 0.07, "pink": 0.07, "brown": 0.06,
                  "coloured": 0.07, "hum": 0.07, "tonal": 0.04, "babble": 0.12, "two": 0.10}
# Share of utterances played 0.85 to 1.15 times as fast: the corpus has few speakers.
SPEED_SHARE = 0.5
# Host rates the model is run at, with the share of examples seen that way.
HOST_RATES = {48000: 0.42, 44100: 0.10, 16000: 0.20, 8000: 0.05, 32000: 0.05, 22050: 0.05, 24000: 0.03,
              96000: 0.07, 192000: 0.03}


class Examples(torch.utils.data.IterableDataset):
    def __init__(self, corpus_root, seconds, seed, full_band_share=0.3, rate=SR):
        super().__init__()
        self.corpus_root, self.seconds, self.seed = corpus_root, seconds, seed
        self.rate = rate
        self.full_band_share = full_band_share

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        worker = info.id if info else 0
        rng = np.random.default_rng([*np.atleast_1d(self.seed).tolist(), worker])
        speech = Corpus(self.corpus_root, "speech", "train")
        recorded = {name: Corpus(self.corpus_root, name, "train") for name in ("noise", "effects", "music")}
        while True:
            yield self.example(rng, speech, recorded)

    def noise(self, rng, length, speech, recorded):
        """`recorded`: the corpora of recorded noise, game effects and music, by name."""
        fams = list(NOISE_FAMILIES)
        family = rng.choice(fams, p=np.array(list(NOISE_FAMILIES.values())))
        if family in ("effects", "music"):
            x, _ = mixing.noise(rng, "recorded", length, speech, recorded[family])
        elif family == "two":
            source = recorded["effects"] if rng.random() < 0.25 else recorded["noise"]
            a, _ = mixing.noise(rng, "recorded", length, speech, source)
            b, _ = mixing.noise(rng, rng.choice(["white", "pink", "brown", "hum", "babble", "coloured", "tonal"]), length,
                                speech, recorded["noise"])
            x = a + b * np.float32(10 ** (rng.uniform(-15, 5) / 20))
        else:
            x, _ = mixing.noise(rng, family, length, speech, recorded["noise"])
        if rng.random() < 0.5:
            x = mixing.random_eq(rng, x)
        if rng.random() < 0.2:  # loudness that drifts or pulses
            t = np.arange(length) / SR
            env = 1 + rng.uniform(0.3, 0.9) * np.sin(2 * np.pi * rng.uniform(0.1, 4) * t + rng.uniform(0, 6.3))
            x = x * env.astype(np.float32)
        return x

    def example(self, rng, speech, recorded):
        length = int(self.seconds * SR)
        speed = rng.choice([0.85, 0.9, 0.95, 1.05, 1.1, 1.15]) if rng.random() < SPEED_SHARE else 1.0
        s, bw = speech.utterance(rng, length, self.full_band_share, speed)
        if rng.random() < 0.5:
            s = mixing.random_eq(rng, s, 6.0)
        target = s
        if rng.random() < 0.3:
            h, early = mixing.room(rng)
            s, target = mixing.convolve(s, h), mixing.convolve(s, early)
        n = self.noise(rng, length, speech, recorded)
        kind = rng.random()
        level = rng.uniform(-45, -10)
        snr = rng.uniform(-5, 25)
        if kind < 0.05:  # noise alone
            s, target = s * 0, target * 0
            a = 1.0
        else:
            a = 10 ** (level / 20) / max(mixing.active_rms(s), 1e-6)
            if kind < 0.15:  # speech alone: clean input must come back unchanged
                n = n * 0
        clean, inp = np.float32(a) * target, np.float32(a) * s
        noise_gain = 10 ** ((level - snr) / 20) / max(mixing.rms(n), 1e-9)
        noisy = inp + n * np.float32(noise_gain)
        if rng.random() < 0.05:  # digital silence first (muted microphone): recover when it ends
            quiet = int(rng.uniform(0.3, 0.6) * length)
            noisy[:quiet], clean[:quiet] = 0, 0
        peak = np.abs(noisy).max()
        if peak > 0.99:
            noisy, clean = noisy * np.float32(0.99 / peak), clean * np.float32(0.99 / peak)
        settle = 0
        if rng.random() < 0.04:  # a loud event first: back to normal as soon as it ends
            settle = mixing.disturbance(rng, noisy, clean)
        host = int(rng.choice(list(HOST_RATES), p=np.array(list(HOST_RATES.values()))))
        if self.rate != SR:
            noisy, clean = to_rate(noisy, self.rate), to_rate(clean, self.rate)
            noisy = np.clip(noisy, -1, 1)  # a host's samples stay within full scale
            settle = settle * self.rate // SR
        return (torch.from_numpy(noisy.astype(np.float32)), torch.from_numpy(clean.astype(np.float32)),
                torch.tensor(bw), torch.tensor(host), torch.tensor(settle))


def to_rate(x, rate):
    """48 kHz samples resampled to `rate` (a divisor-friendly rate such as 16 or 24 kHz)."""
    g = np.gcd(rate, SR)
    return scipy.signal.resample_poly(x, rate // g, SR // g).astype(np.float32)
