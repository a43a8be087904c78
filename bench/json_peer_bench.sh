#!/usr/bin/env bash
# json_parse of one document of MB megabytes (default 50; json_bench's mix of objects, strings
# with escapes, numbers and nested arrays) in `tuvo run` against python3's json module
# (/usr/bin/python3) and nlohmann::json (json_bench's peer mode), each side a process of its
# own that reads the file first and times its parse alone. Each round runs the three sides
# once, the order rotating from round to round, and takes the ratios within the round; the
# peak resident memory of each whole process (GNU time) is taken in every round as well. The
# table prints the medians beside the targets, with the machine's load.
# Usage: bench/json_peer_bench.sh path/to/tuvo path/to/json_bench; ROUNDS (default 5), MB.
# BASE=path/to/another/tuvo adds that build as a fourth side, in the same rotation, and prints
# its figures and the ratios of this build to it (before and after a change, in one run).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TUVO="${1:-$ROOT/build/bin/tuvo}"
JSON_BENCH="${2:-$ROOT/build/bin/json_bench}"
PYTHON="${PYTHON:-/usr/bin/python3}"
ROUNDS="${ROUNDS:-5}"
MB="${MB:-50}"

BASE="${BASE:-}"
for tool in "$TUVO" "$JSON_BENCH" "$PYTHON" /usr/bin/time ${BASE:+"$BASE"}; do
  if [ ! -x "$tool" ]; then
    echo "json_peer_bench: $tool is missing" >&2
    exit 2
  fi
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/tuvo-json-peer-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
"$JSON_BENCH" write "$WORK/doc.json" "$MB"
"$TUVO" asm "$ROOT/bench/json_parse_bench.tusm" -o "$WORK/parse.tubc" >/dev/null
cat >"$WORK/peer.py" <<'PY'
import json, sys, time
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
t = time.perf_counter()
value = json.loads(text)
print("%.6f %d" % (time.perf_counter() - t, len(value)))
PY

# Runs one side under GNU time; prints "<parse seconds> <top-level size> <peak KiB>".
side() {
  local out
  case "$1" in
    tuvo | base)
      local bin="$TUVO"
      if [ "$1" = base ]; then bin="$BASE"; fi
      # The whole document and the values it becomes stay within the memory limit given.
      out="$(/usr/bin/time -f '%M' -o "$WORK/peak" "$bin" run "$WORK/parse.tubc" \
        --memory-limit-mib 16384 -- "$WORK/doc.json" | tr -d '[],')"
      read -r s ok n <<<"$out"
      if [ "$ok" != "true" ]; then
        echo "json_peer_bench: tuvo did not read the document: $out" >&2
        exit 1
      fi
      out="$s $n"
      ;;
    python) out="$(/usr/bin/time -f '%M' -o "$WORK/peak" "$PYTHON" "$WORK/peer.py" "$WORK/doc.json")" ;;
    nlohmann) out="$(/usr/bin/time -f '%M' -o "$WORK/peak" "$JSON_BENCH" nlohmann "$WORK/doc.json")" ;;
  esac
  echo "$out $(tail -1 "$WORK/peak")"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
med() { echo "$1" | tr ' ' '\n' | grep -v '^$' | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", a / b }'; }

SIDES=(tuvo python nlohmann)
if [ -n "$BASE" ]; then SIDES+=(base); fi
declare -A SECS PEAK
R_PY="" R_NL="" R_MEM="" R_BASE="" R_BASE_MEM=""
count=""
for round in $(seq "$ROUNDS"); do
  declare -A s k
  for i in "${!SIDES[@]}"; do
    name="${SIDES[$(((i + round) % ${#SIDES[@]}))]}"
    read -r secs n kb <<<"$(side "$name")"
    if [ -z "$count" ]; then count="$n"; fi
    if [ "$n" != "$count" ]; then
      echo "json_peer_bench: $name read $n top-level elements, another side $count" >&2
      exit 1
    fi
    s[$name]="$secs"
    k[$name]="$kb"
    SECS[$name]+="$secs "
    PEAK[$name]+="$kb "
  done
  R_PY+="$(ratio "${s[tuvo]}" "${s[python]}") "
  R_NL+="$(ratio "${s[tuvo]}" "${s[nlohmann]}") "
  R_MEM+="$(ratio "${k[tuvo]}" "${k[python]}") "
  if [ -n "$BASE" ]; then
    R_BASE+="$(ratio "${s[tuvo]}" "${s[base]}") "
    R_BASE_MEM+="$(ratio "${k[tuvo]}" "${k[base]}") "
  fi
done

mib() { awk -v kb="$(med "$1")" 'BEGIN { printf "%.0f", kb / 1024 }'; }
printf "load average: %s\n" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf "json_parse of %s MiB (%s top-level objects), %s rounds, medians\n" "$MB" "$count" "$ROUNDS"
printf "  parse time   tuvo %.3f s   python %.3f s   nlohmann %.3f s\n" \
  "$(med "${SECS[tuvo]}")" "$(med "${SECS[python]}")" "$(med "${SECS[nlohmann]}")"
printf "  ratio to python json       %6.2f   (target <= 1.0)\n" "$(med "$R_PY")"
printf "  ratio to nlohmann          %6.2f   (target <= 1.0)\n" "$(med "$R_NL")"
printf "  peak RSS     tuvo %s MiB   python %s MiB   nlohmann %s MiB\n" \
  "$(mib "${PEAK[tuvo]}")" "$(mib "${PEAK[python]}")" "$(mib "${PEAK[nlohmann]}")"
printf "  peak RSS ratio to python   %6.2f   (target <= 3.0)\n" "$(med "$R_MEM")"
if [ -n "$BASE" ]; then
  printf "  base build   parse %.3f s   peak RSS %s MiB\n" "$(med "${SECS[base]}")" "$(mib "${PEAK[base]}")"
  printf "  ratio to base: parse time %6.2f   peak RSS %6.2f\n" "$(med "$R_BASE")" "$(med "$R_BASE_MEM")"
fi
