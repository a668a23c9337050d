"""Memo types of one module for the query tests, so that every process finds the classes the
first one stored. Importing it wraps them; nothing needs a workspace until one is called."""
import halvek


class Item:
    def __init__(self, n=0):
        self.n = n


class Never:
    """Never instantiated: no prefix has its class."""


class Guarded:
    def __init__(self, n=0):
        self.n = n


class Holder:
    def __init__(self, value=None, name=""):
        self.value = value
        self.name = name


Item = halvek._wrap_memo_type(Item)
Never = halvek._wrap_memo_type(Never)
Guarded = halvek._wrap_memo_type(Guarded, access_control=True)
Holder = halvek._wrap_memo_type(Holder)
