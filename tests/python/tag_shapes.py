"""Memo types of one module for the tag tests, so that every process finds the classes the first
one stored. Importing it wraps them; nothing needs a workspace until one is called."""
import halvek


class Item:
    def __init__(self, n=0):
        self.n = n


class Other:
    pass


class Frozen:
    def __init__(self, x):
        self.x = x


class SelfTagged:
    """Tags itself inside its initialiser, before its record is written."""

    def __init__(self, tag):
        halvek.tags(self).add(tag)
        self.tag = tag


Item = halvek._wrap_memo_type(Item)
Other = halvek._wrap_memo_type(Other)
Frozen = halvek._wrap_memo_type(Frozen, immutable=True)
SelfTagged = halvek._wrap_memo_type(SelfTagged)


class Holder:
    """The one object that keeps the churn tests' items referenced, one member each."""


Holder = halvek._wrap_memo_type(Holder, singleton=True)
