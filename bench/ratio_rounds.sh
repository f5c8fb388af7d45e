#!/usr/bin/env bash
# Wall-time ratios of varnoset against pytest-xdist on one of the shipped suites, over several
# interleaved rounds, so that a load spike on this shared machine hits every runner alike and one
# slow run of either side does not decide the ratio. Outcomes are not compared here: that is
# bench/real_suites.sh's job.
#
#   bench/ratio_rounds.sh                       networkx, 8 workers, 3 rounds
#   SUITE=mpmath ROUNDS=5 WORKERS=4 bench/ratio_rounds.sh
#   DAEMON=0 bench/ratio_rounds.sh              without the daemon's runs
#
# Each round runs, in this order: pytest -n WORKERS; varnoset with no state file (a first run, as on
# CI); varnoset again with the state that run left (learned); and, unless DAEMON=0, one run through
# a daemon kept warm across the rounds (its first run, which imports the suite, is made before the
# rounds and not counted). Prints each round's times, then the medians and median ratios.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
client=$build/cli/varnoset
workers=${WORKERS:-8}
suite=${SUITE:-networkx}
rounds=${ROUNDS:-3}
daemon=${DAEMON:-1}
corpus=${CORPUS_SH:-/work/shared/corpus.sh}

[ -x "$client" ] || { echo "no client at $client: build first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/varnoset-rounds-XXXXXX")
mkdir -p "$work/tmp"
# The corpus's package links are this run's own (another bench sourcing corpus.sh would empty a
# shared directory under a running suite).
export TMPDIR=$work/tmp
# shellcheck disable=SC1090
source "$corpus" "$suite" "$work/corpus" >/dev/null
unset PYTHONDONTWRITEBYTECODE
export VARNOSET_SHIM=${VARNOSET_SHIM:-$here/py-shim/shim.py}
export VARNOSET_CACHE_DIR=$work/cache VARNOSET_DAEMON_BIN=$build/daemon/varnoset-daemon
# The daemon serves a copy of its own: the in-process runs remove and rewrite their state file, and a
# daemon that saw its file change under it would load it again.
droot=$work/daemon/$suite
cleanup() {
  if [ "$daemon" != 0 ]; then
    "$client" daemon stop "$droot" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$PY" -m compileall -q "$ROOT" >/dev/null || true
# pytest's assertion-rewritten modules are written by the first run that imports them; written here,
# untimed, so that no timed run pays for what every later one reuses.
(cd "$ROOT" && "$PY" -m pytest -p no:cacheprovider -q --collect-only >/dev/null 2>&1) || true

now() { date +%s.%N; }
timed() {  # timed COMMAND...: runs it quietly, prints its wall seconds
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1 || true
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }'
}
in_process() { VARNOSET_NO_DAEMON=1 "$client" run -n "$workers" "$ROOT"; }
through_daemon() { env -u VARNOSET_NO_DAEMON "$client" run -n "$workers" "$droot"; }
xdist() { (cd "$ROOT" && "$PY" -m pytest -p no:cacheprovider -q -n "$workers"); }

state=$ROOT/.varnoset-state.json
if [ "$daemon" != 0 ]; then
  mkdir -p "$(dirname "$droot")"
  cp -a "$ROOT" "$droot"
  env -u VARNOSET_NO_DAEMON "$client" daemon start "$droot" >/dev/null
  through_daemon >/dev/null 2>&1 || true
fi

results=$work/rounds.txt
: >"$results"
for round in $(seq 1 "$rounds"); do
  x=$(timed xdist)
  rm -f "$state"
  cold=$(timed in_process)
  learned=$(timed in_process)
  warm=0
  if [ "$daemon" != 0 ]; then
    warm=$(timed through_daemon)
  fi
  echo "$x $cold $learned $warm" >>"$results"
  echo "round $round: pytest -n $workers ${x}s; varnoset cold ${cold}s, learned ${learned}s$([ "$daemon" != 0 ] && echo ", warm daemon ${warm}s")"
done

"$PY" - "$results" "$suite" "$workers" "$daemon" <<'PYEOF'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1]) if line.strip()]
suite, workers, daemon = sys.argv[2], sys.argv[3], sys.argv[4] != "0"
x, cold, learned, warm = (statistics.median(col) for col in zip(*rows))
def ratios(col):
    return statistics.median(r[0] / r[col] for r in rows if r[col] > 0)
print(f"== {suite}, {len(rows)} rounds, medians")
print(f"  pytest -n {workers}: {x:.2f}s")
print(f"  varnoset cold:    {cold:.2f}s  ratio {ratios(1):.2f}x")
print(f"  varnoset learned: {learned:.2f}s  ratio {ratios(2):.2f}x")
if daemon:
    print(f"  warm daemon:      {warm:.2f}s  ratio {ratios(3):.2f}x")
PYEOF
