"""The command driver seen from outside: what the built binary prints and
returns for each kind of argument, and what it leaves on the disk. Standard
input is a pipe and there is no controlling terminal, so standard output
holds the texts alone."""

import os
import stat
import subprocess
import unittest

import common
from common import DONE, ERROR, TITLE, USAGE, listing, make_paths, not_found, refusal, run, warning, without

# Siblings that a removal must spare: one whose name starts like the target's,
# and one that a link inside the target points at.
SURROUNDINGS = {
    "sib/keep": b"sibling\n",
    "zok2/keep": b"same prefix\n",
    "a/other/keep": b"cousin\n",
}


def target_entries(rel):
    """A target with the kinds of entries a removal meets, including links
    back out of it, which must be removed and never followed."""
    return {
        rel + "/f": b"in the target\n",
        rel + "/.hidden": b"hidden\n",
        rel + "/sub/deeper/g": b"deep\n",
        rel + "/empty": None,
        rel + "/up": "..",
        rel + "/to-sib": os.path.relpath("sib", rel),
    }


def populate(top, target="zok"):
    make_paths(top, SURROUNDINGS)
    make_paths(top, target_entries(target))


def shape(state):
    """A listing without directory sizes, which removing entries may or may
    not change."""
    return {k: v[:2] + (None,) + v[3:] if v[0] == stat.S_IFDIR else v
            for k, v in state.items()}


def at(top, rel):
    return os.path.join(top, rel) if rel else top


class UsageTest(unittest.TestCase):
    def test_wrong_number_of_arguments_prints_usage(self):
        for args in ([], ["zok", "sib"], ["zok", "zok"], ["zok", ""]):
            with self.subTest(args=args), common.TempDir() as top:
                populate(top)
                before = listing(top)
                out, rc = run(args, key=b"y", cwd=top)
                self.assertEqual(out, TITLE + USAGE)
                self.assertEqual(rc, 255)
                self.assertEqual(listing(top), before)


class NotFoundTest(unittest.TestCase):
    def test_missing_name_is_reported_as_typed(self):
        # '*' and '?' are ordinary characters on this system, so a pattern
        # that matches nothing by its own name is simply not there. Every
        # name here is printable, so the message shows it as typed.
        names = ["nope", "nope/", "zok/nope", "f/x", "dangling/x", "{top}/nope",
                 "", "*", "?", "*.*", "zok/*.*"]
        for name in names:
            with self.subTest(name=name), common.TempDir() as top:
                populate(top)
                make_paths(top, {"f": b"a file\n", "dangling": "nothing-here"})
                name = name.format(top=top)
                before = listing(top)
                out, rc = run([name], key=b"y", cwd=top)
                self.assertEqual(out, not_found(name))
                self.assertEqual(rc, 255)
                self.assertEqual(listing(top), before)

    def test_name_behind_unsearchable_directory_is_not_found(self):
        with common.TempDir() as top:
            make_paths(top, {"locked/zok/f": b"x\n"})
            common.chown_tree(top)
            os.chmod(os.path.join(top, "locked"), 0)
            out, rc = run(["locked/zok"], key=b"y", cwd=top, preexec_fn=common.as_nobody())
            self.assertEqual(out, not_found("locked/zok"))
            self.assertEqual(rc, 255)
            os.chmod(os.path.join(top, "locked"), 0o700)
            self.assertTrue(os.path.isfile(os.path.join(top, "locked/zok/f")))


class AnswerTest(unittest.TestCase):
    def test_only_y_removes(self):
        cases = [
            (b"y", True), (b"Y", True), (b"yn", True), (b"Yes\n", True),
            (b"n", False), (b"N", False), (b"\r", False), (b"\n", False),
            (b"\x1b", False), (b"\x03", False), (b"", False), (b" y", False),
            (b"ny", False), (b"\x00y", False),
        ]
        for key, removes in cases:
            with self.subTest(key=key), common.TempDir() as top:
                populate(top)
                before = listing(top)
                out, rc = run(["zok"], key=key, cwd=top)
                if removes:
                    self.assertEqual(out, warning("zok") + DONE)
                    self.assertEqual(rc, 0)
                    self.assertEqual(listing(top), without(before, "zok"))
                else:
                    self.assertEqual(out, warning("zok"))
                    self.assertEqual(rc, 255)
                    self.assertEqual(listing(top), before)


class NamesThatWorkTest(unittest.TestCase):
    def test_removes_exactly_the_named_directory(self):
        # (name as typed, working directory, the directory it names); all
        # printable, so the warning shows each as typed.
        cases = [
            ("zok", "", "zok"),
            ("zok/", "", "zok"),
            ("zok//", "", "zok"),
            ("./zok", "", "zok"),
            ("./zok/", "", "zok"),
            ("../zok", "sib", "zok"),
            ("a//zok", "", "a/zok"),
            ("a/zok/", "", "a/zok"),
            ("sib/../zok", "", "zok"),
            ("{top}/zok", "", "zok"),
            ("{top}/a/zok/", "sib", "a/zok"),
            ("...", "", "..."),
            (".zok", "", ".zok"),
            ("-zok", "", "-zok"),
            ("a b%s%n", "", "a b%s%n"),
            ("*.*", "", "*.*"),
            ("?", "", "?"),
            # The longest name the system takes whole.
            ("./" * 2046 + "zok", "", "zok"),
        ]
        for name, cwd, target in cases:
            with self.subTest(name=name[:60], cwd=cwd), common.TempDir() as top:
                populate(top, target)
                name = name.format(top=top)
                before = listing(top)
                out, rc = run([name], key=b"y", cwd=at(top, cwd))
                self.assertEqual(out, warning(name) + DONE)
                self.assertEqual(rc, 0)
                self.assertEqual(listing(top), without(before, target))


    def test_names_in_a_directory_that_can_be_searched_but_not_read(self):
        # The working directory lets its owner in and change it but not list
        # it: a name there is still taken as the system takes it, "*.*" as
        # much as any other, and one that is not there is not found.
        cases = [("zok", True), ("*.*", True), ("?", True), ("nope", False), ("*", False)]
        for name, there in cases:
            with self.subTest(name=name), common.TempDir() as top:
                if there:
                    make_paths(top, {name + "/f": b"in it\n", name + "/sub/g": b"deep\n"})
                make_paths(top, {"keep/f": b"beside it\n"})
                common.chown_tree(top)
                os.chmod(top, 0o300)
                before = listing(top)
                out, rc = run([name], key=b"y", cwd=top, preexec_fn=common.as_nobody())
                if there:
                    self.assertEqual((out, rc), (warning(name) + DONE, 0))
                    self.assertEqual(listing(top), without(before, name))
                else:
                    self.assertEqual((out, rc), (not_found(name), 255))
                    self.assertEqual(listing(top), before)


class RefusalTest(unittest.TestCase):
    def check(self, cases, preexec_fn=None):
        """cases: (kind, name as typed, working directory below the tree)."""
        for kind, name, cwd in cases:
            with self.subTest(kind=kind, name=name[:60], cwd=cwd), common.TempDir() as top:
                populate(top)
                make_paths(top, {"f": b"a file\n", "lnk": "zok", "r": "/", "r2": "r",
                                 "dangling": "nothing-here", "flnk": "f"})
                os.mkfifo(os.path.join(top, "fifo"))
                if preexec_fn:
                    common.chown_tree(top)
                name = name.format(top=top)
                before = listing(top)
                out, rc = run([name], key=b"y", cwd=at(top, cwd), preexec_fn=preexec_fn)
                self.assertEqual(out, refusal(kind, name))
                self.assertEqual(rc, 255)
                self.assertEqual(listing(top), before)

    def test_dots_links_and_non_directories_refused_before_asking(self):
        self.check([
            ("dot", ".", ""), ("dot", "..", ""), ("dot", "./", ""), ("dot", ".//", ""),
            ("dot", "zok/.", ""), ("dot", "zok/..", ""), ("dot", "zok/./", ""),
            ("dot", "zok/../", ""), ("dot", "zok/sub/..", ""),
            ("dot", ".", "zok"), ("dot", "..", "zok"), ("dot", "../..", "zok/sub"),
            ("dot", "{top}/zok/..", ""),
            ("link", "lnk", ""), ("link", "lnk/", ""), ("link", "lnk//", ""),
            ("link", "./lnk/", ""), ("link", "{top}/lnk/", ""), ("link", "../lnk/", "sib"),
            ("link", "dangling", ""), ("link", "dangling/", ""), ("link", "flnk", ""),
            ("notdir", "f", ""), ("notdir", "f/", ""), ("notdir", "fifo", ""),
            ("notdir", "zok/f", ""),
            ("long", "x" * 4096, ""), ("long", "./" * 2046 + "zok/", ""),
            ("long", "x" * 10000, ""),
        ])

    def test_root_refused_before_asking(self):
        # Run without root's powers: should the refusal ever fail, the key
        # "y" must not be able to cost the machine its file system.
        self.check([
            ("root", "/", ""), ("root", "//", ""), ("root", "///", ""),
            ("dot", "/..", ""), ("dot", "/.", ""), ("dot", "/./", ""),
            ("dot", "r/.", ""), ("dot", "r/..", ""),
            ("link", "r", ""), ("link", "r/", ""), ("link", "r//", ""), ("link", "r2/", ""),
            ("long", "/" * 4096, ""),
        ], preexec_fn=common.as_nobody())


class RemoverFailsTest(unittest.TestCase):
    def test_immutable_file_keeps_its_directories(self):
        with common.TempDir() as top:
            populate(top)
            pinned = os.path.join(top, "zok/sub/deeper/pinned")
            make_paths(top, {"zok/sub/deeper/pinned": b"cannot go\n"})
            p = subprocess.run(["chattr", "+i", pinned], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
            if p.returncode != 0:
                common.lacking("chattr +i not supported here: " + p.stdout.decode(errors="replace"))
            # TempDir's cleanup takes the flag off again.
            before = listing(top)
            out, rc = run(["zok"], key=b"y", cwd=top)
            self.assertEqual(out, warning("zok") + ERROR)
            self.assertEqual(rc, 255)
            kept = ["zok", "zok/sub", "zok/sub/deeper", "zok/sub/deeper/pinned"]
            expected = without(before, "zok")
            expected.update({k: before[k] for k in kept})
            self.assertEqual(shape(listing(top)), shape(expected))

    def test_undeletable_target_is_emptied_and_reported(self):
        # The parent is not writable for the user: everything beneath the
        # target goes, the target itself stays.
        with common.TempDir() as top:
            make_paths(top, {"ro/keep": b"keep\n"})
            make_paths(top, target_entries("ro/zok"))
            common.chown_tree(top)
            os.chmod(os.path.join(top, "ro"), 0o555)
            before = listing(top)
            out, rc = run(["ro/zok"], key=b"y", cwd=top, preexec_fn=common.as_nobody())
            self.assertEqual(out, warning("ro/zok") + ERROR)
            self.assertEqual(rc, 255)
            expected = without(before, "ro/zok")
            expected["ro/zok"] = before["ro/zok"]
            self.assertEqual(shape(listing(top)), shape(expected))


class WorkingDirectoryTest(unittest.TestCase):
    def test_run_from_inside_the_target(self):
        for cwd, name in (("zok", "{top}/zok"), ("zok/sub/deeper", "{top}/zok/"),
                          ("zok", "../zok"), ("zok/sub", "{top}//zok")):
            with self.subTest(cwd=cwd, name=name), common.TempDir() as top:
                populate(top)
                name = name.format(top=top)
                before = listing(top)
                out, rc = run([name], key=b"y", cwd=os.path.join(top, cwd))
                self.assertEqual(out, warning(name) + DONE)
                self.assertEqual(rc, 0)
                self.assertEqual(listing(top), without(before, "zok"))

    def test_working_directory_longer_than_path_max(self):
        comp = "d" * 200
        depth = 25  # about 5000 characters below the temporary directory
        for cwd_below, name, gone, stays in (
                ("here", "../x", "x", "here"),
                ("", "x", "x", "here"),
                ("", "x/", "x", "here"),
                ("here", "../here/../x", "x", "here")):
            with self.subTest(name=name, cwd=cwd_below), common.TempDir() as top:
                fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
                for _ in range(depth):
                    os.mkdir(comp, dir_fd=fd)
                    nfd = os.open(comp, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                    os.close(fd)
                    fd = nfd
                self.addCleanup(os.close, fd)
                for d in ("x", "x/sub", "here", "here/keep"):
                    os.mkdir(d, dir_fd=fd)
                with open(os.open("x/sub/f", os.O_CREAT | os.O_WRONLY, dir_fd=fd), "wb") as f:
                    f.write(b"deep down\n")
                start = os.open(cwd_below or ".", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                self.addCleanup(os.close, start)
                out, rc = run([name], key=b"y", preexec_fn=lambda: os.fchdir(start))
                self.assertEqual(out, warning(name) + DONE)
                self.assertEqual(rc, 0)
                self.assertEqual(os.listdir(fd), [stays])
                kept = os.open(stays, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                self.addCleanup(os.close, kept)
                self.assertEqual(os.listdir(kept), ["keep"])


if __name__ == "__main__":
    unittest.main()
