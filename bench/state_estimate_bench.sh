#!/usr/bin/env bash
# ESTIMATE_MEASURE_PROBABILITY over 1,000,000 jittered collapses against numpy's vectorised
# version of the same draws: both means, their difference and the time ratio.
set -euo pipefail
TUVO="$1"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$TUVO" asm "$ROOT/bench/state_estimate.tusm" -o "$work/estimate.tubc"
start=$(date +%s.%N)
ours=$("$TUVO" run "$work/estimate.tubc" --instruction-limit 100000000)
ours_time=$(echo "$(date +%s.%N) - $start" | bc -l)
echo "tuvo estimate 1e6: mean $ours, $(printf '%.3f' "$ours_time") s"
# The first python with numpy (the Debian package installs it for the system python).
PY=""
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import numpy' 2>/dev/null; then PY="$candidate"; break; fi
done
if [ -z "$PY" ]; then
  echo "numpy not available: no numpy figures"
  exit 0
fi
read -r theirs theirs_time < <("$PY" "$ROOT/bench/state_estimate_numpy.py")
echo "numpy estimate 1e6: mean $theirs, $(printf '%.3f' "$theirs_time") s"
python3 - "$ours" "$theirs" "$ours_time" "$theirs_time" <<'PY'
import sys
ours, theirs, t1, t2 = map(float, sys.argv[1:])
print(f"mean difference {abs(ours - theirs):.2e} ({'within' if abs(ours - theirs) <= 1e-3 else 'OUTSIDE'} 1e-3); time ratio tuvo/numpy {t1 / t2:.2f}")
PY
