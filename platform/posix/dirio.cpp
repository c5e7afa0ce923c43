// Directory I/O: statx looks, the one way to open a directory inside the
// tree, and listings.

#include "dirio.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

namespace {

// Entries of a listing by inode number, to be packed in that order.
struct byino {
    uint64_t ino;
    uint32_t at, len;
};

int cmpino(const void *a, const void *b)
{
    uint64_t x = static_cast<const byino *>(a)->ino, y = static_cast<const byino *>(b)->ino;
    return x < y ? -1 : x > y;
}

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

// Repacks l in inode order; l stays as it is when memory is short.
void sort_by_inode(listing *l, const uint64_t *ino, size_t n)
{
    byino *v = static_cast<byino *>(malloc(n * sizeof *v));
    char *buf = static_cast<char *>(malloc(l->len));
    if (!v || !buf) {
        free(v);
        free(buf);
        return;
    }
    lentry e;
    size_t k = 0;
    for (uint32_t pos = 0; k < n && next_entry(*l, pos, &e); pos = e.next, k++)
        v[k] = byino{ino[k], e.at, e.next - e.at};
    qsort(v, k, sizeof *v, cmpino);
    uint32_t len = 0;
    for (size_t i = 0; i < k; i++) {
        memcpy(buf + len, l->buf + v[i].at, v[i].len);
        len += v[i].len;
    }
    free(v);
    free(l->buf);
    l->buf = buf;
    l->len = len;
}

} // namespace

bool read_listing(int fd, listing *out)
{
    // Each batch is measured before it is packed, so the copy grows by what
    // it needs and no more: a directory of a million entries costs its
    // names, and a deep chain keeps one of these per level. The inode
    // numbers are kept only while the directory is read.
    alignas(8) char dents[32 * 1024];
    size_t len = 0, count = 0;
    char *buf = nullptr;
    uint64_t *ino = nullptr;
    for (;;) {
        ssize_t n = getdents64(fd, dents, sizeof dents);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0 && len > 0 && len <= UINT32_MAX) {
                out->buf = buf;
                out->len = static_cast<uint32_t>(len);
                // A large directory whose entries lie scattered over the
                // inode table is removed in inode order: the inodes it
                // frees, one after another, then lie together.
                if (count >= inode_order_from && scattered(ino, count))
                    sort_by_inode(out, ino, count);
                free(ino);
                return true;
            }
            break;
        }
        // Names are read through a plain pointer: struct dirent64 declares
        // 256 bytes for one, and some file systems hand out longer ones.
        size_t need = 0, more = 0;
        for (ssize_t off = 0; off < n;) {
            const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(dents + off);
            off += d->d_reclen;
            need += strlen(reinterpret_cast<const char *>(d) + offsetof(struct dirent64, d_name)) + 2;
            more++;
        }
        char *p = static_cast<char *>(realloc(buf, len + need));
        if (!p)
            break;
        buf = p;
        uint64_t *q = static_cast<uint64_t *>(realloc(ino, (count + more) * sizeof *ino));
        if (!q)
            break;
        ino = q;
        for (ssize_t off = 0; off < n;) {
            const struct dirent64 *d = reinterpret_cast<const struct dirent64 *>(dents + off);
            const char *dn = reinterpret_cast<const char *>(d) + offsetof(struct dirent64, d_name);
            off += d->d_reclen;
            size_t nl = strlen(dn);
            buf[len] = static_cast<char>(d->d_type);
            memcpy(buf + len + 1, dn, nl + 1);
            len += nl + 2;
            ino[count++] = d->d_ino;
        }
    }
    free(buf);
    free(ino);
    return false;
}

} // namespace posix
} // namespace plat
