// The removal bracket: what deep() sets up around the remover and takes
// down after it, and how many workers and descriptors a removal gets.
//
// Order matters under limits. The remover's own thread comes first, since
// the walk alone can remove any tree; workers come after it, as many as can
// be had, down to none. The descriptor table is grown to its final size
// before any second thread exists, the remover's own included: growing it
// later makes every growth wait for the other threads (an RCU grace period
// each), while the walk and the workers idle.

#include "platform.h"
#include "engine.h"
#include "bracket.h"
#include "signals.h"
#include "progress.h"
#include "stack.h"
#include "terminal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <initializer_list>

namespace plat {
namespace posix {

int want_workers = 0, want_budget = 0;

int quota_cpus(const char *cpumax)
{
    char quota[32];
    unsigned long long period = 0;
    if (sscanf(cpumax, "%31s %llu", quota, &period) != 2 || period == 0 || strcmp(quota, "max") == 0)
        return 0;
    char *end;
    errno = 0;
    long long q = strtoll(quota, &end, 10);
    if (errno != 0 || *end != 0 || q <= 0)
        return 0;
    unsigned long long n = (static_cast<unsigned long long>(q) + period - 1) / period;
    return n > 4096 ? 4096 : static_cast<int>(n);
}

namespace {

bool readfile(const char *path, char *buf, size_t size)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = 0;
    return n > 0;
}

// The tightest quota on the way from this process's cgroup up to the root
// of the hierarchy, v2 and v1 alike; 0 when none is set.
int cgroup_cpus()
{
    FILE *f = fopen("/proc/self/cgroup", "re");
    if (!f)
        return 0;
    char line[4096], path[4096 + 64], text[128];
    int best = 0;
    auto tighter = [&best](int n) {
        if (n > 0 && (best == 0 || n < best))
            best = n;
    };
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = 0;
        char *c1 = strchr(line, ':');
        char *c2 = c1 ? strchr(c1 + 1, ':') : nullptr;
        if (!c2)
            continue;
        *c2 = 0;
        const char *ctrl = c1 + 1, *rel = c2 + 1;
        bool v2 = ctrl[0] == 0;
        bool v1cpu = false;
        for (const char *p = ctrl; *p;) {
            size_t n = strcspn(p, ",");
            if (n == 3 && strncmp(p, "cpu", 3) == 0)
                v1cpu = true;
            p += n + (p[n] == ',');
        }
        if (!v2 && !v1cpu)
            continue;
        // From the process's own cgroup up to the hierarchy's root.
        char dir[4096];
        snprintf(dir, sizeof dir, "%s", rel);
        for (;;) {
            if (v2) {
                snprintf(path, sizeof path, "/sys/fs/cgroup%s/cpu.max", dir);
                if (readfile(path, text, sizeof text))
                    tighter(quota_cpus(text));
            } else {
                for (const char *mnt : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
                    char q[64], p[64];
                    snprintf(path, sizeof path, "%s%s/cpu.cfs_quota_us", mnt, dir);
                    if (!readfile(path, q, sizeof q))
                        continue;
                    snprintf(path, sizeof path, "%s%s/cpu.cfs_period_us", mnt, dir);
                    if (!readfile(path, p, sizeof p))
                        continue;
                    q[strcspn(q, "\n")] = 0;
                    snprintf(text, sizeof text, "%s %s", strcmp(q, "-1") == 0 ? "max" : q, p);
                    tighter(quota_cpus(text));
                    break;
                }
            }
            char *slash = strrchr(dir, '/');
            if (!slash || dir[0] == 0 || (slash == dir && dir[1] == 0))
                break;
            if (slash == dir)
                dir[1] = 0;
            else
                *slash = 0;
        }
    }
    fclose(f);
    return best;
}

// The descriptors open now, wherever their numbers lie.
long fds_in_use(long limit)
{
    int dfd = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        long n = -1; // this very descriptor
        alignas(8) char buf[4096];
        ssize_t got;
        while ((got = getdents64(dfd, buf, sizeof buf)) > 0) {
            for (ssize_t off = 0; off < got;) {
                const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(buf + off);
                off += d->d_reclen;
                if (d->d_name[0] != '.')
                    n++;
            }
        }
        close(dfd);
        if (got == 0 && n >= 0)
            return n;
    }
    // No /proc: ask each number in turn.
    long n = 0, top = limit < 65536 ? limit : 65536;
    for (long i = 0; i < top; i++)
        if (fcntl(static_cast<int>(i), F_GETFD) != -1)
            n++;
    return n;
}

long fd_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        return static_cast<long>(rl.rlim_cur);
    return 1 << 20;
}

// Grows the descriptor table once to hold every number the removal may
// use: the kernel never shrinks it, and a growth costs nothing while this
// is the only thread.
void presize(long limit, long used, int budget)
{
    int probe = open("/", O_PATH | O_CLOEXEC);
    if (probe < 0)
        return;
    long want = used + budget + 16;
    if (want > limit - 1)
        want = limit - 1;
    if (want > probe) {
        int high = fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(want));
        if (high >= 0)
            close(high);
    }
    close(probe);
}

// CPUs this process may use: its affinity mask, narrowed by a CPU quota of
// its cgroup, rounded up.
int cpus()
{
    cpu_set_t set;
    int n = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        n = CPU_COUNT(&set);
    int q = cgroup_cpus();
    return q > 0 && q < n ? q : n;
}

// Descriptors the engine may hold: half of what the limit leaves free
// after every descriptor open now (one kept for the walk's next step), at
// most 1,024; possibly 0.
int fd_budget(long limit, long used)
{
    long b = (limit - used - 1) / 2;
    if (b > 1024)
        b = 1024;
    return b < 0 ? 0 : static_cast<int>(b);
}

struct removal {
    int (*fn)(const char *);
    const char *arg;
    int workers;
    int budget;
};

// On the remover's own thread: the workers come second.
int remove_here(void *p)
{
    removal *r = static_cast<removal *>(p);
    engine::start(r->workers, r->budget);
    int rc = r->fn(r->arg);
    engine::end();
    return rc;
}

// While the tree is removed, these end the run, but only between entries.
const int removal_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// What a stop signal during the removal asks of the end of the run.
void on_removal_signal(int sig)
{
    progress_gone(); // the line must not outlive the run, however it ends
    if (stop_signal() != 0) {
        // Asked twice: the user will not wait for the current entry.
        terminal_back();
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    halt_by_signal(sig);
}

} // namespace

void removal_begins()
{
    signals_note();
    // SA_RESTART: a signal is only noted, and no step of the walk may fail
    // for having been interrupted by it.
    signals_catch(removal_signals, sizeof removal_signals / sizeof removal_signals[0], on_removal_signal,
                  SA_RESTART);
}

void removal_ends()
{
    signals_restore();
    terminal_rearm();
}

} // namespace posix

int finish(int status)
{
    int rc = posix::output_lost() ? 255 : status;
    posix::terminal_end_line();
    posix::terminal_release();
    int sig = posix::stop_signal();
    if (sig != 0) {
        // Interrupted: the caller (a shell, a script) must learn it the way
        // it would have without us, by the signal itself.
        posix::signal_as_caller(sig);
        raise(sig);
        rc = 255; // only if the caller's own action let us live
    }
    return rc;
}

// A signal that ends the run is only noted while the remover works: the walk
// then deletes nothing more, and the tool still restores and reports. The
// progress line is gone before the tool prints again.
int deep(int (*fn)(const char *), const char *arg)
{
    posix::removal r{fn, arg, 0, 0};
    int c = posix::cpus();
    // One CPU stays for the walk itself, the part that cannot be shared.
    r.workers = posix::want_workers > 0 ? posix::want_workers
                : posix::want_workers < 0 ? 0
                : c > 2 ? c - 1
                : c == 2 ? 2 : 0;
    long limit = posix::fd_limit(), used = posix::fds_in_use(limit);
    r.budget = posix::want_budget > 0 ? posix::want_budget : posix::fd_budget(limit, used);
    // Each worker's batch holds a descriptor while it waits its turn: with
    // few to share, more workers only wait for each other; with fewer than
    // three, the walk does it all.
    if (r.budget < 3)
        r.workers = 0;
    else if (r.workers > r.budget / 2)
        r.workers = r.budget / 2;
    // Even with no worker the walk runs on a thread of its own, beside this
    // one: a table grown later waits out a grace period at each doubling.
    posix::presize(limit, used, r.budget);
    posix::removal_begins();
    posix::progress_begin();
    int rc = posix::onstack(posix::remove_here, &r);
    posix::progress_end();
    posix::removal_ends();
    return rc;
}

} // namespace plat
