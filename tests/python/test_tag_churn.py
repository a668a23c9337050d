"""Tags added and removed at random, on objects and through queries, against a plain model of
which object carries which tag: checked through find after every commit, after clear_cache(),
after a reopen and in a read-only child process. The memo types come from tag_shapes."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import random
import tag_shapes as s
root = {root!r}
halvek._init(root, {{"autocommit": False}})
ITEMS = 40
TAGS = ("a", "b", "c", "d")

def items():
    holder = s.Holder()
    return [getattr(holder, "o%d" % i) for i in range(ITEMS)]

def numbers(query):
    return sorted(o.n for o in query)

def check(model):
    for t in TAGS:
        assert numbers(halvek.find(s.Item, t)) == sorted(i for i, held in model.items() if t in held), t
    for t, u in zip(TAGS, TAGS[1:]):
        both = sorted(i for i, held in model.items() if t in held and u in held)
        assert numbers(halvek.find(s.Item, t, u)) == both, (t, u)
        only = sorted(i for i, held in model.items() if t in held and u not in held)
        assert numbers(halvek.find(s.Item, t, halvek.no(u))) == only, (t, u)
"""

CHURN = """
halvek.open("px")
holder = s.Holder()
for i in range(ITEMS):
    setattr(holder, "o%d" % i, s.Item(i))
objects = items()
model = {i: set() for i in range(ITEMS)}
rng = random.Random(20261217)
for step in range(600):
    t = rng.choice(TAGS)
    kind = rng.random()
    if kind < 0.1:
        # through a query: every object carrying another tag
        u = rng.choice(TAGS)
        targets = [i for i, held in model.items() if u in held]
        halvek.tags(halvek.find(s.Item, u)).add(t)
        for i in targets:
            model[i].add(t)
    else:
        i = rng.randrange(ITEMS)
        manager = halvek.tags(objects[i])
        if kind < 0.55:
            manager.add(t)
            model[i].add(t)
        else:
            manager.remove(t)
            model[i].discard(t)
    if step % 50 == 49:
        halvek.commit()
        check(model)
    if step % 150 == 149:
        halvek.clear_cache()
        objects = items()
        check(model)
halvek.commit()
check(model)
halvek.close()
print(repr(sorted((i, sorted(held)) for i, held in model.items())))
"""

REOPEN = """
halvek.open("px", {mode!r})
model = {{i: set(held) for i, held in {model}}}
check(model)
halvek.close()
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_tag_churn_against_a_model(tmp_path):
    model = fresh(CHURN, tmp_path).strip().splitlines()[-1]
    # a reopen for writing, then a read-only child process
    for mode in ("rw", "r"):
        fresh(REOPEN.format(mode=mode, model=model), tmp_path)
