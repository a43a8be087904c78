#!/usr/bin/env bash
# json_parse of one document of MB megabytes (default 50; json_bench's mix of objects, strings
# with escapes, numbers and nested arrays) in `tuvo run` against python3's json module
# (/usr/bin/python3) and nlohmann::json (json_bench's peer mode), each side a process of its
# own that reads the file first and times its parse alone (in-process); the wall-clock time of
# each whole process, from start to exit, is taken as well. A fourth side parses a document of
# SMALL_MB megabytes (default 20) in `tuvo run`, for the growth of the parse time with the
# input: (t(MB) / t(SMALL_MB)) raised to ln 10 / ln(MB / SMALL_MB), the factor per 10x of
# input (10 when linear). Each round runs every side once, the order rotating from round to
# round, and takes the ratios within the round; the peak resident memory of each whole process
# (GNU time) is taken in every round too. The table prints the medians beside the targets,
# with the machine's load before and after.
# Usage: bench/json_peer_bench.sh path/to/tuvo path/to/json_bench; ROUNDS (default 5), MB,
# SMALL_MB. BASE=path/to/another/tuvo adds that build as a further side, in the same rotation,
# and prints its figures and the ratios of this build to it (before and after a change).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TUVO="${1:-$ROOT/build/bin/tuvo}"
JSON_BENCH="${2:-$ROOT/build/bin/json_bench}"
PYTHON="${PYTHON:-/usr/bin/python3}"
ROUNDS="${ROUNDS:-5}"
MB="${MB:-50}"
SMALL_MB="${SMALL_MB:-20}"

BASE="${BASE:-}"
for tool in "$TUVO" "$JSON_BENCH" "$PYTHON" /usr/bin/time ${BASE:+"$BASE"}; do
  if [ ! -x "$tool" ]; then
    echo "json_peer_bench: $tool is missing" >&2
    exit 2
  fi
done
if [ "$SMALL_MB" -ge "$MB" ]; then
  echo "json_peer_bench: SMALL_MB ($SMALL_MB) must be below MB ($MB)" >&2
  exit 2
fi

LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/tuvo-json-peer-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
"$JSON_BENCH" write "$WORK/doc.json" "$MB"
"$JSON_BENCH" write "$WORK/small.json" "$SMALL_MB"
"$TUVO" asm "$ROOT/bench/json_parse_bench.tusm" -o "$WORK/parse.tubc" >/dev/null
cat >"$WORK/peer.py" <<'PY'
import json, sys, time
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
t = time.perf_counter()
value = json.loads(text)
print("%.6f %d" % (time.perf_counter() - t, len(value)))
PY

# Runs one side under GNU time; prints "<parse seconds> <top-level size> <peak KiB>
# <whole-process nanoseconds>".
side() {
  local out start end
  start=$(date +%s%N)
  case "$1" in
    tuvo | base | small)
      local bin="$TUVO" doc="$WORK/doc.json"
      if [ "$1" = base ]; then bin="$BASE"; fi
      if [ "$1" = small ]; then doc="$WORK/small.json"; fi
      # The whole document and the values it becomes stay within the memory limit given.
      out="$(/usr/bin/time -f '%M' -o "$WORK/peak" "$bin" run "$WORK/parse.tubc" \
        --memory-limit-mib 16384 -- "$doc" | tr -d '[],')"
      end=$(date +%s%N)
      read -r s ok n <<<"$out"
      if [ "$ok" != "true" ]; then
        echo "json_peer_bench: tuvo did not read the document: $out" >&2
        exit 1
      fi
      out="$s $n"
      ;;
    python)
      out="$(/usr/bin/time -f '%M' -o "$WORK/peak" "$PYTHON" "$WORK/peer.py" "$WORK/doc.json")"
      end=$(date +%s%N)
      ;;
    nlohmann)
      out="$(/usr/bin/time -f '%M' -o "$WORK/peak" "$JSON_BENCH" nlohmann "$WORK/doc.json")"
      end=$(date +%s%N)
      ;;
  esac
  echo "$out $(tail -1 "$WORK/peak") $((end - start))"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.4f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
med() { echo "$1" | tr ' ' '\n' | grep -v '^$' | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f\n", a / b }'; }
# The factor per 10x of input that takes t_small to t_large over the two sizes.
per_ten() {
  awk -v a="$1" -v b="$2" -v big="$MB" -v small="$SMALL_MB" \
    'BEGIN { printf "%.4f\n", exp(log(a / b) * log(10) / log(big / small)) }'
}

SIDES=(tuvo python nlohmann small)
if [ -n "$BASE" ]; then SIDES+=(base); fi
declare -A SECS PEAK WHOLE
R_PY="" R_PY_WHOLE="" R_NL="" R_MEM="" R_GROWTH="" R_BASE="" R_BASE_MEM=""
count=""
for round in $(seq "$ROUNDS"); do
  declare -A s k w
  for i in "${!SIDES[@]}"; do
    name="${SIDES[$(((i + round) % ${#SIDES[@]}))]}"
    read -r secs n kb ns <<<"$(side "$name")"
    if [ "$name" != small ]; then
      if [ -z "$count" ]; then count="$n"; fi
      if [ "$n" != "$count" ]; then
        echo "json_peer_bench: $name read $n top-level elements, another side $count" >&2
        exit 1
      fi
    fi
    s[$name]="$secs"
    k[$name]="$kb"
    w[$name]="$ns"
    SECS[$name]+="$secs "
    PEAK[$name]+="$kb "
    WHOLE[$name]+="$ns "
  done
  R_PY+="$(ratio "${s[tuvo]}" "${s[python]}") "
  R_PY_WHOLE+="$(ratio "${w[tuvo]}" "${w[python]}") "
  R_NL+="$(ratio "${s[tuvo]}" "${s[nlohmann]}") "
  R_MEM+="$(ratio "${k[tuvo]}" "${k[python]}") "
  R_GROWTH+="$(per_ten "${s[tuvo]}" "${s[small]}") "
  if [ -n "$BASE" ]; then
    R_BASE+="$(ratio "${s[tuvo]}" "${s[base]}") "
    R_BASE_MEM+="$(ratio "${k[tuvo]}" "${k[base]}") "
  fi
done

mib() { awk -v kb="$(med "$1")" 'BEGIN { printf "%.0f", kb / 1024 }'; }
secs() { awk -v ns="$(med "$1")" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
printf "load average: %s before, %s after\n" "$LOAD_BEFORE" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf "json_parse of %s MiB (%s top-level objects), %s rounds, medians\n" "$MB" "$count" "$ROUNDS"
printf "  parse time   tuvo %.3f s   python %.3f s   nlohmann %.3f s\n" \
  "$(med "${SECS[tuvo]}")" "$(med "${SECS[python]}")" "$(med "${SECS[nlohmann]}")"
printf "  in-process ratio to python json      %6.2f   (target <= 1.0)\n" "$(med "$R_PY")"
printf "  whole process  tuvo %s s   python %s s\n" "$(secs "${WHOLE[tuvo]}")" "$(secs "${WHOLE[python]}")"
printf "  whole-process ratio to python        %6.2f   (target <= 1.5)\n" "$(med "$R_PY_WHOLE")"
printf "  in-process ratio to nlohmann         %6.2f   (target <= 1.0)\n" "$(med "$R_NL")"
printf "  growth %s -> %s MiB   tuvo %.3f s -> %.3f s\n" "$SMALL_MB" "$MB" \
  "$(med "${SECS[small]}")" "$(med "${SECS[tuvo]}")"
printf "  growth per 10x of input (in-process) %6.2f   (target <= 12; linear: 10)\n" "$(med "$R_GROWTH")"
printf "  peak RSS     tuvo %s MiB   python %s MiB   nlohmann %s MiB\n" \
  "$(mib "${PEAK[tuvo]}")" "$(mib "${PEAK[python]}")" "$(mib "${PEAK[nlohmann]}")"
printf "  peak RSS ratio to python             %6.2f   (no target)\n" "$(med "$R_MEM")"
if [ -n "$BASE" ]; then
  printf "  base build   parse %.3f s   peak RSS %s MiB\n" "$(med "${SECS[base]}")" "$(mib "${PEAK[base]}")"
  printf "  ratio to base: parse time %6.2f   peak RSS %6.2f\n" "$(med "$R_BASE")" "$(med "$R_BASE_MEM")"
fi
