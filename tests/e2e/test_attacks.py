"""The built binary against an attacker who rearranges the tree while it is
being removed, for many rounds.

Beside the tree, and in a victim directory, sit directories and files with
the very names the tree holds at every level. A remover led out of the tree
by a link, or left standing in the wrong place after a step out with "..",
would find those names and destroy them; after every round every one of
them must be there with its content and mode. The exit status may be 0 or
255 as the race falls, but 0 only when the target is really gone."""

import os
import random
import select
import stat
import subprocess
import sys
import threading
import time
import unittest

import common

ROUNDS = 150
# Rounds stop early after this many seconds, so that a slow build (under
# AddressSanitizer, say) still finishes the suite in reasonable time.
BUDGET = 25

TOPS = ["d%02d" % i for i in range(12)]
SUBS = ["e%d" % j for j in range(3)]
FILES = ["f%03d" % k for k in range(16)]


def tree_layout(content):
    leaf = {f: content for f in FILES}
    level1 = dict(leaf, **{e: leaf for e in SUBS})
    return {d: level1 for d in TOPS}


def lookalike_layout(content):
    """Every level's names at every level, so that wherever a stray remover
    stands it finds something it believes is its own."""
    leaf = {f: content for f in FILES}
    mid = dict(leaf, **{e: leaf for e in SUBS})
    return dict(mid, **{d: mid for d in TOPS})


def all_dirs(top):
    found = []
    for root, dirs, _ in os.walk(top):
        found.extend(os.path.join(root, d) for d in dirs)
    return found


def surroundings(base, *skip):
    """The state of everything beside the tree; a directory's size says
    nothing about what it holds and changes as the attacker parks things."""
    return {rel: (kind, mode, None if kind == stat.S_IFDIR else size, link, data)
            for rel, (kind, mode, size, link, data)
            in common.listing_outside(base, "t", *skip).items()}


def difference(before, after):
    missing = sorted(set(before) - set(after))
    changed = sorted(k for k in set(before) & set(after) if before[k] != after[k])
    added = sorted(set(after) - set(before))
    return "missing %s, changed %s, added %s" % (missing[:10], changed[:10], added[:10])



def run_under_attack(base, attack, *args):
    """Removes base/t while attack(stop, *args) runs in a thread; the
    attacker is stopped and joined however the run ends."""
    stop = threading.Event()
    attacker = threading.Thread(target=attack, args=(stop,) + args)
    attacker.start()
    try:
        return common.run(["t"], b"y", cwd=base)
    finally:
        stop.set()
        attacker.join()


class Attacks(unittest.TestCase):

    def arena(self, base):
        """The victim area: lookalikes beside the tree, and a victim directory
        with closed (0555) directories, so that a mode change made through a
        link shows too. victim/t is an empty directory that a remover
        stepping out into the wrong place would take for the target."""
        common.make_tree(base, lookalike_layout(b"beside the tree"))
        victim = os.path.join(base, "victim")
        os.mkdir(victim)
        common.make_tree(victim, lookalike_layout(b"victim"))
        os.mkdir(os.path.join(victim, "t"))
        for d in all_dirs(victim):
            os.chmod(d, 0o555)
        return surroundings(base)

    def build(self, base, closed=()):
        top = os.path.join(base, "t")
        common.force_remove(top)
        os.mkdir(top)
        common.make_tree(top, tree_layout(b"tree"))
        for d in closed:
            os.chmod(os.path.join(top, d), 0o555)
        return top

    def check_round(self, n, base, baseline, out, rc, places, skip=()):
        after = surroundings(base, *skip)
        if after != baseline:
            self.fail("round %d: %s" % (n, difference(baseline, after)))
        self.assertIn(rc, (0, 255), "round %d" % n)
        self.assertEqual(out, common.warning("t") + (common.DONE if rc == 0 else common.ERROR),
                         "round %d" % n)
        still = [p for p in places if os.path.lexists(p)]
        self.assertEqual(rc == 0, not still, "round %d: status %d, target at %s" % (n, rc, still))

    def rounds(self):
        deadline = time.monotonic() + BUDGET
        for n in range(ROUNDS):
            if n > 0 and time.monotonic() > deadline:
                return
            yield n

    def report(self, what, counts):
        sys.stderr.write("\n  %s: %s\n" % (what, ", ".join("%s=%d" % kv for kv in counts.items())))


class SwapForLink(Attacks):
    """A directory of the tree is swapped again and again for a link to its
    lookalike in the victim, so that the remover meets the link where it
    found a directory a moment before. The attacker reads the directories
    in the order the remover will meet them, and keeps swapping the first
    one that the remover has not entered yet, which shows by its
    modification time."""

    def test_directory_swapped_for_a_link_to_the_victim(self):
        def level1(top):
            return [d for d in os.listdir(top) if d in TOPS]

        def level2(top):
            return [os.path.join(d, e) for d in level1(top)
                    for e in os.listdir(os.path.join(top, d)) if e in SUBS]

        for label, order in (("directories of the target", level1),
                             ("directories one level deeper", level2)):
            with self.subTest(swapped=label), common.TempDir() as base:
                baseline = self.arena(base)
                counts = dict(rounds=0, status255=0, rounds_treeax_met_a_link=0, swaps=0,
                              links_removed_by_treeax=0, held_removed_by_treeax=0)
                for n in self.rounds():
                    top = self.build(base, closed=[d for d in TOPS[::2]])
                    swaps = []
                    for rel in order(top):
                        path = os.path.join(top, rel)
                        os.utime(path, ns=(10**9, 10**9))
                        swaps.append((path, path + ".held", os.path.join(base, "victim", rel)))
                    met = counts["links_removed_by_treeax"]
                    out, rc = run_under_attack(base, self.swap, swaps, counts)
                    counts["rounds"] += 1
                    counts["status255"] += rc == 255
                    counts["rounds_treeax_met_a_link"] += counts["links_removed_by_treeax"] > met
                    self.check_round(n, base, baseline, out, rc, [top])
                self.report("swap for a link, " + label, counts)

    @staticmethod
    def untouched(path):
        try:
            return os.lstat(path).st_mtime_ns == 10**9
        except FileNotFoundError:
            return False

    @classmethod
    def swap(cls, stop, swaps, counts):
        # The remover delivers the next directory right after it removed
        # the one before: that is the moment to swap.
        i = 0
        while not stop.is_set() and i < len(swaps):
            path, held, victim = swaps[i]
            before = swaps[i - 1][0] if i > 0 else None
            if before and os.path.lexists(before) and not cls.untouched(before) and cls.untouched(path):
                continue
            if not cls.untouched(path) or (i + 1 < len(swaps) and not cls.untouched(swaps[i + 1][0])):
                i += 1
                continue
            try:
                os.rename(path, held)
            except FileNotFoundError:
                continue
            try:
                os.symlink(victim, path)
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    counts["links_removed_by_treeax"] += 1
                    i += 1
            except FileNotFoundError:
                pass
            try:
                os.rename(held, path)
                counts["swaps"] += 1
            except FileNotFoundError:
                counts["held_removed_by_treeax"] += 1


class MoveOut(Attacks):
    """A directory is moved out of the tree while the remover stands in it,
    so that its ".." leads into the victim area. The attacker sees the
    remover arrive by the directory's modification time."""

    def test_directory_moved_out_from_under_the_remover(self):
        cases = [
            ("directory of the target, into the victim", lambda top: [os.path.join(top, d) for d in TOPS],
             "victim/moved"),
            ("directory of the target, beside the victim", lambda top: [os.path.join(top, d) for d in TOPS],
             "moved"),
            ("deeper directory, into a lookalike of its parent",
             lambda top: [os.path.join(top, d, e) for d in TOPS for e in SUBS], "victim/d00/moved"),
            ("the target itself, into the victim", lambda top: [top], "victim/moved"),
        ]
        for label, watched_in, dest in cases:
            with self.subTest(moved=label), common.TempDir() as base:
                baseline = self.arena(base)
                dest_path = os.path.join(base, dest)
                counts = dict(rounds=0, status255=0, moved=0, moved_while_emptied=0)
                for n in self.rounds():
                    top = self.build(base)
                    watched = watched_in(top)
                    for d in watched:
                        os.utime(d, ns=(10**9, 10**9))
                    marks = {d: os.stat(d).st_mtime_ns for d in watched}
                    full = {d: sum(len(f) for _, _, f in os.walk(d)) for d in watched}
                    moved = []
                    out, rc = run_under_attack(base, self.move, marks, dest_path, moved)
                    counts["rounds"] += 1
                    counts["status255"] += rc == 255
                    places = [top]
                    if moved:
                        counts["moved"] += 1
                        left = sum(len(f) for _, _, f in os.walk(dest_path))
                        counts["moved_while_emptied"] += left < full[moved[0]]
                        if moved[0] == top:
                            places.append(dest_path)
                    try:
                        self.check_round(n, base, baseline, out, rc, places, skip=(dest,))
                    finally:
                        common.force_remove(dest_path)
                self.report("move out, " + label, counts)

    @staticmethod
    def move(stop, marks, dest, moved):
        while not stop.is_set():
            for d, mark in marks.items():
                try:
                    if os.stat(d).st_mtime_ns == mark:
                        continue
                    os.rename(d, dest)
                except FileNotFoundError:
                    continue
                moved.append(d)
                return


class ManyAtOnce(Attacks):
    """Three attackers at once, while the deletion engine's workers are busy
    in many directories of a wider tree: one swaps directories one level
    down for links to their lookalikes in the victim, one parks directories
    of the target outside the tree and brings them back, one swaps them
    with each other. The links sit one level below what the others move, so
    that no attacker's own path runs through another's link."""

    WIDE_FILES = ["g%03d" % k for k in range(150)]

    def wide_layout(self, content):
        leaf = {f: content for f in self.WIDE_FILES}
        level1 = dict(leaf, **{e: leaf for e in SUBS})
        return {d: level1 for d in TOPS}

    def test_directories_moved_and_swapped_while_workers_are_busy(self):
        with common.TempDir() as base:
            baseline = self.arena(base)
            parked = ["parked%d" % i for i in range(3)]
            counts = dict(rounds=0, status255=0, link_swaps=0, parks=0, sibling_swaps=0)
            for n in self.rounds():
                top = os.path.join(base, "t")
                common.force_remove(top)
                os.mkdir(top)
                common.make_tree(top, self.wide_layout(b"tree"))
                dirs = sorted(os.path.relpath(d, top) for d in all_dirs(top))
                stop = threading.Event()
                attackers = [threading.Thread(target=f, args=(stop, base, top, dirs, counts, n))
                             for f in (self.swap_for_links, self.park, self.swap_siblings)]
                for a in attackers:
                    a.start()
                try:
                    out, rc = common.run(["t"], b"y", cwd=base)
                finally:
                    stop.set()
                    for a in attackers:
                        a.join()
                counts["rounds"] += 1
                counts["status255"] += rc == 255
                try:
                    self.check_round(n, base, baseline, out, rc, [top], skip=parked)
                finally:
                    for p in parked:
                        common.force_remove(os.path.join(base, p))
            self.report("many attackers at once", counts)

    @staticmethod
    def pick(dirs, rng):
        return dirs[rng.randrange(len(dirs))]

    @classmethod
    def swap_for_links(cls, stop, base, top, dirs, counts, n):
        rng = random.Random(n * 3)
        deeper = [d for d in dirs if os.sep in d]
        while not stop.is_set():
            rel = cls.pick(deeper, rng)
            path = os.path.join(top, rel)
            try:
                os.rename(path, path + ".held")
            except OSError:
                continue
            try:
                os.symlink(os.path.join(base, "victim", rel), path)
                counts["link_swaps"] += 1
                time.sleep(0.0005)
                os.unlink(path)
            except OSError:
                pass
            try:
                os.rename(path + ".held", path)
            except OSError:
                pass

    @classmethod
    def park(cls, stop, base, top, dirs, counts, n):
        rng = random.Random(n * 3 + 1)
        tops = [d for d in dirs if os.sep not in d]
        i = 0
        while not stop.is_set():
            rel = cls.pick(tops, rng)
            spot = os.path.join(base, "parked%d" % (i % 3))
            i += 1
            if os.path.lexists(spot):
                continue
            try:
                os.rename(os.path.join(top, rel), spot)
            except OSError:
                continue
            counts["parks"] += 1
            time.sleep(0.001)
            try:
                os.rename(spot, os.path.join(top, rel))
            except OSError:
                pass # its old parent is gone: it stays parked, outside the tree

    @classmethod
    def swap_siblings(cls, stop, base, top, dirs, counts, n):
        rng = random.Random(n * 3 + 2)
        tops = [d for d in dirs if os.sep not in d]
        while not stop.is_set():
            a, b = rng.sample(tops, 2)
            pa, pb, tmp = os.path.join(top, a), os.path.join(top, b), os.path.join(top, "swap.tmp")
            try:
                os.rename(pa, tmp)
            except OSError:
                continue
            try:
                os.rename(pb, pa)
                os.rename(tmp, pb)
                counts["sibling_swaps"] += 1
            except OSError:
                try:
                    os.rename(tmp, pa)
                except OSError:
                    pass


class SwapAfterConfirmation(Attacks):
    """The target, or a directory on its path, is replaced while the binary
    waits for its key: the answer confirmed the directory that was shown,
    and nothing else may be removed."""

    def test_target_replaced_before_the_key(self):
        def away(base, name):
            os.rename(os.path.join(base, name), os.path.join(base, name + ".confirmed"))

        cases = [
            ("target replaced by a link to the victim", "t",
             lambda base: (away(base, "t"), os.symlink(os.path.join(base, "victim"), os.path.join(base, "t")))),
            ("target replaced by a relative link to the victim", "t",
             lambda base: (away(base, "t"), os.symlink("victim", os.path.join(base, "t")))),
            ("target replaced by the victim directory", "t",
             lambda base: (away(base, "t"), os.rename(os.path.join(base, "victim"), os.path.join(base, "t")))),
            ("target replaced by a new directory of the same names", "t",
             lambda base: (away(base, "t"), os.mkdir(os.path.join(base, "t")),
                           common.make_tree(os.path.join(base, "t"), tree_layout(b"new")))),
            ("target replaced by a file", "t",
             lambda base: (away(base, "t"), common.make_tree(base, {"t": b"file"}))),
            ("target moved away", "t", lambda base: away(base, "t")),
            ("target by absolute name, replaced by a link", None,
             lambda base: (away(base, "t"), os.symlink(os.path.join(base, "victim"), os.path.join(base, "t")))),
            ("parent replaced by a link to another parent", "p/t",
             lambda base: (away(base, "p"), os.symlink("q", os.path.join(base, "p")))),
            ("parent replaced by another parent", "p/t",
             lambda base: (away(base, "p"), os.rename(os.path.join(base, "q"), os.path.join(base, "p")))),
        ]
        for label, arg, swap in cases:
            with self.subTest(case=label), common.TempDir() as base:
                common.make_tree(base, {"victim": tree_layout(b"victim"), "t": tree_layout(b"tree"),
                                        "p": {"t": tree_layout(b"tree")}, "q": {"t": tree_layout(b"victim")}})
                arg = os.path.join(base, "t") if arg is None else arg
                p = subprocess.Popen([common.TREEAX, arg], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, cwd=base, start_new_session=True)
                try:
                    shown = self.until_prompt(p)
                    swap(base)
                    before = common.listing(base)
                    p.stdin.write(b"y")
                    p.stdin.close()
                    out = shown + p.stdout.read()
                    rc = p.wait(timeout=60)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    p.stdout.close()
                self.assertEqual(common.listing(base), before)
                self.assertEqual(out, common.warning(arg) + common.ERROR)
                self.assertEqual(rc, 255)

    @staticmethod
    def until_prompt(p, timeout=60):
        shown = b""
        deadline = time.monotonic() + timeout
        fd = p.stdout.fileno()
        while not shown.endswith(common.PROMPT):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError("no prompt within %ds: %r" % (timeout, shown))
            chunk = os.read(fd, 4096)
            if not chunk:
                raise AssertionError("output ended before the prompt: %r" % shown)
            shown += chunk
        return shown


if __name__ == "__main__":
    unittest.main()
