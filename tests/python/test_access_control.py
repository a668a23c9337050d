"""Access control from Python: the rights of accounts on protected fields and their refusals,
masked reads and writes (attributes, embedded views, __dict__ and load) per account and mode,
the masking and filter bindings and their refusals, and data filters narrowing fetch, exists and
queries per task and thread, failing closed for a prefix without a filter of its own. Each test
runs in fresh interpreters over its own root folder; the memo types come from access_shapes."""
import textwrap

from fresh import run_fresh

PRELUDE = """
import asyncio, contextvars, threading
import access_shapes as a
halvek._init({root!r}, {{"autocommit": False}})
acct = contextvars.ContextVar("acct")
flt = contextvars.ContextVar("flt")
DENIED = "data masking denies {{}} access to protected field"
OTHER_TASK = ("hvk.async_atomic is active in another asyncio task; "
              "use hvk.async_atomic() to serialize halvek mutations")
"""


def fresh(code, tmp_path, setup=""):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(setup) + textwrap.dedent(code), tmp_path)


def test_field_access_rights_and_their_refusals(tmp_path):
    fresh("""
        halvek.open("px")
        assert halvek.set_field_access(a.Secret, [1, 2], ["CREATE", "UPDATE"], "x") is None
        assert halvek.get_field_access(a.Secret, 1) == [("x", ("CREATE", "UPDATE"))]
        halvek.set_field_access(a.Secret, 3, ["READ", "DELETE"], "x", "y")
        assert sorted(halvek.get_field_access(a.Secret, 3)) == [("x", ("READ", "DELETE")), ("y", ("READ", "DELETE"))]
        # a replaced mask holds the new rights only, an empty one none
        halvek.set_field_access(a.Secret, 1, [], "x")
        assert dict(halvek.get_field_access(a.Secret, 1))["x"] == ()
        assert halvek.get_field_access(a.Secret, 99) == []

        USAGE = "set_field_access requires type, account_id, mode, and at least one field name"
        for call, text in [
            (lambda: halvek.set_field_access(a.Secret, 1, ["READ"]), USAGE),
            (lambda: halvek.set_field_access(5, 1, ["READ"], "x"), "First argument must be a type"),
            (lambda: halvek.set_field_access(int, 1, ["READ"], "x"), "First argument must be a halvek memo type"),
            (lambda: halvek.set_field_access(a.Secret, -1, ["READ"], "x"), "Invalid account ID"),
            (lambda: halvek.set_field_access(a.Secret, 1.5, ["READ"], "x"),
             "account_id must be an int or a sequence of ints"),
            (lambda: halvek.set_field_access(a.Secret, [1, "2"], ["READ"], "x"),
             "account_id sequence must contain only ints"),
            (lambda: halvek.set_field_access(a.Secret, [1, -2], ["READ"], "x"), "Invalid account ID"),
            (lambda: halvek.set_field_access(a.Secret, 1, "READ", "x"),
             "mode must be a sequence of field access enum values"),
            (lambda: halvek.set_field_access(a.Secret, 1, [2], "x"), "Field access mode must contain enum values"),
            (lambda: halvek.set_field_access(a.Secret, 1, ["READ", "WRITE"], "x"), "Invalid field access mode: WRITE"),
            (lambda: halvek.set_field_access(a.Secret, 1, ["READ"], "x", 5), "Field names must be strings"),
            (lambda: halvek.set_field_access(a.Plain, 1, ["READ"], "n"),
             "Class Plain does not have protected fields enabled"),
            (lambda: halvek.get_field_access(5, 1), "First argument must be a type"),
            (lambda: halvek.get_field_access(int, 1), "First argument must be a halvek memo type"),
            (lambda: halvek.get_field_access(a.Plain, 1), "Class Plain does not have protected fields enabled"),
            (lambda: halvek.reset_protect_fields(int), "First argument must be a halvek memo type"),
            (lambda: halvek.reset_protect_fields(a.Secret),
             "Type is still decorated with protect_fields=True; remove it or set protect_fields=False first"),
        ]:
            raises(RuntimeError, text, call)
        # every refusal left the rights as they were
        assert set(dict(halvek.get_field_access(a.Secret, 1)).values()) == {()}
        assert sorted(halvek.get_field_access(a.Secret, 3)) == [("x", ("READ", "DELETE")), ("y", ("READ", "DELETE"))]
        halvek.commit()
        halvek.close()

        # kept across a reopen; a read-only prefix refuses all three
        halvek.open("px", "r")
        READ_ONLY = "Unable to update the read-only prefix: px"
        for call in (lambda: halvek.set_field_access(a.Secret, 1, ["READ"], "x"),
                     lambda: halvek.get_field_access(a.Secret, 3), lambda: halvek.reset_protect_fields(a.Secret)):
            raises(RuntimeError, READ_ONLY, call)
        halvek.close()
        halvek.open("px")
        assert sorted(halvek.get_field_access(a.Secret, 3)) == [("x", ("READ", "DELETE")), ("y", ("READ", "DELETE"))]
        halvek.close()
        """, tmp_path)


def test_field_access_calls_are_atomic_mutations(tmp_path):
    # another asyncio task of the owner of an async atomic section may not write the rights
    fresh("""
        halvek.open("px")
        halvek.set_field_access(a.Secret, 1, ["READ"], "x")
        halvek.commit()

        async def owner(opened, done):
            c = halvek.begin_async_atomic()
            opened.set()
            await done.wait()
            c.cancel()

        async def other(opened, done):
            await opened.wait()
            refused = []
            for call in (lambda: halvek.set_field_access(a.Secret, 1, ["UPDATE"], "x"),
                         lambda: halvek.reset_protect_fields(a.Plain)):
                try:
                    call()
                    refused.append(None)
                except RuntimeError as e:
                    refused.append(str(e))
            done.set()
            assert refused == [OTHER_TASK, OTHER_TASK], refused

        async def main():
            opened, done = asyncio.Event(), asyncio.Event()
            await asyncio.gather(owner(opened, done), other(opened, done))

        asyncio.run(main())
        assert halvek.get_field_access(a.Secret, 1) == [("x", ("READ",))]
        halvek.close()
        """, tmp_path)


MASKED = """
    halvek.open("px")
    halvek._init_data_masking(acct, mode={mode!r}, **{extra})
    halvek.set_field_access(a.Secret, 1, ["CREATE", "READ", "UPDATE", "DELETE"], "name", "salary", "extra", "new")
    halvek.set_field_access(a.Secret, 2, ["READ"], "name")
    halvek.set_field_access(a.Badge, 1, ["CREATE", "READ"], "code", "pin")
    halvek.set_field_access(a.Badge, 2, ["READ"], "code")
    acct.set(1)
    s = a.Secret("bob", 10, extra=1)
    card = a.Card(a.Badge(7, 1234))
    badge = card.badge
    halvek.commit()
"""


def test_masked_reads_and_writes_per_account(tmp_path):
    # account 2 reads the name only: the salary shows the placeholder, or is refused without one
    fresh("""
        acct.set(2)
        assert (s.name, s.salary, badge.code, badge.pin) == ("bob", "***", 7, "***")
        assert s.__dict__ == {"name": "bob", "salary": "***", "extra": "***"}
        assert badge.__dict__ == {"code": 7, "pin": "***"}
        assert halvek.load(s) == {"name": "bob", "salary": "***", "extra": "***"}
        raises(PermissionError, DENIED.format("update"), setattr, s, "name", "eve")
        raises(PermissionError, DENIED.format("create"), setattr, s, "new", 1)
        raises(PermissionError, DENIED.format("delete"), delattr, s, "extra")
        # methods and names with no stored slot are no fields to protect
        assert type(s.__dict__) is dict and not hasattr(s, "missing")
        acct.set(1)
        s.name = "eve"
        del s.extra
        s.new = 2
        assert (s.name, s.new, not hasattr(s, "extra")) == ("eve", 2, True)
        halvek.close()
        """, tmp_path, MASKED.format(mode=None, extra={"missing_value_placeholder": "***"}))
    fresh("""
        acct.set(2)
        assert s.name == "bob" and badge.code == 7
        for call in (lambda: s.salary, lambda: badge.pin):
            raises(PermissionError, DENIED.format("read"), call)
        # listings leave out what the account may not read
        assert s.__dict__ == {"name": "bob"} and badge.__dict__ == {"code": 7}
        assert halvek.load(s) == {"name": "bob"}
        # the special accounts have no rights in release mode
        for account in (-1, -2):
            acct.set(account)
            raises(PermissionError, DENIED.format("read"), lambda: s.name)
            raises(PermissionError, DENIED.format("update"), setattr, s, "name", "x")
        halvek.close()
        """, tmp_path, MASKED.format(mode="RELEASE", extra={}))


def test_debug_accounts_and_bad_account_contexts(tmp_path):
    fresh("""
        acct.set(-1)
        assert (s.name, s.salary, badge.pin) == ("bob", 10, 1234)
        raises(PermissionError, DENIED.format("update"), setattr, s, "name", "x")
        acct.set(-2)
        s.name = "root"
        assert (s.name, s.__dict__["salary"], badge.__dict__) == ("root", 10, {"code": 7, "pin": 1234})
        for value, error, text in [
            ("1", TypeError, "data masking account context must be an int"),
            (-3, RuntimeError, "invalid data masking account id"),
            (-2 ** 70, RuntimeError, "invalid data masking account id"),
        ]:
            acct.set(value)
            for call in (lambda: s.name, lambda: s.__dict__, lambda: halvek.load(s), lambda: badge.code,
                         lambda: setattr(s, "name", "y")):
                raises(error, text, call)
        # the account each thread and task sets is its own
        acct.set(2)
        seen = []
        def reader():
            acct.set(-2)
            seen.append(s.salary)
        t = threading.Thread(target=reader)
        t.start()
        t.join()
        async def task():
            acct.set(-1)
            return s.salary
        assert seen == [10] and asyncio.run(task()) == 10
        raises(PermissionError, DENIED.format("read"), lambda: s.salary)
        halvek.close()
        """, tmp_path, MASKED.format(mode="DEBUG", extra={}))
    # the variable unset, in a fresh context
    fresh("""
        def unset():
            raises(RuntimeError, "data masking account context is not set", lambda: s.name)
            raises(RuntimeError, "data masking account context is not set", lambda: badge.code)
        contextvars.Context().run(unset)
        halvek.close()
        """, tmp_path, MASKED.format(mode="DEBUG", extra={}))


def test_masking_bindings_and_their_refusals(tmp_path):
    fresh("""
        halvek.open("py")
        halvek.open("px")
        halvek.set_field_access(a.Secret, 1, ["CREATE", "READ"], "name", "salary")
        acct.set(1)
        NOT_INIT = "data masking is not initialized for protected fields"
        raises(RuntimeError, NOT_INIT, a.Secret, "bob")
        for call, error, text in [
            (lambda: halvek._init_data_masking(5), TypeError, "context_var must be a contextvars.ContextVar"),
            (lambda: halvek._init_data_filter("v"), TypeError, "context_var must be a contextvars.ContextVar"),
            (lambda: halvek._init_data_masking(acct, mode="debug"), ValueError,
             "mode must be either 'DEBUG' or 'RELEASE'"),
            (lambda: halvek._init_data_filter(flt, mode=1), TypeError, "mode must be either 'DEBUG' or 'RELEASE'"),
            (lambda: halvek._init_data_masking(acct, prefix=[]), ValueError, "prefix must include at least one prefix"),
            (lambda: halvek._init_data_masking(acct, prefix=5), TypeError,
             "prefix must be a string, PrefixMetaData, or a sequence of those values"),
            (lambda: halvek._init_data_filter(flt, prefix=["px", 5]), TypeError,
             "prefix sequence items must be strings or PrefixMetaData values"),
            (lambda: halvek._init_data_masking(acct, prefix=["py", "closed"]), ValueError,
             "data masking prefix must be open"),
        ]:
            raises(error, text, call)
        # none of those bound anything
        raises(RuntimeError, NOT_INIT, a.Secret, "bob")

        halvek._init_data_masking(acct, prefix=("px", 1))
        halvek._init_data_masking(acct, prefix=["px"], mode="RELEASE")
        raises(RuntimeError, "data masking binding for fixture cannot be changed",
               halvek._init_data_masking, acct, prefix="px", mode="DEBUG")
        raises(RuntimeError, "data masking binding for fixture cannot be changed",
               halvek._init_data_masking, acct, prefix="px", missing_value_placeholder="?")
        assert a.Secret("bob").name == "bob"
        # a filter may be bound to a prefix that is not open yet
        halvek._init_data_filter(flt, prefix=["closed"], mode="DEBUG")
        halvek._init_data_filter(flt, prefix="closed", mode="DEBUG")
        raises(RuntimeError, "data filter binding for fixture cannot be changed",
               halvek._init_data_filter, flt, prefix="closed")
        halvek.close()
        """, tmp_path)
    fresh("""
        halvek.open("px")
        halvek._init_data_masking(acct)
        halvek._init_data_masking(acct, mode="RELEASE", missing_value_placeholder=None)
        for kwargs in ({"mode": "DEBUG"}, {"missing_value_placeholder": 0}):
            raises(RuntimeError, "data masking binding for workspace cannot be changed",
                   halvek._init_data_masking, acct, **kwargs)
        raises(RuntimeError, "data masking binding for workspace cannot be changed",
               halvek._init_data_masking, contextvars.ContextVar("other"))
        halvek._init_data_filter(flt, mode="DEBUG")
        raises(RuntimeError, "data filter binding for workspace cannot be changed", halvek._init_data_filter, flt)
        halvek.close()
        """, tmp_path)


FILTERED = """
    halvek.open({prefix!r})
    docs = {{}}
    ix = halvek.index()
    for n, team in enumerate(["team-a", "team-b", "team-a", "team-b"]):
        d = a.Doc(n)
        halvek.tags(d).add(team)
        docs[n] = halvek.uuid(d)
        ix.add(n, d)
    holder = a.Plain(ix)
    halvek.commit()
    del d
    halvek.clear_cache()
    halvek._init_data_filter(flt, mode={mode!r})
    MISSING = "Invalid UUID or object has been deleted"
"""


def test_data_filter_narrows_fetch_exists_and_queries(tmp_path):
    fresh("""
        # release mode: unset is refused everywhere
        NOT_SET = "data filter predicate is not set"
        raises(PermissionError, NOT_SET, lambda: list(halvek.find(a.Doc)))
        raises(RuntimeError, MISSING, halvek.fetch, docs[0])
        assert not halvek.exists(docs[0])
        flt.set(None)
        raises(PermissionError, NOT_SET, lambda: list(halvek.find(a.Doc)))

        flt.set(halvek.predicate(a.Doc, "team-a"))
        assert sorted(d.n for d in halvek.find(a.Doc)) == [0, 2]
        assert len(halvek.find(a.Doc)) == 2 and sorted(d.n for d in halvek.find(a.Doc, "team-b")) == []
        assert sorted(d.n for d in holder.n.range(0, 3)) == [0, 2]
        for n in docs:
            visible = n in (0, 2)
            assert halvek.exists(docs[n]) is visible
            if visible:
                assert halvek.fetch(docs[n]).n == n
            else:
                raises(RuntimeError, MISSING, halvek.fetch, docs[n])
        # classes without access control are not filtered
        assert len(halvek.find(a.Plain)) == 1

        # each thread and task reads its own predicate
        seen = []
        def reader():
            flt.set(halvek.predicate(a.Doc, "team-b"))
            seen.append(sorted(d.n for d in halvek.find(a.Doc)))
        t = threading.Thread(target=reader)
        t.start()
        t.join()
        async def task():
            flt.set(halvek.predicate(a.Doc, "team-b"))
            return halvek.exists(docs[1]), halvek.exists(docs[0])
        assert seen == [[1, 3]] and asyncio.run(task()) == (True, False)
        assert sorted(d.n for d in halvek.find(a.Doc)) == [0, 2]
        halvek.close()
        """, tmp_path, FILTERED.format(prefix="px", mode=None))
    fresh("""
        # debug mode: unset shows everything
        assert sorted(d.n for d in halvek.find(a.Doc)) == [0, 1, 2, 3]
        assert all(halvek.exists(u) and halvek.fetch(u).n == n for n, u in docs.items())
        flt.set(halvek.predicate(a.Doc, "team-b"))
        assert sorted(d.n for d in halvek.find(a.Doc)) == [1, 3]
        assert sorted(d.n for d in holder.n.range(0, 3)) == [1, 3]
        halvek.close()
        """, tmp_path, FILTERED.format(prefix="pd", mode="DEBUG"))


def test_data_filter_fails_closed_for_a_prefix_without_its_own_binding(tmp_path):
    fresh("""
        halvek.open("px")
        d = a.Doc(1)
        halvek.tags(d).add("team-a")
        u = halvek.uuid(d)
        halvek.commit()
        del d
        halvek.clear_cache()
        halvek.open("py")
        # py is bound, px is not: px's access-controlled objects stay hidden
        halvek._init_data_filter(flt, prefix="py", mode="DEBUG")
        flt.set(halvek.predicate(a.Doc, "team-a", prefix="py"))
        raises(RuntimeError, "Invalid UUID or object has been deleted", halvek.fetch, u)
        assert not halvek.exists(u)
        raises(PermissionError, "data filter must be initialized before querying an access-controlled type",
               lambda: list(halvek.find(a.Doc, prefix="px")))
        halvek.close()
        """, tmp_path)
