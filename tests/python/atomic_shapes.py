"""Memo types of the atomic and locked context tests, in one module so that a second process
finds the classes the first one stored."""
import halvek

# what Hooked's initialiser and Counter's migration run (set by a test)
HOOK = [lambda: None]


class Item:
    def __init__(self, **members):
        for name, value in members.items():
            setattr(self, name, value)


class Frozen:
    def __init__(self, x):
        self.x = x


class Hooked:
    def __init__(self):
        HOOK[0]()


class Counter:
    def __init__(self):
        self.runs = 0


def count_run(obj):
    # never sets "never", so that the migration runs again at every unload of the singleton
    HOOK[0]()
    obj.runs = obj.runs + 1


Item = halvek._wrap_memo_type(Item)
Frozen = halvek._wrap_memo_type(Frozen, immutable=True)
Hooked = halvek._wrap_memo_type(Hooked)
Counter = halvek._wrap_memo_type(Counter, singleton=True, py_init_vars=["runs", "never"],
                                 py_migrations=[(count_run, ["never"])])
