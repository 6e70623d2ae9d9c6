#!/usr/bin/python3
"""Builds the training cache: speech and noise corpora at 48 kHz and the dev mixtures.

    /usr/bin/python3 tools/training/prepare.py [--jobs N] [--skip-install]

Installs the Debian packages of speech (apt-get), decodes every allowed file with ffmpeg to 48 kHz
mono, trims silence at both ends, measures each clip's bandwidth and stores the corpora as int16
under $VELORA_CACHE/corpus (default ~/.cache/velora). Then writes the dev mixtures
($VELORA_CACHE/dev). Deterministic: a rerun gives the same files.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
from multiprocessing import Pool

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from velora_training import sources  # noqa: E402
from velora_training.sources import CACHE, SAMPLE_RATE  # noqa: E402

CORPUS = os.path.join(CACHE, "corpus")


def decode(path, fmt=None):
    cmd = ["ffmpeg", "-v", "error", "-nostdin"]
    if fmt:
        cmd += ["-f", fmt]
    cmd += ["-i", path, "-ac", "1", "-ar", str(SAMPLE_RATE), "-f", "f32le", "-"]
    raw = subprocess.run(cmd, check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype=np.float32).copy()


def bandwidth_bin(x):
    """Highest 50 Hz bin whose smoothed long-term power lies within 65 dB of the peak."""
    n = 960
    if len(x) < n:
        return 480
    frames = np.lib.stride_tricks.sliding_window_view(x, n)[::480] * np.hanning(n)
    psd = (np.abs(np.fft.rfft(frames, axis=-1)) ** 2).mean(axis=0)
    psd = np.convolve(psd, np.ones(5) / 5, mode="same")
    db = 10 * np.log10(psd + 1e-20)
    above = np.nonzero(db > db.max() - 65)[0]
    return int(above[-1]) if len(above) else 480


def trim(x, floor_db=-50):
    """Cuts leading and trailing 10 ms blocks quieter than floor_db below the peak block."""
    hop = 480
    if len(x) < 2 * hop:
        return x
    blocks = x[: len(x) // hop * hop].reshape(-1, hop)
    level = 10 * np.log10((blocks ** 2).mean(axis=1) + 1e-20)
    loud = np.nonzero(level > level.max() + floor_db)[0]
    if len(loud) == 0:
        return x[:0]
    start, end = max(loud[0] - 5, 0), min(loud[-1] + 6, len(blocks))
    return x[start * hop:end * hop]


def load_speech(item):
    source, key, split, path, fmt = item
    try:
        x = trim(decode(path, fmt))
    except subprocess.CalledProcessError:
        return None
    peak = np.abs(x).max() if len(x) else 0
    if len(x) < 4800 or peak < 1e-4:
        return None
    bw = bandwidth_bin(x)
    if source == "asterisk":
        bw = min(bw, 160)  # 16 kHz prompts: nothing real above 8 kHz
    return source, key, split, path, bw, (x / peak * 0.9).astype(np.float32)


def load_noise(item):
    folder, split, path = item
    try:
        x = decode(path)
    except subprocess.CalledProcessError:
        return None
    if folder not in sources.NOISE_FOLDERS:
        x = trim(x)  # game effects end in silence
    peak = np.abs(x).max() if len(x) else 0
    if len(x) < 9600 or peak < 1e-5:
        return None
    return folder, "", split, path, bandwidth_bin(x), (x / peak * 0.9).astype(np.float32)


def tts_texts():
    """Sentences for text-to-speech from the licence texts every Debian system carries."""
    text = ""
    for name in ("GPL-3", "LGPL-3", "Apache-2.0", "GFDL-1.3", "MPL-2.0", "Artistic"):
        with open(os.path.join("/usr/share/common-licenses", name), errors="ignore") as f:
            text += " " + f.read()
    words = text.replace("\n", " ").split()
    sentences, cur = [], []
    for w in words:
        if not any(c.isalpha() for c in w):
            continue
        cur.append(w)
        if w.endswith((".", "?", "!", ";")) and len(cur) > 5:
            sentences.append(" ".join(cur)[:300])
            cur = []
    return sentences


def render_tts(args):
    index, engine, voice, text, out_dir = args
    wav = os.path.join(out_dir, f"tts_{index:05d}.wav")
    if engine == "espeak":
        speed = 130 + (index * 37) % 70
        pitch = 20 + (index * 13) % 60
        cmd = ["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-w", wav, text]
        subprocess.run(cmd, check=True, capture_output=True)
    elif engine == "flite":
        subprocess.run(["flite", "-voice", voice, "-t", text, "-o", wav], check=True, capture_output=True)
    else:
        subprocess.run(["text2wave", "-eval", "(voice_cmu_us_slt_arctic_hts)", "-o", wav],
                       input=text.encode(), check=True, capture_output=True)
    return index, engine, voice, wav


def tts_items(tmp, jobs):
    texts = tts_texts()
    rng = random.Random(7)
    espeak_voices = ["en", "en-us", "en+m3", "en+f2", "en+f4", "en-us+m7", "de", "fr", "es", "pl", "sv",
                     "en+klatt", "de+f3", "nl", "pt"]
    plan = []
    for i in range(600):
        plan.append((i, "espeak", rng.choice(espeak_voices), rng.choice(texts), tmp))
    for i in range(600, 760):
        plan.append((i, "flite", rng.choice(["kal", "slt", "rms", "awb"]), rng.choice(texts), tmp))
    for i in range(760, 820):
        plan.append((i, "festival", "slt-hts", rng.choice(texts)[:160], tmp))
    with Pool(jobs) as pool:
        done = pool.map(render_tts, plan)
    items = []
    for index, engine, voice, wav in done:
        # Voices split train/dev by the rendered file, like single-speaker sources.
        split = "dev" if sources.stable_hash(f"tts{index}") % sources.DEV_FILE_SHARE == 0 else "train"
        items.append((f"tts_{engine}", voice, split, wav, None))
    return items


def write_corpus(name, results):
    """Concatenates clips into one int16 file per split with a JSON index of offsets."""
    os.makedirs(CORPUS, exist_ok=True)
    for split in ("train", "dev"):
        clips = [r for r in results if r is not None and r[2] == split]
        index, offset = [], 0
        with open(os.path.join(CORPUS, f"{name}_{split}.i16"), "wb") as f:
            for source, key, _, path, bw, x in clips:
                f.write(np.round(x * 32767).astype(np.int16).tobytes())
                index.append({"source": source, "key": key, "path": path, "offset": offset, "length": len(x),
                              "bandwidth_bin": bw})
                offset += len(x)
        with open(os.path.join(CORPUS, f"{name}_{split}.json"), "w") as f:
            json.dump(index, f)
        hours = offset / SAMPLE_RATE / 3600
        print(f"{name} {split}: {len(clips)} clips, {hours:.2f} h", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--skip-install", action="store_true")
    ap.add_argument("--dev-only", action="store_true", help="only rewrite the dev mixtures")
    ap.add_argument("--corpora", default="speech,noise,effects,music", help="which corpora to rebuild")
    args = ap.parse_args()
    corpora = set(args.corpora.split(","))
    if not args.dev_only:
        if not args.skip_install:
            deps = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "deps.sh")
            subprocess.run(["bash", deps, "ffmpeg", "sox", "libjemalloc2", "python3-soundfile", *sources.SPEECH_PACKAGES,
                            *sources.NOISE_PACKAGES], check=True)
        with tempfile.TemporaryDirectory() as tmp, Pool(args.jobs) as pool:
            if "speech" in corpora:
                items = sources.speech_files() + tts_items(tmp, args.jobs)
                write_corpus("speech", pool.map(load_speech, items, chunksize=16))
            if "noise" in corpora:
                write_corpus("noise", pool.map(load_noise, sources.noise_files()))
            for kind in ("effects", "music"):
                if kind in corpora:
                    write_corpus(kind, pool.map(load_noise, sources.package_noise_files(kind), chunksize=8))
        if corpora <= {"effects", "music"}:
            return  # the dev mixtures don't read these
    from velora_training import devset
    devset.write(os.path.join(CACHE, "dev"))


if __name__ == "__main__":
    main()
