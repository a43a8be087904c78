#!/usr/bin/env bash
# Times source programs compiled by the bundled compiler against the same algorithm written
# by hand in assembly and in Lua 5.4, and the compiler's own speed against python3's
# py_compile on a generated file of the same length.
# The workloads run in rounds: each round runs every workload once on each side, the side
# that goes first moving on from round to round, and takes the ratios within the round; the
# table prints the median ratios beside their targets, with the machine's load.
# Beside the compile times it prints the compiler run's instructions per source line (the
# run's budget grows with the source file) and its peak heap for 5,000 lines, the smallest
# memory limit in MiB the run passes with; for the churn workloads the instructions the run
# counts (--stats) against the hand-written assembly's; and the time and peak resident
# memory (GNU time) of compiling sources of 1,000 to 60,000 small functions, beside the
# target of 64 MiB plus 100 bytes per source byte (60,000 functions pass the 10,000 a
# chunk holds: that compile fails after the compiler run, which is what is measured).
# With BASE naming another tuvo (a build of the main line, its compiler beside it), every
# round also compiles and runs each workload with that one, in the same alternating order,
# and the "/base" columns give the median ratios of this build's times to its.
# Usage: bench/source_bench.sh [path/to/tuvo]   (default: build/bin/tuvo); ROUNDS (default 5);
# BASE (default: none).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TUVO="${1:-$ROOT/build/bin/tuvo}"
LUA="${LUA:-lua5.4}"
ROUNDS="${ROUNDS:-5}"
BASE="${BASE:-}"
# The system's python by default: a version manager's python3 on PATH is a script whose own
# start-up would be timed with py_compile.
if [ -z "${PYTHON:-}" ] && [ -x /usr/bin/python3 ]; then PYTHON=/usr/bin/python3; fi
PY="${PYTHON:-python3}"
COMPILER="$(dirname "$TUVO")/tuvo-compiler.tubc"

if [ ! -x "$TUVO" ]; then
  echo "source_bench: no tuvo executable at $TUVO" >&2
  exit 2
fi
if [ -n "$BASE" ] && [ ! -x "$BASE" ]; then
  echo "source_bench: no tuvo executable at BASE=$BASE" >&2
  exit 2
fi
if ! command -v "$LUA" >/dev/null; then
  echo "source_bench: $LUA is not installed (scripts/install-deps bench)" >&2
  exit 2
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/tuvo-source-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
LIMITS="--instruction-limit 4000000000 --memory-limit-mib 4096"
S="$ROOT/bench/source"

# name | source | hand-written assembly ("-": none) | expected output | Lua program and
# arguments | target against the assembly | target against Lua
WORKLOADS=(
  "count_loop 10^8|count_loop.tuvo|$ROOT/bench/count_loop.tusm|100000000|count_loop.lua|1.3|1.5"
  "fib(32)|fib.tuvo|$WORK/fib32.tusm|2178309|fib.lua 32|1.3|1.5"
  "matrix 250^2|matrix.tuvo|$ROOT/bench/matrix.tusm|81378906250|matrix.lua|1.3|1.5"
  "fill_sum 10^7|fill_sum.tuvo|$S/fill_sum_push.tusm|1245000000|array_fill.lua|1.3|1.5"
  "array churn 10^6|churn.tuvo|$S/churn.tusm|2000000|source/churn.lua|1.3|2.0"
  "map churn 10^6|map_churn.tuvo|$ROOT/bench/map_churn.tusm|500000500000|map_churn.lua|1.2|-"
  "array100 churn 10^6|array_churn.tuvo|$ROOT/bench/array_churn.tusm|500098500000|array_churn.lua|1.2|-"
)
# Workloads whose instructions (--stats) are also compared with the hand-written assembly's.
COUNTED=("map churn 10^6" "array100 churn 10^6")

sed -E 's/^(LOAD_CONST R[0-9]+) 30$/\1 32/' "$ROOT/bench/fib.tusm" >"$WORK/fib32.tusm"
for entry in "${WORKLOADS[@]}"; do
  IFS='|' read -r name source asm _ _ _ _ <<<"$entry"
  stem="${source%.tuvo}"
  "$TUVO" compile "$S/$source" -o "$WORK/$stem.src.tubc"
  if [ -n "$BASE" ]; then "$BASE" compile "$S/$source" -o "$WORK/$stem.base.tubc"; fi
  if [ "$asm" != "-" ]; then "$TUVO" asm "$asm" -o "$WORK/$stem.asm.tubc"; fi
done

# Runs a command once and prints its wall-clock nanoseconds; its output must match $1.
time_once() {
  local expect="$1"
  shift
  local start end out
  start=$(date +%s%N)
  out="$("$@")"
  end=$(date +%s%N)
  if [ "$expect" != "*" ] && [ "$out" != "$expect" ]; then
    echo "source_bench: unexpected output from $*: $out" >&2
    exit 1
  fi
  echo $((end - start))
}

# The nanoseconds of one compile with the tuvo $1, or "fail" when the compiler stops.
compile_once() {
  local start end
  start=$(date +%s%N)
  if ! "$1" compile "$2" -o "$3" >/dev/null 2>&1; then
    echo fail
    return 0
  fi
  end=$(date +%s%N)
  echo $((end - start))
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a / b }'; }
med() { echo "$1" | tr ' ' '\n' | grep -v '^$' | median; }
secs() { awk -v ns="$(med "$1")" 'BEGIN { if (ns == "-") print "-"; else printf "%.3f", ns / 1e9 }'; }

# A source file of N lines and the Python file of the same statements.
make_sources() {
  local n="$1" i
  {
    echo "fn add(a, b) { return a + b; }"
    echo "let total = 0;"
    for ((i = 0; i < n - 3; i++)); do
      if ((i % 3 == 0)); then
        echo "if (total > 1) { total = total + 0; } else { total = total; }"
      else
        echo "total = add(total, $i) * 1 - (2 - 2);"
      fi
    done
    echo "print(total);"
  } >"$WORK/gen$n.tuvo"
  {
    echo "def add(a, b): return a + b"
    echo "total = 0"
    for ((i = 0; i < n - 3; i++)); do
      if ((i % 3 == 0)); then
        echo "if total > 1: total = total + 0"
        echo "else: total = total"
      else
        echo "total = add(total, $i) * 1 - (2 - 2)"
      fi
    done
    echo "print(total)"
  } >"$WORK/gen$n.py"
}
for n in 1000 5000 20000; do make_sources "$n"; done

declare -A R_ASM R_LUA R_BASE OURS ASM THEIRS FAILED
for round in $(seq "$ROUNDS"); do
  for entry in "${WORKLOADS[@]}"; do
    IFS='|' read -r name source asm expect lua _ _ <<<"$entry"
    stem="${source%.tuvo}"
    # The sides in turn, the first one moving on by one each round: a run right after the
    # previous workload's can be slower, and each side takes that place as often.
    sides=(ours)
    [ -n "$BASE" ] && sides+=(base)
    [ "$asm" != "-" ] && sides+=(hand)
    sides+=(theirs)
    n_sides=${#sides[@]}
    for ((k = 0; k < n_sides; k++)); do
      # shellcheck disable=SC2086
      case "${sides[$(((round - 1 + k) % n_sides))]}" in
        ours) ours=$(time_once "$expect" "$TUVO" run "$WORK/$stem.src.tubc" $LIMITS) ;;
        base) base=$(time_once "$expect" "$BASE" run "$WORK/$stem.base.tubc" $LIMITS) ;;
        hand) hand=$(time_once "$expect" "$TUVO" run "$WORK/$stem.asm.tubc" $LIMITS) ;;
        theirs) theirs=$(time_once "$expect" "$LUA" "$ROOT/bench/"$lua) ;;
      esac
    done
    [ -n "$BASE" ] && R_BASE[$name]+="$(ratio "$ours" "$base") "
    OURS[$name]+="$ours "
    THEIRS[$name]+="$theirs "
    R_LUA[$name]+="$(ratio "$ours" "$theirs") "
    if [ "$asm" != "-" ]; then
      ASM[$name]+="$hand "
      R_ASM[$name]+="$(ratio "$ours" "$hand") "
    fi
  done
  for n in 1000 5000 20000; do
    base=fail
    if [ $((round % 2)) -eq 1 ]; then
      ours=$(compile_once "$TUVO" "$WORK/gen$n.tuvo" "$WORK/gen$n.tubc")
      [ -n "$BASE" ] && base=$(compile_once "$BASE" "$WORK/gen$n.tuvo" "$WORK/gen$n.base.tubc")
      theirs=$(time_once "*" "$PY" -m py_compile "$WORK/gen$n.py")
    else
      theirs=$(time_once "*" "$PY" -m py_compile "$WORK/gen$n.py")
      [ -n "$BASE" ] && base=$(compile_once "$BASE" "$WORK/gen$n.tuvo" "$WORK/gen$n.base.tubc")
      ours=$(compile_once "$TUVO" "$WORK/gen$n.tuvo" "$WORK/gen$n.tubc")
    fi
    THEIRS[compile$n]+="$theirs "
    if [ "$ours" = fail ]; then
      FAILED[compile$n]=1
      continue
    fi
    OURS[compile$n]+="$ours "
    R_LUA[compile$n]+="$(ratio "$ours" "$theirs") "
    [ "$base" != fail ] && R_BASE[compile$n]+="$(ratio "$ours" "$base") "
  done
done

printf "load average: %s\n" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-20s %9s %9s %9s %9s %7s %9s %7s %9s\n" "workload" "source" "asm" "lua" "/asm" "target" "/lua" "target" \
  "/base"
for entry in "${WORKLOADS[@]}"; do
  IFS='|' read -r name _ asm _ _ t_asm t_lua <<<"$entry"
  a="-"
  r="-"
  if [ "$asm" != "-" ]; then
    a="$(secs "${ASM[$name]}")s"
    r="$(med "${R_ASM[$name]}")"
  fi
  printf "%-20s %8ss %9s %8ss %9s %7s %9s %7s %9s\n" "$name" "$(secs "${OURS[$name]}")" "$a" \
    "$(secs "${THEIRS[$name]}")" "$r" "$t_asm" "$(med "${R_LUA[$name]}")" "$t_lua" \
    "$(med "${R_BASE[$name]:-}")"
done
# The instructions a run counts (--stats) of the bytecode file $1.
counted() {
  "$TUVO" run "$1" --stats $LIMITS 2>&1 >/dev/null | grep -o '"instructions":[0-9]*' | cut -d: -f2
}
printf "%-20s %12s %12s %9s %7s\n" "instructions" "source" "asm" "/asm" "target"
for entry in "${WORKLOADS[@]}"; do
  IFS='|' read -r name source _ _ _ _ _ <<<"$entry"
  for c in "${COUNTED[@]}"; do
    [ "$c" = "$name" ] || continue
    stem="${source%.tuvo}"
    ours=$(counted "$WORK/$stem.src.tubc")
    hand=$(counted "$WORK/$stem.asm.tubc")
    printf "%-20s %12s %12s %9s %7s\n" "$name" "$ours" "$hand" "$(ratio "$ours" "$hand")" "1.05"
  done
done
# The compiler run's instructions per line, without the default budget ("-" when the
# compiler cannot be run on its own).
per_line() {
  local n="$1" count
  count=$("$TUVO" run "$COMPILER" --stats --instruction-limit 4000000000 --memory-limit-mib 4096 -- \
    "$WORK/gen$n.tuvo" "$WORK/gen$n.tusm" 2>&1 >/dev/null | grep -o '"instructions":[0-9]*' | cut -d: -f2)
  if [ -z "$count" ]; then echo "-"; else awk -v c="$count" -v n="$n" 'BEGIN { printf "%.0f", c / n }'; fi
}
printf "%-20s %9s %9s %9s %9s %11s %9s\n" "compile" "tuvo" "py_compile" "ratio" "target" "instr/line" "/base"
for n in 1000 5000 20000; do
  target="-"
  [ "$n" = 5000 ] && target="1.0"
  if [ -n "${FAILED[compile$n]:-}" ]; then
    printf "%-20s %9s %9ss %9s %9s %11s\n" "$n lines" "fails" "$(secs "${THEIRS[compile$n]}")" "-" "$target" \
      "$(per_line "$n")"
    continue
  fi
  printf "%-20s %8ss %9ss %9s %9s %11s %9s\n" "$n lines" "$(secs "${OURS[compile$n]}")" "$(secs "${THEIRS[compile$n]}")" \
    "$(med "${R_LUA[compile$n]}")" "$target" "$(per_line "$n")" "$(med "${R_BASE[compile$n]:-}")"
done
# The peak heap of the 5,000-line compile: the smallest memory limit (MiB) it passes with.
lo=0
hi=256
while [ $((hi - lo)) -gt 1 ]; do
  mid=$(((lo + hi) / 2))
  if "$TUVO" run "$COMPILER" --memory-limit-mib "$mid" -- "$WORK/gen5000.tuvo" "$WORK/gen5000.tusm" \
    >/dev/null 2>&1; then
    hi=$mid
  else
    lo=$mid
  fi
done
[ "$hi" = 256 ] && ! "$TUVO" run "$COMPILER" --memory-limit-mib 256 -- "$WORK/gen5000.tuvo" \
  "$WORK/gen5000.tusm" >/dev/null 2>&1 && hi=">256"
printf "%-20s %8sMiB %9s %9s %9s\n" "compile 5000 heap" "$hi" "" "" "10"
# Compile time and peak resident memory by the number of functions in the source, each the
# median of the rounds, beside 64 MiB + 100 bytes per source byte.
if [ -x /usr/bin/time ]; then
  # status: ok, fails, or chunk (the compiler run finished; its output passes a chunk's limits).
  printf "%-20s %9s %9s %11s %11s %7s\n" "compile functions" "bytes" "time" "peak RSS" "target" "status"
  for n in 1000 5000 20000 60000; do
    awk -v n="$n" 'BEGIN { for (i = 0; i < n; i++) printf "fn function_number_%d(a) { return a + %d; }\n", i, i;
      print "print(function_number_7(1));" }' >"$WORK/fns$n.tuvo"
    bytes=$(stat -c %s "$WORK/fns$n.tuvo")
    times=""
    peaks=""
    for round in $(seq "$ROUNDS"); do
      start=$(date +%s%N)
      status=ok
      /usr/bin/time -f "%M" -o "$WORK/rss" "$TUVO" compile "$WORK/fns$n.tuvo" -o "$WORK/fns$n.tubc" \
        >/dev/null 2>"$WORK/err" || status=fails
      grep -q "source too large" "$WORK/err" && status="chunk"
      end=$(date +%s%N)
      times+="$((end - start)) "
      peaks+="$(tail -1 "$WORK/rss") "
    done
    printf "%-20s %9s %8ss %8sMiB %8sMiB %7s\n" "$n functions" "$bytes" "$(secs "$times")" \
      "$(awk -v k="$(med "$peaks")" 'BEGIN { printf "%.0f", k / 1024 }')" \
      "$(awk -v b="$bytes" 'BEGIN { printf "%.0f", 64 + b * 100 / 1048576 }')" "$status"
  done
fi
