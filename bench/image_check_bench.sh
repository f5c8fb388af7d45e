#!/usr/bin/env bash
# Measures what the daemon pays on every warm run to check that its warm image is still current:
# one stat per file the image came from outside the project walk (modules of the standard library,
# site-packages, PYTHONPATH) and per data file it read. Starts a daemon on the networkx suite, runs
# it once to warm the image, then RUNS more times with VARNOSET_TIMING on in the daemon, and reads
# the "image inputs checked" phase of each warm run from the daemon's log.
#
#   bench/image_check_bench.sh            10 warm runs
#   RUNS=20 bench/image_check_bench.sh
#
# Prints how many files the image names and each warm run's check in milliseconds (the phase
# timer's resolution), their mean, and the same stats timed in Python in microseconds.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
client=$build/cli/varnoset
daemon=$build/daemon/varnoset-daemon
runs=${RUNS:-10}
corpus=${CORPUS_SH:-/work/shared/corpus.sh}

[ -x "$client" ] && [ -x "$daemon" ] || { echo "no programs in $build: build first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/varnoset-image-bench-XXXXXX")
mkdir -p "$work/tmp" "$work/cache"
export TMPDIR=$work/tmp
unset VARNOSET_SOCKET VARNOSET_NO_DAEMON PYTHONDONTWRITEBYTECODE
export VARNOSET_CACHE_DIR=$work/cache VARNOSET_DAEMON_BIN=$daemon
export VARNOSET_SHIM=${VARNOSET_SHIM:-$here/py-shim/shim.py}

# shellcheck source=/dev/null
source "$corpus" networkx "$work/corpus"
stop_daemon() { "$client" daemon stop "$ROOT" >/dev/null 2>&1 || true; }
trap 'stop_daemon; rm -rf "$work"' EXIT
"$PY" -m compileall -q "$ROOT" >/dev/null || true

VARNOSET_TIMING=1 "$client" daemon start "$ROOT" >/dev/null
"$client" run -q "$ROOT" >/dev/null 2>&1 || true  # warms the image
log=$ROOT/.varnoset-cache/daemon.log
for _ in $(seq "$runs"); do
  "$client" run -q "$ROOT" >/dev/null 2>&1 || true
done
# The phase before the check ("tree fingerprint") is the walk of the project's own sources, which
# was there before; "image inputs checked (N files) Xms" is the stat of each file the image names.
grep -ao 'image inputs checked ([0-9]* files) [0-9]*ms' "$log" | tail -n "$runs" |
  sed 's/image inputs checked (\([0-9]*\) files) \([0-9]*\)ms/\1 \2/' | awk '
  { printf "warm run check: %s files, %s ms\n", $1, $2; s += $2; n++ }
  END { if (n) printf "mean over %d warm runs: %.2f ms\n", n, s / n }'
# The same files, stat by stat, in microseconds: what the phase timer rounds away.
"$PY" - "$ROOT" <<'PYEOF'
import os, sys, time, subprocess
root = sys.argv[1]
code = ("import sys, json; sys.path.insert(0, %r); import networkx, pytest;"
        "print(json.dumps(sorted({m.__file__ for m in list(sys.modules.values())"
        " if isinstance(getattr(m, '__file__', None), str)})))") % os.path.dirname(root)
import json
paths = [p for p in json.loads(subprocess.check_output([sys.executable, "-c", code], cwd=root))
         if not p.startswith(root + os.sep)]
best = None
for _ in range(20):
    t = time.perf_counter()
    for p in paths:
        try:
            os.stat(p)
        except OSError:
            pass
    d = time.perf_counter() - t
    best = d if best is None else min(best, d)
print("module files outside the project after importing networkx and pytest: %d" % len(paths))
print("one stat each (Python, best of 20): %.0f us" % (best * 1e6))
PYEOF
