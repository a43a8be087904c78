#!/usr/bin/env bash
# Times one `tuvo run` that extracts 12 Markdown files of 16 MiB each and prints their
# SHA-256 digests, against `sha256sum` and `openssl dgst -sha256` hashing the same files.
# Every digest must match. Prints the best of RUNS wall-clock times (the three commands
# taking turns), the medians of the rounds' two ratios (ours / peer), our run's peak resident
# memory and page faults, and the machine's load. With BASE naming another tuvo (a build of
# the main line, say), it takes its turn in every round as well, and the median of ours / its
# time is printed beside the peers' ratios.
# Usage: [BASE=path/to/base/tuvo] bench/document_bench.sh [path/to/tuvo]
#        (default: build/bin/tuvo)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TUVO="${1:-$ROOT/build/bin/tuvo}"
RUNS="${RUNS:-7}"
BASE="${BASE:-}"
FILES=12

WORK="$(mktemp -d "${TMPDIR:-/tmp}/tuvo-document-bench.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# Paragraphs of 20 to 40 lines, a heading every 200 lines, a few multi-byte characters;
# each file exactly 16 MiB.
python3 - "$WORK" "$FILES" <<'PY'
import random, sys
work, files = sys.argv[1], int(sys.argv[2])
size = 16 * 1024 * 1024
words = ["alpha", "beta", "gamma", "delta", "naïve", "café", "data", "chunk", "line", "text"]
for i in range(files):
    rnd = random.Random(i)
    out, total, line = [], 0, 0
    while total < size:
        if line % 200 == 0:
            s = "#" * (1 + (line // 200) % 3) + " Section %d\n" % line
        elif rnd.random() < 1 / 30:
            s = "\n"
        else:
            s = " ".join(rnd.choice(words) for _ in range(rnd.randint(6, 14))) + "\n"
        out.append(s)
        total += len(s.encode())
        line += 1
    data = "".join(out).encode()[:size]
    # End on a whole character and a line feed.
    while data and (data[-1] & 0xC0) == 0x80:
        data = data[:-1]
    data = data[:-1] + b"\n" if data else data
    data += b"x" * (size - len(data))
    with open("%s/doc%02d.md" % (work, i), "wb") as f:
        f.write(data)
PY

"$TUVO" asm "$ROOT/bench/document_extract.tusm" -o "$WORK/extract.tubc" >/dev/null
docs=("$WORK"/doc*.md)

ours="$("$TUVO" run "$WORK/extract.tubc" -- "${docs[@]}")"
theirs="$(sha256sum "${docs[@]}" | awk '{print $1}')"
ssl="$(openssl dgst -sha256 "${docs[@]}" | awk '{print $NF}')"
if [ "$ours" != "$theirs" ] || [ "$ours" != "$ssl" ]; then
  echo "document_bench: digests differ" >&2
  exit 1
fi
if [ -n "$BASE" ]; then
  "$BASE" asm "$ROOT/bench/document_extract.tusm" -o "$WORK/base.tubc" >/dev/null
  if [ "$("$BASE" run "$WORK/base.tubc" -- "${docs[@]}")" != "$ours" ]; then
    echo "document_bench: the base build's digests differ" >&2
    exit 1
  fi
fi

# Wall-clock nanoseconds of one run of the command, its output dropped.
wall_ns() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $((end - start))
}

# The three commands take turns, one run each per round, so a change in the machine's load
# during the measurement falls on all of them alike. Each round gives two ratios (ours / peer);
# their medians are the figures, printed with each command's best time.
t_ours="" t_sum="" t_ssl="" t_base="" r_sum=() r_ssl=() r_base=()
for _ in $(seq "$RUNS"); do
  a=$(wall_ns "$TUVO" run "$WORK/extract.tubc" -- "${docs[@]}")
  if [ -n "$BASE" ]; then
    d=$(wall_ns "$BASE" run "$WORK/base.tubc" -- "${docs[@]}")
    if [ -z "$t_base" ] || [ "$d" -lt "$t_base" ]; then t_base=$d; fi
    r_base+=("$(awk -v a="$a" -v d="$d" 'BEGIN { printf "%.4f", a / d }')")
  fi
  b=$(wall_ns sha256sum "${docs[@]}")
  c=$(wall_ns openssl dgst -sha256 "${docs[@]}")
  if [ -z "$t_ours" ] || [ "$a" -lt "$t_ours" ]; then t_ours=$a; fi
  if [ -z "$t_sum" ] || [ "$b" -lt "$t_sum" ]; then t_sum=$b; fi
  if [ -z "$t_ssl" ] || [ "$c" -lt "$t_ssl" ]; then t_ssl=$c; fi
  r_sum+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
  r_ssl+=("$(awk -v a="$a" -v c="$c" 'BEGIN { printf "%.4f", a / c }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m_sum=$(median "${r_sum[@]}")
m_ssl=$(median "${r_ssl[@]}")
# Peak resident memory and page faults of one more run of ours (faults cost far more than
# the writes that take them here, so they are reported with the times). The run is spawned
# without a copy of the caller, whose copied pages would otherwise count as its faults.
usage=$(python3 -c '
import os, sys
pid = os.posix_spawnp(sys.argv[1], sys.argv[1:], os.environ,
                      file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
_, status, ru = os.wait4(pid, 0)
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit("document_bench: the run failed")
print(ru.ru_maxrss, ru.ru_minflt + ru.ru_majflt)' "$TUVO" run "$WORK/extract.tubc" -- "${docs[@]}")
read -r rss_kb faults <<<"$usage"

load=$(awk '{ print $1, $2, $3 }' /proc/loadavg 2>/dev/null || echo "?")
awk -v a="$t_ours" -v b="$t_sum" -v c="$t_ssl" -v ms="$m_sum" -v mc="$m_ssl" -v r="$rss_kb" \
    -v f="$faults" -v n="$RUNS" -v load="$load" 'BEGIN {
  printf "document extract 12 x 16 MiB, best of %d: %.3f s; sha256sum %.3f s; openssl %.3f s; ", n, a / 1e9, b / 1e9, c / 1e9
  printf "median ratio vs sha256sum %.2f (target < 1.0), vs openssl %.2f (target < 1.5); ", ms, mc
  printf "peak RSS %.1f MB (target < 100); %d page faults; load %s\n", r / 1024, f, load
}'
if [ -n "$BASE" ]; then
  awk -v d="$t_base" -v mb="$(median "${r_base[@]}")" 'BEGIN {
    printf "base build, best: %.3f s; median ratio ours / base %.2f\n", d / 1e9, mb
  }'
fi
