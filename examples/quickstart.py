"""A first tour of halvek: memo classes with list and dict members, tags and queries, an update
inside an atomic section that is closed and one that is cancelled, commits, a second process that
reads the prefix back, and a snapshot of an earlier state. It keeps its data in a temporary folder
(or the folder given as its argument) and exits 0 when every check holds."""
import subprocess
import sys
import tempfile

import halvek


class Book:
    def __init__(self, title, year, authors):
        self.title = title
        self.year = year
        self.authors = authors  # a list member: stored as a persistent List
        self.ratings = {}  # a dict member: stored as a persistent Dict


class Shelf:
    def __init__(self):
        self.books = []


Book = halvek._wrap_memo_type(Book)
Shelf = halvek._wrap_memo_type(Shelf, singleton=True)


def write(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("library", "rw")
    shelf = Shelf()
    for title, year, authors, tags in [("Dune", 1965, ["Herbert"], ["novel", "sf"]),
                                       ("SICP", 1985, ["Abelson", "Sussman"], ["textbook"]),
                                       ("Solaris", 1961, ["Lem"], ["novel", "sf"])]:
        book = Book(title, year, authors)
        halvek.tags(book).add(tags)
        shelf.books.append(book)
    halvek.commit()
    first = halvek.get_state_num("library", True)
    print("stored", len(shelf.books), "books; state", first)

    # an atomic section: closed, its changes stay; cancelled, the same objects read as before
    dune = shelf.books[0]
    section = halvek.begin_atomic()
    dune.ratings["ann"] = 5
    dune.authors.append("(estate)")
    section.close()
    section = halvek.begin_atomic()
    dune.year = 2000
    halvek.tags(dune).remove("sf")
    section.cancel()
    assert dune.year == 1965 and dune.authors[-1] == "(estate)" and dune.ratings == {"ann": 5}
    halvek.commit()

    novels = sorted(b.title for b in halvek.find(Book, "novel"))
    sf_novels = sorted(b.title for b in halvek.find(Book, ("novel", "sf")))
    print("novels:", novels, "sf novels:", sf_novels)
    assert novels == sf_novels == ["Dune", "Solaris"]

    # the first state, read through a snapshot while the head moved on
    with halvek.snapshot(first) as old:
        was = old.fetch(halvek.uuid(dune))
        print("in state", first, "Dune had", list(was.authors), dict(was.ratings))
        assert list(was.authors) == ["Herbert"] and len(was.ratings) == 0
    halvek.close()

    # another process reads what this one committed
    subprocess.run([sys.executable, __file__, "--read", root], check=True)


def read(root):
    halvek._init(root, {"autocommit": False})
    halvek.open("library", "r")
    shelf = halvek.fetch(Shelf)
    titles = [b.title for b in shelf.books]
    dune = shelf.books[0]
    print("reader sees", titles, "Dune by", list(dune.authors), "rated", dict(dune.ratings))
    assert titles == ["Dune", "SICP", "Solaris"] and dune.ratings["ann"] == 5
    assert [b.title for b in halvek.find(Book, "textbook")] == ["SICP"]
    halvek.close()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--read"]:
        read(sys.argv[2])
    else:
        if len(sys.argv) > 1:
            write(sys.argv[1])
        else:
            with tempfile.TemporaryDirectory() as root:
                write(root)
        print("ok")
