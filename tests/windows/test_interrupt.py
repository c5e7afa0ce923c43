"""Ctrl-C as wine delivers it, a SIGINT, with standard input and output as
pipes: at the question it is the answer no; during the removal the walk
stops between two entries, the error is reported and the run ends as the
system ends a program on Ctrl-C, never with 0 while the tree is there."""

import os
import signal
import subprocess
import time
import unittest

from wine import FAILED, PROMPT, TIMEOUT, asked, crlf, listing
from winecase import WineCase, under

# What the host sees of STATUS_CONTROL_C_EXIT (0xC000013A): its low byte.
CONTROL_C_EXIT = 0x3A


class Interrupt(WineCase):
    def start(self, top):
        return subprocess.Popen([self.wine.wine, self.exe, "zok"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, cwd=top, env=self.wine.env)

    def until(self, ready, what):
        end = time.monotonic() + TIMEOUT
        while not ready():
            if time.monotonic() > end:
                self.fail("never got there: " + what)
            time.sleep(0.01)

    def stopped(self, top, ready, what):
        """Answers y, sends SIGINT once ready() holds, while the removal
        goes on, and checks what the run says and how it ends."""
        run = self.start(top)
        try:
            run.stdin.write(b"y")
            run.stdin.close()
            self.until(lambda: ready() or run.poll() is not None, what)
            self.assertIsNone(run.poll(), "the removal ended before " + what)
            run.send_signal(signal.SIGINT)
            out = run.stdout.read()
            status = run.wait(TIMEOUT)
        finally:
            run.stdout.close()
            run.wait(TIMEOUT)
        self.assertEqual(out, crlf(asked("zok") + FAILED))
        self.assertEqual(status, CONTROL_C_EXIT)

    def test_at_the_question_it_is_no(self):
        top = self.tree()
        before = listing(top)
        run = self.start(top)
        out = b""
        try:
            while PROMPT.encode() not in out:
                chunk = os.read(run.stdout.fileno(), 4096)
                self.assertTrue(chunk, "the question never came")
                out += chunk
            run.send_signal(signal.SIGINT)
            out += run.stdout.read()
            status = run.wait(TIMEOUT)
        finally:
            run.stdin.close()
            run.stdout.close()
            run.wait(TIMEOUT)
        self.assertEqual(out, crlf(asked("zok")))
        self.assertEqual(status, 255)
        self.assertEqual(listing(top), before)

    def test_during_the_removal_it_stops_between_entries(self):
        top = self.tree([("keep/k.txt", "r")] + [(f"zok/d{d}/f{f}.txt", "r" if f % 3 else "f")
                                                 for d in range(40) for f in range(100)])
        before = listing(top)
        # A sign that the removal is under way: a first entry gone.
        self.stopped(top, lambda: len(os.listdir(top / "zok/d0")) < 100, "the removal")
        after = listing(top)
        self.assertIn("zok", after, "the tree is still there")
        # What is left is as it was: nothing half done, nothing outside.
        self.assertEqual(after, {p: v for p, v in before.items() if p in after})
        self.assertEqual({p for p in before if not under(p, "zok")}, {p for p in after if not under(p, "zok")})

    def test_deep_down_it_puts_back_what_it_moved_up(self):
        # A directory far below the target is moved up into it while it is
        # emptied; a stop in that while leaves every directory where it was.
        spec, path = [("keep/k.txt", "f")], "zok"
        for level in range(80):
            path += "/l%02d" % level
            spec += [(f"{path}/f{f}.txt", "r" if f % 3 else "f") for f in range(40)]
        top = self.tree(spec)
        before = listing(top)
        self.stopped(top, lambda: any(n.startswith("~") for n in os.listdir(top / "zok")), "a directory moved up")
        after = listing(top)
        self.assertIn("zok/l00", after, "the tree is still there")
        # Whatever is left is where it was: nothing under a name of treeax's.
        self.assertEqual(after, {p: v for p, v in before.items() if p in after})


if __name__ == "__main__":
    unittest.main()
