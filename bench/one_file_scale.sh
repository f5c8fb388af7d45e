#!/usr/bin/env bash
# Times varnoset against pytest on one test file of N tests, for each N given, to show whether the
# cost grows with the count of tests in a file or faster than it.
#
#   bench/one_file_scale.sh                   N = 5000 10000 20000, 4 workers
#   SIZES="2000 4000" WORKERS=2 bench/one_file_scale.sh
#
# Half the tests are plain functions, half come from one parametrised function, so both the scanned
# ids and the ids only pytest's own collection produces are in the file. Each size runs in a fresh
# copy with no state file and no daemon; the tallies of both runners are printed beside the times so
# a fast run with wrong results shows as such.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
client=$build/cli/varnoset
python=${VARNOSET_PYTHON:-python3}
workers=${WORKERS:-4}
sizes=${SIZES:-5000 10000 20000}

[ -x "$client" ] || { echo "no client at $client: build first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/varnoset-scale-XXXXXX")
trap 'rm -rf "$work"' EXIT

export VARNOSET_PYTHON=$python
export VARNOSET_SHIM=${VARNOSET_SHIM:-$here/py-shim/shim.py}
export VARNOSET_NO_DAEMON=1
export PYTHONDONTWRITEBYTECODE=1

seconds() { date +%s.%N; }
# CPU seconds (user + system) of a command and every process it waited for: on a busy machine this
# moves far less than the wall time does.
cpu_of() { /usr/bin/time -f '%U %S' -o "$work/cpu" "$@" >"$work/out" 2>&1 || true; awk '{print $1 + $2}' "$work/cpu"; }

printf '%8s  %10s  %10s  %6s  %9s  %9s  %s\n' tests varnoset pytest ratio "cpu ours" "cpu pytest" tallies
for n in $sizes; do
  project=$work/p$n
  mkdir -p "$project"
  half=$((n / 2))
  "$python" - "$project/test_many.py" "$half" "$((n - half))" <<'PYEOF'
import sys
path, plain, params = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "w") as f:
    f.write("import pytest\n\n")
    for i in range(plain):
        f.write("def test_plain_%d():\n    assert %d == %d\n\n" % (i, i, i))
    f.write("@pytest.mark.parametrize('x', range(%d))\n" % params)
    f.write("def test_param(x):\n    assert x >= 0\n")
PYEOF

  start=$(seconds)
  ours=$("$client" run -q -n "$workers" "$project" 2>&1 | grep -E '^[0-9]+ passed' || true)
  mid=$(seconds)
  theirs=$(cd "$project" && "$python" -m pytest -q -p no:cacheprovider test_many.py 2>&1 | tail -1)
  end=$(seconds)
  cpu_ours=$(cpu_of "$client" run -q -n "$workers" "$project")
  cpu_theirs=$(cd "$project" && cpu_of "$python" -m pytest -q -p no:cacheprovider test_many.py)
  printf '%8d  %9.1fs  %9.1fs  %6.2f  %8.1fs  %8.1fs  %s | %s\n' "$n" "$(echo "$mid - $start" | bc)" \
    "$(echo "$end - $mid" | bc)" "$(echo "($mid - $start) / ($end - $mid)" | bc -l)" "$cpu_ours" \
    "$cpu_theirs" "$ours" "$theirs"
done
