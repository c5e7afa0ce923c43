#!/usr/bin/env python3
"""Time treeax against other ways of removing a directory tree.

Modes (the default is the main table):
    run.py                 removal time, CPU and memory per tree and tool
    run.py --syscalls      system calls per entry, strace -c -f
    run.py --scaling       wide trees of growing size, time per entry
    run.py --chain         a very deep chain under a small descriptor limit
    run.py --threads       treeax, rm -rf and the parallel floor on 1, 2, 4, ...
                           up to all CPUs (the run's CPUs are its threads)
    run.py --all           all of the above, in that order

Every removal gets a freshly generated tree (built outside the timing),
and the tools take turns round by round, so slow drift of the machine
spreads over all of them instead of landing on one.  See README.md.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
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
TABLE_TREES = ("empty", "wide", "mixed", "deep", "sized")
ALL_TOOLS = ("treeax", "rm", "find", "rmtree", "floor", "pfloor")
TABLE_TOOLS = ("treeax", "rm", "find", "rmtree", "floor")
THREAD_TOOLS = ("treeax", "rm", "pfloor")
# Trees of the thread mode: a name of gen.py, or one of these.
THREAD_TREES = {"many": ("mixed", 200_000)}
FOCUS_TOOLS = ("treeax", "rm")
LABEL = {"treeax": "treeax", "rm": "rm -rf", "find": "find -delete",
         "rmtree": "shutil.rmtree", "floor": "floor (C)",
         "pfloor": "parallel floor (C)"}
RMTREE = "import shutil, sys; shutil.rmtree(sys.argv[1])"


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
        os.makedirs(self.bindir, exist_ok=True)
        self.measure = self._compile("measure")
        self.floor = self._compile("floor")
        self.pfloor = self._compile("pfloor", "-pthread")
        self.answer = os.path.join(self.bindir, "answer-y")
        with open(self.answer, "w") as f:
            f.write("y\n")
        self.rm = shutil.which("rm")
        self.find = shutil.which("find")
        self.treeax = self._snapshot(args.treeax)
        self.places = []
        for item in csv(args.where):
            path = {"tmpfs": args.tmpfs_dir, "disk": args.disk_dir}.get(item, item)
            os.makedirs(path, exist_ok=True)
            self.places.append((item if item in PLACES else path, path))

    # -- plumbing --------------------------------------------------------

    def _compile(self, name, *flags):
        src = os.path.join(HERE, name + ".c")
        out = os.path.join(self.bindir, name)
        if (not os.path.exists(out)
                or os.path.getmtime(out) < os.path.getmtime(src)):
            subprocess.run(["cc", "-O2", *flags, "-o", out, src], check=True)
        return out

    def _snapshot(self, path):
        """Copy the binary so that a rebuild during a long run cannot
        mix two versions into one table."""
        self.treeax_sha = None
        if not os.access(path, os.X_OK):
            return path
        copy = os.path.join(self.bindir, "treeax")
        shutil.copy2(path, copy)
        with open(copy, "rb") as f:
            self.treeax_sha = hashlib.sha256(f.read()).hexdigest()[:12]
        return copy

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
        return names

    def argv(self, tool, target):
        return {"treeax": [self.treeax, target],
                "rm": [self.rm, "-rf", target],
                "find": [self.find, target, "-delete"],
                "rmtree": [sys.executable, "-c", RMTREE, target],
                "floor": [self.floor, target],
                "pfloor": [self.pfloor, target]}[tool]

    def scrub(self, target):
        if os.path.lexists(target):
            subprocess.run([self.rm, "-rf", target], check=False)

    def fresh(self, base, kind, count=None):
        """Build a new tree and settle the file system before timing."""
        target = os.path.join(base, kind)
        self.scrub(target)
        info = gen.build(kind, target, self.args.seed, count)
        # Writing back the freshly made tree must not be billed to the
        # remover that happens to run next.
        os.sync()
        if self.args.cold:
            with open("/proc/sys/vm/drop_caches", "w") as f:
                f.write("3\n")
        return target, info

    def remove(self, tool, target, rnd, what, nofile=None, cpus=None):
        res = os.path.join(self.bindir, "result")
        logpath = os.path.join(self.bindir, "tool-output")
        cmd = [self.measure, "-o", res]
        if nofile:
            cmd += ["-n", str(nofile)]
        if cpus:
            # The CPUs a run may use are its threads: treeax and the
            # parallel floor size their pools by the affinity mask.
            cmd += ["-a", str(cpus), "-f"]
        cmd += ["--"] + self.argv(tool, target)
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
        os.sync()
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

    def rounds(self, base, kind, count, tools, what, nofile=None, cpus=None):
        """Run every tool once per round on its own fresh tree."""
        runs = {t: [] for t in tools}
        info = None
        for rnd in range(self.args.runs):
            for tool in tools:
                target, info = self.fresh(base, kind, count)
                run = self.remove(tool, target, rnd, what, nofile, cpus)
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

    def table(self):
        tools = self.tools(TABLE_TOOLS)
        trees = csv(self.args.trees) if self.args.trees else list(TABLE_TREES)
        rows, raw, sizes = [], [], {}
        for place, base in self.places:
            for kind in trees:
                count = self.args.wide_count if kind == "wide" else None
                what = "%s (%s)" % (kind, place)
                runs, info = self.rounds(base, kind, count, tools, what)
                sizes[kind] = info
                raw += self.raw_rows(what, runs)
                for tool in tools:
                    s = self.stats(runs, tool)
                    rows.append([kind, place, LABEL[tool], fmt_ms(s["wall"]),
                                 fmt_ratio(s["ratio"]), fmt_ratio(s["paired"]),
                                 fmt_ms(s["cpu"]), fmt_ratio(s["cpu_ratio"]),
                                 fmt_mib(s["rss"]),
                                 "%d/%d" % (s["ok"], s["n"])])
        self.say("## Removal time, CPU and peak memory (medians of %d runs)"
                 % self.args.runs)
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

    def threads(self):
        tools = self.tools(THREAD_TOOLS)
        trees = csv(self.args.thread_trees)
        rows, raw, sizes = [], [], {}
        for place, base in self.places:
            for name in trees:
                kind, count = THREAD_TREES.get(name, (name, None))
                if kind == "wide" and count is None:
                    count = self.args.wide_count
                for cpus in self.thread_counts():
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
                        vs_floor = None
                        if floor and floor["wall"] and s["wall"] is not None:
                            vs_floor = s["wall"] / floor["wall"]
                        rows.append([name, place, cpus, LABEL[tool],
                                     fmt_ms(s["wall"]), fmt_ratio(s["ratio"]),
                                     fmt_ratio(s["paired"]), fmt_ratio(vs_floor),
                                     fmt_ms(s["cpu"]), fmt_ratio(s["cpu_ratio"]),
                                     fmt_mib(s["rss"]),
                                     "—" if s["maxfd"] is None else s["maxfd"],
                                     "%d/%d" % (s["ok"], s["n"])])
        self.say("## Threads: removal on 1, 2, 4, ... CPUs (medians of %d runs)"
                 % self.args.runs)
        self.say()
        self.say("Each run may use only CPUs 0 to N-1 (its affinity mask): "
                 "treeax runs its walk and a worker on each CPU but one (none "
                 "on one CPU), the parallel floor a thread per CPU, rm -rf "
                 "one thread whatever N is. %d CPUs here." % os.cpu_count())
        self.say()
        self.say_sizes(trees, sizes)
        self.say(md_table(["tree", "where", "CPUs", "tool", "wall",
                           "÷ rm (medians)", "÷ rm (paired)", "÷ floor",
                           "user+sys", "CPU ÷ rm", "peak RSS", "most fds", "ok"],
                          rows, text_cols=4))
        self.print_raw(raw)
        self.say()

    STRACE_ROW = re.compile(
        r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?(\w+)\s*$")

    def strace_counts(self, tool, target, what):
        out = os.path.join(self.bindir, "strace-" + tool)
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
        self.say("- peers: %s; %s; Python %s shutil.rmtree" % (
            first_line([self.rm, "--version"]),
            first_line([self.find, "--version"]), platform.python_version()))
        self.say("- seed %d, %d runs per tool%s" % (
            self.args.seed, self.args.runs,
            ", caches dropped before each run" if self.args.cold else ""))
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
    mode.add_argument("--all", action="store_true")
    ap.add_argument("--trees", help="for the table: comma list of %s (default all)"
                    % ",".join(TABLE_TREES))
    ap.add_argument("--tools", help="comma list of %s (default: all for the "
                    "table, treeax,rm for the other modes)" % ",".join(ALL_TOOLS))
    ap.add_argument("--runs", type=int, default=5, help="runs per tool (5)")
    ap.add_argument("--where", default="tmpfs,disk",
                    help="comma list of tmpfs, disk or directories; the table "
                    "covers each, the other modes use the first (tmpfs,disk)")
    ap.add_argument("--tmpfs-dir", default=PLACES["tmpfs"])
    ap.add_argument("--disk-dir", default=PLACES["disk"])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--wide-count", type=int, default=100_000,
                    help="files in the table's wide tree (100000)")
    ap.add_argument("--wide-sizes", default="10000,100000,1000000",
                    help="wide tree sizes for --scaling")
    ap.add_argument("--chain-depth", type=int, default=100_000)
    ap.add_argument("--nofile", type=int, default=64,
                    help="descriptor limit for --chain (64)")
    ap.add_argument("--thread-trees", default="mixed,many,wide",
                    help="trees for --threads: gen.py kinds or many "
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

    bench = Bench(args)
    start = time.monotonic()
    bench.header()
    chosen = [m for m in ("syscalls", "scaling", "chain", "threads")
              if getattr(args, m)]
    if args.all or not chosen:
        bench.table()
    if args.all:
        chosen = ["syscalls", "scaling", "chain", "threads"]
    for m in chosen:
        getattr(bench, m)()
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
    for _, base in bench.places:
        try:
            os.rmdir(base)
        except OSError:
            pass
    # Peers failing is a finding; treeax failing breaks the benchmark's
    # premise, so only that turns the exit status red.
    return 1 if any(t == "treeax" for t, _ in bench.failures) else 0


if __name__ == "__main__":
    sys.exit(main())
