#!/usr/bin/env bash
# Runs the networkx test suite (shipped inside the installed package, copied to a temp dir) through
# varnoset's in-process run (run_with, via the bench driver) and through pytest, and prints the
# wall-clock times and ratios:
#
#   bench/run_bench.sh [BUILD_DIR]      (from the source root; BUILD_DIR defaults to build)
#
# Environment: WORKERS (default 8), RUNS (default 1; the best run of each counts), SUITE (networkx or
# mpmath), VARNOSET_SHIM (default py-shim/shim.py of this tree).
# The varnoset run uses the client's defaults: fork tier, shared import, restorable tests in process.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
driver=$build/bench/varnoset-run-bench
workers=${WORKERS:-8}
runs=${RUNS:-1}
suite=${SUITE:-networkx}
[ -x "$driver" ] || { echo "no bench driver at $driver: build first" >&2; exit 1; }
export VARNOSET_SHIM=${VARNOSET_SHIM:-$src/py-shim/shim.py}
[ -f "$VARNOSET_SHIM" ] || { echo "no worker script at $VARNOSET_SHIM" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/varnoset-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
# shellcheck disable=SC1091
source /work/shared/corpus.sh "$suite" "$work/corpus" >/dev/null
unset PYTHONDONTWRITEBYTECODE
"$PY" -m compileall -q "$ROOT" >/dev/null 2>&1 || true
for v in VARNOSET_KEYWORD_EXPR VARNOSET_MARKER_EXPR VARNOSET_STRICT_MARKERS VARNOSET_MEMORY_LIMIT_MB; do
  unset "$v"
done

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

vs_best= xd_best= serial_best= summary=
for ((i = 0; i < runs; i++)); do
  t0=$(now)
  summary=$("$driver" "$ROOT" --workers "$workers")
  t1=$(now)
  vs_best=$(best "$vs_best" "$(elapsed "$t0" "$t1")")
  echo "varnoset run_with:   $(elapsed "$t0" "$t1")s  $summary" >&2

  t0=$(now)
  (cd "$ROOT" && "$PY" -m pytest -q -p no:cacheprovider -n "$workers" >"$work/xdist.log" 2>&1) || true
  t1=$(now)
  xd_best=$(best "$xd_best" "$(elapsed "$t0" "$t1")")
  echo "pytest -n $workers:        $(elapsed "$t0" "$t1")s  $(tail -1 "$work/xdist.log")" >&2

  t0=$(now)
  (cd "$ROOT" && "$PY" -m pytest -q -p no:cacheprovider >"$work/serial.log" 2>&1) || true
  t1=$(now)
  serial_best=$(best "$serial_best" "$(elapsed "$t0" "$t1")")
  echo "pytest (serial):     $(elapsed "$t0" "$t1")s  $(tail -1 "$work/serial.log")" >&2
done

sum_ms=$(sed -n 's/.*sum_ms=\([0-9]*\).*/\1/p' <<<"$summary")
awk -v vs="$vs_best" -v xd="$xd_best" -v se="$serial_best" -v sum="$sum_ms" -v n="$workers" 'BEGIN {
  printf "suite %s, %d workers, best of runs:\n", ENVIRON["SUITE"] == "" ? "networkx" : ENVIRON["SUITE"], n
  printf "  varnoset %.2fs   pytest -n %d %.2fs   pytest serial %.2fs   sum of test durations / %d = %.2fs\n",
         vs, n, xd, se, n, sum / 1000 / n
  printf "  pytest -n %d / varnoset = %.2fx   serial / varnoset = %.2fx\n", n, xd / vs, se / vs
}'
