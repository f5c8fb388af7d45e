"""Fixture scopes across the tests of a batch, as pytest keeps them within one process: each test is run with
the test that follows it as pytest's next item, so class, module, package and session fixtures live while
the batch stays in their scope and are torn down when it leaves it. When nothing is known to follow, all
is torn down but the collectors kept alive: the session (its fixtures live as long as the worker and are
torn down once, by finish, before it exits) and the packages of the last test (a package's modules
often come in batches of their own: its fixtures live until a test outside it runs here, see align).

pytest's set-up state is a stack of collectors (session, package, module, class, item), each with its
finalisers; these helpers only ever pass it a next item or take whole collectors off and put them back."""


class _Chain:
    """Stands for a next item whose collectors are exactly `nodes`: what teardown_exact keeps set up."""

    def __init__(self, nodes):
        self._nodes = list(nodes)

    def listchain(self):
        return list(self._nodes)


def _directory_kinds():
    """The collectors of a folder: the session, a package and, where pytest has them, plain directories."""
    from _pytest.main import Session
    kinds = [Session]
    for module, name in (("_pytest.python", "Package"), ("_pytest.nodes", "Directory")):
        try:
            kinds.append(getattr(__import__(module, fromlist=[name]), name))
        except (ImportError, AttributeError):
            pass
    return tuple(kinds)


def lasting(state, keep):
    """`keep` and the folder collectors (packages) that open the stack after it: what outlives a test
    that nothing known follows."""
    kinds = _directory_kinds()
    out = list(keep)
    for node in state.stack:
        if node in out:
            continue
        if not isinstance(node, kinds):
            break
        out.append(node)
    return out


def _tear_down(guard, state, nextitem):
    """state.teardown_exact(nextitem) through `guard` (which reports what fails there on the test that set
    it up); without one, what fails is printed: there is no test left to carry it."""
    if guard is not None:
        guard(state.teardown_exact, nextitem)
        return
    try:
        state.teardown_exact(nextitem)
    except BaseException:
        from .process import print_traceback
        print_traceback()


def align(state, item, guard=None):
    """Tears down what is set up outside the item's collectors before it runs: the test run before it
    expected another one next (a test that was not run after all, or ran elsewhere), or left its package
    set up. pytest's set-up would refuse to go on with them on the stack. That test has answered
    already: what fails goes to `guard` (see _tear_down)."""
    if not state.stack:
        return
    chain = item.listchain()
    if all(node in chain for node in state.stack):
        return
    _tear_down(guard, state, item)
    if not all(node in chain for node in state.stack):
        state.stack.clear()


def kept_prefix(state, keep):
    """Takes the collectors of `keep` that open the stack off it, with their finalisers, for a teardown
    that would otherwise end them; put_back restores them in front of whatever is left."""
    taken = []
    for node in list(state.stack):
        if node not in keep:
            break
        taken.append((node, state.stack.pop(node)))
    return taken


def put_back(state, taken):
    if not taken:
        return
    rest = list(state.stack.items())
    state.stack.clear()
    state.stack.update(taken)
    state.stack.update(rest)


def tear_down_to(state, keep, guard=None):
    """Tears down every collector set up beyond `keep` (a list of collectors the stack opens with); what
    fails in a finaliser goes to `guard` (see _tear_down)."""
    if not state.stack:
        return
    _tear_down(guard, state, _Chain(keep) if keep else None)
    if not keep:
        state.stack.clear()


def set_up_wider(state, item, guard=None):
    """Before a test runs in a fork of its own: sets up here, in the worker, the collectors above it and
    its fixtures of a wider scope than the function, so that its fork (and the forks of the tests after it
    in their scope) inherit them instead of each setting them up again. A unittest TestCase's own fixtures
    (setUpClass) need the test's instance and stay the fork's. What fails here is undone, not kept: the
    fork sets it up itself and reports it as pytest would."""
    from _pytest.fixtures import FixtureRequest
    from _pytest.python import Function

    if not isinstance(item, Function):
        return
    align(state, item, guard)
    before = list(state.stack)
    try:
        for node in item.listchain()[len(state.stack):-1]:
            # As pytest's own set-up does it, without the item itself.
            state.stack[node] = ([node.teardown], None)
            node.setup()
    except BaseException as exc:
        if isinstance(exc, KeyboardInterrupt):
            raise
        tear_down_to(state, before)
        return
    request = FixtureRequest(item, _ispytest=True)
    defs = item._fixtureinfo.name2fixturedefs
    for name in item.fixturenames:
        chain = defs.get(name)
        if not chain or chain[-1].scope == "function" or getattr(chain[-1], "unittest", False):
            continue
        try:
            request.getfixturevalue(name)
        except BaseException as exc:
            if isinstance(exc, KeyboardInterrupt):
                raise
            _forget_errors(defs, request)
            return


def _forget_errors(defs, request):
    """A fixture whose set-up failed keeps its error for every later request: dropped here, so that the
    fork tries it itself."""
    for chain in defs.values():
        for fixturedef in chain:
            cached = getattr(fixturedef, "cached_result", None)
            if cached is not None and cached[2] is not None:
                try:
                    fixturedef.finish(request)
                except BaseException:  # its finalisers failed after its set-up had: the fork tries afresh
                    pass


def leave_scopes(state, after, keep, guard=None):
    """After a test that ran in a fork: the worker tears down what it set up for it that the test after
    it (None: none) does not share, keeping `keep`; what fails goes to `guard` (see _tear_down)."""
    if after is not None:
        chain = after.listchain()
        if all(node in chain for node in state.stack):
            return
        _tear_down(guard, state, after)
        return
    tear_down_to(state, keep, guard)
