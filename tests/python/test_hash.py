"""halvek.hash: the same value gives the same hash in every process, whatever its hash seed, so
that a persistent dict or set written by one process finds its keys in the next."""
import ast

import pytest

from fresh import run_fresh

# (the value's source, its hash, or None where only the two processes are compared)
VALUES = [
    ("None", 0xFCA86420),
    ("1", 1),
    ("True", 1),
    ("1.0", 1),
    ("-1", -2),
    ("-7", -7),
    ("-2 ** 63", -2 ** 63),
    ("2 ** 64 - 1", -1),
    ("12345678901", 12345678901),
    ("2 ** 64", None),
    ("-2 ** 63 - 1", None),
    ("-(10 ** 40)", None),
    ("D('1.0')", 1),
    ("D('1.25')", (2 << 57) | 125),
    ("D('1.250')", (2 << 57) | 125),
    ("datetime.date(2024, 2, 29)", 1036381),
    ("datetime.datetime(2024, 2, 29, 12, 30, 15, 250)", 2024 << 46 | 2 << 42 | 29 << 37 | 12 << 32 | 30 << 26 | 15 << 20 | 250),
    ("datetime.datetime(2024, 1, 1, 12, tzinfo=tz(2))", 2024 << 44 | 1 << 40 | 1 << 35 | 10 << 30),
    ("datetime.time(12, 30, tzinfo=tz(-3))", 15 << 32 | 30 << 26),
    ("()", 0),
    ("(1, 2)", 3),
    ("'ab'", None),
    ("'\u00e9t\u00e9'", None),
    ("b'ab'", None),
    ("(1, 'x', None)", None),
    ("json.dumps", None),
    ("decimal.Decimal", None),
    ("json", None),
]

# values that must hash alike: equal values, and texts that agree up to their first zero byte
ALIKE = [
    ("1", "True", "1.0", "D('1.0')", "D('1')"),
    ("10 ** 30", "D('1E+30')"),
    ("2 ** 64", "2.0 ** 64"),
    ("(1, 2)", "(2, 1)"),
    ("'ab'", "'ab\\x00zz'"),
    ("b'ab'", "b'ab\\x00cd'"),
    ("datetime.datetime(2024, 1, 1, 10, tzinfo=datetime.timezone.utc)", "datetime.datetime(2024, 1, 1, 12, tzinfo=tz(2))",
     "datetime.datetime(2024, 1, 1, 4, 30, tzinfo=tz(-5, -30))"),
]

HASHES = """
import datetime, decimal, json
from datetime import timezone, timedelta
D = decimal.Decimal
def tz(hours, minutes=0): return timezone(timedelta(hours=hours, minutes=minutes))
halvek.open("px")
sources = {sources!r}
print(repr({{s: halvek.hash(eval(s)) for s in sources}}))
print(repr(hash("ab")))
"""


def hashes_in_fresh_process(tmp_path, monkeypatch, seed, sources):
    tmp_path.mkdir()
    monkeypatch.setenv("PYTHONHASHSEED", seed)
    lines = run_fresh(HASHES.format(sources=sources), tmp_path).splitlines()
    return ast.literal_eval(lines[0]), int(lines[1])


def test_values_hash_alike_in_processes_of_different_hash_seeds(tmp_path, monkeypatch):
    sources = [source for source, _ in VALUES] + [source for group in ALIKE for source in group]
    first, python_first = hashes_in_fresh_process(tmp_path / "a", monkeypatch, "1", sources)
    second, python_second = hashes_in_fresh_process(tmp_path / "b", monkeypatch, "2", sources)
    # Python's own hash of a str follows the seed: the two processes do differ
    assert python_first != python_second
    assert first == second
    for source, expected in VALUES:
        if expected is not None:
            assert first[source] == expected, source
    for group in ALIKE:
        assert len({first[source] for source in group}) == 1, group


@pytest.fixture
def root(tmp_path):
    return str(tmp_path)


def test_values_without_a_hash_raise(root):
    run_fresh(f"""
        halvek._init({root!r})
        raises(RuntimeError, "halvek: no default prefix exists", halvek.hash, 1)
        halvek.open("px")
        raises(TypeError, "hash requires exactly 1 argument", halvek.hash)
        for value in ([1], (1, [2]), (1, [2], 3), ((1, {{}}), 2)):
            try:
                halvek.hash(value)
            except TypeError:
                pass
            else:
                raise AssertionError(value)
        raises(RuntimeError, "Type unsupported by halvek: frozenset", halvek.hash, frozenset())
        raises(RuntimeError, "Lambda functions are not allowed as CALLABLE members", halvek.hash, lambda: 1)
        halvek.close()
        """, root)


MEMO_TYPE = """
import sys, types
sys.modules["shapes"] = types.ModuleType("shapes")
T = halvek._wrap_memo_type(type("Point", (), {{"__module__": "shapes"}}))
halvek._init({root!r})
halvek.open("px", {mode!r})
"""


def test_a_memo_type_hashes_to_its_class_record_in_every_process(root):
    made = run_fresh(MEMO_TYPE.format(root=root, mode="rw") + "print(halvek.hash(T))\nhalvek.close()\n", root)
    found = run_fresh(MEMO_TYPE.format(root=root, mode="r") + "print(halvek.hash(T))\n", root)
    assert int(made) == int(found) > 0
    # where the type has no class, hashing it for an insertion would write: refused read-only
    run_fresh(MEMO_TYPE.format(root=root, mode="r").replace('"Point"', '"Other"') +
              'raises(RuntimeError, "Cannot modify read-only prefix: px", halvek.hash, T)\n', root)
