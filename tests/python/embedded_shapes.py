"""Immutable memo types for the embedded object tests: Part objects are embedded in Whole
objects, which a Holder singleton lets a second process reach; Node is a mutable memo type for the
graphs that load walks. With EMBEDDED_SHAPES_NO_PART set,
Part stays a plain class, so that the process finds its stored class without a Python type."""
import os

import halvek


def _fill(obj, members):
    for name, value in members.items():
        setattr(obj, name, value)


class Part:
    def __init__(self, **members):
        _fill(self, members)

    def double(self):
        return 2 * self.x


class Whole:
    def __init__(self, **members):
        _fill(self, members)


class Interned:
    def __init__(self, n):
        self.n = n


class Holder:
    pass


if not os.environ.get("EMBEDDED_SHAPES_NO_PART"):
    Part = halvek._wrap_memo_type(Part, immutable=True)
Whole = halvek._wrap_memo_type(Whole, immutable=True)
Interned = halvek._wrap_memo_type(Interned, immutable=True, intern=True)
Holder = halvek._wrap_memo_type(Holder, singleton=True)


class Node:
    pass


Node = halvek._wrap_memo_type(Node)
