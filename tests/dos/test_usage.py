"""Runs that end before anything is asked: the usage block, and names that
do not lead to anything."""

import unittest

from dosbox import Case
from expect import NOT_FOUND, TITLE, USAGE, DosCase, d, f, host_side, standard


class Usage(DosCase):
    def test_usage_unless_exactly_one_argument(self):
        # The key would confirm, were anything asked.
        cases = ["", "ZOK KEEP", "ZOK ZOK", "  ZOK   \\KEEP  ", "ZOK\tKEEP"]
        outcomes = self.run_cases([Case(args, image=standard(), host=host_side()) for args in cases])
        for args, o in zip(cases, outcomes):
            with self.subTest(args=args):
                o = self.outcome(o)
                self.check_talk(o, TITLE + USAGE)
                self.check_status(o, "255")
                self.check_untouched(o)
                self.check_cwd(o, "D:\\")

    def test_name_not_found(self):
        cases = [
            ("NOPE", "\\"),
            ("\\NOPE", "\\KEEP"),
            ("D:\\NOPE", "\\"),
            ("ZOK\\NOPE", "\\"),
            ("\\KEEP\\ZOK\\GRELB", "\\"),  # GRELB is in \ZOK, not here
            ("GRELB", "\\"),  # nor in the current directory
            ("NOPE\\ZOK", "\\"),
            ("..\\GRELB", "\\KEEP\\ZOK"),  # \KEEP\GRELB
        ]
        outcomes = self.run_cases([Case(a, image=standard(), host=host_side(), start=s) for a, s in cases])
        for (args, start), o in zip(cases, outcomes):
            with self.subTest(args=args, start=start):
                o = self.outcome(o)
                self.check_talk(o, TITLE + NOT_FOUND % args)
                self.check_status(o, "255")
                self.check_untouched(o)
                self.check_cwd(o, "D:" + start)

    def test_volume_label_is_not_an_entry(self):
        # DOSBox hands out the label of a mounted directory to any search of
        # its root under mask 0xFF; on FAT images it keeps it back.
        host = [d("KEEP"), f("KEEP/IN.TXT")]
        o = self.run_case(Case("\\LBLX", host=host, drive="C", label="LBLX", image=standard()))
        self.check_talk(o, TITLE + NOT_FOUND % "\\LBLX")
        self.check_status(o, "255")
        self.check_untouched(o)
        self.check_cwd(o, "C:\\")


if __name__ == "__main__":
    unittest.main()
