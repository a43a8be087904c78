#!/usr/bin/env bash
# Peak resident memory of programs that drop what they make, at memory limits of 16, 32, 64
# and 128 MiB, against 3 × the limit + 64 MiB: a loop that joins tasks whose results are
# joined values (bench/nested_join.tusm, 20,000 joins), and a word count of a 945 KB text
# written as a newcomer writes it (bench/source/word_count.tuvo). Each must finish (status 0)
# at every limit. Rounds are interleaved; the table prints the median peak and time.
# Usage: bench/limits_peaks.sh [path/to/tuvo]   (default: build/bin/tuvo); ROUNDS (default 3).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TUVO="${1:-$ROOT/build/bin/tuvo}"
ROUNDS="${ROUNDS:-3}"
PY="${PYTHON:-python3}"

if [ ! -x "$TUVO" ]; then
  echo "limits_peaks: no tuvo executable at $TUVO" >&2
  exit 2
fi
if [ ! -x /usr/bin/time ]; then
  echo "limits_peaks: GNU time (/usr/bin/time) is not installed" >&2
  exit 2
fi
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tuvo-limits-peaks.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

"$TUVO" asm "$ROOT/bench/nested_join.tusm" -o "$WORK/nested_join.tubc"
"$TUVO" compile "$ROOT/bench/source/word_count.tuvo" -o "$WORK/word_count.tubc"
"$PY" "$ROOT/bench/source/word_text.py" 945000 "$WORK/words.txt"

# name | program and its arguments (the limits go between them) | expected output, its lines
# joined by spaces
CASES=(
  "nested joins 20,000|$WORK/nested_join.tubc|20000 "
  "word count 945 KB|$WORK/word_count.tubc -- $WORK/words.txt|$("$PY" "$ROOT/bench/source/word_count.py" "$WORK/words.txt" | tr '\n' ' ')"
)
LIMITS=(16 32 64 128)

declare -A PEAK TIME
for round in $(seq "$ROUNDS"); do
  for entry in "${CASES[@]}"; do
    IFS='|' read -r name args expect <<<"$entry"
    for mib in "${LIMITS[@]}"; do
      read -r program rest <<<"$args"
      start=$(date +%s%N)
      # shellcheck disable=SC2086
      if ! out="$(/usr/bin/time -f '%M' -o "$WORK/peak" "$TUVO" run "$program" \
            --instruction-limit 1000000000 --memory-limit-mib "$mib" $rest 2>"$WORK/err")"; then
        echo "limits_peaks: $name at $mib MiB failed: $(head -c 400 "$WORK/err")" >&2
        exit 1
      fi
      end=$(date +%s%N)
      # The output's lines joined by spaces, as the expected text is written.
      out="$(printf '%s\n' "$out" | tr '\n' ' ')"
      if [ "$out" != "$expect" ]; then
        echo "limits_peaks: $name at $mib MiB printed: $out" >&2
        exit 1
      fi
      PEAK["$name|$mib"]+="$(cat "$WORK/peak") "
      TIME["$name|$mib"]+="$((end - start)) "
    done
  done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf "load average: %s\n" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf "%-22s %6s %10s %10s %8s %7s\n" "program" "limit" "peak" "bound" "time" "within"
for entry in "${CASES[@]}"; do
  IFS='|' read -r name _ _ <<<"$entry"
  for mib in "${LIMITS[@]}"; do
    kb=$(echo "${PEAK["$name|$mib"]}" | median)
    ns=$(echo "${TIME["$name|$mib"]}" | median)
    bound=$((3 * mib + 64))
    awk -v n="$name" -v m="$mib" -v kb="$kb" -v b="$bound" -v ns="$ns" 'BEGIN {
      printf "%-22s %4dMiB %7.1fMiB %7dMiB %7.2fs %7s\n", n, m, kb / 1024, b, ns / 1e9,
             (kb / 1024 <= b) ? "yes" : "NO" }'
  done
done
