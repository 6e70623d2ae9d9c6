#!/usr/bin/python3
"""Regenerates the reference vectors under tests/data/reference/ (needs python3-torch).

    /usr/bin/python3 tools/reference/make_vectors.py [--stats] [--check] [layout ...]
"""

import argparse
import filecmp
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from velora_reference.config import LAYOUTS  # noqa: E402
from velora_reference.vectors import generate  # noqa: E402

DEFAULT_CASES = ("fixture", "corvel-s-48khz")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("layouts", nargs="*", help=f"any of {', '.join(LAYOUTS)} (default: {' '.join(DEFAULT_CASES)})")
    parser.add_argument("--stats", action="store_true", help="print per-layer activation statistics")
    parser.add_argument("--dry-run", action="store_true", help="compute and report, write nothing")
    parser.add_argument("--check", action="store_true", help="fail unless the stored vectors regenerate byte for byte")
    parser.add_argument("--out", default=Path(__file__).resolve().parents[2] / "tests" / "data" / "reference",
                        type=Path)
    args = parser.parse_args()
    unknown = set(args.layouts) - set(LAYOUTS)
    if unknown:
        parser.error(f"unknown layout {', '.join(sorted(unknown))}")
    stale = []
    for name in args.layouts or DEFAULT_CASES:
        if args.check:
            with tempfile.TemporaryDirectory() as scratch:
                print(generate(LAYOUTS[name], Path(scratch), args.stats))
                files = sorted(p.name for p in Path(scratch).iterdir())
                _, mismatch, errors = filecmp.cmpfiles(scratch, args.out / name, files, shallow=False)
                stale += [f"{name}/{f}" for f in mismatch + errors]
        else:
            print(generate(LAYOUTS[name], None if args.dry_run else args.out / name, args.stats))
    if stale:
        sys.exit(f"stored vectors differ: {', '.join(stale)}")


if __name__ == "__main__":
    main()
