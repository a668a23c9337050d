"""Memo types of one module for the class tests, so that every process finds the classes the first
one stored. Importing it wraps them; nothing needs a workspace until one is called."""
import halvek


class Point:
    def __init__(self, x=0, y=0):
        self.x = x
        self.y = y


class Unstored:
    """Never instantiated: no prefix has its class unless a lookup makes it."""


class Scoped:
    def __init__(self):
        self.s = 1


Point = halvek._wrap_memo_type(Point)
Unstored = halvek._wrap_memo_type(Unstored)
Scoped = halvek._wrap_memo_type(Scoped, prefix="scope")
