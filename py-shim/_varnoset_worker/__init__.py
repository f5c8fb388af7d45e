"""The code of varnoset's worker script, one module per concern; `shim.py` beside this folder is its entry.

The entry loads this folder by file path under the private name `_varnoset_worker` and never puts it (nor
its own folder) on sys.path: the worker imports the project under test into the same interpreter, and a
project may well have modules called `protocol`, `options` or `runner`. So the submodules are reachable
only through this package's name, and import each other relatively.

    version         the worker's version: a digest of the worker script's own files
    protocol        frames (u32 little-endian length + compact JSON) and the protocol's descriptors
    process         leaving at once, dying with the parent, child statuses, freezing the heap
    options         the command line and the environment flags
    collection      the collector's rule: test files, the skip list, the source scan, node id helpers
    selection       -k / -m expressions and the tags --strict-markers accepts
    project_files   relative names under the root, conftests, configuration files, the import graph
    tracing         the lines of project files a test executed (VARNOSET_COVERAGE=1)
    file_reads      what the import, collection and each test used: files read, folders listed, paths
                    checked, inputs nobody can see (audit hook, a wrapper of os.stat)
    snapshot        the state a test may leave behind in process: captured, compared, put back
    threads         the threads of the process, counted as the system sees them: no fork while any runs
    module_dict     reading modules' own namespaces without running a module's __getattr__
    dict_stamp      a stamp that moves whenever a dict changes, so unchanged globals are not walked
    deadline        the interrupt and the watchdog that stop an in-process test past its deadline
    refusals        what a sub-interpreter refuses that the main interpreter allows, and the log of it
    resolution      what a request resolves to: items to run, or the Problem that answers for them
    pytest_session  pytest set up once: configuration, the worker's plugin, a quiet terminal
    pytest_backend  collection of test modules, lookup by node id, -k/-m, one item's run
    pytest_reports  a test's pytest reports as the worker's outcome and detail
    scopes          fixtures wider than a test kept set up across a batch, torn down when it leaves them
    plain_backend   without pytest: unittest tests and plain test functions
    runner          the conversation, one request resolved and run, deadlines, answers, touched files
    isolation       how a request's tests run: in forks, or in process checked and put back
    startup         sys.path, the backend, the test files imported ahead, the persistent worker, the
                    sub-interpreter pool's collection of the run
    image_sources   the files the image's modules came from that the project walk does not stamp
    source_watch    a long-lived worker starting over when the project's sources changed
    pool            the warm pool parent and the socket workers it forks
    fork_server     the pool parent forking the tests of a worker that holds a thread
    subinterp       the sub-interpreter tier: a batch shared out over lanes
    probe           the module-safety probe for the sub-interpreter tier
    main            which of these workers this process becomes, from its command line
"""

# ENTRY_SCRIPT, the path of the script that loaded this package, is set by its loader before this file
# runs: a worker that starts over re-executes it, sys.path loses its folder, and a sub-interpreter lane
# loads the package again through it.
