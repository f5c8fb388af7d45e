#!/usr/bin/env bash
# Times varnoset against pytest on a project of N modules without doctests under --doctest-modules,
# for each N given: a run imports every such module (as pytest's collection does, so that one that
# fails to import fails the run), and this shows what that costs as the count of modules grows.
#
#   bench/doctest_modules_scale.sh            N = 200 1000 4000, 4 workers
#   SIZES="500" WORKERS=2 bench/doctest_modules_scale.sh
#
# Every module imports fine and one test file holds one test, so both runners report one test. Each
# size runs in a fresh copy with no state file and no daemon, then once more with the state the
# first run left ("learned").
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
client=$build/cli/varnoset
python=${VARNOSET_PYTHON:-python3}
workers=${WORKERS:-4}
sizes=${SIZES:-200 1000 4000}

[ -x "$client" ] || { echo "no client at $client: build first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/varnoset-doctest-modules-XXXXXX")
trap 'rm -rf "$work"' EXIT

export VARNOSET_PYTHON=$python
export VARNOSET_SHIM=${VARNOSET_SHIM:-$here/py-shim/shim.py}
export VARNOSET_NO_DAEMON=1
export PYTHONDONTWRITEBYTECODE=1

seconds() { date +%s.%N; }

printf '%8s  %10s  %10s  %10s  %s\n' modules varnoset learned pytest tallies
for n in $sizes; do
  project=$work/p$n
  mkdir -p "$project/lib" "$project/tests"
  printf '[pytest]\naddopts = --doctest-modules\n' >"$project/pytest.ini"
  : >"$project/lib/__init__.py"
  for i in $(seq 1 "$n"); do
    printf 'def f%d():\n    return %d\n' "$i" "$i" >"$project/lib/m$i.py"
  done
  printf 'def test_one():\n    assert True\n' >"$project/tests/test_one.py"

  start=$(seconds)
  ours=$("$client" run -q -n "$workers" "$project" 2>&1 | grep -E '^[0-9]+ passed' || true)
  mid=$(seconds)
  "$client" run -q -n "$workers" "$project" >/dev/null 2>&1 || true
  learned=$(seconds)
  theirs=$(cd "$project" && "$python" -m pytest -q -p no:cacheprovider 2>&1 | tail -1)
  end=$(seconds)
  printf '%8d  %9.2fs  %9.2fs  %9.2fs  %s | %s\n' "$n" "$(echo "$mid - $start" | bc)" \
    "$(echo "$learned - $mid" | bc)" "$(echo "$end - $learned" | bc)" "$ours" "$theirs"
done
