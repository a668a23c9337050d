"""Memo types of one module for the reflection tests, so that every process finds the classes the
first one stored. Importing it wraps them; nothing needs a workspace until one is called."""
import halvek

# what Probe's initialiser saw of itself before it was stored (set by the initialiser)
SEEN = []


class Item:
    def __init__(self, v=0):
        self.v = v


class Moved:
    """Moves itself to the prefix it is given before it has a member."""
    def __init__(self, where=None, v=0):
        SEEN.append(halvek.set_prefix(self, where))
        self.v = v


class FrozenMoved:
    def __init__(self, where, v=0):
        halvek.set_prefix(self, where)
        self.v = v


class Only:
    def __init__(self, where=None):
        if where is not None:
            halvek.set_prefix(self, where)
        self.where = where


class Probe:
    def __init__(self):
        try:
            halvek._get_memo_class(self)
        except RuntimeError as e:
            SEEN.append(str(e))
        self.v = 1


class Scoped:
    def __init__(self):
        self.s = 1


Item = halvek._wrap_memo_type(Item)
Moved = halvek._wrap_memo_type(Moved)
FrozenMoved = halvek._wrap_memo_type(FrozenMoved, immutable=True)
Only = halvek._wrap_memo_type(Only, singleton=True)
Probe = halvek._wrap_memo_type(Probe)
Scoped = halvek._wrap_memo_type(Scoped, prefix="scope")
