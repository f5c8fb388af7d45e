"""varnoset's Python side: tags for tests, and the worker script the engine runs (varnoset/_shim/shim.py).

    import varnoset

    @varnoset.mark.slow            # -m slow selects it, like a pytest mark
    def test_big(): ...

    varnoset.mark.register("slow", "takes seconds")   # in a conftest: --strict-markers accepts it
"""

__all__ = ["mark"]

# Names declared with mark.register(); the worker reads them for --strict-markers.
_registered_marks = {}


def _pytest_decorator(name, args, kwargs):
    try:
        from _pytest.mark.structures import Mark, MarkDecorator
    except ImportError:
        return None
    try:
        return MarkDecorator(Mark(name, args, kwargs, _ispytest=True), _ispytest=True)
    except TypeError:  # pytest releases without the private-use guard
        return MarkDecorator(Mark(name, args, kwargs))


class _Tag:
    """One tag, usable bare (@varnoset.mark.slow) or with arguments (@varnoset.mark.slow(level=2))."""

    def __init__(self, name, args=(), kwargs=None):
        self.name = name
        self.args = tuple(args)
        self.kwargs = dict(kwargs or {})

    def __call__(self, *args, **kwargs):
        if len(args) == 1 and not kwargs and (isinstance(args[0], type) or callable(args[0])) \
                and not self.args and not self.kwargs:
            return self._apply(args[0])
        return _Tag(self.name, self.args + args, dict(self.kwargs, **kwargs))

    def _apply(self, target):
        tags = list(getattr(target, "__dict__", {}).get("__varnoset_tags__", ()))
        tags.append(self.name)
        try:
            target.__varnoset_tags__ = tags
        except (AttributeError, TypeError):
            pass
        # Under pytest the tag is also a real mark, so -m and keywords see it. The decorator is built
        # directly, not through pytest.mark, so an undeclared name raises no unknown-mark warning here;
        # --strict-markers is checked by the worker against the declared names.
        decorator = _pytest_decorator(self.name, self.args, self.kwargs)
        if decorator is not None:
            target = decorator(target)
        return target

    def __repr__(self):
        return "<varnoset tag %r>" % self.name


class _MarkNamespace:
    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return _Tag(name)

    @staticmethod
    def register(name, description=""):
        """Declares a tag so that --strict-markers accepts it."""
        _registered_marks[str(name)] = str(description)


mark = _MarkNamespace()
