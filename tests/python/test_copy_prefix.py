"""copy_prefix: a new file holding the committed state of an open or closed prefix, read back by
another process under its own root; the output is made exclusively, so an existing file is refused
and left as it was, and a copy that fails leaves no output. Each test runs in fresh interpreters
over its own root folder."""
import os
import textwrap

from fresh import run_fresh

PRELUDE = """
import find_shapes as s
root = {root!r}
halvek._init(os.path.join(root, {folder!r}), {{"autocommit": False}})

def item(n):
    # tagged, so that the commit keeps it
    o = s.Item(n)
    halvek.tags(o).add("kept")
    return o
"""


def fresh(code, tmp_path, folder="main"):
    return run_fresh(PRELUDE.format(root=str(tmp_path), folder=folder) + textwrap.dedent(code), tmp_path)


def read_back(tmp_path, folder, name):
    """The n of every Item of the named prefix in a copy that lies in its own root folder."""
    return fresh(f"""
        halvek.open({name!r}, "r")
        print(sorted(item.n for item in halvek.find(s.Item)))
    """, tmp_path, folder).strip()


def test_a_copy_holds_the_committed_state(tmp_path):
    fresh("""
        def copy(folder, name, **kwargs):
            os.makedirs(os.path.join(root, folder))
            halvek.copy_prefix(os.path.join(root, folder, name + ".hvk"), **kwargs)

        halvek.open("closed")
        item(5)
        halvek.commit()
        halvek.close("closed")
        halvek.open("px")
        item(1)
        kept = item(2)
        halvek.commit()
        kept.n = 20
        item(3)
        before = sorted(os.listdir(os.path.join(root, "main")))
        copy("current", "px")
        copy("named", "px", prefix="px", page_io_step_size=1 << 16)
        copy("closed", "closed", prefix="closed", meta_io_step_size=1 << 20)
        copy("closed-default", "closed", prefix="closed")
        # the copy changed nothing: the open prefix keeps its changes and commits them
        halvek.commit()
        found = sorted(item.n for item in halvek.find(s.Item))
        assert found == [1, 3, 20], found
        after = sorted(os.listdir(os.path.join(root, "main")))
        assert after == before, (before, after)
    """, tmp_path)
    for folder, name, items in [("current", "px", "[1, 2]"), ("named", "px", "[1, 2]"),
                                ("closed", "closed", "[5]"), ("closed-default", "closed", "[5]")]:
        assert read_back(tmp_path, folder, name) == items, folder


def test_the_step_size_of_a_copy(tmp_path):
    # a copy's file size follows its page-I/O step: without one given, the source's own when it
    # has 2 blocks or more, else 4 MiB
    fresh("""
        def size(**kwargs):
            output = os.path.join(root, "copy.hvk")
            halvek.copy_prefix(output, **kwargs)
            size = os.path.getsize(output)
            os.remove(output)
            return size

        for name, step in [("single", None), ("stepped", 1 << 16)]:
            halvek.open(name, page_io_step_size=step)
            for n in range(200):
                item(n)
            halvek.commit()
        sizes = {(name, given): size(prefix=name, page_io_step_size=given)
                 for name in ["single", "stepped"] for given in [None, 1 << 16, 1 << 22]}
        assert sizes["single", None] == sizes["single", 1 << 22] != sizes["single", 1 << 16], sizes
        assert sizes["stepped", None] == sizes["stepped", 1 << 16] != sizes["stepped", 1 << 22], sizes
    """, tmp_path)


def test_bad_input_is_refused_and_changes_nothing(tmp_path):
    fresh("""
        halvek.open("px")
        s.Item(1)
        halvek.commit()
        empty = os.path.join(root, "empty.hvk")
        full = os.path.join(root, "full.hvk")
        open(empty, "wb").close()
        with open(full, "wb") as f:
            f.write(b"someone else's")
        folder = os.path.join(root, "folder") + "/"
        cases = [
            (OSError, "Output file path is empty", [""], {}),
            (OSError, f"Output file points to a directory:  '{folder}'", [folder], {}),
            (OSError, f"Output file already exists:  '{empty}'", [empty], {}),
            (OSError, f"Output file already exists:  '{full}'", [full], {}),
            (TypeError, "Invalid output argument type", [1], {}),
            (TypeError, "Invalid page_io_step_size argument type", ["a.hvk"], {"page_io_step_size": "x"}),
            (TypeError, "Invalid meta_io_step_size argument type", ["a.hvk"], {"meta_io_step_size": 1.5}),
            (RuntimeError, "Invalid argument type: expected prefix name string", ["a.hvk"], {"prefix": 5}),
            (RuntimeError, "Prefix does not exist: nope", ["a.hvk"], {"prefix": "nope"}),
        ]
        for error, text, args, kwargs in cases:
            raises(error, text, halvek.copy_prefix, *args, **kwargs)
        assert open(empty, "rb").read() == b"" and open(full, "rb").read() == b"someone else's"
        assert sorted(os.listdir(root)) == ["empty.hvk", "full.hvk", "main"]
    """, tmp_path)


def test_a_failed_copy_leaves_no_output(tmp_path):
    # a step of one block gives a file without the extension space that the copy writes; a file
    # size limit fails the writes of the copy itself
    fresh("""
        import resource, signal
        halvek.open("px")
        for n in range(2000):
            item(n)
        halvek.commit()
        output = os.path.join(root, "copy.hvk")
        raises(RuntimeError, "BDevStorage::copyTo: destination storage must have ext-space initialized",
               halvek.copy_prefix, output, page_io_step_size=1)
        assert not os.path.exists(output)
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(os.path.join(root, "main", "px.hvk")) // 2,) * 2)
        raises(RuntimeError, "CFile::write: fwrite failed", halvek.copy_prefix, output)
        assert not os.path.exists(output)
    """, tmp_path)
