"""The frame stream and the JSON encoder of the worker, in this process: what goes out is compact JSON
that decodes to what was meant, and a stream read back stops cleanly at whatever ends it."""

import json
import os
import struct
import threading

import pytest

import shim_client

protocol = shim_client.worker_module("protocol")


class _Obj:
    def __str__(self):
        return "an object"


@pytest.mark.parametrize("value, text", [
    (None, "null"),
    (True, "true"),
    (False, "false"),
    (0, "0"),
    (-17, "-17"),
    (2 ** 70, str(2 ** 70)),
    (1.5, "1.5"),
    ("", '""'),
    ('quote " and \\ backslash', '"quote \\" and \\\\ backslash"'),
    ("tab\tnew\nline\x01", '"tab\\tnew\\nline\\u0001"'),
    ("non-ASCII é ✓", '"non-ASCII é ✓"'),
    ("lone \udcff surrogate", '"lone ? surrogate"'),
    ([], "[]"),
    ((1, "a"), '[1,"a"]'),
    ({}, "{}"),
    ({"b": 1, "a": [True, None]}, '{"b":1,"a":[true,null]}'),  # keys keep their order
    ({1: "x"}, '{"1":"x"}'),
    ({"raw": protocol.RawJSON('{"pre":"encoded"}')}, '{"raw":{"pre":"encoded"}}'),
    (_Obj(), '"an object"'),
])
def test_encode_json(value, text):
    out = protocol.encode_json(value)
    assert out == text.encode("utf-8")
    json.loads(out.decode("utf-8"))  # whatever it is, the engine can read it


def test_booleans_are_not_taken_for_numbers():
    # bool is a subclass of int: an encoder testing int first would send 1 for True.
    assert json.loads(protocol.encode_json([True, False, 1, 0])) == [True, False, 1, 0]
    assert protocol.encode_json([True, 1]) == b"[true,1]"


def _pipe_with(data):
    """A stream reading `data` followed by end of input."""
    rfd, wfd = os.pipe()
    writer = threading.Thread(target=lambda: (protocol.write_all(wfd, data), os.close(wfd)))
    writer.start()
    return protocol.FrameStream(rfd, -1), writer


def _frame(body):
    return struct.pack("<I", len(body)) + body


@pytest.mark.parametrize("name, data, values, ends_with", [
    ("nothing at all", b"", [], None),
    ("one frame", _frame(b'{"a":1}'), [{"a": 1}], None),
    ("frames back to back", _frame(b"1") + _frame(b'"two"') + _frame(b"[3]"), [1, "two", [3]], None),
    ("a large frame", _frame(b'"' + b"x" * 300000 + b'"'), ["x" * 300000], None),
    ("a partial header", _frame(b"1") + b"\x05\x00", [1], None),
    ("a body cut short", _frame(b"1") + struct.pack("<I", 10) + b'{"a"', [1], protocol.ProtocolClosed),
    ("a body that is not JSON", _frame(b"nope"), [], ValueError),
    ("a body that is not UTF-8", _frame(b'"\xff"'), [], ValueError),
])
def test_read_frames_until_the_stream_ends(name, data, values, ends_with):
    stream, writer = _pipe_with(data)
    got = []
    try:
        if ends_with is None:
            while True:
                value = stream.read()
                if value is None:
                    break
                got.append(value)
            assert stream.read() is None  # end of input stays the end
        else:
            with pytest.raises(ends_with):
                while True:
                    got.append(stream.read())
    finally:
        writer.join()
        os.close(stream.rfd)
    assert got == values


@pytest.mark.parametrize("name, tail", [
    ("end of input", b""),
    ("a body cut short", struct.pack("<I", 10) + b"{"),
    ("a body that is not JSON", _frame(b"{not json")),
])
def test_requests_yield_each_request_then_stop_at_what_ends_them(name, tail):
    first = {"node_id": "t.py::a", "style": "function", "deadline_ms": 1000}
    second = {"node_id": "t.py::b", "style": "function", "deadline_ms": 1000, "must_fork": True}
    stream, writer = _pipe_with(_frame(json.dumps(first).encode()) + _frame(json.dumps(second).encode()) + tail)
    try:
        assert list(protocol.requests(stream)) == [first, second]
    finally:
        writer.join()
        os.close(stream.rfd)


def test_written_frames_read_back():
    rfd, wfd = os.pipe()
    out = protocol.FrameStream(-1, wfd)
    values = [{"node_id": "a.py::t[é]", "outcome": "passed"}, [], "", {"detail": "line\nbreak"}]
    for value in values:
        out.write(value)
    out.write_raw(b'{"spliced":true}')
    os.close(wfd)
    stream = protocol.FrameStream(rfd, -1)
    try:
        assert [stream.read() for _ in range(len(values) + 1)] == values + [{"spliced": True}]
        assert stream.read() is None
    finally:
        os.close(rfd)


def test_writes_from_two_threads_never_interleave():
    rfd, wfd = os.pipe()
    out = protocol.FrameStream(-1, wfd)
    big = {"detail": "y" * 100000}
    reader = protocol.FrameStream(rfd, -1)
    got = []
    drain = threading.Thread(target=lambda: got.extend(iter(reader.read, None)))
    drain.start()
    writers = [threading.Thread(target=lambda: [out.write(big) for _ in range(20)]) for _ in range(2)]
    for thread in writers:
        thread.start()
    for thread in writers:
        thread.join()
    os.close(wfd)
    drain.join()
    os.close(rfd)
    assert got == [big] * 40


def test_requests_ends_where_the_stream_does_and_says_what_it_holds_unread():
    """Two requests written at once are read from the descriptor in one go: the second then waits in the
    stream, where a select on the descriptor cannot see it; requests() calls `wait` before each read."""
    rfd, wfd = os.pipe()
    body = b"".join(struct.pack("<I", len(x)) + x for x in (b'{"a":1}', b'{"b":2}'))
    os.write(wfd, body)
    os.close(wfd)
    stream = protocol.FrameStream(rfd, -1)
    seen = []

    def wait():
        seen.append(stream.buffered())

    try:
        assert list(protocol.requests(stream, wait=wait)) == [{"a": 1}, {"b": 2}]
    finally:
        os.close(rfd)
    assert seen == [False, True, False]
