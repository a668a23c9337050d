"""The memo type of the Tuple tests, in one module so that a second process finds the class the
first one stored."""
import halvek


class Holder:
    def __init__(self, **members):
        for name, value in members.items():
            setattr(self, name, value)


class Lying:
    """An iterable whose reported length (and length hint) is not the number of items it yields;
    with fail_after it raises ValueError("stop") once that many items are out."""

    def __init__(self, items, length, fail_after=None):
        self.items, self.length, self.fail_after = list(items), length, fail_after

    def __len__(self):
        return self.length

    def __length_hint__(self):
        return self.length

    def __iter__(self):
        for n, item in enumerate(self.items):
            if n == self.fail_after:
                raise ValueError("stop")
            yield item


Holder = halvek._wrap_memo_type(Holder)
