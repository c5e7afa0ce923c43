"""The edges of the DOS the program runs on: a current directory longer than
MS-DOS allows (DOSBox lets it grow past the 64 bytes of function 47h), a
memory block smaller than a segment (LOADFIX, or a resident program above),
a DOS older than 3.0 (VER SET), and long names, which the 8.3 services the
program uses do not know."""

import unittest

from dosbox import Case, Entry, under
from expect import DONE, FAILED, NO_MEMORY, OLD_DOS, DosCase, asked, d, dos, f, standard

# The longest directory path that MS-DOS hands out through function 47h: its
# 64-byte buffer, less the terminator.
LONGEST = 63


def chain(top, levels):
    """top, then levels directories "A" each inside the one before, with a
    file in every one: [("top", "top/A", ...), entries]."""
    dirs = [top]
    for _ in range(levels):
        dirs.append(dirs[-1] + "/A")
    entries = []
    for p in dirs:
        entries += [d(p), f(p + "/F.TXT")]
    return dirs, entries


def typed(path):
    return "\\" + path.replace("/", "\\")


class DeepPaths(DosCase):
    def test_target_beyond_what_dos_hands_out(self):
        # Entering it gives a working directory that 47h returns in more
        # than 64 bytes: nothing goes, and the run ends where it began.
        lengths = [66, 72, 76]
        runs = []
        for n in lengths:
            dirs, entries = chain("A", n // 2 - 1)
            self.assertEqual(len(typed(dirs[-1])), n)
            runs.append(Case(typed(dirs[-1]), image=standard() + entries, start="\\KEEP"))
        for n, case, o in zip(lengths, runs, self.run_cases(runs)):
            with self.subTest(length=n):
                o = self.outcome(o)
                self.check_talk(o, asked(case.args), FAILED, key=b"Y")
                self.check_status(o, "255")
                self.check_cwd(o, "D:\\KEEP")
                self.check_untouched(o)

    def test_run_begun_too_deep(self):
        # The directory to come back to cannot be read whole, so nothing is
        # entered: not once, however the run goes on.
        dirs, entries = chain("A", 36)
        start = typed(dirs[-1])
        self.assertEqual(len(start), 74)
        image = standard() + entries + [d(dirs[-1] + "/X"), f(dirs[-1] + "/X/IN.TXT")]
        for args in ["X", "\\ZOK"]:
            with self.subTest(args=args):
                o = self.run_case(Case(args, image=image, start=start))
                self.check_talk(o, asked(args), FAILED, key=b"Y")
                self.check_status(o, "255")
                self.check_cwd(o, "D:" + start)
                self.check_untouched(o)

    def test_tree_that_reaches_beyond_it(self):
        # The directories whose path DOS could not hand out stay, with those
        # above them; everything else in the tree goes.
        dirs, entries = chain("DEEP", 37)
        self.assertEqual(len(typed(dirs[-1])), 79)
        image = standard() + entries + [d("DEEP/K"), f("DEEP/K/IN.TXT")]
        o = self.run_case(Case("\\DEEP", image=image, start="\\KEEP"))
        self.check_talk(o, asked("\\DEEP"), FAILED, key=b"Y")
        self.check_status(o, "255")
        self.check_cwd(o, "D:\\KEEP")
        kept = [p for p in dirs if len(p) <= LONGEST]
        beyond = [p for p in dirs if len(p) > LONGEST]
        stays = {p for p in o.before if not under(p, "DEEP") or any(under(p, b) for b in beyond)}
        stays |= {p + tail for p in kept for tail in ("", "/.", "/..")}
        self.assertEqual(o.after, {p: o.before[p] for p in stays})
        self.check_clean(o)


class SmallMemory(DosCase):
    # Free conventional memory in DOSBox 0.74 is 632 KB, of which LOADFIX
    # takes all but kb, which the program gets: 7 KB (LOADFIX -625; MEM
    # rounds it down to 6) and 9 KB hold the file but not its data and stack
    # (about 12 KB); 16 KB is enough; at 62 and 63 KB the segment's top,
    # where DOS put the stack, lies in the memory chain above.
    def loaded(self, kb, args="\\ZOK"):
        return Case(args, image=standard(), start="\\KEEP", setup=(f"LOADFIX -{632 - kb} >NUL",),
                    undo=("LOADFIX -F >NUL",), mem=True)

    def check_memory_kept(self, o):
        for run in (o.captured, o.console):
            before, after = run.mem
            self.assertIn("Kb free conventional memory", before)
            self.assertEqual(after, before, "MEM after the run")

    def test_block_too_small_is_refused(self):
        sizes = [7, 9]
        for kb, o in zip(sizes, self.run_cases([self.loaded(kb) for kb in sizes])):
            with self.subTest(kb=kb):
                o = self.outcome(o)
                self.assertEqual(o.captured.stdout, dos(NO_MEMORY), "standard output")
                self.check_status(o, "255")
                self.check_cwd(o, "D:\\KEEP")
                self.check_untouched(o)
                self.check_memory_kept(o)

    def test_block_under_a_segment_runs_within_it(self):
        sizes = [16, 62, 63]
        for kb, o in zip(sizes, self.run_cases([self.loaded(kb) for kb in sizes])):
            with self.subTest(kb=kb):
                o = self.outcome(o)
                self.check_talk(o, asked("\\ZOK"), DONE, key=b"Y")
                self.check_status(o, "0")
                self.check_cwd(o, "D:\\KEEP")
                self.check_removed(o, "ZOK")
                self.check_memory_kept(o)


class OldDos(DosCase):
    def test_dos_before_3_is_refused(self):
        # DOSBox's "1 0" is no DOS 1, which knows no function 30h (AL 0) and
        # no exit status.
        for version in ["2 11", "2 0"]:
            with self.subTest(version=version):
                o = self.run_case(Case("\\ZOK", image=standard(), start="\\KEEP", setup=(f"VER SET {version}",),
                                       undo=("VER SET 5 0",)))
                self.assertEqual(o.captured.stdout, dos(OLD_DOS), "standard output")
                self.check_cwd(o, "D:\\KEEP")
                self.check_untouched(o)
                self.check_status(o, "255")

    def test_dos_3_runs(self):
        o = self.run_case(Case("\\ZOK", image=standard(), start="\\KEEP", setup=("VER SET 3 0",),
                               undo=("VER SET 5 0",)))
        self.check_talk(o, asked("\\ZOK"), DONE, key=b"Y")
        self.check_status(o, "0")
        self.check_removed(o, "ZOK")


class LongNames(DosCase):
    # Written as Windows writes them: the long name in entries of its own
    # before the 8.3 alias, which is all that DOS sees. Deleting the alias
    # through the 8.3 services leaves those entries behind, as DOS's own DEL
    # and RD do.
    def check_orphans(self, o, names):
        """fsck.fat finds the long names left behind, and nothing else."""
        clean, report = o.fsck
        self.assertFalse(clean, report)
        found = [line for line in report.splitlines() if line.startswith(("Orphaned", "  "))]
        want = []
        for name in names:
            want += [f'Orphaned long file name part "{name}"', "  Auto-deleting."]
        self.assertEqual(found, want, report)
        self.assertEqual(o.after_console, o.after, "both runs left the image alike")

    def test_long_named_target_goes_and_its_long_name_stays(self):
        image = standard() + [Entry("LONGDI~1", None, long="Long Directory Name"), f("LONGDI~1/IN.TXT"),
                              d("LONGDI~1/SUB"), f("LONGDI~1/SUB/B.TXT")]
        o = self.run_case(Case("LONGDI~1", image=image, start="\\"))
        self.check_talk(o, asked("LONGDI~1"), DONE, key=b"Y")
        self.check_status(o, "0")
        self.check_cwd(o, "D:\\")
        # mtools lists what lies inside under the long name.
        gone = {p for p in o.before if p == "LONGDI~1" or p.startswith("Long Directory Name/")}
        self.assertEqual(len(gone), 8, sorted(o.before))
        self.assertEqual(o.after, {p: v for p, v in o.before.items() if p not in gone})
        self.assertEqual(o.host_after, o.host_before, "C: changed")
        self.check_orphans(o, ["Long Directory Name"])

    def test_long_name_inside_keeps_its_directory(self):
        # DOSBox will not remove a directory that still holds the long-name
        # entries of a deleted entry: the entry goes, its directory stays.
        # entries inside HOLDS, what of them goes, the long name left
        cases = [
            ([Entry("HOLDS/LONGFI~1.TXT", b"x\r\n", long="Long file name.txt")],
             ["HOLDS/LONGFI~1.TXT"], "Long file name.txt"),
            ([Entry("HOLDS/LONGSU~1", None, long="Long subdirectory"), f("HOLDS/LONGSU~1/IN.TXT")],
             ["HOLDS/LONGSU~1", "HOLDS/Long subdirectory/.", "HOLDS/Long subdirectory/..",
              "HOLDS/Long subdirectory/IN.TXT"],
             "Long subdirectory"),
        ]
        runs = [Case("\\HOLDS", image=standard() + [d("HOLDS"), f("HOLDS/B.TXT")] + inside, start="\\KEEP")
                for inside, _, _ in cases]
        for (inside, went, orphan), o in zip(cases, self.run_cases(runs)):
            with self.subTest(orphan=orphan):
                o = self.outcome(o)
                self.check_talk(o, asked("\\HOLDS"), FAILED, key=b"Y")
                self.check_status(o, "255")
                self.check_cwd(o, "D:\\KEEP")
                gone = {"HOLDS/B.TXT", *went}
                self.assertLessEqual(gone, set(o.before))
                self.assertEqual(o.after, {p: v for p, v in o.before.items() if p not in gone})
                self.assertEqual(o.host_after, o.host_before, "C: changed")
                self.check_orphans(o, [orphan])

if __name__ == "__main__":
    unittest.main()
