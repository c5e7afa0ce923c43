"""Runs that ask and are answered with anything but Y: nothing is removed."""

import unittest

from dosbox import Case
from expect import DosCase, asked, host_side, standard


class Answers(DosCase):
    def test_any_key_but_y_keeps_everything(self):
        keys = [
            b"N",
            b"n",
            b"Q",
            b" ",
            b"\r",  # Enter: its echo takes the cursor back to column 0
            b"\x03",  # Ctrl-C is an answer too, not the end of the program
            b"\x1b",
        ]
        outcomes = self.run_cases(
            [Case("\\ZOK", image=standard(), host=host_side(), key=key, start="\\KEEP") for key in keys]
        )
        for key, o in zip(keys, outcomes):
            with self.subTest(key=key):
                o = self.outcome(o)
                self.check_talk(o, asked("\\ZOK"), key=key)
                self.check_status(o, "255")
                self.check_untouched(o)
                self.check_cwd(o, "D:\\KEEP")

    def test_no_key_at_all(self):
        # Input that ends before the key: no answer, nothing echoed.
        o = self.run_case(Case("\\ZOK", image=standard(), key=b"", start="\\KEEP"))
        self.check_talk(o, asked("\\ZOK"))
        self.check_status(o, "255")
        self.check_untouched(o)
        self.check_cwd(o, "D:\\KEEP")

    def test_only_the_first_key_counts(self):
        # The key is read once; what follows it must not matter.
        o = self.run_case(Case("ZOK\\GRELB", image=standard(), key=b"NY"))
        self.check_talk(o, asked("ZOK\\GRELB"), key=b"N")
        self.check_status(o, "255")
        self.check_untouched(o)
        self.check_cwd(o, "D:\\")


if __name__ == "__main__":
    unittest.main()
