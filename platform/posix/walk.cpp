// The walk of the POSIX backend (Linux first): enumeration, entering and
// leaving directories, and the verbs that delete.
//
// The tool walks the tree by changing the working directory and naming
// entries by their last component, as it does on DOS. On a multi-user system
// that is only safe if every change of directory lands exactly where the tool
// believes it is: entering goes only into the directory the enumeration
// delivered (no link followed, same device and inode), and stepping out with
// ".." must land in the directory the tool came from. Once a step out lands
// anywhere else, the backend refuses every further destructive verb, so the
// recursion unwinds without touching anything more.

#include "platform.h"
#include "posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452 // one number on every architecture; older headers lack it
#endif

namespace plat {
namespace {

struct ident {
    dev_t dev;
    ino_t ino;
};

bool sameid(const ident &a, const ident &b) { return a.dev == b.dev && a.ino == b.ino; }

ident idof(const struct stat &st) { return ident{st.st_dev, st.st_ino}; }

// What a find record's opaque part holds.
enum { K_NONE = 0, K_LITERAL = 1, K_ENUM = 2 };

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

    // A step out landed somewhere unexpected: nothing more is touched.
    bool poisoned = false;
};

walker w;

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

unsigned char attrof(const char *name, const struct stat *st)
{
    unsigned char a = 0;
    if (name[0] == '.' && !isdots(name))
        a |= FA_HIDDEN;
    if (!st)
        return a;
    if (S_ISDIR(st->st_mode)) {
        a |= FA_DIREC;
        if ((st->st_mode & S_IRWXU) != S_IRWXU)
            a |= FA_RDONLY;
    } else if (!(st->st_mode & S_IWUSR)) {
        a |= FA_RDONLY;
    }
    return a;
}

void stamp(ffblk *rec, const struct stat *st)
{
    rec->ff_ftime = 0;
    rec->ff_fdate = 0;
    rec->ff_fsize = 0;
    if (!st)
        return;
    struct tm tm;
    time_t t = st->st_mtime;
    if (localtime_r(&t, &tm) && tm.tm_year >= 80 && tm.tm_year < 80 + 128) {
        rec->ff_ftime = static_cast<unsigned short>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
        rec->ff_fdate =
            static_cast<unsigned short>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    }
    if (S_ISREG(st->st_mode))
        rec->ff_fsize = st->st_size > INT32_MAX ? INT32_MAX : static_cast<int>(st->st_size);
}

bool masked(unsigned char attrib, int mask)
{
    return (attrib & (FA_HIDDEN | FA_SYSTEM | FA_DIREC) & ~mask) != 0;
}

void copyname(char *dst, const char *src)
{
    size_t n = strlen(src);
    if (n >= PLAT_FF_NAME)
        n = PLAT_FF_NAME - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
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
    static char dents[64 * 1024];
    int fd = w.cwdfd;
    bool own = false;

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

    // Each batch is measured before it is packed, so the copy grows by what
    // it needs and no more: a deep chain keeps one of these per level.
    size_t len = 0;
    char *snap = nullptr;
    bool ok = true;
    while (ok) {
        ssize_t n = getdents64(fd, dents, sizeof dents);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        size_t need = 0;
        for (ssize_t off = 0; off < n;) {
            const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(dents + off);
            off += d->d_reclen;
            need += strlen(d->d_name) + 2;
        }
        char *p = static_cast<char *>(realloc(snap, len + need));
        if (!p) {
            ok = false;
            break;
        }
        snap = p;
        for (ssize_t off = 0; off < n;) {
            const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(dents + off);
            off += d->d_reclen;
            size_t nl = strlen(d->d_name);
            snap[len] = static_cast<char>(d->d_type);
            memcpy(snap + len + 1, d->d_name, nl + 1);
            len += nl + 2;
        }
    }
    if (own)
        close(fd);
    if (!ok || len == 0 || len > UINT32_MAX) {
        free(snap);
        return nullptr;
    }
    *lenp = static_cast<uint32_t>(len);
    return snap;
}

// Hands out the next entry that the mask lets through. Only directories (and
// entries whose type the directory does not record) are looked at with a
// stat: a file's own mode has no say in its removal here, and a stat per file
// would cost about as much as its unlink.
int deliver(ffblk *rec)
{
    findstate s = getstate(rec);

    while (!w.poisoned && s.pos < s.e.len) {
        unsigned char type = static_cast<unsigned char>(s.e.snap[s.pos]);
        const char *name = s.e.snap + s.pos + 1;
        s.pos += static_cast<uint32_t>(strlen(name) + 2);

        struct stat st;
        const struct stat *stp = nullptr;
        unsigned char a;
        if (isdots(name)) {
            a = FA_DIREC;
        } else if (type == DT_DIR || type == DT_UNKNOWN) {
            if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone since the directory was read
            stp = &st;
            a = attrof(name, stp);
        } else {
            a = attrof(name, nullptr);
        }
        if (masked(a, s.e.mask))
            continue;
        rec->ff_attrib = a;
        stamp(rec, stp);
        copyname(rec->ff_name, name);
        if (stp && S_ISDIR(stp->st_mode))
            pend(name, idof(*stp));
        putstate(rec, s);
        return 0;
    }
    free(s.e.snap);
    s.kind = K_NONE;
    putstate(rec, s);
    return -1;
}

bool isenumpattern(const char *name) { return strcmp(name, "*.*") == 0; }

// Fills rec with the entry that name leads to, as found by st, and makes it
// the directory that entering name must find.
void located(ffblk *rec, const char *name, const struct stat &st)
{
    const char *last = lastpart(name);
    findstate s{};
    s.kind = K_LITERAL;
    s.l.dev = st.st_dev;
    s.l.ino = st.st_ino;
    putstate(rec, s);
    rec->ff_attrib = attrof(last, &st);
    stamp(rec, &st);
    copyname(rec->ff_name, last);
    if (S_ISDIR(st.st_mode))
        pend(name, idof(st));
}

int literal(const char *name, ffblk *rec, int mask)
{
    struct stat st;
    if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (masked(attrof(lastpart(name), &st), mask))
        return -1;
    located(rec, name, st);
    return 0;
}

} // namespace

// --- the verbs ---------------------------------------------------------------

int findfirst(const char *name, ffblk *rec, int mask)
{
    findstate none{};
    putstate(rec, none); // findclose must be safe whatever happens below
    if (w.poisoned)
        return -1;
    if (!isenumpattern(name))
        return literal(name, rec, mask);
    findstate s{};
    s.kind = K_ENUM;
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
    if (s.kind != K_ENUM)
        return -1;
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
    struct stat st;
    int fd;

    if (name == w.savebuf && w.savefd >= 0) {
        // The restore: by descriptor, so that it works whatever the path's
        // length, but never back into a directory that has been removed.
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
    if (w.poisoned)
        return -1;

    if (strcmp(name, "..") == 0) {
        // Any failure here leaves the caller believing it stands where it
        // does not, so it ends the whole removal.
        bool readable = true;
        fd = open("..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) {
            readable = false;
            fd = open("..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (fd < 0 || fstat(fd, &st) != 0 || (w.nups > 0 && !sameid(idof(st), w.ups[w.nups - 1])) ||
            fchdir(fd) != 0) {
            if (fd >= 0)
                close(fd);
            w.poisoned = true;
            return -1;
        }
        if (w.nups > 0)
            w.nups--;
        become(fd, readable, idof(st));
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
    bool expected = w.pend_valid && strcmp(name, w.pend_name) == 0;
    w.pend_valid = false;
    if (fstat(fd, &st) != 0 || (expected && !sameid(idof(st), w.pend_id))) {
        close(fd);
        return -1;
    }
    // Where ".." must lead once this directory is done: where we stand now
    // when the name is one of our entries, else the parent it has now.
    ident up;
    struct stat upst;
    if (!hasslash(name) && w.here_known) {
        up = w.here;
    } else if (fstatat(fd, "..", &upst, 0) == 0) {
        up = idof(upst);
    } else {
        close(fd);
        return -1;
    }
    if (pushup(up) != 0 || fchdir(fd) != 0) {
        if (w.nups > 0 && sameid(w.ups[w.nups - 1], up))
            w.nups--;
        close(fd);
        return -1;
    }
    become(fd, readable, idof(st));
    return 0;
}

int rmdir(const char *name)
{
    if (w.poisoned)
        return -1;
    if (unlinkat(AT_FDCWD, name, AT_REMOVEDIR) != 0)
        return -1;
    posix::removed.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int unlink(const char *name)
{
    if (w.poisoned)
        return -1;
    if (unlinkat(AT_FDCWD, name, 0) != 0)
        return -1;
    posix::removed.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int chmod(const char *name, int mode)
{
    if (w.poisoned)
        return -1;
    // Through a descriptor of the entry itself: a name swapped for a link in
    // the meantime must not lend its mode change to the link's target.
    int fd = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    int rc = -1;
    // A delivered directory whose name now leads to another one is not ours
    // to open up.
    bool delivered = w.pend_valid && strcmp(name, w.pend_name) == 0;
    if (fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode) && !(delivered && !sameid(idof(st), w.pend_id))) {
        mode_t bits = S_ISDIR(st.st_mode) ? S_IRWXU : S_IWUSR;
        mode_t m = st.st_mode & 07777;
        m = (mode & 0x80) ? (m | bits) : (m & ~static_cast<mode_t>(S_IWUSR));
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
    struct stat st;

    if (w.savefd >= 0)
        close(w.savefd);
    // From here on the backend's idea of where it stands starts afresh.
    if (w.cwdfd >= 0)
        close(w.cwdfd);
    w.cwdfd = -1;
    w.nups = 0;
    w.savefd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    w.savebuf = buf;
    if (w.savefd >= 0 && fstat(w.savefd, &st) == 0) {
        w.saveid = idof(st);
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
    struct stat st, root;
    // Looked up afresh: a name that happened to read as a search pattern
    // must still be judged as the entry it names.
    if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return G_GONE;
    if (S_ISLNK(st.st_mode))
        return G_LINK;
    located(rec, name, st);
    if (stat("/", &root) == 0 && S_ISDIR(st.st_mode) && sameid(idof(st), idof(root)))
        return G_ROOT;
    return G_OK;
}

int mark(dirmark *m)
{
    struct stat st;
    if (w.here_known) {
        m->dev = w.here.dev;
        m->ino = w.here.ino;
        return 0;
    }
    if (stat(".", &st) != 0)
        return -1;
    m->dev = st.st_dev;
    m->ino = st.st_ino;
    return 0;
}

int same(const char *name, const ffblk *rec, const dirmark *m)
{
    struct stat st;
    findstate s = getstate(rec);
    if (s.kind != K_LITERAL || fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    if (st.st_dev != s.l.dev || st.st_ino != s.l.ino || st.st_dev != m->dev || st.st_ino != m->ino)
        return -1;
    pend(name, idof(st));
    return 0;
}

} // namespace plat
