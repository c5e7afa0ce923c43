"""The trees the Windows tests remove, and the checks they share."""

import contextlib
import shutil
import unittest

import wine
from wine import Wine, listing, make, program

# What lies around the tree and must survive it: names that start like it or
# repeat it further down, and files with every attribute.
BYSTANDERS = [
    ("root.txt", "f"),
    ("file.txt", "f"),
    ("keep", "d"),
    ("keep/a.txt", "r"),
    ("keep/h.txt", "h"),
    ("keep/s.txt", "s"),
    ("keep/zok/in.txt", "f"),
    ("zoka/in.txt", "f"),
    ("zok.x/in.txt", "f"),
]

# The tree: nested directories, files with each attribute and all of them,
# an empty directory, a read-only one and a hidden system one, many entries,
# a directory named like the tree, names that are not ASCII, and names that
# Win32 paths cannot spell (a trailing dot or blank is cut from those).
ZOK = [
    ("zok", "d"),
    ("zok/a.txt", "f"),
    ("zok/ro.txt", "r"),
    ("zok/hid.txt", "h"),
    ("zok/sys.txt", "s"),
    ("zok/all.txt", "rhs"),
    ("zok/empty", "d"),
    ("zok/rodir/x.txt", "r"),
    ("zok/rodir", "dr"),
    ("zok/hsdir/y.txt", "f"),
    ("zok/hsdir", "dhs"),
    ("zok/grelb/g.txt", "f"),
    ("zok/grelb/deep/deeper/bottom.txt", "r"),
    ("zok/grelb/zok/in.txt", "f"),
    ("zok/z\u00f6k \u20ac\U0001d11e/\u00fcn\u00ef.txt", "f"),
    ("zok/dot./f.", "f"),
    ("zok/blank /g ", "f"),
    *[(f"zok/grelb/many/f{n:02}.txt", "rhs"[n % 3] if n % 4 == 0 else "f") for n in range(40)],
]


def under(path, top):
    return path == top or path.startswith(top + "/")


class WineCase(unittest.TestCase):
    """One wine prefix for the whole class; each case gets a fresh tree."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.exe = program("TREEAX_EXE")
        cls.wine = Wine()
        cls.trees = 0

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()

    def tree(self, spec=None, base=None):
        """A fresh directory holding spec (the standard tree by default)."""
        type(self).trees += 1
        where = (base or self.wine.work) / f"case{self.trees}"
        where.mkdir(parents=True)
        make(where, BYSTANDERS + ZOK if spec is None else spec)
        self.addCleanup(shutil.rmtree, where, True)
        return where

    @contextlib.contextmanager
    def held(self, path, *how, exe=None):
        """Another program holds path open for the block (how: its sharing,
        as holder.cpp takes it; exe: the holder, when not the built one)."""
        holder = self.wine.start(exe or program("HOLDER_EXE"), [self.wine.winpath(path), *how])
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            yield
        finally:
            holder.stdin.close()
            holder.wait(60)
            holder.stdout.close()

    def treeax(self, args, key=b"y", cwd=None, **kw):
        return self.wine.run(self.exe, args, key=key, cwd=cwd, **kw)

    def check_removed(self, before, after, top):
        self.assertIn(top, before, "the case must have the tree to remove")
        self.assertEqual(after, {p: v for p, v in before.items() if not under(p, top)})

    def check_talk(self, ran, text, status):
        self.assertEqual(ran.stdout, wine.crlf(text), "standard output")
        self.assertEqual(ran.status, status, "exit status")
