"""Memo types of one module for the collection member tests, so that a second process finds the
classes the first one stored, and the check of a stored collection against its plain model.
Importing it wraps the types; nothing needs a workspace until one is called."""
import halvek


class Root:
    """The singleton a second process reaches the stored collections through."""


class Holder:
    pass


Root = halvek._wrap_memo_type(Root, singleton=True)
Holder = halvek._wrap_memo_type(Holder)


def holders(count):
    """The holders the root keeps as h0, h1, ..."""
    root = Root()
    return [getattr(root, "h%d" % i) for i in range(count)]


def churn(steps, count, change, check):
    """Calls change(holders) steps times with the count holders of prefix px, open; then
    check(where): after the commit of every 40th step, after clear_cache() every 200th and a
    reopen every 500th (nothing held but the root at either), and at the end after a commit, before
    the prefix is closed."""
    objects = holders(count)
    for step in range(steps):
        change(objects)
        if step % 40 == 39:
            halvek.commit()
            check("after the commit of step %d" % step)
        if step % 200 == 199:
            objects = []
            halvek.clear_cache()
            check("after clear_cache at step %d" % step)
            objects = holders(count)
        if step % 500 == 499:
            objects = []
            halvek.close()
            halvek.open("px")
            check("after a reopen at step %d" % step)
            objects = holders(count)
    objects = []
    halvek.commit()
    check("at the end")
    halvek.close()


class Bytes(bytes):
    """The model of a ByteArray: its content, told apart from plain bytes."""


def plain(value):
    """The plain model of a stored value: a List as a list, a Tuple as a tuple, a ByteArray as
    Bytes of its content, a Dict as a dict, a Set as a set, items alike, a WeakSet as the set of
    its objects' ids; a value of another type as it is. A plain list, tuple, bytearray, dict or
    set is refused, as a stored collection never reads back as one."""
    kind = type(value)
    assert kind not in (list, tuple, bytearray, dict, set), "a plain %s read back" % kind.__name__
    if kind is halvek.types.Dict:
        return {plain(key): plain(item) for key, item in value.items()}
    if kind is halvek.types.List:
        return [plain(item) for item in value]
    if kind is halvek.types.Tuple:
        return tuple(plain(item) for item in value)
    if kind is halvek.types.ByteArray:
        return Bytes(bytes(value[i] for i in range(len(value))))
    if kind is halvek.types.Set:
        return {plain(item) for item in value}
    if kind is halvek.types.WeakSet:
        return {halvek.uuid(item) for item in value}
    return value


def model(value):
    """The plain model of a value as written: halvek's ByteArray and Python's bytearray as
    Bytes, lists, tuples and dicts item by item."""
    if isinstance(value, dict):
        return {model(key): model(item) for key, item in value.items()}
    if isinstance(value, list):
        return [model(item) for item in value]
    if isinstance(value, tuple):
        return tuple(model(item) for item in value)
    if isinstance(value, bytearray) or type(value) is halvek.types.ByteArray:
        return Bytes(bytes(value[i] for i in range(len(value))))
    return value


def same(stored, expected):
    """Whether the stored value reads as the model, types included (bool is not int, nor 1.0
    1)."""
    got = plain(stored)
    return typed(got) == typed(expected)


def typed(value):
    """The value with the type of every item beside it, for a comparison that tells 1 from True
    and a list from a tuple; a dict's pairs in the order of their typed keys."""
    if isinstance(value, dict):
        return ["dict"] + sorted([repr(typed(key)), typed(item)] for key, item in value.items())
    if isinstance(value, list):
        return ["list"] + [typed(item) for item in value]
    if isinstance(value, tuple):
        return ("tuple",) + tuple(typed(item) for item in value)
    if isinstance(value, set):
        return ("set", frozenset(typed(item) for item in value))
    return (type(value).__name__, value)
