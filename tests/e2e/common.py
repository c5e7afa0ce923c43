"""Shared pieces of the end-to-end tests: the binary, its fixed texts, and
helpers to run it and to look at real trees."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

TREEAX = os.environ.get("TREEAX") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "treeax")
TREEAX = os.path.abspath(TREEAX)

TITLE = (b" \n\nTREEAX - remove a directory and everything beneath it\n"
         b" Version 2.0 as of: 28 September 1990\n"
         b" Questions and reports: the treeax developers, see the README\n"
         b" Built on the treeax platform layer for DOS and UNIX\n")

USAGE = (b" \n\n\nCorrect Usage:   treeax <DIRNAME>\n\n"
         b" Example: treeax /zok           Deletes all files and dirs under /zok\n"
         b" Example: treeax /zok/grelb     Deletes all files and dirs under /zok/grelb\n"
         b" \n\n TREEAX  comes with no warranty; it destroys what you confirm.\n"
         b" Version 2.0, built 28 September 1990\n\n")

PROMPT = b" Are you sure ? (Y/N) "
ERROR = b"\n Error occurred in treeax\n\n"
DONE = b"\n\n\n"

REFUSALS = {
    "long": b"\n Name too long: %s \n\n",
    "dot": b"\n Will not remove . or ..: %s \n\n",
    "root": b"\n Will not remove a root directory: %s \n\n",
    "notdir": b"\n Not a directory: %s \n\n",
    "link": b"\n Will not follow a symbolic link: %s \n\n",
}


def b(name):
    return os.fsencode(name)


# The messages take the name as the tool shows it, literally: a name of
# printable characters as typed, any other in the shell's $'...' form, which
# each test spells out byte for byte rather than working it out.
def not_found(shown):
    return TITLE + b"\n Unable to Locate Directory: " + b(shown) + b" \n\n"


def refusal(kind, shown):
    return TITLE + REFUSALS[kind].replace(b"%s", b(shown))


def warning(shown):
    return (TITLE + b"\n\nWarning: This will destroy " + b(shown) +
            b" and the files and directories under it !\n\n" + PROMPT)


def run(args, key=b"", cwd=None, env=None, preexec_fn=None, timeout=600):
    """Runs the binary with key as its whole standard input and no terminal.
    Returns (stdout bytes, exit status)."""
    e = dict(os.environ)
    if env:
        e.update(env)
    p = subprocess.run([TREEAX] + [b(a) if isinstance(a, str) else a for a in args],
                       input=key, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       cwd=cwd, env=e, preexec_fn=preexec_fn, timeout=timeout,
                       start_new_session=True)
    return p.stdout, p.returncode


class TempDir:
    """A fresh directory on the disk, removed however the test ends."""

    def __init__(self, base=None):
        self.path = tempfile.mkdtemp(prefix="treeax-e2e-", dir=base)

    def __enter__(self):
        return self.path

    def __exit__(self, *exc):
        force_remove(self.path)


def force_remove(path):
    """Removes a tree whatever modes or attributes the test left in it."""
    if not os.path.lexists(path):
        return
    subprocess.run(["chattr", "-R", "-i", path], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    for root, dirs, _ in os.walk(path):
        for d in dirs:
            try:
                os.chmod(os.path.join(root, d), 0o700, follow_symlinks=False)
            except (OSError, NotImplementedError):
                pass
    shutil.rmtree(path, ignore_errors=True)


def listing(top):
    """Everything under top as {relative path: (type, mode, size, link text,
    content of small files)}, links not followed: the state a test compares
    before and after."""
    return listing_outside(top)


def as_nobody():
    """preexec_fn for a child that must not have root's way with permissions."""
    def drop():
        os.setgroups([])
        os.setresgid(65534, 65534, 65534)
        os.setresuid(65534, 65534, 65534)
    return drop


def make_paths(top, entries):
    """Creates entries under top: {relative path: None for a directory,
    bytes for a file's content, str for a symbolic link's text}; missing
    parents are made as directories."""
    for rel, what in entries.items():
        full = os.path.join(top, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        if what is None:
            os.makedirs(full, exist_ok=True)
        elif isinstance(what, bytes):
            with open(full, "wb") as f:
                f.write(what)
        else:
            os.symlink(what, full)


def without(state, rel):
    """A listing with rel and everything beneath it left out: what should
    remain once exactly that entry has been removed."""
    prefix = rel + os.sep
    return {k: v for k, v in state.items() if k != rel and not k.startswith(prefix)}


def make_tree(top, layout):
    """Creates what layout describes under the existing directory top: a dict
    of name (str or bytes) to bytes (a file with that content) or to a dict
    (a directory with that layout)."""
    for name, what in layout.items():
        path = os.path.join(b(top), b(name))
        if isinstance(what, dict):
            os.mkdir(path)
            make_tree(path, what)
        else:
            with open(path, "wb") as f:
                f.write(what)


def chown_tree(top, uid=65534, gid=65534):
    """Hands top and everything below it, links themselves included, to uid."""
    os.lchown(top, uid, gid)
    for root, dirs, files in os.walk(b(top)):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), uid, gid)


def listing_outside(top, *inside):
    """What listing(top) holds, without the entries at or below the relative
    paths in inside, which are not even walked: what a removal of those must
    leave exactly as it was."""
    top = os.fsdecode(top)
    skip = {os.fsdecode(p).rstrip(os.sep) for p in inside}
    out = {}
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs
                   if os.path.relpath(os.path.join(root, d), top) not in skip]
        for name in dirs + files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, top)
            if rel in skip:
                continue
            st = os.lstat(full)
            link = os.readlink(full) if stat.S_ISLNK(st.st_mode) else None
            data = None
            if stat.S_ISREG(st.st_mode) and st.st_size <= 65536:
                with open(full, "rb") as f:
                    data = f.read()
            out[rel] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode),
                        st.st_size, link, data)
    return out


def lacking(why):
    """A test that cannot run for something this machine lacks (a tool, a
    terminal description) skips, except under CI (CI=true), whose machine is
    set up with all of it (tests/install-deps.sh): there it fails."""
    if os.environ.get("CI") == "true":
        raise AssertionError("missing under CI: " + why)
    raise unittest.SkipTest(why)


def read_text(path):
    with open(path) as f:
        return f.read()
