#!/usr/bin/env bash
# Builds the library and enhances a WAV file through its exported functions, as a host
# application would (tools/example_host/enhance.py).
#
#   bash scripts/run.sh [INPUT.wav [OUTPUT.wav]] [--model CorvelS|CorvelL|PellinL]
#       Without an input, makes a noisy speech sample (espeak-ng and sox) and enhances that.
#   bash scripts/run.sh --bench [benchmark options]
#       Builds and runs the benchmarks instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake ninja-build g++ libgtest-dev libbenchmark-dev libeigen3-dev \
  libkissfft-dev python3 espeak-ng sox
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELORA_BENCH=ON
cmake --build build/release -j "$(nproc)"

if [ "${1:-}" = "--bench" ]; then
  shift
  for b in build/release/bench/*/*_bench; do
    [ -x "$b" ] && "$b" "$@"
  done
  exit 0
fi

positional=()
options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --model) options+=("$1" "${2:?--model needs a value}"); shift 2 ;;
    *) positional+=("$1"); shift ;;
  esac
done

sample_dir=build/sample
input=${positional[0]:-}
output=${positional[1]:-$sample_dir/enhanced.wav}
mkdir -p "$sample_dir" "$(dirname "$output")"
if [ -z "$input" ]; then
  # Speech at 22.05 kHz from the synthesiser, resampled to 48 kHz with half a second of silence
  # on either side, mixed with white noise at -40 dBFS, the same in both channels.
  espeak-ng -w "$sample_dir/speech.wav" \
    "The quick brown fox jumps over the lazy dog. Speech enhancement keeps the voice and removes the noise."
  sox "$sample_dir/speech.wav" -r 48000 "$sample_dir/clean.wav" pad 0.5 0.5
  sox -n -r 48000 -c 1 -b 16 "$sample_dir/noise.wav" \
    synth "$(soxi -D "$sample_dir/clean.wav")" whitenoise vol 0.01
  sox -D -m "$sample_dir/clean.wav" "$sample_dir/noise.wav" -c 2 "$sample_dir/noisy.wav"
  input=$sample_dir/noisy.wav
fi
/usr/bin/python3 tools/example_host/enhance.py "$input" "$output" "${options[@]}"
