"""Members written across many commits read back as written once they come from the file: after
clear_cache(), after a reopen and in another process. Each round sets a new member of 100 to
3000 bytes and replaces a 20000-byte one, so the records grow, move and reuse freed ranges of
several pages at other sizes."""
import textwrap

import pytest

from fresh import run_fresh

PRELUDE = """
import random
import memo_shapes as m
def val(k):
    data = random.Random(k).randbytes(100 + (k * 31) % 2900)
    return data if {kind!r} == "bytes" else data.hex()[:len(data)]
def wrong(root):
    return [i for i in range(45) if getattr(root, "m%d" % i) != val(i)]
halvek._init({root!r}, {{"autocommit": False}})
"""


def fresh(code, tmp_path, kind):
    return run_fresh(PRELUDE.format(root=str(tmp_path), kind=kind) + textwrap.dedent(code), tmp_path)


@pytest.mark.parametrize("kind", ["bytes", "str"])
def test_members_replaced_across_commits_read_back_from_the_file(tmp_path, kind):
    fresh("""
        halvek.open("px")
        root = m.Root()
        for i in range(45):
            setattr(root, "m%d" % i, val(i))
            root.big = ("B" if isinstance(val(i), str) else b"B") * 20000
            halvek.commit()
        assert wrong(root) == []
        halvek.clear_cache()
        assert wrong(root) == [], "after clear_cache"
        halvek.close()
        halvek.open("px")
        assert wrong(m.Root()) == [], "after a reopen"
        halvek.close()
        """, tmp_path, kind)
    fresh("""
        halvek.open("px", "r")
        root = m.Root()
        assert wrong(root) == [], "in another process"
        assert len(root.big) == 20000
        halvek.close()
        """, tmp_path, kind)
