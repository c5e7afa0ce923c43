"""Removals of real trees under wine, standard input and output as pipes:
every way of naming the tree, another drive, a tree deeper than MAX_PATH
allows, one deeper than the host's own path limit, and files that another
program holds open."""

import os
import shutil
import unittest

from wine import DONE, FAILED, asked, listing, make
from winecase import WineCase, under


def chain(top, levels, name_len):
    """levels nested directories of name_len characters under top, a file in
    each, made relative to the one above so that no path is ever spelled."""
    fd = os.open(top, os.O_RDONLY)
    try:
        for i in range(levels):
            name = ("d%d" % i).ljust(name_len, "x")
            os.mkdir(name, dir_fd=fd)
            nfd = os.open(name, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = nfd
            with open(os.open("f.txt", os.O_WRONLY | os.O_CREAT, 0o444, dir_fd=fd), "w") as f:
                f.write("x")
    finally:
        os.close(fd)
    return (name_len + 1) * levels


class Names(WineCase):
    def test_every_way_of_naming_the_tree(self):
        # (name, or a function of the case directory; what goes; where the run starts)
        cases = [
            ("zok", "zok", "."),
            ("ZOK", "zok", "."),
            ("zok\\", "zok", "."),
            ("Z:zok", "zok", "."),
            ("keep\\..\\zok", "zok", "."),
            ("zok\\grelb", "zok/grelb", "."),
            ("..\\zok", "zok", "keep"),
            ("zok\\z\u00f6k \u20ac\U0001d11e", "zok/z\u00f6k \u20ac\U0001d11e", "."),
            # Names Win32 cannot spell are asked about and removed as typed.
            ("zok\\dot.", "zok/dot.", "."),
            (".\\zok\\blank ", "zok/blank ", "."),
            (lambda top: self.wine.winpath(top / "zok"), "zok", "keep"),
            (lambda top: self.wine.winpath(top / "zok")[2:], "zok", "."),  # no drive
        ]
        for name, goes, start in cases:
            top = self.tree()
            name = name(top) if callable(name) else name
            with self.subTest(name=name):
                before = listing(top)
                ran = self.treeax([name], cwd=top / start)
                self.check_talk(ran, asked(name) + DONE, 0)
                self.check_removed(before, listing(top), goes)

    def test_a_tree_on_another_drive_and_at_a_root(self):
        # C: is the prefix's drive_c; the runs start on Z: or at C:'s root,
        # where "\zok" is the one name that reduces to itself.
        for name, start in (("C:\\zok", None), ("\\zok", self.wine.drive_c)):
            with self.subTest(name=name):
                make(self.wine.drive_c, [("zok/a.txt", "r"), ("zok/sub/b.txt", "h"), ("zoka/c.txt", "f")])
                self.addCleanup(shutil.rmtree, self.wine.drive_c / "zoka", True)
                ran = self.treeax([name], cwd=start)
                self.check_talk(ran, asked(name) + DONE, 0)
                self.assertFalse((self.wine.drive_c / "zok").exists())
                self.assertTrue((self.wine.drive_c / "zoka/c.txt").exists())


class Depth(WineCase):
    def test_deeper_than_max_path(self):
        top = self.tree()
        length = chain(top / "zok/grelb", 100, 30)
        self.assertGreater(length, 3 * 260)
        before = listing(top)
        ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + DONE, 0)
        self.check_removed(before, listing(top), "zok")

    def test_deeper_than_the_host_allows(self):
        # Wine opens and removes everything by its whole host path, which
        # Linux refuses past 4096 bytes. treeax moves a directory deep down
        # up into the target while it empties it, so such a chain goes; a
        # stretch that passes the limit on its own (names of 250 bytes)
        # still cannot, and treeax must say so rather than report a removal.
        for levels, name_len, text, status in ((200, 40, DONE, 0), (20, 250, FAILED, 255)):
            with self.subTest(levels=levels, name_len=name_len):
                top = self.tree([("zok", "d"), ("keep/in.txt", "f")])
                self.assertGreater(chain(top / "zok", levels, name_len), 4096)
                ran = self.treeax(["zok"], cwd=top)
                self.check_talk(ran, asked("zok") + text, status)
                self.assertEqual((top / "zok").is_dir(), status != 0)
                self.assertEqual(sorted(os.listdir(top)), ["keep", "zok"] if status else ["keep"])
                self.assertTrue((top / "keep/in.txt").is_file())


class Busy(WineCase):
    def test_a_file_held_open_stays_with_what_is_above_it(self):
        top = self.tree()
        held = top / "zok/grelb/deep/deeper/bottom.txt"
        with self.held(held):
            before = listing(top)
            ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + FAILED, 255)
        stays = {"zok", "zok/grelb", "zok/grelb/deep", "zok/grelb/deep/deeper", "zok/grelb/deep/deeper/bottom.txt"}
        # What stays is as it was, the read-only bit of the held file too.
        self.assertEqual(listing(top), {p: v for p, v in before.items() if p in stays or not under(p, "zok")})

    def test_a_file_held_deep_down_keeps_every_directory_where_it_was(self):
        # The directories moved up into the target while they are emptied
        # go back to their places when the one held file keeps them.
        top = self.tree([("zok", "d"), ("keep/k.txt", "f")])
        chain(top / "zok", 100, 4)
        held = top / "zok" / "/".join(("d%d" % i).ljust(4, "x") for i in range(100)) / "f.txt"
        with self.held(held):
            before = listing(top)
            ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + FAILED, 255)
        stays = {p for p in before if under(p, "zok") and (not p.endswith(".txt") or p == str(held.relative_to(top)))}
        self.assertEqual(len(stays), 102)
        self.assertEqual(listing(top), {p: v for p, v in before.items() if p in stays or not under(p, "zok")})


if __name__ == "__main__":
    unittest.main()
