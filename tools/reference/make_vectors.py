#!/usr/bin/python3
"""Regenerates the reference vectors under tests/data/reference/ (needs python3-torch).

    /usr/bin/python3 tools/reference/make_vectors.py [--stats] [--check] [case ...]

A case is a layout with the deterministic test weights, or corvel-s-48khz-trained: the weights of
models/corvel-s-48khz.f32 (what the library ships) on frames of the noisy-speech fixture.
"""

import argparse
import filecmp
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from velora_reference.config import CORVEL_S, LAYOUTS  # noqa: E402
from velora_reference.vectors import generate, generate_trained  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
# Shipped weights: (layout, weight file, fixture recording, first frame). Frame 16 starts in the
# noise before the first syllable and runs into it.
TRAINED = {
    "corvel-s-48khz-trained": (CORVEL_S, "models/corvel-s-48khz.f32", "tests/data/noisy_speech/noisy.wav", 16),
}
CASES = [*LAYOUTS, *TRAINED]
DEFAULT_CASES = ("fixture", "corvel-s-48khz", "corvel-s-48khz-trained")


def generate_case(name, directory, stats):
    if name in TRAINED:
        layout, weights, fixture, first = TRAINED[name]
        return generate_trained(name, layout, REPO / weights, weights, REPO / fixture, first, directory, stats)
    return generate(LAYOUTS[name], directory, stats)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("cases", nargs="*", help=f"any of {', '.join(CASES)} (default: {' '.join(DEFAULT_CASES)})")
    parser.add_argument("--stats", action="store_true", help="print per-layer activation statistics")
    parser.add_argument("--dry-run", action="store_true", help="compute and report, write nothing")
    parser.add_argument("--check", action="store_true", help="fail unless the stored vectors regenerate byte for byte")
    parser.add_argument("--out", default=REPO / "tests" / "data" / "reference", type=Path)
    args = parser.parse_args()
    unknown = set(args.cases) - set(CASES)
    if unknown:
        parser.error(f"unknown case {', '.join(sorted(unknown))}")
    stale = []
    for name in args.cases or DEFAULT_CASES:
        if args.check:
            with tempfile.TemporaryDirectory() as scratch:
                # Named like the stored case: the manifest names its folder.
                print(generate_case(name, Path(scratch) / name, args.stats))
                files = sorted(p.name for p in (Path(scratch) / name).iterdir())
                _, mismatch, errors = filecmp.cmpfiles(Path(scratch) / name, args.out / name, files, shallow=False)
                stale += [f"{name}/{f}" for f in mismatch + errors]
        else:
            print(generate_case(name, None if args.dry_run else args.out / name, args.stats))
    if stale:
        sys.exit(f"stored vectors differ: {', '.join(stale)}")


if __name__ == "__main__":
    main()
