"""The built binary on a real pseudo-terminal that is its controlling
terminal: the clearing of the screen, the single key read without Enter and
its echo, and the terminal settings it must hand back however it ends."""

import fcntl
import os
import select
import signal
import subprocess
import tempfile
import termios
import time
import unittest

import common
from common import DONE, TITLE, USAGE, listing, make_paths, not_found, refusal, warning, without

# How long a child may take before the test gives up on it as hung; no
# assertion depends on how quickly anything happens.
PATIENCE = 60

# Written to the terminal by the test once the child is gone: everything the
# child wrote comes before it.
SENTINEL = b"\x00end-of-child-output\x00"

ANSI_CLEAR = b"\x1b[H\x1b[2J"


def screen(text):
    """What text written to the terminal reads as on its master side, with
    the output processing a fresh pseudo-terminal has."""
    return text.replace(b"\n", b"\r\n")


def populate(top):
    make_paths(top, {"zok/f": b"in the target\n", "zok/sub/g": b"deep\n",
                     "zok/up": "..", "sib/keep": b"sibling\n"})


class Terminal:
    """A pseudo-terminal pair; the test keeps the slave open so that its
    settings can be read before, during and after a run."""

    def __init__(self, test):
        self.test = test
        self.master, self.slave = os.openpty()
        test.addCleanup(os.close, self.master)
        test.addCleanup(os.close, self.slave)
        attrs = termios.tcgetattr(self.slave)
        # screen() relies on the usual output processing.
        test.assertEqual(attrs[1] & (termios.OPOST | termios.ONLCR), termios.OPOST | termios.ONLCR)
        self.received = b""

    def settings(self):
        return termios.tcgetattr(self.slave)

    def spawn(self, args, cwd, term="xterm", stdin=None, stdout=None):
        """Starts the binary in a session of its own with this terminal as its
        controlling terminal. stdin and stdout default to the terminal."""
        slave = self.slave

        def make_controlling():
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        env = dict(os.environ, TERM=term)
        proc = subprocess.Popen([common.TREEAX] + args, cwd=cwd, env=env,
                                stdin=slave if stdin is None else stdin,
                                stdout=slave if stdout is None else stdout,
                                stderr=slave, start_new_session=True,
                                preexec_fn=make_controlling)
        self.test.addCleanup(self._reap, proc)
        return proc

    def _reap(self, proc):
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    def pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            self.received += os.read(self.master, 65536)

    def await_key_wait(self, proc):
        """Returns once the child has taken the terminal out of line mode to
        read its key."""
        deadline = time.monotonic() + PATIENCE
        while self.settings()[3] & termios.ICANON:
            if proc.poll() is not None:
                self.test.fail("ended (status %s) without waiting for a key; terminal showed %r"
                               % (proc.returncode, self.received))
            if time.monotonic() > deadline:
                self.test.fail("never left line mode to read one key")
            self.pump(0.05)

    def finish(self, proc):
        """Waits for the child and returns (exit status, everything it wrote
        to the terminal)."""
        deadline = time.monotonic() + PATIENCE
        while proc.poll() is None:
            if time.monotonic() > deadline:
                self.test.fail("still running, waiting for more input; terminal showed %r"
                               % self.received)
            self.pump(0.05)
        os.write(self.slave, SENTINEL)
        while SENTINEL not in self.received:
            self.pump(PATIENCE)
        return proc.returncode, self.received.split(SENTINEL)[0]


class TerminalTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The terminal's own clear capability: plain "tput clear" adds the
        # sequence that also wipes the scrollback, which is the clear
        # command's extra and not what clearing the screen asks of terminfo.
        try:
            p = subprocess.run(["tput", "-T", "xterm", "-x", "clear"], stdout=subprocess.PIPE)
        except FileNotFoundError:
            raise unittest.SkipTest("tput (Debian package ncurses-bin) is not installed")
        if p.returncode != 0 or not p.stdout:
            raise unittest.SkipTest("no terminfo entry for xterm (Debian package ncurses-base)")
        cls.CLEAR = {"xterm": p.stdout, "no-such-terminal-here": ANSI_CLEAR, "dumb": b""}


class ScreenTest(TerminalTestCase):
    def test_screen_is_cleared_before_any_text(self):
        paths = [
            ([], None, TITLE + USAGE),
            (["nope"], None, not_found("nope")),
            (["."], None, refusal("dot", ".")),
            (["zok"], b"n", warning("zok") + b"n"),
        ]
        for term, clear in self.CLEAR.items():
            for args, key, text in paths:
                with self.subTest(term=term, args=args), common.TempDir() as top:
                    populate(top)
                    before = listing(top)
                    tty = Terminal(self)
                    settings = tty.settings()
                    proc = tty.spawn(args, top, term=term)
                    if key is not None:
                        tty.await_key_wait(proc)
                        os.write(tty.master, key)
                    rc, shown = tty.finish(proc)
                    self.assertEqual(shown, clear + screen(text))
                    self.assertEqual(rc, 255)
                    self.assertEqual(tty.settings(), settings)
                    self.assertEqual(listing(top), before)


class KeyTest(TerminalTestCase):
    def test_one_key_without_enter_is_the_answer(self):
        # Keys that would otherwise raise signals, end a line or stop the
        # process are plain answers here, shown as ^X.
        cases = [
            (b"y", b"y", True), (b"Y", b"Y", True), (b"n", b"n", False),
            (b"\x03", b"^C", False), (b"\x1c", b"^\\", False), (b"\x1a", b"^Z", False),
            (b"\x1b", b"^[", False), (b"\r", b"^M", False), (b"\x04", b"^D", False),
            (b"\x7f", b"^?", False), (b"\x11", b"^Q", False), (b"\x13", b"^S", False),
        ]
        for key, echo, removes in cases:
            with self.subTest(key=key), common.TempDir() as top:
                populate(top)
                before = listing(top)
                tty = Terminal(self)
                settings = tty.settings()
                proc = tty.spawn(["zok"], top)
                tty.await_key_wait(proc)
                os.write(tty.master, key)
                rc, shown = tty.finish(proc)
                if removes:
                    self.assertEqual(shown, self.CLEAR["xterm"] + screen(warning("zok")) + echo + screen(DONE))
                    self.assertEqual(rc, 0)
                    self.assertEqual(listing(top), without(before, "zok"))
                else:
                    self.assertEqual(shown, self.CLEAR["xterm"] + screen(warning("zok")) + echo)
                    self.assertEqual(rc, 255)
                    self.assertEqual(listing(top), before)
                self.assertEqual(tty.settings(), settings)


class SignalTest(TerminalTestCase):
    def test_killed_while_waiting_gives_the_terminal_back(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name), common.TempDir() as top:
                populate(top)
                before = listing(top)
                tty = Terminal(self)
                settings = tty.settings()
                proc = tty.spawn(["zok"], top)
                tty.await_key_wait(proc)
                proc.send_signal(sig)
                rc, shown = tty.finish(proc)
                self.assertEqual(rc, -sig)
                self.assertEqual(tty.settings(), settings)
                self.assertEqual(shown, self.CLEAR["xterm"] + screen(warning("zok")))
                self.assertEqual(listing(top), before)


class RedirectionTest(TerminalTestCase):
    def assert_outcome(self, written, rc, top, before, removes):
        """What stdout, the status and the tree must be after a y or an n."""
        if removes:
            self.assertEqual(written, warning("zok") + DONE)
            self.assertEqual(rc, 0)
            self.assertEqual(listing(top), without(before, "zok"))
        else:
            self.assertEqual(written, warning("zok"))
            self.assertEqual(rc, 255)
            self.assertEqual(listing(top), before)

    def test_stdout_to_file_keeps_screen_control_on_the_terminal(self):
        for key, removes in ((b"y", True), (b"n", False)):
            with self.subTest(key=key), common.TempDir() as top:
                populate(top)
                before = listing(top)
                tty = Terminal(self)
                settings = tty.settings()
                with tempfile.TemporaryFile() as out:
                    proc = tty.spawn(["zok"], top, stdout=out)
                    tty.await_key_wait(proc)
                    os.write(tty.master, key)
                    rc, shown = tty.finish(proc)
                    out.seek(0)
                    written = out.read()
                self.assertEqual(shown, self.CLEAR["xterm"] + key)
                self.assertEqual(tty.settings(), settings)
                self.assert_outcome(written, rc, top, before, removes)

    def test_key_from_a_pipe_is_echoed_on_the_terminal(self):
        for key, echo, removes in ((b"y", b"y", True), (b"n", b"n", False), (b"\x03", b"^C", False)):
            with self.subTest(key=key), common.TempDir() as top:
                populate(top)
                before = listing(top)
                tty = Terminal(self)
                settings = tty.settings()
                proc = tty.spawn(["zok"], top, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                proc.stdin.write(key)
                proc.stdin.close()
                written = proc.stdout.read()
                proc.stdout.close()
                rc, shown = tty.finish(proc)
                self.assertEqual(shown, self.CLEAR["xterm"] + echo)
                self.assertEqual(tty.settings(), settings)
                self.assert_outcome(written, rc, top, before, removes)


if __name__ == "__main__":
    unittest.main()
