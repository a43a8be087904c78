#!/usr/bin/env bash
# infer on the identity model with 100 parameters and 100 data values: random-walk
# Metropolis with 10,000 samples (1,000 burn-in) and one-step SMC with 10,000 particles,
# against the same loops written with numpy. Reports the best wall times of a few runs
# (INFERENCE_RUNS, default 5), their ratios and the peak memory of the tuvo process for the
# MCMC run.
set -euo pipefail
TUVO="$1"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A program making the "infer" cell, initial zeros and data 0.01, then one infer call.
program() {
  local algorithm="$1"
  {
    echo ".function main 0 240"
    echo "LOAD_CONST R1 infer"
    echo "HOST_CALL shared_information R1 1 R2"
    echo "MOVE R3 R2"
    echo "LOAD_CONST R4 read"
    echo "HOST_CALL shared_grant R3 2 R5"
    for i in $(seq 100 199); do echo "LOAD_CONST R$i 0"; done
    echo "ARRAY_NEW R10 R100 100"
    echo "HOST_CALL tensor R10 1 R20"
    for i in $(seq 100 199); do echo "LOAD_CONST R$i 0.01"; done
    echo "ARRAY_NEW R10 R100 100"
    echo "HOST_CALL tensor R10 1 R22"
    echo "LOAD_FUNCTION R21 f"
    echo "$algorithm"
    echo "HOST_CALL infer R20 4 R30"
    echo "PRINT R30"
    echo "HALT"
    echo ".function f 1 2"
    echo "RETURN R0"
  } > "$work/$2.tusm"
  "$TUVO" asm "$work/$2.tusm" -o "$work/$2.tubc"
}
# infer's arguments must sit in R20..R23.
program $'LOAD_CONST R6 10000\nLOAD_CONST R7 1000\nHOST_CALL mcmc R6 2 R23' mcmc
program $'LOAD_CONST R6 10000\nHOST_CALL smc R6 1 R23' smc

RUNS="${INFERENCE_RUNS:-5}"
timed() {  # prints "seconds peak_kib user_seconds system_seconds"
  /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" > "$work/out"
  cat "$work/time"
}
# The best wall time of $RUNS runs of the whole process, start to exit, in seconds (the
# machine is often busy: the best run is the one least disturbed by other work).
best_wall() {
  local best="" i start end t
  for ((i = 0; i < RUNS; i++)); do
    start=$(date +%s%N)
    "$@" > "$work/out"
    end=$(date +%s%N)
    t=$(( end - start ))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.4f", ns / 1e9 }'
}
# One run for the peak memory and CPU time, then the best wall time.
read -r _ mcmc_kib mcmc_user mcmc_sys < <(timed "$TUVO" run "$work/mcmc.tubc" --instruction-limit 100000000)
mcmc_time=$(best_wall "$TUVO" run "$work/mcmc.tubc" --instruction-limit 100000000)
echo "tuvo mcmc S=10000 B=1000 w=100: $(cat "$work/out"), best of $RUNS ${mcmc_time} s (cpu ${mcmc_user} + ${mcmc_sys} s), peak $((mcmc_kib / 1024)) MiB"
read -r _ _ smc_user smc_sys < <(timed "$TUVO" run "$work/smc.tubc" --instruction-limit 100000000)
smc_time=$(best_wall "$TUVO" run "$work/smc.tubc" --instruction-limit 100000000)
echo "tuvo smc N=10000 w=100: $(cat "$work/out"), best of $RUNS ${smc_time} s (cpu ${smc_user} + ${smc_sys} s)"

PY=""
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import numpy' 2>/dev/null; then PY="$candidate"; break; fi
done
if [ -z "$PY" ]; then
  echo "numpy not available: no numpy figures"
  exit 0
fi
# numpy's loops time themselves; each run is a fresh process, as each tuvo run is.
np_mcmc="" np_smc=""
for ((i = 0; i < RUNS; i++)); do
  read -r a b < <(OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 "$PY" "$ROOT/bench/inference_numpy.py")
  np_mcmc=$(python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" $np_mcmc "$a")
  np_smc=$(python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" $np_smc "$b")
done
echo "numpy mcmc: best of $RUNS ${np_mcmc} s; numpy smc: best of $RUNS ${np_smc} s"
python3 - "$mcmc_time" "$np_mcmc" "$smc_time" "$np_smc" "$mcmc_kib" <<'PY'
import sys
a, b, c, d, kib = map(float, sys.argv[1:])
print(f"time ratio tuvo/numpy: mcmc {a / b:.2f}, smc {c / d:.2f}; "
      f"mcmc peak {kib / 1024:.1f} MiB ({'within' if kib <= 64 * 1024 else 'OVER'} 64 MiB)")
PY
