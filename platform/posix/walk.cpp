// The walk of the POSIX backend (Linux first): the verbs the tool moves
// through the tree with, on top of the engine's nodes.
//
// The tool walks as it does on DOS, by chdir(name) and names of single
// components. Here the process's working directory never moves: the walk
// stands in a directory by descriptor. Outside the tree it stands at the
// "stand" (where getcwd found the process, later the target's parent);
// there names are looked up as the system takes them. Entering a directory
// handed out there makes it a root node of the engine, and from then on,
// inside the tree, every step is the engine's: only entries of the
// directory's own listing, handed out by its cursor, are entered, removed
// or opened up, each proved to be what was handed out. A step out that
// lands anywhere unexpected poisons the walk: nothing more is touched.

#include "platform.h"
#include "engine.h"
#include "signals.h"
#include "progress.h"
#include "stack.h"
#include "terminal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452 // one number on every architecture; older headers lack it
#endif

namespace plat {
namespace {

namespace engine = posix::engine;
using engine::dnode;
using posix::look;
using posix::sameid;

// What a find record's opaque part holds. K_STAND: an enumeration of the
// stand, outside the tree, whose listing the record owns.
enum { K_NONE = 0, K_LITERAL = 1, K_NODE = 2, K_STAND = 3 };

struct findstate {
    uint32_t kind;
    uint8_t mask;
    union {
        uint64_t node;  // K_NODE: the serial of the directory whose cursor delivers
        uint64_t ino;   // K_LITERAL: who the name led to
        char *buf;      // K_STAND: the listing
    };
    union {
        uint64_t dev;   // K_LITERAL
        struct {
            uint32_t len, pos; // K_STAND
        };
    };
};
static_assert(sizeof(findstate) <= PLAT_FF_RESERVED, "find state must fit the record");

findstate getstate(const ffblk *rec)
{
    findstate s;
    memcpy(&s, rec->ff_reserved, sizeof s);
    return s;
}

void putstate(ffblk *rec, const findstate &s) { memcpy(rec->ff_reserved, &s, sizeof s); }

struct walker {
    // Outside the tree: where the walk stands, by descriptor (AT_FDCWD
    // until getcwd), and the name handed out there last.
    int stand = AT_FDCWD;
    bool ownstand = false;
    char pend_name[PATH_MAX];
    dirmark pend_id{};
    bool pend_valid = false;

    // Inside the tree, where the engine knows which node the walk stands
    // in: who the root entered from the stand is, where its ".." must lead
    // and whether the stand is that place.
    dirmark rootid{}, rootup{};
    bool rootnear = false; // entered by one component: its ".." is the stand

    // What getcwd saved, for the restore.
    int savefd = -1;
    const char *savebuf = nullptr;

    // The confirmed target, once same() proved it: no directory on another
    // mount is entered or opened up.
    dirmark top{};
    bool top_known = false;

    // The directory a name was located to, held from that look (before the
    // question) until its removal: while it is held, its inode number
    // cannot be handed on to a directory made in its place.
    int held = -1;
};

walker w;

bool onmount(const dirmark &id) { return !w.top_known || posix::samemount(id, w.top); }

bool hasslash(const char *name)
{
    for (; *name; name++)
        if (*name == '/')
            return true;
    return false;
}

void pend(const char *name, const dirmark &id)
{
    size_t n = strlen(name);
    w.pend_valid = n < sizeof w.pend_name;
    if (w.pend_valid) {
        memcpy(w.pend_name, name, n + 1);
        w.pend_id = id;
    }
}

void setstand(int fd)
{
    if (w.ownstand && w.stand >= 0 && w.stand != fd)
        close(w.stand);
    w.stand = fd;
    w.ownstand = fd >= 0 && fd != w.savefd;
}

// Inside the tree: the node the walk stands in; null at the stand.
dnode *cur() { return engine::here(); }

// --- attributes -------------------------------------------------------------

// Only a directory can be read-only here: a file's own mode has no say in
// whether it can be unlinked, and opening up a file would change an inode
// that a hard link outside the tree may share.
unsigned char attrof(const char *name, bool looked, unsigned mode)
{
    unsigned char a = 0;
    if (posix::isdots(name))
        return FA_DIREC; // "." and "..": never looked at
    if (name[0] == '.')
        a |= FA_HIDDEN;
    if (looked && S_ISDIR(mode)) {
        a |= FA_DIREC;
        if ((mode & S_IRWXU) != S_IRWXU)
            a |= FA_RDONLY;
    }
    return a;
}

// The tool never reads the date, time and size; they stay empty.
void blank(ffblk *rec)
{
    rec->ff_ftime = 0;
    rec->ff_fdate = 0;
    rec->ff_fsize = 0;
}

bool masked(unsigned char attrib, int mask) { return (attrib & (FA_HIDDEN | FA_SYSTEM | FA_DIREC) & ~mask) != 0; }

const char *lastpart(const char *name)
{
    const char *last = name;
    for (const char *p = name; *p; p++)
        if (*p == '/' && p[1] != 0)
            last = p + 1;
    return last;
}

// --- enumeration ------------------------------------------------------------

// The next entry of an enumeration of the stand. Outside the tree nothing
// is deferred: what it hands out is looked up again by whatever acts on it.
int deliver_stand(ffblk *rec)
{
    findstate s = getstate(rec);
    posix::listing l;
    l.buf = s.buf;
    l.len = s.len;
    posix::lentry e;
    while (!cur() && posix::next_entry(l, s.pos, &e)) {
        s.pos = e.next;
        dirmark id{};
        unsigned mode = 0;
        bool dots = posix::isdots(e.name), looked = false;
        if (!dots && (e.type == DT_DIR || e.type == DT_UNKNOWN)) {
            if (look(w.stand, e.name, &id, &mode) != 0)
                continue; // gone since the directory was read
            looked = true;
        }
        unsigned char a = attrof(e.name, looked, mode);
        if (masked(a, s.mask))
            continue;
        rec->ff_attrib = a;
        rec->ff_name = e.name;
        if (looked && S_ISDIR(mode))
            pend(e.name, id);
        else
            w.pend_valid = false;
        putstate(rec, s);
        return 0;
    }
    free(s.buf);
    s.kind = K_NONE;
    putstate(rec, s);
    return -1;
}

// -2 when the stand can be searched but not read.
int enumerate_stand(ffblk *rec, int mask)
{
    int fd = openat(w.stand, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES ? -2 : -1;
    posix::listing l;
    bool ok = posix::read_listing(fd, &l);
    close(fd);
    if (!ok)
        return -1;
    findstate s{};
    s.kind = K_STAND;
    s.mask = static_cast<uint8_t>(mask);
    s.buf = l.buf;
    s.len = l.len;
    s.pos = 0;
    putstate(rec, s);
    return deliver_stand(rec);
}

// Hands out the next entry of the node's listing that the mask lets
// through, its name in place in the listing. Only while the walk stands in
// that node: an enumeration goes on only where it began.
int deliver(ffblk *rec)
{
    findstate s = getstate(rec);
    engine::item it;
    dnode *n = cur();
    while (n && engine::serial(n) == s.node && engine::next(n, &it) == 0) {
        unsigned char a = attrof(it.name, it.looked, it.mode);
        if (masked(a, s.mask))
            continue;
        rec->ff_attrib = a;
        rec->ff_name = it.name;
        return 0;
    }
    s.kind = K_NONE;
    putstate(rec, s);
    return -1;
}

void unhold()
{
    if (w.held >= 0)
        close(w.held);
    w.held = -1;
}

// Holds the directory name leads to from the stand, which must be id; false
// when it cannot be held or is no longer id.
bool hold(const char *name, const dirmark &id)
{
    unhold();
    int fd = openat(w.stand, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    dirmark now;
    if (fd < 0 || look(fd, "", &now, nullptr) != 0 || !sameid(now, id)) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    w.held = fd;
    return true;
}

// Fills rec with the entry that name leads to, its name pointing into name
// itself, and makes it the directory that entering name must find.
void located(ffblk *rec, const char *name, const dirmark &id, unsigned mode)
{
    const char *last = lastpart(name);
    findstate s{};
    s.kind = K_LITERAL;
    s.dev = id.dev;
    s.ino = id.ino;
    putstate(rec, s);
    rec->ff_attrib = attrof(last, true, mode);
    blank(rec);
    rec->ff_name = last;
    // A directory that cannot be held is not handed out: entering it could
    // not tell it from one made in its place.
    if (S_ISDIR(mode) && hold(name, id))
        pend(name, id);
    else
        w.pend_valid = false;
}

// The restore, by descriptor, so that it works whatever the path's length,
// but never back into a directory that has been removed: the walk then
// stays where it stood, the target's parent.
int restore()
{
    struct stat st;
    int rc = fstat(w.savefd, &st) == 0 && st.st_nlink > 0 && fchdir(w.savefd) == 0 ? 0 : -1;
    if (rc != 0 && w.stand >= 0)
        (void)fchdir(w.stand);
    engine::reset();
    setstand(w.savefd);
    unhold();
    return rc;
}

// Out of the root: its ".." must still be where the walk entered it from.
int out_of_root(dnode *root)
{
    if (engine::leave_root(root) != 0)
        return -1;
    if (!w.rootnear) {
        bool readable;
        int fd = posix::opendir_at(engine::fd(root), "..", &readable);
        dirmark id;
        if (fd < 0 || look(fd, "", &id, nullptr) != 0 || !sameid(id, w.rootup)) {
            if (fd >= 0)
                close(fd);
            posix::poison();
            return -1;
        }
        // The target's parent is outside the tree: the process may stand
        // there, which saves a descriptor for the rest of the run.
        int moved = fchdir(fd);
        close(fd);
        if (moved != 0) {
            posix::poison();
            return -1;
        }
        setstand(AT_FDCWD);
    }
    return 0;
}

// Enters name, handed out at the stand: it becomes the root of the walk
// inside the tree.
int enter_root(const char *name)
{
    engine::settle(); // a root left before gives its descriptor back first
    bool readable;
    int fd = posix::opendir_at(w.stand, name, &readable);
    dirmark id, up;
    if (fd < 0)
        return -1;
    if (look(fd, "", &id, nullptr) != 0 || !sameid(id, w.pend_id) || !onmount(id)) {
        close(fd);
        return -1;
    }
    // Where ".." must lead once this directory is done: the stand when the
    // name is one of its entries, else the parent it has now.
    bool near = !hasslash(name);
    if (look(near ? w.stand : fd, near ? "" : "..", &up, nullptr) != 0) {
        close(fd);
        return -1;
    }
    if (!engine::root(fd, readable, id, up))
        return -1; // the engine closed fd
    w.rootid = id;
    w.rootup = up;
    w.rootnear = near;
    // The confirmed target is held by its node from here on.
    if (w.top_known)
        unhold();
    return 0;
}

// Opens up the directory name relative to dirfd, which must be id, on the
// target's mount: through a descriptor of the entry itself, so that a name
// swapped for a link in the meantime cannot lend its mode change to the
// link's target.
int openup(int dirfd, const char *name, const dirmark &id)
{
    int fd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    dirmark now;
    unsigned mode;
    int rc = -1;
    if (look(fd, "", &now, &mode) == 0 && S_ISDIR(mode) && sameid(now, id) && onmount(now)) {
        mode_t m = (mode & 07777) | S_IRWXU;
        if (syscall(SYS_fchmodat2, fd, "", m, AT_EMPTY_PATH) == 0) {
            rc = 0;
        } else {
            char path[64];
            snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            rc = ::chmod(path, m) == 0 ? 0 : -1;
        }
    }
    close(fd);
    return rc;
}

// Whether the directory behind fd has been removed. No link left to it, or
// (FUSE) no inode left to ask, says so; but an overlay's directory that
// came from its lower layer keeps that layer's link count after its
// removal. What holds on every file system is that the kernel marks a
// removed directory dead, and a dead directory can no longer be listed
// (ENOENT), while a living one always lists at least itself.
bool gone(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno == ENOENT || errno == ESTALE;
    if (st.st_nlink == 0)
        return true;
    // Read to its end or not, a living directory lists without an error.
    alignas(8) char buf[1024];
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n >= 0 || errno != EBADF)
        return n < 0 && errno == ENOENT;
    // Held as a place only: a descriptor of its own to list it by.
    int dfd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    n = getdents64(dfd, buf, sizeof buf);
    bool dead = n < 0 && errno == ENOENT;
    close(dfd);
    return dead;
}

// The target's own removal: once all the work beneath it is done, it goes
// now, and only if the name still leads to it and what was removed is the
// very directory confirmed; otherwise the run says it did not.
int remove_root(dnode *root, const char *name)
{
    int fd = -1;
    if (engine::finish(root, &fd) != 0 || posix::stopping()) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    dirmark now;
    int rc = -1;
    if (look(w.stand, name, &now, nullptr) == 0 && sameid(now, w.rootid) &&
        unlinkat(w.stand, name, AT_REMOVEDIR) == 0 && gone(fd)) {
        posix::removed.fetch_add(1, std::memory_order_relaxed);
        rc = 0;
    }
    if (fd >= 0)
        close(fd);
    unhold();
    return rc;
}

} // namespace

// --- the verbs ---------------------------------------------------------------

int findfirst(const char *name, ffblk *rec, int mask)
{
    findstate s{};
    putstate(rec, s); // findclose must be safe whatever happens below
    blank(rec);
    if (posix::stopping())
        return -1;
    dnode *n = cur();
    bool pattern = strcmp(name, "*.*") == 0;
    if (pattern && n) {
        // Inside the tree once per directory entered.
        if (engine::open(n) != 0)
            return -1;
        s.kind = K_NODE;
        s.mask = static_cast<uint8_t>(mask);
        s.node = engine::serial(n);
        putstate(rec, s);
        return deliver(rec);
    }
    if (pattern) {
        // Outside the tree a directory that cannot be read still answers
        // for a name, and "*.*" is an ordinary name on this system: there
        // it is looked up as any other.
        int rc = enumerate_stand(rec, mask);
        if (rc != -2)
            return rc;
    }
    // A name as it stands is looked up outside the tree only.
    dirmark id;
    unsigned mode;
    if (n || name[0] == 0 || look(w.stand, name, &id, &mode) != 0)
        return -1;
    if (masked(attrof(lastpart(name), true, mode), mask))
        return -1;
    located(rec, name, id, mode);
    return 0;
}

int findnext(ffblk *rec)
{
    findstate s = getstate(rec);
    if (s.kind != K_NODE && s.kind != K_STAND)
        return -1;
    return s.kind == K_STAND ? deliver_stand(rec) : deliver(rec);
}

void findclose(ffblk *rec)
{
    // A node's listing belongs to the node, which the engine frees.
    findstate s = getstate(rec);
    if (s.kind == K_STAND)
        free(s.buf);
    findstate none{};
    putstate(rec, none);
}

int chdir(const char *name)
{
    if (name == w.savebuf && w.savefd >= 0)
        return restore();
    if (posix::stopping())
        return -1;

    dnode *n = cur();
    if (strcmp(name, "..") == 0) {
        // Any failure here leaves the caller believing it stands where it
        // does not, so it ends the whole removal; so does a step out of a
        // directory that was never entered, since nothing says where it
        // should land.
        if (!n) {
            posix::poison();
            return -1;
        }
        if (engine::isroot(n))
            return out_of_root(n);
        return engine::step_out(n) ? 0 : -1;
    }

    // Only the directory handed out last, and only while the recursion's
    // stack still holds the deepest work of one more level.
    if (!posix::stack_room())
        return -1;
    if (n)
        return engine::last(n, name) && engine::enter(n) ? 0 : -1;
    bool expected = w.pend_valid && strcmp(name, w.pend_name) == 0;
    w.pend_valid = false;
    return expected ? enter_root(name) : -1;
}

int rmdir(const char *name)
{
    dnode *left = engine::left();
    if (left && !posix::stopping()) {
        if (engine::isroot(left))
            return remove_root(left, name);
        if (engine::named(left, name))
            return engine::rmdir(left);
    }
    // Inside the tree nothing else is removed by name.
    if (posix::stopping() || cur())
        return -1;
    if (unlinkat(w.stand, name, AT_REMOVEDIR) != 0)
        return -1;
    posix::removed.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int unlink(const char *name)
{
    if (posix::stopping())
        return -1;
    if (dnode *n = cur())
        return engine::last(n, name) ? engine::unlink(n) : -1;
    if (unlinkat(w.stand, name, 0) != 0)
        return -1;
    posix::removed.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int chmod(const char *name, int mode)
{
    // Only ever opens up, and only the directory just handed out under this
    // name, on the target's mount.
    if (posix::stopping() || !(mode & 0x80))
        return -1;
    if (dnode *n = cur()) {
        const engine::item *it = engine::last(n, name);
        return it && it->looked ? openup(engine::fd(n), name, it->id) : -1;
    }
    if (!w.pend_valid || strcmp(name, w.pend_name) != 0)
        return -1;
    return openup(w.stand, name, w.pend_id);
}

char *getcwd(char *buf, int size)
{
    // A new walk: whatever was believed about where it stands, the target
    // and a poisoned walk are forgotten. A name handed out before stays
    // handed out.
    engine::reset();
    setstand(AT_FDCWD);
    if (w.savefd >= 0)
        close(w.savefd);
    w.top_known = false;
    posix::unpoison();
    posix::terminal_text_follows();
    w.savefd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    w.savebuf = buf;
    dirmark id;
    if (w.savefd >= 0 && look(w.savefd, "", &id, nullptr) != 0) {
        close(w.savefd);
        w.savefd = -1;
    }
    setstand(w.savefd >= 0 ? w.savefd : AT_FDCWD);
    if (size <= 0)
        return buf;
    if (!::getcwd(buf, static_cast<size_t>(size)))
        buf[0] = 0; // too long or unreadable: the descriptor still restores it
    return buf;
}

int guard(const char *name, ffblk *rec)
{
    dirmark id, root;
    unsigned mode;
    // Looked up afresh: a name that happened to read as a search pattern
    // must still be judged as the entry it names.
    if (cur() || look(w.stand, name, &id, &mode) != 0)
        return G_GONE;
    if (S_ISLNK(mode))
        return G_LINK;
    located(rec, name, id, mode);
    // The root by any spelling, and through any mount of it.
    if (look(AT_FDCWD, "/", &root, nullptr) == 0 && S_ISDIR(mode) && sameid(id, dirmark{root.dev, root.ino, 0}))
        return G_ROOT;
    return G_OK;
}

int mark(dirmark *m)
{
    if (dnode *n = cur())
        *m = engine::id(n);
    else if (look(w.stand, "", m, nullptr) != 0)
        return -1;
    return 0;
}

int same(const char *name, const ffblk *rec, const dirmark *m)
{
    dirmark id;
    unsigned mode;
    findstate s = getstate(rec);
    if (cur() || s.kind != K_LITERAL || look(w.stand, name, &id, &mode) != 0 || !S_ISDIR(mode))
        return -1;
    // The record keeps no mount: the mark proves that.
    if (!sameid(id, dirmark{s.dev, s.ino, 0}) || !sameid(id, *m))
        return -1;
    w.top = id;
    w.top_known = true;
    pend(name, id);
    return 0;
}

} // namespace plat
