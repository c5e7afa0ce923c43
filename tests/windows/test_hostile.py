"""Trees that try to make treeax reach outside what was confirmed, under
wine, through pipes: names that are not one component, host symbolic links
in the tree and as the target, read-only files held open or hard-linked
from outside, read-only directories that stay, a directory whose delete
stays pending, and, as a user whom file modes bind, closed directories."""

import os
import unittest

from wine import DONE, FAILED, LINK, TITLE, Wine, asked, listing, make, program
from winecase import WineCase, under


class Hostile(WineCase):
    def removed_but(self, before, after, top, stays):
        """after is before less everything under top but the paths in stays
        (with what they had, attributes included)."""
        want = {p: v for p, v in before.items() if not under(p, top) or p in stays}
        self.assertEqual(after, want)

    def test_names_that_are_not_one_component_are_left_alone(self):
        # Linux lets a name hold a backslash or a colon; Windows would take
        # either as a path. The victims lie where such a name, taken as a
        # path, would lead: beside the tree, above it, and by a full name.
        top = self.tree([("zok/a.txt", "f"), ("zok/sub/b.txt", "f"), ("victim.txt", "f"), ("keep/victim.txt", "f")])
        (top.parent / "victim.txt").write_text("above")
        self.addCleanup((top.parent / "victim.txt").unlink, True)
        odd = ["..\\victim.txt", "..\\..\\victim.txt", self.wine.winpath(top / "keep/victim.txt"), "sub\\b.txt",
               "a.txt:stream"]
        for name in odd:
            (top / "zok" / name).write_text("odd")
            (top / "zok/sub" / name).write_text("odd")
        before = listing(top)
        ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + FAILED, 255)
        stays = {"zok", "zok/sub"} | {"zok/" + n for n in odd} | {"zok/sub/" + n for n in odd}
        self.removed_but(before, listing(top), "zok", stays)
        self.assertEqual((top.parent / "victim.txt").read_text(), "above")

    def test_host_links_in_the_tree_are_left_with_what_they_lead_to(self):
        top = self.tree([("zok/a.txt", "f"), ("zok/sub/b.txt", "r"), ("elsewhere/docs/d.txt", "r"),
                         ("elsewhere/f.txt", "f"), ("keep/k.txt", "f")])
        links = {"zok/docs-link": "../elsewhere/docs", "zok/file-link": "../elsewhere/f.txt",
                 "zok/sub/up": "..", "zok/sub/keep": "../../keep", "zok/sub/dangling": "../nothing",
                 "zok/sibling": "a.txt"}
        for path, to in links.items():
            os.symlink(to, top / path)
        before = listing(top)
        ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + FAILED, 255)
        self.removed_but(before, listing(top), "zok", {"zok", "zok/sub", *links})

    def test_host_links_deep_down_are_left_with_what_they_lead_to(self):
        # Far enough down for the directories above them to be moved up
        # into the target while they are emptied, and back as they stay.
        # They lead to where they lie from, wherever that has been moved.
        top = self.tree([("elsewhere/f.txt", "f"), ("elsewhere/docs/d.txt", "f")])
        path = "zok/" + "/".join("l%02d" % i for i in range(70))
        make(top, [(path + "/a.txt", "f")])
        deep = path.split("/")
        links = {"/".join(deep[:41]) + "/file-link": str(top / "elsewhere/f.txt"),
                 path + "/docs-link": str(top / "elsewhere/docs")}
        for at, to in links.items():
            os.symlink(to, top / at)
        before = listing(top)
        ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + FAILED, 255)
        stays = {"/".join(deep[:i]) for i in range(1, 72)} | set(links)
        self.removed_but(before, listing(top), "zok", stays)

    def test_a_host_link_as_the_target_is_refused(self):
        top = self.tree([("zok/a.txt", "f"), ("real/zok/b.txt", "f")])
        os.symlink("zok", top / "zlink")
        os.symlink("real", top / "rlink")
        for name, shown in (("zlink", "zlink"), ("ZLINK", "ZLINK"), ("rlink\\zok", None),
                            (self.wine.winpath(top / "zlink"), None)):
            with self.subTest(name=name):
                before = listing(top)
                ran = self.treeax([name], cwd=top)
                if shown is None:
                    # A link on the way to the target is the user's path: the
                    # target itself is real and goes.
                    if name.startswith("rlink"):
                        self.check_talk(ran, asked(name) + DONE, 0)
                        self.removed_but(before, listing(top), "real/zok", set())
                        continue
                    shown = name
                self.check_talk(ran, TITLE + LINK % shown, 255)
                self.assertEqual(listing(top), before)


class ReadOnly(WineCase):
    def test_a_held_read_only_file_keeps_its_attributes(self):
        # The file cannot go, and must not come out of the run opened up.
        top = self.tree([("zok/ro/held.txt", "rhs"), ("zok/ro/other.txt", "r"), ("zok/free.txt", "r")])
        with self.held(top / "zok/ro/held.txt"):
            before = listing(top)
            ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + FAILED, 255)
        self.assertEqual(listing(top), {p: v for p, v in before.items()
                                        if p in ("zok", "zok/ro", "zok/ro/held.txt") or not under(p, "zok")})

    def test_a_read_only_directory_that_stays_keeps_its_mode(self):
        # A held file keeps its directories, and those read-only keep
        # their modes: as root nothing had to be opened up.
        top = self.tree([("zok/r5/sub/held.txt", "f"), ("zok/r5/other.txt", "f"), ("zok/r55/x.txt", "f"),
                         ("zok/r4/held.txt", "f")])
        os.chmod(top / "zok/r5/sub", 0o550)
        os.chmod(top / "zok/r5", 0o555)
        os.chmod(top / "zok/r55", 0o555)
        os.chmod(top / "zok/r4", 0o444)
        self.addCleanup(os.chmod, top / "zok/r4", 0o755)
        with self.held(top / "zok/r5/sub/held.txt"), self.held(top / "zok/r4/held.txt"):
            before = listing(top)
            ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + FAILED, 255)
        stays = ("zok", "zok/r5", "zok/r5/sub", "zok/r5/sub/held.txt", "zok/r4", "zok/r4/held.txt")
        self.assertEqual(listing(top), {p: v for p, v in before.items() if p in stays or not under(p, "zok")})

    def test_a_read_only_file_linked_from_outside_keeps_its_bit(self):
        # As git clone --local does with the objects of the repository.
        top = self.tree([("zok/a.txt", "f"), ("repo/objects/pack.idx", "r"), ("repo/objects/loose", "r")])
        os.link(top / "repo/objects/pack.idx", top / "zok/pack.idx")
        os.link(top / "repo/objects/loose", top / "zok/loose")
        before = listing(top)
        ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + DONE, 0)
        after = listing(top)
        self.assertEqual(after, {p: v for p, v in before.items() if not under(p, "zok")})
        self.assertEqual(oct(os.stat(top / "repo/objects/pack.idx").st_mode & 0o777), "0o444")


class Pending(WineCase):
    def test_a_directory_whose_delete_stays_pending_is_not_gone(self):
        # Another program holds the directory with every sharing: the delete
        # is accepted, but the name stays as long as it holds on, which is
        # longer than treeax waits. That is a failure, not a removal.
        top = self.tree([("zok/a.txt", "f"), ("zok/sub/b.txt", "f"), ("keep/k.txt", "f")])
        for held in ("zok/sub", "zok"):
            with self.subTest(held=held):
                with self.held(top / held, "share-delete"):
                    ran = self.treeax(["zok"], cwd=top)
                    self.check_talk(ran, asked("zok") + FAILED, 255)
                    self.assertTrue((top / held).is_dir())
                self.assertTrue((top / "keep/k.txt").is_file())
                (top / "zok/sub").mkdir(parents=True, exist_ok=True)


class Unprivileged(WineCase):
    """As a user whom file modes bind, in a prefix of that user's own."""

    @classmethod
    def setUpClass(cls):
        cls.wine = Wine(unprivileged=True)
        cls.exe = cls.wine.runnable(program("TREEAX_EXE"))
        cls.trees = 0

    def test_ones_own_closed_directory_is_found(self):
        # Wine cannot open a directory of mode 000 at all, not even to open
        # it up; it is there, so the question comes and the removal fails.
        top = self.tree([("zok/a.txt", "f"), ("zok/sub/b.txt", "f"), ("keep/k.txt", "f")])
        self.wine.own(top)
        os.chmod(top / "zok", 0)
        self.addCleanup(os.chmod, top / "zok", 0o755)
        before = listing(top)
        ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + FAILED, 255)
        self.assertEqual(listing(top), before)

    def test_a_read_only_directory_opened_up_that_stays_keeps_its_mode(self):
        # Here the run must open r5 up to empty it; the held file keeps it.
        top = self.tree([("zok/r5/sub/held.txt", "f"), ("zok/r5/other.txt", "f"), ("keep/k.txt", "f")])
        self.wine.own(top)
        os.chmod(top / "zok/r5", 0o555)
        self.addCleanup(os.chmod, top / "zok/r5", 0o755)
        holder = self.wine.runnable(program("HOLDER_EXE"))
        with self.held(top / "zok/r5/sub/held.txt", exe=holder):
            before = listing(top)
            ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + FAILED, 255)
        stays = ("zok", "zok/r5", "zok/r5/sub", "zok/r5/sub/held.txt")
        self.assertEqual(listing(top), {p: v for p, v in before.items() if p in stays or not under(p, "zok")})

    def test_directories_it_cannot_search_keep_their_modes(self):
        # Wine reads a directory, and opens what is in it, from inside it,
        # which a directory without its owner's search bit refuses: nothing
        # in one can be reached, so none is ever opened up, and each keeps
        # its mode exactly, read-only or not. An empty one stays too: it
        # cannot be read to prove where it lies, so it is not entered.
        modes = {"zok/r444": 0o444, "zok/r444/sub": 0o555, "zok/r440": 0o440, "zok/r400": 0o400,
                 "zok/r644": 0o644, "zok/empty444": 0o444}
        top = self.tree([("zok/r444/a.txt", "f"), ("zok/r444/sub/b.txt", "r"), ("zok/r440/a.txt", "f"),
                         ("zok/r400/a.txt", "r"), ("zok/r644/a.txt", "f"), ("zok/empty444", "d"),
                         ("zok/x.txt", "r"), ("zok/gone/y.txt", "f"), ("keep/k.txt", "f")])
        self.wine.own(top)
        for path, mode in sorted(modes.items(), key=lambda e: -len(e[0])):
            os.chmod(top / path, mode)
            self.addCleanup(os.chmod, top / path, 0o755)
        before = listing(top)
        ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + FAILED, 255)
        stays = {p for p in before if any(under(p, d) for d in modes)} | {"zok"}
        self.assertEqual(listing(top), {p: v for p, v in before.items() if p in stays or not under(p, "zok")})
        for path, mode in modes.items():
            self.assertEqual(os.lstat(top / path).st_mode & 0o777, mode, path)

    def test_closed_directories_inside_are_opened_up_and_go(self):
        top = self.tree([("zok/r5/a.txt", "f"), ("zok/r4/sub", "d"), ("zok/x.txt", "r"), ("keep/k.txt", "f")])
        self.wine.own(top)
        os.chmod(top / "zok/r5", 0o555)
        os.chmod(top / "zok/r4", 0o555)
        before = listing(top)
        ran = self.treeax(["zok"], cwd=top)
        self.check_talk(ran, asked("zok") + DONE, 0)
        self.check_removed(before, listing(top), "zok")


if __name__ == "__main__":
    unittest.main()
