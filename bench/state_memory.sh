#!/usr/bin/env bash
# Peak memory of reading a planted state file, and the state file's load and save times.
#
#   bench/state_memory.sh                 4 MB of junk; BUILD=... to measure another build
#   JUNK_MB=16 bench/state_memory.sh
#
# For each junk shape, the client runs one test of a tiny project whose ".varnoset-state.json" is
# that junk, under /usr/bin/time -v; prints the shape, the file size and the client's peak RSS. A
# reader that builds a tree of the junk shows hundreds of MB here; one that refuses it unread stays
# near the size of the file. Then varnoset-state-bench prints the load and save steps of a state
# the size of networkx's (7000 tests, 300 deps each).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
client=$build/cli/varnoset
junk_mb=${JUNK_MB:-4}
[ -x "$client" ] || { echo "no client at $client: build first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (GNU time)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/varnoset-state-mem-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/project/tests" "$work/tmp"
printf 'def test_one():\n    pass\n' > "$work/project/tests/test_one.py"

python3 - "$work" "$junk_mb" <<'PYEOF'
import sys
work, mb = sys.argv[1], int(sys.argv[2])
n = mb * (1 << 20) // 3
shapes = {
    "tiny-numbers": "[{},{},[" + ",".join(["0"] * (n * 3 // 2)) + "]]",
    "empty-deps": '{"files":{},"tests":{"t.py::t":{"outcome":"passed","detail":"","deps":['
                  + ",".join(['""'] * n) + "]}}}",
}
for name, text in shapes.items():
    with open(f"{work}/{name}.json", "w") as f:
        f.write(text)
PYEOF

for shape in tiny-numbers empty-deps; do
  cp "$work/$shape.json" "$work/project/.varnoset-state.json"
  size=$(stat -c %s "$work/project/.varnoset-state.json")
  rss=$(env -u VARNOSET_SOCKET TMPDIR="$work/tmp" VARNOSET_NO_DAEMON=1 \
        VARNOSET_PYTHON="${VARNOSET_PYTHON:-python3}" /usr/bin/time -v "$client" run -q -n 1 \
        "$work/project" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
  echo "shape=$shape bytes=$size client_peak_rss_kb=$rss"
done

if [ -x "$build/bench/varnoset-state-bench" ]; then
  mkdir -p "$work/state"
  "$build/bench/varnoset-state-bench" 7000 300 "$work/state"
fi
