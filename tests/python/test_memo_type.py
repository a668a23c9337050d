"""_wrap_memo_type through the module: the memo type of a class of a real module, the refusals
that leave the module as it was, and the stored names and types of memo classes seen by another
process."""
import os
import subprocess
import sys
import types

import pytest

import halvek
from fresh import HERE, run_fresh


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
    fields_type = type(memo.__fields__)
    assert (fields_type.__module__, fields_type.__name__) == ("halvek", "ClassFields")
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


APP = '''
import sys
import halvek
import memo_shapes as m


class App:
    def __init__(self):
        self.n = 1


class Plain:
    pass


App = halvek._wrap_memo_type(App, py_file=__file__)

if __name__ == "__main__":
    halvek._init(sys.argv[1], {"autocommit": False})
    halvek.open("px")
    root = m.Root()
    root.app = App()
    root.plain = Plain
    halvek.commit()
    halvek.close()
'''


def test_a_memo_class_of_the_main_script_is_stored_under_its_file_name(tmp_path):
    """A memo class of a script run as __main__ is stored under the script's file name, so that
    importing the script as a module finds it again; a plain class there keeps "__main__"."""
    (tmp_path / "app.py").write_text(APP)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")])))
    done = subprocess.run([sys.executable, str(tmp_path / "app.py"), str(tmp_path / "root")], capture_output=True,
                          text=True, timeout=120, cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    run_fresh(f"""
        import app
        import memo_shapes as m
        class Plain:
            pass
        halvek._init({str(tmp_path / "root")!r}, {{"autocommit": False}})
        halvek.open("px", "r")
        root = m.Root()
        assert type(root.app) is app.App and root.app.n == 1
        assert root.plain is Plain, "stored as __main__.Plain"
        halvek.close()
        """, tmp_path)


def test_an_object_of_a_class_without_a_type_unloads_as_the_memo_base(tmp_path):
    """A stored object whose class no type of this process stands for comes back as the memo
    base type, and without one its read fails."""
    prelude = f"""
        import sys, types
        import memo_shapes as m
        halvek._init({str(tmp_path)!r}, {{"autocommit": False}})
        """
    run_fresh(prelude + """
        sys.modules["gone"] = types.ModuleType("gone")
        class Lost:
            __module__ = "gone"
        Lost = halvek._wrap_memo_type(Lost)
        halvek.open("px")
        root = m.Root()
        root.lost = Lost()
        root.lost.x = 3
        halvek.commit()
        halvek.close()
        """, tmp_path)
    run_fresh(prelude + """
        halvek.open("px", "r")
        raises(RuntimeError, "MemoBase type not found", getattr, m.Root(), "lost")
        halvek.close()
        """, tmp_path)
    run_fresh(prelude + """
        class Base:
            pass
        Base = halvek._wrap_memo_type(Base, id="halvek-software/halvek/MemoBase")
        halvek.open("px", "r")
        lost = m.Root().lost
        assert type(lost) is Base and lost.x == 3
        assert m.Root().lost is lost
        halvek.close()
        """, tmp_path)
