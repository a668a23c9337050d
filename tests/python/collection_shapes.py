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


class Bytes(bytes):
    """The model of a ByteArray: its content, told apart from plain bytes."""


def plain(value):
    """The plain model of a stored value: a List as a list, a Tuple as a tuple, a ByteArray as
    Bytes of its content, a Set as a set, items alike, a WeakSet as the set of its objects' ids;
    a value of another type as it is. A plain list, tuple, bytearray or set is refused, as a
    stored collection never reads back as one."""
    kind = type(value)
    assert kind not in (list, tuple, bytearray, set), "a plain %s read back" % kind.__name__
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
    Bytes, lists and tuples item by item."""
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
    and a list from a tuple."""
    if isinstance(value, list):
        return ["list"] + [typed(item) for item in value]
    if isinstance(value, tuple):
        return ("tuple",) + tuple(typed(item) for item in value)
    if isinstance(value, set):
        return ("set", frozenset(typed(item) for item in value))
    return (type(value).__name__, value)
