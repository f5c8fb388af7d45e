"""A stand-in for the warm pool parent that forks socket workers and misbehaves on request.

It is started with the warm pool parent's command line: fake_pool_parent.py ROOT --pool 0 --connect - ...
ROOT is the test's own directory:
  ROOT/mode        optional; how spawn commands go (default "normal"):
                     exit_on_spawn      exit with status 3 instead of answering
                     exit_after_reply   answer, then exit with status 4 without forking
                     no_workers         answer and fork nothing
                     one_worker         answer and fork only the first worker
                     lie_pid            workers report the parent's pid in their ready frame
                     bad_ready          workers send {"ready": false}
                     refuse             answer {"refused": ..., "threads": 2} and fork nothing
  ROOT/spawn.log   one line per spawn command body, as received
  ROOT/workers.log one line per forked worker pid
Workers answer by node id: "hang" never answers, "die" exits at once, "fail" fails, "retire" passes
with "retire": true and exits, others pass; the end of a session ({"finish": true}) passes.
At end of its input the parent kills and reaps its workers and exits with status 0.
"""

import json
import os
import signal
import socket
import sys
import time

from fake_frames import append_line, frame, read_frame




def answer(node_id):
    if "fail" in node_id:
        return {"node_id": node_id, "outcome": "failed", "detail": "fake failure"}
    return {"node_id": node_id, "outcome": "passed"}


def serve(path, mode, parent_pid):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    pid = parent_pid if mode == "lie_pid" else os.getpid()
    ready = {"ready": False} if mode == "bad_ready" else {"ready": True, "pid": pid}
    send = sock.sendall
    recv = sock.recv
    send(frame(json.dumps(ready).encode()))
    while True:
        body = read_frame(recv)
        if body is None:
            os._exit(0)
        request = json.loads(body)
        if request.get("finish"):
            # The end of the worker's session: nothing was left set up.
            send(frame(json.dumps({"node_id": "", "outcome": "passed"}).encode()))
            continue
        node_id = request["node_id"]
        if "die" in node_id:
            os._exit(5)
        if "hang" in node_id:
            while True:
                time.sleep(3600)
        if "retire" in node_id:
            send(frame(json.dumps(dict(answer(node_id), retire=True)).encode()))
            os._exit(0)
        send(frame(json.dumps(answer(node_id)).encode()))


def main():
    root = sys.argv[1]
    stdin = sys.stdin.buffer
    out = sys.stdout.buffer
    sys.stdout = sys.stderr
    mode_path = os.path.join(root, "mode")
    mode = open(mode_path).read().strip() if os.path.exists(mode_path) else "normal"

    def reply(value):
        out.write(frame(json.dumps(value).encode()))
        out.flush()

    reply({"ready": True, "pid": os.getpid()})
    children = []
    while True:
        body = read_frame(stdin.read)
        if body is None:
            break
        append_line(os.path.join(root, "spawn.log"), body.decode())
        command = json.loads(body)
        if mode == "exit_on_spawn":
            os._exit(3)
        if mode == "refuse":
            reply({"refused": "the project starts 2 threads at import", "threads": 2})
            continue
        reply({"spawned": []})
        if mode == "exit_after_reply":
            os._exit(4)
        count = 0 if mode == "no_workers" else 1 if mode == "one_worker" else command["spawn"]
        for _ in range(count):
            pid = os.fork()
            if pid == 0:
                try:
                    serve(command["connect"], mode, os.getppid())
                finally:
                    os._exit(1)
            children.append(pid)
            append_line(os.path.join(root, "workers.log"), str(pid))
    for pid in children:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.waitpid(pid, 0)
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
