"""Names that wine does not hand over as typed, through pipes: bytes that are
not UTF-8, case variants side by side, control bytes in the argument, names
made only of dots or blanks, as the target and inside the tree, a short 8.3
name, and a directory that is a drive's root."""

import os
import subprocess
import unittest

from wine import DONE, NOT_FOUND, ROOT, TITLE, asked, listing
from winecase import WineCase


def mkdirs(top, names):
    for name in names:
        os.makedirs(os.path.join(bytes(top), name))


class NotUtf8(WineCase):
    def test_a_name_wine_cannot_carry_is_refused_before_the_question(self):
        # Wine turns each byte that is not UTF-8 into U+FFFD, so the name
        # that arrives fits several entries, or a valid U+FFFD name beside
        # them. (argument, directories, as the name is shown)
        fffd = "bad\ufffd".encode()
        cases = [
            (b"bad\xff", [b"bad\xfe", b"bad\xff"], "bad\ufffd"),
            (b"bad\xff", [b"bad\xfe", b"bad\xff", fffd], "bad\ufffd"),
            (b"bad\xfe", [b"bad\xfe"], "bad\ufffd"),
            (fffd, [fffd, b"bad\xfe"], "bad\ufffd"),
            (fffd, [fffd], "bad\ufffd"),
            (b"zok\\bad\xff", [b"zok/bad\xfe", b"zok/bad\xff"], "zok\\bad\ufffd"),
        ]
        for name, dirs, shown in cases:
            with self.subTest(name=name, dirs=dirs):
                top = self.tree([("keep/k.txt", "f")])
                mkdirs(top, dirs)
                before = listing(top)
                ran = self.treeax([name], cwd=top)
                self.check_talk(ran, TITLE + NOT_FOUND % shown, 255)
                self.assertEqual(listing(top), before)


class CaseVariants(WineCase):
    def test_the_named_one_goes_and_its_case_variant_stays(self):
        # The check that the removed directory is gone must not find its
        # sibling and call the removal a failure.
        for name in ("zok", "ZOK"):
            with self.subTest(name=name):
                top = self.tree([("zok/a.txt", "f"), ("zok/sub/b.txt", "r"), ("ZOK/c.txt", "f"), ("ZOK/sub", "d"),
                                 ("keep/k.txt", "f")])
                before = listing(top)
                ran = self.treeax([name], cwd=top)
                self.check_talk(ran, asked(name) + DONE, 0)
                self.check_removed(before, listing(top), name)

    def test_a_name_that_fits_several_only_by_case_is_refused(self):
        top = self.tree([("zok/a.txt", "f"), ("ZOK/c.txt", "f"), ("keep/k.txt", "f")])
        before = listing(top)
        for name in ("Zok", "keep\\..\\zOK"):
            with self.subTest(name=name):
                ran = self.treeax([name], cwd=top)
                self.check_talk(ran, TITLE + NOT_FOUND % name, 255)
                self.assertEqual(listing(top), before)

    def test_a_name_that_fits_one_by_case_is_taken(self):
        top = self.tree([("zok/a.txt", "f"), ("keep/k.txt", "f")])
        before = listing(top)
        ran = self.treeax(["Zok"], cwd=top)
        self.check_talk(ran, asked("Zok") + DONE, 0)
        self.check_removed(before, listing(top), "zok")


class ControlBytes(WineCase):
    def test_control_bytes_in_the_argument_are_shown_quoted(self):
        # A console obeys what a raw name would carry: these would clear
        # the title and the warning before the question.
        esc = "\x1b[2J\x1b[H"
        cases = [
            (esc + "\\..\\zok", "$'\\x1b[2J\\x1b[H\\\\..\\\\zok'", True),
            ("zok\\" + esc, "$'zok\\\\\\x1b[2J\\x1b[H'", False),
            ("zok\\\ta\rb", "$'zok\\\\\\ta\\rb'", False),
        ]
        for name, shown, found in cases:
            with self.subTest(name=name):
                top = self.tree([("zok/a.txt", "f"), ("keep/k.txt", "f")])
                before = listing(top)
                ran = self.treeax([name], cwd=top)
                if found:
                    self.check_talk(ran, asked(shown) + DONE, 0)
                    self.check_removed(before, listing(top), "zok")
                else:
                    self.check_talk(ran, TITLE + NOT_FOUND % shown, 255)
                    self.assertEqual(listing(top), before)


class DotsAndBlanks(WineCase):
    # Linux names that Win32 paths cannot spell: wine shows them with their
    # trailing dots and blanks cut, some of them down to nothing.
    ODD = ["...", "   ", ". .", "a..", " .", "...."]

    def test_inside_the_tree_they_go_as_on_the_host(self):
        spec = [("zok/a.txt", "f"), ("keep/k.txt", "f")]
        for n, name in enumerate(self.ODD):
            spec += [(f"zok/{name}/in{n}.txt", "f"), (f"zok/sub/{name}", "f"), (f"zok/{name}/{name}/x", "r")]
        top = self.tree(spec)
        before = listing(top)
        ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + DONE, 0)
        self.check_removed(before, listing(top), "zok")

    def test_as_the_target_they_are_removed_as_typed(self):
        for name in self.ODD:
            for typed in (name, "keep\\..\\" + name):
                with self.subTest(typed=typed):
                    top = self.tree([(f"{name}/a.txt", "f"), (f"{name}/sub/b", "f"), ("keep/k.txt", "f"),
                                     ("zok/c.txt", "f")])
                    before = listing(top)
                    ran = self.treeax([typed], cwd=top)
                    self.check_talk(ran, asked(typed) + DONE, 0)
                    self.check_removed(before, listing(top), name)


class OtherNames(WineCase):
    def short_name(self, where, name):
        """The 8.3 name wine gives name, as its own dir /x shows it."""
        ran = subprocess.run([self.wine.wine, "cmd", "/c", "dir", "/x"], cwd=where, env=self.wine.env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        for line in ran.stdout.decode("utf-8", "replace").splitlines():
            words = line.split()
            if words and words[-1] == name and "~" in words[-2]:
                return words[-2]
        self.fail("no short name for " + name)

    def test_a_short_name_removes_the_directory_it_names(self):
        top = self.tree([("zokdirectorylong/a.txt", "f"), ("zokdirectorylong/sub/b.txt", "r"), ("zok/c.txt", "f")])
        short = self.short_name(top, "zokdirectorylong")
        for name in (short, short.lower(), "zok\\..\\" + short):
            with self.subTest(name=name):
                make_again = not (top / "zokdirectorylong").exists()
                if make_again:
                    (top / "zokdirectorylong/sub").mkdir(parents=True)
                    (top / "zokdirectorylong/a.txt").write_text("a")
                before = listing(top)
                ran = self.treeax([name], cwd=top)
                self.check_talk(ran, asked(name) + DONE, 0)
                self.check_removed(before, listing(top), "zokdirectorylong")

    def test_a_drives_root_found_by_another_path_is_a_root(self):
        # The prefix's drive M: is a host directory that Z: reaches too.
        top = self.tree([("mroot/a.txt", "f"), ("keep/k.txt", "f")])
        drive = self.wine.prefix / "dosdevices" / "m:"
        os.symlink(top / "mroot", drive)
        self.addCleanup(drive.unlink)
        before = listing(top)
        for name in ("mroot", self.wine.winpath(top / "mroot")):
            with self.subTest(name=name):
                self.check_talk(self.treeax([name], cwd=top), TITLE + ROOT % name, 255)
                self.assertEqual(listing(top), before)


if __name__ == "__main__":
    unittest.main()
