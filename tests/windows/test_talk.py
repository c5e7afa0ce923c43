"""What treeax.exe says and returns, with standard input and output as pipes
(no console): the usage, the answers, the refusals, and a standard output
that cannot be written. Every case is given the key Y, so that a run which
asked would show."""

import unittest

from wine import DONE, DOT, NOT_DIR, NOT_FOUND, ROOT, SLASH, TITLE, USAGE, WILD, asked, listing
from winecase import WineCase


class Usage(WineCase):
    def test_wrong_number_of_arguments(self):
        top = self.tree()
        before = listing(top)
        for args in ([], ["zok", "keep"]):
            with self.subTest(args=args):
                self.check_talk(self.treeax(args, cwd=top), TITLE + USAGE, 255)
        self.assertEqual(listing(top), before)

    def test_output_that_cannot_be_written(self):
        with open("/dev/full", "wb") as full:
            ran = self.treeax([], stdout=full)
        self.assertEqual(ran.status, 255)


class Answers(WineCase):
    def test_only_y_removes(self):
        cases = [(b"y", True), (b"Y", True), (b"yes", True), (b"n", False), (b"N", False), (b"\r", False),
                 (b"\n", False), (b"\x1b", False), (b"\x03", False), (b" y", False),
                 ("\u00fd".encode(), False), (b"", False)]
        for key, removes in cases:
            with self.subTest(key=key):
                top = self.tree()
                before = listing(top)
                ran = self.treeax(["zok"], key=key, cwd=top)
                if removes:
                    self.check_talk(ran, asked("zok") + DONE, 0)
                    self.check_removed(before, listing(top), "zok")
                else:
                    self.check_talk(ran, asked("zok"), 255)
                    self.assertEqual(listing(top), before)


class Refusals(WineCase):
    def test_refused_before_asking(self):
        # (name, text, where the run starts, relative to the case directory)
        cases = [
            ("zok\\*", WILD, "."),
            ("zo?", WILD, "."),
            ("\\\\?\\C:\\", WILD, "."),
            ("zok/grelb", SLASH, "."),
            (".", DOT, "."),
            ("zok\\.", DOT, "."),
            ("zok\\grelb\\..", DOT, "."),
            ("Z:", DOT, "."),
            ("C:\\windows\\..\\..", DOT, "."),
            ("\\", ROOT, "."),
            ("C:\\", ROOT, "."),
            ("z:\\\\", ROOT, "."),
            ("\\\\.\\C:\\", ROOT, "."),
            ("\\\\.\\Z:", ROOT, "."),
            ("file.txt", NOT_DIR, "."),
            ("zok\\a.txt", NOT_DIR, "."),
            ("nothing", NOT_FOUND, "."),
            # Win32 would read these as zok; the walk takes a name as it
            # stands, and so does the question.
            ("zok.", NOT_FOUND, "."),
            (".\\zok.", NOT_FOUND, "."),
            ("zok ", NOT_FOUND, "."),
            ("keep\\..\\zok..", NOT_FOUND, "."),
            ("zok\\nothing", NOT_FOUND, "."),
            # The working directory and those above it: Windows would not
            # let them go, after the tree in them had been emptied.
            ("..\\zok", DOT, "zok"),
            ("ABSOLUTE", DOT, "zok"),
            ("ABSOLUTE", DOT, "zok/grelb/deep"),
            ("..\\..", DOT, "zok/grelb"),
        ]
        for name, text, start in cases:
            with self.subTest(name=name, start=start):
                top = self.tree()
                if name == "ABSOLUTE":
                    name = self.wine.winpath(top / "zok")
                before = listing(top)
                self.check_talk(self.treeax([name], cwd=top / start), TITLE + text % name, 255)
                self.assertEqual(listing(top), before)


if __name__ == "__main__":
    unittest.main()
