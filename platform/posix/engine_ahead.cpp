// Read-ahead: reading is the walk's serial part, so workers read ahead. For
// the next few subdirectories of a listing they open each relative to the
// parent's descriptor (no link followed, same mount), note who it is and
// read it whole. Entering checks that the name still leads to that very
// directory. Records for read-ahead are made a window at a time, as the
// walk's cursor moves, so a directory of a million subdirectories costs its
// names and not a record each.

#include "engine_internal.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

namespace plat {
namespace posix {
namespace engine {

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

void give_up_reads()
{
    while (dnode *r = P.reads) {
        unlink_read(r);
        r->state = R_FAILED;
        r->parent->fdneed--;
        maybe_close(r->parent);
    }
}

// Records for n's next subdirectories, up to the window, to be read by the
// first worker free. The walk's next needs go on top of the read list, in
// listing order.
void topup(dnode *n)
{
    if (!staffed() || P.narrow.load(std::memory_order_relaxed) || P.closing || halted())
        return;
    dnode *made[window];
    int count = 0;
    // The list is at most a window long: its end is found, not kept.
    dnode **end = &n->kids;
    while (*end)
        end = &(*end)->sib;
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
        *end = r;
        end = &r->sib;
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
    P.inhand++;
    gotfd(); // reserved now, so that reads in flight keep to the budget
    int pfd = p->fd;
    const char *name = r->name();
    unlock();
    bool readable;
    int fd = opendir_at(pfd, name, &readable);
    dirmark id{};
    unsigned mode = 0;
    listing list;
    bool ok = false;
    // Another file system is left to the walk's own rules.
    if (fd >= 0 && readable && look(fd, "", &id, &mode) == 0 && samemount(id, p->id) && id.dev == p->id.dev)
        ok = read_listing(fd, &list);
    lock();
    P.inhand--;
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
        r->mode = static_cast<uint16_t>(mode);
        keep_listing(r, list);
        r->fdneed = 1; // the record's hold
        P.ahead += list.len;
        topup(r);
        r->state.store(R_READY, std::memory_order_release);
    }
    progressed();
}

void drop_kids(dnode *n)
{
    for (dnode *k = n->kids, *next; k; k = next) {
        next = k->sib;
        drop(k);
    }
    n->kids = nullptr;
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
    n->nkids--;
    k->sib = nullptr;
    return k;
}

// What read-ahead found for the subdirectory at offset at of n's listing,
// after waiting for a read in flight; false when nothing was read for it.
bool ahead(dnode *n, uint32_t at, unsigned *mode, dirmark *id)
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

} // namespace engine
} // namespace posix
} // namespace plat
