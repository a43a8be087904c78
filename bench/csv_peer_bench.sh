#!/usr/bin/env bash
# csv_read of ROWS rows (id, k with 1,000 distinct values, v; default 10^6) followed by a
# group_by k with ["sum", "v"] (bench/dataset_bench.tusm, mode "group": every v made a number
# first) in `tuvo run`, against the sqlite3 shell importing the same file into an in-memory
# table and running SELECT k, sum(v) ... GROUP BY k: whole processes, from start to exit.
# The same for a join on k with a 1,000-row table {k, name} read from a second file (mode
# "join", one output row per input row), against the same join in SQL with its rows written
# to /dev/null. Each round runs both sides of both workloads once, the order alternating from
# round to round, and takes the ratios (ours / sqlite3) within the round, of the wall-clock
# time and of the peak resident memory (GNU time). Group count, the sum of the sums and the
# join's row count must agree. The table prints the medians beside the targets, with the
# machine's load before and after.
# Usage: bench/csv_peer_bench.sh [path/to/tuvo]   (default: build/bin/tuvo); ROUNDS (default 5).
# BASE=path/to/another/tuvo runs that build too, just after ours in each round, and prints its
# figures and the ratios of ours to it (before and after a change, in one run).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TUVO="${1:-$ROOT/build/bin/tuvo}"
ROWS="${ROWS:-1000000}"
ROUNDS="${ROUNDS:-5}"
PYTHON="${PYTHON:-/usr/bin/python3}"

if ! command -v sqlite3 >/dev/null; then
  echo "csv_peer_bench: the sqlite3 shell is not installed; no peer figures" >&2
  exit 0
fi
if [ ! -x /usr/bin/time ]; then
  echo "csv_peer_bench: GNU time (/usr/bin/time) is not installed" >&2
  exit 2
fi
LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tuvo-csv-peer-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# shellcheck source=bench/dataset_bench.inc.sh
. "$ROOT/bench/dataset_bench.inc.sh"
dataset_bench_write_rows "$PYTHON" "$WORK" "$ROWS"
"$TUVO" asm "$ROOT/bench/dataset_bench.tusm" -o "$WORK/bench.tubc" >/dev/null
cat >"$WORK/peer.sql" <<SQL
$(dataset_bench_sql_tables "$WORK")
SELECT count(*), sum(s) FROM (SELECT k, sum(v) AS s FROM t GROUP BY k);
SQL
cat >"$WORK/peer_join.sql" <<SQL
$(dataset_bench_sql_tables "$WORK" names)
.output /dev/null
SELECT t.id, t.k, t.v, n.name FROM t JOIN n ON t.k = n.k;
.output stdout
SELECT count(*) FROM t JOIN n ON t.k = n.k;
SQL

# Runs one side of one workload under GNU time; prints "<nanoseconds> <peak KiB> <result>",
# the result being "<groups> <sum>" for group and "<rows>" for join.
side() {
  local start end out groups sum rows
  start=$(date +%s%N)
  if [ "$1" = tuvo ] || [ "$1" = base ]; then
    local bin="$TUVO"
    if [ "$1" = base ]; then bin="$BASE"; fi
    out="$(/usr/bin/time -f '%M' -o "$WORK/peak" "$bin" run --memory-limit-mib 8192 \
      "$WORK/bench.tubc" -- "$2" "$WORK/rows.csv" "$WORK/names.csv")"
    end=$(date +%s%N)
    if [ "$2" = group ]; then
      read -r _ _ groups sum <<<"$(echo "$out" | tr -d '[],')"
      out="$groups $sum"
    else
      read -r _ _ rows <<<"$(echo "$out" | tr -d '[],')"
      out="$rows"
    fi
  else
    if [ "$2" = group ]; then
      out="$(/usr/bin/time -f '%M' -o "$WORK/peak" sqlite3 :memory: <"$WORK/peer.sql")"
      end=$(date +%s%N)
      IFS='|' read -r groups sum <<<"$out"
      out="$groups $sum"
    else
      out="$(/usr/bin/time -f '%M' -o "$WORK/peak" sqlite3 :memory: <"$WORK/peer_join.sql")"
      end=$(date +%s%N)
    fi
  fi
  echo "$((end - start)) $(tail -1 "$WORK/peak") $out"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
med() { echo "$1" | tr ' ' '\n' | grep -v '^$' | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", a / b }'; }

BASE="${BASE:-}"
declare -A OURS THEIRS OURS_KB THEIRS_KB R_TIME R_MEM BASE_NS BASE_KB R_BASE R_BASE_MEM
for round in $(seq "$ROUNDS"); do
  for mode in group join; do
    if [ $((round % 2)) -eq 1 ]; then
      read -r ns kb a b <<<"$(side tuvo "$mode")"
      if [ -n "$BASE" ]; then read -r bns bkb _ _ <<<"$(side base "$mode")"; fi
      read -r pns pkb pa pb <<<"$(side sqlite3 "$mode")"
    else
      read -r pns pkb pa pb <<<"$(side sqlite3 "$mode")"
      if [ -n "$BASE" ]; then read -r bns bkb _ _ <<<"$(side base "$mode")"; fi
      read -r ns kb a b <<<"$(side tuvo "$mode")"
    fi
    if [ -n "$BASE" ]; then
      BASE_NS[$mode]+="$bns " BASE_KB[$mode]+="$bkb "
      R_BASE[$mode]+="$(ratio "$ns" "$bns") " R_BASE_MEM[$mode]+="$(ratio "$kb" "$bkb") "
    fi
    if [ "$mode" = group ]; then
      agree="$("$PYTHON" -c "print(int($a) == int($pa) and float($b) == float($pb))")"
    else
      agree="$("$PYTHON" -c "print(int($a) == int($pa))")"
    fi
    if [ "$agree" != "True" ]; then
      echo "csv_peer_bench: $mode results differ: ours $a ${b:-}; sqlite3 $pa ${pb:-}" >&2
      exit 1
    fi
    OURS[$mode]+="$ns " THEIRS[$mode]+="$pns " OURS_KB[$mode]+="$kb " THEIRS_KB[$mode]+="$pkb "
    R_TIME[$mode]+="$(ratio "$ns" "$pns") "
    R_MEM[$mode]+="$(ratio "$kb" "$pkb") "
  done
done

secs() { awk -v ns="$(med "$1")" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
mib() { awk -v kb="$(med "$1")" 'BEGIN { printf "%.0f", kb / 1024 }'; }
printf "load average: %s before, %s after\n" "$LOAD_BEFORE" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf "csv_read of %s rows (%s MB), whole process, %s rounds, medians\n" \
  "$ROWS" "$(($(stat -c %s "$WORK/rows.csv") / 1000000))" "$ROUNDS"
for mode in group join; do
  case "$mode" in
    group) label="+ group_by/sum" target="(target <= 1.5)" ;;
    join) label="+ join" target="(target <= 2.0)" ;;
  esac
  printf "  %-14s time      tuvo %s s   sqlite3 %s s   ratio %6.2f   %s\n" "$label" \
    "$(secs "${OURS[$mode]}")" "$(secs "${THEIRS[$mode]}")" "$(med "${R_TIME[$mode]}")" "$target"
  printf "  %-14s peak RSS  tuvo %s MiB   sqlite3 %s MiB   ratio %6.2f   (no target)\n" "$label" \
    "$(mib "${OURS_KB[$mode]}")" "$(mib "${THEIRS_KB[$mode]}")" "$(med "${R_MEM[$mode]}")"
done
if [ -n "$BASE" ]; then
  for mode in group join; do
    printf "  base build, %-5s time %s s   peak RSS %s MiB   ratio to base: time %6.2f   peak RSS %6.2f\n" \
      "$mode" "$(secs "${BASE_NS[$mode]}")" "$(mib "${BASE_KB[$mode]}")" "$(med "${R_BASE[$mode]}")" \
      "$(med "${R_BASE_MEM[$mode]}")"
  done
fi
