"""The Debian package as a user gets it: what it holds and declares, and the
tool it installs, run from PATH on a real terminal, with its manual page,
until dpkg removes it again. Installs into this machine, so it runs as root;
tests/package-test.sh builds the package and runs this."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

import common  # noqa: E402
from common import DONE, listing, make_paths, warning, without  # noqa: E402
from test_terminal import Terminal, TerminalTestCase, screen  # noqa: E402

DEB = os.environ.get("TREEAX_DEB", "")

# Files the package must hold, and nothing else besides their directories.
FILES = {
    "/usr/bin/treeax": "-rwxr-xr-x",
    "/usr/share/man/man1/treeax.1.gz": "-rw-r--r--",
    "/usr/share/doc/treeax/copyright": "-rw-r--r--",
    "/usr/share/doc/treeax/README.md.gz": "-rw-r--r--",
    "/usr/share/doc/treeax/changelog.gz": "-rw-r--r--",
}

# Paths that the harness has made dpkg drop (tests/package-test.sh does so in
# a mount namespace): a run meant to go past a filter must meet one. The
# machine's own configuration may drop more.
EXPECT_DROPPED = set(filter(None, os.environ.get("TREEAX_EXPECT_DROPPED", "").split(":")))

# Another dpkg or apt may be at work on a developer's machine; CI has none.
LOCK_PATIENCE = 600


def out(*cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=True, **kw).stdout


def dpkg(*args):
    """Runs dpkg, waiting while another package tool holds its lock."""
    deadline = time.monotonic() + LOCK_PATIENCE
    while True:
        p = subprocess.run(("dpkg",) + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode == 0 or b"lock" not in p.stderr or time.monotonic() > deadline:
            return p
        time.sleep(2)


def installed():
    p = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status}", "treeax"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p.returncode == 0 and p.stdout == b"installed"


def field(name):
    return out("dpkg-deb", "-f", DEB, name).decode().strip()


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(treeax VERSION ([0-9.]+)", f.read()).group(1)


def package_of(library):
    """The Debian package that holds the file library, as this machine's
    loader finds it, trying both sides of the /usr merge."""
    candidates = [library, os.path.realpath(library)]
    for c in list(candidates):
        candidates.append(c[4:] if c.startswith("/usr/") else "/usr" + c)
    for c in candidates:
        p = subprocess.run(["dpkg-query", "-S", c], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL)
        if p.returncode == 0:
            return p.stdout.decode().split(":")[0]
    raise AssertionError("no package holds %s" % library)


def dpkg_filters():
    """The path-exclude and path-include lines of dpkg's configuration."""
    lines = []
    for cfg in ["/etc/dpkg/dpkg.cfg"] + sorted(glob.glob("/etc/dpkg/dpkg.cfg.d/*")):
        try:
            with open(cfg) as f:
                lines += ["%s: %s" % (cfg, l.strip()) for l in f
                          if l.strip().startswith(("path-exclude", "path-include"))]
        except (IsADirectoryError, FileNotFoundError):
            pass
    return lines


def need_package(test):
    if not os.path.isfile(DEB):
        test.fail("TREEAX_DEB names no package file (%r); tests/package-test.sh builds one" % DEB)


class PackageTest(unittest.TestCase):
    """What the .deb file itself holds and declares."""

    def setUp(self):
        need_package(self)
        self.tree = tempfile.mkdtemp(prefix="treeax-deb-")
        self.addCleanup(shutil.rmtree, self.tree)
        out("dpkg-deb", "-x", DEB, self.tree)

    def test_files_modes_and_owners(self):
        files, dirs = {}, {}
        for line in out("dpkg-deb", "-c", DEB).decode().splitlines():
            mode, owner, _size, _day, _time, name = line.split(None, 5)
            (dirs if mode.startswith("d") else files)[name[1:]] = (mode, owner)
        self.assertEqual(files, {p: (m, "root/root") for p, m in FILES.items()})
        parents = {os.path.dirname(p) for p in FILES}
        for p in list(parents):
            while p != "/":
                parents.add(p)
                p = os.path.dirname(p)
        self.assertEqual(set(d.rstrip("/") for d in dirs), parents)
        self.assertEqual(set(dirs.values()), {("drwxr-xr-x", "root/root")})

    def test_contents_are_the_built_sources(self):
        for packed, source in (("usr/share/man/man1/treeax.1.gz", "man/treeax.1"),
                               ("usr/share/doc/treeax/README.md.gz", "README.md")):
            with self.subTest(file=packed):
                with open(os.path.join(SOURCE, source), "rb") as src:
                    self.assertEqual(self.unpacked(packed), src.read())
        with open(os.path.join(self.tree, "usr/share/doc/treeax/copyright"), "rb") as a, \
                open(os.path.join(SOURCE, "packaging/copyright"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        binary = os.path.join(self.tree, "usr/bin/treeax")
        sections = out("readelf", "-S", "-W", binary).decode()
        for section in (".symtab", ".debug_info"):
            self.assertFalse(section in sections, "the binary keeps %s: not stripped" % section)

    def unpacked(self, packed):
        """The contents of a file the package holds compressed, as Debian
        compresses (gzip -9n: no file name, flag bit 3, and no time stamp in
        the header; the highest level, 2 in the extra flags)."""
        with open(os.path.join(self.tree, packed), "rb") as f:
            head = f.read(10)
        self.assertEqual(head[:2], b"\x1f\x8b")
        self.assertEqual(head[3] & 0x08, 0)
        self.assertEqual(head[4:8], b"\0\0\0\0")
        self.assertEqual(head[8], 2)
        with gzip.open(os.path.join(self.tree, packed)) as g:
            return g.read()

    def test_manual_page_as_packaged_is_lint_clean(self):
        """mandoc's lint, at its default level (style included), finds
        nothing in the page as the package holds it: a date it cannot
        parse, a macro it does not know and an overlong line all show."""
        with tempfile.NamedTemporaryFile(suffix=".1") as page:
            page.write(self.unpacked("usr/share/man/man1/treeax.1.gz"))
            page.flush()
            p = subprocess.run(["mandoc", "-Tlint", page.name], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
        self.assertEqual(p.stdout.decode(), "")
        self.assertEqual(p.returncode, 0)

    def test_lintian_finds_no_error_or_warning(self):
        p = subprocess.run(["lintian", "--fail-on", "error,warning", DEB],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        report = p.stdout.decode()
        self.assertEqual([l for l in report.splitlines() if re.match(r"^[EW]: ", l)], [])
        self.assertEqual(p.returncode, 0, report + p.stderr.decode())

    def test_changelog_is_debian_s_and_names_this_version(self):
        with tempfile.NamedTemporaryFile() as plain:
            plain.write(self.unpacked("usr/share/doc/treeax/changelog.gz"))
            plain.flush()
            parsed = out("dpkg-parsechangelog", "-l", plain.name).decode()
        fields = dict(re.findall(r"^(Source|Version|Maintainer|Distribution): (.*)$", parsed, re.M))
        self.assertEqual(fields["Source"], "treeax")
        self.assertEqual(fields["Version"], field("Version"))
        self.assertEqual(fields["Maintainer"], field("Maintainer"))

    def test_control_fields(self):
        arch = out("dpkg", "--print-architecture").decode().strip()
        for name, value in (("Package", "treeax"), ("Version", project_version()),
                            ("Section", "utils"), ("Priority", "optional"),
                            ("Architecture", arch)):
            with self.subTest(field=name):
                self.assertEqual(field(name), value)
        self.assertRegex(field("Maintainer"), r"^[^<>]+ <[^@<>\s]+@[^@<>\s]+>$")
        description = field("Description").splitlines()
        self.assertGreater(len(description), 1, "no long description")
        self.assertFalse(description[0].lower().startswith("treeax"), "synopsis repeats the name")
        for line in description:
            self.assertLessEqual(len(line), 80, line)

    def test_depends_names_the_package_of_every_linked_library(self):
        binary = os.path.join(self.tree, "usr/bin/treeax")
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                            out("readelf", "-d", "-W", binary).decode())
        # The terminal's description is read without the terminal library.
        self.assertNotIn("libtinfo.so.6", needed)
        resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", out("ldd", binary).decode(), re.M))
        want = {package_of(resolved[lib]) for lib in needed}
        self.assertTrue(field("Depends"), "no Depends: dpkg-shlibdeps did not run")
        depends = {}
        for entry in field("Depends").split(","):
            m = re.fullmatch(r"\s*([a-z0-9.+-]+)(?:\s*\((>=) [^)]+\))?\s*", entry)
            self.assertIsNotNone(m, entry)
            depends[m.group(1)] = m.group(2)
        self.assertEqual(set(depends), want)
        self.assertNotIn("libtinfo6", depends)
        # Versions come only from dpkg-shlibdeps, which gives every library one.
        self.assertEqual(set(depends.values()), {">="})


class InstalledTest(TerminalTestCase):
    """dpkg -i, the tool from PATH on a terminal, its manual page, dpkg -r."""

    def setUp(self):
        need_package(self)
        if os.geteuid() != 0:
            self.fail("installing a package needs root")
        if installed() or os.path.lexists("/usr/bin/treeax"):
            self.fail("treeax is already on this machine; a test of a fresh install needs it gone "
                      "(tests/package-test.sh puts an installed package aside and back)")
        self.addCleanup(lambda: installed() and dpkg("-r", "treeax"))

    def install(self):
        """Installs with dpkg -i. Where this machine's dpkg configuration
        keeps some of the package's paths out (minimal container images
        drop manual pages), says so and installs again with those paths let
        through, so that what follows still checks the package as built."""
        p = dpkg("-i", DEB)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        dropped = {f for f in FILES if not os.path.lexists(f)}
        self.assertLessEqual(EXPECT_DROPPED, dropped, "the filter made for this run took no effect")
        if dropped:
            filters = dpkg_filters()
            self.assertTrue(filters, "dpkg dropped %s with no path-exclude configured" % dropped)
            sys.stderr.write("\n  dpkg here drops %s:\n    %s\n  installing again with --path-include\n"
                             % (", ".join(sorted(dropped)), "\n    ".join(filters)))
            p = dpkg(*["--path-include=" + f for f in sorted(dropped)], "-i", DEB)
            self.assertEqual(p.returncode, 0, p.stderr.decode())
        listed = set(out("dpkg", "-L", "treeax").decode().splitlines())
        self.assertLessEqual(set(FILES), listed)
        for f in FILES:
            self.assertTrue(os.path.isfile(f), f)
        self.assertTrue(installed())

    def run_from_path(self):
        """The installed tool, found through PATH, removes a small tree after
        a y on its terminal: with the terminal as standard output, and with
        standard output in a file."""
        self.assertEqual(shutil.which("treeax"), "/usr/bin/treeax")
        common.TREEAX = "treeax"
        for to_file in (False, True):
            with self.subTest(stdout="file" if to_file else "terminal"), \
                    common.TempDir() as top, tempfile.TemporaryFile() as written:
                make_paths(top, {"zok/f": b"in the target\n", "zok/sub/g": b"deep\n",
                                 "zok/up": "..", "sib/keep": b"sibling\n"})
                before = listing(top)
                tty = Terminal(self)
                settings = tty.settings()
                proc = tty.spawn(["zok"], top, stdout=written if to_file else None)
                tty.await_key_wait(proc)
                os.write(tty.master, b"y")
                rc, shown = tty.finish(proc)
                written.seek(0)
                if to_file:
                    # The run ends the terminal's line itself, since the
                    # result went to the file.
                    self.assertEqual(shown, self.CLEAR["xterm"] + b"y\r\n")
                    self.assertEqual(written.read(), warning("zok") + DONE)
                else:
                    self.assertEqual(shown, self.CLEAR["xterm"] + screen(warning("zok")) +
                                     b"y" + screen(DONE))
                self.assertEqual(rc, 0)
                self.assertEqual(listing(top), without(before, "zok"))
                self.assertEqual(tty.settings(), settings)

    def manual(self):
        self.assertEqual(out("man", "-w", "treeax").decode().strip(),
                         "/usr/share/man/man1/treeax.1.gz")
        text = out("man", "treeax", env=dict(os.environ, MANPAGER="cat", PAGER="cat",
                                             MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertIn(b"remove a directory and everything beneath it", text)

    def remove(self):
        p = dpkg("-r", "treeax")
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertFalse(installed())
        for f in list(FILES) + ["/usr/share/doc/treeax"]:
            self.assertFalse(os.path.lexists(f), f)
        self.assertNotEqual(shutil.which("treeax"), "/usr/bin/treeax")
        p = subprocess.run(["man", "-w", "treeax"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertNotIn(b"/usr/share/man/", p.stdout)

    def test_install_run_read_the_manual_remove(self):
        self.install()
        self.run_from_path()
        self.manual()
        self.remove()


if __name__ == "__main__":
    unittest.main()
