"""The seeded model of the member churn test: memo types of one module (so that a second process
finds the stored classes) and a pure function of the seed giving the operations (creates, member
writes of every kind the module stores, member deletes, object deletes, commits, reopens) and
the objects of every committed state. Objects are named by a number; the singleton root refers
to every live one as "o<n>". A member value in the model is a plain value, or a tuple naming
what the writer stores: ("ref", n) another object, ("pt", x, s, t) a new immutable object,
("fn",) a function, ("type",) a memo type, ("enum", name) a value of Color."""
import random

from memo_model import random_operations

import halvek


class Root:
    pass


class Item:
    pass


class Pt:
    def __init__(self, x, s, t):
        self.x = x
        self.s = s
        self.t = t


def marker():
    """A function stored as a member."""


Root = halvek._wrap_memo_type(Root, singleton=True)
Item = halvek._wrap_memo_type(Item)
Pt = halvek._wrap_memo_type(Pt, immutable=True)
Color = halvek._make_enum("Color", ["RED", "GREEN", "BLUE"])

# one to four bytes a character in UTF-8
ALPHABET = "abcdefgh\u00e9\u20ac\U0001d11e"


def text(rng, size):
    return "".join(rng.choice(ALPHABET) for _ in range(size))


def value_of(rng, live):
    kind = rng.randrange(15)
    if kind == 0:
        return rng.randrange(-1000, 1000)
    if kind == 1:
        return rng.randrange(-(1 << 63), 1 << 63)
    if kind == 2:
        return rng.random() * 1e6
    if kind == 3:
        return rng.choice([None, True, False])
    if kind == 4:
        return text(rng, rng.randrange(0, 60))
    if kind == 5:
        # within a page, across a page's end, over several pages
        return text(rng, rng.choice([rng.randrange(60, 3000), rng.randrange(3000, 20000)]))
    if kind == 6:
        return rng.randbytes(rng.randrange(0, 60))
    if kind in (7, 8):
        return rng.randbytes(rng.choice([rng.randrange(60, 4000), rng.randrange(4000, 30000)]))
    if kind == 9 and live:
        return ("ref", rng.choice(sorted(live)))
    if kind in (9, 10):
        s = text(rng, rng.choice([rng.randrange(0, 20), rng.randrange(100, 6000)]))
        t = tuple(rng.choice([rng.randrange(100), "t%d" % rng.randrange(100), b"b"]) for _ in range(rng.randrange(4)))
        return ("pt", rng.randrange(-(1 << 40), 1 << 40), s, t)
    if kind == 11:
        return ("fn",)
    if kind == 12:
        return ("type",)
    if kind == 13:
        return ("enum", rng.choice(["RED", "GREEN", "BLUE"]))
    return rng.randrange(1 << 20)


def operations(seed, count=2500):
    """(operations, committed states): the operations in order, and for each commit the objects
    it holds, {n: {member: value}}, in the order of the commits."""
    return random_operations(random.Random(seed), count, value_of, (0.15, 0.65, 0.77, 0.87), reopen=0.005,
                             final_commit=True)


def fields(pt):
    """What an immutable object holds; a stored tuple (a view into the record) by its repr."""
    return pt.x, pt.s, repr(pt.t)


def stored(value, objects):
    """What the writer stores for a model value."""
    if not isinstance(value, tuple):
        return value
    if value[0] == "ref":
        return objects[value[1]]
    if value[0] == "pt":
        return Pt(*value[1:])
    if value[0] == "enum":
        return Color[value[1]]
    return marker if value[0] == "fn" else Item


def check(root, state, seed, where):
    """Every object of the state, read through the root, holds what the model says."""
    names = {name for name in root.__dict__ if name.startswith("o")}
    assert names == {"o%d" % n for n in state}, (seed, where, sorted(names))
    for n, members in state.items():
        obj = getattr(root, "o%d" % n)
        assert set(obj.__dict__) == set(members), (seed, where, n, sorted(obj.__dict__), sorted(members))
        for name, expected in members.items():
            got = getattr(obj, name)
            about = (seed, where, n, name)
            if not isinstance(expected, tuple):
                assert type(got) is type(expected) and got == expected, about + (repr(got)[:80], repr(expected)[:80])
            elif expected[0] == "ref":
                assert got is getattr(root, "o%d" % expected[1]), about
            elif expected[0] == "pt":
                assert type(got) is Pt and fields(got) == expected[1:3] + (repr(expected[3]),), about
            elif expected[0] == "enum":
                assert got is Color[expected[1]] and str(got) == expected[1], about
            else:
                assert got is (marker if expected[0] == "fn" else Item), about
