// Directory I/O: statx looks, the one way to open a directory inside the
// tree, and listings.

#include "dirio.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/openat2.h>

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace plat {
namespace posix {

int look(int dirfd, const char *name, dirmark *id, unsigned *mode)
{
    struct statx sx;
    int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] ? 0 : AT_EMPTY_PATH);
    if (statx(dirfd, name, flags, STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &sx) == 0) {
        // A mount ID may be 0 (the first mount): it is kept one up.
        bool mnt = (sx.stx_mask & STATX_MNT_ID) != 0;
        *id = dirmark{makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, mnt ? sx.stx_mnt_id + 1 : 0};
        if (mode)
            *mode = sx.stx_mode;
        return 0;
    }
    // Without statx the device alone tells mounts apart.
    struct stat st;
    if (errno != ENOSYS || fstatat(dirfd, name, &st, flags & ~AT_NO_AUTOMOUNT) != 0)
        return -1;
    *id = dirmark{st.st_dev, st.st_ino, 0};
    if (mode)
        *mode = st.st_mode;
    return 0;
}

int opendir_at(int dirfd, const char *name, bool *readable)
{
    *readable = true;
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        *readable = false;
        fd = openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return fd;
}

int opendir_here(int dirfd, const char *name)
{
    // Set once the kernel says it has no openat2 (or will not take these
    // flags): every open then goes the longer way. Only the walk's thread
    // opens this way.
    static bool none = false;
    if (none)
        return -1;
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // A mount point fails here rather than be opened: where the kernel
    // keeps to it, an automount is not triggered either.
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, dirfd, name, &how, sizeof how));
    if (fd < 0 && (errno == ENOSYS || errno == E2BIG || errno == EINVAL))
        none = true;
    return fd;
}

ssize_t (*sys_getdents64)(int fd, void *buf, size_t len) = ::getdents64;

namespace {

// Whether the inode numbers, in the order the directory lists them, are
// scattered: as many turns up as down. A directory that lists its entries
// in the order they were made (tmpfs, and most small directories) turns
// rarely, and is left in that order.
bool scattered(const uint64_t *ino, size_t n)
{
    size_t up = 0, down = 0;
    for (size_t i = 1; i < n; i++)
        (ino[i] > ino[i - 1] ? up : down)++;
    return up > n / 8 && down > n / 8;
}

int cmpu64(const void *a, const void *b)
{
    uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
    return x < y ? -1 : x > y;
}

// A growing stretch of memory of its own mapping: what it lets go of goes
// back to the system at once, whatever malloc would keep for later.
struct region {
    char *p = nullptr;
    size_t len = 0, cap = 0;

    bool room(size_t more)
    {
        if (len + more <= cap)
            return true;
        size_t want = cap ? cap : size_t(64) << 10;
        while (want < len + more)
            want *= 2;
        // Pages count only once touched, so the doubling costs address
        // space, not memory.
        void *q = p ? mremap(p, cap, want, MREMAP_MAYMOVE)
                    : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (q == MAP_FAILED)
            return false;
        p = static_cast<char *>(q);
        cap = want;
        return true;
    }
    void release()
    {
        if (p)
            munmap(p, cap);
        *this = region{};
    }
};

// A large scattered directory read into ranges of inode numbers, each range
// a region of its own, sorted one range at a time once the directory has
// been read. Held this way a directory costs its names and a few bytes of
// inode number each, where sorting the whole listing at the end would need
// it twice over, and an index of every entry beside it.
class by_inode {
  public:
    static constexpr int ranges = 32;

    // The ranges are cut at the quantiles of the inode numbers of the first
    // n entries, which in a hashed directory are a fair sample.
    void cut(const uint64_t *ino, size_t n)
    {
        uint64_t *s = static_cast<uint64_t *>(malloc(n * sizeof *s));
        lo_[0] = 0;
        if (!s) {
            // Any cut sorts the same: only the ranges' sizes differ.
            for (int i = 1; i < ranges; i++)
                lo_[i] = UINT64_MAX;
            return;
        }
        memcpy(s, ino, n * sizeof *s);
        qsort(s, n, sizeof *s, cmpu64);
        for (int i = 1; i < ranges; i++)
            lo_[i] = s[static_cast<size_t>(i) * n / ranges];
        free(s);
    }

    // One entry: its inode number, kept as the distance from the bottom of
    // its range (a few bytes, seven bits each), then its type and its name.
    bool add(uint64_t ino, unsigned char type, const char *name, size_t nl)
    {
        int r = range(ino);
        region &g = g_[r];
        if (!g.room(10 + nl + 2))
            return false;
        char *p = g.p + g.len;
        for (uint64_t v = ino - lo_[r];; v >>= 7) {
            *p++ = static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0));
            if (v < 0x80)
                break;
        }
        *p++ = static_cast<char>(type);
        memcpy(p, name, nl + 1);
        g.len = static_cast<size_t>(p - g.p) + nl + 1;
        n_[r]++;
        bytes_ += nl + 2;
        return true;
    }

    // The listing in inode order: each range sorted and packed in turn, and
    // let go of as soon as it is packed.
    bool pack(listing *out)
    {
        char *buf = bytes_ && bytes_ <= UINT32_MAX ? static_cast<char *>(malloc(bytes_)) : nullptr;
        if (!buf)
            return false;
        size_t len = 0;
        for (int r = 0; r < ranges; r++) {
            region &g = g_[r];
            entry *v = n_[r] ? static_cast<entry *>(malloc(n_[r] * sizeof *v)) : nullptr;
            if (n_[r] && !v) {
                free(buf);
                return false;
            }
            size_t k = 0;
            for (size_t pos = 0; pos < g.len; k++) {
                uint64_t d = 0;
                for (int shift = 0;; shift += 7) {
                    unsigned char c = static_cast<unsigned char>(g.p[pos++]);
                    d |= uint64_t(c & 0x7f) << shift;
                    if (!(c & 0x80))
                        break;
                }
                size_t at = pos;
                pos += strlen(g.p + pos + 1) + 2;
                v[k] = entry{d, static_cast<uint32_t>(at), static_cast<uint32_t>(pos - at)};
            }
            if (k > 1)
                qsort(v, k, sizeof *v, cmpentry);
            for (size_t i = 0; i < k; i++) {
                memcpy(buf + len, g.p + v[i].at, v[i].len);
                len += v[i].len;
            }
            free(v);
            g.release();
        }
        out->buf = buf;
        out->len = static_cast<uint32_t>(len);
        return true;
    }

    void release()
    {
        for (region &g : g_)
            g.release();
    }

  private:
    struct entry {
        uint64_t d; // from the bottom of the range
        uint32_t at, len;
    };
    static int cmpentry(const void *a, const void *b)
    {
        uint64_t x = static_cast<const entry *>(a)->d, y = static_cast<const entry *>(b)->d;
        return x < y ? -1 : x > y;
    }

    // The last range whose bottom is at most ino.
    int range(uint64_t ino) const
    {
        int lo = 0, hi = ranges;
        while (hi - lo > 1) {
            int mid = (lo + hi) / 2;
            (lo_[mid] <= ino ? lo : hi) = mid;
        }
        return lo;
    }

    uint64_t lo_[ranges];
    region g_[ranges];
    size_t n_[ranges] = {};
    size_t bytes_ = 0; // what the packed listing takes
};

// Each entry of a batch of getdents64 in turn. Names are read through a
// plain pointer: struct dirent64 declares 256 bytes for one, and some file
// systems hand out longer ones.
template <class F> void each_dirent(const char *dents, ssize_t n, F f)
{
    for (ssize_t off = 0; off < n;) {
        const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(dents + off);
        off += d->d_reclen;
        f(d, reinterpret_cast<const char *>(d) + offsetof(struct dirent64, d_name));
    }
}

} // namespace

bool read_listing(int fd, listing *out)
{
    // Each batch is measured before it is packed, so the copy grows by what
    // it needs and no more: a directory of a million entries costs its
    // names, and a deep chain keeps one of these per level. The inode
    // numbers are kept only for the first entries, which decide the order:
    // a large directory whose entries lie scattered over the inode table is
    // removed in inode order, so that the inodes it frees, one after
    // another, lie together.
    alignas(8) char dents[32 * 1024];
    size_t len = 0, count = 0;
    char *buf = nullptr;
    // Most directories come in one batch: their inode numbers stay here,
    // and only a second batch takes them to the heap.
    constexpr size_t first_batch = sizeof dents / 24; // the shortest record
    uint64_t first[first_batch];
    uint64_t *ino = first;
    bool deciding = true, sorting = false, ok = false;
    by_inode sorted;
    for (;;) {
        ssize_t n = sys_getdents64(fd, dents, sizeof dents);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0 && sorting) {
                ok = sorted.pack(out);
            } else if (n == 0 && len > 0 && len <= UINT32_MAX) {
                out->buf = buf;
                out->len = static_cast<uint32_t>(len);
                buf = nullptr;
                ok = true;
            }
            break;
        }
        if (sorting) {
            bool added = true;
            each_dirent(dents, n, [&](const struct dirent64 *d, const char *dn) {
                added = added && sorted.add(d->d_ino, d->d_type, dn, strlen(dn));
            });
            if (!added)
                break;
            continue;
        }
        size_t need = 0, more = 0;
        each_dirent(dents, n, [&](const struct dirent64 *, const char *dn) {
            need += strlen(dn) + 2;
            more++;
        });
        char *p = static_cast<char *>(realloc(buf, len + need));
        if (!p)
            break;
        buf = p;
        if (deciding && count + more > first_batch) {
            uint64_t *q = static_cast<uint64_t *>(realloc(ino == first ? nullptr : ino, (count + more) * sizeof *ino));
            if (!q)
                break;
            if (ino == first)
                memcpy(q, first, count * sizeof *ino);
            ino = q;
        }
        each_dirent(dents, n, [&](const struct dirent64 *d, const char *dn) {
            size_t nl = strlen(dn);
            buf[len] = static_cast<char>(d->d_type);
            memcpy(buf + len + 1, dn, nl + 1);
            len += nl + 2;
            if (deciding)
                ino[count] = d->d_ino;
            count++;
        });
        if (deciding && count >= inode_order_from) {
            deciding = false;
            if (scattered(ino, count)) {
                // From here on entries go straight to their range; those
                // read so far move there too, unless memory is short, which
                // leaves the directory in its own order.
                sorted.cut(ino, count);
                lentry e;
                size_t k = 0;
                bool moved = true;
                for (uint32_t pos = 0; moved && next_entry(listing{buf, static_cast<uint32_t>(len)}, pos, &e);
                     pos = e.next, k++)
                    moved = sorted.add(ino[k], e.type, e.name, e.next - e.at - 2);
                if (moved) {
                    free(buf);
                    buf = nullptr;
                    len = 0;
                    sorting = true;
                } else {
                    sorted.release();
                    sorted = by_inode{};
                }
            }
            if (ino != first)
                free(ino);
            ino = nullptr;
        }
    }
    sorted.release();
    free(buf);
    if (ino != first)
        free(ino);
    return ok;
}

} // namespace posix
} // namespace plat
