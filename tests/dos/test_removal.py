"""Confirmed runs: the tree goes, nothing else does, and the run ends where
it began unless that place was inside the tree."""

import unittest

from dosbox import Case
from expect import DONE, DosCase, asked, d, f, host_side, standard
import dosbox


class Removal(DosCase):
    def check_removal(self, case, o, tree, cwd):
        o = self.outcome(o)
        self.check_talk(o, asked(case.args), DONE, key=case.key)
        self.check_status(o, "0")
        self.check_removed(o, tree)
        self.check_cwd(o, cwd)

    def test_removes_the_named_tree(self):
        # args, where the run starts, key, the tree that goes, image kind
        cases = [
            ("ZOK", "\\", b"y", "ZOK", "floppy"),
            ("ZOK", "\\", b"Y", "ZOK", "hdd"),
            ("\\ZOK", "\\KEEP", b"Y", "ZOK", "floppy"),
            ("D:\\ZOK", "\\KEEP\\ZOK", b"y", "ZOK", "hdd"),
            ("D:ZOK", "\\", b"Y", "ZOK", "floppy"),
            ("d:\\zok\\", "\\KEEP", b"y", "ZOK", "floppy"),
            ("ZOK\\GRELB", "\\", b"Y", "ZOK/GRELB", "hdd"),
            ("\\ZOK\\GRELB", "\\KEEP\\ZOK", b"y", "ZOK/GRELB", "floppy"),
            ("zok\\grelb", "\\", b"Y", "ZOK/GRELB", "floppy"),
            ("GRELB", "\\ZOK", b"Y", "ZOK/GRELB", "floppy"),
            ("D:GRELB\\ZOK", "\\ZOK", b"y", "ZOK/GRELB/ZOK", "floppy"),
            ("..\\ZOKA", "\\KEEP", b"Y", "ZOKA", "floppy"),
            ("\\ZOK.X", "\\", b"Y", "ZOK.X", "floppy"),
            ("\\KEEP\\ZOK", "\\ZOK", b"Y", "KEEP/ZOK", "hdd"),
            ("\\ZOK\\EMPTY", "\\", b"Y", "ZOK/EMPTY", "floppy"),
            ("ZOK\\RODIR", "\\", b"Y", "ZOK/RODIR", "floppy"),
        ]
        runs = [Case(a, image=standard(), host=host_side(), key=k, start=s, kind=i) for a, s, k, _, i in cases]
        for (args, start, key, tree, kind), case, o in zip(cases, runs, self.run_cases(runs)):
            with self.subTest(args=args, start=start, kind=kind):
                self.check_removal(case, o, tree, "D:" + start)

    def test_name_that_dos_cuts_to_eight_characters(self):
        # DOS takes LONGNAMEXYZ for LONGNAME wherever a name is looked up; the
        # check that the remover starts in the confirmed directory must agree.
        image = standard() + [d("LONGNAME"), f("LONGNAME/IN.TXT"), d("LONGNAME/SUB"), f("LONGNAME/SUB/B.TXT")]
        cases = [("LONGNAMEXYZ", "\\"), ("\\longnamexyz\\", "\\KEEP")]
        runs = [Case(a, image=image, host=host_side(), key=b"y", start=s) for a, s in cases]
        for (args, start), case, o in zip(cases, runs, self.run_cases(runs)):
            with self.subTest(args=args, start=start):
                self.check_removal(case, o, "LONGNAME", "D:" + start)

    def test_run_begun_inside_the_tree_ends_above_it(self):
        # The directory the run began in is gone, so the run stays in the
        # parent of the tree, where the remover left it.
        cases = [
            ("\\ZOK", "\\ZOK\\GRELB\\DEEP", "ZOK", "D:\\"),
            ("D:\\ZOK", "\\ZOK", "ZOK", "D:\\"),
            ("\\ZOK\\GRELB", "\\ZOK\\GRELB", "ZOK/GRELB", "D:\\ZOK"),
            ("..\\..\\ZOK", "\\ZOK\\GRELB", "ZOK", "D:\\"),
            ("..\\..\\GRELB", "\\ZOK\\GRELB\\DEEP", "ZOK/GRELB", "D:\\ZOK"),
        ]
        runs = [Case(args, image=standard(), host=host_side(), start=start) for args, start, _, _ in cases]
        for (args, start, tree, cwd), case, o in zip(cases, runs, self.run_cases(runs)):
            with self.subTest(args=args, start=start):
                self.check_removal(case, o, tree, cwd)

    def test_directory_named_like_the_volume_label(self):
        # DOSBox delivers the label of the C: mount to this very search;
        # the tree with the same name must still be found and go.
        host = [d("ZOK"), f("ZOK/A.TXT"), d("ZOK/SUB"), f("ZOK/SUB/B.TXT"), d("KEEP"), f("KEEP/IN.TXT")]
        case = Case("\\ZOK", image=standard(), host=host, drive="C", label="ZOK")
        o = self.run_case(case)
        self.check_talk(o, asked("\\ZOK"), DONE, key=b"Y")
        self.check_status(o, "0")
        self.check_cwd(o, "C:\\")
        gone = {p: v for p, v in o.host_before.items() if not dosbox.under(p, "ZOK")}
        self.assertIn("ZOK/SUB/B.TXT", o.host_before)
        self.assertEqual(o.host_after, gone)
        self.check_untouched_image(o)

    def check_untouched_image(self, o):
        self.assertEqual(o.after, o.before, "image changed")
        self.check_clean(o)


if __name__ == "__main__":
    unittest.main()
