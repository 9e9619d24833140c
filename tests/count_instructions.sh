#!/usr/bin/env bash
# User-space instructions per export call, write() wrappers included, as
# callgrind counts them inside the call. Usage: count_instructions.sh BUILD_DIR
set -euo pipefail
build=$1
calls=10000
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for export in set_move set_control; do
  valgrind --tool=callgrind --collect-atstart=no --toggle-collect="ptz_$export" \
    --callgrind-out-file="$out" "$build/tests/drive" "$export" "$calls" 2>/dev/null
  total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out")
  echo "ptz_$export: $((total / calls)) instructions per call ($total over $calls calls)"
done
