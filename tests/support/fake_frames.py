"""Frame helpers shared by the fake workers, pool parent and sub-interpreter pool of the tests.

A frame is a u32 little-endian length followed by that many bytes. The readers take a read
callable (a stream's read, or a socket's recv) so the same code serves pipes and sockets.
"""

import json
import struct


def frame(body):
    return struct.pack("<I", len(body)) + body


def write_frame(out, body):
    out.write(frame(body))
    out.flush()


def send(out, value):
    write_frame(out, json.dumps(value, separators=(",", ":")).encode())


def read_exactly(read, n):
    data = b""
    while len(data) < n:
        chunk = read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(read):
    header = read_exactly(read, 4)
    if header is None:
        return None
    (length,) = struct.unpack("<I", header)
    return read_exactly(read, length)


def append_line(path, text):
    with open(path, "a", encoding="utf-8") as f:
        f.write(text + "\n")
