// The walk of the POSIX backend (Linux first): enumeration, entering and
// leaving directories, and the verbs that delete.
//
// The tool walks the tree by changing the working directory and naming
// entries by their last component, as it does on DOS. On a multi-user system
// that is only safe if every change of directory lands exactly where the tool
// believes it is: entering goes only into the directory the enumeration
// delivered (no link followed, same device and inode, on the mount of the
// confirmed target), and stepping out with ".." must land in the directory
// the tool came from. Once a step out lands anywhere else, the backend
// refuses every further destructive verb, so the recursion unwinds without
// touching anything more.
//
// Inside the tree, when the machine has more than one CPU, the walk goes by
// descriptors alone and the process stays in the target's parent: each
// directory entered is a node of the deletion engine (engine.cpp), its
// listing may have been read ahead by a worker, and unlink and rmdir become
// work queued on the node they belong to. The checks on every step are the
// same.

#include "platform.h"
#include "posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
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
using posix::dirid;
using posix::dnode;

// A directory as the walk tells one from another. A bind mount shows the
// same directory (device and inode) in a second place, so where the kernel
// reports it the mount it was reached through belongs to the identity too.
struct ident {
    dev_t dev;
    ino_t ino;
    uint64_t mnt;
    bool hasmnt;
};

bool sameid(const ident &a, const ident &b)
{
    return a.dev == b.dev && a.ino == b.ino && (!a.hasmnt || !b.hasmnt || a.mnt == b.mnt);
}

// What the walk needs of an entry: its identity and its mode.
struct entry {
    ident id;
    mode_t mode;
};

// The engine's dirid knows no "mount unknown": 0 stands for it.
dirid didof(const ident &id) { return dirid{id.dev, id.ino, id.hasmnt ? id.mnt : 0}; }

entry entryof(const dirid &id, unsigned mode)
{
    return entry{ident{static_cast<dev_t>(id.dev), static_cast<ino_t>(id.ino), id.mnt, id.mnt != 0},
                 static_cast<mode_t>(mode)};
}

// One look at an entry for the walk and the engine alike (posix::idat: statx
// for the mount ID where the kernel has it, no link followed, no automount
// triggered), in the walk's terms. idat takes "" for the descriptor itself,
// so an empty name, which names no entry, never reaches it from here.
int lookat(int dirfd, const char *name, entry *e)
{
    dirid id;
    unsigned mode;
    if (posix::idat(dirfd, name, &id, &mode) != 0)
        return -1;
    *e = entryof(id, mode);
    return 0;
}

int look(int dirfd, const char *name, entry *e)
{
    if (name[0] == 0) {
        errno = ENOENT;
        return -1;
    }
    return lookat(dirfd, name, e);
}

int lookfd(int fd, entry *e) { return lookat(fd, "", e); }

// What a find record's opaque part holds. K_NODE: an enumeration of a
// listing that the engine owns.
enum { K_NONE = 0, K_LITERAL = 1, K_ENUM = 2, K_NODE = 3 };

struct findstate {
    uint32_t kind;
    uint32_t pos; // K_ENUM: offset of the next entry in snap
    union {
        struct {
            char *snap; // entries: one d_type byte, the name, a terminator
            uint32_t len;
            uint8_t mask;
        } e;
        struct {
            uint64_t dev;
            uint64_t ino;
        } l;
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

// --- where the process stands ---------------------------------------------

// Everything the backend knows about the walk, in one place: getcwd starts
// it afresh, the restore ends it.
struct walker {
    int cwdfd = -1;           // the working directory, as we entered it
    bool cwdfd_read = false;  // opened for reading (else only for searching)
    bool cwdfd_fresh = false; // still at the start of its entries
    ident here{};
    bool here_known = false;

    // For each directory entered and not yet left: where ".." must lead.
    ident *ups = nullptr;
    size_t nups = 0, capups = 0;

    // The directory entry most recently delivered or proved, so that
    // entering it by name can insist on the very same directory.
    char pend_name[PATH_MAX];
    ident pend_id{};
    bool pend_valid = false;

    // What getcwd saved, for the restore.
    int savefd = -1;
    const char *savebuf = nullptr;
    ident saveid{};

    // The confirmed target, once same() proved it: no directory on another
    // mount is entered or opened up.
    ident top{};
    bool top_known = false;

    // A step out landed somewhere unexpected: nothing more is touched.
    bool poisoned = false;

    // Inside the tree while the engine runs: the directory the walk stands
    // in (by descriptor; the process stays in the target's parent), the
    // one just stepped out of until its rmdir, and the target.
    bool removing = false;
    dnode *cur = nullptr;
    dnode *left = nullptr;
    dnode *root = nullptr;
    // Where the delivered directory and the last entry handed out sit in
    // cur's listing.
    uint32_t pend_at = 0;
    const char *last = nullptr;
    uint32_t last_at = 0;
};

walker w;

bool onmount(const ident &id)
{
    if (!w.top_known)
        return true;
    if (id.hasmnt && w.top.hasmnt)
        return id.mnt == w.top.mnt;
    return id.dev == w.top.dev;
}

void pend(const char *name, const ident &id)
{
    size_t n = strlen(name);
    if (n >= sizeof w.pend_name) {
        w.pend_valid = false;
        return;
    }
    memcpy(w.pend_name, name, n + 1);
    w.pend_id = id;
    w.pend_valid = true;
}

// The directory the walk stands in, for names relative to it.
int herefd() { return w.cur ? engine::fd(w.cur) : AT_FDCWD; }

// The verb after a step out says what becomes of the directory left: its
// rmdir removes it, anything else lets it stay.
void settle_left()
{
    if (w.left) {
        engine::release(w.left);
        w.left = nullptr;
    }
}

int pushup(const ident &id)
{
    if (w.nups == w.capups) {
        size_t cap = w.capups ? w.capups * 2 : 64;
        ident *p = static_cast<ident *>(realloc(w.ups, cap * sizeof *p));
        if (!p)
            return -1;
        w.ups = p;
        w.capups = cap;
    }
    w.ups[w.nups++] = id;
    return 0;
}

void become(int fd, bool readable, const ident &id)
{
    if (w.cwdfd >= 0)
        close(w.cwdfd);
    w.cwdfd = fd;
    w.cwdfd_read = readable;
    w.cwdfd_fresh = true;
    w.here = id;
    w.here_known = true;
}

bool hasslash(const char *name)
{
    for (; *name; name++)
        if (*name == '/')
            return true;
    return false;
}

bool isdots(const char *name)
{
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// --- attributes -------------------------------------------------------------

// Only a directory can be read-only here: a file's own mode has no say in
// whether it can be unlinked, and opening up a file would change an inode
// that a hard link outside the tree may share.
unsigned char attrof(const char *name, const entry *e)
{
    unsigned char a = 0;
    if (name[0] == '.' && !isdots(name))
        a |= FA_HIDDEN;
    if (e && S_ISDIR(e->mode)) {
        a |= FA_DIREC;
        if ((e->mode & S_IRWXU) != S_IRWXU)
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

bool masked(unsigned char attrib, int mask)
{
    return (attrib & (FA_HIDDEN | FA_SYSTEM | FA_DIREC) & ~mask) != 0;
}

const char *lastpart(const char *name)
{
    const char *last = name;
    for (const char *p = name; *p; p++)
        if (*p == '/' && p[1] != 0)
            last = p + 1;
    return last;
}

// --- enumeration ------------------------------------------------------------

// Reads the whole directory before the first entry is handed out: deleting
// delivered entries then cannot disturb what is still to come, whatever the
// file system does with directory offsets, and no descriptor stays open while
// the caller descends.
char *snapshot(uint32_t *lenp)
{
    int fd = w.cwdfd;
    bool own = false;

    if (w.cur) {
        // Enumerated once already: read afresh from the start.
        fd = engine::fd(w.cur);
        return lseek(fd, 0, SEEK_SET) == 0 ? posix::read_listing(fd, lenp) : nullptr;
    }
    if (fd < 0 || !w.cwdfd_read) {
        fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        own = true;
    } else if (!w.cwdfd_fresh && lseek(fd, 0, SEEK_SET) != 0) {
        return nullptr;
    }
    if (!own)
        w.cwdfd_fresh = false;
    char *snap = posix::read_listing(fd, lenp);
    if (own)
        close(fd);
    return snap;
}

// Hands out the next entry that the mask lets through, its name in place in
// the name list. Only directories (and entries whose type the directory does
// not record) are looked at: a file's own mode has no say in its removal
// here, and a look per file would cost about as much as its unlink.
//
// From a listing the engine owns, a directory read ahead is judged by what
// its read found, and the entry's place is kept for unlink and chdir.
int deliver(ffblk *rec)
{
    findstate s = getstate(rec);
    bool node = s.kind == K_NODE;

    while (!w.poisoned && !posix::stopping() && s.pos < s.e.len) {
        uint32_t at = s.pos;
        unsigned char type = static_cast<unsigned char>(s.e.snap[s.pos]);
        const char *name = s.e.snap + s.pos + 1;
        s.pos += static_cast<uint32_t>(strlen(name) + 2);

        entry e;
        const entry *ep = nullptr;
        unsigned char a;
        if (isdots(name)) {
            a = FA_DIREC;
        } else if (type == DT_DIR || type == DT_UNKNOWN) {
            dirid did;
            unsigned mode;
            if (node && type == DT_DIR && engine::ahead(w.cur, at, &mode, &did))
                e = entryof(did, mode);
            else if (look(herefd(), name, &e) != 0)
                continue; // gone since the directory was read
            ep = &e;
            a = attrof(name, ep);
        } else {
            a = attrof(name, nullptr);
        }
        if (masked(a, s.e.mask))
            continue;
        rec->ff_attrib = a;
        rec->ff_name = name;
        if (ep && S_ISDIR(ep->mode))
            pend(name, ep->id);
        else
            w.pend_valid = false;
        // A directory of another enumeration has no place in cur's listing.
        w.pend_at = node ? at : UINT32_MAX;
        if (node) {
            w.last = name;
            w.last_at = at;
        }
        putstate(rec, s);
        return 0;
    }
    if (!node)
        free(s.e.snap);
    s.kind = K_NONE;
    putstate(rec, s);
    return -1;
}

bool isenumpattern(const char *name) { return strcmp(name, "*.*") == 0; }

// Fills rec with the entry that name leads to, as found in e, its name
// pointing into name itself, and makes it the directory that entering name
// must find.
void located(ffblk *rec, const char *name, const entry &e)
{
    const char *last = lastpart(name);
    findstate s{};
    s.kind = K_LITERAL;
    s.l.dev = e.id.dev;
    s.l.ino = e.id.ino;
    putstate(rec, s);
    rec->ff_attrib = attrof(last, &e);
    blank(rec);
    rec->ff_name = last;
    if (S_ISDIR(e.mode))
        pend(name, e.id);
    else
        w.pend_valid = false;
}

int literal(const char *name, ffblk *rec, int mask)
{
    entry e;
    if (look(herefd(), name, &e) != 0)
        return -1;
    if (masked(attrof(lastpart(name), &e), mask))
        return -1;
    located(rec, name, e);
    return 0;
}

} // namespace

// --- the verbs ---------------------------------------------------------------

int findfirst(const char *name, ffblk *rec, int mask)
{
    findstate none{};
    putstate(rec, none); // findclose must be safe whatever happens below
    blank(rec);
    settle_left();
    if (w.poisoned || posix::stopping())
        return -1;
    if (!isenumpattern(name))
        return literal(name, rec, mask);
    findstate s{};
    s.kind = K_ENUM;
    s.e.mask = static_cast<uint8_t>(mask);
    if (w.cur && (s.e.snap = engine::listing(w.cur, &s.e.len)) != nullptr) {
        s.kind = K_NODE;
        putstate(rec, s);
        return deliver(rec);
    }
    s.e.snap = snapshot(&s.e.len);
    if (!s.e.snap)
        return -1;
    s.e.mask = static_cast<uint8_t>(mask);
    putstate(rec, s);
    return deliver(rec);
}

int findnext(ffblk *rec)
{
    findstate s = getstate(rec);
    if (s.kind != K_ENUM && s.kind != K_NODE)
        return -1;
    settle_left();
    return deliver(rec);
}

void findclose(ffblk *rec)
{
    findstate s = getstate(rec);
    if (s.kind == K_ENUM) {
        free(s.e.snap);
        s.kind = K_NONE;
        putstate(rec, s);
    }
}

int chdir(const char *name)
{
    entry e;
    int fd;

    settle_left();
    if (name == w.savebuf && w.savefd >= 0) {
        // The restore: by descriptor, so that it works whatever the path's
        // length, but never back into a directory that has been removed.
        struct stat st;
        if (fstat(w.savefd, &st) != 0 || st.st_nlink == 0 || fchdir(w.savefd) != 0)
            return -1;
        if (w.cwdfd >= 0)
            close(w.cwdfd);
        w.cwdfd = -1;
        w.here = w.saveid;
        w.here_known = true;
        w.nups = 0;
        return 0;
    }
    if (w.poisoned || posix::stopping())
        return -1;

    if (w.cur && strcmp(name, "..") == 0) {
        if (w.cur != w.root) {
            dnode *up = engine::step_out(w.cur);
            if (!up) {
                w.poisoned = true;
                return -1;
            }
            w.left = w.cur;
            w.cur = up;
            w.last = nullptr;
            return 0;
        }
        // Out of the target: its ".." must be where the walk entered it
        // from, which is where the process still stands.
        fd = openat(engine::fd(w.cur), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        bool ok = fd >= 0 && lookfd(fd, &e) == 0 && w.nups > 0 && sameid(e.id, w.ups[w.nups - 1]);
        if (fd >= 0)
            close(fd);
        if (!ok) {
            w.poisoned = true;
            engine::stop();
            return -1;
        }
        w.nups--;
        engine::left_root(w.cur);
        w.left = w.cur;
        w.cur = nullptr;
        w.last = nullptr;
        return 0;
    }

    if (strcmp(name, "..") == 0) {
        // Any failure here leaves the caller believing it stands where it
        // does not, so it ends the whole removal; so does a step out of a
        // directory that was never entered, since nothing says where it
        // should land.
        bool readable = true;
        fd = w.nups > 0 ? open("..", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        if (fd < 0 && w.nups > 0 && errno == EACCES) {
            readable = false;
            fd = open("..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0 || lookfd(fd, &e) != 0 || !sameid(e.id, w.ups[w.nups - 1]) || fchdir(fd) != 0) {
            if (fd >= 0)
                close(fd);
            w.poisoned = true;
            return -1;
        }
        w.nups--;
        become(fd, readable, e.id);
        return 0;
    }

    // Only the name handed out last, and only while the recursion's stack
    // still holds the deepest work of one more level.
    bool expected = w.pend_valid && strcmp(name, w.pend_name) == 0;
    w.pend_valid = false;
    if (!expected || !posix::stack_room())
        return -1;
    if (w.cur) {
        // Read ahead or not, the name must still lead to the very directory
        // delivered, on the target's mount.
        if (hasslash(name) || !onmount(w.pend_id) || w.pend_at == UINT32_MAX)
            return -1;
        dirid want = didof(w.pend_id);
        dnode *in = engine::enter(w.cur, name, w.pend_at, &want);
        if (!in)
            return -1;
        w.cur = in;
        w.last = nullptr;
        return 0;
    }
    bool readable = true;
    fd = open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        readable = false;
        fd = open(name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return -1;
    if (lookfd(fd, &e) != 0 || !sameid(e.id, w.pend_id) || !onmount(e.id)) {
        close(fd);
        return -1;
    }
    // Where ".." must lead once this directory is done: where we stand now
    // when the name is one of our entries, else the parent it has now.
    ident up;
    entry upe;
    if (!hasslash(name) && w.here_known) {
        up = w.here;
    } else if (look(fd, "..", &upe) == 0) {
        up = upe.id;
    } else {
        close(fd);
        return -1;
    }
    if (pushup(up) != 0)  {
        close(fd);
        return -1;
    }
    if (w.removing && !w.root) {
        // The target: from here the walk goes by descriptors and the engine.
        if (!(w.root = engine::root(fd, didof(e.id), readable))) {
            w.nups--;
            close(fd);
            return -1;
        }
        w.cur = w.root;
        w.last = nullptr;
        return 0;
    }
    if (fchdir(fd) != 0) {
        w.nups--;
        close(fd);
        return -1;
    }
    become(fd, readable, e.id);
    return 0;
}

int rmdir(const char *name)
{
    dnode *left = w.left;
    w.left = nullptr;
    if (left && left == w.root) {
        // The target itself is never deferred: once all the work beneath it
        // is done, it goes now or the run says it did not.
        w.root = nullptr;
        if (engine::finish(left) != 0 || w.poisoned || posix::stopping() ||
            unlinkat(AT_FDCWD, name, AT_REMOVEDIR) != 0)
            return -1;
        posix::removed.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    if (left) {
        const char *was = engine::name(left);
        if (!w.poisoned && !posix::stopping() && was && strcmp(was, name) == 0) {
            engine::rmdir(left);
            return 0;
        }
        engine::release(left);
    }
    if (w.poisoned || posix::stopping())
        return -1;
    if (unlinkat(herefd(), name, AT_REMOVEDIR) != 0)
        return -1;
    posix::removed.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int unlink(const char *name)
{
    settle_left();
    if (w.poisoned || posix::stopping())
        return -1;
    if (w.cur && w.last && (name == w.last || strcmp(name, w.last) == 0)) {
        engine::unlink(w.cur, w.last_at);
        w.last = nullptr;
        return 0;
    }
    if (unlinkat(herefd(), name, 0) != 0)
        return -1;
    posix::removed.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int chmod(const char *name, int mode)
{
    // Only ever opens up, and only the directory just handed out under this
    // name, on the target's mount.
    settle_left();
    if (w.poisoned || posix::stopping() || !(mode & 0x80) || !w.pend_valid || strcmp(name, w.pend_name) != 0)
        return -1;
    // Through a descriptor of the entry itself: a name swapped for a link in
    // the meantime must not lend its mode change to the link's target.
    int fd = openat(herefd(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    entry e;
    int rc = -1;
    if (lookfd(fd, &e) == 0 && S_ISDIR(e.mode) && sameid(e.id, w.pend_id) && onmount(e.id)) {
        mode_t m = (e.mode & 07777) | S_IRWXU;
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

char *getcwd(char *buf, int size)
{
    entry e;

    if (w.savefd >= 0)
        close(w.savefd);
    // From here on the backend's idea of where it stands starts afresh; a
    // name handed out before stays handed out.
    if (w.cwdfd >= 0)
        close(w.cwdfd);
    w.cwdfd = -1;
    w.nups = 0;
    w.top_known = false;
    w.poisoned = false;
    w.here_known = false;
    w.savefd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    w.savebuf = buf;
    if (w.savefd >= 0 && lookfd(w.savefd, &e) == 0) {
        w.saveid = e.id;
        w.here = w.saveid;
        w.here_known = true;
    } else if (w.savefd >= 0) {
        close(w.savefd);
        w.savefd = -1;
    }
    if (size <= 0)
        return buf;
    if (!::getcwd(buf, static_cast<size_t>(size)))
        buf[0] = 0; // too long or unreadable: the descriptor still restores it
    return buf;
}

int guard(const char *name, ffblk *rec)
{
    entry e, root;
    // Looked up afresh: a name that happened to read as a search pattern
    // must still be judged as the entry it names.
    if (look(AT_FDCWD, name, &e) != 0)
        return G_GONE;
    if (S_ISLNK(e.mode))
        return G_LINK;
    located(rec, name, e);
    if (look(AT_FDCWD, "/", &root) == 0 && S_ISDIR(e.mode) && e.id.dev == root.id.dev &&
        e.id.ino == root.id.ino)
        return G_ROOT;
    return G_OK;
}

int mark(dirmark *m)
{
    entry e;
    if (w.here_known) {
        e.id = w.here;
    } else if (look(AT_FDCWD, ".", &e) != 0) {
        return -1;
    }
    m->dev = e.id.dev;
    m->ino = e.id.ino;
    m->mnt = e.id.mnt;
    m->hasmnt = e.id.hasmnt;
    return 0;
}

int same(const char *name, const ffblk *rec, const dirmark *m)
{
    entry e;
    findstate s = getstate(rec);
    if (s.kind != K_LITERAL || look(AT_FDCWD, name, &e) != 0 || !S_ISDIR(e.mode))
        return -1;
    if (e.id.dev != s.l.dev || e.id.ino != s.l.ino || !sameid(e.id, ident{m->dev, m->ino, m->mnt, m->hasmnt}))
        return -1;
    w.top = e.id;
    w.top_known = true;
    pend(name, e.id);
    return 0;
}

} // namespace plat

namespace plat {
namespace posix {

void engine_begin()
{
    // One CPU stays for the walk itself, the part that cannot be shared.
    int cpus = engine::cpus();
    int n = engine::want_workers ? engine::want_workers : cpus > 2 ? cpus - 1 : cpus;
    int budget = engine::want_budget ? engine::want_budget : engine::fd_budget();
    w.removing = n >= 2 && engine::start(n, budget);
}

void engine_end()
{
    settle_left();
    if (w.removing) {
        engine::stop();
        engine::end();
    }
    w.removing = false;
    w.cur = w.left = w.root = nullptr;
    w.last = nullptr;
}

} // namespace posix
} // namespace plat
