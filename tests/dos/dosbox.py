"""Runs TREEAX.COM in DOSBox on real FAT images and reports what happened.

Every case gets a world of its own: a host directory mounted as C: (the
programs, the batch file, the key, and whatever the case puts there) and a
FAT image mounted as D:, made with mkfs.fat and filled with mtools. A case
runs twice, each time in a fresh copy of its world: once with standard output
redirected to a file, to read it byte for byte, and once with standard output
on the console, to read the screen afterwards through SCRDUMP.COM. Both runs
report the exit status (through an IF ERRORLEVEL ladder) and the current
directory of each drive afterwards.

A case may have INJECT.COM make chosen DOS calls of the run fail as MS-DOS
would on a failing disk or a break (see inject/inject.cpp); its report is
read after the run.

Paths come from the environment, as CTest sets it: TREEAX_COM, SCRDUMP_COM,
INJECT_COM and TREEAX_TEST_WORK (scratch space; the system temporary directory if unset).
"""

import concurrent.futures
import copy
import dataclasses
import hashlib
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile

TIMEOUT = 60  # seconds for one DOSBox session; a normal one takes about one

ROWS, COLS = 25, 80

# Names on the images are shown in code page 437, which mtools turns into
# UTF-8 for its listings and takes back from its arguments.

# Partitioned hard disk images: DOSBox finds neither geometry nor file system
# on a bare FAT image mounted as a hard disk, so these carry an MBR.
HDD_HEADS, HDD_SECTORS, HDD_CYLINDERS = 16, 63, 20
HDD_START = HDD_SECTORS  # the partition begins on the second track

_SEARCH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"])


def tool(name):
    path = shutil.which(name, path=_SEARCH)
    if path is None:
        raise RuntimeError(f"{name} is needed for the DOS tests (Debian: dosbox, mtools, dosfstools)")
    return path


def program(var):
    path = os.environ.get(var)
    if not path or not os.path.isfile(path):
        raise RuntimeError(f"{var} must name the built program (run the tests through ctest --preset dos)")
    return path


MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="1", LC_ALL="C.UTF-8")
# Long names as Windows 95 and later write them: an 8.3 alias with the long
# name in entries of its own before it.
MTOOLS_VFAT_ENV = {k: v for k, v in MTOOLS_ENV.items() if k != "MTOOLS_NO_VFAT"}


def mtools(cmd, *args, vfat=False):
    env = MTOOLS_VFAT_ENV if vfat else MTOOLS_ENV
    done = subprocess.run([tool(cmd), *args], env=env, capture_output=True, timeout=TIMEOUT)
    if done.returncode != 0:
        raise RuntimeError(f"{cmd} {' '.join(args)}: {done.stderr.decode('latin-1')}")
    return done.stdout


# -- what goes on an image ---------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Entry:
    path: str  # "ZOK/SUB/A.TXT", upper case 8.3 names
    data: bytes | None = None  # None: a directory
    attrs: str = ""  # any of "rhs"
    long: str | None = None  # a long name to write it under, DOS seeing only its alias in path


def d(path, attrs=""):
    return Entry(path, None, attrs)


def f(path, data=None, attrs=""):
    return Entry(path, data if data is not None else f"contents of {path}\r\n".encode(), attrs)


def under(path, top):
    """Whether path is top or lies beneath it (paths as "A/B", case-blind)."""
    path, top = path.upper(), top.upper()
    return path == top or path.startswith(top + "/")


# -- FAT images ----------------------------------------------------------------


class Image:
    """A FAT image on the host: a 1.44 MB floppy (FAT12) or a partitioned
    hard disk of about 10 MB (FAT16)."""

    def __init__(self, path, kind="floppy"):
        self.path = pathlib.Path(path)
        self.kind = kind
        if kind == "floppy":
            self.offset = 0
            args = ["-C", str(self.path), "1440"]
        elif kind == "hdd":
            self.offset = HDD_START * 512
            self._partition_table()
            blocks = (HDD_HEADS * HDD_SECTORS * HDD_CYLINDERS - HDD_START) // 2
            args = ["-F", "16", "--offset", str(HDD_START), "-h", str(HDD_START), str(self.path), str(blocks)]
        else:
            raise ValueError(kind)
        done = subprocess.run([tool("mkfs.fat"), *args], capture_output=True, timeout=TIMEOUT)
        if done.returncode != 0:
            raise RuntimeError(done.stderr.decode("latin-1"))

    def moved(self, path):
        twin = copy.copy(self)
        twin.path = path
        return twin

    def _partition_table(self):
        total = HDD_HEADS * HDD_SECTORS * HDD_CYLINDERS

        def chs(lba):
            c, rest = divmod(lba, HDD_HEADS * HDD_SECTORS)
            h, s = divmod(rest, HDD_SECTORS)
            return bytes([h, (s + 1) | (c >> 2 & 0xC0), c & 0xFF])

        entry = b"\x80" + chs(HDD_START) + b"\x04" + chs(total - 1)
        entry += struct.pack("<II", HDD_START, total - HDD_START)
        mbr = bytearray(512)
        mbr[446:462] = entry
        mbr[510:512] = b"\x55\xaa"
        with open(self.path, "wb") as out:
            out.truncate(total * 512)
            out.write(mbr)

    @property
    def target(self):
        return f"{self.path}@@{self.offset}" if self.offset else str(self.path)

    def imgmount(self, letter):
        return f"imgmount {letter} {self.path} -t {self.kind} -fs fat"

    def fill(self, entries):
        scratch = self.path.with_suffix(".data")
        for e in entries:
            name = "::/" + e.path
            if e.long is not None:
                # Written under its long name, which mtools gives the alias
                # the entry's path names (it must be the one mtools makes).
                made = "::/" + e.path.rpartition("/")[0] + "/" + e.long if "/" in e.path else "::/" + e.long
                if e.data is None:
                    mtools("mmd", "-i", self.target, made, vfat=True)
                else:
                    scratch.write_bytes(e.data)
                    mtools("mcopy", "-i", self.target, str(scratch), made, vfat=True)
                if e.attrs:
                    mtools("mattrib", "-i", self.target, *("+" + a for a in e.attrs), name)
                continue
            if e.data is None:
                mtools("mmd", "-i", self.target, name)
            else:
                scratch.write_bytes(e.data)
                mtools("mcopy", "-i", self.target, str(scratch), name)
            if e.attrs:
                mtools("mattrib", "-i", self.target, *("+" + a for a in e.attrs), name)
        scratch.unlink(missing_ok=True)

    def rename_raw(self, old, new):
        """Rewrites an 11-byte directory name in place, for names that mtools
        would not write: DOS allows bytes in names that no host file name
        maps to."""
        raw = bytearray(self.path.read_bytes())
        at = raw.find(old)
        if at < 0 or raw.find(old, at + 1) >= 0:
            raise RuntimeError(f"{old!r} is not on the image exactly once")
        raw[at : at + len(new)] = new
        self.path.write_bytes(bytes(raw))

    def snapshot(self):
        """Every entry on the image with its mdir line, its attributes and the
        hash of its contents: {"ZOK/A.TXT": (line, attrs, digest)}. "." and ".."
        count as entries of their directory; totals and free space do not."""
        entries = {}
        section = None
        listing = mtools("mdir", "-/", "-a", "-i", self.target, "::/").decode("utf-8")
        for line in listing.splitlines():
            if line.startswith("Directory for ::/"):
                section = line[len("Directory for ::/") :].strip("/")
                continue
            if line.startswith("Total files listed"):
                section = None
            if section is None or not line.strip() or line.startswith(" "):
                continue
            name = line[0:8].rstrip()
            ext = line[9:12].rstrip()
            full = name + ("." + ext if ext else "")
            path = f"{section}/{full}" if section else full
            entries[path] = [line.rstrip(), "", None]
        for line in mtools("mattrib", "-/", "-i", self.target, "::/").decode("utf-8").splitlines():
            flags, _, path = line.partition("::/")
            if path in entries:
                entries[path][1] = "".join(sorted(flags.split()))
        for path, entry in entries.items():
            if "<DIR>" not in entry[0]:
                data = mtools("mtype", "-i", self.target, "::/" + path)
                entry[2] = hashlib.sha256(data).hexdigest()
        return {p: tuple(e) for p, e in entries.items()}

    def fsck(self):
        """(clean, report) from fsck.fat -n, which only reads."""
        check = self.path
        if self.offset:
            check = self.path.with_suffix(".fat")
            with open(self.path, "rb") as src, open(check, "wb") as dst:
                src.seek(self.offset)
                shutil.copyfileobj(src, dst)
        done = subprocess.run([tool("fsck.fat"), "-n", str(check)], capture_output=True, timeout=TIMEOUT)
        report = (done.stdout + done.stderr).decode("latin-1")
        # A clean check prints its version and one summary line, nothing else.
        clean = done.returncode == 0 and len(report.strip().splitlines()) == 2
        return clean, report


def host_snapshot(root, skip=()):
    """The host directory mounted as C:, as {relative path: digest or None}."""
    root = pathlib.Path(root)
    found = {}
    for p in sorted(root.rglob("*")):
        rel = p.relative_to(root).as_posix()
        if rel.upper() in skip:
            continue
        found[rel] = None if p.is_dir() else hashlib.sha256(p.read_bytes()).hexdigest()
    return found


# -- a case and its runs ---------------------------------------------------------


@dataclasses.dataclass
class Case:
    args: str  # the command tail after TREEAX, as typed
    image: list = dataclasses.field(default_factory=list)  # Entry list for D:
    host: list = dataclasses.field(default_factory=list)  # Entry list for C: (attributes ignored)
    key: bytes = b"Y"  # what function 07h reads
    drive: str = "D"  # the current drive during the run
    start: str = "\\"  # its current directory before the run
    kind: str = "floppy"
    label: str | None = None  # label of the C: mount
    raw: tuple = ()  # (old, new) pairs for Image.rename_raw, done after filling the image
    inject: str | None = None  # INJECT.COM's arguments, installed just before the run
    keyboard: bool = False  # the key from the keyboard (INJECT K types it), not from KEY.TXT
    setup: tuple = ()  # batch lines run just before the tool (LOADFIX, VER SET), after the CD
    undo: tuple = ()  # batch lines run just after it, before anything else may need DOS as it was
    mem: bool = False  # MEM's report, taken after the setup and again after the run


# What the harness puts on C: or has the batch file write there: the check
# that nothing else on C: changed leaves these out.
OUTPUTS = {"OUT.TXT", "STATUS.TXT", "CWD.TXT", "CWDC.TXT", "CWDD.TXT", "SCREEN.TXT", "RUN.BAT", "KEY.TXT",
           "TREEAX.COM", "SCRDUMP.COM", "INJECT.COM", "INJECT.TXT", "MEM1.TXT", "MEM2.TXT"}


@dataclasses.dataclass
class Run:
    status: str  # "0", "255" or "other"
    cwd: str  # current directory of the current drive afterwards
    cwds: dict  # {"C": ..., "D": ...} afterwards
    stdout: bytes | None = None  # the redirected run
    screen: list | None = None  # 25 rows of 80 bytes, the console run
    cursor: tuple | None = None
    inject: dict | None = None  # INJECT.COM's report: {"RAISED": "1", "V23": "SAME", ...}
    mem: tuple | None = None  # MEM's report (before, after), when the case asked for it


class World:
    """One copy of a case's C: directory and D: image."""

    def __init__(self, case, where, image):
        self.case = case
        self.dir = pathlib.Path(where)
        self.c = self.dir / "c"
        self.image = image

    @classmethod
    def build(cls, case, where):
        where = pathlib.Path(where)
        c = where / "c"
        c.mkdir(parents=True)
        shutil.copy(program("TREEAX_COM"), c / "TREEAX.COM")
        shutil.copy(program("SCRDUMP_COM"), c / "SCRDUMP.COM")
        if case.inject:
            shutil.copy(program("INJECT_COM"), c / "INJECT.COM")
        for e in case.host:
            target = c / e.path
            if e.data is None:
                target.mkdir(parents=True)
            else:
                target.write_bytes(e.data)
        (c / "KEY.TXT").write_bytes(case.key)
        image = Image(where / "d.img", case.kind)
        image.fill(case.image)
        for old, new in case.raw:
            image.rename_raw(old, new)
        return cls(case, where, image)

    def copy(self, where):
        """An exact twin, time stamps and all."""
        shutil.copytree(self.dir, where)
        return World(self.case, where, self.image.moved(pathlib.Path(where) / self.image.path.name))

    def host(self):
        return host_snapshot(self.c, OUTPUTS)

    def run(self, console):
        case = self.case
        redirect = "" if console else " >C:\\OUT.TXT"
        keys = "" if case.keyboard else " <C:\\KEY.TXT"
        lines = [
            "@ECHO OFF",
            f"{case.drive}:",
            f"CD {case.start}",
            *([f"C:\\INJECT.COM {case.inject}"] if case.inject else []),
            *case.setup,
            *(["MEM >C:\\MEM1.TXT"] if case.mem else []),
            f"C:\\TREEAX.COM {case.args}{keys}{redirect}",
            # Highest first: IF ERRORLEVEL n holds for every status >= n.
            "IF ERRORLEVEL 255 GOTO S255",
            "IF ERRORLEVEL 1 GOTO SODD",
            "ECHO 0 >C:\\STATUS.TXT",
            "GOTO DONE",
            ":S255",
            "ECHO 255 >C:\\STATUS.TXT",
            "GOTO DONE",
            ":SODD",
            "ECHO other >C:\\STATUS.TXT",
            ":DONE",
            # After the status is read: DOSBox's own programs set ERRORLEVEL.
            *(["MEM >C:\\MEM2.TXT"] if case.mem else []),
            *case.undo,
            "CD >C:\\CWD.TXT",
            "D:",
            "CD >C:\\CWDD.TXT",
            "C:",
            "CD >C:\\CWDC.TXT",
        ]
        if case.inject:
            lines.append("C:\\INJECT.COM R >C:\\INJECT.TXT")
        if console:
            lines.append("C:\\SCRDUMP.COM C:\\SCREEN.TXT")
        (self.c / "RUN.BAT").write_bytes(("\r\n".join(lines) + "\r\n").encode("latin-1"))
        conf = self.dir / "dosbox.conf"
        conf.write_text("[sdl]\nfullscreen=false\n[cpu]\ncycles=max\n[mixer]\nnosound=true\n"
                        "[speaker]\npcspeaker=false\n[dos]\nkeyboardlayout=none\n")
        mount = f"mount c {self.c}" + (f" -label {case.label}" if case.label else "")
        env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=str(self.dir))
        # A DOSBox that hangs in the guest does not heed SIGTERM.
        cmd = [tool("timeout"), "-k", "5", str(TIMEOUT), tool("dosbox"), "-conf", str(conf), "-c", mount,
               "-c", self.image.imgmount("d"), "-c", "c:", "-c", "call RUN.BAT", "-c", "exit"]
        done = subprocess.run(cmd, env=env, cwd=self.dir, capture_output=True, timeout=TIMEOUT + 10)
        if done.returncode != 0:
            raise RuntimeError(f"DOSBox ended with {done.returncode} (124: timed out)")
        status = self._read("STATUS.TXT")
        result = Run(status=status.strip(), cwd=self._read("CWD.TXT").strip(),
                     cwds={"C": self._read("CWDC.TXT").strip(), "D": self._read("CWDD.TXT").strip()})
        if case.inject:
            words = self._read("INJECT.TXT").split()
            result.inject = dict(zip(words[0::2], words[1::2]))
        if case.mem:
            result.mem = (self._read("MEM1.TXT"), self._read("MEM2.TXT"))
        if console:
            result.screen, result.cursor = parse_screen((self.c / "SCREEN.TXT").read_bytes())
        else:
            result.stdout = (self.c / "OUT.TXT").read_bytes()
        return result

    def _read(self, name):
        path = self.c / name
        if not path.exists():
            raise RuntimeError(f"the batch file did not get as far as writing {name}")
        return path.read_bytes().decode("latin-1")


@dataclasses.dataclass
class Outcome:
    captured: Run
    console: Run
    before: dict  # image snapshot before the run
    after: dict  # after the redirected run
    after_console: dict  # after the console run
    host_before: dict
    host_after: dict
    fsck: tuple  # (clean, report) after the redirected run


def work_dir():
    base = os.environ.get("TREEAX_TEST_WORK")
    if base:
        os.makedirs(base, exist_ok=True)
    return base


def execute(case):
    """Runs a case in two fresh worlds at once and gathers the evidence."""
    with tempfile.TemporaryDirectory(dir=work_dir(), prefix="case-") as top:
        top = pathlib.Path(top)
        out = World.build(case, top / "out")
        con = out.copy(top / "con")
        before = out.image.snapshot()
        host_before = out.host()
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            captured = pool.submit(out.run, False)
            console = pool.submit(con.run, True)
            captured, console = captured.result(), console.result()
        return Outcome(captured=captured, console=console, before=before, after=out.image.snapshot(),
                       after_console=con.image.snapshot(), host_before=host_before, host_after=out.host(),
                       fsck=out.image.fsck())


def execute_all(cases):
    """Outcomes in the order of the cases; a case that could not be run
    yields its exception in its place, so that the others still count."""

    def attempt(case):
        try:
            return execute(case)
        except Exception as e:  # reported by the case's own check
            return e

    # Each DOSBox keeps a core busy, and CTest runs the groups side by side.
    jobs = min(4, max(1, (os.cpu_count() or 1) // 4))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(attempt, cases))


# -- the screen --------------------------------------------------------------------


def parse_screen(raw):
    lines = raw.split(b"\r\n")
    rows = lines[:ROWS]
    if len(rows) != ROWS or any(len(r) != COLS for r in rows):
        raise RuntimeError("SCRDUMP wrote a screen of the wrong shape")
    word, row, col = lines[ROWS].split(b" ")
    if word != b"CURSOR":
        raise RuntimeError("SCRDUMP wrote no cursor line")
    return rows, (int(row), int(col))


def teletype(stream):
    """The 80x25 screen after writing stream from the top left corner of a
    blank screen, as the BIOS teletype function does it (and so the console
    device, which goes through it): CR, LF, backspace and bell act, every
    other byte is a glyph, the line wraps at column 80 and the screen
    scrolls up at the bottom."""
    screen = [bytearray(b" " * COLS) for _ in range(ROWS)]
    row = col = 0

    def newline():
        nonlocal row
        row += 1
        if row == ROWS:
            screen.pop(0)
            screen.append(bytearray(b" " * COLS))
            row = ROWS - 1

    for byte in stream:
        if byte == 13:
            col = 0
        elif byte == 10:
            newline()
        elif byte == 8:
            col = max(col - 1, 0)
        elif byte == 7:
            pass
        else:
            screen[row][col] = byte
            col += 1
            if col == COLS:
                col = 0
                newline()
    return [bytes(r) for r in screen], (row, col)
