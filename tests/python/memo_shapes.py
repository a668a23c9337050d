"""Memo types of one module for the memo object tests, so that a second process finds the classes
the first one stored. Importing it wraps them; nothing needs a workspace until one is called."""
import halvek

# how many times each migration ran in this process, and the one made to fail
MIGRATION_RUNS = {"b": 0}
FAIL_MIGRATION = []


class Item:
    def __init__(self, **members):
        for name, value in members.items():
            setattr(self, name, value)


class Cold:
    def __init__(self, x=0):
        self.x = x


class Root:
    """The singleton a second process reaches stored objects through."""
    INIT_RUNS = 0

    def __init__(self):
        type(self).INIT_RUNS += 1


class Failing:
    def __init__(self):
        self.a = 1
        # read back before the initialiser ends
        assert self.a == 1
        raise ValueError("refused")


# what Hooked's initialiser runs with the object (set by a test; memo types keep the initialiser
# they were wrapped with)
HOOK = [lambda obj: None]


class Hooked:
    def __init__(self):
        HOOK[0](self)


class Secretive:
    def __init__(self):
        self._X__t = "plain"
        self.kept = 1


class Declared:
    b = "class default"

    def __init__(self, a=None):
        if a is not None:
            self.a = a


class Frozen:
    def __init__(self, x, label="f"):
        self.x = x
        self.label = label


class Interned:
    def __init__(self, x):
        self.x = x


class Hashless:
    def __init__(self):
        self.n = 1
        self.h = hash(self)


class WithEquality:
    def __init__(self, key):
        self.key = key

    def __eq__(self, other):
        return isinstance(other, WithEquality) and self.key % 10 == other.key % 10

    __hash__ = None


class Loaded:
    """A memo type whose load is its own: the keywords its signature names, and its n."""
    def __init__(self, n, **members):
        self.n = n
        for name, value in members.items():
            setattr(self, name, value)

    def __load__(self, depth=0):
        return {"n": self.n, "depth": depth}


def fill_b(obj):
    MIGRATION_RUNS["b"] += 1
    if FAIL_MIGRATION:
        raise KeyError("migration failed")
    obj.b = obj.a * 2


class Migrated:
    def __init__(self):
        self.a = 21


class Placed:
    def __init__(self, where=None):
        self.where = where


Item = halvek._wrap_memo_type(Item)
Cold = halvek._wrap_memo_type(Cold, no_cache=True)
Root = halvek._wrap_memo_type(Root, singleton=True)
Failing = halvek._wrap_memo_type(Failing)
Hooked = halvek._wrap_memo_type(Hooked)
Secretive = halvek._wrap_memo_type(Secretive)
Declared = halvek._wrap_memo_type(Declared, py_init_vars=["a", "b"])
Frozen = halvek._wrap_memo_type(Frozen, immutable=True)
Interned = halvek._wrap_memo_type(Interned, immutable=True, intern=True)
Hashless = halvek._wrap_memo_type(Hashless)
WithEquality = halvek._wrap_memo_type(WithEquality)
Loaded = halvek._wrap_memo_type(Loaded)
Migrated = halvek._wrap_memo_type(Migrated, singleton=True, py_init_vars=["a", "b"], py_migrations=[(fill_b, ["b"])])
Placed = halvek._wrap_memo_type(Placed, singleton=True, py_dyn_prefix=lambda where=None: where)
