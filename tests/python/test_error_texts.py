"""The texts of errors raised from each layer below the module, as Python code sees them: the
error's message alone, with no trailing line break."""
import textwrap

from fresh import run_fresh

CASES = """
import memo_shapes as m

class Plain:
    pass

def check(cases):
    for layer, error, text, call in cases:
        try:
            call()
        except Exception as e:
            assert type(e) is error and str(e) == text, (layer, type(e), str(e), text)
        else:
            raise AssertionError("no error: " + text)

def cancel_twice():
    section = halvek.begin_atomic()
    section.cancel()
    section.cancel()

root = {root!r}
junk = os.path.join(root, "junk.hvk")
check([("module", RuntimeError, "halvek not initialized", halvek.commit)])
halvek._init(root, {{"autocommit": False}})
with open(junk, "wb") as f:
    f.write(b"not a prefix" * 512)
halvek.open("px")
item = m.Item(n=1)
check([
    ("storage", RuntimeError, "Not a halvek file: " + junk, lambda: halvek.open("junk")),
    ("workspace", RuntimeError, "Invalid prefix name: '///", lambda: halvek.open("///")),
    ("workspace", RuntimeError, "Prefix: nowhere not found", lambda: halvek.open("nowhere", "r")),
    ("workspace", RuntimeError, "atomic 'cancel' failed: operation already completed", lambda: cancel_twice()),
    ("object model", RuntimeError, "Invalid UUID: ZZZ", lambda: halvek.fetch("ZZZ")),
    # a value the store cannot hold, written to a stored and to a pending object
    ("object model", AttributeError, "Integer out of range for Int64", lambda: setattr(item, "n", 2 ** 70)),
    ("object model", AttributeError, "Integer out of range for Int64", lambda: setattr(item, "n", -2 ** 63 - 1)),
    ("object model", AttributeError, "Integer out of range for Int64", lambda: m.Item(n=2 ** 64)),
    ("module", RuntimeError, "intern=True requires immutable=True",
     lambda: halvek._wrap_memo_type(Plain, intern=True)),
    ("module", RuntimeError, "Type is not a singleton: memo_shapes.Item", lambda: halvek.find_singleton(m.Item)),
])

assert item.n == 1
kept = halvek.uuid(item)
halvek.commit()
halvek.close()
halvek.open("px", "r")
check([("workspace", AttributeError, "Cannot modify read-only prefix: px", lambda: setattr(halvek.fetch(kept), "n", 2))])
"""


def test_each_layer_raises_its_message_alone(tmp_path):
    run_fresh(textwrap.dedent(CASES.format(root=str(tmp_path))), tmp_path)
