"""Which worker this process becomes, from its command line: the protocol streams set up, the working
directory and sys.path as the tests expect them, then the loop of that kind of worker."""

import os

from .deadline import Deadline
from .options import parse_args
from .pool import pool_parent_main
from .probe import probe_main
from .process import die_with_engine, load_libc
from .protocol import progress_frame, take_protocol_streams
from .refusals import RefusalLog
from .source_watch import resumed_stream
from .startup import broken_pytest, missing_pytest, prepare_sys_path, worker_main
from .subinterp import subinterp_main


def main(argv):
    """Becomes the worker its command line asks for; never returns (each kind ends the process)."""
    opts = parse_args(argv)
    root = os.path.abspath(opts.root)
    opts.root = root
    load_libc()
    die_with_engine()
    refusal = missing_pytest(root)
    if refusal is not None:
        # Before the ready frame: the engine reports a worker that exited before it was ready, and the
        # note above says why.
        os.write(2, refusal.encode("utf-8", "replace"))
        os._exit(2)
    resumed, pending = resumed_stream()
    if resumed is not None:
        stream = resumed
    else:
        stream = take_protocol_streams()
    try:
        os.chdir(root)
    except OSError as exc:
        # The tests would import and read files relative to the wrong folder: nothing they did would
        # say anything about the project. Before the ready frame, as for a missing pytest above.
        os.write(2, ("varnoset: cannot enter the project root %s: %s\n" % (root, exc.strerror or exc))
                 .encode("utf-8", "replace"))
        os._exit(2)
    prepare_sys_path(root)
    if resumed is None:
        # Before pytest and the project are imported: the engine then knows that this interpreter
        # runs the worker, and bounds only the silences of the warm-up that follows (the sub-interpreter
        # pool's collection of the run, too).
        stream.write(progress_frame("started"))
    if not opts.probe and not opts.subinterp:
        # Where this process runs tests itself, a pytest that is there but cannot be imported is refused
        # as a missing one is, before the ready frame.
        refusal = broken_pytest(root)
        if refusal is not None:
            os.write(2, refusal.encode("utf-8", "replace"))
            os._exit(2)
    if opts.probe:
        return probe_main(opts, stream)
    if opts.subinterp:
        return subinterp_main(opts, stream)  # each lane makes its own, as the main of its interpreter
    # What the process keeps across its tests: the alarm that interrupts an overrunning one (a handler is
    # the process's, installed once here) and the log of what a sub-interpreter refused.
    deadline = Deadline().install()
    refusals = RefusalLog()
    if opts.pool is not None:
        return pool_parent_main(opts, stream, deadline, refusals)
    return worker_main(opts, stream, argv, deadline, refusals, pending=pending, resumed=resumed is not None)
