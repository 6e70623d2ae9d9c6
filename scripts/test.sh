#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test suite:
# release build, then a debug build under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the 64-bit Windows build (mingw-w64) with its tests run under wine, then a minute
# of fuzzing for each parser of outside bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/deps.sh cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev \
  libeigen3-dev libkissfft-dev googletest g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 \
  python3

stage() { echo; echo "=== $* (at ${SECONDS} s) ==="; }

stage "release build and tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELORA_BENCH=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --no-tests=error --output-on-failure -j "$jobs"

stage "debug build and tests under address and undefined-behaviour sanitizers"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELORA_SANITIZE=ON
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --no-tests=error --output-on-failure -j "$jobs"

stage "windows build and tests under wine"
cmake -S . -B build/windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
cmake --build build/windows -j "$jobs"
ctest --test-dir build/windows --no-tests=error --output-on-failure -j "$jobs" --timeout 900 \
  -E dll_tables
# Verbose, so that the log shows the DLL's import and export tables.
ctest --test-dir build/windows --no-tests=error --output-on-failure -V -R dll_tables

stage "short fuzzing runs of the model container parser and the exported argument lifters"
bash scripts/fuzz.sh 60
bash scripts/fuzz_ffi.sh 60

echo
echo "all test stages passed (${SECONDS} s)"
