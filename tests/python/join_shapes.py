"""Memo types of one module for the join tests and the join benchmark: two kinds of objects to
join (Left, Right) and the objects that tag them (Source); Fresh and Spare are never made, so a
prefix holds their classes only once something created them."""
import random

import halvek


class Left:
    def __init__(self, n):
        self.n = n


class Right:
    def __init__(self, n):
        self.n = n


class Source:
    def __init__(self, n):
        self.n = n


class Fresh:
    pass


class Spare:
    pass


Left = halvek._wrap_memo_type(Left)
Right = halvek._wrap_memo_type(Right)
Source = halvek._wrap_memo_type(Source)
Fresh = halvek._wrap_memo_type(Fresh)
Spare = halvek._wrap_memo_type(Spare)


def tagged(lefts, rights, sources, seed, per_object=2):
    """Makes the objects, tags each with up to per_object sources drawn with the seed, and returns
    them with the join's model: the (left n, right n) pair of every left and right tagged with one
    source, once per source they share, ordered."""
    rng = random.Random(seed)
    made_sources = [Source(i) for i in range(sources)]
    by_source = {i: ([], []) for i in range(sources)}
    objects = []
    for side, count, kind in ((0, lefts, Left), (1, rights, Right)):
        for n in range(count):
            o = kind(n)
            objects.append(o)
            for s in sorted(set(rng.randrange(sources) for _ in range(rng.randrange(per_object + 1)))):
                halvek.tags(o).add(made_sources[s])
                by_source[s][side].append(n)
    pairs = sorted((a, b) for ls, rs in by_source.values() for a in ls for b in rs)
    return made_sources, objects, pairs
