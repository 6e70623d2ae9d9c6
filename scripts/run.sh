#!/usr/bin/env bash
# Builds the library and runs its benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake ninja-build g++ libgtest-dev libbenchmark-dev libeigen3-dev libkissfft-dev
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELORA_BENCH=ON
cmake --build build/release -j "$(nproc)"
for b in build/release/bench/*/*_bench; do
  [ -x "$b" ] && "$b" "$@"
done
