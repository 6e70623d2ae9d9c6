#!/usr/bin/python3
"""Averages weight files (.f32, same model) element by element: the mean of the last few
checkpoints of a run is usually a little better than any one of them.

    /usr/bin/python3 tools/training/average.py OUT.f32 IN.f32 [IN.f32 ...]
"""

import sys

import numpy as np


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    arrays = [np.fromfile(p, dtype="<f4").astype(np.float64) for p in sys.argv[2:]]
    if len({a.size for a in arrays}) != 1:
        sys.exit("the weight files differ in size")
    np.mean(arrays, axis=0).astype("<f4").tofile(sys.argv[1])


if __name__ == "__main__":
    main()
