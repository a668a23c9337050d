"""Members set, replaced and deleted many times: immutable members replaced in a row, and the
space of replaced values given back. Each test runs in fresh interpreters over its own root
folder (one workspace per process); the memo types come from churn_model."""
import textwrap

from fresh import FreshProcess, run_fresh

PRELUDE = """
import churn_model as cm
root_dir = {root!r}
halvek._init(root_dir, {{"autocommit": False}})
"""


def fresh(code, tmp_path):
    return run_fresh(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(code), tmp_path)


def test_an_immutable_member_replaced_in_a_row_reads_back(tmp_path):
    # the records of a few hundred small objects in a row lie across page ends too
    fresh("""
        halvek.open("px")
        root = cm.Root()
        makers = {"ints": lambda i: cm.Pt(i, i, i), "strs": lambda i: cm.Pt(i, "s%d" % i, "t" * (i % 5)),
                  "tuples": lambda i: cm.Pt(i, "s", (i, "t", b"b"))}
        def same(got, made):
            return cm.fields(got) == cm.fields(made)
        for name, make in makers.items():
            for i in range(400):
                setattr(root, name, make(i))
                assert same(getattr(root, name), make(i)), (name, i)
        halvek.commit()
        halvek.clear_cache()
        for name, make in makers.items():
            assert same(getattr(root, name), make(399)), name
        halvek.close()
        """, tmp_path)


WRITER = """
import random
def value(i):
    return random.Random(i).randbytes(2048)
def size():
    return sum(os.path.getsize(os.path.join(folder, f)) for folder, _, files in os.walk(root_dir) for f in files)
halvek.open("px")
root = cm.Root()
for i in range(10000):
    root.m = value(i)
    if i % 500 == 499:
        halvek.commit()
        print(i, size(), flush=True)
        assert input() == "next"
halvek.close()
"""

READER = """
import random
halvek.open("px", "r")
for line in iter(sys.stdin.readline, ""):
    i = int(line)
    halvek.refresh()
    assert cm.Root().m == random.Random(i).randbytes(2048), i
    print("ok", flush=True)
halvek.close()
"""


def test_a_value_replaced_many_times_keeps_the_file_small(tmp_path):
    writer = FreshProcess(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(WRITER), tmp_path)
    i, first = map(int, writer.line().split())
    reader = FreshProcess(PRELUDE.format(root=str(tmp_path)) + textwrap.dedent(READER), tmp_path)
    sizes = [first]
    while True:
        reader.send(str(i))
        assert reader.line() == "ok"
        writer.send("next")
        if i == 9999:
            break
        i, size = map(int, writer.line().split())
        sizes.append(size)
    writer.finish()
    reader.finish()
    # the file holds every commit's new pages: a few for each, not the 500 values in between
    assert sizes[-1] <= 4 * first, sizes
