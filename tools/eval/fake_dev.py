#!/usr/bin/python3
"""Writes a tiny synthetic dev set in the layout evaluate.py reads, to test the tool without data.

    fake_dev.py OUT_DIR [--seconds 4] [--snrs 0,5]

Speech is a synthetic voiced phrase, noises are white, pink, brown, hum and babble (synthetic
voices); OUT_DIR gets manifest.tsv and 48 kHz float32 WAV files.
"""

import argparse
import os

import numpy as np
import soundfile

import signals

RATE = 48000


def noises(seconds):
    babble = sum(signals.speech_like(RATE, seconds, seed=100 + k) for k in range(6))
    return {"white": signals.coloured_noise(RATE, seconds, 0.0, seed=1),
            "pink": signals.coloured_noise(RATE, seconds, 1.0, seed=2),
            "brown": signals.coloured_noise(RATE, seconds, 2.0, seed=3),
            "hum": signals.hum(RATE, seconds, seed=4),
            "babble": (babble / np.std(babble) * 0.1).astype(np.float32)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out")
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--snrs", default="0,5")
    args = parser.parse_args()
    os.makedirs(os.path.join(args.out, "audio"), exist_ok=True)
    rows = []

    def write(name, x):
        path = os.path.join("audio", name + ".wav")
        soundfile.write(os.path.join(args.out, path), x, RATE, subtype="FLOAT")
        return path

    silence = write("zeros", np.zeros(int(args.seconds * RATE), dtype=np.float32))
    for k in range(2):
        speech = write(f"speech{k}", signals.speech_like(RATE, args.seconds, seed=20 + k))
        rows.append((f"clean{k}", "clean", "speech", "", speech, speech))
    for index, (family, noise) in enumerate(noises(args.seconds).items()):
        rows.append((f"noise_{family}", "noise", family, "", silence, write(family, noise)))
        for snr in (float(s) for s in args.snrs.split(",")):
            speech = signals.speech_like(RATE, args.seconds, seed=40 + index)
            name = f"{family}_{snr:g}dB"
            rows.append((name, "mix", family, f"{snr:g}", write(name + "_clean", speech),
                         write(name, signals.mix_at_snr(speech, noise, snr))))
    with open(os.path.join(args.out, "manifest.tsv"), "w") as f:
        f.write("id\tkind\tfamily\tsnr_db\tclean\tnoisy\n")
        f.writelines("\t".join(row) + "\n" for row in rows)
    print(f"wrote {len(rows)} items to {args.out}")


if __name__ == "__main__":
    main()
