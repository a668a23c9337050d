"""_wrap_memo_type through the module: the memo type of a class of a real module, and the refusals
that leave the module as it was."""
import sys
import types

import pytest

import halvek


@pytest.fixture
def shapes():
    module = types.ModuleType("shapes")
    sys.modules["shapes"] = module
    yield module
    del sys.modules["shapes"]


def test_a_wrapped_class_becomes_a_memo_type_of_its_module(shapes):
    Point = type("Point", (), {"__module__": "shapes", "dims": 2})
    memo = halvek._wrap_memo_type(Point)
    assert memo.__bases__ == (Point,)
    assert (memo.__name__, memo.__qualname__, memo.__module__) == ("Point", "Point", "shapes")
    assert getattr(shapes, "shapes.Point") is memo
    assert memo.dims == 2
    assert type(memo.__fields__).__name__ == "halvek.ClassFields"
    assert halvek._wrap_memo_type(Point) is not memo, "each wrap builds a further type"


@pytest.mark.parametrize("cls, keywords, error, text", [
    (int, {"access_control": 1}, RuntimeError, "Variable-length types not supported: int"),
    (type("Slotted", (), {"__module__": "shapes", "__slots__": ("a",)}), {}, RuntimeError,
     "Memo types cannot wrap classes with __slots__ or built-in bases: Slotted"),
    (type("Mapping", (dict,), {"__module__": "shapes"}), {}, RuntimeError,
     "Memo types cannot wrap classes with __slots__ or built-in bases: Mapping"),
    (type("Both", (), {"__module__": "shapes"}), {"singleton": True, "immutable": True}, RuntimeError,
     "singleton=True is not supported with immutable=True"),
    (type("Tupled", (), {"__module__": "shapes"}), {"py_init_vars": ("a",)}, TypeError, "Expected list of strings"),
])
def test_refused_classes_leave_the_module_unchanged(shapes, cls, keywords, error, text):
    before = set(vars(shapes))
    with pytest.raises(error) as raised:
        halvek._wrap_memo_type(cls, **keywords)
    assert str(raised.value).startswith(text)
    assert set(vars(shapes)) == before
