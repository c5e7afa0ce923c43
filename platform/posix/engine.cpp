// The deletion engine: nodes, their cursors and marks, the workers, and the
// descriptor budget.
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
// Reading is the walk's serial part, so workers read ahead: for the next
// few subdirectories of a listing they open each relative to the parent's
// descriptor (no link followed, same mount), note who it is and read it
// whole. Entering checks that the name still leads to that very directory.
// Records for read-ahead are made a window at a time, as the walk's cursor
// moves, so a directory of a million subdirectories costs its names and not
// a record each.
//
// Descriptors are a budget: read-ahead stops where it is spent, a node's
// descriptor is closed once no work needs it (along the walk's path only
// when the budget is tight; stepping out opens ".." again), and the walk
// waits for work rather than fail when the system has no descriptor left.
//
// One mutex guards all bookkeeping; the system calls run outside it.

#include "engine.h"
#include "posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>
#include <new>

namespace plat {
namespace posix {
namespace engine {

namespace {

// What the walk asked for an entry, written over its type byte.
enum : unsigned char { MARK_UNLINK = 0xF0, MARK_RMDIR = 0xF1 };

// A subdirectory's read-ahead, from the parent's listing to the walk.
enum { R_NONE, R_QUEUED, R_READING, R_READY, R_FAILED };

const uint32_t NONE = UINT32_MAX;

// Subdirectories read ahead of the walk's cursor in one directory.
const int window = 16;

bool halted() { return stopping(); }

// A pause in a loop that waits for another CPU, kinder to it than a bare spin.
inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

struct dnode {
    dnode *parent = nullptr;
    uint32_t at = NONE; // its entry in the parent's listing; NONE for a root
    int fd = -1;
    bool readable = true;
    bool keep = false; // a root: its descriptor goes to the walk at the end
    dirid id{};
    dirid up{}; // who ".." must be
    unsigned mode = 0;
    listing list;

    // The cursor: the next entry to hand out, and the one handed out last
    // while nothing has acted on it yet.
    bool opened = false;
    uint32_t pos = 0;
    uint32_t last = NONE, lastnext = 0;
    bool lastdir = false;
    uint32_t scan = 0; // read-ahead records exist for subdirectories before this
    int nkids = 0;

    // Deletions: marked entries below pub are handed over, those below done
    // are finished. marks and markend are the walk's own; sincecheck belongs
    // to whoever runs the node.
    uint32_t pub = 0, done = 0, marks = 0, markend = 0;
    uint32_t sincecheck = 0;
    bool queued = false; // on the ready list or in a worker's hands

    // What keeps the node: the walk's hold, each live child or record, and
    // queued work. At zero everything beneath it is over.
    int refs = 0;
    // What needs its descriptor: queued work, children whose rmdir waits
    // for their own work, reads of its subdirectories, a record's hold.
    int fdneed = 0;
    bool cur = false;    // the walk stands in it
    bool onpath = false; // the walk stands in it or beneath it
    bool wantrm = false; // remove it once everything beneath is done
    dnode *late = nullptr, *latenext = nullptr; // children whose rmdir waits for a run of this one

    std::atomic<int> state{R_NONE}; // written under the lock; READY may be read without
    bool dropped = false;            // a read in flight that nobody wants any more
    dnode *kids = nullptr, *kidtail = nullptr, *sib = nullptr; // records, in listing order
    dnode *qprev = nullptr, *qnext = nullptr; // on the read list or the ready list
    dnode *aprev = nullptr, *anext = nullptr; // every live node

    const char *name() const { return parent->list.buf + at + 1; }
};

int (*sys_unlinkat)(int, const char *, int) = ::unlinkat;

namespace {

struct pool {
    pthread_mutex_t mu = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;     // workers wait here
    pthread_cond_t progress = PTHREAD_COND_INITIALIZER; // the walk waits here
    pthread_t *threads = nullptr;
    int nthreads = 0;
    bool quit = false;
    dnode *ready = nullptr, *readytail = nullptr; // FIFO by qnext
    dnode *reads = nullptr;                       // LIFO, doubly linked
    int fds = 0, peak = 0, budget = 64;
    int busy = 0; // nodes queued or running, and reads in flight
    int nready = 0, nreads = 0; // lengths of the ready list and the read list
    int sleeping = 0;           // workers waiting for work
    int walkwaits = 0;          // the walk waits for progress
    int spinning = 0;           // a worker looking out for work before it sleeps
    std::atomic<int> pending{0}; // nready + nreads, for the one looking out
    size_t ahead = 0, aheadcap = size_t(4) << 20; // listing bytes read ahead, not yet taken
    dnode *all = nullptr;
    int nodes = 0;
    dnode *root = nullptr;
    bool rootdone = false;
    int rootfd = -1;
};

pool P;

// What a thread let go of under the lock is closed and freed after it, so
// that the lock is held for bookkeeping only.
struct chores {
    int fds[64];
    int nfds = 0;
    dnode *nodes = nullptr;
    int wakes = 0;     // workers to wake
    bool worker = false;
    bool tell = false; // the walk waits for what changed
};
thread_local chores mine;

dnode *make()
{
    // Plain malloc: the backend does without the C++ runtime.
    void *p = malloc(sizeof(dnode));
    return p ? new (p) dnode : nullptr;
}

void unmake(dnode *n)
{
    free(n->list.buf);
    n->~dnode();
    free(n);
}

void flush()
{
    for (int i = 0; i < mine.nfds; i++)
        close(mine.fds[i]);
    mine.nfds = 0;
    while (dnode *n = mine.nodes) {
        mine.nodes = n->qnext;
        unmake(n);
    }
}

void lock() { pthread_mutex_lock(&P.mu); }

// Wake-ups are made once the lock is let go: a system call inside it would
// hold up everyone who waits for the lock.
void signals()
{
    if (mine.tell)
        pthread_cond_broadcast(&P.progress);
    mine.tell = false;
    for (; mine.wakes > 0; mine.wakes--)
        pthread_cond_signal(&P.work);
}

void unlock()
{
    pthread_mutex_unlock(&P.mu);
    signals();
    flush();
}

// Something the walk may be waiting for has changed.
void progressed()
{
    if (P.walkwaits > 0)
        mine.tell = true;
}

struct locked {
    locked() { lock(); }
    ~locked() { unlock(); }
};

// The walk's waits also look for a stop, which no condition signals.
void wait_progress()
{
    if (mine.nfds || mine.nodes || mine.wakes || mine.tell) {
        unlock();
        lock();
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += 20 * 1000 * 1000;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    P.walkwaits++;
    pthread_cond_timedwait(&P.progress, &P.mu, &ts);
    P.walkwaits--;
}

void gotfd()
{
    if (++P.fds > P.peak)
        P.peak = P.fds;
}

void closefd(dnode *n)
{
    if (n->fd < 0)
        return;
    if (mine.nfds < 64)
        mine.fds[mine.nfds++] = n->fd;
    else
        close(n->fd);
    n->fd = -1;
    P.fds--;
    progressed();
}

// A descriptor nobody needs is closed, except along the walk's path while
// the budget is loose: the walk comes back there and would open it again.
void maybe_close(dnode *n)
{
    if (n->fd < 0 || n->fdneed > 0 || n->cur || n->keep)
        return;
    if (!n->onpath || P.fds > P.budget / 2)
        closefd(n);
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

void requeue(dnode *n);

// Everything beneath n is over: it goes (its rmdir, if asked for and not
// stopped), and so may its parent. With workers the rmdir is not made here
// but handed to whoever runs the parent next: rmdirs in one directory then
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
            if (!halted() && P.nthreads > 0) {
                n->latenext = up->late;
                up->late = n;
                requeue(up);
                return; // its hold on up goes with its rmdir
            }
            if (!halted()) {
                int pfd = up->fd;
                const char *name = n->name();
                unlock();
                if (sys_unlinkat(pfd, name, AT_REMOVEDIR) == 0)
                    removed.fetch_add(1, std::memory_order_relaxed);
                lock();
            }
            up->fdneed--;
            maybe_close(up);
        }
        freenode(n);
        n = up;
    }
}

void counted() { P.pending.store(P.nready + P.nreads, std::memory_order_relaxed); }

void push_ready(dnode *n)
{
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
        P.nready--;
        counted();
        P.ready = n->qnext;
        if (!P.ready)
            P.readytail = nullptr;
    }
    return n;
}

void unlink_read(dnode *r)
{
    P.nreads--;
    counted();
    if (r->qprev)
        r->qprev->qnext = r->qnext;
    else
        P.reads = r->qnext;
    if (r->qnext)
        r->qnext->qprev = r->qprev;
    r->qprev = r->qnext = nullptr;
}

void push_read(dnode *r)
{
    P.nreads++;
    counted();
    r->qprev = nullptr;
    r->qnext = P.reads;
    if (P.reads)
        P.reads->qprev = r;
    P.reads = r;
}

bool may_read()
{
    int reserve = P.budget / 8 > 2 ? P.budget / 8 : 2;
    return P.fds + 1 <= P.budget - reserve && P.ahead < P.aheadcap;
}

// A sleeping worker is woken only for work that no worker awake will take:
// each wake-up costs the waker a system call and the woken a switch, more
// than the small batches of a tree of small directories are worth.
// The walk, the serial part, wakes a worker only when none is awake; the
// workers awake wake the others as the work grows.
void wake()
{
    int awake = P.nthreads - P.sleeping + mine.wakes;
    if (P.sleeping > mine.wakes && P.nready + (may_read() ? P.nreads : 0) > awake && (mine.worker || awake == 0))
        mine.wakes++;
}

// Records for n's next subdirectories, up to the window, to be read by the
// first worker free. The walk's next needs go on top of the read list, in
// listing order.
void topup(dnode *n)
{
    if (P.nthreads == 0 || halted())
        return;
    dnode *made[window];
    int count = 0;
    lentry e;
    while (n->nkids < window && next_entry(n->list, n->scan, &e)) {
        n->scan = e.next;
        if (e.type != DT_DIR || isdots(e.name))
            continue;
        dnode *r = make();
        if (!r)
            break;
        r->at = e.at;
        r->state.store(R_QUEUED, std::memory_order_relaxed);
        r->refs = 1; // the record's hold: until the walk takes or drops it
        enlist(r, n);
        n->fdneed++;
        if (n->kidtail)
            n->kidtail->sib = r;
        else
            n->kids = r;
        n->kidtail = r;
        n->nkids++;
        made[count++] = r;
    }
    for (int i = count; i > 0; i--) {
        push_read(made[i - 1]);
        wake();
    }
}

// The walk's next needs go first: n's records not read yet move to the top
// of the read list, in listing order.
void boost(dnode *n)
{
    dnode *stackbuf[window];
    int i = 0;
    for (dnode *k = n->kids; k && i < window; k = k->sib)
        if (k->state == R_QUEUED)
            stackbuf[i++] = k;
    while (i > 0) {
        dnode *k = stackbuf[--i];
        unlink_read(k);
        push_read(k);
    }
}

// Reads a queued record; called and returning with the lock held.
void do_read(dnode *r)
{
    dnode *p = r->parent;
    r->state = R_READING;
    P.busy++;
    gotfd(); // reserved now, so that reads in flight keep to the budget
    int pfd = p->fd;
    const char *name = r->name();
    unlock();
    bool readable;
    int fd = opendir_at(pfd, name, &readable);
    dirid id{};
    unsigned mode = 0;
    listing list;
    bool ok = false;
    // Another file system is left to the walk's own rules.
    if (fd >= 0 && readable && look(fd, "", &id, &mode) == 0 && samemount(id, p->id) && id.dev == p->id.dev)
        ok = read_listing(fd, &list);
    lock();
    P.busy--;
    p->fdneed--;
    maybe_close(p);
    if (!ok || r->dropped || halted()) {
        if (fd >= 0)
            close(fd);
        P.fds--;
        free(list.buf);
        r->state = R_FAILED;
        if (r->dropped)
            unref(r);
    } else {
        r->fd = fd;
        r->readable = readable;
        r->id = id;
        r->up = p->id;
        r->mode = mode;
        r->list = list;
        r->fdneed = 1; // the record's hold
        P.ahead += list.len;
        topup(r);
        r->state.store(R_READY, std::memory_order_release);
    }
    progressed();
}

void drop(dnode *r);

void drop_kids(dnode *n)
{
    for (dnode *k = n->kids, *next; k; k = next) {
        next = k->sib;
        drop(k);
    }
    n->kids = n->kidtail = nullptr;
    n->nkids = 0;
}

// Lets go of a record the walk will not take, and of all it read ahead.
// Its descriptor stays while reads of its own subdirectories still use it.
void drop(dnode *r)
{
    dnode *p = r->parent;
    switch (r->state) {
    case R_QUEUED:
        unlink_read(r);
        r->state = R_FAILED;
        p->fdneed--;
        maybe_close(p);
        unref(r);
        break;
    case R_READING:
        r->dropped = true;
        break;
    case R_READY:
        P.ahead -= r->list.len;
        r->fdneed--;
        drop_kids(r);
        r->state = R_FAILED;
        maybe_close(r);
        unref(r);
        break;
    default:
        unref(r);
    }
}

// Takes n's first record off its list.
dnode *pop_kid(dnode *n)
{
    dnode *k = n->kids;
    n->kids = k->sib;
    if (!n->kids)
        n->kidtail = nullptr;
    n->nkids--;
    k->sib = nullptr;
    return k;
}

void run(dnode *n);

// Runs the queued work now, on this thread, when no worker would.
void drain()
{
    while (dnode *m = pop_ready())
        run(m);
}

// Hands the marks gathered in n to whoever runs them.
void publish(dnode *n)
{
    if (n->marks == 0)
        return;
    n->pub = n->markend;
    n->marks = 0;
    if (!n->queued && !halted()) {
        n->queued = true;
        P.busy++;
        n->refs++;
        n->fdneed++;
        push_ready(n);
        if (P.nthreads > 0)
            wake();
        else
            drain();
    }
}

// n has rmdirs of its children to make: it is run, like queued marks.
void requeue(dnode *n)
{
    if (n->queued || halted())
        return;
    n->queued = true;
    P.busy++;
    n->refs++;
    n->fdneed++;
    push_ready(n);
    wake();
}

// Whether n is still where the walk left it: its ".." the parent it knows.
bool in_place(dnode *n)
{
    dirid now;
    return look(n->fd, "..", &now, nullptr) == 0 && sameid(now, n->up);
}

// Removes what is marked in n between done and pub, a batch at a time,
// each batch after proving n has not been moved; called and returning with
// the lock held.
void run(dnode *n)
{
    uint32_t pos = n->done, to = n->pub;
    const listing list = n->list;
    int fd = n->fd;
    unsigned long gone = 0;
    dnode *late = n->late;
    n->late = nullptr;
    unlock();
    if (late && !halted() && in_place(n)) {
        for (dnode *k = late; k; k = k->latenext)
            if (!halted() && sys_unlinkat(fd, k->name(), AT_REMOVEDIR) == 0)
                gone++;
    } else if (late && !halted()) {
        poison();
    }
    lentry e;
    while (pos < to && next_entry(list, pos, &e)) {
        if (e.type == MARK_UNLINK || e.type == MARK_RMDIR) {
            if (halted())
                break;
            if (n->sincecheck == 0 && !in_place(n)) {
                poison();
                break;
            }
            if (++n->sincecheck == batch)
                n->sincecheck = 0;
            if (sys_unlinkat(fd, e.name, e.type == MARK_RMDIR ? AT_REMOVEDIR : 0) == 0 && ++gone == 16) {
                removed.fetch_add(gone, std::memory_order_relaxed);
                gone = 0;
            }
        }
        pos = e.next;
    }
    removed.fetch_add(gone, std::memory_order_relaxed);
    lock();
    while (dnode *k = late) {
        // Each child's hold on n goes with it.
        late = k->latenext;
        n->fdneed--;
        n->refs--;
        freenode(k);
    }
    n->done = pos;
    if ((n->done < n->pub || n->late) && !halted()) {
        push_ready(n);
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

void *worker(void *)
{
    mine.worker = true;
    locked hold;
    bool spun = false;
    while (!P.quit) {
        if (!halted()) {
            // Reading ahead feeds the walk, the serial part: it goes first.
            if (P.reads && may_read()) {
                dnode *r = P.reads;
                unlink_read(r);
                wake();
                do_read(r);
                spun = false;
                continue;
            }
            if (dnode *n = pop_ready()) {
                wake();
                run(n);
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
        if (mine.wakes || mine.tell) {
            unlock();
            lock();
            continue;
        }
        P.sleeping++;
        pthread_cond_wait(&P.work, &P.mu);
        P.sleeping--;
    }
    return nullptr;
}

// Ancestors of n on the walk's path whose descriptors nothing needs: closed
// to make room. True when one was.
bool shed(dnode *n)
{
    bool any = false;
    for (dnode *a = n ? n->parent : nullptr; a; a = a->parent) {
        if (a->fd >= 0 && a->fdneed == 0 && !a->cur && !a->keep) {
            closefd(a);
            any = true;
        }
    }
    return any;
}

// Opens name relative to dirfd for the walk, with the lock held. When the
// process has no descriptor left, the walk makes room or waits for work in
// flight to give one back, and fails only when neither can help.
int open_for_walk(dnode *near, int dirfd, const char *name, bool *readable)
{
    for (;;) {
        unlock();
        int fd = opendir_at(dirfd, name, readable);
        int err = errno;
        lock();
        if (fd >= 0 || (err != EMFILE && err != ENFILE) || halted()) {
            errno = err;
            return fd;
        }
        if (shed(near))
            continue;
        if (P.busy == 0 && P.reads == nullptr) {
            errno = err;
            return -1;
        }
        // Reads not begun hold nothing yet: give them up; then wait.
        while (dnode *r = P.reads) {
            unlink_read(r);
            r->state = R_FAILED;
            r->parent->fdneed--;
            maybe_close(r->parent);
        }
        if (P.busy == 0)
            continue;
        wait_progress();
    }
}

// Over budget as the walk goes deeper: reads of n's siblings and of its
// own subdirectories not begun are given up, and if that is not enough the
// walk waits for work in flight to give descriptors back. It never waits
// for work that holds none.
void keep_budget(dnode *n)
{
    if (P.fds < P.budget)
        return;
    for (dnode *a : {n, n->parent}) {
        if (!a)
            continue;
        for (dnode **pp = &a->kids, *r; (r = *pp);) {
            if (r->state == R_QUEUED) {
                *pp = r->sib;
                a->nkids--;
                drop(r);
            } else {
                pp = &r->sib;
            }
        }
        a->kidtail = nullptr;
        for (dnode *r = a->kids; r; r = r->sib)
            a->kidtail = r;
    }
    while (P.fds >= P.budget && P.busy > 0 && !halted())
        wait_progress();
}

} // namespace

int start(int workers, int budget)
{
    lock();
    P.quit = false;
    P.budget = budget;
    P.peak = P.fds;
    P.nthreads = 0;
    unlock();
    if (workers <= 0)
        return 0;
    P.threads = static_cast<pthread_t *>(calloc(static_cast<size_t>(workers), sizeof(pthread_t)));
    if (!P.threads)
        return 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A worker's frames are a few hundred bytes: the heap holds the rest.
    pthread_attr_setstacksize(&attr, 128 * 1024);
#endif
    int n = 0;
    for (int i = 0; i < workers; i++) {
        // Fewer threads than asked for (a process limit, a pids cgroup)
        // only makes the removal slower.
        if (pthread_create(&P.threads[i], &attr, worker, nullptr) != 0)
            break;
        lock();
        P.nthreads = ++n;
        unlock();
    }
    pthread_attr_destroy(&attr);
    if (n == 0) {
        free(P.threads);
        P.threads = nullptr;
    }
    return n;
}

void reset()
{
    locked hold;
    while (P.all) {
        dnode *n = P.all;
        if (n->fd >= 0)
            close(n->fd);
        P.all = n->anext;
        unmake(n);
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
    P.fds = 0;
    P.busy = 0;
    P.ahead = 0;
}

void end()
{
    {
        locked hold;
        P.quit = true;
        pthread_cond_broadcast(&P.work);
    }
    for (int i = 0; i < P.nthreads; i++)
        pthread_join(P.threads[i], nullptr);
    free(P.threads);
    P.threads = nullptr;
    lock();
    P.nthreads = 0;
    P.quit = false;
    unlock();
    reset();
}

dnode *root(int fd, bool readable, const dirid &id, const dirid &up)
{
    locked hold;
    if (P.rootfd >= 0) {
        // An earlier root nobody removed.
        close(P.rootfd);
        P.rootfd = -1;
    }
    dnode *n = make();
    if (!n)
        return nullptr;
    enlist(n, nullptr);
    n->fd = fd;
    gotfd();
    n->readable = readable;
    n->id = id;
    n->up = up;
    n->refs = 1;
    n->cur = n->onpath = true;
    P.root = n;
    P.rootdone = false;
    return n;
}

int fd(const dnode *n) { return n->fd; }
dirid id(const dnode *n) { return n->id; }

int open(dnode *n)
{
    if (n->opened || halted())
        return -1;
    n->opened = true;
    if (!n->list.buf) {
        if (!n->readable)
            return -1;
        listing l;
        if (!read_listing(n->fd, &l))
            return -1;
        locked hold;
        n->list = l;
    }
    locked hold;
    topup(n);
    boost(n);
    return 0;
}

bool last_is(const dnode *n, const char *name)
{
    return n->last != NONE && (name == n->list.buf + n->last + 1 || strcmp(name, n->list.buf + n->last + 1) == 0);
}

namespace {

// What read-ahead found for the subdirectory at offset at of n's listing,
// after waiting for a read in flight; false when nothing was read for it.
bool ahead(dnode *n, uint32_t at, unsigned *mode, dirid *id)
{
    // The kids list is the walk's own; a record read ahead is final.
    dnode *k = n->kids;
    if (k && k->at == at && k->state.load(std::memory_order_acquire) == R_READY) {
        *mode = k->mode;
        *id = k->id;
        return true;
    }
    if (!k)
        return false;
    locked hold;
    while (n->kids && n->kids->at < at)
        drop(pop_kid(n));
    topup(n);
    k = n->kids;
    if (!k || k->at != at)
        return false;
    if (k->state == R_QUEUED) {
        // Not begun: the walk reads it itself rather than wait its turn.
        unlink_read(k);
        do_read(k);
    }
    while (k->state == R_READING && !halted())
        wait_progress();
    if (k->state != R_READY) {
        if (k->state == R_READING)
            return false; // stopped; the record goes with the rest
        drop(pop_kid(n));
        topup(n);
        return false;
    }
    *mode = k->mode;
    *id = k->id;
    return true;
}

} // namespace

int next(dnode *n, item *it)
{
    lentry e;
    n->last = NONE;
    while (n->opened && !halted() && next_entry(n->list, n->pos, &e)) {
        n->pos = e.next;
        it->name = e.name;
        it->looked = false;
        if (!isdots(e.name) && (e.type == DT_DIR || e.type == DT_UNKNOWN)) {
            if (!(e.type == DT_DIR && ahead(n, e.at, &it->mode, &it->id)) &&
                look(n->fd, e.name, &it->id, &it->mode) != 0)
                continue; // gone since the directory was read
            it->looked = true;
        }
        n->last = e.at;
        n->lastnext = e.next;
        n->lastdir = it->looked && S_ISDIR(it->mode);
        return 0;
    }
    return -1;
}

dnode *enter(dnode *n, const dirid &want)
{
    if (n->last == NONE || !n->lastdir || halted())
        return nullptr;
    uint32_t at = n->last;
    const char *name = n->list.buf + at + 1;
    n->last = NONE;
    if (!samemount(want, n->id))
        return nullptr; // another mount is not entered

    lock();
    dnode *k = n->kids;
    if (k && k->at == at && k->state == R_READY) {
        pop_kid(n);
        dirid now;
        bool ok = look(n->fd, name, &now, nullptr) == 0 && sameid(now, k->id) && sameid(want, k->id);
        if (!ok) {
            drop(k);
            unlock();
            return nullptr;
        }
        P.ahead -= k->list.len;
        k->fdneed--; // the walk's stand holds it from here
        k->state = R_NONE; // and the record's hold becomes the walk's
    } else {
        bool readable;
        int fd = open_for_walk(n, n->fd, name, &readable);
        dirid got;
        if (fd < 0) {
            unlock();
            return nullptr;
        }
        if (look(fd, "", &got, nullptr) != 0 || !sameid(got, want) || !samemount(got, n->id)) {
            unlock();
            close(fd);
            return nullptr;
        }
        k = make();
        if (!k) {
            unlock();
            close(fd);
            return nullptr;
        }
        k->at = at;
        enlist(k, n);
        k->fd = fd;
        gotfd();
        k->id = got;
        k->readable = readable;
        k->refs = 1; // the walk's hold, released by rmdir() or release()
    }
    k->up = n->id;
    k->cur = k->onpath = true;
    publish(n);
    n->cur = false;
    maybe_close(n);
    keep_budget(k);
    unlock();
    return k;
}

int unlink(dnode *n)
{
    if (n->last == NONE || n->lastdir || halted())
        return -1;
    // Beyond pub the listing is the walk's alone.
    mark_entry(n->list, n->last, MARK_UNLINK);
    n->markend = n->lastnext;
    n->last = NONE;
    if (++n->marks >= (P.nthreads > 0 ? batch : 1)) {
        locked hold;
        publish(n);
    }
    return 0;
}

bool named(const dnode *n, const char *name) { return n->parent && strcmp(n->name(), name) == 0; }

dnode *step_out(dnode *n)
{
    dnode *up = n->parent;
    n->last = NONE;
    // Who ".." is now, whether or not the walk still holds the parent.
    if (!up || !in_place(n)) {
        poison();
        return nullptr;
    }
    locked hold;
    publish(n);
    up->cur = true; // from here nobody closes it
    if (up->fd < 0) {
        // Work still in flight gives descriptors back; the walk's path up
        // takes no more than its share meanwhile.
        while (P.fds >= P.budget && P.busy > 0 && !halted())
            wait_progress();
        bool readable;
        int fd = open_for_walk(n, n->fd, "..", &readable);
        dirid got;
        if (fd < 0 || look(fd, "", &got, nullptr) != 0 || !sameid(got, up->id)) {
            if (fd >= 0)
                close(fd);
            poison();
            return nullptr;
        }
        up->fd = fd;
        up->readable = readable;
        gotfd();
    }
    n->cur = n->onpath = false;
    drop_kids(n);
    maybe_close(n);
    return up;
}

void rmdir(dnode *n)
{
    locked hold;
    dnode *up = n->parent;
    if (n->refs == 1 && n->at >= up->pub && !halted()) {
        // Nothing is left beneath it: its rmdir is one more entry of the
        // parent's work.
        mark_entry(up->list, n->at, MARK_RMDIR);
        lentry e{};
        if (next_entry(up->list, n->at, &e))
            up->markend = e.next;
        if (++up->marks >= (P.nthreads > 0 ? batch : 1))
            publish(up);
    } else {
        n->wantrm = true;
        up->fdneed++;
    }
    unref(n);
}

void release(dnode *n)
{
    locked hold;
    unref(n);
    if (P.rootdone && P.rootfd >= 0) {
        // A root let go of: nobody will prove its removal.
        if (mine.nfds < 64)
            mine.fds[mine.nfds++] = P.rootfd;
        else
            close(P.rootfd);
        P.rootfd = -1;
        P.rootdone = false;
    }
}

int leave_root(dnode *n)
{
    n->last = NONE;
    if (!in_place(n)) {
        poison();
        return -1;
    }
    locked hold;
    publish(n);
    n->cur = n->onpath = false;
    n->keep = true; // the walk proves the root's removal with it
    drop_kids(n);
    return 0;
}

int finish(dnode *n, int *fd)
{
    locked hold;
    unref(n);
    while (!P.rootdone && !halted())
        wait_progress();
    if (!P.rootdone || halted())
        return -1;
    *fd = P.rootfd;
    P.rootfd = -1;
    P.rootdone = false;
    return 0;
}

census counts()
{
    locked hold;
    return census{P.fds, P.peak, P.nodes};
}

} // namespace engine
} // namespace posix
} // namespace plat
