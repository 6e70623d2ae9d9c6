#!/usr/bin/env bash
# Checks the tables of a Windows DLL:
# - every imported DLL is a system DLL (the C++ runtime, libgcc and winpthreads must be
#   linked in statically, or the host would need DLLs we do not ship);
# - if an expected-exports file is given and exists, the exported names are exactly the
#   names it lists (one per line; blank lines and lines starting with # are ignored).
# Usage: check-dll-tables.sh OBJDUMP DLL [EXPECTED_EXPORTS]
set -euo pipefail
objdump=$1
dll=$2
expected=${3:-}

dump=$("$objdump" -p "$dll")
status=0

imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | sort -u)
echo "imports of $(basename "$dll"):"
sed 's/^/  /' <<<"$imports"
while read -r name; do
  [ -n "$name" ] || continue
  case "${name,,}" in
    kernel32.dll | msvcrt.dll | ntdll.dll | advapi32.dll | user32.dll | bcrypt.dll | ws2_32.dll | \
      api-ms-win-*.dll) ;;
    *)
      echo "error: imports $name, which is not a Windows system DLL" >&2
      status=1
      ;;
  esac
done <<<"$imports"

if [ -n "$expected" ] && [ -e "$expected" ]; then
  # Export names follow the "[Ordinal/Name Pointer] Table" header as "[  n] name".
  actual=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' \
    <<<"$dump" | sort -u)
  wanted=$(grep -v '^[[:space:]]*\(#\|$\)' "$expected" | sed 's/[[:space:]]*$//' | sort -u || true)
  missing=$(comm -13 <(echo "$actual") <(echo "$wanted") | sed '/^$/d')
  extra=$(comm -23 <(echo "$actual") <(echo "$wanted") | sed '/^$/d')
  echo "exports: $(sed '/^$/d' <<<"$actual" | wc -l), expected: $(sed '/^$/d' <<<"$wanted" | wc -l)"
  if [ -n "$missing" ]; then
    echo "error: expected exports missing from the DLL:" >&2
    sed 's/^/  /' <<<"$missing" >&2
    status=1
  fi
  if [ -n "$extra" ]; then
    echo "error: the DLL exports names that are not expected:" >&2
    sed 's/^/  /' <<<"$extra" >&2
    status=1
  fi
fi

exit $status
