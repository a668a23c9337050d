"""Memo types of one module for the access-control tests, so that a second process finds the
classes the first one stored. Importing it wraps them; nothing needs a workspace until one is
called."""
import halvek


class Secret:
    def __init__(self, name="", salary=0, **members):
        self.name = name
        self.salary = salary
        for key, value in members.items():
            setattr(self, key, value)


class Badge:
    def __init__(self, code=0, pin=0):
        self.code = code
        self.pin = pin


class Card:
    def __init__(self, badge=None):
        self.badge = badge


class Doc:
    def __init__(self, n=0):
        self.n = n


class Plain:
    def __init__(self, n=0):
        self.n = n


Secret = halvek._wrap_memo_type(Secret, protect_fields=True)
Badge = halvek._wrap_memo_type(Badge, immutable=True, protect_fields=True)
Card = halvek._wrap_memo_type(Card)
Doc = halvek._wrap_memo_type(Doc, access_control=True)
Plain = halvek._wrap_memo_type(Plain)
