# shellcheck shell=bash
# What the dataset benchmarks share (sourced by dataset_bench.sh and csv_peer_bench.sh).

# Writes DIR/rows.csv (id, k with 1,000 distinct values, v; N rows, the same for a given N)
# and DIR/names.csv (k, name; 1,000 rows) with the given python.
dataset_bench_write_rows() {
  local python="$1" dir="$2" n="$3"
  "$python" - "$dir" "$n" <<'PY'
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
}

# The sqlite3 shell's tables over the files in DIR: t (id, k, v) and, with "names" as the
# second argument, n (k, name) as well, imported from the CSV files.
dataset_bench_sql_tables() {
  local dir="$1"
  echo "CREATE TABLE t(id INTEGER, k TEXT, v REAL);"
  if [ "${2:-}" = names ]; then echo "CREATE TABLE n(k TEXT, name TEXT);"; fi
  echo ".import --csv --skip 1 $dir/rows.csv t"
  if [ "${2:-}" = names ]; then echo ".import --csv --skip 1 $dir/names.csv n"; fi
}
