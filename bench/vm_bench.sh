#!/usr/bin/env bash
# Times `tuvo run` on the interpreter benchmarks against Lua 5.4 running the same algorithm.
# The workloads run in rounds: each round runs every workload once on both sides, the order
# of the two sides alternating from round to round, and takes the ratio (ours / Lua) within
# the round, so a machine that is busy for a while slows both sides of a ratio alike. The
# table prints the median of the rounds' ratios beside each target.
# Usage: bench/vm_bench.sh [path/to/tuvo]   (default: build/bin/tuvo); ROUNDS (default 5).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TUVO="${1:-$ROOT/build/bin/tuvo}"
LUA="${LUA:-lua5.4}"
ROUNDS="${ROUNDS:-5}"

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
LIMITS="--instruction-limit 1000000000 --memory-limit-mib 4096"

# name | tuvo program | its expected output | Lua program and arguments | target ratio
# A program name ending in @A=B is the program with its `LOAD_CONST Rn A` lines loading B
# instead (fib(32), the map with 1,000 keys).
WORKLOADS=(
  "count_loop|count_loop|100000000|count_loop.lua|1.0"
  "fib(30)|fib|832040|fib.lua 30|1.0"
  "fib(32)|fib@30=32|2178309|fib.lua 32|1.0"
  "array_sum|array_sum|32640|array_sum.lua|1.5"
  "array_fill|array_fill|1245000000|array_fill.lua|1.5"
  "matrix|matrix|81378906250|matrix.lua|1.5"
  "maps_16k|maps|127992000|maps.lua 16000|2.0"
  "maps_1k|maps@16000=1000|499500|maps.lua 1000|-"
)

# Assembles each program once (the @N forms from their substituted text).
for entry in "${WORKLOADS[@]}"; do
  IFS='|' read -r name program _ _ _ <<<"$entry"
  base="${program%@*}"
  src="$ROOT/bench/$base.tusm"
  if [ "$program" != "$base" ]; then
    change="${program#*@}"
    sed -E "s/^(LOAD_CONST R[0-9]+) ${change%=*}$/\1 ${change#*=}/" "$src" >"$WORK/$program.tusm"
    src="$WORK/$program.tusm"
  fi
  "$TUVO" asm "$src" -o "$WORK/$program.tubc"
done
printf 'HALT\n' >"$WORK/halt.tusm"
"$TUVO" asm "$WORK/halt.tusm" -o "$WORK/halt.tubc"

# Runs a command once and prints its wall-clock nanoseconds; its output must match $1.
time_once() {
  local expect="$1"
  shift
  local start end out
  start=$(date +%s%N)
  out="$("$@")"
  end=$(date +%s%N)
  if [ "$out" != "$expect" ]; then
    echo "vm_bench: unexpected output from $*: $out" >&2
    exit 1
  fi
  echo $((end - start))
}

# The nanoseconds of 20 start-ups of a command.
time_startups() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq 20); do "$@" >/dev/null; done
  end=$(date +%s%N)
  echo $((end - start))
}

# The peak resident kilobytes of a command (GNU time), or nothing without it.
peak_kb() {
  if [ -x /usr/bin/time ]; then
    /usr/bin/time -f '%M' -o "$WORK/peak" "$@" >/dev/null && cat "$WORK/peak"
  fi
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a / b }'; }

declare -A RATIOS OURS THEIRS
for round in $(seq "$ROUNDS"); do
  for entry in "${WORKLOADS[@]}"; do
    IFS='|' read -r name program expect lua _ <<<"$entry"
    # shellcheck disable=SC2086
    if [ $((round % 2)) -eq 1 ]; then
      ours=$(time_once "$expect" "$TUVO" run "$WORK/$program.tubc" $LIMITS)
      theirs=$(time_once "$expect" "$LUA" "$ROOT/bench/"$lua)
    else
      theirs=$(time_once "$expect" "$LUA" "$ROOT/bench/"$lua)
      ours=$(time_once "$expect" "$TUVO" run "$WORK/$program.tubc" $LIMITS)
    fi
    RATIOS[$name]+="$(ratio "$ours" "$theirs") "
    OURS[$name]+="$ours "
    THEIRS[$name]+="$theirs "
  done
  if [ $((round % 2)) -eq 1 ]; then
    ours=$(time_startups "$TUVO" run "$WORK/halt.tubc")
    theirs=$(time_startups "$LUA" -e '')
  else
    theirs=$(time_startups "$LUA" -e '')
    ours=$(time_startups "$TUVO" run "$WORK/halt.tubc")
  fi
  RATIOS[startup]+="$(ratio "$ours" "$theirs") "
  OURS[startup]+="$((ours / 20)) "
  THEIRS[startup]+="$((theirs / 20)) "
  # shellcheck disable=SC2086
  ours=$(peak_kb "$TUVO" run "$WORK/array_fill.tubc" $LIMITS || true)
  theirs=$(peak_kb "$LUA" "$ROOT/bench/array_fill.lua" || true)
  if [ -n "$ours" ] && [ -n "$theirs" ]; then
    RATIOS[memory]+="$(ratio "$ours" "$theirs") "
    OURS[memory]+="$ours "
    THEIRS[memory]+="$theirs "
  fi
  # Linearity: 16 times the keys in at most 20 times the time.
  o16=$(echo "${OURS[maps_16k]}" | awk '{ print $NF }')
  o1=$(echo "${OURS[maps_1k]}" | awk '{ print $NF }')
  RATIOS[maps_growth]+="$(ratio "$o16" "$o1") "
done

med() { echo "$1" | tr ' ' '\n' | grep -v '^$' | median; }
secs() { awk -v ns="$(med "$1")" 'BEGIN { if (ns == "-") print "-"; else printf "%.3f", ns / 1e9 }'; }
printf "%-22s %10s %10s %8s %8s\n" "workload" "tuvo" "lua" "ratio" "target"
for entry in "${WORKLOADS[@]}"; do
  IFS='|' read -r name _ _ _ target <<<"$entry"
  printf "%-22s %9ss %9ss %8.2f %8s\n" "$name" "$(secs "${OURS[$name]}")" \
    "$(secs "${THEIRS[$name]}")" "$(med "${RATIOS[$name]}")" "$target"
done
printf "%-22s %10s %10s %8.2f %8s\n" "maps 16k / 1k (ours)" "" "" "$(med "${RATIOS[maps_growth]}")" "20"
printf "%-22s %9sms %9sms %8.2f %8s\n" "startup (halt)" \
  "$(awk -v ns="$(med "${OURS[startup]}")" 'BEGIN { printf "%.1f", ns / 1e6 }')" \
  "$(awk -v ns="$(med "${THEIRS[startup]}")" 'BEGIN { printf "%.1f", ns / 1e6 }')" \
  "$(med "${RATIOS[startup]}")" "1.2"
if [ -n "${RATIOS[memory]:-}" ]; then
  printf "%-22s %8sMB %8sMB %8.2f %8s\n" "peak memory array_fill" \
    "$(( $(med "${OURS[memory]}" | cut -d. -f1) / 1024 ))" \
    "$(( $(med "${THEIRS[memory]}" | cut -d. -f1) / 1024 ))" "$(med "${RATIOS[memory]}")" "2.0"
fi
