// The deletion engine of the POSIX backend: a pool of workers that does the
// walk's unlinks and rmdirs, and reads directories ahead of the walk.
//
// Deletions in one directory serialize in the kernel on that directory's
// lock; deletions in different directories do not. So the unit of work is a
// directory: a node holds a descriptor of it and its listing, and the walk
// marks in that listing the entries it was asked to remove. A worker takes
// a node, removes the marked entries by unlinkat() on the node's
// descriptor, never by a path, so work cannot land in another directory
// whatever is renamed meanwhile. A directory's own rmdir runs once nothing
// is left to do beneath it: it is either a mark in its parent's listing
// (when everything beneath was already done as the walk stepped out) or
// the last act of whichever thread finishes the work beneath it.
//
// Reading is the walk's serial part, so the workers read ahead: for every
// subdirectory in a listing they open it relative to the parent's
// descriptor (no link followed), note who it is by statx and read it whole.
// The walk then finds its listing in memory, and entering checks that the
// name still leads to that very directory.
//
// Descriptors are a budget, well under the process's limit: read-ahead
// stops where it is spent, and the walk, before leaving a directory whose
// work still needs its descriptor, waits for that work once the budget is
// spent, so a tree of any depth is removed with a few dozen descriptors.
//
// One mutex guards all bookkeeping; the system calls run outside it.

#include "posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace plat {
namespace posix {

int idat(int dirfd, const char *name, dirid *id, unsigned *mode)
{
    struct statx sx;
    int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] ? 0 : AT_EMPTY_PATH);
    if (statx(dirfd, name, flags, STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &sx) == 0) {
        id->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        id->ino = sx.stx_ino;
        id->mnt = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
        if (mode)
            *mode = sx.stx_mode;
        return 0;
    }
    // Without statx the device alone tells mounts apart.
    struct stat st;
    if (errno != ENOSYS || fstatat(dirfd, name, &st, flags & ~AT_NO_AUTOMOUNT) != 0)
        return -1;
    *id = dirid{st.st_dev, st.st_ino, 0};
    if (mode)
        *mode = st.st_mode;
    return 0;
}

char *read_listing(int fd, uint32_t *lenp)
{
    // Each batch is measured before it is packed, so the copy grows by what
    // it needs and no more: a directory of a million entries costs its
    // names, and a deep chain keeps one of these per level.
    alignas(8) char dents[32 * 1024];
    size_t len = 0;
    char *snap = nullptr;
    for (;;) {
        ssize_t n = getdents64(fd, dents, sizeof dents);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0 && len > 0 && len <= UINT32_MAX) {
                *lenp = static_cast<uint32_t>(len);
                return snap;
            }
            break;
        }
        // Names are read through a plain pointer: struct dirent64 declares
        // 256 bytes for one, and some file systems hand out longer ones.
        size_t need = 0;
        for (ssize_t off = 0; off < n;) {
            const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(dents + off);
            off += d->d_reclen;
            need += strlen(reinterpret_cast<const char *>(d) + offsetof(struct dirent64, d_name)) + 2;
        }
        char *p = static_cast<char *>(realloc(snap, len + need));
        if (!p)
            break;
        snap = p;
        for (ssize_t off = 0; off < n;) {
            const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(dents + off);
            const char *dn = reinterpret_cast<const char *>(d) + offsetof(struct dirent64, d_name);
            off += d->d_reclen;
            size_t nl = strlen(dn);
            snap[len] = static_cast<char>(d->d_type);
            memcpy(snap + len + 1, dn, nl + 1);
            len += nl + 2;
        }
    }
    free(snap);
    return nullptr;
}

namespace {

// What the walk asked for an entry of a listing, written over its type byte
// once the entry has been handed out.
enum : unsigned char { MARK_UNLINK = 0xF0, MARK_RMDIR = 0xF1 };

// A subdirectory's read-ahead, from the parent's listing to the walk.
enum { R_NONE, R_QUEUED, R_READING, R_READY, R_FAILED };

// Marks that the walk gathers in a directory before handing them over.
const uint32_t BATCH = 128;

} // namespace

struct dnode {
    dnode *parent = nullptr;
    uint32_t at = 0; // offset of its entry in the parent's listing
    int fd = -1;
    bool readable = true;
    dirid id{};
    unsigned mode = 0;
    char *list = nullptr;
    uint32_t len = 0;

    // Deletions: marked entries below pub are handed over, those below done
    // are finished. marks and markend are the walk's own.
    uint32_t pub = 0, done = 0, marks = 0, markend = 0;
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
    bool listed = false; // its listing was handed to the walk

    std::atomic<int> state{R_NONE}; // written under the lock; READY may be read without
    bool dropped = false;            // a read in flight that nobody wants any more
    dnode *kids = nullptr, *kidtail = nullptr, *sib = nullptr; // records, in listing order
    dnode *qprev = nullptr, *qnext = nullptr; // on the read list or the ready list
    dnode *aprev = nullptr, *anext = nullptr; // every live node

    const char *name() const { return parent->list + at + 1; }
};

namespace engine {

// Plain malloc: the backend does without the C++ runtime.
dnode *make()
{
    void *p = malloc(sizeof(dnode));
    return p ? new (p) dnode : nullptr;
}

void unmake(dnode *n)
{
    n->~dnode();
    free(n);
}

int (*sys_unlinkat)(int, const char *, int) = ::unlinkat;
int want_workers = 0, want_budget = 0;

namespace {

struct pool {
    pthread_mutex_t mu = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;     // workers wait here
    pthread_cond_t progress = PTHREAD_COND_INITIALIZER; // the walk waits here
    pthread_t *threads = nullptr;
    int nthreads = 0;
    bool on = false, quit = false;
    std::atomic<bool> halt{false};
    dnode *ready = nullptr, *readytail = nullptr; // FIFO by qnext
    dnode *reads = nullptr;                       // LIFO, doubly linked
    int fds = 0, peak = 0, budget = 0;
    size_t ahead = 0, aheadcap = 0; // listing bytes read ahead and not yet taken
    dnode *all = nullptr;
    int nodes = 0;
    dnode *root = nullptr;
    bool rootdone = false;
};

pool P;
void unlock();
struct locked {
    locked() { pthread_mutex_lock(&P.mu); }
    explicit locked(bool) {} // already held
    ~locked() { unlock(); }
};

// What a thread let go of under the lock is closed and freed after it, so
// that the lock is held for bookkeeping only.
struct chores {
    int fds[64];
    int nfds = 0;
    dnode *nodes = nullptr;
};
thread_local chores mine;

void flush()
{
    for (int i = 0; i < mine.nfds; i++)
        close(mine.fds[i]);
    mine.nfds = 0;
    while (dnode *n = mine.nodes) {
        mine.nodes = n->qnext;
        free(n->list);
        unmake(n);
    }
}

void unlock()
{
    pthread_mutex_unlock(&P.mu);
    flush();
}
void relock() { pthread_mutex_lock(&P.mu); }

// The walk's waits also look for an interrupt, which no condition signals.
void wait_progress()
{
    if (mine.nfds || mine.nodes) {
        unlock();
        relock();
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += 20 * 1000 * 1000;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&P.progress, &P.mu, &ts);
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
    pthread_cond_broadcast(&P.progress);
}

// A descriptor nobody needs is closed, except along the walk's path while
// the budget is loose: the walk comes back there and would open it again.
void maybe_close(dnode *n)
{
    if (n->fd < 0 || n->fdneed > 0 || n->cur)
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

dnode *newnode(dnode *parent, uint32_t at)
{
    dnode *n = make();
    if (!n)
        return nullptr;
    n->at = at;
    enlist(n, parent);
    return n;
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

// Everything beneath n is over: it goes (its rmdir, if asked for and not
// stopped), and so may its parent.
void unref(dnode *n)
{
    while (n && --n->refs == 0) {
        dnode *up = n->parent;
        closefd(n);
        if (n->wantrm) {
            if (!halted()) {
                int pfd = up->fd;
                const char *name = n->name();
                unlock();
                if (sys_unlinkat(pfd, name, AT_REMOVEDIR) == 0)
                    removed.fetch_add(1, std::memory_order_relaxed);
                relock();
            }
            up->fdneed--;
            maybe_close(up);
        }
        if (n == P.root) {
            P.root = nullptr;
            P.rootdone = true;
            pthread_cond_broadcast(&P.progress);
        }
        freenode(n);
        n = up;
    }
}

void push_ready(dnode *n)
{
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
        P.ready = n->qnext;
        if (!P.ready)
            P.readytail = nullptr;
    }
    return n;
}

void unlink_read(dnode *r)
{
    if (r->qprev)
        r->qprev->qnext = r->qnext;
    else
        P.reads = r->qnext;
    if (r->qnext)
        r->qnext->qprev = r->qprev;
    r->qprev = r->qnext = nullptr;
}

// Puts the chain first..last, linked by qnext and qprev, on top of the
// read list.
void push_reads(dnode *first, dnode *last)
{
    last->qnext = P.reads;
    if (P.reads)
        P.reads->qprev = last;
    P.reads = first;
}

// The walk's next needs go first: n's subdirectories not read yet move to
// the top of the read list, in listing order.
void boost(dnode *n)
{
    dnode *first = nullptr, *last = nullptr;
    for (dnode *k = n->kids; k; k = k->sib) {
        if (k->state != R_QUEUED)
            continue;
        unlink_read(k);
        k->qprev = last;
        if (last)
            last->qnext = k;
        else
            first = k;
        last = k;
    }
    if (first)
        push_reads(first, last);
}

bool may_read()
{
    int reserve = P.budget / 8 > 2 ? P.budget / 8 : 2;
    return P.fds + 1 <= P.budget - reserve && P.ahead < P.aheadcap;
}

// A delivered identity that does not know the mount matches any mount.
bool matches(const dirid *expect, const dirid &id)
{
    return !expect || (expect->dev == id.dev && expect->ino == id.ino && (!expect->mnt || expect->mnt == id.mnt));
}

bool isdots(const char *s) { return s[0] == '.' && (s[1] == 0 || (s[1] == '.' && s[2] == 0)); }

// Every subdirectory in n's listing gets a record, to be read by the first
// worker free; they go on top of the read list in listing order, so the
// workers read roughly in the order the walk will need them.
// The scan and the allocations happen before the lock is taken.
dnode *prepare_kids(const char *list, uint32_t len)
{
    dnode *first = nullptr, *last = nullptr;
    for (uint32_t pos = 0; pos < len;) {
        unsigned char type = static_cast<unsigned char>(list[pos]);
        const char *name = list + pos + 1;
        uint32_t next = pos + static_cast<uint32_t>(strlen(name) + 2);
        if (type == DT_DIR && !isdots(name)) {
            dnode *r = make();
            if (!r)
                break;
            r->at = pos;
            r->state.store(R_QUEUED, std::memory_order_relaxed);
            r->refs = 1; // the record's hold: until the walk takes or drops it
            r->qprev = last;
            if (last)
                last->qnext = r;
            else
                first = r;
            last = r;
        }
        pos = next;
    }
    return first;
}

void schedule_kids(dnode *n, dnode *first)
{
    if (!first)
        return;
    dnode *last = nullptr;
    int count = 0;
    for (dnode *r = first; r; r = r->qnext) {
        enlist(r, n);
        n->fdneed++;
        r->sib = nullptr;
        if (n->kidtail)
            n->kidtail->sib = r;
        else
            n->kids = r;
        n->kidtail = r;
        last = r;
        count++;
    }
    push_reads(first, last);
    for (int i = 0; i < count && i < P.nthreads; i++)
        pthread_cond_signal(&P.work);
}

// Reads a queued record; called and returning with the lock held.
void do_read(dnode *r)
{
    dnode *p = r->parent;
    r->state = R_READING;
    gotfd(); // reserved now, so that reads in flight keep to the budget
    int pfd = p->fd;
    const char *name = r->name();
    unlock();
    int fd = openat(pfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    dirid id{};
    unsigned mode = 0;
    uint32_t len = 0;
    char *list = nullptr;
    // Another file system is left to the walk's own rules.
    if (fd >= 0 && idat(fd, "", &id, &mode) == 0 && id.dev == p->id.dev && id.mnt == p->id.mnt)
        list = read_listing(fd, &len);
    dnode *kids = list ? prepare_kids(list, len) : nullptr;
    relock();
    p->fdneed--;
    maybe_close(p);
    if (!list || r->dropped || halted()) {
        if (fd >= 0)
            close(fd);
        P.fds--;
        free(list);
        while (kids) {
            dnode *k = kids;
            kids = k->qnext;
            unmake(k);
        }
        r->state = R_FAILED;
        if (r->dropped)
            unref(r);
    } else {
        r->fd = fd;
        r->id = id;
        r->mode = mode;
        r->list = list;
        r->len = len;
        r->fdneed = 1; // the record's hold
        P.ahead += len;
        schedule_kids(r, kids);
        r->state.store(R_READY, std::memory_order_release);
    }
    pthread_cond_broadcast(&P.progress);
}

// Lets go of a record the walk will not take, and of all it read ahead.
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
    case R_READY: {
        P.ahead -= r->len;
        r->fdneed--;
        for (dnode *k = r->kids, *next; k; k = next) {
            next = k->sib;
            drop(k);
        }
        r->kids = r->kidtail = nullptr;
        closefd(r);
        r->state = R_FAILED;
        unref(r);
        break;
    }
    default:
        unref(r);
    }
}

void drop_kids(dnode *n)
{
    for (dnode *k = n->kids, *next; k; k = next) {
        next = k->sib;
        drop(k);
    }
    n->kids = n->kidtail = nullptr;
}

// Hands the marks gathered in n to the workers.
void publish(dnode *n)
{
    if (n->marks == 0)
        return;
    n->pub = n->markend;
    n->marks = 0;
    if (!n->queued && !halted()) {
        n->queued = true;
        n->refs++;
        n->fdneed++;
        push_ready(n);
        pthread_cond_signal(&P.work);
    }
}

// Removes what is marked in n between done and pub; called and returning
// with the lock held.
void run(dnode *n)
{
    uint32_t pos = n->done, to = n->pub;
    int fd = n->fd;
    const char *list = n->list;
    unsigned long gone = 0;
    unlock();
    while (pos < to) {
        unsigned char type = static_cast<unsigned char>(list[pos]);
        const char *name = list + pos + 1;
        uint32_t next = pos + static_cast<uint32_t>(strlen(name) + 2);
        if (type == MARK_UNLINK || type == MARK_RMDIR) {
            if (halted())
                break;
            if (sys_unlinkat(fd, name, type == MARK_RMDIR ? AT_REMOVEDIR : 0) == 0)
                gone++;
        }
        pos = next;
    }
    removed.fetch_add(gone, std::memory_order_relaxed);
    relock();
    n->done = pos;
    if (n->done < n->pub && !halted()) {
        push_ready(n);
        return;
    }
    n->queued = false;
    n->fdneed--;
    maybe_close(n);
    unref(n);
}

void *worker(void *)
{
    locked hold;
    while (!P.quit) {
        if (!halted()) {
            // Reading ahead feeds the walk, the serial part: it goes first.
            if (P.reads && may_read()) {
                dnode *r = P.reads;
                unlink_read(r);
                do_read(r);
                continue;
            }
            if (dnode *n = pop_ready()) {
                run(n);
                continue;
            }
        }
        if (mine.nfds || mine.nodes) {
            // What this worker let go of is closed before it sleeps.
            unlock();
            relock();
            continue;
        }
        pthread_cond_wait(&P.work, &P.mu);
    }
    return nullptr;
}

// The walk is about to leave n, which keeps queued work: once the budget
// is spent, it waits for that work rather than keep one more descriptor.
void settle(dnode *n)
{
    maybe_close(n);
    if (n->fd < 0 || P.fds < P.budget)
        return;
    while (n->fdneed > 0 && !halted())
        wait_progress();
    maybe_close(n);
}

} // namespace

int cpus()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

int fd_budget()
{
    struct rlimit rl;
    long limit = 1 << 20;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
        limit = static_cast<long>(rl.rlim_cur);
    // The lowest free number says roughly how many are in use already.
    int probe = open("/", O_PATH | O_CLOEXEC);
    long used = probe >= 0 ? probe : 8;
    if (probe >= 0)
        close(probe);
    long b = (limit - used) / 2;
    if (b > 1024)
        b = 1024;
    return b < 4 ? 4 : static_cast<int>(b);
}

bool start(int workers, int budget)
{
    if (P.on || workers < 2)
        return false;
    P.threads = static_cast<pthread_t *>(calloc(static_cast<size_t>(workers), sizeof(pthread_t)));
    if (!P.threads)
        return false;
    P.quit = false;
    P.halt.store(false);
    P.budget = budget;
    P.fds = P.peak = 0;
    // What is read ahead is bounded by bytes too: the walk takes it in order.
    P.aheadcap = size_t(4) << 20;
    P.ahead = 0;
    P.rootdone = false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A worker's frames are a few hundred bytes: the heap holds the rest.
    pthread_attr_setstacksize(&attr, 128 * 1024);
#endif
    P.nthreads = 0;
    for (int i = 0; i < workers; i++) {
        if (pthread_create(&P.threads[i], &attr, worker, nullptr) != 0)
            break;
        P.nthreads++;
    }
    pthread_attr_destroy(&attr);
    if (P.nthreads == 0) {
        free(P.threads);
        P.threads = nullptr;
        return false;
    }
    P.on = true;
    return true;
}

bool running() { return P.on; }

void stop()
{
    P.halt.store(true);
    locked hold;
    pthread_cond_broadcast(&P.work);
    pthread_cond_broadcast(&P.progress);
}

bool halted() { return P.halt.load(std::memory_order_relaxed) || stopping(); }

void end()
{
    if (!P.on)
        return;
    {
        locked hold;
        P.quit = true;
        pthread_cond_broadcast(&P.work);
    }
    for (int i = 0; i < P.nthreads; i++)
        pthread_join(P.threads[i], nullptr);
    free(P.threads);
    P.threads = nullptr;
    P.nthreads = 0;
    // Whatever a stop left behind.
    while (P.all) {
        dnode *n = P.all;
        if (n->fd >= 0)
            close(n->fd);
        P.all = n->anext;
        free(n->list);
        unmake(n);
    }
    P.nodes = 0;
    P.ready = P.readytail = P.reads = nullptr;
    P.root = nullptr;
    P.fds = 0;
    P.ahead = 0;
    P.on = false;
}

dnode *root(int fd, const dirid &id, bool readable)
{
    locked hold;
    dnode *n = newnode(nullptr, 0);
    if (!n)
        return nullptr;
    n->fd = fd;
    gotfd();
    n->id = id;
    n->readable = readable;
    n->refs = 1;
    n->cur = n->onpath = true;
    P.root = n;
    P.rootdone = false;
    return n;
}

int fd(const dnode *n) { return n->fd; }

const char *name(const dnode *n) { return n->parent ? n->name() : nullptr; }

char *listing(dnode *n, uint32_t *len)
{
    // The walk enumerates a directory once; what it asks again is read afresh.
    if (n->listed)
        return nullptr;
    n->listed = true;
    if (!n->list) {
        if (!n->readable)
            return nullptr;
        uint32_t l = 0;
        char *list = read_listing(n->fd, &l);
        if (!list)
            return nullptr;
        dnode *kids = prepare_kids(list, l);
        locked hold;
        n->list = list;
        n->len = l;
        schedule_kids(n, kids);
    }
    *len = n->len;
    return n->list;
}

bool ahead(dnode *n, uint32_t at, unsigned *mode, dirid *id)
{
    // The kids list is the walk's own; a record read ahead is final.
    dnode *k = n->kids;
    if (k && k->at == at && k->state.load(std::memory_order_acquire) == R_READY) {
        *mode = k->mode;
        *id = k->id;
        return true;
    }
    locked hold;
    while (n->kids && n->kids->at < at) {
        dnode *k = n->kids;
        n->kids = k->sib;
        if (!n->kids)
            n->kidtail = nullptr;
        drop(k);
    }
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
        n->kids = k->sib;
        if (!n->kids)
            n->kidtail = nullptr;
        drop(k);
        return false;
    }
    *mode = k->mode;
    *id = k->id;
    return true;
}

dnode *enter(dnode *n, const char *name, uint32_t at, const dirid *expect)
{
    dnode *k = n->kids;
    if (k && k->at == at && k->state.load(std::memory_order_acquire) == R_READY) {
        n->kids = k->sib;
        if (!n->kids)
            n->kidtail = nullptr;
        dirid now;
        bool ok = idat(n->fd, name, &now, nullptr) == 0 && sameid(now, k->id) && matches(expect, k->id);
        relock();
        if (!ok) {
            drop(k);
            unlock();
            return nullptr;
        }
        P.ahead -= k->len;
        k->fdneed--; // the walk's stand holds it from here
        k->state = R_NONE; // and the record's hold becomes the walk's
    } else {
        bool readable = true;
        int fd = openat(n->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) {
            readable = false;
            fd = openat(n->fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        dirid id;
        if (fd < 0)
            return nullptr;
        if (idat(fd, "", &id, nullptr) != 0 || !matches(expect, id)) {
            close(fd);
            return nullptr;
        }
        relock();
        k = newnode(n, at);
        if (!k) {
            unlock();
            close(fd);
            return nullptr;
        }
        k->fd = fd;
        gotfd();
        k->id = id;
        k->readable = readable;
        k->refs = 1; // the walk's hold, released by rmdir() or release()
    }
    k->cur = k->onpath = true;
    // What the walk meets next: k's subdirectories, and before them those
    // of the first one, which it enters first.
    boost(k);
    if (k->kids && k->kids->state == R_READY)
        boost(k->kids);
    publish(n);
    n->cur = false;
    if (P.fds >= P.budget) {
        // Reads of the siblings not begun yet are given up: the walk reads
        // them itself when it gets there.
        for (dnode **pp = &n->kids, *r; (r = *pp);) {
            if (r->state == R_QUEUED) {
                *pp = r->sib;
                drop(r);
            } else {
                n->kidtail = r;
                pp = &r->sib;
            }
        }
        if (!n->kids)
            n->kidtail = nullptr;
        settle(n);
    } else {
        maybe_close(n);
    }
    unlock();
    return k;
}

void unlink(dnode *n, uint32_t at)
{
    // Beyond pub the listing is the walk's alone.
    n->list[at] = static_cast<char>(MARK_UNLINK);
    n->markend = at + static_cast<uint32_t>(strlen(n->list + at + 1) + 2);
    if (++n->marks >= BATCH) {
        locked hold;
        publish(n);
    }
}

dnode *step_out(dnode *n)
{
    dnode *up = n->parent;
    dirid id;
    // Who ".." is now, whether or not the walk still holds the parent.
    bool ok = idat(n->fd, "..", &id, nullptr) == 0 && sameid(id, up->id);
    if (!ok) {
        stop();
        return nullptr;
    }
    relock();
    publish(n);
    up->cur = true; // from here nobody closes it
    if (up->fd < 0) {
        unlock();
        bool readable = true;
        int fd = openat(n->fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) {
            readable = false;
            fd = openat(n->fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        ok = fd >= 0 && idat(fd, "", &id, nullptr) == 0 && sameid(id, up->id);
        if (!ok) {
            if (fd >= 0)
                close(fd);
            stop();
            return nullptr;
        }
        relock();
        up->fd = fd;
        up->readable = readable;
        gotfd();
    }
    locked hold(true);
    n->cur = n->onpath = false;
    drop_kids(n);
    settle(n);
    return up;
}

void left_root(dnode *n)
{
    locked hold;
    publish(n);
    n->cur = n->onpath = false;
    drop_kids(n);
    maybe_close(n);
}

void rmdir(dnode *n)
{
    locked hold;
    dnode *up = n->parent;
    if (n->refs == 1 && n->at >= up->pub && !halted()) {
        // Nothing is left beneath it: its rmdir is one more entry of the
        // parent's work.
        up->list[n->at] = static_cast<char>(MARK_RMDIR);
        up->markend = n->at + static_cast<uint32_t>(strlen(n->name()) + 2);
        up->marks++;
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
}

int finish(dnode *n)
{
    locked hold;
    unref(n);
    while (!P.rootdone && !halted())
        wait_progress();
    return P.rootdone && !halted() ? 0 : -1;
}

census counts()
{
    locked hold;
    return census{P.fds, P.peak, P.nodes};
}

} // namespace engine
} // namespace posix
} // namespace plat
