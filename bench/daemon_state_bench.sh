#!/usr/bin/env bash
# Measures what the learned state costs a run on the networkx suite, in process and through a warm
# daemon: the learned in-process `varnoset run -n N`, the warm daemon's no-change replay and its run
# after one test file changed, whether each run rewrote the state file, the file's size, and the
# "load state" and "persist" phases each run reports (VARNOSET_TIMING; the daemon's lines come
# from its log). At the end: where the state file's bytes go (records, deps, distinct deps lists)
# and, with the build's varnoset-state-bench, the file's load, whole-copy and save times measured
# alone. Run it once per build to compare two builds:
#
#   BUILD=/path/to/old/build bench/daemon_state_bench.sh
#   bench/daemon_state_bench.sh                      (build/ beside this script's directory)
#   RUNS=5 WORKERS=8 bench/daemon_state_bench.sh     (defaults: 3 runs of each, 4 workers)
#
# Everything (the suite's copy, TMPDIR and so the daemon's socket) lives in a fresh temp dir; the
# daemon is stopped on every exit path.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
client=$build/cli/varnoset
daemon=$build/daemon/varnoset-daemon
workers=${WORKERS:-4}
runs=${RUNS:-3}
corpus=${CORPUS_SH:-/work/shared/corpus.sh}
changed_file=algorithms/tests/test_cycles.py

[ -x "$client" ] && [ -x "$daemon" ] || { echo "no programs in $build: build first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/varnoset-state-bench-XXXXXX")
mkdir -p "$work/tmp"
export TMPDIR=$work/tmp
unset VARNOSET_SOCKET VARNOSET_NO_DAEMON VARNOSET_CACHE_DIR PYTHONDONTWRITEBYTECODE
export VARNOSET_DAEMON_BIN=$daemon VARNOSET_TIMING=1
export VARNOSET_SHIM=${VARNOSET_SHIM:-$here/py-shim/shim.py}

# shellcheck source=/dev/null
source "$corpus" networkx "$work/corpus"
stop_daemon() { "$client" daemon stop "$ROOT" >/dev/null 2>&1 || true; }
trap 'stop_daemon; rm -rf "$work"' EXIT
"$PY" -m compileall -q "$ROOT" >/dev/null || true
state=$ROOT/.varnoset-state.json
log=$ROOT/.varnoset-cache/daemon.log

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
version() { stat -c '%i %Y.%y' "$state" 2>/dev/null || echo none; }
# The "load state" and "persist" phases among a run's timing lines: "load=Xms persist=Yms". A daemon
# run reports them as run_full's phases (its "load state" includes the cached collection); an
# in-process run as the client's "effective_plan (state load)" and "record_hints".
phases() {
  local load persist
  load=$(grep -E 'run_full: load state |cli: effective_plan \(state load\) ' "$1" | tail -1 |
    sed -E 's/.*(load state|state load\)) ([0-9.]+)ms.*/\2/') || true
  persist=$(grep -E 'run_full: persist |cli: record_hints ' "$1" | tail -1 |
    sed -E 's/.*(persist|record_hints) ([0-9.]+)ms.*/\2/') || true
  echo "load=${load:-?}ms persist=${persist:-?}ms"
}
wrote() { [ "$1" = "$2" ] && echo "state untouched" || echo "state rewritten"; }
edit_changed_file() { echo "# edit $1" >>"$ROOT/$changed_file"; }

echo "networkx at $ROOT with $build; $workers workers, $runs runs each; load: $(cut -d' ' -f1-3 /proc/loadavg)"

t=$(VARNOSET_NO_DAEMON=1 timed "$client" run -n "$workers" "$ROOT")
echo "learning run, in process: ${t}s  $(tally)"
echo "state file: $(stat -c %s "$state") bytes"

learned=()
for i in $(seq "$runs"); do
  before=$(version)
  t=$(VARNOSET_NO_DAEMON=1 timed "$client" run -n "$workers" "$ROOT")
  learned+=("$t")
  echo "learned in process #$i: ${t}s  $(tally)  $(phases "$work/last.err")  $(wrote "$before" "$(version)")"
done

"$client" daemon start "$ROOT"
t=$(timed "$client" run -n "$workers" "$ROOT")
grep -q ' via daemon$' "$work/last.err" || { echo "the first daemon run did not go through the daemon:" >&2; cat "$work/last.err" >&2; exit 1; }
echo "daemon's first run (starts the warm pool): ${t}s  $(tally)"

replay=()
for i in $(seq "$runs"); do
  before=$(version)
  t=$(timed "$client" run -n "$workers" "$ROOT")
  grep -q ' via daemon$' "$work/last.err" || { echo "run #$i did not go through the daemon" >&2; exit 1; }
  replay+=("$t")
  echo "warm daemon, no change #$i: ${t}s  $(tally)  $(phases "$log")  $(wrote "$before" "$(version)")"
done

edited=()
for i in $(seq "$runs"); do
  edit_changed_file "$i"
  before=$(version)
  t=$(timed "$client" run -n "$workers" "$ROOT")
  grep -q ' via daemon$' "$work/last.err" || { echo "edited run #$i did not go through the daemon" >&2; exit 1; }
  edited+=("$t")
  echo "warm daemon, $changed_file edited #$i: ${t}s  $(tally)  $(phases "$log")  $(wrote "$before" "$(version)")"
done
stop_daemon
echo "state file: $(stat -c %s "$state") bytes"
"$PY" - "$state" <<'PYEOF'
import json, sys
raw = open(sys.argv[1], "rb").read()
state = json.loads(raw)
tests = state["tests"]
deps = [record["deps"] for record in tests.values()]
dep_bytes = sum(len(json.dumps(d, separators=(",", ":"))) for d in deps)
keys = ", ".join(f"{k} {len(json.dumps(v, separators=(',', ':')))}" for k, v in state.items())
print(f"state bytes by key: {keys}")
print(f"records {len(tests)}, deps entries {sum(map(len, deps))} ({dep_bytes} bytes, "
      f"{100 * dep_bytes / len(raw):.0f}% of the file), distinct deps lists "
      f"{len(set(map(tuple, deps)))}, distinct paths {len({p for d in deps for p in d})}, "
      f"absolute {sum(p.startswith('/') for d in deps for p in d)}, "
      f"repeated within a record {sum(len(d) - len(set(d)) for d in deps)}")
PYEOF
if [ -x "$build/bench/varnoset-state-bench" ]; then
  echo "the state file alone (varnoset-state-bench --file):"
  "$build/bench/varnoset-state-bench" --file "$state" | sed 's/^/  /'
fi

learned_m=$(median "${learned[@]}")
replay_m=$(median "${replay[@]}")
edited_m=$(median "${edited[@]}")
printf 'medians: learned in process %.2fs, warm daemon no change %.2fs, warm daemon one file edited %.2fs\n' \
  "$learned_m" "$replay_m" "$edited_m"
printf 'ratios: learned/no-change %.2fx, learned/edited %.2fx\n' \
  "$(echo "$learned_m / $replay_m" | bc -l)" "$(echo "$learned_m / $edited_m" | bc -l)"
