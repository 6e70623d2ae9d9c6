#!/usr/bin/env bash
# Checks that a shared library (ELF) exports exactly the names of an expected-exports file
# (one per line; blank lines and lines starting with # are ignored).
# Usage: check-so-exports.sh LIBRARY EXPECTED_EXPORTS
set -euo pipefail
library=$1
expected=$2

actual=$(nm -D --defined-only "$library" | awk '{print $3}' | LC_ALL=C sort -u)
wanted=$(grep -v '^[[:space:]]*\(#\|$\)' "$expected" | sed 's/[[:space:]]*$//' | LC_ALL=C sort -u)
missing=$(LC_ALL=C comm -13 <(echo "$actual") <(echo "$wanted") | sed '/^$/d')
extra=$(LC_ALL=C comm -23 <(echo "$actual") <(echo "$wanted") | sed '/^$/d')
echo "exports: $(sed '/^$/d' <<<"$actual" | wc -l), expected: $(sed '/^$/d' <<<"$wanted" | wc -l)"
status=0
if [ -n "$missing" ]; then
  echo "error: expected exports missing from the library:" >&2
  sed 's/^/  /' <<<"$missing" >&2
  status=1
fi
if [ -n "$extra" ]; then
  echo "error: the library exports names that are not expected:" >&2
  sed 's/^/  /' <<<"$extra" >&2
  status=1
fi
exit $status
