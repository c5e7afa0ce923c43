"""treeax.exe on a console: wine in a tmux pane, keys typed, the screen read
back as text. The pane is full of text before each run, for the clearing to
clear."""

import pathlib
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
        self.assertEqual(got.rows[:len(want)], want)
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

    def slowtty(self):
        """slowtty.c built for the host, once per class."""
        lib = self.wine.root / "slowtty.so"
        if not lib.exists():
            src = pathlib.Path(__file__).resolve().parent / "slowtty.c"
            subprocess.run([need("cc"), "-shared", "-fPIC", "-O2", "-o", str(lib), str(src), "-ldl"], check=True,
                           timeout=120)
        return lib

if __name__ == "__main__":
    unittest.main()
