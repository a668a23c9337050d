"""Memo types of one module for the fetch tests, so that every process finds the classes the first
one stored. Importing it wraps them; nothing needs a workspace until one is called."""
import halvek


class Base:
    def __init__(self, n=0):
        self.n = n


class Other:
    pass


class Never:
    """Never instantiated: no prefix has its class."""


class Root:
    def __init__(self):
        self.x = 0


class Frozen:
    def __init__(self, x):
        self.x = x


class Interned:
    def __init__(self, x):
        self.x = x


Base = halvek._wrap_memo_type(Base)


class Derived(Base):
    pass


Derived = halvek._wrap_memo_type(Derived)
Other = halvek._wrap_memo_type(Other)
Never = halvek._wrap_memo_type(Never)
Root = halvek._wrap_memo_type(Root, singleton=True)
Frozen = halvek._wrap_memo_type(Frozen, immutable=True)
Interned = halvek._wrap_memo_type(Interned, immutable=True, intern=True)
