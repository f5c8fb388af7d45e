"""Reading what the worker needs of the modules in sys.modules without running project code: a module's
`__getattr__` (or an object standing in for a module) runs on a missing attribute and may warn or import,
so only the object's own `__dict__` is read."""


def module_attr(mod, name, default=None):
    """`name` from the module's own namespace, or `default`; never calls into the module."""
    try:
        namespace = object.__getattribute__(mod, "__dict__")
    except Exception:  # an object without a namespace of its own (or one refusing to show it)
        return default
    if not isinstance(namespace, dict):
        return default
    return namespace.get(name, default)


def module_file(mod):
    """The module's `__file__`, or None."""
    path = module_attr(mod, "__file__")
    return path if isinstance(path, str) else None
