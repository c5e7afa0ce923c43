"""Runs treeax.exe (and the tests' own Windows programs) under wine, headless.

Each test group gets a wine prefix of its own, made fresh in a temporary
directory by whoever runs the tests (root on CI), so that wine never finds a
prefix owned by someone else, and its own wineserver, so that groups run
side by side. Two ways to run the tool:

- run(): standard input, output and error are pipes. Wine then gives the
  program no console: the key is the first byte of standard input, and
  standard output is read byte for byte.
- console(): in a tmux pane, where wine has a console. The keys are typed
  with send-keys and the screen is read with capture-pane, as text: wine
  draws its console on the terminal with cursor codes of its own, so only
  what the screen shows can be compared, never the bytes.

Trees are made on the host, in the group's temporary directory, which wine
reaches through Z:. Read-only is a file without write permission, hidden and
system are wine's user.DOSATTRIB attribute. Host symbolic links appear only
in the trees of test_hostile, which shows that treeax leaves them and what
they lead to alone (wine itself would delete what they point to).

Run as a script, it runs one Windows program in a fresh prefix and passes on
its output and exit status: python3 wine.py PROGRAM.exe [ARGS...]
"""

import dataclasses
import itertools
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import termios
import time

TIMEOUT = 120  # seconds for one program; a run takes well under one

ROWS, COLS = 40, 160
AFTER_QUESTION = 0.3  # seconds between the question showing and the first key

# The tool's texts, shared with the DOS tests: the two builds say the same.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "dos"))
from expect import (  # noqa: E402
    DONE, DOT, FAILED, NOT_DIR, NOT_FOUND, OTHER_DRIVE, PROMPT, ROOT, SLASH, TITLE, USAGE, WARNING, WILD, asked)

# The refusal of a link, which the DOS build never gives.
LINK = "\n Will not follow a symbolic link: %s \n\n"

__all__ = ["LINK", "DONE", "DOT", "FAILED", "NOT_DIR", "NOT_FOUND", "OTHER_DRIVE", "PROMPT", "ROOT", "SLASH", "TITLE",
           "USAGE", "WARNING", "WILD", "asked", "crlf", "Wine", "program", "listing", "make"]


def crlf(text):
    """Standard output as it reaches a pipe: UTF-8, every LF as CR LF."""
    return text.replace("\n", "\r\n").encode("utf-8")


def need(name):
    path = shutil.which(name)
    if path is None:
        raise RuntimeError(f"{name} is needed for the Windows tests (Debian: wine, wine64, tmux)")
    return path


def program(var):
    path = os.environ.get(var)
    if not path or not os.path.isfile(path):
        raise RuntimeError(f"{var} must name the built program (run the tests through ctest --preset windows)")
    return path


@dataclasses.dataclass
class Ran:
    status: int
    stdout: bytes


@dataclasses.dataclass
class Screen:
    status: int
    rows: list  # the pane's rows, trailing blanks dropped


NOBODY = 65534


class Wine:
    _sessions = itertools.count()

    def __init__(self, unprivileged=False):
        """unprivileged: every program runs as uid 65534 when the tests run
        as root (as CI does), in a prefix and a home of that user, so that
        file modes count; a test that is not root is unprivileged anyway."""
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="treeax-wine-"))
        self.prefix = self.root / "prefix"
        self.work = self.root / "work"
        self.work.mkdir()
        self.as_user = []
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        if unprivileged and os.geteuid() == 0:
            self.as_user = [need("setpriv"), "--reuid", str(NOBODY), "--regid", str(NOBODY), "--clear-groups"]
            self.root.chmod(0o755)
            for p in (self.root, self.work):
                os.chown(p, NOBODY, NOBODY)
            env["HOME"] = str(self.root)
        # No Mono or Gecko: nothing here needs them, and wineboot would ask.
        env.update(WINEPREFIX=str(self.prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                   LC_ALL="C.UTF-8")
        self.env = env
        self.wine = need("wine")
        # One server for the prefix's whole life, started before anything
        # else can start one: left to itself it ends a few seconds after its
        # last program, and a program started in that moment can find it on
        # its way out.
        self.prefix.mkdir()
        if self.as_user:
            os.chown(self.prefix, NOBODY, NOBODY)
        subprocess.run([*self.as_user, need("wineserver"), "-p"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=True)
        subprocess.run([*self.as_user, self.wine, "wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=True)
        self.drive_c = self.prefix / "drive_c"

    def close(self):
        subprocess.run([*self.as_user, need("wineserver"), "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.root, ignore_errors=True)

    def own(self, path):
        """Makes what a test built under path belong to the user programs run as."""
        if not self.as_user:
            return
        for dirpath, dirs, files in os.walk(path):
            for name in [dirpath, *(os.path.join(dirpath, n) for n in dirs + files)]:
                os.chown(name, NOBODY, NOBODY, follow_symlinks=False)

    def runnable(self, exe):
        """A copy of exe that the user programs run as can reach."""
        if not self.as_user:
            return exe
        copy = self.root / os.path.basename(exe)
        shutil.copy(exe, copy)
        os.chown(copy, NOBODY, NOBODY)
        return str(copy)

    @staticmethod
    def winpath(path):
        """The Windows name of a host path, through Z:."""
        return "Z:" + str(path).replace("/", "\\")

    def run(self, exe, args, key=b"", cwd=None, stdout=subprocess.PIPE):
        done = subprocess.run([*self.as_user, self.wine, exe, *args], input=key, stdout=stdout, stderr=subprocess.PIPE,
                              cwd=cwd or self.work, env=self.env, timeout=TIMEOUT)
        return Ran(done.returncode, done.stdout)

    def start(self, exe, args, cwd=None):
        """A program that goes on running beside the test, pipes on all sides."""
        return subprocess.Popen([*self.as_user, self.wine, exe, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, cwd=cwd or self.work, env=self.env)

    def console(self, exe, args, keys, cwd=None, redirect=None, clutter=True, early=(), env=None):
        """Runs exe in a tmux pane: waits for the question, types keys (tmux
        key names) once the console reads the terminal, waits for the end
        and returns the screen and the status. With clutter the pane is full
        of text before the program starts, for the clearing to clear.
        redirect names a file for standard output. early keys (characters)
        are typed before wine starts, and wine starts only once the terminal
        holds them (their echo shows). env: more environment for wine."""
        n = next(self._sessions)
        sock = f"treeax-{os.getpid()}-{n}"
        status = self.root / f"status{n}"
        script = self.root / f"run{n}.sh"
        ready, go = self.root / f"ready{n}", self.root / f"go{n}"
        quoted = " ".join(shquote(a) for a in [self.wine, exe, *args])
        if env:
            quoted = " ".join(f"{k}={shquote(v)}" for k, v in env.items()) + " " + quoted
        if redirect is not None:
            quoted += " > " + shquote(str(redirect))
        lines = [f"export {k}={shquote(v)}" for k, v in self.env.items() if k.startswith(("WINE", "LC_", "PATH"))]
        lines += [
            "trap : INT",  # a Ctrl-C reaches the shell too; it must not end the pane's script
            "seq 1 %d" % (ROWS * 2) if clutter else ":",
            f": > {shquote(ready)}; while [ ! -e {shquote(go)} ]; do sleep 0.05; done" if early else ":",
            quoted,
            f"echo $? > {status}.tmp && mv {status}.tmp {status}",
            "sleep 600",
        ]
        script.write_text("\n".join(lines) + "\n")
        tmux = [need("tmux"), "-L", sock, "-f", "/dev/null"]
        subprocess.run([*tmux, "new-session", "-d", "-x", str(COLS), "-y", str(ROWS), "-c", str(cwd or self.work),
                        "sh " + shquote(str(script))], check=True, stdin=subprocess.DEVNULL, timeout=30,
                       env=dict(self.env, LANG="C.UTF-8"))
        try:
            if early:
                # Typed after the clutter, so that their echo shows where the
                # cursor stood; the terminal echoes a key as it takes it in.
                self._wait(tmux, ready.exists)
                for key in early:
                    subprocess.run([*tmux, "send-keys", "-t", "0", key], check=True, timeout=30)
                self._wait(tmux, lambda: self._cursor_x(tmux) >= len("".join(early)))
                go.touch()
            if keys:
                # The question is on the screen, or in the file it went to.
                if redirect is None:
                    asking = lambda: PROMPT.strip() in "\n".join(self._capture(tmux))  # noqa: E731
                else:
                    asking = lambda: PROMPT.encode() in pathlib.Path(redirect).read_bytes()  # noqa: E731
                self._wait(tmux, lambda: status.exists() or (os.path.exists(redirect or "/") and asking()))
                # Keys go to the console only once it reads the terminal,
                # which wine's console does with the terminal's line editing
                # off: what was typed before is no answer.
                self._wait(tmux, lambda: status.exists() or self._raw(tmux))
                # And as a person would type them, after reading the question.
                time.sleep(AFTER_QUESTION)
                for key in keys:
                    subprocess.run([*tmux, "send-keys", "-t", "0", key], check=True, timeout=30)
            self._wait(tmux, status.exists)
            # The console's own process draws on the terminal; give it the
            # moment it takes to catch up with the program that ended.
            rows = self._settle(tmux)
            return Screen(int(status.read_text()), rows)
        finally:
            subprocess.run([*tmux, "kill-server"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    @staticmethod
    def _cursor_x(tmux):
        out = subprocess.run([*tmux, "display-message", "-p", "-t", "0", "#{cursor_x}"], capture_output=True,
                             timeout=30, check=True).stdout
        return int(out)

    @staticmethod
    def _raw(tmux):
        """Whether the pane's terminal has its line editing off."""
        tty = subprocess.run([*tmux, "display-message", "-p", "-t", "0", "#{pane_tty}"], capture_output=True,
                             timeout=30, check=True).stdout.decode().strip()
        fd = os.open(tty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            return not termios.tcgetattr(fd)[3] & termios.ICANON
        finally:
            os.close(fd)

    @staticmethod
    def _capture(tmux):
        out = subprocess.run([*tmux, "capture-pane", "-p", "-t", "0"], capture_output=True, timeout=30,
                             check=True).stdout
        return [r.rstrip() for r in out.decode("utf-8", "replace").split("\n")[:ROWS]]

    @classmethod
    def _wait(cls, tmux, ready):
        end = time.monotonic() + TIMEOUT
        while not ready():
            if time.monotonic() > end:
                raise TimeoutError("the program did not get there:\n" + "\n".join(cls._capture(tmux)))
            time.sleep(0.05)

    @classmethod
    def _settle(cls, tmux):
        rows = cls._capture(tmux)
        for _ in range(40):
            time.sleep(0.05)
            again = cls._capture(tmux)
            if again == rows:
                return rows
            rows = again
        return rows


def shquote(s):
    return "'" + str(s).replace("'", "'\\''") + "'"


def make(base, spec):
    """Makes a tree under base from (path, kind) pairs: kind "d" a directory,
    else a file holding the path's text, with any of "r", "h", "s" in kind
    for read-only, hidden and system (and "d" with them for a directory)."""
    for path, kind in spec:
        p = base / path
        if "d" in kind:
            p.mkdir(parents=True, exist_ok=True)
        else:
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_text(path)
    # Attributes last, and deepest first, so that a read-only directory is
    # filled before it becomes read-only.
    for path, kind in sorted(spec, key=lambda e: -len(e[0])):
        p = base / path
        bits = (2 if "h" in kind else 0) | (4 if "s" in kind else 0)
        if bits:
            os.setxattr(p, "user.DOSATTRIB", b"0x%x" % bits)
        if "r" in kind:
            os.chmod(p, 0o555 if "d" in kind else 0o444)


def listing(base):
    """Everything under base: path, kind, attributes as wine reads them, and
    contents (a link as where it leads), so that a test sees any change."""
    out = {}
    for dirpath, dirs, files in os.walk(base):
        for name in dirs + files:
            p = pathlib.Path(dirpath, name)
            rel = str(p.relative_to(base))
            if p.is_symlink():
                out[rel] = ("link", os.readlink(p))
                continue
            st = os.lstat(p)
            try:
                attr = os.getxattr(p, "user.DOSATTRIB", follow_symlinks=False)
            except OSError:
                attr = b""
            body = p.read_bytes() if p.is_file() else None
            out[rel] = (p.is_dir(), oct(st.st_mode & 0o777), attr, body)
    return out


if __name__ == "__main__":
    w = Wine()
    try:
        ran = w.run(sys.argv[1], sys.argv[2:], cwd=os.getcwd())
        sys.stdout.buffer.write(ran.stdout)
        sys.exit(ran.status)
    finally:
        w.close()
