#!/usr/bin/env bash
# Runs the test suites shipped inside the installed networkx and mpmath packages with varnoset and
# with pytest (serial and pytest-xdist), compares the per-test outcomes and prints wall-time ratios.
#
#   bench/real_suites.sh                  both suites, 8 workers
#   SUITES=mpmath WORKERS=4 bench/real_suites.sh
#   DAEMON=1 bench/real_suites.sh         also two runs through a daemon, compared the same way
#   STRATEGY=subinterp bench/real_suites.sh   every varnoset run with --strategy subinterp
#
# Needs the build in $BUILD (default: build/ beside this script's directory). Every run works on its
# own copy of the suite under a fresh temp directory (package links included), with no daemon unless
# DAEMON is set. varnoset runs twice: first with no state file, then with the durations the first run
# recorded (what a user sees from the second run on). Outcomes compared, for every varnoset run:
# varnoset's --report against a small pytest plugin that records each test's outcome as pytest's own
# summary (-rA) counts it.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build}
client=$build/cli/varnoset
workers=${WORKERS:-8}
suites=${SUITES:-networkx mpmath}
# The varnoset runs' --strategy; empty: the client's default.
strategy=()
[ -z "${STRATEGY:-}" ] || strategy=(--strategy "$STRATEGY")
corpus=${CORPUS_SH:-/work/shared/corpus.sh}
# A time limit for each pytest run: one pytest -n 8 run of mpmath was seen busy on a single worker
# for over ten minutes (it finishes in under a minute otherwise).
limit=${PYTEST_TIME_LIMIT:-900}

[ -x "$client" ] || { echo "no client at $client: build first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/varnoset-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/plugin" "$work/tmp"
# corpus.sh makes its directory of package links under TMPDIR, removing and refilling it each time it
# is sourced. With the shared default, a bench started by someone else empties it while this one runs,
# and every test that imports a module lazily from a linked package (sympy's, in networkx) fails, under
# whichever runner is running at that moment. Here the links are this run's own.
export TMPDIR=$work/tmp

# Records nodeid -> outcome (and the call's duration) as pytest decides them: a failing setup or
# teardown is an error, an xfail-marked failure xfail, an unexpected pass xpass.
cat >"$work/plugin/varnoset_bench_outcomes.py" <<'PYEOF'
import json
import os

_outcomes = {}
_durations = {}
_skipped_modules = {}


def pytest_collectreport(report):
    # A module that skips itself at import is one collection-time skip for pytest.
    if report.skipped:
        _skipped_modules[report.nodeid] = "skipped"


def pytest_runtest_logreport(report):
    nid = report.nodeid
    wasxfail = hasattr(report, "wasxfail")
    if report.when == "call":
        if wasxfail:
            outcome = "xfail" if report.skipped else ("xpass" if report.passed else "failed")
        else:
            outcome = report.outcome
        if _outcomes.get(nid) != "error":
            _outcomes[nid] = outcome
        _durations[nid] = _durations.get(nid, 0.0) + report.duration
    else:
        _durations[nid] = _durations.get(nid, 0.0) + report.duration
        if report.failed:
            _outcomes[nid] = "error"
        elif report.skipped and report.when == "setup":
            _outcomes[nid] = "xfail" if wasxfail else "skipped"


def pytest_sessionfinish(session):
    if hasattr(session.config, "workerinput"):
        return
    path = os.environ.get("VARNOSET_BENCH_OUT")
    if path:
        with open(path, "w") as out:
            json.dump({"outcomes": _outcomes, "durations": _durations,
                       "skipped_modules": _skipped_modules}, out)
PYEOF

cat >"$work/compare.py" <<'PYEOF'
import collections
import json
import sys


def load_varnoset(path):
    """Per-test outcomes, and the tests of modules skipped at import grouped by module."""
    with open(path) as f:
        report = json.load(f)
    outcomes, skipped_modules = {}, collections.defaultdict(list)
    for t in report["tests"]:
        if t.get("skip_origin"):
            skipped_modules[t["skip_origin"]].append(t["node_id"])
        else:
            outcomes[t["node_id"]] = t["outcome"]
    return outcomes, skipped_modules


def load_pytest(path):
    try:
        with open(path) as f:
            return json.load(f)
    except OSError:
        # The run was cut off by the time limit (or crashed): nothing to compare.
        return {"outcomes": {}, "durations": {}, "skipped_modules": {}, "unfinished": True}


def main():
    suite, vpath, spath, xpath = sys.argv[1:5]
    times = dict(zip(["varnoset_cold", "varnoset", "serial", "xdist", "heaviest"],
                     map(float, sys.argv[5:10])))
    ours, our_skipped_modules = load_varnoset(vpath)
    serial = load_pytest(spath)
    xdist = load_pytest(xpath)
    theirs = serial["outcomes"]

    def counts(outcomes):
        return dict(sorted(collections.Counter(outcomes.values()).items()))

    print(f"== {suite}")
    # pytest reports a module skipped at import once, varnoset once per test in it: compared by module.
    their_skipped_modules = set(serial.get("skipped_modules", {}))
    print(f"  modules skipped at import: varnoset {len(our_skipped_modules)}"
          f" ({sum(map(len, our_skipped_modules.values()))} tests),"
          f" pytest {len(their_skipped_modules)};"
          f" same modules: {set(our_skipped_modules) == their_skipped_modules}")
    for m in sorted(set(our_skipped_modules) ^ their_skipped_modules):
        print(f"    skipped at import by only one: {m}")
    print(f"  varnoset      {len(ours):6d} results  {counts(ours)}")
    print(f"  pytest serial {len(theirs):6d} results  {counts(theirs)}")
    print(f"  pytest -n     {len(xdist['outcomes']):6d} results  {counts(xdist['outcomes'])}"
          + ("  (did not finish)" if xdist.get("unfinished") else ""))
    only_ours = sorted(set(ours) - set(theirs))
    only_theirs = sorted(set(theirs) - set(ours))
    differ = sorted(n for n in set(ours) & set(theirs) if ours[n] != theirs[n])
    print(f"  same outcome: {len(set(ours) & set(theirs)) - len(differ)}; different: {len(differ)};"
          f" only varnoset: {len(only_ours)}; only pytest: {len(only_theirs)}")
    for title, ids, show in (("different", differ, lambda n: f"varnoset {ours[n]}, pytest {theirs[n]}"),
                             ("only varnoset", only_ours, lambda n: ours[n]),
                             ("only pytest", only_theirs, lambda n: theirs[n])):
        for n in ids[:25]:
            print(f"    {title}: {n}: {show(n)}")
        if len(ids) > 25:
            print(f"    {title}: ... {len(ids) - 25} more")
    # The other varnoset runs (the first one, with no state file, schedules differently; the daemon's
    # runs go another way through the engine): each must give the same outcomes as well.
    for arg in sys.argv[10:]:
        label, path = arg.split("=", 1)
        other, other_skipped_modules = load_varnoset(path)
        other_differ = sorted(n for n in set(other) & set(theirs) if other[n] != theirs[n])
        other_only = sorted(set(other) ^ set(theirs))
        print(f"  {label}: same outcome: {len(set(other) & set(theirs)) - len(other_differ)};"
              f" different: {len(other_differ)}; in only one of the two: {len(other_only)};"
              f" same modules skipped at import: {set(other_skipped_modules) == their_skipped_modules}")
        for n in other_differ[:25]:
            print(f"    {label}, different: {n}: varnoset {other[n]}, pytest {theirs[n]}")
        for n in other_only[:25]:
            print(f"    {label}, in only one: {n}: {other.get(n) or theirs.get(n)}")
    serial_modules = collections.Counter()
    for n, d in serial["durations"].items():
        serial_modules[n.split("::")[0]] += d
    if serial_modules:
        module, heaviest = serial_modules.most_common(1)[0]
        print(f"  heaviest module (serial pytest): {module} {heaviest:.1f}s in tests,"
              f" {times['heaviest']:.1f}s wall when run alone")
    print(f"  wall: varnoset {times['varnoset']:.1f}s (no state: {times['varnoset_cold']:.1f}s),"
          f" pytest serial {times['serial']:.1f}s, pytest -n {times['xdist']:.1f}s")
    print(f"  ratios: serial/varnoset {times['serial'] / times['varnoset']:.2f}x,"
          f" xdist/varnoset {times['xdist'] / times['varnoset']:.2f}x"
          f" (no state: {times['serial'] / times['varnoset_cold']:.2f}x,"
          f" {times['xdist'] / times['varnoset_cold']:.2f}x)")
    if serial_modules:
        print(f"  varnoset / heaviest module alone: {times['varnoset'] / times['heaviest']:.2f}")


main()
PYEOF

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

for suite in $suites; do
  (
    # shellcheck disable=SC1090
    source "$corpus" "$suite" "$work/corpus"
    unset PYTHONDONTWRITEBYTECODE
    "$PY" -m compileall -q "$ROOT" >/dev/null || true
    # pytest keeps each test module's assertion-rewritten code beside its byte code, written by the
    # first run that imports it. Written here, untimed, so that the first timed run (varnoset's cold
    # one) does not pay for what every later run, pytest's included, then reuses.
    (cd "$ROOT" && "$PY" -m pytest -p no:cacheprovider -q --collect-only >/dev/null 2>&1) || true
    export PYTHONPATH="$work/plugin:$PYTHONPATH"
    export VARNOSET_NO_DAEMON=1 VARNOSET_SHIM=${VARNOSET_SHIM:-$here/py-shim/shim.py}
    out=$work/$suite
    mkdir -p "$out"
    rm -f "$ROOT/.varnoset-state.json"

    t0=$(now)
    "$client" run -n "$workers" "${strategy[@]}" --report "$out/varnoset-cold.json" "$ROOT" >"$out/varnoset-cold.out" \
      2>"$out/varnoset-cold.err" || true
    t1=$(now)
    "$client" run -n "$workers" "${strategy[@]}" --report "$out/varnoset.json" "$ROOT" >"$out/varnoset.out" \
      2>"$out/varnoset.err" || true
    t2=$(now)
    rm -f "$ROOT/.varnoset-state.json"
    (cd "$ROOT" && VARNOSET_BENCH_OUT="$out/serial.json" timeout "$limit" "$PY" -m pytest -p no:cacheprovider -rA -q \
      -p varnoset_bench_outcomes >"$out/serial.out" 2>&1) || true
    t3=$(now)
    (cd "$ROOT" && VARNOSET_BENCH_OUT="$out/xdist.json" timeout "$limit" "$PY" -m pytest -p no:cacheprovider -q \
      -n "$workers" -p varnoset_bench_outcomes >"$out/xdist.out" 2>&1) || true
    t4=$(now)
    # The heaviest module by pytest's own serial durations, timed alone: no parallel run can end
    # before it does.
    heaviest=$("$PY" -c 'import collections, json, sys
d = collections.Counter()
for n, t in json.load(open(sys.argv[1]))["durations"].items():
    d[n.split("::")[0]] += t
print(d.most_common(1)[0][0] if d else "")' "$out/serial.json")
    t5=$(now)
    if [ -n "$heaviest" ]; then
      (cd "$ROOT" && "$PY" -m pytest -p no:cacheprovider -q "$heaviest" >"$out/heaviest.out" 2>&1) || true
    fi
    t6=$(now)

    daemon_reports=()
    if [ -n "${DAEMON:-}" ]; then
      # The same suite through a daemon: its first run (no state file, no outcome cache) and a second
      # one. The daemon's socket and cache live in this run's temp dir; it is stopped before going on.
      rm -f "$ROOT/.varnoset-state.json"
      (
        unset VARNOSET_NO_DAEMON
        export VARNOSET_CACHE_DIR=$work/cache-$suite VARNOSET_DAEMON_BIN=$build/daemon/varnoset-daemon
        mkdir -p "$VARNOSET_CACHE_DIR"
        trap '"$client" daemon stop "$ROOT" >/dev/null 2>&1 || true' EXIT
        "$client" daemon start "$ROOT" >"$out/daemon-start.out" 2>&1
        for i in 1 2; do
          s=$(now)
          "$client" run -n "$workers" "${strategy[@]}" --report "$out/daemon-$i.json" "$ROOT" >"$out/daemon-$i.out" \
            2>"$out/daemon-$i.err" || true
          e=$(now)
          grep -q ' via daemon$' "$out/daemon-$i.err" || echo "  daemon run $i did not go through the daemon"
          echo "  daemon run $i: $(elapsed "$s" "$e")s  $(grep -h 'passed, .* total' "$out/daemon-$i.err")"
        done
      )
      daemon_reports=("daemon, first run=$out/daemon-1.json" "daemon, second run=$out/daemon-2.json")
    fi

    grep -h '^varnoset: strategy=\|passed, .* total\|^varnoset: memory' "$out/varnoset.err" | sed 's/^/  /'
    "$PY" "$work/compare.py" "$suite" "$out/varnoset.json" "$out/serial.json" "$out/xdist.json" \
      "$(elapsed "$t0" "$t1")" "$(elapsed "$t1" "$t2")" "$(elapsed "$t2" "$t3")" "$(elapsed "$t3" "$t4")" \
      "$(elapsed "$t5" "$t6")" "first run (no state)=$out/varnoset-cold.json" "${daemon_reports[@]}"
    tail -n 1 "$out/serial.out" | sed 's/^/  pytest serial: /'
    if [ -n "${KEEP:-}" ]; then
      mkdir -p "$KEEP" && cp -r "$out" "$KEEP/"
    fi
  )
done
