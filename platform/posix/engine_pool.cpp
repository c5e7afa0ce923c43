// The pool: the workers, the lock, the ready list, and the runs that make
// the deletions a node's marks ask for.
//
// Deletions in one directory serialize in the kernel on that directory's
// lock; deletions in different directories do not. So the unit of work is a
// directory: the walk marks in a node's listing the entries it asked to
// remove, and whoever runs the node (a worker, or the walk itself when there
// is none) removes them by unlinkat() on the node's descriptor, never by a
// path. A directory's own rmdir runs once nothing is left beneath it: it is
// either a mark in its parent's listing (when everything beneath was done as
// the walk stepped out) or the last act of whichever thread finishes the
// work beneath it.
//
// One lock guards all bookkeeping; the system calls run outside it.

#include "engine_internal.h"
#include "progress.h"

#include <fcntl.h>
#include <sched.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace plat {
namespace posix {
namespace engine {

int (*sys_unlinkat)(int, const char *, int) = ::unlinkat;
bool lose_wakeups = false;

pool P;
thread_local chores mine;

namespace {

// A pause in a loop that waits for another CPU, kinder to it than a bare spin.
inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Nodes are carved from blocks of their own: malloc rounds every node up
// and keeps a word of its own beside it, which a chain pays once per level.
// A node let go of waits on the free list for the next one; the blocks stay
// for the life of the process. Under AddressSanitizer each node is its own
// allocation, so that a node used after it was let go is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool carved = false;
#else
constexpr bool carved = true;
#endif

struct alignas(dnode) block {
    block *next;
};
constexpr size_t block_bytes = size_t(64) << 10;
static_assert(sizeof(block) % alignof(dnode) == 0, "nodes follow the header aligned");

struct freenode {
    freenode *next;
};

// Nodes are made with the pool's lock held, so the carving and the free
// list are its own. They are let go of after it, by any thread: those come
// back on a list of their own, a whole thread's worth in one exchange, and
// the maker takes that list over when its own runs dry. A second lock here
// would be taken inside the pool's by every maker, and every thread that
// lets nodes go would hold up the pool's bookkeeping with it.
block *blocks = nullptr; // kept, so that they stay reachable
freenode *spare = nullptr;
std::atomic<freenode *> returned{nullptr};
char *carve = nullptr;
size_t carveleft = 0;

void *node_memory()
{
    if (!carved)
        return malloc(sizeof(dnode));
    if (!spare)
        spare = returned.exchange(nullptr, std::memory_order_acquire);
    if (void *p = spare) {
        spare = spare->next;
        return p;
    }
    if (carveleft < sizeof(dnode)) {
        block *b = static_cast<block *>(malloc(block_bytes));
        if (!b)
            return nullptr;
        b->next = blocks;
        blocks = b;
        carve = reinterpret_cast<char *>(b + 1);
        carveleft = block_bytes - sizeof(block);
    }
    void *p = carve;
    carve += sizeof(dnode);
    carveleft -= sizeof(dnode);
    return p;
}

// What is left of n once it is let go of: null where it went back to malloc.
freenode *unmake(dnode *n)
{
    if (n->list.buf != n->small)
        free(n->list.buf);
    n->~dnode();
    if (!carved) {
        free(n);
        return nullptr;
    }
    return new (static_cast<void *>(n)) freenode;
}

// Nodes let go of under the lock go straight back on its free list.
void unmake_locked(dnode *n)
{
    if (freenode *f = unmake(n)) {
        f->next = spare;
        spare = f;
    }
}

long futex(std::atomic<uint32_t> *word, int op, uint32_t val, const struct timespec *timeout = nullptr)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op | FUTEX_PRIVATE_FLAG, val, timeout, nullptr, 0);
}

// The lock is held for bookkeeping of a microsecond or so, and taken about
// six times for each directory of a tree. A thread that finds it held waits
// that long by looking, not by sleeping: a sleep and its wake-up cost both
// threads a system call and a switch, several times the wait, and the one
// waking is often the walk, the serial part. Past the spin (a holder taken
// off its CPU), waiters sleep on the lock word.
constexpr int lock_spins = 1000;

// The walk is the serial part: a worker that finds the lock free while the
// walk waits for it leaves it to the walk.
bool walk_first() { return mine.worker && P.walkwants.load(std::memory_order_relaxed) > 0; }

bool spin_for_lock()
{
    for (int i = 0; i < lock_spins; i++) {
        relax();
        uint32_t c = P.mu.load(std::memory_order_relaxed);
        if (c == 0 && !walk_first() &&
            P.mu.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void take_lock()
{
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(&P.mu, 0);
#endif
    uint32_t c = 0;
    if (walk_first() ||
        !P.mu.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        if (!mine.worker)
            P.walkwants.fetch_add(1, std::memory_order_relaxed);
        if (!spin_for_lock()) {
            c = P.mu.exchange(2, std::memory_order_acquire);
            while (c != 0) {
                futex(&P.mu, FUTEX_WAIT, 2);
                c = P.mu.exchange(2, std::memory_order_acquire);
            }
        }
        if (!mine.worker)
            P.walkwants.fetch_sub(1, std::memory_order_relaxed);
    }
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_post_lock(&P.mu, 0, 0);
#endif
}

void let_go_lock()
{
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_unlock(&P.mu, 0);
#endif
    if (P.mu.exchange(0, std::memory_order_release) == 2)
        futex(&P.mu, FUTEX_WAKE, 1);
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_post_unlock(&P.mu, 0);
#endif
}

// Sleeps on word, the lock let go of meanwhile, until a waker moves it on
// (or the timeout passes). What the sleeper waits for was looked at under
// the lock, before the word was read: a waker that changed it since has
// moved the word on, and the sleep ends at once.
void sleep_on(std::atomic<uint32_t> &word, const struct timespec *timeout = nullptr)
{
    uint32_t seen = word.load(std::memory_order_relaxed);
    let_go_lock();
    futex(&word, FUTEX_WAIT, seen, timeout);
    take_lock();
}

void wake_on(std::atomic<uint32_t> &word, int count)
{
    word.fetch_add(1, std::memory_order_relaxed);
    futex(&word, FUTEX_WAKE, static_cast<uint32_t>(count));
}

void flush()
{
    for (int i = 0; i < mine.nfds; i++)
        close(mine.fds[i]);
    mine.nfds = 0;
    freenode *head = nullptr, *tail = nullptr;
    while (dnode *n = mine.nodes) {
        mine.nodes = n->qnext;
        if (freenode *f = unmake(n)) {
            f->next = head;
            head = f;
            if (!tail)
                tail = f;
        }
    }
    if (head) {
        freenode *was = returned.load(std::memory_order_relaxed);
        do
            tail->next = was;
        while (!returned.compare_exchange_weak(was, head, std::memory_order_release, std::memory_order_relaxed));
    }
}

void *worker(void *);
pthread_attr_t worker_attr;

// A worker asked for under the lock starts outside it. One that cannot be
// had (a process limit, a pids cgroup) only makes the removal slower: no
// more are tried, and without any the walk does the work itself.
void spawn()
{
    pthread_t t;
    bool ok = pthread_create(&t, &worker_attr, worker, nullptr) == 0;
    take_lock();
    P.starting--;
    if (ok) {
        P.threads[P.nthreads++] = t;
    } else {
        P.want.store(P.nthreads + P.starting, std::memory_order_relaxed);
        progressed();
    }
    let_go_lock();
}

// Wake-ups are made once the lock is let go: a system call inside it would
// hold up everyone who waits for the lock.
void signals()
{
    for (; mine.spawns > 0; mine.spawns--)
        spawn();
    if (mine.tell)
        wake_on(P.progress, INT_MAX);
    mine.tell = false;
    if (mine.wakes > 0)
        wake_on(P.work, mine.wakes);
    mine.wakes = 0;
}

void freenode(dnode *n)
{
    if (n->aprev)
        n->aprev->anext = n->anext;
    else
        P.all = n->anext;
    if (n->anext)
        n->anext->aprev = n->aprev;
    P.nodes--;
    n->qnext = mine.nodes;
    mine.nodes = n;
}

void push_ready(dnode *n)
{
    n->onready = true;
    P.nready++;
    counted();
    n->qnext = nullptr;
    if (P.readytail)
        P.readytail->qnext = n;
    else
        P.ready = n;
    P.readytail = n;
}

dnode *pop_ready()
{
    dnode *n = P.ready;
    if (n) {
        n->onready = false;
        P.nready--;
        counted();
        P.ready = n->qnext;
        if (!P.ready)
            P.readytail = nullptr;
    }
    return n;
}

void run(dnode *n);

// A sleeping worker is to be woken once the lock is let go.
void wake_one()
{
    mine.wakes++;
    P.waking++;
}

// One worker more comes: a sleeping one woken, or one not started yet.
// False when every worker there may be is awake already.
bool another()
{
    if (P.sleeping > P.waking) {
        wake_one();
        return true;
    }
    if (P.nthreads + P.starting < P.want.load(std::memory_order_relaxed)) {
        P.starting++;
        mine.spawns++;
        return true;
    }
    return false;
}

// n has work to be run: marks handed over, or rmdirs of its children. In
// one lane the walk runs it at once; a worker finishing what it had in hand
// then leaves it to the walk.
void enqueue(dnode *n)
{
    n->queued = true;
    P.busy++;
    n->refs++;
    n->fdneed++;
    push_ready(n);
    if (pooled())
        wake();
    else if (!mine.worker)
        drain();
    else
        progressed();
}

// Work left in n that one more runner may take: it goes back on the
// ready list.
void more(dnode *n)
{
    if (!halted() && !n->onready && n->running < n->width && (n->claim < n->pub || (n->late && n->running == 0))) {
        push_ready(n);
        // A directory already being run is work for a worker more, which
        // the count of ready nodes does not show.
        if (P.narrow.load(std::memory_order_relaxed))
            progressed();
        else if (!(n->running > 0 && !lose_wakeups && another()))
            wake();
    }
}

uint64_t now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Stretches that take this long are enough to judge a width by; a pace
// taken over less than the shorter time is mostly noise.
constexpr uint64_t slow_pace_ns = 8 * 1000 * 1000, short_pace_ns = 2 * 1000 * 1000;

// A stretch of tried deletions in n, begun at start, has ended. Once a few
// stretches' worth have gone at one width, their pace says whether the
// runners last let in paid (judge()): the width doubles while they do, as
// on tmpfs and ext4; where runners only fight over the directory's lock
// (xfs, btrfs) n goes back to the width it came from, and tries again only
// after more and more paces there, which keeps the cost of a wrong try
// small and lets a change of load be noticed.
void learn(dnode *n, uint64_t start, unsigned tried)
{
    if (P.lanes < 2)
        return;
    if (P.narrow.load(std::memory_order_relaxed)) {
        // One lane has no width to learn; a pace begun before is stale.
        n->since = 0;
        n->counted = 0;
        return;
    }
    if (!n->since)
        n->since = start;
    n->counted += tried;
    // A directory with more than a stretch to learn from, whose width may
    // still grow: the whole engine is not narrowed under it meanwhile.
    if (n->width < P.lanes && n->cooldown == 0 && n->counted > batch / static_cast<unsigned>(P.lanes))
        P.widening = true;
    // Eight stretches per runner say what a width is worth where deletions
    // are cheap. Where each is slow (a large file's pages freed), two do
    // once they have taken a few milliseconds: a directory of 2,000 such
    // files would otherwise be gone before its lanes were learnt. None is
    // judged in less than a couple of milliseconds, which one stall of the
    // directory's lock would decide.
    uint32_t enough = 8 * (batch / static_cast<unsigned>(P.lanes)) * static_cast<unsigned>(n->width);
    uint64_t t = now_ns();
    if (t <= n->since || t - n->since < short_pace_ns ||
        (n->counted < enough && (n->counted < enough / 4 || t - n->since < slow_pace_ns)))
        return;
    uint64_t pace = uint64_t(n->counted) * 1000000000u / (t - n->since);
    n->since = 0;
    n->counted = 0;
    judge(n, pace, P.lanes);
}

} // namespace

// A width is tried against the one it came from: twice as many runners
// each time, so that a directory whose deletions scale (large files, whose
// pages each runner frees on its own) is wide within a few paces, and the
// width goes back to where it came from when the try does not pay.
namespace {

int wider(int width, int lanes) { return 2 * width < lanes ? 2 * width : lanes; }

int narrower(int width)
{
    int from = 1;
    while (2 * from < width)
        from *= 2;
    return from;
}

// Paces before a width lost is tried again: few after the first loss, which
// may have been bad luck, twice as many after each loss that follows, so
// that where more runners only fight over the lock (xfs, btrfs) the tries
// cost next to nothing.
constexpr uint8_t rest_first = 8, rest_most = 128;

} // namespace

void judge(dnode *n, uint64_t pace, int lanes)
{
    if (lanes < 2)
        return;
    if (n->rest == 0)
        n->rest = rest_first;
    // A new width is on trial: its first pace that does not pay sends it
    // back, which keeps a wrong try short where runners only contend.
    auto widen = [&] {
        n->below = static_cast<uint32_t>(pace);
        n->width = static_cast<uint8_t>(wider(n->width, lanes));
        n->fragile = true;
    };
    if (n->cooldown > 0) {
        if (--n->cooldown == 0 && n->width < lanes)
            widen();
    } else if (n->width == 1) {
        widen();
    } else if (10 * pace >= 11 * uint64_t(n->below)) {
        // Twice the runners for a tenth more: where the deletions in one
        // directory scale at all, the time is worth more than the CPU.
        n->fragile = false;
        if (n->width < lanes)
            widen();
    } else if (!n->fragile) {
        // At every lane, each pace is still held against the width it came
        // from, so that it goes back where the file system's own limits
        // come later in the run; but one slow pace is often a stall that
        // hit every runner at once (one of them held the directory's lock
        // while its CPU did other work), so the width it has earned goes
        // only when the next pace agrees.
        n->fragile = true;
    } else {
        n->fragile = false;
        n->width = static_cast<uint8_t>(narrower(n->width));
        n->cooldown = n->rest;
        n->rest = static_cast<uint8_t>(n->rest < rest_most / 2 ? 2 * n->rest : rest_most);
    }
}

namespace {

// The next stretch of n's handed-over marks, for one runner.
unsigned take(dnode *n, uint32_t *from, uint32_t *to)
{
    uint32_t pos = n->claim;
    unsigned count = 0, stretch = batch / static_cast<unsigned>(P.lanes);
    lentry e;
    while (pos < n->pub && count < stretch && next_entry(n->list, pos, &e)) {
        count += e.type == MARK_UNLINK || e.type == MARK_RMDIR;
        pos = e.next;
    }
    *from = n->claim;
    *to = n->claim = pos;
    return count;
}

// A stretch of what is marked in n, and the rmdirs of children waiting for
// it: taken with the lock held, removed without it (after proving n has not
// been moved), and accounted for with it again.
struct stretch {
    dnode *n;
    uint32_t pos, to;
    listing list;
    int fd;
    dnode *late;
    bool check, placed;
    uint64_t start;
    unsigned tried;
    // A node the walk entered without proving it is proved first, with
    // every one above it that waits too.
    proof unproved;
};

void take_stretch(stretch &s, dnode *n)
{
    s.n = n;
    unsigned marks = take(n, &s.pos, &s.to);
    s.list = n->list;
    s.fd = n->fd;
    // At most a batch of the rmdirs waiting: the rest is for the next run.
    s.late = n->late;
    dnode **rest = &s.late;
    unsigned dels = marks;
    while (*rest && dels < batch) {
        rest = &(*rest)->qnext;
        dels++;
    }
    n->late = *rest;
    *rest = nullptr;
    n->running++;
    s.unproved.gather(n);
    // Alone in n, a runner proves its place once a batch, however the
    // batch comes (one mark at a time without workers); side by side, each
    // stretch is proved, so that all of them together still delete at most
    // a batch after a move. The rmdirs of children that waited for their
    // own work are deletions in n like its marks, and count toward the
    // same batch: a run made only for one of them need not prove n again.
    s.check = s.unproved.count || n->running > 1 || n->sincecheck + dels > batch;
    unsigned since = s.check ? dels : n->sincecheck + dels;
    n->sincecheck = static_cast<uint16_t>(since > batch ? batch + 1 : since);
    P.inhand++;
    more(n);
}

void remove_stretch(stretch &s)
{
    s.start = now_ns();
    s.tried = 0;
    unsigned long gone = 0;
    s.placed = halted() || (s.unproved.count ? s.unproved.prove() : !s.check || in_place(s.n));
    if (!s.placed)
        poison();
    for (dnode *k = s.late; s.placed && k; k = k->qnext)
        if (!halted() && sys_unlinkat(s.fd, k->name(), AT_REMOVEDIR) == 0)
            gone++;
    lentry e;
    uint32_t pos = s.pos;
    while (s.placed && pos < s.to && next_entry(s.list, pos, &e)) {
        if (e.type == MARK_UNLINK || e.type == MARK_RMDIR) {
            if (halted())
                break;
            s.tried++;
            if (sys_unlinkat(s.fd, e.name, e.type == MARK_RMDIR ? AT_REMOVEDIR : 0) == 0 && ++gone == 16) {
                removed.fetch_add(gone, std::memory_order_relaxed);
                gone = 0;
            }
        }
        pos = e.next;
    }
    removed.fetch_add(gone, std::memory_order_relaxed);
}

void end_stretch(stretch &s)
{
    dnode *n = s.n;
    s.unproved.settle(s.placed && !halted());
    P.inhand--;
    n->running--;
    learn(n, s.start, s.tried);
    while (dnode *k = s.late) {
        // Each child's hold on n goes with it.
        s.late = k->qnext;
        n->fdneed--;
        n->refs--;
        freenode(k);
    }
    more(n);
    if (n->running > 0 || n->onready) {
        progressed();
        return;
    }
    n->queued = false;
    n->fdneed--;
    maybe_close(n);
    // Busy until the removals this lets go (n's own rmdir, and its
    // parents') are done too: they hold descriptors the walk may wait for.
    unref(n);
    P.busy--;
    progressed();
}

// Runs a stretch of n; called and returning with the lock held.
void run(dnode *n)
{
    stretch s;
    take_stretch(s, n);
    unlock();
    remove_stretch(s);
    lock();
    end_stretch(s);
}

// Runs taken by one worker at once, at most. On a tree of small directories
// most runs are a few deletions, and each costs its runner the lock twice,
// about as long as the deletions themselves: while far more are ready than
// there are workers, a worker takes several and goes through the lock
// twice for all of them.
constexpr int runs_max = 8;

// Runs n, and more of what is ready while there is plenty for everyone;
// called and returning with the lock held.
void run_some(dnode *n)
{
    stretch s[runs_max];
    int count = 0;
    take_stretch(s[count++], n);
    // Siblings come one after another off the ready list, and share the
    // directories above them that wait for their proof: whichever this
    // worker proves for one stretch is proved before the next begins, so
    // the next one's proof leaves them out, as if they were cleared already
    // (the first one's settle clears them before the next one's, in turn).
    dnode *lent[runs_max * unproved_max];
    int nlent = 0;
    // A directory already being run is shared between its runners, each
    // a stretch: it is left to another worker.
    while (count < runs_max && P.nready > P.want.load(std::memory_order_relaxed) && P.ready->running == 0) {
        const proof &before = s[count - 1].unproved;
        for (int i = 0; i < before.count; i++) {
            dnode *a = before.chain[i].n;
            if (!a->cleared) {
                a->cleared = true;
                lent[nlent++] = a;
            }
        }
        take_stretch(s[count++], pop_ready());
    }
    while (nlent > 0)
        lent[--nlent]->cleared = false;
    unlock();
    for (int i = 0; i < count; i++)
        remove_stretch(s[i]);
    lock();
    for (int i = 0; i < count; i++)
        end_stretch(s[i]);
}

void *worker(void *)
{
    mine.worker = true;
    locked hold;
    bool spun = false;
    while (!P.quit) {
        if (!halted() && !P.narrow.load(std::memory_order_relaxed)) {
            // Reading ahead feeds the walk, the serial part: it goes first.
            if (P.reads && may_read()) {
                dnode *r = P.reads;
                unlink_read(r);
                wake();
                P.working++;
                do_read(r);
                worked();
                spun = false;
                continue;
            }
            if (dnode *n = pop_ready()) {
                wake();
                P.working++;
                run_some(n);
                worked();
                spun = false;
                continue;
            }
        }
        if (mine.nfds || mine.nodes) {
            // What this worker let go of is closed before it sleeps.
            unlock();
            lock();
            continue;
        }
        if (!spun && P.spinning == 0) {
            // One worker at a time looks out for work a little before it
            // sleeps: while it does, the walk need not wake anyone for the
            // next small batch. Then round again: the end may have come.
            P.spinning++;
            unlock();
            for (int i = 0; i < 2000 && P.pending.load(std::memory_order_relaxed) == 0; i++)
                relax();
            lock();
            P.spinning--;
            spun = true;
            continue;
        }
        spun = false;
        if (mine.wakes || mine.tell || mine.spawns) {
            unlock();
            lock();
            continue;
        }
        P.sleeping++;
        sleep_on(P.work);
        P.sleeping--;
        if (P.waking > 0)
            P.waking--;
    }
    return nullptr;
}

void free_all()
{
    while (P.all) {
        dnode *n = P.all;
        if (n->fd >= 0)
            close(n->fd);
        P.all = n->anext;
        unmake_locked(n);
    }
    if (P.rootfd >= 0)
        close(P.rootfd);
    P.rootfd = -1;
    P.nodes = 0;
    P.ready = P.readytail = P.reads = nullptr;
    P.nready = P.nreads = 0;
    counted();
    P.root = nullptr;
    P.rootdone = false;
    P.here = P.left = nullptr;
    P.last = NONE;
    if (P.lastfd >= 0)
        close(P.lastfd);
    P.lastfd = -1;
    P.fds = 0;
    P.busy = 0;
    P.ahead = 0;
}

} // namespace

// Runs the queued work now, on the walk's thread, when no worker would.
// What was queued for the lanes before a switch to one lane may be long
// to do on one, so the pace is measured between runs; once it says the
// lanes are back, the rest is theirs.
void drain()
{
    // A run that lets a directory go queues its parent's run: the loop here
    // takes it, rather than a drain within the drain, a level of the stack
    // for each level of a chain.
    if (P.draining)
        return;
    P.draining = true;
    while (!pooled()) {
        dnode *m = pop_ready();
        if (!m)
            break;
        run(m);
        pace_tick();
    }
    P.draining = false;
}

dnode *make()
{
    // No operator new: the backend does without the C++ runtime.
    void *p = node_memory();
    if (!p)
        return nullptr;
    dnode *n = new (p) dnode;
    n->serial = ++P.serials;
    return n;
}

void lock() { take_lock(); }

void unlock()
{
    let_go_lock();
    signals();
    flush();
}

void defer_close(int fd)
{
    if (mine.nfds < 64)
        mine.fds[mine.nfds++] = fd;
    else
        close(fd);
}

// Something the walk may be waiting for has changed. One wake-up is
// enough until it sleeps again: it looks at everything when it wakes, and
// most of what the workers finish meanwhile is not what it waits for.
void progressed()
{
    if (P.walkwaits > 0 && !P.told) {
        P.told = true;
        mine.tell = true;
    }
}

// The walk's waits also look for a stop, which no condition signals. They
// are the backstop for a wake-up that went astray, too: work that is ready
// while every worker sleeps gets a worker, and without any the walk does it.
void wait_progress()
{
    if (mine.nfds || mine.nodes || mine.wakes || mine.tell || mine.spawns) {
        unlock();
        lock();
        return;
    }
    pace_tick();
    if (P.nready > 0 && !pooled()) {
        drain();
        return;
    }
    if (P.nready + P.nreads > 0 && staffed() && !P.narrow.load(std::memory_order_relaxed) &&
        P.sleeping == P.nthreads && P.starting == 0 && !halted()) {
        if (P.sleeping > 0) {
            // Whatever wake-ups are believed under way, none has come.
            if (P.waking < P.sleeping)
                P.waking++;
            wake_on(P.work, 1);
        } else if (another()) {
            unlock(); // which starts it
            lock();
            return;
        }
    }
    const struct timespec backstop = {0, 20 * 1000 * 1000};
    P.walkwaits++;
    P.told = false;
    sleep_on(P.progress, &backstop);
    P.walkwaits--;
}

// n becomes one of the live nodes, and a hold on its parent.
void enlist(dnode *n, dnode *parent)
{
    n->parent = parent;
    n->anext = P.all;
    if (P.all)
        P.all->aprev = n;
    P.all = n;
    P.nodes++;
    if (parent)
        parent->refs++;
}

// Everything beneath n is over: it goes (its rmdir, if asked for and not
// stopped), and so may its parent. The rmdir is not made here but handed
// to whoever runs the parent next: rmdirs in one directory then
// go one after another, instead of several workers fighting over the
// directory's lock in the kernel.
void unref(dnode *n)
{
    while (n && --n->refs == 0) {
        dnode *up = n->parent;
        if (n == P.root) {
            // The root's descriptor goes to the walk, which proves the
            // root's own removal with it.
            P.rootfd = n->fd;
            if (n->fd >= 0)
                P.fds--;
            n->fd = -1;
            P.root = nullptr;
            P.rootdone = true;
            progressed();
        }
        closefd(n);
        if (n->wantrm) {
            // In one lane too: the rmdir is a deletion in up like any other,
            // made by a run of up that proves up's place when its batch says
            // so. Made here at once, the rmdirs of a directory moved out of
            // the tree would all go before anything looked.
            if (!halted()) {
                n->qnext = up->late;
                up->late = n;
                if (!up->queued)
                    enqueue(up);
                else
                    more(up);
                return; // its hold on up goes with its rmdir
            }
            up->fdneed--;
            maybe_close(up);
        }
        freenode(n);
        n = up;
    }
}

void keep_listing(dnode *n, const listing &l)
{
    n->list = l;
    if (l.len <= sizeof n->small) {
        memcpy(n->small, l.buf, l.len);
        free(l.buf);
        n->list.buf = n->small;
    }
}

void counted() { P.pending.store(P.nready + P.nreads, std::memory_order_relaxed); }

// A sleeping worker is woken only for work that no worker awake will take:
// each wake-up costs the waker a system call and the woken a switch, more
// than the small batches of a tree of small directories are worth.
// The walk, the serial part, wakes a worker only when none is awake; the
// workers awake wake the others as the work grows.
void wake()
{
    if (lose_wakeups || P.narrow.load(std::memory_order_relaxed))
        return;
    int awake = P.nthreads + P.starting - P.sleeping + P.waking;
    if (P.nready + (may_read() ? P.nreads : 0) > awake && (mine.worker || awake == 0))
        another();
}

// Hands the marks gathered in n to whoever runs them.
void publish(dnode *n)
{
    pace_tick();
    if (n->marks == 0)
        return;
    n->pub = n->markend;
    n->marks = 0;
    if (!n->queued && !halted())
        enqueue(n);
    else if (n->queued)
        more(n);
    // In one lane, work a worker left (it was running n, or queued before
    // the switch) is the walk's.
    if (!pooled() && P.nready > 0)
        drain();
}

// Whether n is still where the walk left it: its ".." the parent it knows.
bool in_place(dnode *n)
{
    dirmark now;
    return look(n->fd, "..", &now, nullptr) == 0 && sameid(now, n->parent ? n->parent->id : P.rootup);
}

int start(int workers, int budget)
{
    lock();
    P.quit = false;
    P.budget = budget;
    P.lanes = workers < lanes_max ? (workers > 0 ? workers : 1) : lanes_max;
    P.narrow.store(false, std::memory_order_relaxed);
    P.solo.store(false, std::memory_order_relaxed);
    P.working = 0;
    P.pace = pool::pacer{};
    P.winstart = 0;
    P.settle = 0;
    P.peak = P.fds;
    P.nthreads = 0;
    P.starting = 0;
    P.want.store(0, std::memory_order_relaxed);
    unlock();
    if (workers <= 0)
        return 0;
    P.threads = static_cast<pthread_t *>(calloc(static_cast<size_t>(workers), sizeof(pthread_t)));
    if (!P.threads)
        return 0;
    pthread_attr_init(&worker_attr);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A worker's frames are a few hundred bytes: the heap holds the rest.
    pthread_attr_setstacksize(&worker_attr, 128 * 1024);
#endif
    lock();
    P.want.store(workers, std::memory_order_relaxed);
    unlock();
    return workers;
}

void reset()
{
    locked hold;
    // Nothing new is read from here; what is queued is done, unless the
    // removal was stopped, and nothing is freed while a thread works on it.
    P.closing = true;
    give_up_reads();
    // Work queued for workers that could not be had is the walk's.
    while ((staffed() || (P.nready > 0 && !halted())) && (halted() ? P.inhand > 0 : P.busy > 0))
        wait_progress();
    free_all();
    P.closing = false;
}

void end()
{
    int n;
    {
        locked hold;
        P.quit = true;
        // Nothing is started from here; one being started is waited for.
        P.want.store(P.nthreads + P.starting, std::memory_order_relaxed);
        while (P.starting > 0) {
            unlock();
            sched_yield();
            lock();
        }
        wake_on(P.work, INT_MAX);
        n = P.nthreads;
    }
    for (int i = 0; i < n; i++)
        pthread_join(P.threads[i], nullptr);
    if (P.threads)
        pthread_attr_destroy(&worker_attr);
    free(P.threads);
    P.threads = nullptr;
    lock();
    P.nthreads = 0;
    P.want.store(0, std::memory_order_relaxed);
    P.quit = false;
    unlock();
    reset();
}

census counts()
{
    locked hold;
    return census{P.fds, P.peak, P.nodes};
}

} // namespace engine
} // namespace posix
} // namespace plat
