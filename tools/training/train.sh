#!/usr/bin/env bash
# Runs train.py with jemalloc holding on to freed pages: on virtual machines where a fresh page
# costs a fault into the hypervisor, torch's per-step allocations otherwise take ten times longer.
set -euo pipefail
jemalloc=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
if [ -e "$jemalloc" ]; then
  export LD_PRELOAD="$jemalloc" MALLOC_CONF="dirty_decay_ms:-1,muzzy_decay_ms:-1"
fi
exec /usr/bin/python3 "$(dirname "$0")/train.py" "$@"
