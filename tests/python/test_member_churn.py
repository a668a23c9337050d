"""Members set, replaced and deleted many times: immutable members replaced in a row. Each test
runs in fresh interpreters over its own root folder (one workspace per process); the memo types
come from churn_model."""
import textwrap

from fresh import run_fresh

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
