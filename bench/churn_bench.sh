#!/usr/bin/env bash
# Times making and dropping containers in `tuvo run` against Lua 5.4 running the same loop:
# 10^6 maps of three string keys (written in assembly, and in source, where the keys are
# loaded in the loop), 10^6 arrays of 100 numbers and 10^6 arrays of three numbers (source).
# Each round runs every workload once on both sides, the order of the sides
# alternating from round to round, and takes the ratio (ours / Lua) within the round; the peak
# resident memory of each side (GNU time) is taken in every round as well. The table prints
# the medians beside the targets, with the machine's load. BASELINE names a second tuvo (an
# earlier build) that runs in the same rounds, beside the first; a second table then gives
# both builds' medians and the ratio of the first to it.
# Last, a table of machine instructions per instruction (LOAD_CONST of a string, UNARY,
# BINARY, MOVE), counted by `perf stat` or, where the processor's counter cannot be read, by
# valgrind's callgrind: a loop with eight of the instruction in its body against the same loop
# with none, the difference divided by the instructions run (a string's cost includes its
# drop and its share of the sweeps). Without either tool the table is left out.
# Usage: bench/churn_bench.sh [path/to/tuvo]   (default: build/bin/tuvo); ROUNDS (default 5);
# BASELINE (default: none).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TUVO="${1:-$ROOT/build/bin/tuvo}"
LUA="${LUA:-lua5.4}"
ROUNDS="${ROUNDS:-5}"
BASELINE="${BASELINE:-}"

if [ ! -x "$TUVO" ]; then
  echo "churn_bench: no tuvo executable at $TUVO" >&2
  exit 2
fi
if [ -n "$BASELINE" ] && [ ! -x "$BASELINE" ]; then
  echo "churn_bench: no baseline tuvo executable at $BASELINE" >&2
  exit 2
fi
if ! command -v "$LUA" >/dev/null; then
  echo "churn_bench: $LUA is not installed (scripts/install-deps bench)" >&2
  exit 2
fi
if [ ! -x /usr/bin/time ]; then
  echo "churn_bench: GNU time (/usr/bin/time) is not installed" >&2
  exit 2
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/tuvo-churn-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
# The default memory limit: what a program gets without asking for more.
LIMITS="--instruction-limit 1000000000"

# name | program (bench/NAME.tusm, or bench/NAME.tuvo compiled) | expected output | time
# target | peak memory target ("-": none; the heap's rules fix what a dropped container
# holds until a collection) | Lua program (default bench/NAME.lua)
WORKLOADS=(
  "map churn 10^6|map_churn|500000500000|5.0|-"
  "map churn source|source/map_churn.tuvo|500000500000|6.0|-|map_churn"
  "array churn 10^6|array_churn|500098500000|1.0|-"
  "3-number arrays|source/churn.tuvo|2000000|4.0|-"
)
for entry in "${WORKLOADS[@]}"; do
  IFS='|' read -r _ program _ _ _ _ <<<"$entry"
  mkdir -p "$(dirname "$WORK/$program")"
  case "$program" in
    *.tuvo) "$TUVO" compile "$ROOT/bench/$program" -o "$WORK/$program.tubc" ;;
    *) "$TUVO" asm "$ROOT/bench/$program.tusm" -o "$WORK/$program.tubc" ;;
  esac
done
# The Lua program of a workload entry's fields 2 and 6.
lua_of() {
  if [ -n "$2" ]; then echo "$ROOT/bench/$2.lua"; else echo "$ROOT/bench/${1%.tuvo}.lua"; fi
}

# Runs a command once under GNU time; prints its wall-clock nanoseconds and its peak resident
# KiB. Its output must match $1.
run_once() {
  local expect="$1"
  shift
  local start end out
  start=$(date +%s%N)
  out="$(/usr/bin/time -f '%M' -o "$WORK/peak" "$@")"
  end=$(date +%s%N)
  if [ "$out" != "$expect" ]; then
    echo "churn_bench: unexpected output from $*: $out" >&2
    exit 1
  fi
  echo "$((end - start)) $(cat "$WORK/peak")"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a / b }'; }
med() { echo "$1" | tr ' ' '\n' | grep -v '^$' | median; }

declare -A R_TIME R_MEM OURS THEIRS OURS_KB THEIRS_KB B_TIME B_MEM BASE BASE_KB
for round in $(seq "$ROUNDS"); do
  for entry in "${WORKLOADS[@]}"; do
    IFS='|' read -r name program expect _ _ lua <<<"$entry"
    lua="$(lua_of "$program" "$lua")"
    # shellcheck disable=SC2086
    if [ $((round % 2)) -eq 1 ]; then
      read -r ours ours_kb <<<"$(run_once "$expect" "$TUVO" run "$WORK/$program.tubc" $LIMITS)"
      if [ -n "$BASELINE" ]; then
        read -r base base_kb <<<"$(run_once "$expect" "$BASELINE" run "$WORK/$program.tubc" $LIMITS)"
      fi
      read -r theirs theirs_kb <<<"$(run_once "$expect" "$LUA" "$lua")"
    else
      read -r theirs theirs_kb <<<"$(run_once "$expect" "$LUA" "$lua")"
      if [ -n "$BASELINE" ]; then
        read -r base base_kb <<<"$(run_once "$expect" "$BASELINE" run "$WORK/$program.tubc" $LIMITS)"
      fi
      read -r ours ours_kb <<<"$(run_once "$expect" "$TUVO" run "$WORK/$program.tubc" $LIMITS)"
    fi
    if [ -n "$BASELINE" ]; then
      B_TIME[$name]+="$(ratio "$ours" "$base") "
      B_MEM[$name]+="$(ratio "$ours_kb" "$base_kb") "
      BASE[$name]+="$base "
      BASE_KB[$name]+="$base_kb "
    fi
    R_TIME[$name]+="$(ratio "$ours" "$theirs") "
    R_MEM[$name]+="$(ratio "$ours_kb" "$theirs_kb") "
    OURS[$name]+="$ours "
    THEIRS[$name]+="$theirs "
    OURS_KB[$name]+="$ours_kb "
    THEIRS_KB[$name]+="$theirs_kb "
  done
done

secs() { awk -v ns="$(med "$1")" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
mib() { awk -v kb="$(med "$1")" 'BEGIN { printf "%.1f", kb / 1024 }'; }
printf "load average: %s\n" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-18s %9s %9s %7s %7s   %10s %10s %7s %7s\n" "workload" "tuvo" "lua" "time" "target" \
  "tuvo peak" "lua peak" "memory" "target"
for entry in "${WORKLOADS[@]}"; do
  IFS='|' read -r name _ _ t_time t_mem _ <<<"$entry"
  printf "%-18s %8ss %8ss %7.2f %7s   %7sMiB %7sMiB %7.2f %7s\n" "$name" \
    "$(secs "${OURS[$name]}")" "$(secs "${THEIRS[$name]}")" "$(med "${R_TIME[$name]}")" "$t_time" \
    "$(mib "${OURS_KB[$name]}")" "$(mib "${THEIRS_KB[$name]}")" "$(med "${R_MEM[$name]}")" "$t_mem"
done
if [ -n "$BASELINE" ]; then
  printf "\n%-18s %9s %9s %7s   %10s %10s %7s   (first / baseline)\n" "workload" "tuvo" \
    "baseline" "time" "tuvo peak" "base peak" "memory"
  for entry in "${WORKLOADS[@]}"; do
    IFS='|' read -r name _ _ _ _ _ <<<"$entry"
    printf "%-18s %8ss %8ss %7.2f   %7sMiB %7sMiB %7.2f\n" "$name" \
      "$(secs "${OURS[$name]}")" "$(secs "${BASE[$name]}")" "$(med "${B_TIME[$name]}")" \
      "$(mib "${OURS_KB[$name]}")" "$(mib "${BASE_KB[$name]}")" "$(med "${B_MEM[$name]}")"
  done
fi

# ---- Word count against Python ----------------------------------------------------------------
# A word count written as a newcomer writes it (bench/source/word_count.tuvo: `regex_search`
# from the front of the rest of the text, the counts in a map, `string_slice` past each match)
# over WORD_BYTES (default 200,000) bytes of text of 1,400 distinct words, against the same
# program in Python (bench/source/word_count.py). Rounds as above, the sides alternating;
# the median ratio is printed beside its target.
PY="${PYTHON:-python3}"
if command -v "$PY" >/dev/null; then
  WC_TEXT="$WORK/words.txt"
  "$PY" "$ROOT/bench/source/word_text.py" "${WORD_BYTES:-200000}" "$WC_TEXT"
  "$TUVO" compile "$ROOT/bench/source/word_count.tuvo" -o "$WORK/word_count.tubc"
  wc_expect="$("$PY" "$ROOT/bench/source/word_count.py" "$WC_TEXT")"
  WC_RATIO="" WC_OURS="" WC_THEIRS="" WC_OURS_KB="" WC_THEIRS_KB=""
  for round in $(seq "$ROUNDS"); do
    # shellcheck disable=SC2086
    if [ $((round % 2)) -eq 1 ]; then
      read -r ours ours_kb <<<"$(run_once "$wc_expect" "$TUVO" run "$WORK/word_count.tubc" $LIMITS -- "$WC_TEXT")"
      read -r theirs theirs_kb <<<"$(run_once "$wc_expect" "$PY" "$ROOT/bench/source/word_count.py" "$WC_TEXT")"
    else
      read -r theirs theirs_kb <<<"$(run_once "$wc_expect" "$PY" "$ROOT/bench/source/word_count.py" "$WC_TEXT")"
      read -r ours ours_kb <<<"$(run_once "$wc_expect" "$TUVO" run "$WORK/word_count.tubc" $LIMITS -- "$WC_TEXT")"
    fi
    WC_RATIO+="$(ratio "$ours" "$theirs") "
    WC_OURS+="$ours " WC_THEIRS+="$theirs " WC_OURS_KB+="$ours_kb " WC_THEIRS_KB+="$theirs_kb "
  done
  printf "\nload average: %s\n" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf "%-18s %9s %9s %7s %7s   %10s %10s\n" "workload" "tuvo" "python" "time" "target" \
    "tuvo peak" "py peak"
  printf "%-18s %8ss %8ss %7.2f %7s   %7sMiB %7sMiB\n" "word count $((${WORD_BYTES:-200000} / 1000)) KB" \
    "$(secs "$WC_OURS")" "$(secs "$WC_THEIRS")" "$(med "$WC_RATIO")" "3.0" \
    "$(mib "$WC_OURS_KB")" "$(mib "$WC_THEIRS_KB")"
else
  echo "churn_bench: $PY is not installed: the word count row is skipped" >&2
fi

# ---- Machine instructions per instruction ----------------------------------------------------
# Counts a run's machine instructions with perf where the counter can be read, else with
# callgrind; prints nothing when neither works.
count_tool() {
  if command -v perf >/dev/null &&
     perf stat -x, -e instructions:u true 2>&1 >/dev/null | grep -q '^[0-9]'; then
    echo perf
  elif command -v valgrind >/dev/null; then
    echo callgrind
  fi
}
machine_instructions() {
  case "$TOOL" in
    perf) perf stat -x, -e instructions:u "$TUVO" run "$1" 2>&1 >/dev/null |
            awk -F, '/instructions/ { print $1 }' ;;
    callgrind) valgrind --tool=callgrind --callgrind-out-file=/dev/null "$TUVO" run "$1" 2>&1 |
                 awk '/Collected/ { print $4 }' ;;
  esac
}
# A loop of N rounds whose body is eight copies of $2 (none when empty), into $1.
per_instruction_program() {
  {
    printf 'LOAD_CONST R0 0\nLOAD_CONST R1 %s\nLOAD_CONST R2 1\nLOAD_CONST R5 3\n' "$N"
    printf 'LOAD_CONST R6 4\nloop:\nCOMPARE R0 < R1 R9\nJUMP_IF_FALSE R9 done\n'
    if [ -n "$2" ]; then for _ in 1 2 3 4 5 6 7 8; do printf '%s\n' "$2"; done; fi
    printf 'BINARY R0 + R2 R0\nJUMP loop\ndone:\nHALT\n'
  } >"$WORK/$1.tusm"
  "$TUVO" asm "$WORK/$1.tusm" -o "$WORK/$1.tubc"
}
TOOL="$(count_tool)"
if [ -z "$TOOL" ]; then
  printf "\nper-instruction table: neither perf nor valgrind can count instructions here\n"
  exit 0
fi
N=20000
# name | instruction | target ("-": none)
PER_INSTRUCTION=(
  'LOAD_CONST string|LOAD_CONST R10 "abc"|150'
  'UNARY - number|UNARY - R5 R11|40'
  'BINARY + numbers|BINARY R5 + R6 R12|-'
  'MOVE number|MOVE R13 R5|-'
)
per_instruction_program empty ""
base="$(machine_instructions "$WORK/empty.tubc")"
printf "\n%-18s %12s %7s   (%s, %s rounds of 8)\n" "instruction" "machine/ins" "target" "$TOOL" "$N"
k=0
for entry in "${PER_INSTRUCTION[@]}"; do
  IFS='|' read -r name ins target <<<"$entry"
  k=$((k + 1))
  per_instruction_program "ins$k" "$ins"
  total="$(machine_instructions "$WORK/ins$k.tubc")"
  printf "%-18s %12s %7s\n" "$name" \
    "$(awk -v t="$total" -v b="$base" -v n="$((N * 8))" 'BEGIN { printf "%.0f", (t - b) / n }')" \
    "$target"
done
