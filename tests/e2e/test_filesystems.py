"""The built binary on trees that span mounts and on file systems unlike the
usual disk: a bind mount and a tmpfs inside the tree, a directory format
that records no entry types, and names longer than 255 bytes.

Every mount is made inside a private mount namespace (unshare -m with
private propagation) that runs this very script, so that nothing is left
mounted when a test fails halfway. The part that runs in there writes what
it saw into a JSON report, which the test then judges."""

import json
import os
import shutil
import subprocess
import sys
import unittest

import common
from common import b

INNER = "--in-namespace"


def in_namespace(test, what, **args):
    """Runs inner_<what>(**args) of this script in a private mount
    namespace and returns its report. When no namespace, or a mount in it,
    can be had here, the test skips, and fails under CI."""
    if shutil.which("unshare") is None:
        common.lacking("unshare (Debian package util-linux) is not installed")
    with common.TempDir() as scratch:
        report = os.path.join(scratch, "report.json")
        r = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable,
                            os.path.abspath(__file__), INNER, what, json.dumps(dict(args, report=report))],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        out = r.stdout.decode(errors="replace")
        if r.returncode == 77:
            common.lacking(out.strip().splitlines()[-1] if out.strip() else "refused here")
        test.assertEqual(r.returncode, 0, out)
        with open(report) as f:
            return json.load(f)


def sh(*cmd):
    """Runs a set-up command inside the namespace; exits 77 (skip) when the
    system refuses it."""
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        print("%s refused: %s" % (" ".join(cmd), r.stdout.decode(errors="replace").strip()))
        sys.exit(77)
    return r.stdout.decode().strip()


def run_treeax(args, cwd):
    out, rc = common.run(args, b"y", cwd=cwd)
    return {"out": out.decode("latin-1"), "rc": rc}


def encode(state):
    return {rel: [kind, mode, size, link, None if data is None else data.decode("latin-1")]
            for rel, (kind, mode, size, link, data) in state.items()}


# --- the parts that run inside the namespace -----------------------------------

def inner_mounts(base, report):
    """A tmpfs (closed, mode 0555) at t/m and the target's parent bound at
    t/a/up, then the removal of t from base."""
    top = os.path.join(base, "t")
    sh("mount", "-t", "tmpfs", "-o", "mode=0555", "treeax-e2e", os.path.join(top, "m"))
    common.make_tree(os.path.join(top, "m"), {"on": b"mounted", "dir": {"on": b"mounted"}})
    os.chmod(os.path.join(top, "m"), 0o555)
    sh("mount", "--bind", base, os.path.join(top, "a", "up"))
    result = run_treeax(["t"], base)
    result["tmpfs"] = encode(common.listing(os.path.join(top, "m")))
    result["tmpfs_mode"] = os.stat(os.path.join(top, "m")).st_mode & 0o7777
    with open(report, "w") as f:
        json.dump(result, f)


def inner_on_image(image, kind, base_layout, args, report, hardlinks=()):
    """Mounts image (kind "ext4" or "exfat-fuse"), builds base_layout
    ({hex name path: null for a directory, hex content for a file}) on it,
    adds hard links (source, link), and runs the binary with args from its
    top; reports the listing before and after."""
    point = os.path.join(os.path.dirname(image), "mnt")
    os.mkdir(point)
    loop = None
    try:
        if kind == "ext4":
            sh("mount", "-o", "loop", image, point)
        else:
            loop = sh("losetup", "-f", "--show", image)
            sh("mount.exfat-fuse", loop, point)
        try:
            for rel, what in base_layout:
                path = os.path.join(b(point), bytes.fromhex(rel))
                if what is None:
                    os.mkdir(path)
                else:
                    with open(path, "wb") as f:
                        f.write(bytes.fromhex(what))
            for src, dst in hardlinks:
                os.link(os.path.join(point, src), os.path.join(point, dst))
                os.chmod(os.path.join(point, src), 0o444)
            before = common.listing(point)
            result = run_treeax([bytes.fromhex(a) for a in args], point)
            result["before"] = encode(before)
            result["after"] = encode(common.listing(point))
            result["nlink"] = {src: os.stat(os.path.join(point, src)).st_nlink for src, _ in hardlinks}
        finally:
            subprocess.run(["umount", point])
    finally:
        if loop:
            subprocess.run(["losetup", "-d", loop])
    with open(report, "w") as f:
        json.dump(result, f)


def inner_overlay(base, lower_layout, upper_layout, report, image=None):
    """An overlay whose layers lie on a tmpfs, or on the ext4 image when one
    is given; lower_layout and upper_layout are make_tree layouts of the two
    layers. Runs the binary on t at the overlay's top and reports what the
    overlay and its lower layer hold afterwards."""
    under = os.path.join(base, "under")
    os.mkdir(under)
    if image:
        sh("mount", "-o", "loop", image, under)
    else:
        sh("mount", "-t", "tmpfs", "treeax-e2e", under)
    layers = {n: os.path.join(under, n) for n in ("lower", "upper", "work", "top")}
    for path in layers.values():
        os.mkdir(path)
    common.make_tree(layers["lower"], json_layout(lower_layout))
    common.make_tree(layers["upper"], json_layout(upper_layout))
    sh("mount", "-t", "overlay", "treeax-e2e", "-o",
       "lowerdir=%(lower)s,upperdir=%(upper)s,workdir=%(work)s" % layers, layers["top"])
    before = common.listing(layers["top"])
    result = run_treeax(["t"], layers["top"])
    result["before"] = encode(before)
    result["after"] = encode(common.listing(layers["top"]))
    result["lower"] = encode(common.listing(layers["lower"]))
    with open(report, "w") as f:
        json.dump(result, f)


def json_layout(layout):
    """A make_tree layout from its JSON form, where file contents are text."""
    return {k: json_layout(v) if isinstance(v, dict) else v.encode() for k, v in layout.items()}


def recycle(top):
    """What someone else does while the question is held: the tree goes and
    a new directory of theirs takes its name. Returns the new one's inode
    number."""
    shutil.rmtree(top)
    os.mkdir(top)
    with open(os.path.join(top, "someone-elses-file"), "wb") as f:
        f.write(b"theirs")
    return os.stat(top).st_ino


def inner_recycled(image, report):
    """On the ext4 image: first, with nobody holding it, whether a directory
    made in the place of the removed t gets its inode number; then the same
    done to t while the binary holds its question."""
    point = os.path.join(os.path.dirname(image), "mnt")
    os.mkdir(point)
    sh("mount", "-o", "loop", image, point)
    result = {}
    try:
        # Below the top: ext4 spreads the top's own directories over its
        # groups, and puts any other next to its parent. The trial is made
        # on t itself, which is then filled again: nothing freed lies below
        # its number when the real case comes.
        point = os.path.join(point, "p")
        top = os.path.join(point, "t")
        inside = {"d": {"f": b"1"}, "g": b"2"}
        common.make_tree(os.path.dirname(point), {"p": {"t": inside}})
        was = os.stat(top).st_ino
        result["number_handed_on"] = recycle(top) == was
        os.unlink(os.path.join(top, "someone-elses-file"))
        common.make_tree(top, inside)
        was = os.stat(top).st_ino
        p = subprocess.Popen([common.TREEAX, "t"], cwd=point, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        out = b""
        while not out.endswith(common.PROMPT):
            more = p.stdout.read1(4096)
            if not more:
                break
            out += more
        result["same_number_at_the_prompt"] = recycle(top) == was
        p.stdin.write(b"y")
        p.stdin.close()
        out += p.stdout.read()
        result["rc"] = p.wait(timeout=600)
        result["out"] = out.decode("latin-1")
        result["after"] = encode(common.listing(point))
    finally:
        subprocess.run(["umount", os.path.dirname(point)])
    with open(report, "w") as f:
        json.dump(result, f)


# --- the tests -----------------------------------------------------------------

def layout_entries(layout, prefix=b""):
    """A make_tree layout as an ordered list of (hex path, None or hex data)."""
    out = []
    for name, what in layout.items():
        rel = prefix + b(name)
        if isinstance(what, dict):
            out.append((rel.hex(), None))
            out.extend(layout_entries(what, rel + b"/"))
        else:
            out.append((rel.hex(), what.hex()))
    return out


def without_target(state, target):
    target = os.fsdecode(target)
    return {k: v for k, v in state.items() if k != target and not k.startswith(target + "/")}


class Mounts(unittest.TestCase):
    maxDiff = 4000

    def test_mounts_inside_the_tree_are_not_entered(self):
        # Neither the tmpfs nor the bind mount is entered or opened up: both
        # mount points stay with their ancestors, everything else in the
        # tree goes, nothing beside the target is touched (the bind mount
        # leads there), and the run says it could not finish.
        with common.TempDir() as base:
            layout = {"m": {}, "f": b"1", "a": {"up": {}, "g": b"2", "z": {"h": b"3"}}, "z": {"h": b"4"}}
            common.make_tree(base, dict(layout, outside=layout, sibling=b"beside"))
            os.mkdir(os.path.join(base, "t"))
            common.make_tree(os.path.join(base, "t"), layout)
            before = common.listing_outside(base, "t")
            seen = in_namespace(self, "mounts", base=base)
            self.assertEqual(seen["out"].encode("latin-1"), common.warning("t") + common.ERROR)
            self.assertEqual(seen["rc"], 255)
            self.assertEqual(set(seen["tmpfs"]), {"on", "dir", "dir/on"})
            self.assertEqual(seen["tmpfs_mode"], 0o555)
            self.assertEqual(common.listing_outside(base, "t"), before)
            self.assertEqual(set(common.listing(os.path.join(base, "t"))), {"m", "a", "a/up"})


class OtherFileSystems(unittest.TestCase):
    maxDiff = 4000

    def image(self, scratch, kind):
        image = os.path.join(scratch, "fs.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        mkfs = {"ext4": ["mkfs.ext4", "-q", "-O", "^filetype,^has_journal", image],
                "ext4-plain": ["mkfs.ext4", "-q", image],
                "exfat-fuse": ["mkfs.exfat", image]}[kind]
        if shutil.which(mkfs[0]) is None or (kind == "exfat-fuse" and shutil.which("mount.exfat-fuse") is None):
            common.lacking("no %s here (see tests/install-deps.sh)" % mkfs[0])
        subprocess.run(mkfs, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return image

    def test_a_read_only_file_linked_from_outside_keeps_its_mode(self):
        # Without entry types in the directories every entry is looked at;
        # the file inside is a hard link of one outside, and its mode is
        # the outside file's too.
        with common.TempDir() as scratch:
            image = self.image(scratch, "ext4")
            features = subprocess.run(["dumpe2fs", "-h", image], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL).stdout
            self.assertNotIn(b" filetype", features.split(b"Filesystem features:")[1].split(b"\n")[0])
            layout = {"keep": {}, "t": {"d": {"f": b"1"}, "g": b"2"}}
            entries = layout_entries(layout) + [(b"keep/backup".hex(), b"precious".hex())]
            seen = in_namespace(self, "on_image", image=image, kind="ext4", base_layout=entries,
                                args=[b"t".hex()], hardlinks=[("keep/backup", "t/backup")])
            self.assertEqual(seen["out"].encode("latin-1"), common.warning("t") + common.DONE)
            self.assertEqual(seen["rc"], 0)
            self.assertEqual(seen["after"], without_target(seen["before"], "t"))
            self.assertEqual(seen["after"]["keep/backup"][1], 0o444)
            self.assertEqual(seen["nlink"], {"keep/backup": 1})

    def test_names_longer_than_255_bytes(self):
        # exFAT counts a name's length in UTF-16 units: 150 "é" are 150 of
        # them and 300 bytes here. Both an entry and the target itself, which
        # is printable and so shown as typed.
        long = "é" * 150
        self.assertEqual(len(b(long)), 300)
        inside = {long: {long: b"inner", "f": b"f"}, long + "x": b"file", "a": b"a"}
        for label, target in (("entries", "t"), ("target", long)):
            with self.subTest(names=label), common.TempDir() as scratch:
                image = self.image(scratch, "exfat-fuse")
                layout = {target: inside, "outside": inside}
                if target != long:
                    layout[long] = {"beside": b"beside"}
                seen = in_namespace(self, "on_image", image=image, kind="exfat-fuse",
                                    base_layout=layout_entries(layout), args=[b(target).hex()])
                self.assertIn(os.fsdecode(b(long)), seen["before"])
                self.assertEqual(seen["out"].encode("latin-1"), common.warning(target) + common.DONE)
                self.assertEqual(seen["rc"], 0)
                self.assertEqual(seen["after"], without_target(seen["before"], target))


    def test_a_directory_that_takes_the_targets_place_at_the_prompt_stays(self):
        # ext4 hands a freed inode number to the next directory made there,
        # so a new directory under the confirmed name looks like the old one
        # by its number alone. It is someone else's, and it stays.
        with common.TempDir() as scratch:
            image = self.image(scratch, "ext4-plain")
            seen = in_namespace(self, "recycled", image=image)
            self.assertTrue(seen["number_handed_on"], "this ext4 hands no number on; the case shows nothing")
            self.assertFalse(seen["same_number_at_the_prompt"])
            self.assertEqual(seen["out"].encode("latin-1"), common.warning("t") + common.ERROR)
            self.assertEqual(seen["rc"], 255)
            self.assertEqual(seen["after"]["t/someone-elses-file"][4], "theirs")

class Overlays(unittest.TestCase):
    """What every container sees: the directory to remove came with the
    image, in an overlay's lower layer, alone or merged with entries of the
    upper layer. The lower layer itself is never changed."""
    maxDiff = 4000

    LOWER = {"t": {"d": {"f": "lower"}, "g": "lower", "e": {}}, "keep": {"k": "lower"}}
    CASES = [
        ("lower layer only", LOWER, {"keep": {"u": "upper"}}),
        ("both layers", LOWER, {"t": {"d": {"h": "upper"}, "u": {"v": "upper"}}, "up": "upper"}),
    ]

    def test_a_directory_from_the_lower_layer_is_removed(self):
        for under in ("tmpfs", "ext4"):
            for label, lower, upper in self.CASES:
                with self.subTest(under=under, tree=label), common.TempDir() as base:
                    image = None
                    if under == "ext4":
                        # The upper layer needs entry types.
                        image = OtherFileSystems.image(self, base, "ext4-plain")
                    seen = in_namespace(self, "overlay", base=base, lower_layout=lower,
                                        upper_layout=upper, image=image)
                    self.assertIn("t/d/f", seen["before"])
                    self.assertEqual(seen["out"].encode("latin-1"), common.warning("t") + common.DONE)
                    self.assertEqual(seen["rc"], 0)
                    self.assertEqual(seen["after"], without_target(seen["before"], "t"))
                    self.assertIn("t/d/f", seen["lower"])


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == INNER:
        globals()["inner_" + sys.argv[2]](**json.loads(sys.argv[3]))
    else:
        unittest.main()
