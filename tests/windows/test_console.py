"""treeax.exe on a console: wine in a tmux pane, keys typed, the screen read
back as text. The pane is full of text before each run, for the clearing to
clear. One case runs wine on a bare pseudo-terminal that no session has."""

import os
import pathlib
import select
import subprocess
import unittest

from wine import DONE, PROMPT, TITLE, asked, crlf, listing, need
from winecase import WineCase


def screen(text):
    """The rows a console shows for text written from its top left corner."""
    return [row.rstrip() for row in text.split("\n")]


class Console(WineCase):
    def check_screen(self, got, text):
        want = screen(text)
        self.assertEqual(got.rows[:len(want)], want, "status %d" % got.status)
        self.assertEqual([r for r in got.rows[len(want):] if r], [], "nothing below the text")

    def test_keys(self):
        # (tmux key, what the echo shows, whether the tree goes). Esc is not
        # among them: wine's console on a terminal holds a lone ESC back as
        # the start of a sequence that never comes (test_talk gives it).
        cases = [("y", "y", True), ("Y", "Y", True), ("n", "n", False), ("Enter", "^M", False),
                 ("C-c", "^C", False)]
        for key, shown, removes in cases:
            with self.subTest(key=key):
                top = self.tree()
                before = listing(top)
                got = self.wine.console(self.exe, ["zok"], [key], cwd=top)
                self.check_screen(got, asked("zok") + shown + (DONE if removes else ""))
                self.assertEqual(got.status, 0 if removes else 255)
                if removes:
                    self.check_removed(before, listing(top), "zok")
                else:
                    self.assertEqual(listing(top), before)

    def test_names_show_as_they_are(self):
        name = "z\u00f6k \u20ac"  # wine draws a character beyond 16 bits as two cells
        top = self.tree([(name + "/in.txt", "f")])
        got = self.wine.console(self.exe, [name], ["y"], cwd=top)
        self.check_screen(got, asked(name) + "y" + DONE)
        self.assertEqual(got.status, 0)
        self.assertFalse((top / name).exists())

    def test_redirected_output_leaves_the_screen_to_the_key(self):
        # The clearing and the echo go to the console; everything else to
        # the file, byte for byte.
        top = self.tree()
        out = top.parent / "out.txt"
        self.addCleanup(out.unlink, True)
        got = self.wine.console(self.exe, ["zok"], ["y"], cwd=top, redirect=out)
        self.check_screen(got, "y")
        self.assertEqual(out.read_bytes(), crlf(asked("zok") + DONE))
        self.assertEqual(got.status, 0)

    def test_usage_clears_the_screen_too(self):
        got = self.wine.console(self.exe, [], [])
        self.assertEqual(got.rows[:2], ["", ""])
        self.assertIn(TITLE.split("\n")[2], got.rows)
        self.assertNotIn(PROMPT.strip(), "\n".join(got.rows))
        self.assertEqual(got.status, 255)
        self.assertEqual([r for r in got.rows if r.strip().isdigit()], [], "the text before the run is gone")

    def test_a_key_typed_before_the_question_is_no_answer(self):
        # y is in the terminal before wine starts, n is typed once the
        # question shows: n answers. Wine's console takes what was typed only
        # when its reader of the terminal gets to it, which on a busy machine
        # can be long after the question: held back here for longer than any
        # wait for quiet input would last.
        cases = [("as wine runs", None), ("wine's reader held back", {"HOLD_TTY_MS": "2000"})]
        for how, hold in cases:
            with self.subTest(how):
                env = None if hold is None else dict(hold, LD_PRELOAD=str(self.slowtty()))
                top = self.tree()
                before = listing(top)
                got = self.wine.console(self.exe, ["zok"], ["n"], cwd=top, early=["y"], env=env)
                self.assertIn(PROMPT + "n", got.rows)
                self.assertEqual(got.status, 255)
                self.assertEqual(listing(top), before)

    def test_a_terminal_of_no_session_is_left_so(self):
        # Opening a terminal that no session has makes it the controlling
        # terminal of a session leader that has none, as wine's server is:
        # the terminal's Ctrl-C, Ctrl-Z and Ctrl-\ would then stop or end
        # the server and every program under it. Asked on such a terminal,
        # the question still leaves it without a session.
        top = self.tree()
        before = listing(top)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        dev = os.fstat(slave).st_rdev
        tty_nr = os.minor(dev) & 0xFF | os.major(dev) << 8 | (os.minor(dev) & ~0xFF) << 12  # as /proc writes it
        run = subprocess.Popen([self.wine.wine, self.exe, "zok"], stdin=slave, stdout=slave, stderr=slave, cwd=top,
                               env=self.wine.env)
        os.close(slave)
        shown = b""
        while b"(Y/N)" not in shown:  # the console's own codes come between the words
            ready, _, _ = select.select([master], [], [], 120)
            self.assertTrue(ready, "the question never came: %r" % shown)
            shown += os.read(master, 4096)
        self.assertEqual(controlled_by(tty_nr), [])
        # Without a flush of the terminal, keys that come while the question
        # appears are dropped, for a moment that has no sign: n until it is
        # taken.
        for _ in range(600):
            os.write(master, b"n")
            try:
                status = run.wait(0.2)
                break
            except subprocess.TimeoutExpired:
                continue
        else:
            run.kill()
            self.fail("no n was taken")
        self.assertEqual(status, 255)
        self.assertEqual(listing(top), before)

    def slowtty(self):
        """slowtty.c built for the host, once per class."""
        lib = self.wine.root / "slowtty.so"
        if not lib.exists():
            src = pathlib.Path(__file__).resolve().parent / "slowtty.c"
            subprocess.run([need("cc"), "-shared", "-fPIC", "-O2", "-o", str(lib), str(src), "-ldl"], check=True,
                           timeout=120)
        return lib


def controlled_by(tty_nr):
    """The processes whose controlling terminal is the device tty_nr."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = pathlib.Path("/proc", pid, "stat").read_text()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[4]) == tty_nr:
            found.append(stat)
    return found


if __name__ == "__main__":
    unittest.main()
