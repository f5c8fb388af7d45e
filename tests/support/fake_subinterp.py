"""A stand-in for the worker script's probe and sub-interpreter pool modes, misbehaving on request.

Started with the worker command line: fake_subinterp.py ROOT --probe
                                  or: fake_subinterp.py ROOT --subinterp [--pool-size N] [--modules F]
ROOT is the test's own directory. Every start appends one JSON line to ROOT/starts.log with the
arguments but "--modules F" ("args"), the lines of F ("modules", null without one) and the
selection variables (VARNOSET_KEYWORD_EXPR, VARNOSET_MARKER_EXPR, VARNOSET_STRICT_MARKERS; null
when unset).

  ROOT/ready         optional; how the start goes: "exit" (exit with status 3 before the ready
                     frame), "bad" (a ready frame with "ready": false), "progress" (two progress
                     frames, then the ready frame), "stuck" (one progress frame, then nothing, ever),
                     "collection" (a ready frame whose "collection" is ROOT/collection.json),
                     otherwise a normal start.

Probe mode: ROOT/probe.log gets one line per module asked. The answer for a module comes from
ROOT/verdicts.json (module -> action; absent modules answer {"safe": false}):
  true / false       {"safe": true} / {"safe": false}
  "null"             {"safe": null}
  "no_key"           {} (no "safe" member)
  "not_object"       [true]
  "hang"             no answer; sleep until killed
  "hang_once"        like "hang" when ROOT/hung does not exist (and creates it), else {"safe": true}
  "die"              exit with status 5 without answering
  "garbage"          a frame that is not JSON

Pool mode: the batch request is written to ROOT/batch.json. ROOT/pool_mode says how to answer:
  normal (default)   one ExecResponse per item: "failed" when the node id contains "fail",
                     "skipped" for "skip", an expanded answer with ID[a] and ID[b] for
                     "variants", else "passed"
  empty              {"results": []}
  wrong_key          the normal answer under "answers"
  not_object         a JSON array
  exit               exit with status 4 without answering
  hang               never answer
  dup                normal, plus a second answer for the first item with outcome "failed"
  stranger           normal, plus an answer for "elsewhere.py::t"
  malformed          normal, but the first item's answer is {"node_id": ..., "outcome": 7}
  garbage            a frame that is not JSON
"""

import json
import os
import sys
import time

from fake_frames import append_line, read_frame, send, write_frame


def read_text(path, default):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return default


def sleep_forever():
    while True:
        time.sleep(60)


def probe(root, inp, out):
    try:
        with open(os.path.join(root, "verdicts.json"), encoding="utf-8") as f:
            verdicts = json.load(f)
    except OSError:
        verdicts = {}
    while True:
        body = read_frame(inp.read)
        if body is None:
            return
        module = json.loads(body)["module"]
        append_line(os.path.join(root, "probe.log"), module)
        action = verdicts.get(module, False)
        if action == "hang_once":
            marker = os.path.join(root, "hung")
            if os.path.exists(marker):
                action = True
            else:
                open(marker, "w").close()
                action = "hang"
        if action is True or action is False:
            send(out, {"safe": action})
        elif action == "null":
            send(out, {"safe": None})
        elif action == "no_key":
            send(out, {})
        elif action == "not_object":
            send(out, [True])
        elif action == "hang":
            sleep_forever()
        elif action == "die":
            sys.exit(5)
        elif action == "garbage":
            write_frame(out, b"{not json")
        else:
            send(out, {"safe": None})


def answer(node_id):
    if "fail" in node_id:
        return {"node_id": node_id, "outcome": "failed", "detail": "fake failure"}
    if "skip" in node_id:
        return {"node_id": node_id, "outcome": "skipped"}
    if "variants" in node_id:
        return {
            "node_id": node_id,
            "outcome": "passed",
            "expanded": True,
            "variants": [
                {"node_id": node_id + "[a]", "outcome": "passed", "duration_ms": 7},
                {"node_id": node_id + "[b]", "outcome": "failed", "detail": "b failed"},
            ],
        }
    return {"node_id": node_id, "outcome": "passed"}


def pool(root, inp, out):
    body = read_frame(inp.read)
    if body is None:
        return
    with open(os.path.join(root, "batch.json"), "wb") as f:
        f.write(body)
    items = json.loads(body)["batch"]
    mode = read_text(os.path.join(root, "pool_mode"), "normal")
    results = [answer(item["node_id"]) for item in items]
    if mode == "empty":
        send(out, {"results": []})
    elif mode == "wrong_key":
        send(out, {"answers": results})
    elif mode == "not_object":
        send(out, results)
    elif mode == "exit":
        sys.exit(4)
    elif mode == "hang":
        sleep_forever()
    elif mode == "dup":
        again = dict(results[0], outcome="failed", detail="the later answer")
        send(out, {"results": results + [again]})
    elif mode == "stranger":
        send(out, {"results": results + [answer("elsewhere.py::t")]})
    elif mode == "malformed":
        results[0] = {"node_id": items[0]["node_id"], "outcome": 7}
        send(out, {"results": results})
    elif mode == "garbage":
        write_frame(out, b"[oops")
    else:
        send(out, {"results": results})
    # Like the real pool: serve until end of input.
    while read_frame(inp.read) is not None:
        pass


def main():
    root = sys.argv[1]
    args = sys.argv[2:]
    modules = None
    if "--modules" in args:
        at = args.index("--modules")
        with open(args[at + 1], encoding="utf-8") as f:
            modules = f.read().splitlines()
        del args[at:at + 2]
    selection = {name: os.environ.get(name)
                 for name in ("VARNOSET_KEYWORD_EXPR", "VARNOSET_MARKER_EXPR", "VARNOSET_STRICT_MARKERS")}
    append_line(os.path.join(root, "starts.log"),
                json.dumps({"args": args, "modules": modules, "env": selection}))
    inp = sys.stdin.buffer
    out = sys.stdout.buffer
    ready = read_text(os.path.join(root, "ready"), "normal")
    if ready == "exit":
        sys.exit(3)
    if ready == "bad":
        send(out, {"ready": False})
    elif ready == "progress":
        send(out, {"progress": "started"})
        send(out, {"progress": "importing t.py"})
        send(out, {"ready": True, "pid": os.getpid()})
    elif ready == "stuck":
        send(out, {"progress": "importing t.py"})
        sleep_forever()
    elif ready == "collection":
        with open(os.path.join(root, "collection.json"), encoding="utf-8") as f:
            send(out, {"ready": True, "pid": os.getpid(), "collection": json.load(f)})
    else:
        send(out, {"ready": True, "pid": os.getpid()})
    if "--probe" in args:
        probe(root, inp, out)
    elif "--subinterp" in args:
        pool(root, inp, out)


if __name__ == "__main__":
    main()
