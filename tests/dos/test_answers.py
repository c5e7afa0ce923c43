"""Runs that ask and are answered with anything but Y: nothing is removed."""

import unittest

from dosbox import Case
from expect import DONE, DosCase, asked, host_side, standard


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

    def test_word_typed_at_the_prompt_leaves_nothing_for_command_com(self):
        # At the keyboard, someone used to typing a word and Enter: the first
        # key answers, and the rest (which COMMAND.COM would take for its
        # next command) is gone from the BIOS buffer when the run ends. "!"
        # is Enter.
        words = [("yes!", True), ("YES!", True), ("y!", True), ("Y", True), ("no!", False), ("nope", False)]
        outcomes = self.run_cases([Case("\\ZOK", image=standard(), host=host_side(), keyboard=True,
                                        inject="K " + word, start="\\KEEP") for word, _ in words])
        for (word, removes), o in zip(words, outcomes):
            with self.subTest(typed=word):
                o = self.outcome(o)
                self.check_talk(o, asked("\\ZOK"), DONE if removes else "", key=word.encode())
                self.check_status(o, "0" if removes else "255")
                if removes:
                    self.check_removed(o, "ZOK")
                else:
                    self.check_untouched(o)
                for run in (o.captured, o.console):
                    self.assertEqual(run.inject["KEYS"], "0", "keys left for COMMAND.COM")

    def test_only_the_first_key_counts(self):
        # The key is read once; what follows it must not matter.
        o = self.run_case(Case("ZOK\\GRELB", image=standard(), key=b"NY"))
        self.check_talk(o, asked("ZOK\\GRELB"), key=b"N")
        self.check_status(o, "255")
        self.check_untouched(o)
        self.check_cwd(o, "D:\\")


if __name__ == "__main__":
    unittest.main()
