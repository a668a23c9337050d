"""Memo types that every process of the end-to-end scenarios imports alike."""
import halvek


class Note:
    def __init__(self, text, n=0):
        self.text = text
        self.n = n
        self.items = []
        self.extra = {}


Note = halvek._wrap_memo_type(Note)
