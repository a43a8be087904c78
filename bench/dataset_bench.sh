#!/usr/bin/env bash
# Times dataset plans over one CSV file of ROWS rows (id, k with 1,000 distinct values, v)
# against the sqlite3 shell on the same file, imported into an in-memory database:
#   (a) group_by k with aggregate ["sum", "v"]  against  SELECT k, sum(v) FROM t GROUP BY k
#   (b) a join on k with a 1,000-row table {k, name}, one output row per input row, against
#       the same join in SQL.
# Our figures are the program's own clock around the plan (the file is read and v turned
# into numbers before it starts); sqlite3's are its `.timer on` figures, output discarded.
# Each side's time is the median of ROUNDS runs (default 3): ours in separate processes,
# sqlite3's as repeated queries in one session over one import.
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
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tuvo-dataset-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK" "$ROWS" <<'PY'
import random, sys
work, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
with open(work + "/rows.csv", "w") as f:
    f.write("id,k,v\n")
    f.write("".join("%d,k%d,%d\n" % (i, rnd.randrange(1000), rnd.randrange(1000)) for i in range(n)))
with open(work + "/names.csv", "w") as f:
    f.write("k,name\n")
    f.write("".join("k%d,name%d\n" % (i, i) for i in range(1000)))
PY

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
load_out="$(ours load)"
load_rss="$(echo "$load_out" | tail -1)"
# "[group_by, seconds, groups, sum]" and "[join, seconds, rows]"; the counts and the peak
# memory are the first round's.
group_times=()
join_times=()
group_vs_base=()
join_vs_base=()
for ((round = 0; round < ROUNDS; ++round)); do
  group_out="$(ours group)"
  read -r _ s g sum <<<"$(echo "$group_out" | head -1 | tr -d '[],')"
  group_times+=("$s")
  if [ -n "$BASE" ]; then
    group_vs_base+=("$(awk -v a="$s" -v b="$(base_seconds group)" 'BEGIN { print a / b }')")
  fi
  if [ "$round" -eq 0 ]; then
    groups="$g"
    group_sum="$sum"
    group_rss="$(echo "$group_out" | tail -1)"
  fi
  join_out="$(ours join)"
  read -r _ s n <<<"$(echo "$join_out" | head -1 | tr -d '[],')"
  join_times+=("$s")
  if [ -n "$BASE" ]; then
    join_vs_base+=("$(awk -v a="$s" -v b="$(base_seconds join)" 'BEGIN { print a / b }')")
  fi
  if [ "$round" -eq 0 ]; then
    join_rows="$n"
    join_rss="$(echo "$join_out" | tail -1)"
  fi
done
group_s="$(median "${group_times[@]}")"
join_s="$(median "${join_times[@]}")"

cat >"$WORK/peer.sql" <<SQL
CREATE TABLE t(id INTEGER, k TEXT, v REAL);
CREATE TABLE n(k TEXT, name TEXT);
.import --csv --skip 1 $WORK/rows.csv t
.import --csv --skip 1 $WORK/names.csv n
.output /dev/null
.timer on
$(for ((round = 0; round < ROUNDS; ++round)); do
  echo "SELECT k, sum(v) FROM t GROUP BY k;"
  echo "SELECT t.id, t.k, t.v, n.name FROM t JOIN n ON t.k = n.k;"
done)
.timer off
.output stdout
SELECT count(*), sum(s) FROM (SELECT k, sum(v) AS s FROM t GROUP BY k);
SELECT count(*) FROM t JOIN n ON t.k = n.k;
SQL
peer="$(sqlite3 :memory: <"$WORK/peer.sql" 2>&1)"
# The timer lines alternate: group_by, join.
peer_group_s="$(median $(echo "$peer" | grep '^Run Time' | awk 'NR % 2 == 1 {print $4}'))"
peer_join_s="$(median $(echo "$peer" | grep '^Run Time' | awk 'NR % 2 == 0 {print $4}'))"
IFS='|' read -r peer_groups peer_sum <<<"$(echo "$peer" | grep -v '^Run Time' | sed -n 1p)"
peer_join_rows="$(echo "$peer" | grep -v '^Run Time' | sed -n 2p)"

agree="$(python3 -c "print(int($groups) == int($peer_groups) and float($group_sum) == float($peer_sum) and int($join_rows) == int($peer_join_rows))")"
if [ "$agree" != "True" ]; then
  echo "dataset_bench: results differ: ours $groups groups, sum $group_sum, $join_rows join rows;" \
    "sqlite3 $peer_groups, $peer_sum, $peer_join_rows" >&2
  exit 1
fi
python3 - "$ROWS" "$group_s" "$peer_group_s" "$join_s" "$peer_join_s" "$load_rss" "$group_rss" "$join_rss" "$join_rows" <<'PY'
import sys
rows, gs, pgs, js, pjs = int(sys.argv[1]), *map(float, sys.argv[2:6])
load, group, join, out_rows = map(int, sys.argv[6:10])
print("dataset: %d rows, 1000 keys (times: medians of the rounds)" % rows)
print("  group_by + sum   ours %.3f s   sqlite3 %.3f s   ratio %.2f   (target <= 1.0)" % (gs, pgs, gs / pgs))
print("  join             ours %.3f s   sqlite3 %.3f s   ratio %.2f   (target <= 1.0)" % (js, pjs, js / pjs))
print("  memory: group_by adds %.0f bytes per input row (target <= 200), join %.0f per output row (target <= 700)"
      % ((group - load) * 1024 / rows, (join - load) * 1024 / out_rows))
PY
if [ -n "$BASE" ]; then
  printf "  ours / base (medians of the rounds): group_by + sum %.2f, join %.2f\n" \
    "$(median "${group_vs_base[@]}")" "$(median "${join_vs_base[@]}")"
fi
