// The descriptor budget: read-ahead stops where it is spent, a node's
// descriptor is closed once no work needs it (along the walk's path only
// when the budget is tight; stepping out opens ".." again), and the walk
// waits for work rather than fail when the system has no descriptor left.

#include "engine_internal.h"

#include <errno.h>
#include <unistd.h>

#include <initializer_list>

namespace plat {
namespace posix {
namespace engine {

void gotfd()
{
    if (++P.fds > P.peak)
        P.peak = P.fds;
}

void closefd(dnode *n)
{
    if (n->fd < 0)
        return;
    defer_close(n->fd);
    n->fd = -1;
    P.fds--;
    progressed();
}

// A descriptor nobody needs is closed, except along the walk's path while
// the budget is loose: the walk comes back there and would open it again.
void maybe_close(dnode *n)
{
    if (n->fd < 0 || n->fdneed > 0 || n == P.here || n->keep)
        return;
    if (!n->onpath || P.fds > P.budget / 2)
        closefd(n);
}

bool may_read()
{
    int reserve = P.budget / 8 > 2 ? P.budget / 8 : 2;
    return P.fds + 1 <= P.budget - reserve && P.ahead < P.aheadcap;
}

namespace {

// Ancestors of n on the walk's path whose descriptors nothing needs: closed
// to make room. True when one was.
bool shed(dnode *n)
{
    bool any = false;
    for (dnode *a = n ? n->parent : nullptr; a; a = a->parent) {
        if (a->fd >= 0 && a->fdneed == 0 && a != P.here && !a->keep) {
            closefd(a);
            any = true;
        }
    }
    return any;
}

} // namespace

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
        give_up_reads();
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
    }
    wait_for_room();
}

void wait_for_room()
{
    while (P.fds >= P.budget && P.busy > 0 && !halted())
        wait_progress();
}

} // namespace engine
} // namespace posix
} // namespace plat
