"""What MS-DOS does to a run and DOSBox never does by itself: a critical
error (a disk that turns write-protected, answered through INT 24h), a
Ctrl-Break (INT 23h), a step out with ".." that fails or lands elsewhere.
INJECT.COM (inject/inject.cpp) makes the Nth call of a kind misbehave in
that way and counts what the run asked for afterwards. After the fault no
change may be asked for, the run goes back to the directory it began in and
ends with the error and 255, and DOS has put the caller's 23h and 24h
vectors back."""

import unittest

from dosbox import Case, under
from expect import FAILED, DosCase, asked, host_side, standard

# The tool writes each text at once: four title lines, the warning and the
# prompt before the key, one text after the removal.
WARNING_WRITE, DONE_WRITE = 5, 7


class Interrupts(DosCase):
    def check_injected(self, o, raised):
        for run in (o.captured, o.console):
            self.assertEqual(run.inject["RAISED"], str(raised), "INT 23h/24h raised")
            self.assertEqual(run.inject["AFTER"], "0", "changes asked for after the fault")
            self.assertEqual(run.inject["V23"], "SAME", "INT 23h vector after the run")
            self.assertEqual(run.inject["V24"], "SAME", "INT 24h vector after the run")

    def test_walk_stops_at_the_fault(self):
        # INJECT arguments, INT 23h/24h raised
        cases = [
            ("D 5 24", 1),  # write-protected from the fifth change on; Fail allowed
            ("D 5 24 35", 1),  # the same where DOS allows no Fail: Ignore
            ("D 5 23", 1),  # Ctrl-Break during the fifth change, which goes on
            ("U 3 F", 0),  # the third step out fails
            ("U 3 E", 0),  # the third step out lands in the root
        ]
        runs = [Case("\\ZOK", image=standard(), host=host_side(), start="\\KEEP\\ZOK", inject=i) for i, _ in cases]
        for (inject, raised), o in zip(cases, self.run_cases(runs)):
            with self.subTest(inject=inject):
                self.check_stopped(self.outcome(o), raised)

    def test_critical_error_answered_as_the_dos_allows(self):
        # DOS version, INT 24h's AH (what may be answered), the answer:
        # Fail where allowed, else Ignore where allowed; DOS 3.0 knows no
        # Fail and flags nothing, and Ignore is always allowed there.
        cases = [("5 0", "3D", "3"), ("5 0", "35", "0"), ("3 0", "0", "0"), ("3 10", "3D", "3")]
        runs = [Case("\\ZOK", image=standard(), host=host_side(), start="\\KEEP\\ZOK", inject=f"D 5 24 {ah}",
                     setup=(f"VER SET {version}",), undo=("VER SET 5 0",)) for version, ah, _ in cases]
        for (version, ah, answer), o in zip(cases, self.run_cases(runs)):
            with self.subTest(version=version, ah=ah):
                o = self.outcome(o)
                self.check_stopped(o, 1)
                for run in (o.captured, o.console):
                    self.assertEqual(run.inject["ANSWER"], answer, "INT 24h's answer")

    def check_stopped(self, o, raised):
        """The fault came after part of the tree went; nothing more went, the
        run went back where it began and reported the error."""
        self.check_talk(o, asked("\\ZOK"), FAILED, key=b"Y")
        self.check_status(o, "255")
        self.check_cwd(o, "D:\\KEEP\\ZOK")
        self.check_injected(o, raised)
        removed = set(o.before) - set(o.after)
        self.assertTrue(removed, "the fault came after part of the tree went")
        self.assertIn("ZOK", o.after, "the tree stays")
        self.assertEqual([p for p in removed if not under(p, "ZOK")], [], "removed outside the tree")
        self.assertEqual(o.after, {p: o.before[p] for p in o.after}, "what stays changed")
        self.assertEqual(o.host_after, o.host_before, "C: changed")
        self.check_clean(o)

    def test_output_that_fails_or_a_break_before_the_key(self):
        # INJECT arguments, what reaches standard output, INT 23h/24h raised
        cases = [
            (f"O {WARNING_WRITE} 23", asked("\\ZOK"), 1),  # Ctrl-Break while the warning is shown
            ("O 1 24", "", 6),  # standard output on a disk that is write-protected
        ]
        runs = [Case("\\ZOK", image=standard(), start="\\KEEP", inject=i) for i, _, _ in cases]
        for (inject, talk, raised), o in zip(cases, self.run_cases(runs)):
            with self.subTest(inject=inject):
                o = self.outcome(o)
                self.check_talk(o, talk)
                self.check_status(o, "255")
                self.check_cwd(o, "D:\\KEEP")
                self.check_injected(o, raised)
                self.check_untouched(o)

    def test_text_lost_after_the_removal(self):
        case = Case("\\ZOK", image=standard(), start="\\KEEP", inject=f"O {DONE_WRITE} 24")
        o = self.run_case(case)
        self.check_talk(o, asked("\\ZOK"), key=b"Y")
        self.check_status(o, "255")
        self.check_cwd(o, "D:\\KEEP")
        self.check_injected(o, 1)
        self.check_removed(o, "ZOK")


if __name__ == "__main__":
    unittest.main()
