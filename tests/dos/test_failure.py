"""Confirmed runs that cannot finish. What DOSBox cannot remove differs from
what MS-DOS cannot (see README.md): a hidden or system directory, which it
will not enter nor remove, and a name with a byte it will not take in a
path, which it lists all the same. The tool goes on past each entry that
stays, and every directory above one stays too; the run reports the error,
ends with status 255 and goes back to the directory it began in."""

import unittest

from dosbox import Case, under
from expect import FAILED, DosCase, asked, d, f, host_side, standard


class Failure(DosCase):
    def test_what_cannot_go_keeps_what_holds_it(self):
        # extra entries, raw renames, args, where the run starts, tree, what stays in it
        cases = [
            (
                [d("ZOK/GRELB/SECRET", "h"), f("ZOK/GRELB/SECRET/IN.TXT")],
                (),
                "\\ZOK",
                "\\KEEP",
                "ZOK",
                ["ZOK/GRELB/SECRET"],
            ),
            (
                [d("ZOK/SYSDIR", "s")],
                (),
                "\\ZOK",
                "\\",
                "ZOK",
                ["ZOK/SYSDIR"],
            ),
            (
                [f("ZOK/GRELB/DEEP/AXB.TXT")],
                ((b"AXB     TXT", b"\x80XB     TXT"),),
                "D:\\ZOK\\GRELB",
                "\\ZOK",
                "ZOK/GRELB",
                ["ZOK/GRELB/DEEP/\u00c7XB.TXT"],
            ),
        ]
        runs = [Case(args, image=standard() + extra, host=host_side(), start=start, raw=raw)
                for extra, raw, args, start, _, _ in cases]
        for (extra, raw, args, start, tree, stays), o in zip(cases, self.run_cases(runs)):
            with self.subTest(args=args, stays=stays):
                o = self.outcome(o)
                self.check_talk(o, asked(args), FAILED, key=b"Y")
                self.check_status(o, "255")
                self.check_cwd(o, "D:" + start)

                for s in stays:
                    self.assertIn(s, o.before, "the case must have what is to stay")
                kept = {p for p in o.before if not under(p, tree) or any(under(p, s) for s in stays)}
                # Each directory from the tree down to what stays, with its . and ..
                for s in stays:
                    parts = s.split("/")
                    for n in range(tree.count("/") + 1, len(parts)):
                        top = "/".join(parts[:n])
                        kept |= {top, top + "/.", top + "/.."}
                self.assertEqual(o.after, {p: o.before[p] for p in kept})
                self.assertEqual(o.host_after, o.host_before, "C: changed")
                self.check_clean(o)

    def test_tree_that_cannot_be_entered_is_left_whole(self):
        case = Case("HIDDEN", image=standard() + [d("ZOK/HIDDEN", "h"), f("ZOK/HIDDEN/IN.TXT")], start="\\ZOK")
        o = self.run_case(case)
        self.check_talk(o, asked("HIDDEN"), FAILED, key=b"Y")
        self.check_status(o, "255")
        self.check_cwd(o, "D:\\ZOK")
        self.check_untouched(o)


if __name__ == "__main__":
    unittest.main()
