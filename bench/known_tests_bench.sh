#!/usr/bin/env bash
# A project whose main test file holds 7,600 tests made by a class factory (760 classes of ten
# methods, bound to module names in a loop: the scan sees none of them) beside 20 ordinary files of
# 25 tests, run by `pytest -n N` and by one or two varnoset builds with -n N --shard-modules, cold (no
# state) and then learned (the state of the cold run). For each varnoset run it prints the wall
# time, the ratio to pytest -n N, the outcomes' tally and how many units the factory's tests ran in
# (one unit: the file ran as one whole-file item on one lane).
#
#   bench/known_tests_bench.sh [BUILD_DIR [BEFORE_BUILD_DIR]]   (from the source root)
#
# BUILD_DIR defaults to build (with this tree's worker script); BEFORE_BUILD_DIR, when given, runs
# the same way with the worker script of the tree it belongs to (its ../py-shim/shim.py), e.g.
# /work/main/build. Environment: WORKERS (default 8), VARNOSET_PYTHON (default /usr/bin/python3),
# FACTORY_CLASSES (default 760).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
after=${1:-$src/build}
before=${2:-}
workers=${WORKERS:-8}
classes=${FACTORY_CLASSES:-760}
export VARNOSET_PYTHON=${VARNOSET_PYTHON:-/usr/bin/python3}
export VARNOSET_NO_DAEMON=1

work=$(mktemp -d "${TMPDIR:-/tmp}/varnoset-known-XXXXXX")
trap 'rm -rf "$work"' EXIT
project=$work/project
mkdir -p "$project/tests"
printf '[pytest]\n' >"$project/pytest.ini"
cat >"$project/tests/test_factory.py" <<PYEOF
# Each test does about a millisecond of work.


def _work(n):
    return sum(i * i for i in range(n))


def make_suite(n):
    class Suite:
        pass

    for m in range(10):
        def test(self, m=m):
            assert _work(3000 + m) > 0
        setattr(Suite, "test_%d" % m, test)
    Suite.__name__ = Suite.__qualname__ = "TestSuite%04d" % n
    return Suite


for _n in range($classes):
    globals()["TestSuite%04d" % _n] = make_suite(_n)
PYEOF
for f in $(seq -w 1 20); do
  {
    printf 'def _work(n):\n    return sum(i * i for i in range(n))\n\n'
    for t in $(seq 1 25); do
      printf '\ndef test_%d():\n    assert _work(3000) > 0\n' "$t"
    done
  } >"$project/tests/test_plain_$f.py"
done
"$VARNOSET_PYTHON" -m compileall -q "$project" >/dev/null

seconds() { "$VARNOSET_PYTHON" -c 'import time; print(f"{time.monotonic():.3f}")'; }

start=$(seconds)
(cd "$project" && "$VARNOSET_PYTHON" -m pytest -q -p no:cacheprovider -n "$workers" >"$work/pytest.out" 2>&1) || true
pytest_s=$("$VARNOSET_PYTHON" -c "print(f'{$(seconds) - $start:.2f}')")
echo "pytest -n $workers: ${pytest_s}s  $(tail -1 "$work/pytest.out")"

run_build() {
  local label=$1 build=$2
  local shim
  shim=$(cd "$build/.." && pwd)/py-shim/shim.py
  rm -f "$project/.varnoset-state.json"
  for phase in cold learned; do
    start=$(seconds)
    VARNOSET_SHIM=$shim "$build/cli/varnoset" run -q -n "$workers" --shard-modules \
      --report "$work/report.json" "$project" >"$work/out.txt" 2>"$work/err.txt" || true
    local took
    took=$("$VARNOSET_PYTHON" -c "print(f'{$(seconds) - $start:.2f}')")
    "$VARNOSET_PYTHON" - "$work/report.json" "$label" "$phase" "$took" "$pytest_s" <<'PYEOF'
import json, sys
report, label, phase, took, pytest_s = sys.argv[1:]
data = json.load(open(report))
units = {t.get("unit") for t in data["tests"] if t["node_id"].startswith("tests/test_factory.py::")}
print("%-7s %-8s %6.2fs  x%.2f of pytest  %d passed %d failed  factory tests in %d unit(s)" % (
    label, phase, float(took), float(pytest_s) / float(took), data["passed"], data["failed"], len(units)))
PYEOF
  done
}

if [ -n "$before" ]; then
  run_build before "$before"
fi
run_build after "$after"
