"""Line tracing for incremental runs (VARNOSET_COVERAGE=1): which lines of project files a test executed."""

import sys


# ---------------------------------------------------------------------------------------------------------
# Line tracing (VARNOSET_COVERAGE=1)


class LineTracer:
    """Records the executed lines of project files while a test runs.

    coverage.py's C tracer when it is importable (fast); a sys.settrace tracer otherwise.
    """

    def __init__(self, files):
        self.files = files
        self._ctracer_cls = None
        self._disp_cls = None
        self._should_cache = {}
        self._tracer = None
        self._data = None
        try:
            from coverage.tracer import CTracer, CFileDisposition
            self._ctracer_cls = CTracer
            self._disp_cls = CFileDisposition
        except Exception:
            self._ctracer_cls = None

    def _should_trace(self, filename, frame):
        disp = self._disp_cls()
        disp.original_filename = filename
        disp.canonical_filename = filename
        disp.source_filename = filename
        disp.reason = ""
        disp.file_tracer = None
        disp.has_dynamic_filename = False
        disp.trace = self.files.rel(filename) is not None
        return disp

    def start(self):
        self._data = {}
        if self._ctracer_cls is not None:
            try:
                self._start_ctracer()
                return
            except Exception:
                self._ctracer_cls = None  # an interface this code does not know: trace in Python
        self._start_settrace()

    def _start_ctracer(self):
        tracer = self._ctracer_cls()
        tracer.data = self._data
        tracer.trace_arcs = False
        tracer.should_trace = self._should_trace
        tracer.should_trace_cache = self._should_cache
        tracer.warn = lambda *args, **kwargs: None
        tracer.concur_id_func = None
        tracer.file_tracers = {}
        tracer.should_start_context = None
        tracer.switch_context = None
        tracer.disable_plugin = None
        tracer.check_include = None
        tracer.start()
        self._tracer = tracer

    def _start_settrace(self):
        data = self._data
        rel = self.files.rel
        wanted = {}

        def local(frame, event, arg):
            if event == "line":
                data[frame.f_code.co_filename].add(frame.f_lineno)
            return local

        def global_trace(frame, event, arg):
            filename = frame.f_code.co_filename
            keep = wanted.get(filename)
            if keep is None:
                keep = wanted[filename] = rel(filename) is not None
            if not keep:
                return None
            if filename not in data:
                data[filename] = set()
            return local
        self._tracer = global_trace
        sys.settrace(global_trace)

    def stop(self):
        """Stops tracing; returns {relative path: sorted lines}."""
        if self._tracer is None:
            return {}
        if self._ctracer_cls is not None:
            self._tracer.stop()
        else:
            sys.settrace(None)
        self._tracer = None
        out = {}
        for filename, lines in self._data.items():
            rel = self.files.rel(filename)
            if rel is None or not lines:
                continue
            merged = out.setdefault(rel, set())
            merged.update(line for line in lines if line > 0)
        self._data = None
        return {rel: sorted(lines) for rel, lines in out.items()}
