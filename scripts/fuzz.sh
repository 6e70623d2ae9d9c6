#!/usr/bin/env bash
# Builds the model container fuzzer with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for the given number of seconds (default 60),
# starting from small valid containers written by the container writer.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

bash scripts/deps.sh cmake ninja-build clang-14 libclang-rt-14-dev libeigen3-dev libkissfft-dev

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELORA_FUZZ=ON -DVELORA_SANITIZE=ON -DVELORA_TESTS=OFF \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
cmake --build "$build" --target container_fuzzer velx_model_writer -j 4

# Seeds: each container twice, once as is (mode byte 0) and once with its checksums
# recomputed after every mutation (mode byte 1).
corpus=$build/corpus/container
seeds=$build/seeds/container
mkdir -p "$corpus" "$seeds"
for spec in tools/fuzz/seeds/*.desc; do
  name=$(basename "$spec" .desc)
  "$build/tools/velx_model_writer" --spec "$spec" -o "$seeds/$name.velx"
  for mode in 0 1; do
    { printf "\\x0$mode"; cat "$seeds/$name.velx"; } > "$seeds/$name-$mode"
  done
  rm "$seeds/$name.velx"
done

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$build/tools/container_fuzzer" "$corpus" "$seeds" \
  -max_total_time="$seconds" -max_len=32768 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/"
