#!/usr/bin/env python3
"""Build reproducible directory trees for the removal benchmark.

    gen.py KIND DEST [--seed S] [--count N]   create a tree at DEST
    gen.py --manifest DEST                    fingerprint an existing tree

Every random choice comes from one random.Random(seed) and is drawn in
the same order whatever the file system does, so the same kind, seed and
count always give the same names, sizes and modes.  The summary printed
(and returned by build()) counts the top directory as an entry, because
the tool under test removes it too.
"""

import argparse
import hashlib
import json
import os
import random
import stat
import sys

KINDS = ("wide", "mixed", "deep", "sized", "chain", "empty", "nodemod",
         "subdirs", "subfiles", "filechain")

DEFAULT_COUNT = {"wide": 100_000, "chain": 100_000, "deep": 5_000,
                 "mixed": 100_000, "sized": 2_000, "nodemod": 150_000,
                 "subdirs": 300_000, "subfiles": 20_000, "filechain": 1_000}

LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
EXTENSIONS = ("", ".c", ".h", ".txt", ".json", ".o", ".py", ".md", ".png",
              ".log", ".cache", ".tmp")

DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC | os.O_NOFOLLOW
NEW_FILE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC


def _stem(rng, lo=3, hi=12):
    return "".join(rng.choices(LETTERS, k=rng.randint(lo, hi)))


def _name(rng, serial, ext=""):
    # The stem has no "_" or digits, so "stem_serial" cannot collide with
    # another entry of the same directory however the random stems fall.
    return "%s_%d%s" % (_stem(rng), serial, ext)


def _write_file(dfd, name, mode, data):
    fd = os.open(name, NEW_FILE, mode, dir_fd=dfd)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def _empty_file(dfd, name, mode):
    # mknodat makes an empty regular file in a single system call, which
    # matters when a million of them are needed before every timed run.
    os.mknod(name, stat.S_IFREG | mode, dir_fd=dfd)


def _make_top(dest):
    os.mkdir(dest, 0o755)
    return os.open(dest, DIR_FLAGS)


def _wide(rng, top, count):
    for i in range(count):
        _empty_file(top, _name(rng, i), 0o644)
    return count, 1, 0


def _mixed(rng, top, nfiles):
    ndirs = max(1, nfiles // 20)
    # Directory depth follows a hump so most directories sit a few levels
    # down with a thinner tail at depth 8, as in a source checkout.
    depth_weight = [0, 2, 5, 9, 12, 12, 9, 6, 3]
    by_depth = [[0]] + [[] for _ in range(8)]
    parent = [-1]
    names = [""]
    serial = [0]
    for d in range(1, ndirs):
        usable = [k for k in range(1, 9) if by_depth[k - 1]]
        depth = rng.choices(usable, weights=[depth_weight[k] for k in usable])[0]
        p = rng.choice(by_depth[depth - 1])
        names.append(_name(rng, serial[p]))
        serial[p] += 1
        parent.append(p)
        serial.append(0)
        by_depth[depth].append(d)

    # Heavy-tailed weights leave most directories with a handful of files
    # and a few with hundreds or thousands.
    weight = [rng.paretovariate(1.1) for _ in range(ndirs)]
    owner = rng.choices(range(ndirs), weights=weight, k=nfiles)
    sizes = [rng.randint(0, 4096) for _ in range(nfiles)]
    readonly = set(rng.sample(range(nfiles), nfiles // 20))
    files_of = [[] for _ in range(ndirs)]
    for i in range(nfiles):
        d = owner[i]
        mode = 0o444 if i in readonly else 0o644
        files_of[d].append((_name(rng, serial[d], rng.choice(EXTENSIONS)),
                            sizes[i], mode))
        serial[d] += 1
    payload = rng.randbytes(4096)

    # Parents always precede children in creation order, so every
    # directory's descriptor can be opened from its parent's.
    fds = {0: top}
    children_left = [0] * ndirs
    for d in range(1, ndirs):
        children_left[parent[d]] += 1
    total = 0
    try:
        for d in range(ndirs):
            if d:
                pfd = fds[parent[d]]
                os.mkdir(names[d], 0o755, dir_fd=pfd)
                fds[d] = os.open(names[d], DIR_FLAGS, dir_fd=pfd)
                children_left[parent[d]] -= 1
                if children_left[parent[d]] == 0 and parent[d] != 0:
                    os.close(fds.pop(parent[d]))
            dfd = fds[d]
            for name, size, mode in files_of[d]:
                _write_file(dfd, name, mode, payload[:size])
                total += size
            if children_left[d] == 0 and d != 0:
                os.close(fds.pop(d))
    finally:
        for d, fd in fds.items():
            if d != 0:
                os.close(fd)
    return nfiles, ndirs, total


def _chain(rng, top, levels, files_per_level):
    # The whole path is far longer than PATH_MAX, so each level is made
    # relative to the descriptor of the one above and only one descriptor
    # is kept at a time.
    cur = os.dup(top)
    try:
        for level in range(levels):
            name = _name(rng, 0)
            os.mkdir(name, 0o755, dir_fd=cur)
            nxt = os.open(name, DIR_FLAGS, dir_fd=cur)
            os.close(cur)
            cur = nxt
            for j in range(files_per_level):
                _empty_file(cur, _name(rng, j + 1), 0o644)
    finally:
        os.close(cur)
    return levels * files_per_level, levels + 1, 0


# What a package manager's install tree is made of: a few fixed names at
# each package's root, the usual folders under it, short source files.
PKG_FILES = ("package.json", "README.md", "LICENSE", "index.js",
             "index.d.ts", "CHANGELOG.md", ".npmignore")
PKG_DIRS = ("lib", "dist", "src", "esm", "cjs", "types", "test", "bin",
            "docs", "utils", "internal", "helpers", "build", "locale")
SRC_EXT = (".js", ".js", ".js", ".mjs", ".cjs", ".d.ts", ".map", ".json")


def _nodemod(rng, top, entries):
    """About ENTRIES entries shaped like an installed node_modules.

    Top-level packages (a tenth of them under @scope folders), each a
    small tree whose leaves lie 3 to 6 levels below the top, a handful
    of short files per folder, and now and then a package carrying its
    own nested node_modules of a few packages.  Packages are added
    until the count is reached, so the total overshoots by at most one
    package.
    """
    payload = rng.randbytes(4096)
    made = [1, 0, 0, 0]       # entries, files, dirs (top excluded), bytes
    serial = [0]

    def new_dir(pfd, name):
        os.mkdir(name, 0o755, dir_fd=pfd)
        made[0] += 1
        made[2] += 1
        return os.open(name, DIR_FLAGS, dir_fd=pfd)

    def files(dfd, names):
        for name in names:
            # Mostly a few hundred bytes, some a few KiB.
            size = min(4096, int(rng.expovariate(1 / 900)))
            _write_file(dfd, name, 0o644, payload[:size])
            made[0] += 1
            made[1] += 1
            made[3] += size

    def folder(dfd, depth, leaf):
        files(dfd, [_name(rng, i, rng.choice(SRC_EXT))
                    for i in range(rng.randint(1, 6))])
        if depth >= leaf:
            return
        for i in range(rng.choice((1, 1, 2, 2, 3))):
            sub = new_dir(dfd, "%s_%d" % (rng.choice(PKG_DIRS), i))
            try:
                folder(sub, depth + 1, leaf)
            finally:
                os.close(sub)

    def package(pfd, name, depth, nested_ok):
        pfd2 = new_dir(pfd, name)
        try:
            files(pfd2, rng.sample(PKG_FILES, rng.randint(2, 5)))
            leaf = rng.randint(max(3, depth + 1), 6)
            for i in range(rng.choice((0, 1, 1, 2, 2, 3))):
                sub = new_dir(pfd2, "%s_%d" % (rng.choice(PKG_DIRS), i))
                try:
                    folder(sub, depth + 1, leaf)
                finally:
                    os.close(sub)
            if nested_ok and depth <= 2 and rng.random() < 0.08:
                nm = new_dir(pfd2, "node_modules")
                try:
                    for _ in range(rng.randint(1, 5)):
                        serial[0] += 1
                        package(nm, _name(rng, serial[0]), depth + 2, False)
                finally:
                    os.close(nm)
        finally:
            os.close(pfd2)

    while made[0] < entries:
        serial[0] += 1
        if rng.random() < 0.1:
            scope = new_dir(top, "@" + _name(rng, serial[0]))
            try:
                for _ in range(rng.randint(2, 6)):
                    serial[0] += 1
                    package(scope, _name(rng, serial[0]), 2, True)
            finally:
                os.close(scope)
        else:
            package(top, _name(rng, serial[0]), 1, True)
    return made[1], made[2] + 1, made[3]


def _subdirs(rng, top, count, with_file):
    # A relative path below the top makes the file without a descriptor
    # for each subdirectory: two calls per subdirectory, not four.
    for i in range(count):
        name = _name(rng, i)
        os.mkdir(name, 0o755, dir_fd=top)
        if with_file:
            _empty_file(top, name + "/f", 0o644)
    return (count if with_file else 0), count + 1, 0


def _sized(rng, top, count):
    size = 1 << 20
    payload = rng.randbytes(size)
    for i in range(count):
        _write_file(top, _name(rng, i, ".bin"), 0o644, payload)
    return count, 1, count * size


def build(kind, dest, seed=1, count=None):
    """Create the tree KIND at DEST (which must not exist); return a summary."""
    if kind not in KINDS:
        raise ValueError("unknown tree kind %r" % kind)
    if count is None:
        count = DEFAULT_COUNT.get(kind, 0)
    # The seed is mixed with the kind and count so that, say, wide trees
    # of two sizes do not share a prefix of names.
    rng = random.Random("%s/%s/%d" % (seed, kind, count))
    old_umask = os.umask(0)
    top = _make_top(dest)
    try:
        if kind == "wide":
            files, dirs, size = _wide(rng, top, count)
        elif kind == "mixed":
            files, dirs, size = _mixed(rng, top, count)
        elif kind == "deep":
            files, dirs, size = _chain(rng, top, count, 2)
        elif kind == "chain":
            files, dirs, size = _chain(rng, top, count, 0)
        elif kind == "filechain":
            files, dirs, size = _chain(rng, top, count, 1)
        elif kind == "sized":
            files, dirs, size = _sized(rng, top, count)
        elif kind == "nodemod":
            files, dirs, size = _nodemod(rng, top, count)
        elif kind == "subdirs":
            files, dirs, size = _subdirs(rng, top, count, False)
        elif kind == "subfiles":
            files, dirs, size = _subdirs(rng, top, count, True)
        else:
            files, dirs, size = 0, 1, 0
    finally:
        os.close(top)
        os.umask(old_umask)
    return {"kind": kind, "seed": seed, "count": count, "files": files,
            "dirs": dirs, "entries": files + dirs, "bytes": size}


def manifest(path):
    """Fingerprint a tree: names, types, sizes and modes, in a fixed order.

    Directories are numbered in the order a sorted depth-first walk meets
    them, and each entry is hashed with the number of its directory, so
    the fingerprint never needs a full path (deep trees have none that
    fits PATH_MAX).  The walk climbs back with "..", holding one
    descriptor however deep the tree is.
    """
    h = hashlib.sha256()
    files = dirs = size = 0
    pending = []          # one list per level above: subdirectories not yet seen
    fd = os.open(path, DIR_FLAGS)
    entered = True
    try:
        while True:
            if entered:
                dirno = dirs
                dirs += 1
                subdirs = []
                for name in sorted(os.listdir(fd)):
                    st = os.stat(name, dir_fd=fd, follow_symlinks=False)
                    sz = st.st_size if stat.S_ISREG(st.st_mode) else 0
                    h.update(b"%d/%s %o %d\n" % (
                        dirno, os.fsencode(name), st.st_mode, sz))
                    if stat.S_ISDIR(st.st_mode):
                        subdirs.append(name)
                    else:
                        files += 1
                        size += sz
                subdirs.reverse()
                pending.append(subdirs)
            if pending[-1]:
                nxt = os.open(pending[-1].pop(), DIR_FLAGS, dir_fd=fd)
                entered = True
            else:
                pending.pop()
                if not pending:
                    break
                nxt = os.open("..", DIR_FLAGS, dir_fd=fd)
                entered = False
            os.close(fd)
            fd = nxt
    finally:
        os.close(fd)
    return {"files": files, "dirs": dirs, "entries": files + dirs,
            "bytes": size, "sha256": h.hexdigest()}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("kind", nargs="?", choices=KINDS)
    ap.add_argument("dest")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int,
                    help="files (wide, mixed, sized), levels (deep, chain), "
                    "entries (nodemod) or subdirectories (subdirs, subfiles)")
    ap.add_argument("--manifest", action="store_true",
                    help="print the fingerprint of the existing tree DEST")
    args = ap.parse_args(argv)
    if args.manifest:
        print(json.dumps(manifest(args.dest)))
        return 0
    if not args.kind:
        ap.error("a tree kind is needed unless --manifest is given")
    print(json.dumps(build(args.kind, args.dest, args.seed, args.count)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
