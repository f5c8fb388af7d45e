"""The worker's command line (after the script path) and the environment flags it reads."""

import os


class Options:
    def __init__(self):
        self.root = None
        self.restore = False
        self.no_fork = False
        self.subinterp = False
        self.pool_size = None
        self.pool = None
        self.connect = None
        self.probe = False
        self.modules = None


def parse_args(argv):
    opts = Options()
    if not argv or argv[0].startswith("--"):
        raise SystemExit("usage: shim.py ROOT [options]")
    opts.root = argv[0]
    i = 1
    while i < len(argv):
        arg = argv[i]
        if arg == "--restore":
            opts.restore = True
        elif arg == "--no-fork":
            opts.no_fork = True
        elif arg == "--subinterp":
            opts.subinterp = True
        elif arg == "--probe":
            opts.probe = True
        elif arg in ("--pool-size", "--pool", "--connect", "--modules"):
            if i + 1 >= len(argv):
                raise SystemExit("shim.py: %s needs a value" % arg)
            value = argv[i + 1]
            i += 1
            if arg == "--pool-size":
                opts.pool_size = max(1, int(value))
            elif arg == "--pool":
                opts.pool = int(value)
            elif arg == "--connect":
                opts.connect = value
            else:
                opts.modules = value
        else:
            raise SystemExit("shim.py: unknown argument %r" % arg)
        i += 1
    if opts.pool is not None and (opts.pool != 0 or opts.connect != "-"):
        # The warm pool parent is the only pool: it forks its workers on request, over its own streams.
        raise SystemExit("shim.py: a pool is started as --pool 0 --connect -")
    return opts


def env_flag(name):
    return os.environ.get(name, "").strip().lower() in ("1", "true", "yes", "on")


def read_modules_file(path):
    if not path:
        return None
    try:
        with open(path, encoding="utf-8") as handle:
            return [line.strip() for line in handle if line.strip()]
    except OSError:
        return None
