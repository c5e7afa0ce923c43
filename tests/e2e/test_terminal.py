"""The built binary on a real pseudo-terminal that is its controlling
terminal: the clearing of the screen, the single key read without Enter and
its echo, and the terminal settings it must hand back however it ends."""

import ctypes
import fcntl
import os
import re
import select
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest

import common
from common import (DONE, ERROR, TITLE, USAGE, listing, make_paths, not_found, refusal, warning,
                    without)

# How long a child may take before the test gives up on it as hung; no
# assertion depends on how quickly anything happens.
PATIENCE = 60

# Written to the terminal by the test once the child is gone: everything the
# child wrote comes before it.
SENTINEL = b"\x00end-of-child-output\x00"

ANSI_CLEAR = b"\x1b[H\x1b[2J"

# What ends a run on the terminal where the key's echo would otherwise be
# the last thing there: the shell's prompt then starts a line of its own.
# Written to the terminal, never to standard output.
END = b"\r\n"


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

    def spawn_shell(self, cwd):
        """An interactive bash on this terminal, with job control and the
        prompt "$ ", once it shows that prompt."""
        bash = self.spawn([], cwd, command=["bash", "--norc", "--noprofile", "--noediting", "-i"],
                          env={"PS1": "$ ", "PS2": "", "HISTFILE": "/dev/null"})
        self.await_text(rb"\$ $", bash)
        return bash

    def spawn(self, args, cwd, term="xterm", stdin=None, stdout=None, command=None, env=None):
        """Starts the binary (or command, a whole argument list) in a session
        of its own with this terminal as its controlling terminal. stdin and
        stdout default to the terminal."""
        slave = self.slave

        def make_controlling():
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        env = dict(os.environ, TERM=term, **(env or {}))
        proc = subprocess.Popen(command or [common.TREEAX] + args, cwd=cwd, env=env,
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

    def await_text(self, pattern, proc):
        """Returns the match once what the terminal showed matches pattern."""
        deadline = time.monotonic() + PATIENCE
        while not re.search(pattern, self.received):
            if proc.poll() is not None or time.monotonic() > deadline:
                self.test.fail("never showed %r; terminal showed %r" % (pattern, self.received))
            self.pump(0.05)
        return re.search(pattern, self.received)

    def await_line_mode(self, proc):
        deadline = time.monotonic() + PATIENCE
        while not self.settings()[3] & termios.ICANON:
            if proc.poll() is not None or time.monotonic() > deadline:
                self.test.fail("terminal never back in line mode; showed %r" % self.received)
            self.pump(0.05)

    def await_pending(self, count):
        """Waits until count typed bytes wait in the terminal's input queue
        (the tool reads the terminal without line editing then)."""
        deadline = time.monotonic() + PATIENCE
        while count and time.monotonic() < deadline:
            queued = struct.unpack("i", fcntl.ioctl(self.slave, termios.FIONREAD, b"\0" * 4))[0]
            if queued >= count:
                return
            time.sleep(0.001)
        self.test.assertFalse(count, "typed bytes never reached the terminal's input queue")

    def left_for_the_next_reader(self):
        """What a program reading the terminal after the child gets: the rest
        of the line that is pending, up to a line end the test types."""
        os.write(self.master, b"\n")
        ready, _, _ = select.select([self.slave], [], [], PATIENCE)
        self.test.assertTrue(ready, "nothing to read on the terminal")
        return os.read(self.slave, 4096)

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
        # vt100's asks for padding, which is time on a serial line and never
        # bytes on a terminal of today: tput run where it can find no
        # terminal, and so no line speed, sends none.
        cls.CLEAR = {"no-such-terminal-here": ANSI_CLEAR, "dumb": b""}
        for term in ("xterm", "vt100"):
            try:
                p = subprocess.run(["tput", "-T", term, "-x", "clear"], stdout=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
            except FileNotFoundError:
                common.lacking("tput (Debian package ncurses-bin) is not installed")
            if p.returncode != 0 or not p.stdout:
                common.lacking("no terminfo entry for %s (Debian package ncurses-base)" % term)
            cls.CLEAR[term] = p.stdout


class ScreenTest(TerminalTestCase):
    def test_screen_is_cleared_before_any_text(self):
        paths = [
            ([], None, TITLE + USAGE),
            (["nope"], None, not_found("nope")),
            (["."], None, refusal("dot", ".")),
            # The run ends at the start of a line, on the terminal.
            (["zok"], b"n", warning("zok") + b"n\n"),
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
            # Keys of several bytes are one answer: their tails are read
            # with them and never reach what reads the terminal next.
            (b"\x1b[A", b"^[", False), (b"\x1bOA", b"^[", False), (b"\x1b[15~", b"^[", False),
            (b"\x1b[[A", b"^[", False), (b"\x1b[1;5C", b"^[", False), (b"\x1by", b"^[", False),
            ("é".encode(), "é".encode(), False), ("€".encode(), "€".encode(), False),
            ("😀".encode(), "😀".encode(), False),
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
                    self.assertEqual(shown, self.CLEAR["xterm"] + screen(warning("zok")) + echo + END)
                    self.assertEqual(rc, 255)
                    self.assertEqual(listing(top), before)
                self.assertEqual(tty.settings(), settings)
                self.assertEqual(tty.left_for_the_next_reader(), b"\n")


class SignalTest(TerminalTestCase):
    def test_killed_while_waiting_gives_the_terminal_back(self):
        # A broken pipe sent by someone else ends the run like the rest.
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGPIPE):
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


class OtherTerminalTest(TerminalTestCase):
    """The key read from a terminal that is not the process's controlling
    one (setsid -w treeax zok at a shell): with no job control over it, the
    terminal is the run's to set and to give back, and what was typed after
    the answer is dropped all the same."""

    def test_settings_come_back_and_the_rest_is_dropped(self):
        for keys, removes in ((b"yes", True), (b"no", False)):
            with self.subTest(keys=keys), common.TempDir() as top:
                populate(top)
                before = listing(top)
                tty = Terminal(self)
                settings = tty.settings()
                proc = tty.spawn([], top, command=["setsid", "-w", common.TREEAX, "zok"])
                tty.await_key_wait(proc)
                os.write(tty.master, keys)
                rc, shown = tty.finish(proc)
                self.assertEqual(tty.settings(), settings)
                self.assertEqual(tty.left_for_the_next_reader(), b"\n")
                # No controlling terminal: no screen to clear, no echo.
                self.assertEqual(shown, screen(warning("zok") + (DONE if removes else b"")))
                self.assertEqual(rc, 0 if removes else 255)
                self.assertEqual(listing(top), without(before, "zok") if removes else before)


class QuitReaderTest(TerminalTestCase):
    """Standard output into a pipe whose reader has quit (treeax zok | head
    -n 3): a text that cannot be written makes the run end 255, never a
    death by SIGPIPE, and what was typed after the answer is dropped."""

    def test_a_reader_that_quits_gives_255_and_leaves_nothing_typed(self):
        # (when the reader quits, the keys typed, whether the tree goes)
        cases = [("after the question", b"yes", True), ("after the question", b"no", False),
                 ("before the question", b"yes", False)]
        for when, keys, removes in cases:
            with self.subTest(reader_quits=when, keys=keys), common.TempDir() as top:
                populate(top)
                before = listing(top)
                tty = Terminal(self)
                settings = tty.settings()
                r, w = os.pipe()
                if when == "before the question":
                    os.close(r)
                proc = tty.spawn(["zok"], top, stdout=w)
                os.close(w)
                if when != "before the question":
                    written = b""
                    while not written.endswith(common.PROMPT):
                        more = os.read(r, 4096)
                        self.assertTrue(more, "the question never came")
                        written += more
                    os.close(r)
                    tty.await_key_wait(proc)
                    os.write(tty.master, keys)
                rc, _ = tty.finish(proc)
                self.assertEqual(rc, 255)
                self.assertEqual(tty.settings(), settings)
                self.assertEqual(tty.left_for_the_next_reader(), b"\n")
                self.assertEqual(listing(top), without(before, "zok") if removes else before)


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
                self.assertEqual(shown, self.CLEAR["xterm"] + key + END)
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
                self.assertEqual(shown, self.CLEAR["xterm"] + echo + END)
                self.assertEqual(tty.settings(), settings)
                self.assert_outcome(written, rc, top, before, removes)


class NameDisplayTest(TerminalTestCase):
    """A name that would act on the terminal (move the cursor, erase, write
    the clipboard), or that reads like the quoted form of another, is shown
    in the shell's $'...' form, in every message."""

    # (what, the name, how every message shows it)
    NAMES = [
        ("cursor moved back and line erased", b"precious\x1b[8D\x1b[Kjunk",
         b"$'precious\\x1b[8D\\x1b[Kjunk'"),
        ("clipboard written (OSC 52)", b"clip\x1b]52;c;cm0gLXJmIH4=\x07board",
         b"$'clip\\x1b]52;c;cm0gLXJmIH4=\\aboard'"),
        ("invalid UTF-8 and C1", b"bad\xff\xfe\xc2\x9b2J\xc3",
         b"$'bad\\xff\\xfe\\xc2\\x9b2J\\xc3'"),
        ("quote and backslash beside a screen erase", b"don't\\\x1b[2Jlook",
         b"$'don\\'t\\\\\\x1b[2Jlook'"),
        ("printable, but like the quoted form of junk", b"$'precious junk'",
         b"$'$\\'precious junk\\''"),
    ]

    def test_escape_sequences_and_invalid_utf8_are_shown_not_obeyed(self):
        for label, name, quoted in self.NAMES:
            # What the terminal shows must read back, through a shell, as
            # the very name.
            self.assertTrue(quoted.startswith(b"$'") and quoted.endswith(b"'"))
            self.assertFalse(re.search(rb"[\x00-\x1f\x7f-\x9f]", quoted))
            back = subprocess.run(["bash", "-c", b"printf %s " + quoted], stdout=subprocess.PIPE)
            self.assertEqual(back.stdout, name)
            inside = quoted[2:-1]
            # The lie: the warning would read "destroy junk".
            for args, key, text, removes in [
                ([name], b"y", warning(quoted) + b"y" + DONE, True),
                ([name + b"-gone"], None, not_found(b"$'" + inside + b"-gone'"), False),
                ([name + b"/f"], None, refusal("notdir", b"$'" + inside + b"/f'"), False),
                ([name * 500], None, refusal("long", b"$'" + inside * 500 + b"'"), False),
            ]:
                with self.subTest(name=label, args=args[0][:40]), common.TempDir() as top:
                    os.mkdir(os.path.join(common.b(top), name))
                    make_paths(top, {"junk/keep": b"not confirmed\n"})
                    with open(os.path.join(common.b(top), name, b"f"), "wb") as f:
                        f.write(b"inside\n")
                    before = listing(top)
                    tty = Terminal(self)
                    settings = tty.settings()
                    proc = tty.spawn(args, top)
                    if key is not None:
                        tty.await_key_wait(proc)
                        os.write(tty.master, key)
                    rc, screen_shown = tty.finish(proc)
                    self.assertEqual(screen_shown, self.CLEAR["xterm"] + screen(text))
                    self.assertEqual(tty.settings(), settings)
                    if removes:
                        self.assertEqual(rc, 0)
                        self.assertEqual(listing(top), without(before, os.fsdecode(name)))
                    else:
                        self.assertEqual(rc, 255)
                        self.assertEqual(listing(top), before)


class TypeAheadTest(TerminalTestCase):
    def test_key_typed_before_the_question_is_no_answer(self):
        with common.TempDir() as top:
            populate(top)
            before = listing(top)
            tty = Terminal(self)
            settings = tty.settings()
            os.write(tty.master, b"y")  # typed before the warning is shown
            proc = tty.spawn(["zok"], top)
            tty.await_key_wait(proc)
            os.write(tty.master, b"n")
            rc, shown_ = tty.finish(proc)
            self.assertEqual(rc, 255)
            self.assertEqual(listing(top), before)
            # The terminal's own echo of the early y, then the run.
            self.assertEqual(shown_, b"y" + self.CLEAR["xterm"] + screen(warning("zok")) + b"n" + END)
            self.assertEqual(tty.settings(), settings)
            self.assertEqual(tty.left_for_the_next_reader(), b"\n")


class Deletions:
    """Wakes up on the first entry removed from a directory (inotify), so a
    signal can be sent while a removal is under way."""

    IN_DELETE = 0x200

    def __init__(self, test, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        test.assertGreaterEqual(self.fd, 0, "inotify: %s" % os.strerror(ctypes.get_errno()))
        test.addCleanup(os.close, self.fd)
        test.assertGreaterEqual(libc.inotify_add_watch(self.fd, common.b(path), self.IN_DELETE), 0)
        self.test = test

    def await_first(self, tty, proc):
        deadline = time.monotonic() + PATIENCE
        while not select.select([self.fd], [], [], 0.01)[0]:
            tty.pump(0)
            if proc.poll() is not None or time.monotonic() > deadline:
                self.test.fail("nothing was removed; terminal showed %r" % tty.received)


def remaining(path):
    """How many entries path still holds; 0 once it is gone itself."""
    try:
        return len(os.listdir(path))
    except FileNotFoundError:
        return 0


def wide_tree(top, files):
    make_paths(top, {"sib/keep": b"sibling\n"})
    zok = os.path.join(top, "zok")
    os.mkdir(zok)
    for i in range(files):
        os.close(os.open(os.path.join(zok, "f%06d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
    return zok


class RemovalSignalTest(TerminalTestCase):
    def interrupted(self, sig, typed=b""):
        """Sends sig once the first entry of a wide tree is gone, typed
        having been typed after the y; should a fast machine have removed
        everything before the signal landed, once more with more. Returns
        (top, zok, files, status, terminal bytes, settings before, terminal)
        of the run the signal met under way."""
        for files in (20000, 200000):
            top = self.enterContext(common.TempDir())
            zok = wide_tree(top, files)
            tty = Terminal(self)
            settings = tty.settings()
            proc = tty.spawn(["zok"], top)
            tty.await_key_wait(proc)
            gone = Deletions(self, zok)
            os.write(tty.master, b"y")
            gone.await_first(tty, proc)
            os.write(tty.master, typed)
            # A pty hands the master's bytes on to the line discipline a
            # moment later; the signal must find them typed, not in flight.
            tty.await_pending(len(typed))
            proc.send_signal(sig)
            under_way = remaining(zok) > 0
            rc, shown_ = tty.finish(proc)
            if under_way and rc != 0:
                return top, zok, files, rc, shown_, settings, tty
        self.fail("the removal always ended before the signal")

    def test_interrupt_during_removal_stops_it_and_reports_the_signal(self):
        top, zok, files, rc, shown_, settings, tty = self.interrupted(signal.SIGINT)
        # Killed by the signal, as a shell sees it; no later entry
        # removed; the way back and the texts as after any failure.
        self.assertEqual(rc, -signal.SIGINT)
        left = remaining(zok)
        self.assertGreater(left, 0)
        self.assertLess(left, files)
        self.assertEqual(listing(os.path.join(top, "sib")), {"keep": listing(top)["sib/keep"]})
        self.assertEqual(shown_, self.CLEAR["xterm"] + screen(warning("zok") + b"y" + ERROR))
        self.assertEqual(tty.settings(), settings)

    def test_a_signal_that_kills_during_the_removal_drops_what_was_typed(self):
        # SIGUSR1 is not one the removal waits out: it ends the run at once,
        # by the caller's action. The rest of "yes" must go with it.
        _, _, _, rc, _, settings, tty = self.interrupted(signal.SIGUSR1, typed=b"es")
        self.assertEqual(rc, -signal.SIGUSR1)
        self.assertEqual(tty.settings(), settings)
        self.assertEqual(tty.left_for_the_next_reader(), b"\n")

    def test_hangup_ignored_by_the_caller_stays_ignored_across_a_stop(self):
        # As under nohup: bash, with job control, ignores SIGHUP for its
        # children; the tool is stopped at the prompt and brought back with
        # fg. A hangup at the prompt and one during the removal must both
        # stay ignored, so the removal completes.
        for files in (20000, 200000):
            with common.TempDir() as top:
                zok = wide_tree(top, files)
                tty = Terminal(self)
                bash = tty.spawn_shell(top)
                settings = tty.settings()
                os.write(tty.master, b"trap '' HUP; '%s' zok\n" % common.b(common.TREEAX))
                tty.await_key_wait(bash)
                pid = os.tcgetpgrp(tty.master)
                os.kill(pid, signal.SIGTSTP)
                tty.await_text(rb"Stopped", bash)
                tty.await_line_mode(bash)
                os.write(tty.master, b'fg; echo "status=$?"\n')
                tty.await_key_wait(bash)
                os.kill(pid, signal.SIGHUP)
                gone = Deletions(self, zok)
                os.write(tty.master, b"y")
                gone.await_first(tty, bash)
                os.kill(pid, signal.SIGHUP)
                during = remaining(zok) > 0
                status = tty.await_text(rb"status=(\d+)\r\n", bash).group(1)
                self.assertEqual(status, b"0")
                self.assertFalse(os.path.exists(zok))
                self.assertTrue(os.path.exists(os.path.join(top, "sib", "keep")))
                self.assertEqual(tty.settings(), settings)
                os.write(tty.master, b"exit\n")
                tty.finish(bash)
                if during:
                    return
        self.fail("the removal always ended before the hangup was sent")


class WordAnswerTest(TerminalTestCase):
    """Someone used to rm -i types a word and Enter. At an interactive shell,
    what follows the answer key must reach neither the screen nor the shell:
    were "es" of "yes" left over, the shell would run it (status 127)."""

    def test_rest_of_the_word_and_enter_never_reach_the_shell(self):
        # Each case: the keys typed at the prompt, as bursts a little apart
        # (a person typing), and the status the shell then reports.
        cases = [
            ("yes at once", [b"yes\r"], b"0"),
            ("yes typed", [b"y", b"e", b"s", b"\r"], b"0"),
            ("y and Enter", [b"y", b"\r"], b"0"),
            ("y alone", [b"y"], b"0"),
            ("no at once", [b"no\r"], b"255"),
            ("no typed", [b"n", b"o", b"\r"], b"255"),
        ]
        for label, bursts, status in cases:
            with self.subTest(keys=label), common.TempDir() as top:
                populate(top)
                before = listing(top)
                tty = Terminal(self)
                bash = tty.spawn_shell(top)
                settings = tty.settings()
                os.write(tty.master, b"'%s' zok\n" % common.b(common.TREEAX))
                tty.await_key_wait(bash)
                # Waiting for the key means the question was written; the
                # pump may not have taken all of it in yet.
                tty.await_text(re.escape(common.PROMPT) + rb"$", bash)
                start = len(tty.received)
                for i, keys in enumerate(bursts):
                    if i:
                        tty.pump(0.1)
                    os.write(tty.master, keys)
                tty.await_line_mode(bash)
                tty.await_text(rb"\$ $", bash)
                os.write(tty.master, b'echo "status=$?"\n')
                tty.await_text(rb"status=\d+\r\n\$ $", bash)
                run = tty.received[start:]
                shown_ = bursts[0][:1] + screen(DONE if status == b"0" else b"\n")
                self.assertEqual(run, shown_ + b'$ echo "status=$?"\r\nstatus=' + status + b"\r\n$ ")
                self.assertEqual(tty.settings(), settings)
                if status == b"0":
                    self.assertEqual(listing(top), without(before, "zok"))
                else:
                    self.assertEqual(listing(top), before)
                os.write(tty.master, b"exit\n")
                tty.finish(bash)


class ClosedStandardDescriptorTest(TerminalTestCase):
    def test_terminal_never_stands_in_for_a_closed_stdin_or_stdout(self):
        # Closed by the caller: the terminal, opened for the screen, must not
        # take the empty number and receive the texts or give the key. The
        # test answers y should the key be awaited all the same.
        cases = [
            (">&-", b""),
            ("<&-", screen(warning("zok"))),
        ]
        for redirect, text in cases:
            with self.subTest(redirect=redirect), common.TempDir() as top:
                populate(top)
                before = listing(top)
                tty = Terminal(self)
                settings = tty.settings()
                proc = tty.spawn([], top, command=["sh", "-c", 'exec "$0" zok ' + redirect, common.TREEAX])
                deadline = time.monotonic() + PATIENCE
                while proc.poll() is None and time.monotonic() < deadline:
                    if not self.is_line_mode(tty):
                        os.write(tty.master, b"y")
                        break
                    tty.pump(0.05)
                rc, shown_ = tty.finish(proc)
                self.assertEqual(rc, 255)
                self.assertEqual(listing(top), before)
                self.assertEqual(shown_, self.CLEAR["xterm"] + text)
                self.assertEqual(tty.settings(), settings)

    @staticmethod
    def is_line_mode(tty):
        return bool(tty.settings()[3] & termios.ICANON)


class WriteFailureTest(TerminalTestCase):
    def test_question_that_cannot_be_written_removes_nothing(self):
        # A piped y, and a terminal as input: the key is not even awaited.
        for label, keyboard in (("pipe", True), ("terminal", False)):
            with self.subTest(key=label), common.TempDir() as top, open("/dev/full", "wb") as full:
                populate(top)
                before = listing(top)
                tty = Terminal(self)
                settings = tty.settings()
                stdin = None
                if keyboard:
                    # Filled beforehand: the tool may be gone before it
                    # would have read anything.
                    stdin, w = os.pipe()
                    os.write(w, b"y")
                    os.close(w)
                    self.addCleanup(os.close, stdin)
                proc = tty.spawn(["zok"], top, stdout=full, stdin=stdin)
                rc, shown_ = tty.finish(proc)
                self.assertEqual(rc, 255)
                self.assertEqual(listing(top), before)
                self.assertEqual(shown_, self.CLEAR["xterm"])
                self.assertEqual(tty.settings(), settings)


if __name__ == "__main__":
    unittest.main()
