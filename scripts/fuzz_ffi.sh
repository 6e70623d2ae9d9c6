#!/usr/bin/env bash
# Builds the libFuzzer target of the shared library's argument lifters (settings, frame,
# channels) with clang under AddressSanitizer and UndefinedBehaviorSanitizer, and runs it for
# the given number of seconds on a corpus kept in build/fuzz-ffi/corpus, seeded on first use
# with one valid argument of each kind.
# Usage: fuzz_ffi.sh [SECONDS]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

bash scripts/deps.sh cmake ninja-build clang-14 libclang-rt-14-dev libgtest-dev libeigen3-dev \
  libkissfft-dev

# The target sits with the tests, so the tests are configured.
build=build/fuzz-ffi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DVELORA_FUZZ=ON -DVELORA_SANITIZE=ON -DVELORA_TESTS=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
cmake --build "$build" --target ffi_lifters_fuzzer -j 4

# An input is a selector byte (low two bits: 0 settings, 1 process, 2 process_with_vad,
# 3 process_planar; the frame goes to a model chosen by selector / 4 mod 3: 0 PellinL,
# 1 CorvelS, 2 CorvelL) and the argument's bytes; the fuzzer redirects audio pointers whose low bits are 2 or 3 to
# its own buffer.
corpus=$build/corpus
mkdir -p "$corpus"
seed() { [ -e "$corpus/seed-$1" ] || printf "$2" >"$corpus/seed-$1"; }
seed settings '\x00\x00\x00\xbb\x80\x00\x02\x00\x00\x01\xe0\x00\x00\x00\x02\x01\x3f\x80\x00\x00\x00\x00'
seed frame '\x01\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x03\xc0'
seed frame-corvel-s '\x05\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x03\xc0'
seed frame-corvel-l '\x09\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x03\xc0'
seed frame-vad '\x02\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x03\xc0'
seed channels '\x03\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x01\xe0\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x01\xe0'

# Settings may ask for enhancers of up to 512 MiB of buffers, which the library accepts: the
# memory limit leaves room for one of them beside the sanitizers' own use, and a single
# allocation above 1 GiB is still reported. Filling the rings of tens of thousands of channels
# takes seconds under the coverage instrumentation (a fraction of a second in a release
# build), hence the generous time limit per input.
ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=64 UBSAN_OPTIONS=print_stacktrace=1 \
  "$build/tests/plugins_velora_ffi/ffi_lifters_fuzzer" "$corpus" \
  -max_total_time="$seconds" -max_len=4096 -timeout=60 -rss_limit_mb=4096 -malloc_limit_mb=1024 \
  -print_final_stats=1 -artifact_prefix="$build/"
