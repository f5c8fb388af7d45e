#!/usr/bin/env bash
# A project of 300 tests that each hand their work to a cached thread (a library's queue thread or a
# cached executor, started by the first test that needs it), run by one or two varnoset builds, cold
# (no state) and then learned (the state of the cold run). For each run it prints the wall-clock
# time, the outcomes' tally, and every fork the Python side made, by who made it:
#
#   workers      the warm pool parent forking socket workers (beyond the run's first N: fresh workers
#                that replaced one)
#   test forks   a worker forking a test's process; from the pool parent: a test it forked for a worker
#                that holds a thread
#   interpreters workers that imported the project themselves (fresh persistent workers)
#
#   bench/thread_cache_bench.sh [BUILD_DIR [BEFORE_BUILD_DIR]]   (from the source root)
#
# BUILD_DIR defaults to build (this tree's worker script); BEFORE_BUILD_DIR, when given, is run the
# same way with the worker script of the tree it belongs to (its ../py-shim/shim.py), e.g.
# /work/main/build. Environment: WORKERS (default 4), VARNOSET_PYTHON (default /usr/bin/python3).
# The forks are counted by a sitecustomize module put first on PYTHONPATH for these runs only: it
# logs each fork (os.register_at_fork) with the Python function that asked for it, and each
# interpreter start with its command line.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
after=${1:-$src/build}
before=${2:-}
workers=${WORKERS:-4}
export VARNOSET_PYTHON=${VARNOSET_PYTHON:-/usr/bin/python3}
export VARNOSET_NO_DAEMON=1

work=$(mktemp -d "${TMPDIR:-/tmp}/varnoset-threadcache-XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work

# The project: 10 modules of 30 tests; even modules use the queue thread, odd ones the executor.
make_project() {
  local root=$1
  mkdir -p "$root/cachelib" "$root/tests"
  printf '[pytest]\n' >"$root/pytest.ini"
  # The thread-cache library of the test fixture: one copy of it, used by both.
  cp "$src/tests/fixtures/threadcache_project/cachelib/__init__.py" "$root/cachelib/"
  local m t
  for ((m = 0; m < 10; m++)); do
    {
      echo "from cachelib import executor, run_in_thread"
      for ((t = 0; t < 30; t++)); do
        echo
        echo
        echo "def test_job_${t}():"
        if ((m % 2 == 0)); then
          echo "    assert run_in_thread(lambda: ${t} * 2) == $((t * 2))"
        else
          echo "    assert executor().submit(pow, ${t}, 2).result(timeout=5) == $((t * t))"
        fi
      done
    } >"$root/tests/test_cache_${m}.py"
  done
}

mkdir -p "$work/hook"
cat >"$work/hook/sitecustomize.py" <<'EOF'
import os
import sys

_LOG = os.environ.get("THREADCACHE_BENCH_LOG")


def _note(text):
    with open(_LOG, "a") as out:
        out.write(text + "\n")


def _before_fork():
    frame = sys._getframe(1)
    _note("fork %s" % frame.f_code.co_name)


if _LOG:
    _note("start " + " ".join(sys.argv[2:]))
    os.register_at_fork(before=_before_fork)
EOF

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

summary() {
  local log=$1
  awk -v n="$workers" '
    /^start .*--pool 0/ { next }
    /^start .*--probe/ { next }
    /^start --restore/ || /^start $/ || /^start --modules/ { interp++ }
    /^fork pool_parent_main/ { pool++ }
    /^fork _fork_test/ { parent_tests++ }
    /^fork (_fork_batch|_fork_here)/ { worker_tests++ }
    END {
      extra = pool > n ? pool - n : 0
      printf "workers forked %d (fresh after the first %d: %d), test forks by workers %d, by the pool parent %d, workers importing the project %d\n", pool, n, extra, worker_tests, parent_tests, interp
    }' "$log"
}

run_build() {
  local label=$1 build=$2 shim=$3
  local root=$work/$label/project
  make_project "$root"
  for run in cold learned; do
    local log=$work/$label/$run.log
    : >"$log"
    local t0 t1 out
    t0=$(now)
    out=$(THREADCACHE_BENCH_LOG=$log PYTHONPATH=$work/hook VARNOSET_SHIM=$shim \
      "$build/cli/varnoset" run -q -n "$workers" "$root" 2>&1 >/dev/null | grep -E "passed" || true)
    t1=$(now)
    printf '%-7s %-8s %6ss  %s\n' "$label" "$run" "$(elapsed "$t0" "$t1")" "$out"
    printf '                        %s\n' "$(summary "$log")"
  done
}

[ -n "$before" ] && run_build before "$before" "$(cd "$before/.." && pwd)/py-shim/shim.py"
run_build after "$after" "$src/py-shim/shim.py"
