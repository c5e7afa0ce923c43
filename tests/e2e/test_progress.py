"""The progress line of a long removal, seen on a real pseudo-terminal
through a terminal emulator (pyte): it appears, it is updated, it never
wraps, it goes without a trace, and it never reaches standard output. It
never holds up the run (Ctrl-S, a terminal nobody reads), it is drawn only
in the foreground, and typing or a narrowed terminal leave nothing of it.

A removal is made slow from outside, by running the release binary under
strace with a delay injected into every deleting system call."""

import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import fcntl
import termios
import unittest

try:
    import pyte
except ImportError:
    # An interpreter of its own (pyenv, a venv) does not see Debian's.
    sys.path.append("/usr/lib/python3/dist-packages")
    import pyte

import common
from common import DONE, listing, make_tree, warning
from test_terminal import Terminal, screen

# Each deletion is held up this long, so that a tree of FILES entries takes
# a few seconds: well past the second after which the line appears.
DELAY_US = 40000
FILES = 60
# One render of the line on a wide terminal.
LINE = re.compile(r" (\d{1,3}(?:,\d{3})*) removed \u00b7 (\d{1,3}(?:,\d{3})*)/s \u00b7 (\d+):(\d\d)$")


def tree(top):
    # A slow run is held to one CPU (see start), where every deletion is
    # made in turn, so the removal stays as slow as planned; nearly all of
    # the files share one directory.
    make_tree(top, {"zok": dict({"f%d" % i: b"x" for i in range(FILES - 2)},
                                sub={"g%d" % i: b"" for i in range(2)})})


class SizedTerminal(Terminal):
    """A pseudo-terminal of a given size whose child may be slowed down."""

    def __init__(self, test, cols=80, rows=24):
        super().__init__(test)
        self.cols, self.rows = cols, rows
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def run(self, cwd, slow, term="xterm", stdout=None, env=None):
        """Runs treeax zok, answers y and returns (status, terminal bytes,
        seconds from the answer to the end)."""
        proc = self.start(cwd, slow, term, stdout, env)
        start = time.monotonic()
        rc, shown = self.finish(proc)
        return rc, shown, time.monotonic() - start

    def start(self, cwd, slow, term="xterm", stdout=None, env=None, delay_us=DELAY_US):
        """Starts treeax zok and answers y; returns the process."""
        slave = self.slave
        argv = [common.TREEAX, "zok"]
        e = dict(os.environ, TERM=term, LANG="C.UTF-8")
        e.pop("LC_ALL", None)
        e.pop("LC_CTYPE", None)
        e.update(env or {})
        if slow:
            inject = "unlink,unlinkat,rmdir:delay_exit=%d" % delay_us
            # On several CPUs the deletions, even of one directory, overlap
            # and the delays with them: one CPU keeps them in turn.
            cpu = str(min(os.sched_getaffinity(0)))
            argv = ["taskset", "-c", cpu, "strace", "-f", "-qq", "-o", "/dev/null",
                    "-e", "trace=unlink,unlinkat,rmdir", "-e", "inject=" + inject] + argv
            # LeakSanitizer cannot work under a tracer.
            e["ASAN_OPTIONS"] = e.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        proc = subprocess.Popen(argv, cwd=cwd, env=e, stdin=slave,
                                stdout=slave if stdout is None else stdout, stderr=slave,
                                start_new_session=True,
                                preexec_fn=lambda: fcntl.ioctl(slave, termios.TIOCSCTTY, 0))
        self.test.addCleanup(self._reap, proc)
        self.await_key_wait(proc)
        os.write(self.master, b"y")
        return proc


class Emulator:
    """What an xterm shows after a stream of bytes."""

    def __init__(self, cols, rows):
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)

    def feed(self, data):
        self.stream.feed(data)
        return list(self.screen.display), (self.screen.cursor.x, self.screen.cursor.y)


def cap_of(term, name):
    p = subprocess.run(["tput", "-T", term, name], stdout=subprocess.PIPE, check=True)
    return p.stdout


class ProgressTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("strace", "tput"):
            if not shutil.which(tool):
                common.lacking("%s is not installed (see tests/install-deps.sh)" % tool)

    def removal(self, tty, slow, **kw):
        """A removal of a fresh tree; checks the outcome every run must have
        and returns (terminal bytes, seconds)."""
        with common.TempDir() as top:
            tree(top)
            before = listing(top)
            rc, shown, secs = tty.run(top, slow, **kw)
            self.assertEqual(rc, 0, shown)
            self.assertEqual(listing(top), common.without(before, "zok"))
        return shown, secs

    def split(self, slow, quick, tail):
        """slow must be quick with the progress drawing inserted right before
        the tool's final text tail; returns that drawing."""
        self.assertTrue(quick.endswith(tail), quick)
        head = quick[:len(quick) - len(tail)]
        self.assertTrue(slow.startswith(head), slow)
        self.assertTrue(slow.endswith(tail), slow)
        return slow[len(head):len(slow) - len(tail)], head

    def frames(self, emu, drawing, ed):
        """Feeds the drawing to emu one render at a time (each starts with the
        terminal's clear-to-end-of-screen, and so does the erasure); returns
        the screens after each, the erasure's last."""
        pieces = drawing.split(ed)
        self.assertEqual(pieces[0], b"", drawing)
        return [emu.feed(ed + piece) for piece in pieces[1:]]


class LineTest(ProgressTestCase):
    def test_long_removal_shows_an_updated_line_and_leaves_the_screen_as_it_was(self):
        # Wide; 20 columns, where the title and the prompt wrap; and a
        # screen so short that the echoed key is on its last row, so that
        # making room for the line scrolls.
        ed = cap_of("xterm", "ed")
        for cols, rows in ((80, 24), (20, 24), (80, 10)):
            with self.subTest(cols=cols, rows=rows):
                quick, _ = self.removal(SizedTerminal(self, cols, rows), slow=False)
                self.assertNotIn(b"removed", quick)
                slow, secs = self.removal(SizedTerminal(self, cols, rows), slow=True)
                drawing, head = self.split(slow, quick, screen(DONE))

                emu = Emulator(cols, rows)
                before, cursor = emu.feed(head)
                *renders, (after, end) = self.frames(emu, drawing, ed)
                # Between frames, and after the erasure, the cursor rests on
                # the row and column after the echo.
                self.assertGreaterEqual(len(renders), 2, drawing)
                self.assertEqual(end, cursor if cursor[1] < rows - 1 else (cursor[0], cursor[1] - 1))
                scrolled = before[1:] + [" " * cols] if cursor[1] == rows - 1 else before
                self.assertEqual(after, scrolled)
                row = end[1] + 1
                counts = []
                for shown, at in renders:
                    text = shown[row].rstrip()
                    self.assertEqual(at, end, "wrapped: %r" % shown)
                    self.assertLess(len(text), cols)
                    self.assertEqual(shown[:row] + shown[row + 1:], after[:row] + after[row + 1:])
                    if cols == 80:
                        m = LINE.match(text)
                        self.assertTrue(m, text)
                        self.assertGreaterEqual(int(m.group(3)) * 60 + int(m.group(4)), 1)
                        counts.append(int(m.group(1).replace(",", "")))
                    else:
                        # Cut short, never folded onto a second row.
                        m = re.match(r" (\d{1,3}(?:,\d{3})*) removed( \u00b7 |$)", text)
                        self.assertTrue(m, text)
                        self.assertEqual(len(shown[row].rstrip(" ")) >= cols - 2, True, text)
                        counts.append(int(m.group(1).replace(",", "")))
                self.assertEqual(counts, sorted(counts))
                self.assertLess(counts[0], counts[-1])
                self.assertLessEqual(counts[-1], FILES + 2)
                self.assertLessEqual(len(renders), 10 * secs + 1)
                # What the terminal finally shows is what it shows without the line.
                self.assertEqual(emu.feed(screen(DONE)), Emulator(cols, rows).feed(quick))

    def test_nothing_of_it_reaches_standard_output(self):
        ed = cap_of("xterm", "ed")
        with tempfile.TemporaryFile() as out:
            tty = SizedTerminal(self)
            quick, _ = self.removal(tty, slow=False, stdout=out)
            slow, _ = self.removal(SizedTerminal(self), slow=True, stdout=out)
            out.seek(0)
            self.assertEqual(out.read(), 2 * (warning("zok") + DONE))
        # The terminal's last bytes are the line feed that ends the run there.
        drawing, head = self.split(slow, quick, b"\r\n")
        emu = Emulator(80, 24)
        before = emu.feed(head)
        shots = self.frames(emu, drawing, ed)
        self.assertTrue(any(LINE.match(shown[1].rstrip()) for shown, _ in shots), drawing)
        self.assertEqual(shots[-1], before)


class InterruptTest(ProgressTestCase):
    def test_an_interrupted_removal_takes_its_line_with_it(self):
        quick, _ = self.removal(SizedTerminal(self), slow=False)
        head = quick[:len(quick) - len(screen(DONE))]
        with common.TempDir() as top:
            tree(top)
            tty = SizedTerminal(self)
            tracer = tty.start(top, slow=True)
            tty.await_text(rb"removed", tracer)
            # The tool itself is interrupted, not its tracer, which then
            # ends by the same signal.
            with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
                tool = int(f.read().split()[0])
            os.kill(tool, signal.SIGINT)
            rc, shown = tty.finish(tracer)
            self.assertEqual(rc, -signal.SIGINT, shown)
            self.assertTrue(os.path.isdir(os.path.join(top, "zok")))
        final = Emulator(80, 24).feed(shown)
        self.assertEqual(final, Emulator(80, 24).feed(head + screen(b"\n Error occurred in treeax\n\n")))


class NoLineTest(ProgressTestCase):
    def test_terminals_that_cannot_erase_a_line_show_nothing(self):
        # One that says it is dumb, one with no description, and one whose
        # description has every capability the line uses but clearing a row.
        terminfo = tempfile.mkdtemp(prefix="treeax-terminfo-")
        self.addCleanup(shutil.rmtree, terminfo)
        src = os.path.join(terminfo, "noel.src")
        with open(src, "w") as f:
            f.write("treeax-noel|a terminal that cannot clear to the end of a line or the screen,\n"
                    "\tcols#80, lines#24, cr=\\r, sc=\\E7, rc=\\E8, cud=\\E[%p1%dB, cuu1=\\E[A,\n")
        subprocess.run(["tic", "-o", terminfo, src], check=True)
        for term in ("dumb", "no-such-terminal-here", "treeax-noel"):
            with self.subTest(term=term):
                env = {"TERMINFO": terminfo}
                quick, _ = self.removal(SizedTerminal(self), slow=False, term=term, env=env)
                slow, secs = self.removal(SizedTerminal(self), slow=True, term=term, env=env)
                self.assertGreater(secs, 1.5)
                self.assertEqual(slow, quick)


def tool_of(tracer):
    """The tool that runs under the tracer."""
    with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
        return int(f.read().split()[0])


def gone_from(top):
    """Waits until the removal has taken the whole target."""
    deadline = time.monotonic() + 60
    while os.path.lexists(os.path.join(top, "zok")):
        if time.monotonic() > deadline:
            raise AssertionError("the target is still there")
        time.sleep(0.05)


def fill(slave):
    """Fills the terminal's output until it takes no more, as when nobody
    reads the terminal."""
    fd = os.open(os.ttyname(slave), os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        while True:
            os.write(fd, b"." * 4096)
    except BlockingIOError:
        pass
    finally:
        os.close(fd)


class StuckTerminalTest(ProgressTestCase):
    """A terminal that takes nothing while the line is up never holds up
    the run or a signal that ends it."""

    def test_the_run_ends_though_the_terminal_takes_nothing(self):
        # (what stops the terminal, whether SIGTERM comes while it takes nothing)
        cases = (("ctrl-s", False), ("ctrl-s", True), ("unread", False))
        for stuck, term in cases:
            with self.subTest(stuck=stuck, sigterm=term), common.TempDir() as top, \
                    tempfile.TemporaryFile() as out:
                tree(top)
                tty = SizedTerminal(self)
                tracer = tty.start(top, slow=True, stdout=out)
                tty.await_text(rb"removed", tracer)
                if stuck == "ctrl-s":
                    os.write(tty.master, b"\x13")
                else:
                    fill(tty.slave)
                if term:
                    os.kill(tool_of(tracer), signal.SIGTERM)
                try:
                    rc = tracer.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    self.fail("the run waits for a terminal that takes nothing")
                finally:
                    os.write(tty.master, b"\x11")
                out.seek(0)
                if term:
                    self.assertEqual(rc, -signal.SIGTERM)
                    self.assertEqual(out.read(), warning("zok") + common.ERROR)
                else:
                    self.assertEqual(rc, 0)
                    self.assertEqual(out.read(), warning("zok") + DONE)
                    self.assertFalse(os.path.lexists(os.path.join(top, "zok")))

    def test_after_ctrl_q_the_screen_is_as_without_the_line(self):
        # The tool's own text waits for the terminal, and the erasure goes
        # before it.
        quick, _ = self.removal(SizedTerminal(self), slow=False)
        with common.TempDir() as top:
            tree(top)
            tty = SizedTerminal(self)
            tracer = tty.start(top, slow=True)
            tty.await_text(rb"removed", tracer)
            os.write(tty.master, b"\x13")
            gone_from(top)
            time.sleep(0.5)
            self.assertIsNone(tracer.poll())
            os.write(tty.master, b"\x11")
            rc, shown = tty.finish(tracer)
            self.assertEqual(rc, 0)
        self.assertEqual(Emulator(80, 24).feed(shown), Emulator(80, 24).feed(quick))


class ScreenTest(ProgressTestCase):
    """Nothing of the line stays, whatever moved the cursor or the rows
    between two frames."""

    def test_typing_or_a_reflowing_narrower_terminal_leave_nothing(self):
        quick, _ = self.removal(SizedTerminal(self), slow=False)
        head = quick[:len(quick) - len(screen(DONE))]
        # What the user types during the removal is neither echoed nor kept
        # (the terminal is held without echo until the run ends), and the
        # line's frames around it leave nothing; the reflow moves the end of
        # the line's row onto the row below it, as terminals that reflow do
        # when narrowed.
        for case in ("typed line", "typed word", "reflow"):
            with self.subTest(case=case), common.TempDir() as top:
                tree(top)
                tty = SizedTerminal(self)
                tracer = tty.start(top, slow=True)
                tty.await_text(rb"removed", tracer)
                emu = Emulator(80, 24)
                typed = b""
                if case == "reflow":
                    tty.pump(0.3)
                    emu.feed(tty.received)
                    mark = len(tty.received)
                    rows = [i for i, r in enumerate(emu.screen.display) if "removed" in r]
                    self.assertEqual(len(rows), 1, emu.screen.display)
                    row = rows[0]
                    line = emu.screen.display[row].rstrip()
                    fcntl.ioctl(tty.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 20, 0, 0))
                    emu.screen.resize(24, 80)  # the emulator keeps its width; the rows are moved by hand
                    buf = emu.screen.buffer
                    tail = line[20:]
                    for x in range(20, 80):
                        buf[row][x] = emu.screen.default_char
                    for x, ch in enumerate(tail):
                        buf[row + 1][x] = buf[row + 1][x]._replace(data=ch)
                else:
                    typed = b"abc\r" if case == "typed line" else b"abc"
                    os.write(tty.master, typed)
                    mark = 0
                tty.await_text(rb"removed", tracer)  # a frame after it
                rc, shown = tty.finish(tracer)
                self.assertEqual(rc, 0, shown)
                final = emu.feed(shown[mark:])
                self.assertEqual(final, Emulator(80, 24).feed(head + screen(DONE)))
                self.assertFalse(any("removed" in r for r in final[0]), final)


# A shell's job control, as small as it goes: runs its arguments as a job
# in the foreground of its terminal, and on a stop takes the terminal back,
# says so on the terminal as a shell does, and waits for "bg" or "fg" on
# descriptor CMD. Tells the test on descriptor TELL; ends with the job's status.
JOBS = r"""
import os, signal, sys
cmd, tell = int(sys.argv[1]), int(sys.argv[2])
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.execvp(sys.argv[3], sys.argv[3:])
os.setpgid(pid, pid)
os.tcsetpgrp(0, pid)
os.write(tell, b"%d\n" % pid)
orders = os.fdopen(cmd)
while True:
    _, status = os.waitpid(pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        sys.exit(os.waitstatus_to_exitcode(status) & 255)
    os.tcsetpgrp(0, os.getpgrp())
    os.write(1, b"\n[1]+  Stopped                 treeax zok\n")
    os.write(tell, b"stopped\n")
    while True:
        order = orders.readline().strip()
        if order == "bg":
            os.write(1, b"[1]+ treeax zok &\n")
            os.killpg(pid, signal.SIGCONT)
        else:
            os.write(1, b"treeax zok\n")
            os.tcsetpgrp(0, pid)
            os.killpg(pid, signal.SIGCONT)
        os.write(tell, b"continued\n")
        if order == "fg":
            break
"""
STOPPED = b"\n[1]+  Stopped                 treeax zok\n"
BG = b"[1]+ treeax zok &\n"
FG = b"treeax zok\n"


class JobTest(ProgressTestCase):
    def test_ctrl_z_takes_the_line_and_a_background_run_draws_nothing(self):
        quick, _ = self.removal(SizedTerminal(self), slow=False)
        head = quick[:len(quick) - len(screen(DONE))]
        with common.TempDir() as top:
            # Long enough to be stopped, sent to the background and back
            # before it ends.
            make_tree(top, {"zok": {"f%d" % i: b"" for i in range(150)}})
            tty = SizedTerminal(self)
            cmd_r, cmd_w = os.pipe()
            tell_r, tell_w = os.pipe()
            slave = tty.slave
            env = dict(os.environ, TERM="xterm", LANG="C.UTF-8")
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
            # taskset execs the tool in place: one CPU, as for every slow run.
            cpu = str(min(os.sched_getaffinity(0)))
            shell = subprocess.Popen([sys.executable, "-c", JOBS, str(cmd_r), str(tell_w),
                                      "taskset", "-c", cpu, common.TREEAX, "zok"],
                                     cwd=top, env=env, stdin=slave, stdout=slave, stderr=slave,
                                     start_new_session=True, pass_fds=(cmd_r, tell_w),
                                     preexec_fn=lambda: fcntl.ioctl(slave, termios.TIOCSCTTY, 0))
            self.addCleanup(tty._reap, shell)
            os.close(cmd_r)
            os.close(tell_w)
            orders = os.fdopen(cmd_w, "w", buffering=1)
            told = os.fdopen(tell_r)
            self.addCleanup(orders.close)
            self.addCleanup(told.close)
            tool = int(told.readline())
            tty.await_key_wait(shell)
            # Slowed down by a tracer from outside the job, so that the job's
            # process group is the tool's alone.
            tracer = subprocess.Popen(
                ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=unlinkat,unlink,rmdir",
                 "-e", "inject=unlinkat,unlink,rmdir:delay_exit=%d" % DELAY_US, "-p", str(tool)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            self.addCleanup(tty._reap, tracer)
            deadline = time.monotonic() + 60
            while not re.search(r"^TracerPid:\s+[1-9]", common.read_text("/proc/%d/status" % tool), re.M):
                self.assertLess(time.monotonic(), deadline, "strace never attached")
                time.sleep(0.02)
            os.write(tty.master, b"y")
            tty.await_text(rb"removed", shell)

            os.write(tty.master, b"\x1a")
            self.assertEqual(told.readline(), "stopped\n")
            tty.await_text(re.escape(screen(STOPPED)), shell)
            # The tool's last bytes before it stopped take its line away:
            # the erasure after the last frame, whatever the shell writes
            # over that row afterwards.
            before_stop = tty.received[:tty.received.index(screen(STOPPED))]
            self.assertIn(b"removed", before_stop)
            self.assertTrue(before_stop.endswith(cap_of("xterm", "ed")), before_stop[-80:])
            emu = Emulator(80, 24)
            stopped, _ = emu.feed(tty.received)
            self.assertFalse(any("removed" in r for r in stopped), stopped)

            # In the background, with output from there stopping the job as
            # tostop asks: the line would stop it before it is brought back.
            attrs = termios.tcgetattr(slave)
            attrs[3] |= termios.TOSTOP
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            orders.write("bg\n")
            self.assertEqual(told.readline(), "continued\n")
            tty.await_text(re.escape(screen(BG)), shell)
            mark = len(tty.received)
            end = time.monotonic() + 1.5
            while time.monotonic() < end:
                tty.pump(0.1)
            self.assertEqual(tty.received[mark:], b"")
            self.assertTrue(os.listdir(os.path.join(top, "zok")), "ended in the background")

            orders.write("fg\n")
            self.assertEqual(told.readline(), "continued\n")
            tty.await_text(rb"(?s)" + re.escape(screen(FG)) + rb".*removed", shell)
            rc, shown = tty.finish(shell)
            self.assertEqual(rc, 0, shown)
            self.assertFalse(os.path.lexists(os.path.join(top, "zok")))
        self.assertEqual(Emulator(80, 24).feed(shown),
                         Emulator(80, 24).feed(head + screen(STOPPED + BG + FG + DONE)))


class CountTest(ProgressTestCase):
    def test_the_count_follows_the_deletions_in_one_wide_directory(self):
        # The deleting code may add to the count in batches, of at most BATCH
        # entries; the line shows the count of its frame's time.
        # SLACK: deletions between a frame and the look at the directory.
        BATCH, SLACK, N = 128, 64, 600
        with common.TempDir() as top:
            make_tree(top, {"zok": {"f%d" % i: b"" for i in range(N)}})
            zok = os.path.join(top, "zok")
            tty = SizedTerminal(self)
            tracer = tty.start(top, slow=True, env={}, delay_us=5000)
            seen = []
            while tracer.poll() is None:
                tty.pump(0.02)
                counts = re.findall(rb" ([\d,]+) removed", tty.received)
                if len(counts) > len(seen):
                    try:
                        actual = N - len(os.listdir(zok))
                    except FileNotFoundError:
                        break
                    shown = int(counts[-1].replace(b",", b""))
                    seen.append(shown)
                    self.assertLessEqual(shown, actual)
                    self.assertLessEqual(actual - shown, BATCH + SLACK, seen)
            rc, _ = tty.finish(tracer)
            self.assertEqual(rc, 0)
            self.assertGreaterEqual(len(seen), 3)


if __name__ == "__main__":
    unittest.main()
