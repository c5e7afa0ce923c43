"""What treeax says, written out here as the user is meant to see it, and the
checks every DOS case shares.

Texts use "\\n"; on DOS every LF reaches standard output as CR LF, which
dos() applies. The names in them are the argument exactly as typed.
"""

import unittest

import dosbox

TITLE = (
    " \n\nTREEAX - remove a directory and everything beneath it\n"
    " Version 2.0 as of: 28 September 1990\n"
    " Questions and reports: the treeax developers, see the README\n"
    " Built on the treeax platform layer for DOS and UNIX\n"
)

USAGE = (
    " \n\n\nCorrect Usage:   treeax <DIRNAME>\n\n"
    " Example: treeax \\zok           Deletes all files and dirs under \\zok\n"
    " Example: treeax \\zok\\grelb     Deletes all files and dirs under \\zok\\grelb\n"
    " \n\n TREEAX  comes with no warranty; it destroys what you confirm.\n"
    " Version 2.0, built 28 September 1990\n\n"
)

NOT_FOUND = "\n Unable to Locate Directory: %s \n\n"
DOT = "\n Will not remove . or ..: %s \n\n"
ROOT = "\n Will not remove a root directory: %s \n\n"
WILD = "\n Wildcards are not allowed: %s \n\n"
SLASH = "\n Separate names with \\ : %s \n\n"
NOT_DIR = "\n Not a directory: %s \n\n"
OTHER_DRIVE = "\n Not on the current drive: %s \n\n"

# Refusals of the startup code, before the program itself runs: no screen
# clearing, no title.
NO_MEMORY = "\n Not enough memory for this program\n\n"
OLD_DOS = "\n This program needs MS-DOS 3.0 or later\n\n"

WARNING = "\n\nWarning: This will destroy %s and the files and directories under it !\n\n"
PROMPT = " Are you sure ? (Y/N) "
FAILED = "\n Error occurred in treeax\n\n"
DONE = "\n\n\n"


def dos(text):
    return text.replace("\n", "\r\n").encode("latin-1")


def asked(name):
    """Everything up to the point where the key is read."""
    return TITLE + WARNING % name + PROMPT


class DosCase(unittest.TestCase):
    """Checks on a dosbox.Outcome. Each compares the redirected run and the
    console run where both can tell."""

    maxDiff = None

    def run_case(self, case):
        return dosbox.execute(case)

    def run_cases(self, cases):
        """Outcomes of many cases, in their order, a few run side by side.
        Pass each through outcome() inside its subTest."""
        return dosbox.execute_all(cases)

    def outcome(self, o):
        if isinstance(o, Exception):
            raise o
        return o

    def check_talk(self, outcome, before_key, after_key="", key=None):
        """Standard output is before_key + after_key, byte for byte; the screen
        shows the same, cleared first, with the key echoed between the two
        when key is given, and nothing else."""
        self.assertEqual(outcome.captured.stdout, dos(before_key + after_key), "standard output")
        stream = dos(before_key) + (key[:1] if key is not None else b"") + dos(after_key)
        rows, cursor = dosbox.teletype(stream)
        got = outcome.console.screen
        for n, (want, have) in enumerate(zip(rows, got)):
            self.assertEqual(have, want, f"screen row {n}")
        self.assertEqual(outcome.console.cursor, cursor, "cursor after the run")

    def check_status(self, outcome, status):
        self.assertEqual(outcome.captured.status, status, "exit status, output redirected")
        self.assertEqual(outcome.console.status, status, "exit status, output on the console")

    def check_cwd(self, outcome, cwd, other=None):
        """cwd: the current drive's directory afterwards, as "D:\\ZOK"; the
        other drive, which treeax never changes to, stays at other or its
        root."""
        for run in (outcome.captured, outcome.console):
            self.assertEqual(run.cwd, cwd, "current directory afterwards")
            drive = cwd[0]
            self.assertEqual(run.cwds[drive], cwd)
            rest = "D" if drive == "C" else "C"
            self.assertEqual(run.cwds[rest], other or rest + ":\\", "the other drive's directory")

    def check_clean(self, outcome):
        clean, report = outcome.fsck
        self.assertTrue(clean, "fsck.fat -n:\n" + report)
        self.assertEqual(outcome.after_console, outcome.after, "both runs left the image alike")

    def check_untouched(self, outcome):
        self.assertEqual(outcome.after, outcome.before, "image changed")
        self.assertEqual(outcome.host_after, outcome.host_before, "C: changed")
        self.check_clean(outcome)

    def check_removed(self, outcome, tree):
        """tree ("ZOK/GRELB") and all beneath it are gone from the image,
        and nothing else on it, or on C:, has changed."""
        self.assertIn(tree, outcome.before, "the case must have the tree to remove")
        rest = {p: v for p, v in outcome.before.items() if not dosbox.under(p, tree)}
        self.assertEqual(outcome.after, rest)
        self.assertEqual(outcome.host_after, outcome.host_before, "C: changed")
        self.check_clean(outcome)

    def check_refused(self, outcome, text, name):
        """Refused before anything was asked: title and text, status 255, no
        change anywhere, and the directory where the run began."""
        self.check_talk(outcome, TITLE + text % name)
        self.check_status(outcome, "255")
        self.check_untouched(outcome)


# -- the images the cases start from ---------------------------------------------

d, f = dosbox.d, dosbox.f


def bystanders():
    """What lies around the tree on the image and must survive it: names that
    start like it or repeat it further down, and files with every attribute."""
    return [
        f("ROOT.TXT"),
        f("FILE.TXT", b"a file, not a directory\r\n"),
        d("KEEP"),
        f("KEEP/A.TXT", attrs="r"),
        f("KEEP/H.TXT", attrs="h"),
        f("KEEP/S.TXT", attrs="s"),
        d("KEEP/ZOK"),
        f("KEEP/ZOK/IN.TXT"),
        d("ZOKA"),
        f("ZOKA/IN.TXT"),
        d("ZOK.X"),
        f("ZOK.X/IN.TXT"),
    ]


def zok():
    """The tree the removals take: nested directories, files with each
    attribute and all of them, a file of many clusters, an empty directory,
    a read-only one, one with more entries than fit in one cluster of a
    floppy's directory, and a directory named like the tree itself."""
    many = [f(f"ZOK/GRELB/MANY/F{n:02}.TXT", attrs="rhs"[n % 3] if n % 4 == 0 else "") for n in range(40)]
    return [
        d("ZOK"),
        f("ZOK/A.TXT"),
        f("ZOK/RO.TXT", attrs="r"),
        f("ZOK/HID.TXT", attrs="h"),
        f("ZOK/SYS.TXT", attrs="s"),
        f("ZOK/ALL.TXT", attrs="rhs"),
        f("ZOK/BIG.BIN", bytes(range(256)) * 200),
        d("ZOK/EMPTY"),
        d("ZOK/RODIR", attrs="r"),
        f("ZOK/RODIR/X.TXT", attrs="r"),
        d("ZOK/GRELB"),
        f("ZOK/GRELB/G.TXT"),
        d("ZOK/GRELB/DEEP"),
        d("ZOK/GRELB/DEEP/DEEPER"),
        f("ZOK/GRELB/DEEP/DEEPER/BOTTOM.TXT", attrs="r"),
        d("ZOK/GRELB/MANY"),
        *many,
        d("ZOK/GRELB/ZOK"),
        f("ZOK/GRELB/ZOK/IN.TXT"),
    ]


def standard():
    return bystanders() + zok()


# On C:, for the cases that name the other drive.
def host_side():
    return [d("CKEEP"), f("CKEEP/IN.TXT"), d("ZOK"), f("ZOK/IN.TXT")]
