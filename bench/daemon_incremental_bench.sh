#!/usr/bin/env bash
# The daemon's incremental run on a copy of the networkx test suite, next to `pytest -n 8`:
#   1. pytest -n 8 on the copy (reference time and failing count);
#   2. varnoset-daemon run (first run: everything runs, with line coverage to learn dependencies);
#   3. varnoset-daemon run again with nothing changed (runs nothing and starts no Python, except the
#      tests the first run could not answer: time-outs and tests a lost worker left unrun), then
#      once more (nothing at all), counting the processes it starts when strace is installed;
#   4. after `touch` of one source file (same bytes: still nothing runs);
#   5. after an edit of one source file (only the tests whose code ran there run again);
#   6. pytest -n 8 on the edited copy (its failing count must equal the daemon's).
#
#   bench/daemon_incremental_bench.sh [BUILD_DIR] [WORK_DIR]
# BUILD_DIR defaults to ./build; WORK_DIR to a new temporary directory. CORPUS_SH names the corpus
# script (default /work/shared/corpus.sh); EDIT_FILE the module edited in step 5, relative to the
# suite's root.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
work=${2:-$(mktemp -d)}
daemon_bin=$build/daemon/varnoset-daemon
edit_file=${EDIT_FILE:-algorithms/shortest_paths/unweighted.py}
[ -x "$daemon_bin" ] || { echo "no varnoset-daemon at $daemon_bin: build first" >&2; exit 1; }

# shellcheck disable=SC1090
source "${CORPUS_SH:-/work/shared/corpus.sh}" networkx "$work"
unset PYTHONDONTWRITEBYTECODE
for v in VARNOSET_FORCE_FORK VARNOSET_SUBINTERP VARNOSET_SOCKET VARNOSET_KEYWORD_EXPR VARNOSET_MARKER_EXPR \
         VARNOSET_STRICT_MARKERS VARNOSET_COVERAGE VARNOSET_RESTORE VARNOSET_TIMING; do
  unset "$v"
done
export VARNOSET_SHIM=$here/py-shim/shim.py
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
"$PY" -m compileall -q "$ROOT" >/dev/null || true

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

pytest_run() {  # prints "seconds failing"
  local t0 t1 out failed
  t0=$(now)
  out=$(cd "$ROOT" && "$PY" -m pytest -q -p no:cacheprovider -n 8 2>&1 | tail -n 3) || true
  t1=$(now)
  failed=$({ grep -oE '[0-9]+ (failed|error)' <<<"$out" || true; } | awk '{ s += $1 } END { print s + 0 }')
  echo "$(secs "$t0" "$t1") $failed"
}

daemon_run() {  # prints "seconds | count line"
  local t0 t1 line
  t0=$(now)
  line=$("$daemon_bin" run "$ROOT" 2>&1 >/dev/null | tail -n 1) || true
  t1=$(now)
  echo "$(secs "$t0" "$t1") | $line"
}

read -r pytest_s pytest_failed < <(pytest_run)
echo "pytest -n 8:                  ${pytest_s} s, ${pytest_failed} failing"
first=$(daemon_run)
echo "varnoset-daemon run (first):  ${first% | *} s   [${first#* | }]"
second=$(daemon_run)
echo "varnoset-daemon run (again):  ${second% | *} s   [${second#* | }]"
third=$(daemon_run)
echo "varnoset-daemon run (third):  ${third% | *} s   [${third#* | }]"
awk -v d="${third% | *}" -v p="$pytest_s" 'BEGIN { printf "  no-change run / pytest -n 8: %.2f%%\n", 100 * d / p }'
if command -v strace >/dev/null; then
  strace -f -qq -e trace=execve -o "$work/strace.txt" "$daemon_bin" run "$ROOT" 2>/dev/null || true
  echo "  processes started by a no-change run: $(($(grep -c 'execve(' "$work/strace.txt") - 1))"
fi
touch "$ROOT/$edit_file"
touched=$(daemon_run)
echo "after touch of $edit_file: ${touched% | *} s   [${touched#* | }]"
printf '\n# edited by the benchmark\n' >>"$ROOT/$edit_file"
edited=$(daemon_run)
echo "after edit of $edit_file:  ${edited% | *} s   [${edited#* | }]"
read -r pytest2_s pytest2_failed < <(pytest_run)
echo "pytest -n 8 (edited copy):    ${pytest2_s} s, ${pytest2_failed} failing"
