#!/usr/bin/env python3
"""Time treeax against other ways of removing a directory tree.

Modes (the default is the main table):
    run.py                 removal time, CPU and memory per tree and tool
    run.py --syscalls      system calls per entry, strace -c -f
    run.py --scaling       wide trees of growing size, time per entry
    run.py --chain         a very deep chain under a small descriptor limit
    run.py --threads       treeax, rm -rf, the parallel floor and xargs -P on
                           1, 2, 4, ... up to all CPUs (the run's CPUs are its
                           threads)
    run.py --limits        treeax against rm -rf under a small descriptor limit
                           and under a CPU quota of one CPU (a cgroup)
    run.py --matrix        every tool on every tree shape, place and CPU
                           count (--cpus all,8,1), with verdicts
    run.py --targets       the runs that the speed targets are judged on, and
                           a table of each target, met or missed
    run.py --all           the table, --syscalls, --scaling, --chain,
                           --threads and --limits, in that order

Every mode that measures treeax against a target ends its report with
the verdicts it has figures for.

Every removal gets a freshly generated tree (built outside the timing),
and the tools take turns round by round, so slow drift of the machine
spreads over all of them instead of landing on one.  See README.md.
"""

import argparse
import ctypes
import datetime
import hashlib
import json
import math
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
# Importing gen must not leave a __pycache__ folder in the repository.
sys.dont_write_bytecode = True
import gen  # noqa: E402

PLACES = {"tmpfs": "/dev/shm/treeax-bench", "disk": "/var/tmp/treeax-bench"}
# File systems made for the run on an image file: how to make each, and
# how to mount it.  ext4 gets inodes for a directory of a million files
# and more; the others allocate inodes as they go.
LOOP_FS = {
    "ext4": (["mkfs.ext4", "-q", "-F", "-N", "2500000"], ["mount", "-o", "loop"]),
    "xfs": (["mkfs.xfs", "-q", "-f"], ["mount", "-o", "loop"]),
    "btrfs": (["mkfs.btrfs", "-q", "-f"], ["mount", "-o", "loop"]),
    # ntfs-3g opens the image itself; -f skips zeroing the whole volume.
    "ntfs": (["mkfs.ntfs", "-q", "-F", "-f"], ["ntfs-3g"]),
}
# The Debian package that brings each file system's tools.
LOOP_PKG = {"ext4": "e2fsprogs", "xfs": "xfsprogs", "btrfs": "btrfs-progs",
            "ntfs": "ntfs-3g"}
# A network file system without a network: sshfs to this machine's own
# sftp-server, through a relay that holds every message on its way.
SSHFS_SERVER = "/usr/lib/openssh/sftp-server"
SSHFS_RELAY = os.path.join(HERE, "sftp_relay.py")
TABLE_TREES = ("empty", "wide", "mixed", "deep", "sized")
# Every tree of the targets, for the peak-memory comparison.
RSS_TREES = ("wide", "mixed", "many", "deep", "sized", "nodemod", "subdirs",
             "subfiles")
ALL_TOOLS = ("treeax", "treeax2", "rm", "find", "rmtree", "floor", "pfloor",
             "xargs", "xargs2", "rsync", "rimraf", "rmsync")
# Everything but the floors, which only show the least work possible.
PEERS = ("rm", "find", "rmtree", "xargs", "xargs2", "rsync", "rimraf",
         "rmsync")
MINE = ("treeax", "treeax2")
TABLE_TOOLS = ("treeax", "rm", "find", "rmtree", "floor")
THREAD_TOOLS = ("treeax", "rm", "pfloor", "xargs")
RSS_TOOLS = ("treeax", "rm", "find", "xargs", "rsync")
# Trees by a name of their own: (gen.py kind, count).
NAMED_TREES = {"many": ("mixed", 200_000), "wide1m": ("wide", 1_000_000),
               # Over a slow link, where one of 100,000 files takes minutes.
               "mixed1k": ("mixed", 1_000), "mixed10k": ("mixed", 10_000)}
# Every shape the speed targets speak of; the matrix runs these by default.
SHAPES = ("empty", "wide", "mixed", "many", "deep", "sized", "nodemod",
          "subdirs", "subfiles", "wide1m")
# The trees of many directories the parallel targets are judged on.
PARALLEL_TREES = ("mixed", "many", "nodemod")
FOCUS_TOOLS = ("treeax", "rm")
LABEL = {"treeax": "treeax", "rm": "rm -rf", "find": "find -delete",
         "rmtree": "shutil.rmtree", "floor": "floor (C)",
         "pfloor": "parallel floor (C)", "xargs": "xargs -P rm -rf, depth 1",
         "xargs2": "xargs -P rm -rf, depth 2", "rsync": "rsync --delete",
         "rimraf": "rimraf (node)", "rmsync": "fs.rmSync (node)",
         "treeax2": "treeax, second build"}
RMTREE = "import shutil, sys; shutil.rmtree(sys.argv[1])"
# What a user types to spread rm over the CPUs: the entries at one depth
# handed out in batches, N rm at once, then one rm for what is left.
XARGS = ('find "$1" -mindepth "$2" -maxdepth "$2" -print0 '
         '| xargs -0 -P "$3" -n "$4" rm -rf && rm -rf "$1"')
XARGS_DEPTH = {"xargs": 1, "xargs2": 2}
# Batches per rm at once: fewer leaves CPUs idle while the last rm runs,
# many more pays an exec for every few names (16 names a batch took 11x
# as long as whole command lines on a directory of 300,000 files).
XARGS_BATCHES_PER_JOB = 4
CPU_NOTE = ("A run on N CPUs has only those in its affinity mask: one CPU "
            "is the last of the runner's own mask, N more the first N of it "
            "(taskset -c 0-7 for 8 on a full mask).")
RMSYNC = "require('fs').rmSync(process.argv[1], {recursive: true, force: true})"
RIMRAF = os.path.join(HERE, "node_modules", ".bin", "rimraf")
# rsync empties a directory by making it a copy of an empty one.
RSYNC = 'rsync -a --delete "$2"/ "$1"/ && rmdir "$1"'


def csv(text):
    return [x.strip() for x in text.split(",") if x.strip()]


def median(xs):
    return statistics.median(xs) if xs else None


def fmt_ms(sec):
    if sec is None:
        return "—"
    ms = sec * 1000
    if ms < 10:
        return "%.2f ms" % ms
    if ms < 100:
        return "%.1f ms" % ms
    return "%.0f ms" % ms


def fmt_ratio(x):
    return "—" if x is None else "%.2f" % x


def cpu_ranges(cpus):
    """[0, 1, 2, 5] -> "0-2,5", as taskset -c writes it."""
    out, cpus = [], sorted(cpus)
    i = 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        out.append(str(cpus[i]) if i == j else "%d-%d" % (cpus[i], cpus[j]))
        i = j + 1
    return ",".join(out)


def at_depth(top, depth):
    """How many entries lie exactly DEPTH levels below TOP."""
    level = [top]
    for d in range(1, depth + 1):
        nxt, n = [], 0
        for path in level:
            with os.scandir(path) as it:
                for e in it:
                    n += 1
                    if d < depth and e.is_dir(follow_symlinks=False):
                        nxt.append(e.path)
        if d == depth:
            return n
        level = nxt
    return 0


_LIBC = ctypes.CDLL(None, use_errno=True)


def settle(path):
    """Write back the file system holding PATH, and only that one: a
    sync of every file system would wait for whatever the rest of a
    shared machine is writing, and bill it to the run."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        if _LIBC.syncfs(fd) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "syncfs %s: %s" % (path, os.strerror(err)))
    finally:
        os.close(fd)


def fmt_mib(kb):
    return "—" if kb is None else "%.1f MiB" % (kb / 1024)


def md_table(header, rows, text_cols=1):
    # Labels align left and figures right, so columns of numbers line up
    # when the Markdown is rendered.
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join(":--" if i < text_cols else "--:"
                            for i in range(len(header))) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


class Run:
    def __init__(self, tool, rnd, wall, user, sys_, maxrss, status, gone, log,
                 maxfd=-1):
        self.tool, self.round = tool, rnd
        self.wall, self.user, self.sys, self.maxrss = wall, user, sys_, maxrss
        self.status, self.gone, self.log = status, gone, log
        self.maxfd = maxfd

    @property
    def ok(self):
        return self.status == 0 and self.gone

    @property
    def cpu(self):
        return self.user + self.sys


class Bench:
    def __init__(self, args):
        self.args = args
        self.report = []
        self.failures = []
        self.bindir = args.bin_dir
        # Others may run the bench on this machine at the same time: the
        # compiled helpers are shared, everything a run writes is its own.
        self.scratch = os.path.join(self.bindir, "run-%d" % os.getpid())
        os.makedirs(self.scratch, exist_ok=True)
        self.measure = self._compile("measure")
        self.floor = self._compile("floor")
        self.pfloor = self._compile("pfloor", "-pthread")
        self.answer = os.path.join(self.scratch, "answer-y")
        with open(self.answer, "w") as f:
            f.write("y\n")
        self.rm = shutil.which("rm")
        self.find = shutil.which("find")
        self.rsync = shutil.which("rsync")
        self.empty = os.path.join(self.scratch, "empty")
        os.makedirs(self.empty, exist_ok=True)
        self.checks = []
        self.cold = args.cold
        self.treeax = self._snapshot(args.treeax, "treeax")
        self.treeax2 = None
        if args.treeax2:
            self.treeax2 = self._snapshot(args.treeax2, "treeax2")
            LABEL["treeax2"] = "treeax " + (args.treeax2_label or "second build")
        self.mounts = {}
        self.sshfs = None  # (served directory, mount point, serial)
        self.places = [self.place(item) for item in csv(args.where)]

    def place(self, item):
        """(label, directory) of a place named in --where, made if need be."""
        if item in LOOP_FS:
            return ("loop " + item, self.mount_loop(item))
        if item == "sshfs":
            return ("sshfs, %g ms each way" % self.args.sshfs_delay_ms,
                    self.mount_sshfs())
        path = {"tmpfs": self.args.tmpfs_dir,
                "disk": self.args.disk_dir}.get(item, item)
        path = os.path.join(path, "run-%d" % os.getpid())
        os.makedirs(path, exist_ok=True)
        return (item if item in PLACES else path, path)

    def mount_loop(self, fs):
        """A new file system of type FS on an image file, mounted for
        this run only (main() has put the run in a mount namespace of
        its own, so a crash leaves no mount behind)."""
        if fs in self.mounts:
            return self.mounts[fs][1]
        mkfs, mount = LOOP_FS[fs]
        if not shutil.which(mkfs[0]) or not shutil.which(mount[0]):
            sys.exit("%s or %s is missing (apt-get install %s)"
                     % (mkfs[0], mount[0], LOOP_PKG[fs]))
        where = os.path.join(self.args.image_dir, "run-%d" % os.getpid())
        os.makedirs(where, exist_ok=True)
        image, mnt = os.path.join(where, fs + ".img"), os.path.join(where, fs)
        with open(image, "wb") as f:
            f.truncate(self.args.image_size << 30)
        subprocess.run(mkfs + [image], check=True, stdout=subprocess.DEVNULL)
        os.makedirs(mnt, exist_ok=True)
        subprocess.run(mount + [image, mnt], check=True)
        self.mounts[fs] = (image, mnt)
        return mnt

    def mount_sshfs(self):
        """sshfs over a pipe to a local sftp-server, every message held
        --sshfs-delay-ms each way; the served directory is on tmpfs, so
        the link is all that is slow.  Loopback only: no ssh, no socket."""
        if self.sshfs:
            return self.sshfs[1]
        for what, path in (("sshfs", shutil.which("sshfs")),
                           ("openssh-sftp-server",
                            os.access(SSHFS_SERVER, os.X_OK))):
            if not path:
                sys.exit("%s is missing (apt-get install sshfs "
                         "openssh-sftp-server)" % what)
        served = os.path.join(self.args.tmpfs_dir, "run-%d" % os.getpid(),
                              "sshfs-served")
        mnt = os.path.join(self.args.image_dir, "run-%d" % os.getpid(),
                           "sshfs")
        words = [sys.executable, SSHFS_RELAY,
                 "%g" % self.args.sshfs_delay_ms, SSHFS_SERVER]
        if any(any(c.isspace() for c in w) for w in words):
            sys.exit("sshfs splits its ssh_command at blanks: %r" % words)
        relay = " ".join(words)
        os.makedirs(served)
        os.makedirs(mnt)
        subprocess.run(["sshfs", "-o", "ssh_command=" + relay,
                        "localhost:" + served, mnt], check=True)
        self.sshfs = [served, mnt, 0]
        return mnt

    def unmount_all(self):
        if self.sshfs:
            served, mnt, _ = self.sshfs
            subprocess.run(["umount", mnt], check=False)
            shutil.rmtree(os.path.dirname(served), ignore_errors=True)
            for d in (mnt, os.path.dirname(mnt)):
                try:
                    os.rmdir(d)
                except OSError:
                    pass
            self.sshfs = None
        for image, mnt in self.mounts.values():
            subprocess.run(["umount", mnt], check=False)
            for path, rm in ((mnt, os.rmdir), (image, os.remove)):
                try:
                    rm(path)
                except OSError:
                    pass
            try:
                os.rmdir(os.path.dirname(image))
            except OSError:
                pass
        self.mounts = {}

    # -- plumbing --------------------------------------------------------

    def _compile(self, name, *flags):
        src = os.path.join(HERE, name + ".c")
        out = os.path.join(self.bindir, name)
        if (not os.path.exists(out)
                or os.path.getmtime(out) < os.path.getmtime(src)):
            # Built aside and renamed, so that a run starting meanwhile
            # never executes half a binary.
            tmp = "%s.%d" % (out, os.getpid())
            subprocess.run(["cc", "-O2", *flags, "-o", tmp, src], check=True)
            os.replace(tmp, out)
        return out

    def _snapshot(self, path, name):
        """Copy the binary so that a rebuild during a long run cannot
        mix two versions into one table."""
        setattr(self, name + "_sha", None)
        if not os.access(path, os.X_OK):
            return path
        copy = os.path.join(self.scratch, name)
        shutil.copy2(path, copy)
        with open(copy, "rb") as f:
            setattr(self, name + "_sha", hashlib.sha256(f.read()).hexdigest()[:12])
        return copy

    @staticmethod
    def rimraf_version():
        try:
            with open(os.path.join(HERE, "node_modules", "rimraf",
                                   "package.json")) as f:
                return json.load(f)["version"]
        except (OSError, ValueError, KeyError):
            return "not installed"

    def say(self, text=""):
        print(text, flush=True)
        self.report.append(text)

    def progress(self, text):
        print(text, file=sys.stderr, flush=True)

    def tools(self, defaults):
        names = csv(self.args.tools) if self.args.tools else list(defaults)
        for n in names:
            if n not in ALL_TOOLS:
                sys.exit("unknown tool %r (choose from %s)" % (n, ", ".join(ALL_TOOLS)))
        if "treeax" in names and not os.access(self.treeax, os.X_OK):
            self.progress("!!! %s is not built yet: treeax left out"
                          % self.args.treeax)
            names.remove("treeax")
        if self.treeax2 and "treeax" in names and "treeax2" not in names:
            # A second build is always measured beside the first.
            names.insert(names.index("treeax") + 1, "treeax2")
        if "treeax2" in names and not self.treeax2:
            names.remove("treeax2")
        node = shutil.which("node")
        for n, why in (("rmsync", not node),
                       ("rimraf", not node or not os.access(RIMRAF, os.X_OK))):
            if n in names and why:
                self.say("%s is not installed (apt-get install nodejs npm; "
                         "npm install --prefix bench): %s left out."
                         % ("node" if not node else "rimraf", LABEL[n]))
                self.say()
                names.remove(n)
        if "rsync" in names and not self.rsync:
            self.say("rsync is not installed (apt-get install rsync): "
                     "rsync --delete left out.")
            self.say()
            names.remove("rsync")
        return names

    def argv(self, tool, target, cpus=None, info=None):
        # xargs runs as many rm at once as the run may use CPUs.
        jobs = cpus or len(os.sched_getaffinity(0))
        if tool in XARGS_DEPTH:
            depth = XARGS_DEPTH[tool]
            # The batch size a user who knows the tree would choose; xargs
            # still cuts a batch short where the command line is full.
            found = (info or {}).get("at_depth", {}).get(depth, 1)
            batch = max(1, math.ceil(found / (XARGS_BATCHES_PER_JOB * jobs)))
            return ["/bin/sh", "-c", XARGS, "sh", target, str(depth),
                    str(jobs), str(batch)]
        return {"treeax": [self.treeax, target],
                "treeax2": [self.treeax2, target],
                "rm": [self.rm, "-rf", target],
                "find": [self.find, target, "-delete"],
                "rmtree": [sys.executable, "-c", RMTREE, target],
                "floor": [self.floor, target],
                "pfloor": [self.pfloor, target],
                "rsync": ["/bin/sh", "-c", RSYNC, "sh", target, self.empty],
                "rimraf": [RIMRAF, target],
                "rmsync": ["node", "-e", RMSYNC, target],
                }[tool]

    def count_for(self, kind):
        return {"wide": self.args.wide_count,
                "subdirs": self.args.subdirs_count}.get(kind)

    def tree_of(self, name):
        """(gen.py kind, count) of a tree named in an option."""
        kind, count = NAMED_TREES.get(name, (name, None))
        if kind not in gen.KINDS:
            sys.exit("unknown tree %r (choose from %s)" % (
                name, ", ".join(list(gen.KINDS) + list(NAMED_TREES))))
        return kind, count if count is not None else self.count_for(kind)

    def scrub(self, target):
        if os.path.lexists(target):
            subprocess.run([self.rm, "-rf", target], check=False)

    def fresh(self, base, kind, count=None):
        """Build a new tree and settle the file system before timing."""
        target = built = os.path.join(base, kind)
        if self.sshfs and base == self.sshfs[1]:
            # Built straight into the served directory, not over the slow
            # link, each time under a new name: what sshfs and the kernel
            # remember of the last tree cannot stand for this one.
            self.sshfs[2] += 1
            name = "%s.%d" % (kind, self.sshfs[2])
            target = os.path.join(base, name)
            built = os.path.join(self.sshfs[0], name)
        self.scrub(built)
        info = gen.build(kind, built, self.args.seed, count)
        # Counted before the caches are dropped, so a cold run stays cold.
        info["at_depth"] = {d: at_depth(built, d) for d in XARGS_DEPTH.values()}
        # Writing back the freshly made tree must not be billed to the
        # remover that happens to run next.
        settle(os.path.dirname(built))
        if self.cold:
            with open("/proc/sys/vm/drop_caches", "w") as f:
                f.write("3\n")
        return target, info

    def cpu_list(self, n):
        """N CPUs of the runner's own mask: the last one alone for one CPU,
        else the first N, as taskset -c 0-7 would give on a full mask."""
        mask = sorted(os.sched_getaffinity(0))
        return cpu_ranges(mask[-1:] if n == 1 else mask[:n])

    def remove(self, tool, target, rnd, what, nofile=None, cpus=None,
               cgroup=None, info=None):
        res = os.path.join(self.scratch, "result")
        logpath = os.path.join(self.scratch, "tool-output")
        cmd = [self.measure, "-o", res]
        if nofile:
            cmd += ["-n", str(nofile)]
        if cpus:
            # The CPUs a run may use are its threads: treeax and the
            # parallel floor size their pools by the affinity mask.
            cmd += ["-a", self.cpu_list(cpus), "-f"]
        if cgroup:
            cmd += ["-g", cgroup]
        cmd += ["--"] + self.argv(tool, target, cpus, info)
        with open(self.answer, "rb") as fin, open(logpath, "w+b") as log:
            rc = subprocess.call(cmd, stdin=fin, stdout=log, stderr=log)
            log.seek(0)
            output = log.read().decode(errors="replace")
        if rc != 0:
            sys.exit("measure failed (%d) for %s: %s" % (rc, cmd, output))
        with open(res) as f:
            vals = dict(kv.split("=") for kv in f.read().split())
        run = Run(tool, rnd, int(vals["wall_ns"]) / 1e9,
                  int(vals["user_us"]) / 1e6, int(vals["sys_us"]) / 1e6,
                  int(vals["maxrss_kb"]), int(vals["status"]),
                  not os.path.lexists(target), output,
                  int(vals.get("maxfd", -1)))
        if not run.ok:
            self.fail(tool, what, rnd, run.status, run.gone, output)
            self.scrub(target)
        settle(os.path.dirname(target))
        return run

    def fail(self, tool, what, rnd, status, gone, output):
        msg = "%s on %s, round %d: exit status %d, %s" % (
            LABEL[tool], what, rnd + 1, status,
            "tree removed" if gone else "TREE STILL THERE")
        self.failures.append((tool, msg))
        tail = "\n".join(output.strip().splitlines()[-5:])
        self.progress("\n" + "!" * 72 + "\nFAILED: " + msg +
                      ("\n  output: " + tail.replace("\n", "\n          ")
                       if tail else "") + "\n" + "!" * 72)

    def rounds(self, base, kind, count, tools, what, nofile=None, cpus=None,
               cgroup=None):
        """Run every tool once per round on its own fresh tree."""
        runs = {t: [] for t in tools}
        info = None
        for rnd in range(self.args.runs):
            for tool in tools:
                target, info = self.fresh(base, kind, count)
                run = self.remove(tool, target, rnd, what, nofile, cpus,
                                  cgroup, info)
                runs[tool].append(run)
                self.progress("  %-28s round %d/%d  %-14s %9s  %s" % (
                    what, rnd + 1, self.args.runs, LABEL[tool],
                    fmt_ms(run.wall), "ok" if run.ok else "FAILED"))
        return runs, info

    # -- summaries -------------------------------------------------------

    @staticmethod
    def stats(runs, tool, base="rm"):
        good = [r for r in runs[tool] if r.ok]
        s = {"n": len(runs[tool]), "ok": len(good),
             "wall": median([r.wall for r in good]),
             "cpu": median([r.cpu for r in good]),
             "user": median([r.user for r in good]),
             "sys": median([r.sys for r in good]),
             "rss": median([r.maxrss for r in good]),
             "maxfd": max([r.maxfd for r in good], default=None),
             "ratio": None, "paired": None, "cpu_ratio": None}
        if base in runs and s["wall"] is not None:
            ref = [r for r in runs[base] if r.ok]
            if ref:
                s["ratio"] = s["wall"] / median([r.wall for r in ref])
                refcpu = median([r.cpu for r in ref])
                if refcpu:
                    s["cpu_ratio"] = s["cpu"] / refcpu
            pairs = [a.wall / b.wall for a, b in zip(runs[tool], runs[base])
                     if a.ok and b.ok and b.wall > 0]
            s["paired"] = median(pairs)
        return s

    def say_sizes(self, names, sizes):
        for name in names:
            i = sizes[name]
            self.say("- %s: %s entries (%s files, %s directories, %s bytes)" % (
                name, f"{i['entries']:,}", f"{i['files']:,}", f"{i['dirs']:,}",
                f"{i['bytes']:,}"))
        self.say()

    def raw_rows(self, what, runs):
        rows = []
        for rnd in range(self.args.runs):
            for tool, rs in runs.items():
                r = rs[rnd]
                rows.append([what, r.round + 1, LABEL[tool], fmt_ms(r.wall),
                             fmt_ms(r.user), fmt_ms(r.sys), r.maxrss,
                             r.status, "yes" if r.gone else "NO"])
        return rows

    def print_raw(self, rows):
        if self.args.raw and rows:
            self.say()
            self.say(md_table(["tree", "round", "tool", "wall", "user", "sys",
                               "peak RSS KiB", "exit", "gone"],
                              rows, text_cols=3))

    # -- modes -----------------------------------------------------------

    # -- targets -----------------------------------------------------

    def check(self, target, case, mine, theirs, ratio, limit, met=None):
        """Record one verdict for the table at the end of the report."""
        if met is None:
            met = ratio is not None and ratio <= limit
        self.checks.append([target, case, mine, theirs, fmt_ratio(ratio),
                            "≤ %.2f" % limit if limit is not None else "—",
                            "met" if met else "**missed**"])

    def check_rss(self, runs, case):
        if "treeax" not in runs or "rm" not in runs:
            return
        a, b = self.stats(runs, "treeax"), self.stats(runs, "rm")
        if a["rss"] is not None and b["rss"] is not None:
            self.check("peak RSS ≤ rm -rf's", case, fmt_mib(a["rss"]),
                       fmt_mib(b["rss"]), a["rss"] / b["rss"], 1.0)

    def verdicts(self):
        if not self.checks:
            return
        self.say("## Targets (medians; ratios are treeax over the figure "
                 "beside it)")
        self.say()
        self.say(md_table(["target", "case", "treeax", "against", "ratio",
                           "limit", "verdict"], self.checks, text_cols=2))
        self.say()

    # -- modes -----------------------------------------------------------

    def table(self, trees=None, tools=None, title=None):
        tools = self.tools(tools or TABLE_TOOLS)
        trees = trees or (csv(self.args.trees) if self.args.trees
                          else list(TABLE_TREES))
        rows, raw, sizes = [], [], {}
        for place, base in self.places:
            for name in trees:
                kind, count = self.tree_of(name)
                what = "%s (%s)" % (name, place)
                runs, info = self.rounds(base, kind, count, tools, what)
                sizes[name] = info
                raw += self.raw_rows(what, runs)
                self.check_rss(runs, "%s, %s, all CPUs" % (name, place))
                for tool in tools:
                    s = self.stats(runs, tool)
                    rows.append([name, place, LABEL[tool], fmt_ms(s["wall"]),
                                 fmt_ratio(s["ratio"]), fmt_ratio(s["paired"]),
                                 fmt_ms(s["cpu"]), fmt_ratio(s["cpu_ratio"]),
                                 fmt_mib(s["rss"]),
                                 "%d/%d" % (s["ok"], s["n"])])
        self.say("## %s (medians of %d runs)" % (
            title or "Removal time, CPU and peak memory", self.args.runs))
        self.say()
        if "xargs" in tools:
            self.say("xargs -P runs one rm per 16 top-level entries, as many "
                     "at once as the run has CPUs (%d here); its peak RSS is "
                     "that of its largest process (rusage keeps the largest "
                     "child, not the sum), and its CPU time is the sum." %
                     len(os.sched_getaffinity(0)))
            self.say()
        self.say_sizes(trees, sizes)
        self.say(md_table(["tree", "where", "tool", "wall", "÷ rm (medians)",
                           "÷ rm (paired)", "user+sys", "CPU ÷ rm",
                           "peak RSS", "ok"], rows, text_cols=3))
        self.print_raw(raw)
        self.say()

    def scaling(self):
        tools = self.tools(FOCUS_TOOLS)
        place, base = self.places[0]
        rows, raw = [], []
        for n in [int(x) for x in csv(self.args.wide_sizes)]:
            what = "wide %s (%s)" % (f"{n:,}", place)
            runs, info = self.rounds(base, "wide", n, tools, what)
            raw += self.raw_rows(what, runs)
            self.check_rss(runs, "wide %s, %s" % (f"{n:,}", place))
            for tool in tools:
                s = self.stats(runs, tool)
                per = lambda x: "—" if x is None else "%.0f ns" % (x * 1e9 / info["entries"])
                rows.append([f"{n:,}", LABEL[tool], fmt_ms(s["wall"]),
                             per(s["wall"]), per(s["cpu"]),
                             fmt_ratio(s["ratio"]), fmt_ratio(s["paired"]),
                             fmt_mib(s["rss"]), "%d/%d" % (s["ok"], s["n"])])
        self.say("## Scaling: wide directory, %s (medians of %d runs)"
                 % (place, self.args.runs))
        self.say()
        self.say(md_table(["files", "tool", "wall", "wall per entry",
                           "CPU per entry", "÷ rm (medians)", "÷ rm (paired)",
                           "peak RSS", "ok"], rows, text_cols=2))
        self.print_raw(raw)
        self.say()

    def chain(self):
        tools = self.tools(FOCUS_TOOLS)
        place, base = self.places[0]
        depth, nofile = self.args.chain_depth, self.args.nofile
        what = "chain %s (%s)" % (f"{depth:,}", place)
        runs, info = self.rounds(base, "chain", depth, tools, what, nofile)
        rows = []
        for tool in tools:
            s = self.stats(runs, tool)
            rows.append([LABEL[tool], fmt_ms(s["wall"]), fmt_ratio(s["ratio"]),
                         fmt_ratio(s["paired"]), fmt_ms(s["user"]),
                         fmt_ms(s["sys"]), fmt_mib(s["rss"]),
                         "%d/%d" % (s["ok"], s["n"])])
        self.say("## Deep chain: %s nested directories, descriptor limit %d, "
                 "%s (medians of %d runs)" % (f"{depth:,}", nofile, place,
                                             self.args.runs))
        self.say()
        self.say(md_table(["tool", "wall", "÷ rm (medians)", "÷ rm (paired)",
                           "user", "sys", "peak RSS", "ok"], rows))
        self.print_raw(self.raw_rows(what, runs))
        self.say()

    def thread_counts(self):
        if self.args.thread_counts:
            return [int(x) for x in csv(self.args.thread_counts)]
        top, n, counts = os.cpu_count(), 1, []
        while n < top:
            counts.append(n)
            n *= 2
        return counts + [top]

    def threads(self, trees=None, counts=None, tools=None, title=None):
        tools = self.tools(tools or THREAD_TOOLS)
        trees = trees or csv(self.args.thread_trees)
        counts = counts or self.thread_counts()
        top = os.cpu_count()
        rows, raw, sizes = [], [], {}
        for place, base in self.places:
            for name in trees:
                kind, count = self.tree_of(name)
                for cpus in counts:
                    what = "%s (%s), %d CPU%s" % (name, place, cpus,
                                                  "" if cpus == 1 else "s")
                    runs, info = self.rounds(base, kind, count, tools, what,
                                             cpus=cpus)
                    sizes[name] = info
                    raw += self.raw_rows(what, runs)
                    floor = (self.stats(runs, "pfloor", base="pfloor")
                             if "pfloor" in runs else None)
                    for tool in tools:
                        s = self.stats(runs, tool)
                        vs_floor = cpu_floor = None
                        if floor and floor["wall"] and s["wall"] is not None:
                            vs_floor = s["wall"] / floor["wall"]
                            if floor["cpu"]:
                                cpu_floor = s["cpu"] / floor["cpu"]
                        rows.append([name, place, cpus, LABEL[tool],
                                     fmt_ms(s["wall"]), fmt_ratio(s["ratio"]),
                                     fmt_ratio(s["paired"]), fmt_ratio(vs_floor),
                                     fmt_ms(s["cpu"]), fmt_ratio(s["cpu_ratio"]),
                                     fmt_ratio(cpu_floor),
                                     fmt_mib(s["rss"]),
                                     "—" if s["maxfd"] is None else s["maxfd"],
                                     "%d/%d" % (s["ok"], s["n"])])
                    self.thread_checks(runs, name, place, cpus, top)
        self.section(
            title or "Threads: removal on 1, 2, 4, ... CPUs", self.args.runs,
            CPU_NOTE + " treeax sizes its pool by that mask, the parallel "
            "floor runs a thread per CPU, xargs -P N rm at once, rm -rf one "
            "thread whatever N is. %d CPUs here." % top, trees, sizes,
            ["tree", "where", "CPUs", "tool", "wall", "÷ rm (medians)",
             "÷ rm (paired)", "÷ floor", "user+sys", "CPU ÷ rm",
             "CPU ÷ floor", "peak RSS", "most fds", "ok"], rows, raw)

    def section(self, title, runs, note, trees, sizes, header, rows, raw):
        """One report section of a mode that runs each case on N CPUs."""
        self.say("## %s (medians of %d runs)" % (title, runs))
        self.say()
        self.say(note)
        self.say()
        self.say_sizes(trees, sizes)
        self.say(md_table(header, rows, text_cols=4))
        self.print_raw(raw)
        self.say()

    def thread_checks(self, runs, name, place, cpus, top):
        if "treeax" not in runs:
            return
        me = self.stats(runs, "treeax")
        case = "%s, %s, %d CPU%s" % (name, place, cpus, "" if cpus == 1 else "s")
        if me["wall"] is None:
            self.check("treeax removes the tree", case, "failed", "—", None,
                       None, met=False)
            return
        floor = self.stats(runs, "pfloor", base="pfloor") if "pfloor" in runs else None
        if floor and floor["wall"]:
            if cpus == top and name in PARALLEL_TREES:
                self.check("wall ≤ 1.1× parallel floor", case,
                           fmt_ms(me["wall"]), fmt_ms(floor["wall"]),
                           me["wall"] / floor["wall"], 1.1)
            if floor["cpu"]:
                self.check("CPU ≤ 1.1× floor's, same threads", case,
                           fmt_ms(me["cpu"]), fmt_ms(floor["cpu"]),
                           me["cpu"] / floor["cpu"], 1.1)
        if "xargs" in runs and cpus == top and name in PARALLEL_TREES:
            x = self.stats(runs, "xargs")
            if x["wall"]:
                self.check("faster than xargs -P %d rm -rf" % cpus, case,
                           fmt_ms(me["wall"]), fmt_ms(x["wall"]),
                           me["wall"] / x["wall"], None,
                           met=me["wall"] < x["wall"])
        if "rm" in runs and cpus == 1 and name == "wide":
            r = self.stats(runs, "rm")
            if r["wall"]:
                self.check("one wide directory, 1 CPU: ≤ 1.0× rm -rf", case,
                           fmt_ms(me["wall"]), fmt_ms(r["wall"]),
                           me["wall"] / r["wall"], 1.0)
        self.check_rss(runs, case)

    # -- limits ----------------------------------------------------------

    def quota_group(self, cpus):
        """Make a cgroup holding CPUS CPUs of quota; return (dir, procs file)."""
        name = "treeax-bench-%d" % os.getpid()
        v1 = "/sys/fs/cgroup/cpu"
        period = 100_000
        if os.path.exists(os.path.join(v1, "cpu.cfs_quota_us")):
            path = os.path.join(v1, name)
            os.mkdir(path)
            # The period first: a quota is checked against the period in force.
            with open(os.path.join(path, "cpu.cfs_period_us"), "w") as f:
                f.write("%d\n" % period)
            with open(os.path.join(path, "cpu.cfs_quota_us"), "w") as f:
                f.write("%d\n" % (period * cpus))
            return path, os.path.join(path, "tasks")
        root = "/sys/fs/cgroup"
        try:
            with open(os.path.join(root, "cgroup.subtree_control")) as f:
                v2 = "cpu" in f.read().split()
        except OSError:
            v2 = False
        if v2:
            path = os.path.join(root, name)
            os.mkdir(path)
            with open(os.path.join(path, "cpu.max"), "w") as f:
                f.write("%d %d\n" % (period * cpus, period))
            return path, os.path.join(path, "cgroup.procs")
        return None, None

    def limits(self):
        """treeax against rm -rf where a limit, not the tree, sets the pace."""
        tools = self.tools(FOCUS_TOOLS)
        place, base = self.places[0]
        small = self.args.small_nofile
        cases = [("subfiles", self.args.subfiles_count, small, None,
                  "%s subdirectories of one file, descriptor limit %d"
                  % (f"{self.args.subfiles_count:,}", small), 1.5),
                 ("chain", self.args.chain_depth, self.args.nofile, None,
                  "chain of %s, descriptor limit %d"
                  % (f"{self.args.chain_depth:,}", self.args.nofile), None),
                 ("chain", self.args.chain_depth, small, None,
                  "chain of %s, descriptor limit %d"
                  % (f"{self.args.chain_depth:,}", small), 1.5)]
        for name in csv(self.args.quota_trees):
            cases.append((name, None, None, "quota",
                          "%s, CPU quota of %d CPU" % (name, self.args.quota_cpus),
                          1.25))
        rows, raw = [], []
        group = None
        try:
            for name, count, nofile, quota, what, limit in cases:
                kind, default = self.tree_of(name)
                count = count or default
                procs = None
                if quota:
                    if group is None:
                        group, procs_file = self.quota_group(self.args.quota_cpus)
                        if group is None:
                            self.say("No cgroup with a CPU controller to make "
                                     "a quota in: the quota rows are left out.")
                            self.say()
                            group = False
                    if group is False:
                        continue
                    procs = procs_file
                runs, info = self.rounds(base, kind, count, tools, what,
                                         nofile=nofile, cgroup=procs)
                raw += self.raw_rows(what, runs)
                for tool in tools:
                    s = self.stats(runs, tool)
                    rows.append([what, LABEL[tool], fmt_ms(s["wall"]),
                                 fmt_ratio(s["ratio"]), fmt_ratio(s["paired"]),
                                 fmt_ms(s["cpu"]), fmt_mib(s["rss"]),
                                 "%d/%d" % (s["ok"], s["n"])])
                if "treeax" in runs:
                    me = self.stats(runs, "treeax")
                    r = self.stats(runs, "rm") if "rm" in runs else None
                    passed = me["ok"] == me["n"]
                    ratio = (me["wall"] / r["wall"]
                             if r and r["wall"] and me["wall"] else None)
                    if limit is None:
                        self.check("removes it", what + ", " + place,
                                   "%d/%d ok" % (me["ok"], me["n"]),
                                   fmt_ms(r["wall"]) if r else "—", ratio,
                                   None, met=passed)
                    else:
                        self.check("≤ %.2f× rm -rf" % limit, what + ", " + place,
                                   fmt_ms(me["wall"]),
                                   fmt_ms(r["wall"]) if r else "—", ratio,
                                   limit, met=passed and ratio is not None
                                   and ratio <= limit)
                    self.check_rss(runs, what + ", " + place)
        finally:
            if group:
                os.rmdir(group)
        self.say("## Limits: a small descriptor limit, a CPU quota, %s "
                 "(medians of %d runs)" % (place, self.args.runs))
        self.say()
        self.say("The descriptor limit is set (soft and hard) in the child "
                 "just before exec; the quota is a cgroup made for the run "
                 "(cfs_quota_us = %d × cfs_period_us = 100000 on v1, cpu.max "
                 "on v2), which the tool is moved into before exec and which "
                 "is removed afterwards." % self.args.quota_cpus)
        self.say()
        self.say(md_table(["case", "tool", "wall", "÷ rm (medians)",
                           "÷ rm (paired)", "user+sys", "peak RSS", "ok"],
                          rows, text_cols=2))
        self.print_raw(raw)
        self.say()

    # -- matrix and targets ----------------------------------------------

    def cpu_modes(self, text):
        top = len(os.sched_getaffinity(0))
        out = []
        for x in csv(text):
            n = top if x == "all" else int(x)
            if not 1 <= n <= top:
                sys.exit("--cpus %s: this run may use %d CPUs" % (x, top))
            if n not in out:
                out.append(n)
        return out

    def matrix(self, trees=None, cpus=None, tools=None, places=None,
               title=None, runs=None):
        """Every tool on every tree, place and CPU count, with verdicts.
        On one CPU only treeax, rm -rf and the floor run: the one-CPU
        target is held against rm -rf alone."""
        tools = self.tools(tools or (csv(self.args.tools) if self.args.tools
                                     else ("treeax",) + PEERS + ("pfloor",)))
        trees = trees or (csv(self.args.trees) if self.args.trees else SHAPES)
        cpus = cpus or self.cpu_modes(self.args.cpus)
        places = places or self.places
        saved, self.args.runs = self.args.runs, runs or self.args.runs
        rows, raw, sizes = [], [], {}
        try:
            for place, base in places:
                for name in trees:
                    kind, count = self.tree_of(name)
                    for n in cpus:
                        here = [t for t in tools if n > 1 or t in
                                MINE + ("rm", "floor")]
                        what = "%s (%s%s), %d CPU%s" % (
                            name, place, ", cold" if self.cold else "", n,
                            "" if n == 1 else "s")
                        runs_, info = self.rounds(base, kind, count, here,
                                                  what, cpus=n)
                        sizes[name] = info
                        raw += self.raw_rows(what, runs_)
                        floor = next((self.stats(runs_, f, base=f) for f in
                                      ("pfloor", "floor") if f in runs_), None)
                        for tool in here:
                            s = self.stats(runs_, tool)
                            vs = (s["wall"] / floor["wall"] if floor and
                                  floor["wall"] and s["wall"] else None)
                            rows.append([name, place, n, LABEL[tool],
                                         fmt_ms(s["wall"]),
                                         fmt_ratio(s["ratio"]),
                                         fmt_ratio(s["paired"]),
                                         fmt_ratio(vs), fmt_ms(s["cpu"]),
                                         fmt_mib(s["rss"]),
                                         "%d/%d" % (s["ok"], s["n"])])
                        for me in MINE:
                            if me in runs_:
                                self.case_checks(runs_, me, name, kind, count,
                                                 place, n, what)
        finally:
            runs_done, self.args.runs = self.args.runs, saved
        self.section(
            title or "Every tool on every tree", runs_done,
            CPU_NOTE + " xargs -P runs N rm at once, on batches of the "
            "entries at its depth (about %d batches per rm at once, none "
            "longer than a command line); its peak RSS is that of its "
            "largest process, its CPU the sum. \"÷ floor\" is over the "
            "parallel floor where it ran, else the floor."
            % XARGS_BATCHES_PER_JOB, trees, sizes,
            ["tree", "where", "CPUs", "tool", "wall", "÷ rm (medians)",
             "÷ rm (paired)", "÷ floor", "user+sys", "peak RSS", "ok"],
            rows, raw)

    def case_checks(self, runs, me, name, kind, count, place, cpus, what):
        """The verdicts one case of the matrix has figures for."""
        mine = self.stats(runs, me)
        case = what if me == "treeax" else "%s: %s" % (LABEL[me], what)
        if mine["wall"] is None:
            self.check("removes the tree", case, "failed", "—", None, None,
                       met=False)
            return
        peers = [(self.stats(runs, t)["wall"], t) for t in runs if t in PEERS]
        peers = [(w, t) for w, t in peers if w is not None]
        # On ntfs-3g the target is rm -rf's pace, not a race.
        if peers and cpus > 1 and place != "loop ntfs":
            w, t = min(peers)
            self.check("faster than every peer", case, fmt_ms(mine["wall"]),
                       "%s %s" % (LABEL[t], fmt_ms(w)), mine["wall"] / w,
                       None, met=mine["wall"] < w)
        floor = (self.stats(runs, "pfloor", base="pfloor")
                 if "pfloor" in runs else None)
        if floor and floor["wall"] and name in PARALLEL_TREES and cpus > 1:
            self.check("wall ≤ 1.1× parallel floor", case,
                       fmt_ms(mine["wall"]), fmt_ms(floor["wall"]),
                       mine["wall"] / floor["wall"], 1.1)
            if floor["cpu"]:
                self.check("CPU ≤ 1.1× floor's", case, fmt_ms(mine["cpu"]),
                           fmt_ms(floor["cpu"]), mine["cpu"] / floor["cpu"],
                           1.1)
        r = self.stats(runs, "rm") if "rm" in runs else None
        if r and r["wall"]:
            ratio = mine["wall"] / r["wall"]
            against = fmt_ms(r["wall"]) + " (rm -rf)"
            if kind == "wide" and (count or 0) >= 1_000_000 and cpus >= 8:
                self.check("wide, 8+ CPUs: ≤ 0.6× rm -rf", case,
                           fmt_ms(mine["wall"]), against, ratio, 0.6)
            if cpus == 1:
                self.check("one CPU: ≤ 1.0× rm -rf", case,
                           fmt_ms(mine["wall"]), against, ratio, 1.0)
            if place == "loop ntfs" and kind in ("filechain", "deep",
                                                     "chain"):
                self.check("ntfs-3g chain: ≤ 1.1× rm -rf", case,
                           fmt_ms(mine["wall"]), against, ratio, 1.1)
            if r["rss"] and mine["rss"] is not None:
                self.check("peak RSS ≤ rm -rf's", case, fmt_mib(mine["rss"]),
                           fmt_mib(r["rss"]), mine["rss"] / r["rss"], 1.0)

    def targets(self):
        """The runs the speed targets are judged on, one preset, the
        cases that decide most first.  Below all CPUs the one-threaded
        peers that never lead (shutil.rmtree, rsync) are left out: their
        pace does not depend on the CPUs, and the run at all CPUs has
        them."""
        top = len(os.sched_getaffinity(0))
        eight = min(8, top)
        fewer = [t for t in ("treeax",) + PEERS + ("pfloor",)
                 if t not in ("rmtree", "rsync")]
        wide_runs = self.args.wide_runs
        big = list(PARALLEL_TREES) + ["sized"]
        rest = [t for t in SHAPES if t not in big and t != "wide1m"]
        self.matrix(trees=big, cpus=[top],
                    title="Trees of many directories, and big files")
        if eight < top:
            self.matrix(trees=big, cpus=[eight], tools=fewer,
                        title="Trees of many directories, and big files")
        self.matrix(trees=["wide1m"], cpus=[eight], runs=wide_runs,
                    tools=fewer, title="One directory of 1,000,000 files")
        self.matrix(trees=SHAPES, cpus=[1], title="One CPU")
        self.matrix(trees=rest, cpus=[top], title="The other shapes")
        if eight < top:
            self.matrix(trees=rest, cpus=[eight], tools=fewer,
                        title="The other shapes")
        ext4 = [p for p in self.places if p[0] == "loop ext4"]
        if ext4:
            self.cold = True
            try:
                self.matrix(trees=["wide1m"], cpus=[eight], places=ext4,
                            runs=wide_runs,
                            tools=["treeax", "rm", "find", "xargs"],
                            title="One directory of 1,000,000 files, cold cache")
            finally:
                self.cold = self.args.cold
        self.matrix(trees=["filechain"], cpus=[top, 1],
                    places=[self.place("ntfs")], tools=["treeax", "rm"],
                    title="A 1,000-level chain with a file per level on ntfs-3g")

    STRACE_ROW = re.compile(
        r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?(\w+)\s*$")

    def strace_counts(self, tool, target, what):
        out = os.path.join(self.scratch, "strace-" + tool)
        with open(self.answer, "rb") as fin:
            proc = subprocess.run(["strace", "-f", "-c", "-o", out, "--"]
                                  + self.argv(tool, target), stdin=fin,
                                  stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
        gone = not os.path.lexists(target)
        if proc.returncode != 0 or not gone:
            self.fail(tool, what, 0, proc.returncode, gone,
                      proc.stdout.decode(errors="replace"))
            self.scrub(target)
        counts, errors = {}, {}
        with open(out) as f:
            for line in f:
                m = self.STRACE_ROW.match(line)
                if m and m.group(3) != "total":
                    counts[m.group(3)] = int(m.group(1))
                    errors[m.group(3)] = int(m.group(2) or 0)
        return counts, errors

    def syscalls(self):
        if not shutil.which("strace"):
            sys.exit("strace is not installed (apt-get install strace)")
        tools = self.tools(FOCUS_TOOLS)
        place, base = self.places[0]
        kind = self.args.syscall_tree
        count = self.args.wide_count if kind == "wide" else None
        per_tool, startup, info = {}, {}, None
        for tool in tools:
            target, _ = self.fresh(base, "empty")
            startup[tool] = sum(self.strace_counts(tool, target, "empty")[0].values())
            target, info = self.fresh(base, kind, count)
            per_tool[tool] = self.strace_counts(tool, target, kind)
            self.progress("  strace %-14s done" % LABEL[tool])
        n = info["entries"]
        self.say("## System calls: %s tree, %s entries, %s (strace -c -f)"
                 % (kind, f"{n:,}", place))
        self.say()
        rows = []
        for tool in tools:
            total = sum(per_tool[tool][0].values())
            rows.append([LABEL[tool], f"{total:,}", "%.3f" % (total / n),
                         f"{startup[tool]:,}",
                         "%.3f" % ((total - startup[tool]) / n)])
        self.say(md_table(["tool", "calls", "calls per entry",
                           "calls on an empty directory",
                           "per entry, less that start-up cost"], rows))
        self.say()
        names = sorted({c for t in tools for c in per_tool[t][0]},
                       key=lambda c: -max(per_tool[t][0].get(c, 0) for t in tools))
        header = ["system call"]
        for tool in tools:
            header += [LABEL[tool], "per entry", "errors"]
        rows = []
        for c in names:
            row = [c]
            for tool in tools:
                calls = per_tool[tool][0].get(c, 0)
                row += [f"{calls:,}" if calls else "", "%.3f" % (calls / n)
                        if calls else "", per_tool[tool][1].get(c) or ""]
            rows.append(row)
        self.say(md_table(header, rows))
        self.say()

    def header(self):
        def first_line(cmd):
            try:
                return subprocess.run(cmd, capture_output=True, text=True
                                      ).stdout.splitlines()[0]
            except (OSError, IndexError):
                return "?"
        cpu = "?"
        try:
            with open("/proc/cpuinfo") as f:
                cpu = next(l.split(":", 1)[1].strip() for l in f
                           if l.startswith("model name"))
        except (OSError, StopIteration):
            pass
        rev = first_line(["git", "-C", REPO, "rev-parse", "--short", "HEAD"])
        dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain",
                                "--", "tool", "platform", "CMakeLists.txt"],
                               capture_output=True, text=True).stdout.strip()
        self.say("# treeax removal benchmark, %s" %
                 datetime.datetime.now().strftime("%Y-%m-%d %H:%M"))
        self.say()
        self.say("- machine: %s, %d cores, Linux %s" % (
            cpu, os.cpu_count(), platform.release()))
        for place, base in self.places:
            # findmnt names ext4 as such; stat -f only knows "ext2/ext3".
            fs = first_line(["findmnt", "-n", "-o", "FSTYPE", "-T", base])
            if fs == "?":
                fs = first_line(["stat", "-f", "-c", "%T", base])
            self.say("- %s: %s (%s)" % (place, base, fs))
        self.say("- treeax: %s (sha256 %s…), source at commit %s%s" % (
            self.args.treeax, self.treeax_sha, rev,
            " with uncommitted changes" if dirty else ""))
        if self.treeax2:
            self.say("- %s: %s (sha256 %s…)" % (
                LABEL["treeax2"], self.args.treeax2, self.treeax2_sha))
        self.say("- peers: %s; %s; %s; Python %s shutil.rmtree" % (
            first_line([self.rm, "--version"]),
            first_line([self.find, "--version"]),
            first_line([self.rsync, "--version"]) if self.rsync
            else "rsync not installed", platform.python_version()))
        # The machine is shared: the load at the start says how quiet it was.
        self.say("- load average at the start: %.2f %.2f %.2f" % os.getloadavg())
        self.say("- seed %d, %d runs per tool%s" % (
            self.args.seed, self.args.runs,
            ", caches dropped before each run" if self.args.cold else ""))
        self.say("- node %s, rimraf %s" % (
            first_line(["node", "--version"]) if shutil.which("node") else "—",
            self.rimraf_version()))
        self.say()


def main():
    ap = argparse.ArgumentParser(
        description=__doc__.split("\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="\n".join(__doc__.split("\n")[1:]))
    mode = ap.add_argument_group("modes")
    mode.add_argument("--syscalls", action="store_true")
    mode.add_argument("--scaling", action="store_true")
    mode.add_argument("--chain", action="store_true")
    mode.add_argument("--threads", action="store_true")
    mode.add_argument("--limits", action="store_true")
    mode.add_argument("--matrix", action="store_true")
    mode.add_argument("--targets", action="store_true")
    mode.add_argument("--all", action="store_true")
    ap.add_argument("--trees", help="for the table: comma list of gen.py "
                    "kinds or many (default %s)" % ",".join(TABLE_TREES))
    ap.add_argument("--tools", help="comma list of %s (default: all for the "
                    "table, treeax,rm for the other modes)" % ",".join(ALL_TOOLS))
    ap.add_argument("--runs", type=int, default=5, help="runs per tool (5)")
    ap.add_argument("--where",
                    help="comma list of tmpfs, disk, %s (a file system made "
                    "on an image for the run), sshfs (to a local "
                    "sftp-server over a slow link) or directories; the table and "
                    "the matrix cover each, the other modes use the first "
                    "(tmpfs,disk; tmpfs,ext4 for --targets)"
                    % ", ".join(LOOP_FS))
    ap.add_argument("--image-dir", default="/var/tmp/treeax-bench-img",
                    help="where the images of made file systems go")
    ap.add_argument("--sshfs-delay-ms", type=float, default=2,
                    help="with --where sshfs: how long every message is "
                    "held on its way, each way (2)")
    ap.add_argument("--image-size", type=int, default=8,
                    help="size of each image in GiB, sparse (8)")
    ap.add_argument("--cpus", default="all,8,1",
                    help="CPU counts for --matrix: numbers or all (all,8,1)")
    ap.add_argument("--wide-runs", type=int, default=3,
                    help="runs per tool on the directory of a million "
                    "files in --targets (3)")
    ap.add_argument("--treeax2", help="a second build of treeax, measured "
                    "beside the first in every mode that runs treeax")
    ap.add_argument("--treeax2-label", help="its name in the tables")
    ap.add_argument("--tmpfs-dir", default=PLACES["tmpfs"])
    ap.add_argument("--disk-dir", default=PLACES["disk"])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--wide-count", type=int, default=100_000,
                    help="files in the table's wide tree (100000)")
    ap.add_argument("--subdirs-count", type=int, default=300_000,
                    help="empty subdirectories in the subdirs tree (300000)")
    ap.add_argument("--subfiles-count", type=int, default=20_000,
                    help="subdirectories of one file each in the subfiles "
                    "tree of --limits (20000)")
    ap.add_argument("--wide-sizes", default="10000,100000,1000000",
                    help="wide tree sizes for --scaling")
    ap.add_argument("--chain-depth", type=int, default=100_000)
    ap.add_argument("--nofile", type=int, default=64,
                    help="descriptor limit for --chain and the first chain "
                    "of --limits (64)")
    ap.add_argument("--small-nofile", type=int, default=16,
                    help="the small descriptor limit of --limits (16)")
    ap.add_argument("--quota-trees", default="mixed,nodemod",
                    help="trees run under the CPU quota of --limits")
    ap.add_argument("--quota-cpus", type=int, default=1,
                    help="CPUs of quota for --limits (1)")
    ap.add_argument("--thread-trees", default="mixed,many,wide",
                    help="trees for --threads: gen.py kinds (nodemod: "
                    "node_modules-like, 150,000 entries) or many "
                    "(200,000 files in 10,000 directories)")
    ap.add_argument("--thread-counts",
                    help="CPU counts for --threads (1,2,4,... and all)")
    ap.add_argument("--syscall-tree", default="mixed",
                    choices=[k for k in gen.KINDS if k != "empty"])
    ap.add_argument("--treeax", default=os.path.join(REPO, "build", "treeax"))
    ap.add_argument("--bin-dir", default="/tmp/treeax-bench-bin",
                    help="where the helpers are compiled and scratch files go")
    ap.add_argument("--cold", action="store_true",
                    help="drop the page, dentry and inode caches before each run")
    ap.add_argument("--raw", action="store_true", help="also print every run")
    ap.add_argument("--out", help="also write the report to this Markdown file")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    if args.where is None:
        args.where = "tmpfs,ext4" if args.targets else "tmpfs,disk"
    wants_loop = (any(x in LOOP_FS or x == "sshfs" for x in csv(args.where))
                  or args.targets)
    if wants_loop and os.environ.get("TREEAX_BENCH_NS") != "1":
        # Made file systems are mounted in a mount namespace of the run's
        # own: whatever happens to the run, no mount outlives it.
        if os.geteuid() != 0:
            ap.error("a made file system (%s) needs root" % ", ".join(LOOP_FS))
        os.environ["TREEAX_BENCH_NS"] = "1"
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private",
                              sys.executable, os.path.abspath(__file__)]
                  + sys.argv[1:])

    # A run stopped by a signal still takes its mounts and trees away.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(128 + signal.SIGHUP))
    bench = Bench(args)
    try:
        return run(bench, args)
    finally:
        for _, base in bench.places:
            # What a stopped run left; a mount point itself stays.
            for name in os.listdir(base):
                bench.scrub(os.path.join(base, name))
        bench.unmount_all()
        for _, base in bench.places:
            for d in (base, os.path.dirname(base)):
                try:
                    os.rmdir(d)
                except OSError:
                    pass
        shutil.rmtree(bench.scratch, ignore_errors=True)


def run(bench, args):
    start = time.monotonic()
    bench.header()
    chosen = [m for m in ("syscalls", "scaling", "chain", "threads", "limits",
                          "matrix", "targets")
              if getattr(args, m)]
    if args.all or not chosen:
        bench.table()
    if args.all:
        chosen = ["syscalls", "scaling", "chain", "threads", "limits"]
    for m in chosen:
        getattr(bench, m)()
    bench.verdicts()
    bench.say("Benchmark wall time: %.0f s." % (time.monotonic() - start))
    if bench.failures:
        bench.say()
        bench.say("## Failed runs")
        bench.say()
        for _, msg in bench.failures:
            bench.say("- " + msg)
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(bench.report) + "\n")
    # Peers failing is a finding; treeax failing breaks the benchmark's
    # premise, so only that turns the exit status red.
    return 1 if any(t == "treeax" for t, _ in bench.failures) else 0


if __name__ == "__main__":
    sys.exit(main())
