"""Weak proxies and expired references from Python: a member or List item stored from
weak_proxy() does not keep its target, a dead one reads back as a placeholder that remembers
the target's id (in the same prefix, across prefixes, after a reopen, after the address was
reused), expired(), and the errors. Each test runs in fresh interpreters over its own root
folder (one workspace per process); the memo types come from memo_shapes, so that every process
finds the same classes."""
import textwrap

import pytest

from fresh import run_fresh

PRELUDE = """
import base64
import memo_shapes as m
root = {root!r}
halvek._init(root, {{"autocommit": False}})
EXPIRED = "Memo instance expired"

# the address part of an object's id: after the prefix UUID (8 bytes) the unique address
# packed 7 bits a byte, most significant first, the top bit set on all but the last; its low
# 14 bits are the instance id
def address_of(o):
    text = halvek.uuid(o)
    raw = base64.b32decode(text + "=" * (-len(text) % 8))
    unique = 0
    for byte in raw[8:]:
        unique = unique << 7 | byte & 0x7F
        if not byte & 0x80:
            break
    return unique >> 14

def check_placeholder(ph, target_id):
    assert type(ph).__name__ == "MemoExpiredRef" and halvek.expired(ph), ph
    assert halvek.uuid(ph) == target_id
    for name in ("n", "anything", "__dict__"):
        raises(halvek.ReferenceError, EXPIRED, getattr, ph, name)
        raises(halvek.ReferenceError, EXPIRED, setattr, ph, name, 1)
        raises(halvek.ReferenceError, EXPIRED, delattr, ph, name)
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


# (prefix of the target, prefix of the holder): the same one gives a weak reference, two give a
# long weak reference held in the holder's prefix
PREFIXES = [("px", "px"), ("px", "py")]


@pytest.mark.parametrize("target_prefix, holder_prefix", PREFIXES)
def test_a_weak_reference_lets_its_target_be_deleted(tmp_path, target_prefix, holder_prefix):
    fresh("""
        halvek.open(TARGET)
        b = m.Item(n=1)
        halvek.open(HOLDER)
        a = m.Root()
        a.r = halvek.weak_proxy(b)
        a.items = [1, halvek.weak_proxy(b)]
        assert a.r is b and a.r.n == 1 and a.items[1] is b
        b_id = halvek.uuid(b)
        halvek.delete(b)
        ph = a.r
        check_placeholder(ph, b_id)
        assert a.r is ph, "the same dead reference reads as the same placeholder"
        check_placeholder(a.items[1], b_id)
        assert len(a.items) == 2 and a.items[0] == 1
        halvek.commit()
        with open("id", "w") as out:
            out.write(b_id)
        halvek.close()
        """.replace("TARGET", repr(target_prefix)).replace("HOLDER", repr(holder_prefix)), tmp_path)
    fresh("""
        halvek.open(TARGET, "r")
        halvek.open(HOLDER, "r")
        a = m.Root()
        with open("id") as ids:
            b_id = ids.read()
        check_placeholder(a.r, b_id)
        check_placeholder(a.items[1], b_id)
        halvek.close()
        """.replace("TARGET", repr(target_prefix)).replace("HOLDER", repr(holder_prefix)), tmp_path)


def test_a_held_proxy_keeps_its_target_and_the_stored_reference_does_not(tmp_path):
    fresh("""
        halvek.open("px")
        a = m.Root()
        b, c = m.Item(n=7), m.Item(n=8)
        a.r, a.s = halvek.weak_proxy(b), halvek.weak_proxy(c)
        kept = halvek.weak_proxy(b)
        b_id, c_id = halvek.uuid(b), halvek.uuid(c)
        del b, c
        halvek.commit()
        assert a.r.n == 7 and halvek.uuid(a.r) == b_id, "the proxy in a variable holds b"
        check_placeholder(a.s, c_id)
        del kept
        halvek.commit()
        check_placeholder(a.r, b_id)
        halvek.close()
        """, tmp_path)


def test_a_pending_target_is_written_first(tmp_path):
    """An object inside its initialiser and an immutable object not referenced yet have no
    address: weak_proxy writes them. A weak reference to an immutable object does not keep it
    either."""
    fresh("""
        halvek.open("px")
        def init(self):
            self.me = halvek.weak_proxy(self)
            self.n = 3
        m.HOOK[0] = init
        a = m.Root()
        a.h = m.Hooked()
        assert a.h.me is a.h and a.h.n == 3
        frozen = m.Frozen(5)
        a.f = halvek.weak_proxy(frozen)
        assert a.f is frozen and a.f.x == 5
        f_id = halvek.uuid(frozen)
        del frozen
        halvek.commit()
        with open("id", "w") as out:
            out.write(f_id)
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px", "r")
        a = m.Root()
        assert a.h.me is a.h and a.h.n == 3
        with open("id") as ids:
            check_placeholder(a.f, ids.read())
        halvek.close()
        """, tmp_path)


def test_a_placeholder_stays_after_its_address_is_reused(tmp_path):
    fresh("""
        halvek.open("px")
        a = m.Root()
        b = m.Item(n=1)
        a.r = halvek.weak_proxy(b)
        b_id, b_address = halvek.uuid(b), address_of(b)
        halvek.delete(b)
        del b
        halvek.commit()
        check_placeholder(a.r, b_id)
        made = [m.Item(n=0)]
        while address_of(made[-1]) != b_address:
            assert len(made) < 100, "the freed address was never reused"
            made.append(m.Item(n=len(made)))
        new = made[-1]
        assert halvek.uuid(new) != b_id and new.n == len(made) - 1
        check_placeholder(a.r, b_id)
        halvek.commit()
        check_placeholder(a.r, b_id)
        assert new.n == len(made) - 1
        halvek.close()
        """, tmp_path)


def test_expired_and_the_argument_errors(tmp_path):
    fresh("""
        halvek.open("px")
        a = m.Root()
        b = m.Item()
        a.r = halvek.weak_proxy(b)
        halvek.delete(b)
        cases = [(m.Item(), False), (halvek.weak_proxy(m.Item()), False), (None, False), (5, False),
                 (a.r, True)]
        for value, expected in cases:
            assert halvek.expired(value) is expected, value
        count = "weakProxy requires exactly 1 argument"
        for call in (halvek.weak_proxy, halvek.expired):
            raises(TypeError, count, call)
            raises(TypeError, count, call, 1, 2)
        # any object can be wrapped; only memo objects can be stored
        assert type(halvek.weak_proxy(5)) is halvek.types.WeakProxy
        raises(halvek.ReferenceError, EXPIRED, halvek.weak_proxy, b)
        for proxy in (halvek.weak_proxy(5), halvek.weak_proxy(a.r), halvek.types.WeakProxy()):
            raises(AttributeError, "Expected a memo object", setattr, a, "s", proxy)
        assert not hasattr(a, "s") and halvek.expired(a.r)
        halvek.close()
        """, tmp_path)
