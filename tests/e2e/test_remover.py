"""The built binary removing real trees: their shapes, modes, entries of
every kind, names, sizes, and what it does when something cannot go.

Next to every tree sit entries that carry the same names as the entries
inside it, so that a removal that strays beyond the target destroys
something the comparison of the surroundings sees."""

import os
import resource
import socket
import stat
import subprocess
import unittest

import common
from common import b

SHM = "/dev/shm"

# Where trees are built: the disk, and a second file system if there is one.
BASES = [("disk", None)] + ([("tmpfs", SHM)] if os.path.isdir(SHM) else [])


def tree(base, rel, layout, modes=None):
    """Builds layout as the directory rel under base, then gives the modes
    {path below rel: mode}, deepest first, so that a closed directory does
    not stop its own contents from being set up."""
    top = os.path.join(b(base), b(rel))
    os.mkdir(top)
    common.make_tree(top, layout)
    for path, mode in sorted((modes or {}).items(), key=lambda pm: -b(pm[0]).count(b"/")):
        os.chmod(os.path.join(top, b(path)) if path else top, mode)
    return top


def lookalikes(base, layout):
    """Puts the tree's own names beside it and in a sibling directory."""
    common.make_tree(base, layout)
    os.mkdir(os.path.join(b(base), b"outside"))
    common.make_tree(os.path.join(b(base), b"outside"), layout)


def remove_deep(path):
    """Removes a tree of any depth without recursion and without paths, for
    the cleanup of a chain the binary did not finish."""
    path = b(path)
    if not os.path.lexists(path):
        return
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    names = []
    while True:
        sub = None
        for name in os.listdir(fd):
            if stat.S_ISDIR(os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode):
                sub = name
                break
            os.unlink(name, dir_fd=fd)
        if sub is not None:
            os.chmod(sub, 0o700, dir_fd=fd)
            nfd = os.open(sub, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
            names.append(sub)
            continue
        if not names:
            break
        up = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = up
        os.rmdir(names.pop(), dir_fd=fd)
    os.close(fd)
    os.rmdir(path)


class Removal(unittest.TestCase):
    maxDiff = 4000

    def removes(self, base, target, arg=None, cwd=None, preexec_fn=None, timeout=120, shown=None):
        """Runs the binary on arg (target itself unless given) from cwd (base
        unless given), answers yes, and checks that the warning names it as
        shown (literally; arg itself unless given, as for a printable name),
        that the target under base is gone and nothing else under base
        changed. A small tree is gone in well under a second, so a run that
        outlasts timeout is going round in circles."""
        arg = target if arg is None else arg
        shown = arg if shown is None else shown
        before = common.listing_outside(base, target)
        out, rc = common.run([arg], b"y", cwd=base if cwd is None else cwd, preexec_fn=preexec_fn,
                             timeout=timeout)
        self.assertEqual(out, common.warning(shown) + common.DONE)
        self.assertEqual(rc, 0)
        self.assertFalse(os.path.lexists(os.path.join(b(base), b(target))))
        self.assertEqual(common.listing(base), before)


def nested(levels):
    """levels directories inside one another, each with a file and a side
    directory that holds another."""
    layout = level = {"f": b"top"}
    for depth in range(levels):
        level["side%d" % depth] = {"x": b"%d" % depth}
        level["n"] = {"f": b"level %d" % depth}
        level = level["n"]
    return layout


SHAPES = [
    ("read-only files",
     {"ro": b"a", "none": b"b", "sub": {"ro": b"c", "wo": b"d"}, "rw": b"e"},
     {"ro": 0o444, "none": 0o000, "sub/ro": 0o400, "sub/wo": 0o200}),
    ("read-only and closed directories",
     {"r1": {"f": b"1", "r2": {"f": b"2", "r3": {"f": b"3"}}},
      "closed": {"f": b"4", "inner": {"f": b"5"}}, "f": b"6"},
     {"r1": 0o555, "r1/r2": 0o500, "r1/r2/r3": 0o555, "r1/r2/r3/f": 0o444,
      "closed": 0o000, "closed/inner": 0o000}),
    ("hidden entries",
     {".hidden": b"h", ".dir": {".inner": b"i", "plain": b"p", ".sub": {".x": b"x"}},
      "..twodots": b"t", "...": {"...": b"d"}, "visible": b"v"},
     {".dir/.sub": 0o500}),
    ("nested twelve levels", nested(12), {}),
    ("empty", {}, {}),
    ("read-only target", {"f": b"1", "d": {"g": b"2"}}, {"": 0o555}),
]


class Shapes(Removal):
    def test_trees_of_every_shape_go_and_nothing_beside_them(self):
        for where, root in BASES:
            for name, layout, modes in SHAPES:
                with self.subTest(fs=where, tree=name), common.TempDir(root) as base:
                    lookalikes(base, layout)
                    tree(base, "t", layout, modes)
                    self.removes(base, "t")

    def test_target_that_holds_the_working_directory(self):
        with common.TempDir() as base:
            top = tree(base, "t", {"here": {"f": b"1"}, "g": b"2"})
            self.removes(base, "t", arg=os.path.join(base, "t"), cwd=os.path.join(top, b"here"))

    def test_target_named_by_absolute_path_on_another_file_system(self):
        if not os.path.isdir(SHM):
            self.skipTest("no " + SHM)
        with common.TempDir() as cwd, common.TempDir(SHM) as base:
            common.make_tree(cwd, {"t": {"f": b"decoy"}, "f": b"decoy"})
            before = common.listing(cwd)
            tree(base, "t", {"f": b"1", "d": {"f": b"2"}}, {"d": 0o555})
            self.removes(base, "t", arg=os.path.join(base, "t"), cwd=cwd)
            self.assertEqual(common.listing(cwd), before)


def chain(modes):
    """A layout d1/d2/d3 with files at every level, and the modes that put
    modes[i] on directory d(i+1) where it is not None."""
    layout, path, given = {}, "", {}
    level = layout
    for i, mode in enumerate(modes):
        name = "d%d" % (i + 1)
        level[name] = {"f%d" % (i + 1): b"file"}
        level["side%d" % i] = b"side"
        level = level[name]
        path = name if not path else path + "/" + name
        if mode is not None:
            given[path] = mode
    return layout, given


class AsOwnerWithoutPrivilege(Removal):
    """The binary as uid 65534 on a tree of its own: root would pass every
    permission check and show nothing."""

    def nobody_removes(self, layout, modes):
        with common.TempDir() as base:
            lookalikes(base, layout)
            tree(base, "t", layout)
            common.chown_tree(base)
            # Deepest first, the target last.
            for path, mode in sorted(modes.items(), key=lambda pm: (-pm[0].count("/"), pm[0] == "")):
                os.chmod(os.path.join(base, "t", path), mode)
            self.removes(base, "t", preexec_fn=common.as_nobody())

    def test_files_and_directories_it_may_not_write_read_or_search(self):
        # (what, layout, modes by path; "" is the target itself, which is
        # opened up like the directories inside it)
        files = {"a": b"1", "b": b"2", "sub": {"c": b"3", "deeper": {"d": b"4"}}}
        cases = [("read-only files", files, {"a": 0o444, "b": 0o000, "sub/c": 0o400, "sub/deeper/d": 0o444})]
        for mode in (0o555, 0o500, 0o600, 0o000, 0o444, 0o300, 0o100):
            for depths, where in (((0, 1, 2), "at every depth"), ((2,), "only the deepest"),
                                  ((0,), "only the first")):
                layout, modes = chain([mode if i in depths else None for i in range(3)])
                cases.append(("directories %s %s" % (oct(mode), where), layout, modes))
        layout, modes = chain([0o000, 0o555, 0o600])
        modes.update({"d1/f1": 0o400, "d1/d2/f2": 0o000, "d1/d2/d3/f3": 0o444})
        cases.append(("read-only files inside closed directories", layout, modes))
        for mode in (0o555, 0o500, 0o000):
            cases.append(("the target %s" % oct(mode), {"f": b"1", "d": {"g": b"2"}}, {"": mode}))
        for what, layout, modes in cases:
            with self.subTest(what):
                self.nobody_removes(layout, modes)

def make_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.bind(path)
    finally:
        s.close()


def make_node(kind, device):
    def make(path):
        try:
            os.mknod(path, kind | 0o600, device)
        except PermissionError as e:
            raise unittest.SkipTest("mknod refused: %s" % e)
    return make


def make_loop(path):
    os.symlink(os.path.basename(path) + b"2", path)
    os.symlink(os.path.basename(path), path + b"2")
    os.symlink(b"self", os.path.join(os.path.dirname(path), b"self"))


# Each maker gets the path of the entry, the base directory and the way up
# from the entry's directory to the base, for relative links.
KINDS = [
    ("fifo", lambda path, base, up: os.mkfifo(path)),
    ("unix socket", lambda path, base, up: make_socket(path)),
    ("character device", lambda path, base, up: make_node(stat.S_IFCHR, os.makedev(1, 3))(path)),
    ("block device", lambda path, base, up: make_node(stat.S_IFBLK, os.makedev(7, 200))(path)),
    ("link to a file outside",
     lambda path, base, up: os.symlink(os.path.join(base, b"outside", b"file"), path)),
    ("relative link to a file outside", lambda path, base, up: os.symlink(up + b"outside/file", path)),
    ("link to a directory outside",
     lambda path, base, up: os.symlink(os.path.join(base, b"outside", b"dir"), path)),
    ("relative link to a directory outside", lambda path, base, up: os.symlink(up + b"outside/dir", path)),
    ("link to the parent of the target", lambda path, base, up: os.symlink(base, path)),
    ("link to the target itself", lambda path, base, up: os.symlink(os.path.join(base, b"t"), path)),
    ("link to the directory holding it", lambda path, base, up: os.symlink(b".", path)),
    ("dangling link", lambda path, base, up: os.symlink(b"nowhere/at/all", path)),
    ("link loop", lambda path, base, up: make_loop(path)),
    ("hard link to a file outside", lambda path, base, up: os.link(os.path.join(base, b"outside", b"file"), path)),
]


class EntryKinds(Removal):
    def test_entries_of_every_kind_are_removed_and_links_never_followed(self):
        outside_layout = {"file": b"outside content",
                          "dir": {"keep": b"kept", "sub": {"keep": b"kept too"}}}
        for kind, make in KINDS:
            with self.subTest(kind=kind), common.TempDir() as base:
                bb = b(base)
                os.mkdir(os.path.join(bb, b"outside"))
                common.make_tree(os.path.join(bb, b"outside"), outside_layout)
                # The entry's name is also a file beside the target and in
                # the directory links point to.
                common.make_tree(base, {"entry": b"beside"})
                common.make_tree(os.path.join(bb, b"outside", b"dir"), {"entry": b"linked"})
                top = tree(base, "t", {"sub": {"f": b"1"}, "f": b"2"})
                for holder, up in ((top, b"../"), (os.path.join(top, b"sub"), b"../../")):
                    make(os.path.join(holder, b"entry"), bb, up)
                outside_file = os.path.join(bb, b"outside", b"file")
                nlink = os.stat(outside_file).st_nlink
                self.removes(base, "t")
                self.assertEqual(os.stat(outside_file).st_nlink,
                                 nlink - 2 if kind == "hard link to a file outside" else nlink)


# (what, the name, how every message shows it)
NAMES = [
    ("newline", b"new\nline", b"$'new\\nline'"),
    ("newline alone", b"\n", b"$'\\n'"),
    ("backslash", b"back\\slash", b"back\\slash"),
    ("tab", b"a\tb", b"$'a\\tb'"),
    ("quote, backslash and tab", b"it's\\\t", b"$'it\\'s\\\\\\t'"),
    ("dash rf", b"-rf", b"-rf"),
    ("double dash", b"--", b"--"),
    ("single dash", b"-", b"-"),
    ("invalid utf-8", b"\xff\xfe\x80bad\xc3", b"$'\\xff\\xfe\\x80bad\\xc3'"),
    ("255 bytes", b"n" * 254 + b"\xe9", b"$'" + b"n" * 254 + b"\\xe9'"),
    ("star dot star", b"*.*", b"*.*"),
    ("star", b"*", b"*"),
    ("question mark", b"?", b"?"),
    ("brackets", b"[a-z]", b"[a-z]"),
    ("spaces", b"   ", b"   "),
    ("three dots", b"...", b"..."),
    ("dot name", b".x", b".x"),
]


def spliced(before, shown, after=b""):
    """How before + name + after is shown, from the literal shown form of a
    name that does not begin with $' and pieces that are printable and hold
    no quote or backslash: they stand as typed, inside the quotes if any."""
    if shown.startswith(b"$'"):
        return b"$'" + before + shown[2:-1] + after + b"'"
    return before + shown + after


class Names(Removal):
    def test_entries_with_awkward_names(self):
        for label, name, _ in NAMES:
            with self.subTest(name=label), common.TempDir() as base:
                layout = {name: b"file", b"d": {name: {name: b"inner"}, b"a": b"a"}, b"a": b"a"}
                lookalikes(base, layout)
                tree(base, "t", layout, {b"d/" + name: 0o555})
                self.removes(base, "t")

    def test_all_awkward_names_together(self):
        with common.TempDir() as base:
            layout = {name: {name: b"inner", b"f": b"f"} for _, name, _ in NAMES}
            layout.update({name + b".f": b"file" for _, name, _ in NAMES if len(name) < 250})
            lookalikes(base, layout)
            tree(base, "t", layout)
            self.removes(base, "t")

    def target_and_neighbours(self, base, name):
        """Every other awkward name beside the target, so that a name read as
        a pattern or an option reaches them."""
        for _, other, _ in NAMES:
            if other != name:
                common.make_tree(base, {other: {b"f": b"neighbour", other: b"neighbour"}})
        common.make_tree(base, {b"a": b"a", b"b.c": {b"f": b"f"}})

    def test_target_with_awkward_name(self):
        for label, name, shown in NAMES:
            # (form, what goes before the name, what after; None: the base)
            for form, prefix, suffix in (("bare", b"", b""), ("dot slash", b"./", b""),
                                         ("trailing slash", b"", b"/"), ("absolute", None, b"")):
                with self.subTest(name=label, form=form), common.TempDir() as base:
                    self.target_and_neighbours(base, name)
                    tree(base, name, {name: b"inside", b"a": b"a", b"sub": {name: {b"f": b"f"}}})
                    prefix = b(base) + b"/" if prefix is None else prefix
                    self.removes(base, name, arg=prefix + name + suffix,
                                 shown=spliced(prefix, shown, suffix))

    def test_missing_target_with_awkward_name(self):
        # As a name that exists is removed literally, one that does not is
        # not found, whatever characters it has.
        for label, name, shown in NAMES:
            for prefix in (b"", b"./"):
                arg = prefix + name
                with self.subTest(name=label, arg=arg), common.TempDir() as base:
                    self.target_and_neighbours(base, name)
                    before = common.listing(base)
                    out, rc = common.run([arg], b"y", cwd=base)
                    self.assertEqual(common.listing(base), before)
                    self.assertEqual(out, common.not_found(spliced(prefix, shown)))
                    self.assertEqual(rc, 255)


def build_chain(top, depth, every):
    """depth directories d inside one another under top, with a file f in
    every every-th of them, built without paths."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(depth):
            os.mkdir("d", dir_fd=fd)
            if i % every == 0:
                os.close(os.open("f", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
            nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
    finally:
        os.close(fd)


def chain_state(top):
    """(levels, files) still under top in a chain that build_chain made."""
    levels = files = 0
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        while True:
            names = os.listdir(fd)
            files += "f" in names
            if "d" not in names:
                return levels, files
            nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
            levels += 1
    finally:
        os.close(fd)


def sanitized():
    """Whether the binary is built with AddressSanitizer, which reserves far
    more address space than any of these limits."""
    with open(common.TREEAX, "rb") as f:
        return b"__asan_init" in f.read()


class Sizes(Removal):
    def test_hundred_thousand_entries_in_one_directory(self):
        with common.TempDir() as base:
            lookalikes(base, {"big": {"f000000": b"decoy", "d00000": {"f": b"decoy"}}})
            top = tree(base, "t", {"big": {}})
            big = os.open(os.path.join(top, b"big"), os.O_RDONLY | os.O_DIRECTORY)
            try:
                for i in range(100000):
                    if i % 1000 == 0:
                        os.mkdir("d%05d" % i, dir_fd=big)
                    else:
                        os.close(os.open("f%06d" % i, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=big))
            finally:
                os.close(big)
            self.removes(base, "t", timeout=900)

    def test_hundred_thousand_levels_with_few_descriptors(self):
        depth = 100000

        def limits():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
            hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
            soft = 8 << 20
            if hard != resource.RLIM_INFINITY and hard < soft:
                soft = hard
            resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))

        with common.TempDir() as base:
            try:
                lookalikes(base, {"d": {"d": {"f": b"decoy"}, "f": b"decoy"}})
                top = tree(base, "t", {})
                before = common.listing_outside(base, "t")
                build_chain(top, depth, 10000)
                out, rc = common.run(["t"], b"y", cwd=base, preexec_fn=limits, timeout=1100)
                self.assertEqual(out, common.warning("t") + common.DONE)
                self.assertEqual(rc, 0)
                self.assertFalse(os.path.lexists(top))
                self.assertEqual(common.listing(base), before)
            finally:
                remove_deep(os.path.join(base, "t"))


    def test_deep_chain_under_an_address_space_limit(self):
        # The recursion's stack is a fixed reservation: where it cannot be
        # had nothing is deleted; where it can, the chain goes, or, should
        # memory run short halfway, the run says so. Never a crash.
        if sanitized():
            self.skipTest("AddressSanitizer cannot run under an address space limit")
        depth, every = 50000, 1000
        cases = [("60 MiB, too little for the stack", 60 << 20, "untouched"),
                 ("300 MiB, the stack and little more", 300 << 20, "either"),
                 ("1 GiB", 1 << 30, "gone")]
        for label, limit, want in cases:
            with self.subTest(limit=label), common.TempDir() as base:
                try:
                    lookalikes(base, {"d": {"d": {"f": b"decoy"}, "f": b"decoy"}})
                    top = tree(base, "t", {})
                    build_chain(top, depth, every)
                    before = common.listing_outside(base, "t")

                    def limited():
                        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

                    out, rc = common.run(["t"], b"y", cwd=base, preexec_fn=limited, timeout=600)
                    self.assertIn(rc, (0, 255))
                    self.assertEqual(out, common.warning("t") + (common.DONE if rc == 0 else common.ERROR))
                    self.assertEqual(rc == 0, not os.path.lexists(top))
                    if want == "untouched":
                        self.assertEqual(chain_state(top), (depth, depth // every))
                    elif want == "gone":
                        self.assertEqual(rc, 0)
                    self.assertEqual(common.listing_outside(base, "t"), before)
                finally:
                    remove_deep(os.path.join(base, "t"))


def set_flag(path, flag):
    r = subprocess.run(["chattr", flag, path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode == 0, r.stdout.decode(errors="replace").strip()


class WhatCannotGo(Removal):
    def test_entry_that_cannot_go_keeps_only_its_ancestors(self):
        # Everything beside the stuck entry and its ancestors must still go:
        # one failure deep down does not stop the rest.
        wide = {"f%d" % i: b"x" for i in range(5)}
        wide.update({"w%d" % i: {"g": b"y", "h": {"i": b"z"}} for i in range(3)})
        layout = dict(wide, a=dict(wide, b=dict(wide, c=dict(wide, stuck=dict(wide)))))
        ancestors = {"a", "a/b", "a/b/c"}
        stuck_dir = {"a/b/c/stuck"} | {"a/b/c/stuck/" + n for n in wide}
        # Wide enough that many directories are in the workers' hands at once.
        wider = {"f%d" % i: b"x" for i in range(300)}
        wider.update({"w%d" % i: {"g%d" % j: b"y" for j in range(40)} for i in range(12)})
        wide_layout = dict(wider, a=dict(wider, b=dict(wider, c=dict(wider))))
        # (case, tree, entry, chattr flag or None for a directory root keeps, runs as 65534, what remains)
        cases = [
            ("immutable file", layout, "a/b/c/f3", "+i", False, ancestors | {"a/b/c/f3"}),
            ("immutable file deep in a wide tree", wide_layout, "a/b/c/f150", "+i", False,
             ancestors | {"a/b/c/f150"}),
            ("append-only file", layout, "a/b/f0", "+a", False, {"a", "a/b", "a/b/f0"}),
            ("immutable directory", layout, "a/b/c/stuck", "+i", False, ancestors | stuck_dir),
            ("directory of root, as 65534", layout, "a/b/c/stuck", None, True,
             ancestors | stuck_dir | {"a/b/c/stuck/w%d/%s" % (i, n) for i in range(3) for n in ("g", "h", "h/i")}),
        ]
        for label, layout, stuck, flag, nobody, remains in cases:
            with self.subTest(case=label), common.TempDir() as base:
                lookalikes(base, layout)
                top = tree(base, "t", layout)
                path = os.path.join(top, b(stuck))
                if nobody:
                    common.chown_tree(base)
                    common.chown_tree(path, 0, 0)
                else:
                    ok, why = set_flag(path, flag)
                    if not ok:
                        common.lacking("chattr %s refused here: %s" % (flag, why))
                try:
                    before = common.listing_outside(base, "t")
                    out, rc = common.run(["t"], b"y", cwd=base,
                                         preexec_fn=common.as_nobody() if nobody else None)
                    self.assertEqual(out, common.warning("t") + common.ERROR)
                    self.assertEqual(rc, 255)
                    self.assertEqual(set(common.listing(os.fsdecode(top))), remains)
                    self.assertEqual(common.listing_outside(base, "t"), before)
                finally:
                    if flag:
                        set_flag(path, "-" + flag[1])


if __name__ == "__main__":
    unittest.main()
