"""Scenarios a user runs: the README example, a reader waiting on a writer's commit, atomic sections
over the same Python objects, read-only and locked sections, a migration on load, a process
reading objects whose classes it does not define, a class of a script imported elsewhere, and
every kind of member with tags, enums, an index and a snapshot, verified by a second process and
read again from a copy of the prefix.
Every scenario runs in processes of the fresh venv, each over its own root folder."""
import os

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples", "quickstart.py")

# indented as the scenarios' code, which is dedented with it
PRELUDE = """
        import asyncio, sys, halvek
        from e2e_shapes import Note
        halvek._init({root!r}, {{"autocommit": False}})
"""


def prelude(root):
    return PRELUDE.format(root=str(root))


def test_the_readme_example_runs(venv, tmp_path):
    out = venv.run(None, tmp_path, EXAMPLE, str(tmp_path / "root"))
    assert out.splitlines()[-1] == "ok" and "reader sees ['Dune', 'SICP', 'Solaris']" in out


def test_a_readers_async_wait_ends_at_the_writers_commit(venv, tmp_path):
    writer = venv.spawn(prelude(tmp_path) + """
        halvek.open("px", "rw")
        note = Note("first")
        halvek.commit()
        print(halvek.uuid(note), halvek.get_state_num("px", True), flush=True)
        sys.stdin.readline()
        note.text = "second"
        note.items.append(1)
        halvek.commit()
        print(halvek.get_state_num("px", True), flush=True)
        sys.stdin.readline()
        halvek.close()
        """, tmp_path)
    uuid, state = writer.line().split()
    reader = venv.spawn(prelude(tmp_path) + f"""
        halvek.open("px", "r")
        assert halvek.fetch({uuid!r}).text == "first"
        loop = asyncio.new_event_loop()
        future = loop.create_future()
        halvek._async_wait(future, "px", {int(state) + 1})
        print("waiting", flush=True)
        loop.run_until_complete(asyncio.wait_for(future, 60))
        note = halvek.fetch({uuid!r})
        print(note.text, list(note.items), flush=True)
        halvek.close()
        """, tmp_path)
    assert reader.line() == "waiting"
    writer.send("commit")
    assert writer.line() == str(int(state) + 1)
    assert reader.line() == "second [1]"
    reader.finish()
    writer.send("quit")
    writer.finish()


def test_atomic_sections_keep_or_drop_on_the_same_objects(venv, tmp_path):
    venv.run(prelude(tmp_path) + """
        halvek.open("px", "rw")
        note = Note("kept", 1)
        halvek.commit()
        # an error inside the section, then its cancel: the same object reads the old values
        section = halvek.begin_atomic()
        try:
            note.n = 2
            note.items.append("lost")
            note.extra["k"] = "lost"
            raise ValueError("fails part way")
        except ValueError:
            section.cancel()
        assert (note.text, note.n, list(note.items), dict(note.extra)) == ("kept", 1, [], {})
        # nested: the inner cancelled, the outer closed keeps what the outer did
        outer = halvek.begin_atomic()
        note.n = 3
        inner = halvek.begin_atomic()
        note.text = "dropped"
        inner.cancel()
        outer.close()
        assert (note.text, note.n) == ("kept", 3)
        halvek.commit()
        print(halvek.uuid(note))
        halvek.close()
        """, tmp_path)
    out = venv.run(prelude(tmp_path) + """
        halvek.open("px", "r")
        print([(n.text, n.n, list(n.items)) for n in halvek.find(Note)])
        """, tmp_path)
    assert out.strip() == "[('kept', 3, [])]"


def test_a_process_without_the_classes_reads_through_the_memo_base(venv, tmp_path):
    uuid = venv.run(prelude(tmp_path) + """
        halvek.open("px", "rw")
        note = Note("stored", 7)
        note.items.extend([1, 2])
        halvek.tags(note).add("t")
        halvek.commit()
        print(halvek.uuid(note))
        halvek.close()
        """, tmp_path).strip()
    out = venv.run(f"""
        import halvek
        MemoBase = halvek._wrap_memo_type(type("MemoBase", (), {{}}), id="halvek-software/halvek/MemoBase")
        halvek._init({str(tmp_path)!r})
        halvek.open("px", "r")
        note = halvek.fetch({uuid!r})
        assert type(note) is MemoBase and [halvek.uuid(o) for o in halvek.find("t")] == [{uuid!r}]
        print(note.text, note.n, list(note.items))
        """, tmp_path)
    assert out.strip() == "stored 7 [1, 2]"


def test_sections_and_a_migration_across_processes(venv, tmp_path):
    venv.run(prelude(tmp_path) + """
        halvek.open("px", "rw")
        note = Note("n")
        halvek.commit()
        # a read-only section refuses writes in its own task only: the other task writes while
        # the section is open
        async def both():
            entered, written = asyncio.Event(), asyncio.Event()
            async def read_only():
                section = halvek.begin_read_only()
                try:
                    note.n = 5
                except RuntimeError as e:
                    assert str(e) == "halvek read_only context forbids mutation"
                else:
                    raise AssertionError("a write inside the read-only section")
                entered.set()
                await written.wait()
                section.close()
            async def writer():
                await entered.wait()
                note.n = 1
                written.set()
            await asyncio.wait_for(asyncio.gather(read_only(), writer()), 60)
        asyncio.run(both())
        assert note.n == 1
        # a locked section reports the prefixes it changed
        locked = halvek.begin_locked()
        note.text = "locked"
        locked.close()
        [(name, state)] = locked.get_mutation_log()
        assert name == "px" and type(state) is int

        class Settings:
            def __init__(self):
                self.a = 21
        Settings = halvek._wrap_memo_type(Settings, singleton=True, py_init_vars=["a"])
        Settings().note = note  # held: a read-write open collects unreferenced objects
        halvek.commit()
        halvek.close()
        """, tmp_path)
    # a later version of the class gains a member that its migration fills on load
    out = venv.run(prelude(tmp_path) + """
        def fill_b(settings):
            settings.b = settings.a * 2
        class Settings:
            def __init__(self):
                self.a = 21
                self.b = 42
        Settings = halvek._wrap_memo_type(Settings, singleton=True, py_init_vars=["a", "b"],
                                          py_migrations=[(fill_b, ["b"])])
        halvek.open("px", "rw")
        settings = Settings()
        print(settings.a, settings.b, [(n.text, n.n) for n in halvek.find(Note)], settings.note.text)
        halvek.close()
        """, tmp_path)
    assert out.strip() == "21 42 [('locked', 1)] locked"


APP = """
import sys, halvek

class App:
    def __init__(self):
        self.name = "app"

App = halvek._wrap_memo_type(App, singleton=True, py_file=__file__)

if __name__ == "__main__":
    halvek._init(sys.argv[1], {"autocommit": False})
    halvek.open("px", "rw")
    App().name = "stored by the script"
    halvek.commit()
    halvek.close()
"""


def test_a_memo_class_of_a_script_reloads_where_the_script_is_imported(venv, tmp_path):
    (tmp_path / "app.py").write_text(APP)
    venv.run(None, tmp_path, str(tmp_path / "app.py"), str(tmp_path / "root"))
    out = venv.run(f"""
        import halvek, app
        halvek._init({str(tmp_path / "root")!r})
        halvek.open("px", "r")
        print(type(halvek.fetch(app.App)) is app.App, app.App().name)
        """, tmp_path)
    assert out.strip() == "True stored by the script"


def test_every_kind_of_member_in_one_scenario_a_second_process_verifies(venv, tmp_path):
    copies = tmp_path / "copies"
    copies.mkdir()
    uuid, first = venv.run(prelude(tmp_path) + """
        halvek.open("px", "rw")
        Color = halvek._make_enum("Color", ["RED", "GREEN"])
        root = Note("root")
        friend = Note("friend", 2)
        halvek.tags(friend).add(["friend", Color.GREEN])
        ix = halvek.index()
        ix.add(7, friend)
        root.items = [1, "two", friend]
        root.extra = {"friend": friend, Color.RED: "red"}
        root.pair, root.numbers, root.raw = (1, 2), {3, 4}, halvek.bytearray(b"ab")
        root.weak, root.ix, root.color = halvek.weak_set([friend]), ix, Color.RED
        halvek.tags(root).add("root")
        halvek.commit()
        first = halvek.get_state_num("px", True)
        friend.n = 3
        root.numbers.add(5)
        halvek.commit()
        # a copy of the committed prefix, the root of a workspace of its own
        root.items.append("not committed")
        halvek.copy_prefix(output=COPY)
        del root.items[3]
        print(halvek.uuid(root), first)
        halvek.close()
        """.replace("COPY", repr(str(copies / "px.hvk"))), tmp_path).split()
    out = venv.run(prelude(tmp_path) + f"""
        halvek.open("px", "r")
        Color = halvek._make_enum("Color", ["RED", "GREEN"])
        root = halvek.fetch({uuid!r})
        friend = root.items[2]
        assert list(root.items)[:2] == [1, "two"] and root.extra["friend"] == friend
        assert root.extra[Color.RED] == "red" and tuple(root.pair) == (1, 2)
        assert set(root.numbers) == {{3, 4, 5}} and bytes(root.raw) == b"ab"
        assert friend in root.weak and list(root.ix.range(7, 7)) == [friend] and root.color == Color.RED
        assert list(halvek.find(Note, "root")) == [root]
        assert list(halvek.find(Note, ("friend", Color.GREEN))) == [friend] and friend.n == 3
        with halvek.snapshot({first}) as old:
            assert old.fetch(halvek.uuid(friend)).n == 2 and set(old.fetch({uuid!r}).numbers) == {{3, 4}}
        print("verified")
        halvek.close()
        """, tmp_path)
    assert out.strip() == "verified"
    copied = venv.run(prelude(copies) + f"""
        halvek.open("px", "r")
        root = halvek.fetch({uuid!r})
        assert list(root.items)[:2] == [1, "two"] and len(root.items) == 3 and root.items[2].n == 3
        assert set(root.numbers) == {{3, 4, 5}}
        print("copied")
        halvek.close()
        """, copies)
    assert copied.strip() == "copied"
