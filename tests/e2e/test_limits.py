"""Removal under the process's limits: descriptors, threads, a CPU quota.
A limit may make a removal slower, never wrong: the tree goes, status 0."""

import os
import re
import resource
import shutil
import subprocess
import tempfile
import unittest

import common

# A user of its own, so that its process count is the run's alone.
UID = 64123


def chain(top, levels, files=0):
    """top/d/d/.../d, levels deep, with files in every level, built by
    descriptor so that no path is ever longer than one name."""
    os.makedirs(top)
    fd = os.open(top, os.O_RDONLY)
    for _ in range(levels):
        for i in range(files):
            os.close(os.open("f%d" % i, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
        os.mkdir("d", dir_fd=fd)
        below = os.open("d", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)


def run_limited(args, cwd, limits=(), pass_fds=(), uid=None, wrap=()):
    """Runs the tool, answered y through a pipe, with the given rlimits set
    in the child (and as uid, when given). Returns (stdout, status)."""
    def setup():
        os.setsid()
        if uid is not None:
            os.setgroups([])
            os.setresgid(uid, uid, uid)
        for which, value in limits:
            resource.setrlimit(which, (value, value))
        if uid is not None:
            os.setresuid(uid, uid, uid)
    # The leak checker needs a thread of its own and no tracer: neither is
    # what these runs are about.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    p = subprocess.run(list(wrap) + [common.TREEAX] + args, input=b"y", cwd=cwd, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       pass_fds=pass_fds, preexec_fn=setup, timeout=600)
    return p.stdout, p.returncode


class Descriptors(unittest.TestCase):
    def test_a_deep_chain_goes_under_tight_descriptor_limits(self):
        # (limit, descriptors the run inherits above a hole at 3..6): the
        # walk needs six descriptors with the standard three; whatever the
        # budget, the engine waits for descriptors rather than fail.
        for limit, inherited in ((6, 0), (7, 0), (8, 0), (9, 0), (16, 0), (64, 46)):
            with self.subTest(limit=limit, inherited=inherited), common.TempDir() as d:
                chain(os.path.join(d, "t"), 20000, files=1)
                held = [os.open("/dev/null", os.O_RDONLY) for _ in range(inherited + 4)]
                try:
                    for fd in held[:4]:
                        os.close(fd)
                    out, rc = run_limited(["t"], d, [(resource.RLIMIT_NOFILE, limit)],
                                          pass_fds=held[4:])
                finally:
                    for fd in held[4:]:
                        os.close(fd)
                self.assertEqual((out, rc), (common.warning("t") + common.DONE, 0))
                self.assertEqual(os.listdir(d), [])


class Threads(unittest.TestCase):
    def test_a_process_limit_leaves_fewer_workers_not_a_failure(self):
        # The run itself and its remover's thread take two of the user's
        # processes; workers are whatever is left, down to none.
        for nproc in (2, 3, 5, 16):
            with self.subTest(nproc=nproc), common.TempDir() as d:
                os.chmod(d, 0o755)
                top = os.path.join(d, "t")
                os.mkdir(top)
                common.make_tree(top, {"a%d" % i: {"b": {"f": b"1"}, "g": b"2"} for i in range(40)})
                common.chown_tree(top, UID, UID)
                os.chown(d, UID, UID)
                out, rc = run_limited(["t"], d, [(resource.RLIMIT_NPROC, nproc)], uid=UID)
                self.assertEqual((out, rc), (common.warning("t") + common.DONE, 0))
                self.assertFalse(os.path.lexists(top))

    def test_no_thread_for_the_remover_means_nothing_is_removed(self):
        with common.TempDir() as d:
            os.chmod(d, 0o755)
            top = os.path.join(d, "t")
            os.mkdir(top)
            common.make_tree(top, {"a": {"f": b"1"}})
            common.chown_tree(top, UID, UID)
            before = common.listing(top)
            out, rc = run_limited(["t"], d, [(resource.RLIMIT_NPROC, 1)], uid=UID)
            self.assertEqual((out, rc), (common.warning("t") + common.ERROR, 255))
            self.assertEqual(common.listing(top), before)


CPU_V1 = "/sys/fs/cgroup/cpu"
V2 = "/sys/fs/cgroup"

# Lays out, in a mount namespace of its own, a cgroup v2 hierarchy at
# /sys/fs/cgroup for the process's own v2 cgroup ($1), with a one-CPU
# quota at the top and none below, and runs the rest there. For a machine
# whose v2 hierarchy has no cpu controller (it is bound to v1): the files
# the run reads are the same, only the kernel does not enforce them.
V2_LAYOUT = r"""
set -e
mount -t tmpfs treeax-quota /sys/fs/cgroup
echo "100000 100000" > /sys/fs/cgroup/cpu.max
mkdir -p "/sys/fs/cgroup$1"
[ "$1" = / ] || echo "max 100000" > "/sys/fs/cgroup$1/cpu.max"
shift
exec "$@"
"""


def v2_path():
    """The process's own cgroup in the v2 hierarchy ("0::" in /proc/self/cgroup)."""
    for line in common.read_text("/proc/self/cgroup").splitlines():
        if line.startswith("0::"):
            return line[3:] or "/"
    return None


def v2_has_cpu():
    """Whether /sys/fs/cgroup is a cgroup v2 hierarchy with the cpu controller."""
    try:
        return "cpu" in common.read_text(os.path.join(V2, "cgroup.controllers")).split()
    except OSError:
        return False


class CpuQuota(unittest.TestCase):
    """A quota of one CPU is one CPU, whatever the affinity mask allows:
    the run then starts no workers, only its remover's thread. Both kinds
    of hierarchy: cgroup v1's cfs quota and cgroup v2's cpu.max."""

    def threads_started(self, d, into=()):
        """Threads the run starts, run under the wrap into (empty: as it is)."""
        if shutil.which("strace") is None:
            common.lacking("no strace here")
        trace = os.path.join(d, "trace")
        wrap = list(into) + ["strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o", trace]
        os.makedirs(os.path.join(d, "t", "a"))
        out, rc = run_limited(["t"], d, wrap=wrap)
        self.assertEqual((out, rc), (common.warning("t") + common.DONE, 0))
        with open(trace) as f:
            return len([l for l in f if re.search(r"clone3?\(", l) and "= -1" not in l])

    def quota_starts_no_workers(self, into):
        with common.TempDir() as d:
            self.assertEqual(self.threads_started(d, into), 1)
        with common.TempDir() as d:
            self.assertGreater(self.threads_started(d), 1)

    @staticmethod
    def joined(cgroup):
        return ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', cgroup]

    def setUp(self):
        if os.cpu_count() < 3 or len(os.sched_getaffinity(0)) < 3:
            self.skipTest("needs three CPUs to tell workers from none")

    def test_a_one_cpu_quota_of_cgroup_v1_starts_no_workers(self):
        if not os.path.isfile(os.path.join(CPU_V1, "cpu.cfs_quota_us")):
            # A machine of cgroup v2 alone: the run reads no v1 quota there.
            self.skipTest("no cgroup v1 cpu controller to set a quota in")
        cgroup = tempfile.mkdtemp(prefix="treeax-quota-", dir=CPU_V1)
        try:
            with open(os.path.join(cgroup, "cpu.cfs_period_us"), "w") as f:
                f.write("100000")
            with open(os.path.join(cgroup, "cpu.cfs_quota_us"), "w") as f:
                f.write("100000")
            self.quota_starts_no_workers(self.joined(cgroup))
        finally:
            os.rmdir(cgroup)

    def test_a_one_cpu_quota_of_cgroup_v2_starts_no_workers(self):
        if v2_has_cpu():
            # A cgroup of its own below the top, with a real quota.
            cgroup = tempfile.mkdtemp(prefix="treeax-quota-", dir=V2)
            try:
                with open(os.path.join(cgroup, "cpu.max"), "w") as f:
                    f.write("100000 100000")
                self.quota_starts_no_workers(self.joined(cgroup))
            finally:
                os.rmdir(cgroup)
            return
        path = v2_path()
        if path is None:
            common.lacking("this kernel shows no cgroup v2 membership")
        if shutil.which("unshare") is None:
            common.lacking("unshare (Debian package util-linux) is not installed")
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if probe.returncode != 0:
            common.lacking("no mount namespace here: " + probe.stdout.decode(errors="replace"))
        self.quota_starts_no_workers(["unshare", "-m", "--propagation", "private",
                                      "sh", "-c", V2_LAYOUT, "sh", path])


if __name__ == "__main__":
    unittest.main()
