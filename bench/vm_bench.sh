#!/usr/bin/env bash
# Times `tuvo run` on the interpreter benchmarks against Lua 5.4 running the same algorithm,
# and prints each ratio (ours / Lua). Each program runs five times; the best time counts.
# Usage: bench/vm_bench.sh [path/to/tuvo]   (default: build/bin/tuvo)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TUVO="${1:-$ROOT/build/bin/tuvo}"
LUA="${LUA:-lua5.4}"
RUNS="${RUNS:-5}"

if [ ! -x "$TUVO" ]; then
  echo "vm_bench: no tuvo executable at $TUVO" >&2
  exit 2
fi
if ! command -v "$LUA" >/dev/null; then
  echo "vm_bench: $LUA is not installed" >&2
  exit 2
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/tuvo-vm-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# Best wall-clock time of RUNS runs of a command, in seconds; the output must match $expect.
best_time() {
  local expect="$1"
  shift
  local best=""
  for _ in $(seq "$RUNS"); do
    local start end out
    start=$(date +%s%N)
    out="$("$@")"
    end=$(date +%s%N)
    if [ "$out" != "$expect" ]; then
      echo "vm_bench: unexpected output from $*: $out" >&2
      exit 1
    fi
    local t=$((end - start))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

# name, expected output, extra run options
PROGRAMS=(
  "count_loop|100000000|--instruction-limit 1000000000"
  "fib|832040|"
  "array_sum|32640|--instruction-limit 1000000000"
)

printf "%-12s %10s %10s %8s\n" "program" "tuvo (s)" "lua (s)" "ratio"
for entry in "${PROGRAMS[@]}"; do
  IFS='|' read -r name expect options <<<"$entry"
  "$TUVO" asm "$ROOT/bench/$name.tusm" -o "$WORK/$name.tubc"
  # shellcheck disable=SC2086
  ours=$(best_time "$expect" "$TUVO" run "$WORK/$name.tubc" $options)
  theirs=$(best_time "$expect" "$LUA" "$ROOT/bench/$name.lua")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
  printf "%-12s %10s %10s %8s\n" "$name" "$ours" "$theirs" "$ratio"
done
