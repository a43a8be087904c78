#!/usr/bin/env bash
# Times dataset plans over one CSV file of ROWS rows (id, k with 1,000 distinct values, v)
# against the sqlite3 shell on the same file, imported into an in-memory database:
#   (a) group_by k with aggregate ["sum", "v"]  against  SELECT k, sum(v) FROM t GROUP BY k
#   (b) a join on k with a 1,000-row table {k, name}, one output row per input row, against
#       the same join in SQL.
# Our figures are the program's own clock around the plan (the file is read and v turned
# into numbers before it starts); sqlite3's are its `.timer on` figures, output discarded.
# Each round runs ours (a process per mode) and a sqlite3 session (one import, then each query
# once under `.timer on`), the order alternating from round to round, and takes the ratios
# within the round; the table prints the medians beside the targets, with the machine's load
# before and after.
# Group count, the sum of the sums and the join's row count must agree. Peak memory (GNU
# time) of each step is compared with a run that stops before it, per input or output row.
# With BASE naming another tuvo (a build of the main line, say), it runs each timed mode right
# after ours in every round, and the medians of ours / its plan time are printed as well.
# Usage: [BASE=path/to/base/tuvo] bench/dataset_bench.sh [path/to/tuvo]
#        (default: build/bin/tuvo)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TUVO="${1:-$ROOT/build/bin/tuvo}"
ROWS="${ROWS:-1000000}"
ROUNDS="${ROUNDS:-3}"
BASE="${BASE:-}"

if ! command -v sqlite3 >/dev/null; then
  echo "dataset_bench: the sqlite3 shell is not installed; no peer figures" >&2
  exit 0
fi
LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tuvo-dataset-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# shellcheck source=bench/dataset_bench.inc.sh
. "$ROOT/bench/dataset_bench.inc.sh"
dataset_bench_write_rows python3 "$WORK" "$ROWS"

"$TUVO" asm "$ROOT/bench/dataset_bench.tusm" -o "$WORK/bench.tubc" >/dev/null
# Runs one mode under GNU time; prints the program's line, then the peak RSS in KiB.
ours() {
  /usr/bin/time -f "%M" -o "$WORK/rss" "$TUVO" run --memory-limit-mib 4096 "$WORK/bench.tubc" \
    -- "$1" "$WORK/rows.csv" "$WORK/names.csv"
  echo
  cat "$WORK/rss"
}
# The base build's plan seconds of one mode.
base_seconds() {
  "$BASE" run --memory-limit-mib 4096 "$WORK/base.tubc" -- "$1" "$WORK/rows.csv" \
    "$WORK/names.csv" | head -1 | tr -d '[],' | awk '{ print $2 }'
}
if [ -n "$BASE" ]; then
  "$BASE" asm "$ROOT/bench/dataset_bench.tusm" -o "$WORK/base.tubc" >/dev/null
fi
median() { python3 -c 'import statistics, sys; print(statistics.median(map(float, sys.argv[1:])))' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
cat >"$WORK/peer.sql" <<SQL
$(dataset_bench_sql_tables "$WORK" names)
.output /dev/null
.timer on
SELECT k, sum(v) FROM t GROUP BY k;
SELECT t.id, t.k, t.v, n.name FROM t JOIN n ON t.k = n.k;
.timer off
.output stdout
SELECT count(*), sum(s) FROM (SELECT k, sum(v) AS s FROM t GROUP BY k);
SELECT count(*) FROM t JOIN n ON t.k = n.k;
SQL
# One sqlite3 session: sets peer_group_s, peer_join_s and, the first time, the counts.
peer_round() {
  local peer
  peer="$(sqlite3 :memory: <"$WORK/peer.sql" 2>&1)"
  # The timer lines in order: group_by, join.
  peer_group_s="$(echo "$peer" | grep '^Run Time' | awk 'NR == 1 {print $4}')"
  peer_join_s="$(echo "$peer" | grep '^Run Time' | awk 'NR == 2 {print $4}')"
  if [ -z "${peer_groups:-}" ]; then
    IFS='|' read -r peer_groups peer_sum <<<"$(echo "$peer" | grep -v '^Run Time' | sed -n 1p)"
    peer_join_rows="$(echo "$peer" | grep -v '^Run Time' | sed -n 2p)"
  fi
}
# Ours, both modes: sets group_s and join_s and, in the first round, the counts and memory.
ours_round() {
  local group_out join_out
  group_out="$(ours group)"
  read -r _ group_s g sum <<<"$(echo "$group_out" | head -1 | tr -d '[],')"
  if [ -n "$BASE" ]; then
    group_vs_base+=("$(ratio "$group_s" "$(base_seconds group)")")
  fi
  join_out="$(ours join)"
  read -r _ join_s n <<<"$(echo "$join_out" | head -1 | tr -d '[],')"
  if [ -n "$BASE" ]; then
    join_vs_base+=("$(ratio "$join_s" "$(base_seconds join)")")
  fi
  if [ "$round" -eq 0 ]; then
    groups="$g"
    group_sum="$sum"
    group_rss="$(echo "$group_out" | tail -1)"
    join_rows="$n"
    join_rss="$(echo "$join_out" | tail -1)"
  fi
}
load_out="$(ours load)"
load_rss="$(echo "$load_out" | tail -1)"
group_times=() join_times=() peer_group_times=() peer_join_times=()
group_ratios=() join_ratios=() group_vs_base=() join_vs_base=()
for ((round = 0; round < ROUNDS; ++round)); do
  if [ $((round % 2)) -eq 0 ]; then
    ours_round
    peer_round
  else
    peer_round
    ours_round
  fi
  group_times+=("$group_s") join_times+=("$join_s")
  peer_group_times+=("$peer_group_s") peer_join_times+=("$peer_join_s")
  group_ratios+=("$(ratio "$group_s" "$peer_group_s")")
  join_ratios+=("$(ratio "$join_s" "$peer_join_s")")
done
group_s="$(median "${group_times[@]}")"
join_s="$(median "${join_times[@]}")"
peer_group_s="$(median "${peer_group_times[@]}")"
peer_join_s="$(median "${peer_join_times[@]}")"

agree="$(python3 -c "print(int($groups) == int($peer_groups) and float($group_sum) == float($peer_sum) and int($join_rows) == int($peer_join_rows))")"
if [ "$agree" != "True" ]; then
  echo "dataset_bench: results differ: ours $groups groups, sum $group_sum, $join_rows join rows;" \
    "sqlite3 $peer_groups, $peer_sum, $peer_join_rows" >&2
  exit 1
fi
printf "load average: %s before, %s after\n" "$LOAD_BEFORE" "$(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$ROWS" "$ROUNDS" "$group_s" "$peer_group_s" "$join_s" "$peer_join_s" \
  "$(median "${group_ratios[@]}")" "$(median "${join_ratios[@]}")" \
  "$load_rss" "$group_rss" "$join_rss" "$join_rows" <<'PY'
import sys
rows, rounds = int(sys.argv[1]), int(sys.argv[2])
gs, pgs, js, pjs, gr, jr = map(float, sys.argv[3:9])
load, group, join, out_rows = map(int, sys.argv[9:13])
print("dataset plans only: %d rows, 1000 keys, %d rounds (medians; ratios taken within a round)"
      % (rows, rounds))
print("  group_by + sum   ours %.3f s   sqlite3 %.3f s   ratio %.2f   (target <= 1.0)" % (gs, pgs, gr))
print("  join             ours %.3f s   sqlite3 %.3f s   ratio %.2f   (target <= 1.5)" % (js, pjs, jr))
print("  memory: group_by adds %.0f bytes per input row (target <= 200), join %.0f per output row (target <= 700)"
      % ((group - load) * 1024 / rows, (join - load) * 1024 / out_rows))
PY
if [ -n "$BASE" ]; then
  printf "  ours / base (medians of the rounds): group_by + sum %.2f, join %.2f\n" \
    "$(median "${group_vs_base[@]}")" "$(median "${join_vs_base[@]}")"
fi
