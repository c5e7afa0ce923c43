// The node verbs: what the walk does inside the tree, each on the node it
// stands in (or, for rmdir and release, the one it just left). The engine
// keeps where the walk stands itself, so a verb on any other node is
// refused rather than trusted, and the node just left is settled by the
// walk's next verb whatever that verb is.
//
// With workers, the walk is the serial part: a directory read ahead is
// entered, and a directory stepped out of, without a system call of the
// walk's own. The proofs it would have made go to the runs that delete
// (see proof in engine_internal.h), which make them before anything in
// the node is deleted.

#include "engine_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {
namespace posix {
namespace engine {

namespace {

// The node just left stays, since the walk has moved on without removing
// it; with the lock held.
void settle_locked()
{
    dnode *l = P.left;
    if (!l)
        return;
    P.left = nullptr;
    unref(l);
    if (P.rootdone && P.rootfd >= 0) {
        // A root let go of: nobody will prove its removal.
        defer_close(P.rootfd);
        P.rootfd = -1;
        P.rootdone = false;
    }
}

// The walk's thread alone writes P.left, so it may look without the lock.
void settle_unlocked()
{
    if (P.left) {
        locked hold;
        settle_locked();
    }
}

bool standing(const dnode *n) { return n && n == P.here; }

// A directory opened for an entry handed out goes, unentered, and its
// descriptor back to the budget; with the lock held.
void close_opened(int fd)
{
    defer_close(fd);
    P.fds--;
    progressed();
}

// What was opened for the entry handed out last goes, unentered; with the
// lock held.
void forget_opened_locked()
{
    if (P.lastfd < 0)
        return;
    close_opened(P.lastfd);
    P.lastfd = -1;
}

// The entry handed out last is acted on no more. The walk's thread alone
// writes lastfd, so it may look without the lock.
void forget_last()
{
    P.last = NONE;
    if (P.lastfd >= 0) {
        locked hold;
        forget_opened_locked();
    }
}

// A subdirectory the listing gives as one is opened as it is handed out,
// instead of looked up by name and opened again as it is entered: one
// call fewer for every directory of the tree. It is taken only where the
// open shows it plainly (no link, no mount crossed, n's own device and
// mount, a descriptor to spare); anything else goes the longer way, by a
// look at the name, and keeps every rule of it. Kept for enter() in
// lastfd; false with nothing kept.
bool open_listed(dnode *n, const char *name, item *got)
{
    int fd = opendir_here(n->fd, name);
    if (fd < 0)
        return false;
    dirmark id;
    unsigned mode;
    bool ok = look(fd, "", &id, &mode) == 0 && S_ISDIR(mode) && id.dev == n->id.dev && samemount(id, n->id);
    if (ok) {
        locked hold;
        ok = P.fds < P.budget;
        if (ok) {
            gotfd();
            P.lastfd = fd;
        }
    }
    if (!ok) {
        close(fd);
        return false;
    }
    got->id = id;
    got->mode = mode;
    return true;
}

// How many nodes, from n up, wait for their proof; with the lock held.
int unproved(const dnode *n)
{
    int count = 0;
    for (; n && !n->cleared; n = n->parent)
        count++;
    return count;
}

// How many may wait above the walk: few when descriptors are few, since
// each holds its own until it is proved.
int unproved_limit()
{
    int share = P.budget / 8;
    return share < unproved_max ? share : unproved_max;
}

// The walk proves n and those above it that wait, itself; with the lock
// held, let go of meanwhile. A node found moved stops the removal.
bool prove_path(dnode *n)
{
    proof p;
    p.gather(n);
    if (p.count == 0)
        return true;
    unlock();
    bool ok = p.prove();
    lock();
    p.settle(ok);
    if (!ok)
        poison();
    return ok;
}

// Entering was refused: what was opened for the entry goes too. With the
// lock held.
dnode *refuse(int opened)
{
    if (opened >= 0)
        close_opened(opened);
    return nullptr;
}

} // namespace

void proof::gather(dnode *n)
{
    dnode *up[unproved_max];
    count = 0;
    cut = false;
    for (dnode *a = n; a && !a->cleared; a = a->parent) {
        if (count == unproved_max) {
            cut = true;
            break;
        }
        up[count++] = a;
    }
    for (int i = 0; i < count; i++) {
        dnode *a = up[count - 1 - i];
        a->fdneed++;
        chain[i] = step{a, a->fd, a->parent ? a->parent->id : P.rootup};
    }
}

bool proof::prove() const
{
    if (cut)
        return false;
    for (int i = 0; i < count; i++) {
        dirmark now;
        if (look(chain[i].fd, "..", &now, nullptr) != 0 || !sameid(now, chain[i].up))
            return false;
    }
    return true;
}

void proof::settle(bool proved)
{
    for (int i = 0; i < count; i++) {
        dnode *a = chain[i].n;
        if (proved && !a->cleared && (!a->parent || a->parent->cleared)) {
            a->cleared = true;
            a->fdneed--; // the hold it kept for its proof
        }
        a->fdneed--; // this prover's
        maybe_close(a);
    }
    count = 0;
}

void settle() { settle_unlocked(); }

dnode *root(int fd, bool readable, const dirmark &id, const dirmark &up)
{
    locked hold;
    settle_locked();
    if (P.here) {
        defer_close(fd);
        return nullptr;
    }
    if (P.rootfd >= 0) {
        // An earlier root nobody removed.
        defer_close(P.rootfd);
        P.rootfd = -1;
    }
    dnode *n = make();
    if (!n) {
        defer_close(fd);
        return nullptr;
    }
    enlist(n, nullptr);
    n->fd = fd;
    gotfd();
    n->readable = readable;
    n->id = id;
    n->refs = 1;
    n->onpath = true;
    n->cleared = true; // the walk proved it as it entered
    P.here = n;
    P.last = NONE;
    forget_opened_locked();
    P.rootup = up;
    P.root = n;
    P.rootdone = false;
    return n;
}

int fd(const dnode *n) { return n->fd; }
dirmark id(const dnode *n) { return n->id; }
uint64_t serial(const dnode *n) { return n->serial; }
dnode *here() { return P.here; }
dnode *left() { return P.left; }
bool isroot(const dnode *n) { return n && !n->parent; }

int open(dnode *n)
{
    if (!standing(n) || n->opened || halted())
        return -1;
    settle_unlocked();
    n->opened = true;
    // Read ahead: its records were made as it was read, and put first
    // when the walk entered it.
    if (n->list.buf)
        return 0;
    if (!n->readable)
        return -1;
    listing l;
    if (!read_listing(n->fd, &l))
        return -1;
    locked hold;
    keep_listing(n, l);
    topup(n);
    boost(n);
    return 0;
}

const item *last(const dnode *n, const char *name)
{
    if (!standing(n) || P.last == NONE)
        return nullptr;
    const char *had = n->list.buf + P.last + 1;
    return name == had || strcmp(name, had) == 0 ? &P.lastitem : nullptr;
}

int next(dnode *n, item *it)
{
    if (!standing(n))
        return -1;
    settle_unlocked();
    lentry e;
    forget_last();
    while (n->opened && !halted() && next_entry(n->list, n->pos, &e)) {
        n->pos = e.next;
        item got{e.name, false, {}, 0};
        if (!isdots(e.name) && (e.type == DT_DIR || e.type == DT_UNKNOWN)) {
            bool found = e.type == DT_DIR && (ahead(n, e.at, &got.mode, &got.id) || open_listed(n, e.name, &got));
            if (!found && look(n->fd, e.name, &got.id, &got.mode) != 0)
                continue; // gone since the directory was read
            got.looked = true;
        }
        P.last = e.at;
        P.lastnext = e.next;
        P.lastitem = got;
        *it = got;
        return 0;
    }
    return -1;
}

dnode *enter(dnode *n)
{
    if (!standing(n) || P.last == NONE || halted())
        return nullptr;
    item want = P.lastitem;
    if (!want.looked || !S_ISDIR(want.mode))
        return nullptr; // a file, which unlink() may still take
    settle_unlocked();
    uint32_t at = P.last;
    P.last = NONE;
    locked hold;
    // What was opened as the entry was handed out: the node's descriptor
    // from here, or closed if it is not entered.
    int opened = P.lastfd;
    P.lastfd = -1;
    if (!samemount(want.id, n->id))
        return refuse(opened); // another mount is not entered
    const char *name = n->list.buf + at + 1;

    // A directory read ahead is entered as it was read, and proved before
    // anything in it goes, unless too many wait above the walk already or
    // descriptors are short: then the walk proves them, and this one, now.
    bool defer = staffed() && P.fds < P.budget && unproved(n) < unproved_limit();
    if (!defer && !prove_path(n))
        return refuse(opened);
    dnode *k = n->kids;
    if (opened >= 0) {
        if (!(k = make()))
            return refuse(opened);
        k->at = at;
        enlist(k, n);
        k->fd = opened; // counted as it was opened
        k->id = want.id;
        k->readable = true;
        k->refs = 1; // the walk's hold, released by rmdir() or release()
        // Opened as it was handed out, not looked up again now: like a
        // directory read ahead, nothing in it or beneath it goes until a
        // proof that it is still in n, should it have been moved since.
        k->cleared = false;
        k->fdneed++;
    } else if (k && k->at == at && k->state == R_READY) {
        pop_kid(n);
        // The record taken makes room for the next subdirectory: the window
        // moves with the cursor instead of running dry a record at a time.
        topup(n);
        dirmark now;
        if (!sameid(want.id, k->id) ||
            (!defer && (look(n->fd, name, &now, nullptr) != 0 || !sameid(now, k->id)))) {
            drop(k);
            return nullptr;
        }
        P.ahead -= k->list.len;
        // The record's hold on its descriptor becomes the walk's stand's,
        // or, while it waits for its proof, the proof's.
        if (!defer)
            k->fdneed--;
        k->cleared = !defer;
        k->state = R_NONE; // and the record's hold becomes the walk's
        boost(k); // its subdirectories not read yet are the walk's next needs
    } else {
        bool readable;
        int fd = open_for_walk(n, n->fd, name, &readable);
        if (fd < 0)
            return nullptr;
        dirmark got;
        if (look(fd, "", &got, nullptr) != 0 || !sameid(got, want.id) || !samemount(got, n->id) ||
            !(k = make())) {
            defer_close(fd);
            return nullptr;
        }
        k->at = at;
        enlist(k, n);
        k->fd = fd;
        gotfd();
        k->id = got;
        k->readable = readable;
        k->refs = 1; // the walk's hold, released by rmdir() or release()
        // Proved just now, but cleared only if everything above it is.
        k->cleared = n->cleared;
        if (!k->cleared)
            k->fdneed++;
    }
    k->onpath = true;
    publish(n);
    P.here = k;
    maybe_close(n);
    keep_budget(k);
    return k;
}

int unlink(dnode *n)
{
    if (!standing(n) || P.last == NONE || halted())
        return -1;
    if (P.lastitem.looked && S_ISDIR(P.lastitem.mode))
        return -1;
    settle_unlocked();
    // Beyond pub the listing is the walk's alone.
    mark_entry(n->list, P.last, MARK_UNLINK);
    n->markend = P.lastnext;
    P.last = NONE;
    if (++n->marks >= (pooled() ? batch : 1)) {
        locked hold;
        publish(n);
    }
    return 0;
}

bool named(const dnode *n, const char *name)
{
    return n && n == P.left && n->parent && strcmp(n->name(), name) == 0;
}

dnode *step_out(dnode *n)
{
    if (!standing(n) || !n->parent)
        return nullptr;
    settle_unlocked();
    dnode *up = n->parent;
    forget_last();
    locked hold;
    // Who ".." is now, whether or not the walk still holds the parent: the
    // walk asks itself only without workers. Where ".." is opened again
    // below, that open asks the same, later; a node not proved since it
    // was entered is proved with whatever waits above it.
    if (!staffed()) {
        bool placed = true;
        if (!n->cleared) {
            placed = prove_path(n);
        } else if (up->fd >= 0) {
            unlock();
            placed = in_place(n);
            lock();
        }
        if (!placed) {
            poison();
            return nullptr;
        }
    }
    if (staffed()) {
        // A run that starts after this step proves it: the one the marks
        // handed over now make, or one already waiting.
        bool handed = n->marks > 0;
        publish(n);
        n->sincecheck = batch + 1;
        if (!handed && !n->onready) {
            // Nothing left to hand over (a directory of directories), or a
            // run in hand that may have proved it before the step: the walk
            // asks itself (by opening ".." again, below, where it must),
            // and proves what waits above it with it.
            bool placed = true;
            if (n->cleared && up->fd >= 0) {
                unlock();
                placed = in_place(n);
                lock();
            } else if (!n->cleared) {
                placed = prove_path(n);
            }
            if (!placed) {
                poison();
                return nullptr;
            }
        }
    } else {
        publish(n);
    }
    if (up->fd < 0) {
        // Work still in flight gives descriptors back; the walk's path up
        // takes no more than its share meanwhile. n stays where the walk
        // stands until then: its descriptor is the way up.
        wait_for_room();
        bool readable;
        int fd = open_for_walk(n, n->fd, "..", &readable);
        dirmark got;
        if (fd < 0 || look(fd, "", &got, nullptr) != 0 || !sameid(got, up->id)) {
            if (fd >= 0)
                defer_close(fd);
            poison();
            return nullptr;
        }
        up->fd = fd;
        up->readable = readable;
        gotfd();
    }
    P.here = up;
    P.left = n;
    n->onpath = false;
    drop_kids(n);
    maybe_close(n);
    return up;
}

int rmdir(dnode *n)
{
    if (!n || n != P.left || !n->parent)
        return -1;
    locked hold;
    P.left = nullptr;
    dnode *up = n->parent;
    if (n->refs == 1 && n->at >= up->pub && !halted()) {
        // Nothing is left beneath it: its rmdir is one more entry of the
        // parent's work.
        mark_entry(up->list, n->at, MARK_RMDIR);
        lentry e{};
        if (next_entry(up->list, n->at, &e))
            up->markend = e.next;
        if (++up->marks >= (pooled() ? batch : 1))
            publish(up);
    } else {
        n->wantrm = true;
        up->fdneed++;
    }
    unref(n);
    return 0;
}

int release(dnode *n)
{
    if (!n || n != P.left || !n->parent)
        return -1;
    locked hold;
    settle_locked();
    return 0;
}

int leave_root(dnode *n)
{
    if (!standing(n) || n->parent)
        return -1;
    settle_unlocked();
    forget_last();
    if (!in_place(n)) {
        poison();
        return -1;
    }
    locked hold;
    publish(n);
    P.here = nullptr;
    P.left = n;
    n->onpath = false;
    n->keep = true; // the walk proves the root's removal with it
    drop_kids(n);
    return 0;
}

int finish(dnode *n, int *fd)
{
    if (!n || n != P.left || n->parent)
        return -1;
    locked hold;
    P.left = nullptr;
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

} // namespace engine
} // namespace posix
} // namespace plat
