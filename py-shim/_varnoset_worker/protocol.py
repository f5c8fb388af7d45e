"""Frames: a u32 little-endian length, then a compact JSON body. The worker reads requests and writes answers
as frames on raw descriptors (a pipe pair, or one Unix socket for the workers a pool forks), and moves the
protocol off fd 0 and 1 at start so the tests cannot touch it."""

import errno
import json
import os
import struct
import threading

from .process import flush_std_streams
from .version import worker_version

_LEN = struct.Struct("<I")


class ProtocolClosed(Exception):
    """The peer closed the stream inside a frame."""


def write_all(fd, data):
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view):]
        except InterruptedError:
            continue


class FrameStream:
    """Reads and writes frames on raw descriptors (a pipe pair or one socket)."""

    def __init__(self, rfd, wfd):
        self.rfd = rfd
        self.wfd = wfd
        self._buf = bytearray()
        self._lock = threading.Lock()

    def _fill(self, n):
        while len(self._buf) < n:
            try:
                chunk = os.read(self.rfd, max(65536, n - len(self._buf)))
            except InterruptedError:
                continue
            except OSError as exc:
                if exc.errno in (errno.ECONNRESET, errno.EBADF):
                    chunk = b""
                else:
                    raise
            if not chunk:
                return False
            self._buf += chunk
        return True

    def buffered(self):
        """Whether bytes already read wait in this stream: the next read may need nothing from the
        descriptor, so a select on it says nothing about whether a frame is there."""
        return bool(self._buf)

    def read(self):
        """Next frame as a JSON value, or None at a clean end of input."""
        if not self._fill(4):
            if self._buf:
                self._buf.clear()
            return None
        (length,) = _LEN.unpack_from(self._buf, 0)
        if not self._fill(4 + length):
            raise ProtocolClosed("stream ended inside a frame")
        body = bytes(self._buf[4:4 + length])
        del self._buf[:4 + length]
        return json.loads(body.decode("utf-8"))

    def write_raw(self, body):
        data = _LEN.pack(len(body)) + body
        with self._lock:
            write_all(self.wfd, data)

    def write(self, value):
        self.write_raw(encode_json(value))


class RawJSON:
    """A fragment that is already encoded JSON (spliced into the output as is)."""

    __slots__ = ("text",)

    def __init__(self, text):
        self.text = text


def _clean_text(s):
    # Lone surrogates (from undecodable test output) are not valid UTF-8: replace them.
    try:
        s.encode("utf-8")
        return s
    except UnicodeEncodeError:
        return s.encode("utf-8", "replace").decode("utf-8")


json_str = json.encoder.encode_basestring  # escapes controls, quotes and backslashes; keeps non-ASCII


def _enc(value, out):
    if value is None:
        out.append("null")
    elif value is True:
        out.append("true")
    elif value is False:
        out.append("false")
    elif isinstance(value, str):
        out.append(json_str(_clean_text(value)))
    elif isinstance(value, int):
        out.append(str(int(value)))
    elif isinstance(value, float):
        out.append(repr(value))
    elif isinstance(value, RawJSON):
        out.append(value.text)
    elif isinstance(value, dict):
        out.append("{")
        first = True
        for key, item in value.items():
            if not first:
                out.append(",")
            first = False
            out.append(json_str(_clean_text(str(key))))
            out.append(":")
            _enc(item, out)
        out.append("}")
    elif isinstance(value, (list, tuple)):
        out.append("[")
        for index, item in enumerate(value):
            if index:
                out.append(",")
            _enc(item, out)
        out.append("]")
    else:
        out.append(json_str(_clean_text(str(value))))


def encode_json(value):
    out = []
    _enc(value, out)
    return "".join(out).encode("utf-8")


def requests(stream, wait=None):
    """The engine's requests, one at a time, until it closes the stream or sends what cannot be read: the
    request loop of every kind of worker. `wait`, when given, is called before each read and returns once
    the stream has something to read (meanwhile it does the caller's other work)."""
    while True:
        if wait is not None:
            wait()
        try:
            request = stream.read()
        except (ProtocolClosed, ValueError, OSError):
            return
        if request is None:
            return
        yield request


def ready_frame():
    return {"ready": True, "pid": os.getpid(), "version": worker_version()}


def progress_frame(text):
    """Sent before the ready frame only: the worker runs, and what it is doing while it gets ready (the
    engine bounds the silence between these, and says what a long start-up is waiting on)."""
    return {"progress": text}


def take_protocol_streams():
    """Moves the protocol to private descriptors; fd 1 becomes stderr and fd 0 /dev/null.

    Tests, pytest and C extensions that print or read stdin then cannot corrupt or steal frames.
    """
    flush_std_streams()
    rfd = os.dup(0)
    wfd = os.dup(1)
    os.dup2(2, 1)
    null = os.open(os.devnull, os.O_RDONLY)
    if null != 0:
        os.dup2(null, 0)
        os.close(null)
    return FrameStream(rfd, wfd)
