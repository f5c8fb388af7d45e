#!/usr/bin/env bash
# Measures what a warm daemon buys on the networkx suite: `varnoset run -n 8` served by a running
# daemon (its second and later runs, when the warm pool parent already holds the project imported)
# against `pytest -n 8` and against the cold in-process `varnoset run -n 8`, in one script run.
#
#   bench/daemon_warm_bench.sh                 3 timed runs of each, 8 workers
#   RUNS=5 WORKERS=4 bench/daemon_warm_bench.sh
#
# Needs the build in $BUILD (default: build/ beside this script's directory). Everything (the
# suite's copy, TMPDIR and so the daemon's socket, the outcome cache) lives in a fresh temp dir; the
# daemon is stopped on every exit path. Prints each run's wall time and tally, the medians, the
# ratios, and the suite's import-and-collection time (pytest --collect-only) for comparison with
# what the warm daemon saves over the cold run.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
client=$build/cli/varnoset
daemon=$build/daemon/varnoset-daemon
workers=${WORKERS:-8}
runs=${RUNS:-3}
corpus=${CORPUS_SH:-/work/shared/corpus.sh}

[ -x "$client" ] && [ -x "$daemon" ] || { echo "no programs in $build: build first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/varnoset-daemon-bench-XXXXXX")
mkdir -p "$work/tmp" "$work/cache"
export TMPDIR=$work/tmp
unset VARNOSET_SOCKET VARNOSET_NO_DAEMON VARNOSET_TIMING PYTHONDONTWRITEBYTECODE
export VARNOSET_CACHE_DIR=$work/cache VARNOSET_DAEMON_BIN=$daemon
export VARNOSET_SHIM=${VARNOSET_SHIM:-$here/py-shim/shim.py}

# shellcheck source=/dev/null
source "$corpus" networkx "$work/corpus"
stop_daemon() { "$client" daemon stop "$ROOT" >/dev/null 2>&1 || true; }
trap 'stop_daemon; rm -rf "$work"' EXIT
# Both runners then read the same bytecode instead of compiling on their first run.
"$PY" -m compileall -q "$ROOT" >/dev/null || true

now() { date +%s.%N; }
# Runs "$@" with its output in $work/last.{out,err}; prints the wall seconds.
timed() {
  local start end
  start=$(now)
  "$@" >"$work/last.out" 2>"$work/last.err" || true
  end=$(now)
  echo "$end - $start" | bc -l
}
tally() { grep -E '^[0-9]+ passed' "$work/last.err" | tail -1 || tail -1 "$work/last.out"; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "networkx at $ROOT; $workers workers, $runs timed runs each; load: $(cut -d' ' -f1-3 /proc/loadavg)"

collect_s=$(cd "$ROOT" && timed "$PY" -m pytest -q -p no:cacheprovider --collect-only "$ROOT")
echo "import and collection (pytest --collect-only): ${collect_s}s"

pytest_times=()
for i in $(seq "$runs"); do
  t=$(cd "$ROOT" && timed "$PY" -m pytest -q -p no:cacheprovider -n "$workers" "$ROOT")
  pytest_times+=("$t")
  echo "pytest -n $workers #$i: ${t}s  $(tail -1 "$work/last.out")"
done

cold_times=()
for i in $(seq "$runs"); do
  t=$(VARNOSET_NO_DAEMON=1 timed "$client" run -n "$workers" "$ROOT")
  cold_times+=("$t")
  echo "varnoset run -n $workers, in process #$i: ${t}s  $(tally)"
done

"$client" daemon start "$ROOT"
t=$(timed "$client" run -n "$workers" "$ROOT")
grep -q ' via daemon$' "$work/last.err" || { echo "the first daemon run did not go through the daemon:" >&2; cat "$work/last.err" >&2; exit 1; }
echo "varnoset run -n $workers, daemon's first run (starts the warm pool): ${t}s  $(tally)"
warm_times=()
for i in $(seq "$runs"); do
  t=$(timed "$client" run -n "$workers" "$ROOT")
  grep -q ' via daemon$' "$work/last.err" || { echo "run #$i did not go through the daemon" >&2; exit 1; }
  warm_times+=("$t")
  echo "varnoset run -n $workers, warm daemon #$i: ${t}s  $(tally)"
done
stop_daemon

pytest_m=$(median "${pytest_times[@]}")
cold_m=$(median "${cold_times[@]}")
warm_m=$(median "${warm_times[@]}")
printf 'medians: pytest -n %s %.2fs, cold in-process %.2fs, warm daemon %.2fs\n' "$workers" "$pytest_m" "$cold_m" "$warm_m"
printf 'ratios: pytest/warm %.2fx, cold/warm %.2fx; cold - warm = %.2fs (import and collection: %.2fs)\n' \
  "$(echo "$pytest_m / $warm_m" | bc -l)" "$(echo "$cold_m / $warm_m" | bc -l)" \
  "$(echo "$cold_m - $warm_m" | bc -l)" "$collect_s"
