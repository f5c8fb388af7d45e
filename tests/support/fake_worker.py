"""A stand-in for the worker script that speaks the frame protocol and misbehaves on request.

It is started with the worker command line: fake_worker.py ROOT [worker arguments...].
ROOT is the test's own directory:
  ROOT/mode          optional; how the start goes (default "normal"):
                       exit_before_ready   exit with status 3 without writing anything
                       bad_ready           send {"ready": false, "why": "fake"} first
                       not_json_ready      send a frame whose body is not JSON
                       ready_no_pid        send {"ready": true} without a pid
                       silent              send nothing, ever (an interpreter that is not one)
                       progress_then_ready two progress frames, then the ready frame
                       stuck_importing     one progress frame, then nothing, ever
  ROOT/starts.log    one JSON line per start: pid, argv and the thread variables
  ROOT/requests.log  one line per request body, as received

Each answer depends on the requested node id:
  contains "die"       exit with status 5 without answering
  contains "hang"      never answer (sleep)
  contains "garbage"   answer with a frame that is not JSON
  contains "closeout"  close stdout, then keep reading stdin until it ends
  contains "retire"    outcome "passed" with "retire": true, then exit with status 0
  contains "fail"      outcome "failed", detail "fake failure"
  contains "skip"      outcome "skipped"
  contains "variants"  an expanded answer with two variants ID[a] and ID[b]
  otherwise            outcome "passed"
The end of a session ({"finish": true}) is answered as ROOT/finish says: absent or "clean" "passed";
"fail" an error on t.py::test_ok; "die" exit with status 6 without answering; "hang" never answer.
At end of input the worker exits with status 0.
"""

import json
import os
import sys
import time

from fake_frames import append_line, read_frame, send, write_frame

THREAD_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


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
    return {"node_id": node_id, "outcome": "passed", "coverage": {"b.py": [1], "a.py": [2, 3]}}


def main():
    root = sys.argv[1]
    stdin = sys.stdin.buffer
    out = sys.stdout.buffer
    # Only frames may reach stdout; anything printed by accident goes to stderr.
    sys.stdout = sys.stderr

    append_line(
        os.path.join(root, "starts.log"),
        json.dumps({"pid": os.getpid(), "argv": sys.argv[1:], "env": {k: os.environ.get(k) for k in THREAD_VARIABLES}}),
    )
    mode_path = os.path.join(root, "mode")
    mode = open(mode_path).read().strip() if os.path.exists(mode_path) else "normal"

    if mode == "exit_before_ready":
        sys.exit(3)
    elif mode == "bad_ready":
        send(out, {"ready": False, "why": "fake"})
    elif mode == "not_json_ready":
        write_frame(out, b"not json")
    elif mode == "ready_no_pid":
        send(out, {"ready": True})
    elif mode == "silent":
        while True:
            time.sleep(3600)
    elif mode == "progress_then_ready":
        send(out, {"progress": "started"})
        send(out, {"progress": "importing tests/test_a.py"})
        send(out, {"ready": True, "pid": os.getpid()})
    elif mode == "stuck_importing":
        send(out, {"progress": "importing tests/test_stuck.py"})
        while True:
            time.sleep(3600)
    else:
        send(out, {"ready": True, "pid": os.getpid()})

    while True:
        body = read_frame(stdin.read)
        if body is None:
            return 0
        append_line(os.path.join(root, "requests.log"), body.decode())
        request = json.loads(body)
        if request.get("finish"):
            finish_path = os.path.join(root, "finish")
            finish = open(finish_path).read().strip() if os.path.exists(finish_path) else "clean"
            if finish == "die":
                os._exit(6)
            if finish == "hang":
                while True:
                    time.sleep(3600)
            if finish == "fail":
                send(out, {"node_id": "t.py::test_ok", "outcome": "error", "detail": "teardown broke"})
                continue
            # The end of the worker's session: nothing was left set up.
            send(out, {"node_id": "", "outcome": "passed"})
            continue
        node_id = request["node_id"]
        if "die" in node_id:
            os._exit(5)
        if "hang" in node_id:
            while True:
                time.sleep(3600)
        if "garbage" in node_id:
            write_frame(out, b"{garbage")
            continue
        if "retire" in node_id:
            send(out, dict(answer(node_id), retire=True))
            return 0
        if "closeout" in node_id:
            out.close()
            os.close(1)
            while read_frame(stdin.read) is not None:
                pass
            return 0
        send(out, answer(node_id))


if __name__ == "__main__":
    sys.exit(main())
