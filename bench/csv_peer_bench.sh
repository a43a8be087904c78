#!/usr/bin/env bash
# csv_read of ROWS rows (id, k with 1,000 distinct values, v; default 10^6) followed by a
# group_by k with ["sum", "v"] (bench/dataset_bench.tusm, mode "group": every v made a number
# first) in `tuvo run`, against the sqlite3 shell importing the same file into an in-memory
# table and running SELECT k, sum(v) ... GROUP BY k: whole processes, from start to exit.
# Each round runs both sides once, the order alternating from round to round, and takes the
# ratios (ours / sqlite3) within the round, of the wall-clock time and of the peak resident
# memory (GNU time). Group count and the sum of the sums must agree. The table prints the
# medians beside the targets, with the machine's load.
# Usage: bench/csv_peer_bench.sh [path/to/tuvo]   (default: build/bin/tuvo); ROUNDS (default 5).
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
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tuvo-csv-peer-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

"$PYTHON" - "$WORK" "$ROWS" <<'PY'
import random, sys
work, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
with open(work + "/rows.csv", "w") as f:
    f.write("id,k,v\n")
    f.write("".join("%d,k%d,%d\n" % (i, rnd.randrange(1000), rnd.randrange(1000)) for i in range(n)))
PY
"$TUVO" asm "$ROOT/bench/dataset_bench.tusm" -o "$WORK/bench.tubc" >/dev/null
cat >"$WORK/peer.sql" <<SQL
CREATE TABLE t(id INTEGER, k TEXT, v REAL);
.import --csv --skip 1 $WORK/rows.csv t
SELECT count(*), sum(s) FROM (SELECT k, sum(v) AS s FROM t GROUP BY k);
SQL

# Runs one side under GNU time; prints "<nanoseconds> <peak KiB> <groups> <sum>".
side() {
  local start end out groups sum
  start=$(date +%s%N)
  if [ "$1" = tuvo ]; then
    out="$(/usr/bin/time -f '%M' -o "$WORK/peak" "$TUVO" run --memory-limit-mib 8192 \
      "$WORK/bench.tubc" -- group "$WORK/rows.csv" "$WORK/rows.csv")"
    end=$(date +%s%N)
    read -r _ _ groups sum <<<"$(echo "$out" | tr -d '[],')"
  else
    out="$(/usr/bin/time -f '%M' -o "$WORK/peak" sqlite3 :memory: <"$WORK/peer.sql")"
    end=$(date +%s%N)
    IFS='|' read -r groups sum <<<"$out"
  fi
  echo "$((end - start)) $(tail -1 "$WORK/peak") $groups $sum"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
med() { echo "$1" | tr ' ' '\n' | grep -v '^$' | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", a / b }'; }

OURS="" THEIRS="" OURS_KB="" THEIRS_KB="" R_TIME="" R_MEM=""
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then
    read -r ns kb g sum <<<"$(side tuvo)"
    read -r pns pkb pg psum <<<"$(side sqlite3)"
  else
    read -r pns pkb pg psum <<<"$(side sqlite3)"
    read -r ns kb g sum <<<"$(side tuvo)"
  fi
  agree="$("$PYTHON" -c "print(int($g) == int($pg) and float($sum) == float($psum))")"
  if [ "$agree" != "True" ]; then
    echo "csv_peer_bench: results differ: ours $g groups, sum $sum; sqlite3 $pg, $psum" >&2
    exit 1
  fi
  OURS+="$ns " THEIRS+="$pns " OURS_KB+="$kb " THEIRS_KB+="$pkb "
  R_TIME+="$(ratio "$ns" "$pns") "
  R_MEM+="$(ratio "$kb" "$pkb") "
done

secs() { awk -v ns="$(med "$1")" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
mib() { awk -v kb="$(med "$1")" 'BEGIN { printf "%.0f", kb / 1024 }'; }
printf "load average: %s\n" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf "csv_read + group_by/sum of %s rows (%s MB), whole process, %s rounds, medians\n" \
  "$ROWS" "$(($(stat -c %s "$WORK/rows.csv") / 1000000))" "$ROUNDS"
printf "  time         tuvo %s s   sqlite3 %s s   ratio %6.2f   (target <= 1.5)\n" \
  "$(secs "$OURS")" "$(secs "$THEIRS")" "$(med "$R_TIME")"
printf "  peak RSS     tuvo %s MiB   sqlite3 %s MiB   ratio %6.2f   (target <= 20)\n" \
  "$(mib "$OURS_KB")" "$(mib "$THEIRS_KB")" "$(med "$R_MEM")"
