#!/usr/bin/python3
"""Scores the shipped library through its exports next to peer suppressors on the same files.

    evaluate.py [--model CorvelS] [--library PATH] [--pairs DIR] [--dev DIR]
                [--rates 48000,16000,44100] [--peers speex,webrtc,rnnoise] [--jobs 2]
                [--quick] [--hostile] [--json OUT]

Sets: the clean/noisy pairs (`--pairs`, scored at 16 kHz) and the dev mixtures (`--dev`, a
manifest of 48 kHz files, scored at each of `--rates`). Without --pairs or --dev it scores every
set whose default folder exists (unless --hostile comes without --rates). Prints Markdown tables;
the first 0.5 s of every file is left out of every metric while the systems settle.
"""

import argparse
import concurrent.futures
import csv
import json
import os
import subprocess
import sys

import numpy as np
import soundfile

import hostile
import metrics
import report
import signals
import systems

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DEFAULT_PAIRS = os.path.join(REPO, "..", "shared", "data", "eval", "vbdemand_test_subset_16k")
PAIRS_RATE = 16000
DEFAULT_RATES = "48000,16000,44100"
SKIP_SECONDS = 0.5
ALIGN_CHECK_SECONDS = 0.005  # residual lags searched when checking each output's alignment
QUICK_PAIRS = 8


def default_dev():
    return os.path.join(os.environ.get("VELORA_CACHE") or
                        os.path.join(os.path.expanduser("~"), ".cache", "velora"), "dev")


def load_pairs(folder):
    names = sorted(n for n in os.listdir(os.path.join(folder, "clean")) if n.endswith(".wav"))
    items = [{"id": os.path.splitext(n)[0], "kind": "mix", "family": "pairs", "snr_db": None,
              "clean": os.path.join(folder, "clean", n), "noisy": os.path.join(folder, "noisy", n)}
             for n in names if os.path.exists(os.path.join(folder, "noisy", n))]
    if not items:
        raise OSError(f"{folder}: no clean/NAME.wav with a matching noisy/NAME.wav")
    return items


def load_dev(folder):
    with open(os.path.join(folder, "manifest.tsv"), newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t"))
    items = []
    for row in rows:
        kind = row["kind"].strip()
        if kind not in ("mix", "clean", "noise"):
            raise ValueError(f"{folder}/manifest.tsv: item {row['id']} has unknown kind {kind!r}")
        snr = float((row.get("snr_db") or "").strip() or "nan")
        items.append({"id": row["id"], "kind": kind, "family": row["family"].strip() or "-",
                      "snr_db": snr if np.isfinite(snr) and kind == "mix" else None,
                      "clean": os.path.join(folder, row["clean"]),
                      "noisy": os.path.join(folder, row["noisy"])})
    return items


def quick_subset(items):
    """One item per (kind, family, SNR) cell."""
    seen, subset = set(), []
    for item in items:
        key = (item["kind"], item["family"], item["snr_db"])
        if key not in seen:
            seen.add(key)
            subset.append(item)
    return subset


def read_mono(path):
    x, rate = soundfile.read(path, dtype="float32", always_2d=True)
    return x[:, 0], rate


# Each worker process builds its systems once (libraries, the RNNoise node process).
WORKER = {}


def make_systems(config):
    made = [systems.Noisy(), systems.Velora(config["library"], config["model"])]
    for name in config["peers"]:
        peer = systems.make_peer(name)
        peer.delays = {int(rate): d for rate, d in config["delays"].get(peer.name, {}).items()}
        made.append(peer)
    return made


def init_worker(config):
    WORKER["systems"] = make_systems(config)


def score_item(item, rate):
    """Runs every system on one item at one host rate and scores the outputs."""
    clean, clean_rate = read_mono(item["clean"])
    noisy, noisy_rate = read_mono(item["noisy"])
    if clean_rate != noisy_rate or len(clean) != len(noisy):
        raise ValueError(f"{item['id']}: clean and noisy differ in rate or length")
    clean = signals.resample(clean, clean_rate, rate)
    noisy = signals.resample(noisy, noisy_rate, rate)
    skip = int(SKIP_SECONDS * rate)
    hop = rate // 100
    reference = metrics.speech_frames(clean, hop)
    result = {k: item[k] for k in ("id", "kind", "family", "snr_db")}
    result.update({"rate": rate, "seconds": len(clean) / rate, "systems": {}})
    for system in WORKER["systems"]:
        output, flags = system.run(noisy, rate)
        finite = bool(np.all(np.isfinite(output)))
        output = np.where(np.isfinite(output), output, 0.0)
        o, c, n = output[skip:], clean[skip:], noisy[skip:]
        scores = {"finite": finite, "si_sdr": None, "snr": None, "attenuation": None,
                  "clean_si_sdr": None, "hf_change_db": None}
        if item["kind"] == "mix":
            scores["si_sdr"] = metrics.si_sdr(o, c)
            scores["snr"] = metrics.snr(o, c)
        elif item["kind"] == "noise":
            scores["attenuation"] = metrics.attenuation(o, n)
        elif system.name != "noisy":
            scores["clean_si_sdr"] = metrics.si_sdr(o, n)
            scores["hf_change_db"] = metrics.band_change(o, n, rate)
        if system.name != "noisy" and item["kind"] != "noise":
            scores["lag"] = metrics.best_lag(o, n, int(ALIGN_CHECK_SECONDS * rate))
        if flags is not None:
            m = min(len(flags), len(reference))
            speech, said = reference[skip // hop:m], flags[skip // hop:m]
            scores["vad"] = {"speech": int(speech.sum()), "tp": int((speech & said).sum()),
                             "absent": int((~speech).sum()), "fp": int((~speech & said).sum())}
        result["systems"][system.name] = scores
    return result


def measure_delays(made, rates):
    """Each peer's delay at every rate it runs at, measured once here and handed to workers;
    Velora's measured delay is compared with the known one as a check of the method."""
    delays, notes = {}, []
    for system in made:
        if isinstance(system, systems.Peer):
            delays[system.name] = {native: systems.measure_delay(system, native)
                                   for native in sorted({system.native_rate(r) for r in rates})}
        elif isinstance(system, systems.Velora):
            for rate in rates:
                measured = systems.measure_delay(system, rate)
                if measured != system.delay(rate):
                    notes.append(f"note: Velora's output best matches its input {measured} "
                                 f"samples late at {rate} Hz; its known delay, "
                                 f"{system.delay(rate)}, is what is removed.")
    return delays, notes


def run_set(items, rates, config, jobs, label):
    tasks = [(item, rate) for rate in rates for item in items]
    results = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=jobs, initializer=init_worker,
                                                initargs=(config,)) as pool:
        futures = [pool.submit(score_item, item, rate) for item, rate in tasks]
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            results.append(future.result())
            if done % max(1, len(tasks) // 10) == 0 or done == len(tasks):
                print(f"{label}: {done}/{len(tasks)}", file=sys.stderr, flush=True)
    return {rate: [r for r in results if r["rate"] == rate] for rate in rates}


def header(model, made, delays):
    lines = [f"## Velora ({model}) next to {', '.join(s.name for s in made[2:]) or 'no peers'}",
             "", f"Metrics leave out the first {SKIP_SECONDS} s of every file. What ran, and the "
             "delay removed from its output (samples at the rate it runs at):", ""]
    for system in made[1:]:
        if isinstance(system, systems.Velora):
            delay = "3 hops (known)"
        else:
            delay = ", ".join(f"{d} at {rate} Hz" for rate, d in
                              delays.get(system.name, {}).items()) + " (measured)"
        lines.append(f"- {system.name}: {system.description}; delay {delay}")
    return lines + [""]


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--model", choices=sorted(systems.host.MODELS), default="CorvelS")
    parser.add_argument("--library", default=os.environ.get("VELORA_LIBRARY",
                                                            systems.host.default_library()))
    parser.add_argument("--pairs", help=f"clean/ and noisy/ WAV pairs (default {DEFAULT_PAIRS})")
    parser.add_argument("--dev", help=f"dev set with manifest.tsv (default {default_dev()})")
    parser.add_argument("--rates", help=f"host rates for the dev set, comma-separated "
                                        f"(default {DEFAULT_RATES})")
    parser.add_argument("--peers", default="speex,webrtc,rnnoise",
                        help="from speex, webrtc (very high suppression), webrtc-high, rnnoise; "
                             "empty for none")
    parser.add_argument("--jobs", type=int, default=2, help="worker processes")
    parser.add_argument("--quick", action="store_true",
                        help=f"first {QUICK_PAIRS} pairs, one dev item per kind, family and SNR")
    parser.add_argument("--hostile", action="store_true",
                        help="also run the hostile-audio check through the library at 48 kHz")
    parser.add_argument("--json", help="write every number to this file")
    args = parser.parse_args()
    # --hostile alone runs only the hostile check; with --rates it runs beside the default sets
    hostile_only = args.hostile and args.rates is None
    args.rates = [int(r) for r in (args.rates or DEFAULT_RATES).split(",") if r.strip()]
    args.peers = [p.strip() for p in args.peers.split(",") if p.strip()]
    if args.pairs is None and args.dev is None and not hostile_only:
        args.pairs = DEFAULT_PAIRS if os.path.isdir(DEFAULT_PAIRS) else None
        args.dev = default_dev() if os.path.exists(os.path.join(default_dev(), "manifest.tsv")) \
            else None
        if args.pairs is None and args.dev is None:
            parser.error("no set found at the default places: give --pairs or --dev")
    return args


def main():
    args = parse_args()
    config = {"library": args.library, "model": args.model, "peers": args.peers}
    pairs = load_pairs(args.pairs) if args.pairs else []
    dev = load_dev(args.dev) if args.dev else []
    if args.quick:
        pairs, dev = pairs[:QUICK_PAIRS], quick_subset(dev)
    rates = sorted(set(([PAIRS_RATE] if pairs else []) + (args.rates if dev else [])))
    out = {"model": args.model, "library": os.path.abspath(args.library),
           "skip_seconds": SKIP_SECONDS, "quick": args.quick}
    lines, notes, names = [], [], []
    if rates:
        made = make_systems({**config, "delays": {}})
        names = [s.name for s in made]
        config["delays"], notes = measure_delays(made, rates)
        for system in made:
            system.close()  # before the workers fork, so no child holds the RNNoise pipe open
        out["delays"] = config["delays"]
        lines += header(args.model, made, config["delays"])
    summaries = []
    if pairs:
        scored = run_set(pairs, [PAIRS_RATE], config, args.jobs, "pairs")[PAIRS_RATE]
        summary = report.summarise(scored, names)
        summaries.append(summary)
        out["pairs"] = {"folder": os.path.abspath(args.pairs), "rate": PAIRS_RATE,
                        "summary": summary, "items": scored}
        lines += report.pairs_table(PAIRS_RATE, summary, names)
    if dev:
        by_rate = run_set(dev, args.rates, config, args.jobs, "dev")
        out["dev"] = {"folder": os.path.abspath(args.dev), "rates": {}}
        for rate in args.rates:
            summary = report.summarise(by_rate[rate], names)
            summaries.append(summary)
            out["dev"]["rates"][str(rate)] = {"summary": summary, "items": by_rate[rate]}
            lines += report.dev_tables(rate, summary, names)
    if args.hostile:
        speech = None
        if dev and any(i["kind"] == "clean" for i in dev):
            clean, rate = read_mono(next(i for i in dev if i["kind"] == "clean")["clean"])
            speech = signals.resample(clean, rate, hostile.RATE)
        rows = hostile.run(systems.Velora(args.library, args.model), speech)
        out["hostile"] = rows
        lines += hostile.tables(rows)
    lines += notes + report.warnings(summaries, names)
    print("\n".join(lines).rstrip())
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)
    return 0 if all(r["passed"] for r in out.get("hostile", [])) else 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, ValueError, subprocess.CalledProcessError, systems.host.VeloraError) as e:
        print(f"evaluate.py: {e}", file=sys.stderr)
        sys.exit(2)
