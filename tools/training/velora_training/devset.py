"""The dev mixtures: dev-split speech and noise only, fixed seed, 48 kHz mono float WAV files.

manifest.tsv columns: id, kind (mix | clean | noise), family, snr_db, clean, noisy (paths relative
to the folder; a noise item's clean file is silence).
"""

import os

import numpy as np
import soundfile

from .mixing import SR, Corpus, mix, noise, rms

FAMILIES = ("white", "pink", "brown", "hum", "babble", "ambience")
SNRS = (-5, 0, 5, 10, 20)
ITEMS_PER_CELL = 4
SECONDS = 4


def write(folder, corpus_root=None):
    from .sources import CACHE
    corpus_root = corpus_root or os.path.join(CACHE, "corpus")
    speech = Corpus(corpus_root, "speech", "dev")
    recorded = Corpus(corpus_root, "noise", "dev")
    os.makedirs(os.path.join(folder, "audio"), exist_ok=True)
    rng = np.random.default_rng(20261216)
    length = SECONDS * SR
    rows = []

    def save(name, x):
        rel = os.path.join("audio", name + ".wav")
        soundfile.write(os.path.join(folder, rel), x, SR, subtype="FLOAT")
        return rel

    for family in FAMILIES:
        for snr in SNRS:
            for k in range(ITEMS_PER_CELL):
                s, _ = speech.utterance(rng, length, full_band_share=0.3)
                n, _ = noise(rng, family, length, speech, recorded)
                clean, noisy = mix(s, n, snr, rng.uniform(-32, -18))
                ident = f"{family}_{snr}_{k}"
                rows.append((ident, "mix", family, str(snr), save(ident + "_clean", clean), save(ident + "_noisy", noisy)))
    for k in range(16):
        s, bw = speech.utterance(rng, length, full_band_share=0.5)
        clean, _ = mix(s, np.zeros_like(s), 0, rng.uniform(-32, -18))
        ident = f"clean_{k}_{'full' if bw >= 400 else 'band'}"
        rel = save(ident, clean)
        rows.append((ident, "clean", "fullband" if bw >= 400 else "bandlimited", "", rel, rel))
    silence = save("silence", np.zeros(length, dtype=np.float32))
    for family in FAMILIES:
        for k in range(3):
            n, _ = noise(rng, family, length, speech, recorded)
            n = n / rms(n) * 10 ** (rng.uniform(-40, -20) / 20)
            ident = f"noise_{family}_{k}"
            rows.append((ident, "noise", family, "", silence, save(ident, n.astype(np.float32))))
    with open(os.path.join(folder, "manifest.tsv"), "w") as f:
        f.write("id\tkind\tfamily\tsnr_db\tclean\tnoisy\n")
        for r in rows:
            f.write("\t".join(r) + "\n")
    print(f"dev set: {len(rows)} items in {folder}", flush=True)
