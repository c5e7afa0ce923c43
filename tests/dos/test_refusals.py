"""Names refused before anything is asked: status 255, nothing changed,
nothing asked; the key on standard input would confirm if it were read."""

import unittest

from dosbox import Case
from expect import DOT, NOT_DIR, OTHER_DRIVE, ROOT, SLASH, WILD, DosCase, host_side, standard


class Refusals(DosCase):
    def check_table(self, cases, text):
        outcomes = self.run_cases(
            [Case(args, image=standard(), host=host_side(), drive=drive, start=start) for args, drive, start in cases]
        )
        for (args, drive, start), o in zip(cases, outcomes):
            with self.subTest(args=args, drive=drive, start=start):
                o = self.outcome(o)
                self.check_refused(o, text, args)
                self.check_cwd(o, f"{drive}:{start}")

    def test_other_drive(self):
        self.check_table(
            [
                ("C:\\CKEEP", "D", "\\"),
                ("c:\\ckeep", "D", "\\KEEP"),
                ("C:CKEEP", "D", "\\"),
                ("C:ZOK", "D", "\\"),  # there is a ZOK on D: too
                ("D:\\ZOK", "C", "\\"),
                ("d:zok", "C", "\\"),
                ("D:\\ZOK\\GRELB", "C", "\\CKEEP"),
            ],
            OTHER_DRIVE,
        )

    def test_dot_and_dotdot(self):
        self.check_table(
            [
                (".", "D", "\\ZOK"),
                ("..", "D", "\\ZOK\\GRELB"),
                ("ZOK\\.", "D", "\\"),
                ("ZOK\\..", "D", "\\"),
                ("\\ZOK\\GRELB\\..", "D", "\\"),
                ("ZOK\\.\\", "D", "\\"),
                ("D:", "D", "\\ZOK"),
                ("D:.", "D", "\\ZOK"),
                ("D:..", "D", "\\ZOK\\GRELB"),
                ("C:", "D", "\\"),
            ],
            DOT,
        )

    def test_wildcards(self):
        self.check_table(
            [
                ("ZO*", "D", "\\"),
                ("Z?K", "D", "\\"),
                ("*.*", "D", "\\ZOK"),
                ("\\ZOK\\*", "D", "\\"),
                ("D:\\ZOK\\GREL?", "D", "\\"),
                ("?", "D", "\\"),
                ("ZOK/*", "D", "\\"),  # the wildcard is named first
            ],
            WILD,
        )

    def test_forward_slashes(self):
        self.check_table(
            [
                ("ZOK/GRELB", "D", "\\"),
                ("/ZOK", "D", "\\"),
                ("D:/ZOK", "D", "\\"),
                ("ZOK/", "D", "\\"),
                ("\\ZOK/GRELB", "D", "\\"),
            ],
            SLASH,
        )

    def test_root(self):
        self.check_table(
            [
                ("\\", "D", "\\"),
                ("D:\\", "D", "\\ZOK"),
                ("d:\\", "D", "\\"),
                ("\\\\\\", "D", "\\KEEP"),
                ("C:\\", "D", "\\"),  # the root of another drive: the root rule speaks first
                ("C:\\", "C", "\\CKEEP"),
            ],
            ROOT,
        )

    def test_not_a_directory(self):
        self.check_table(
            [
                ("FILE.TXT", "D", "\\"),
                ("\\ZOK\\A.TXT", "D", "\\KEEP"),
                ("D:\\ROOT.TXT", "D", "\\"),
                ("ZOK\\RO.TXT", "D", "\\"),
                ("..\\HID.TXT", "D", "\\ZOK\\GRELB"),
                ("\\ZOK\\SYS.TXT", "D", "\\"),
                ("\\CKEEP\\IN.TXT", "C", "\\"),
            ],
            NOT_DIR,
        )


if __name__ == "__main__":
    unittest.main()
