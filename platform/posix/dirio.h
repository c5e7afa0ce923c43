// Directory I/O of the POSIX backend, for the walk and the engine alike: who
// a directory is, how one is opened relative to its parent, and how a
// directory's whole listing is read and read back.
#ifndef TREEAX_DIRIO_H
#define TREEAX_DIRIO_H

#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include "platdefs.h"

namespace plat {
namespace posix {

// Who a directory entry is: the platform's dirmark (device, inode, and
// the mount it was reached through where the kernel tells it). A bind
// mount shows the same directory in a second place, so the mount belongs
// to the identity; an identity without one (mnt 0) matches any mount.
inline bool sameid(const dirmark &a, const dirmark &b)
{
    return a.dev == b.dev && a.ino == b.ino && (!a.mnt || !b.mnt || a.mnt == b.mnt);
}

// Whether id lies on the same mount as top: by mount ID where both know
// it, by device otherwise.
inline bool samemount(const dirmark &id, const dirmark &top)
{
    return id.mnt && top.mnt ? id.mnt == top.mnt : id.dev == top.dev;
}

// One look at name relative to dirfd ("" for dirfd itself): its identity
// and mode, no link followed and no automount triggered. mode may be null.
int look(int dirfd, const char *name, dirmark *id, unsigned *mode);

// Opens the directory name relative to dirfd, no link followed, close-on-
// exec: for reading where that is allowed, else (EACCES) only as a place
// (O_PATH), which *readable then says. -1 with errno when neither works.
int opendir_at(int dirfd, const char *name, bool *readable);

// Opens the directory name relative to dirfd for reading, only where that
// takes no link and crosses no mount (a bind mount included), close-on-
// exec. -1 whenever it cannot (a mount point, no permission, a kernel
// without openat2): the caller then goes the longer way, by a look at the
// name.
int opendir_here(int dirfd, const char *name);

// A listing: the whole directory read at once, each entry as its d_type
// byte, its name and a terminator. Entries are visited only through
// next_entry(), so this layout is known in this file and dirio.cpp alone.
struct listing {
    char *buf = nullptr;
    uint32_t len = 0;
};

// Reads the whole directory behind fd, from where its offset stands (a
// descriptor just opened: its start). false when it could not be read to
// the end, or holds nothing. A directory of at least inode_order_from
// entries whose first inode_order_from come with their inode numbers
// scattered is listed in inode order.
constexpr size_t inode_order_from = 10000;
bool read_listing(int fd, listing *out);

// Where listings are read from: a test may hand out entries of its own.
extern ssize_t (*sys_getdents64)(int fd, void *buf, size_t len);

// The entry at pos of l: its type byte, its name, and where the next one
// begins. false at the end.
struct lentry {
    uint32_t at;   // where it begins: what the engine marks by
    uint32_t next; // where the next one begins
    unsigned char type;
    const char *name;
};

inline bool next_entry(const listing &l, uint32_t pos, lentry *e)
{
    if (pos >= l.len)
        return false;
    e->at = pos;
    e->type = static_cast<unsigned char>(l.buf[pos]);
    e->name = l.buf + pos + 1;
    e->next = pos + static_cast<uint32_t>(strlen(e->name) + 2);
    return true;
}

// What the engine writes over an entry's type byte once the walk has asked
// for its removal; the name stays in place.
inline void mark_entry(listing &l, uint32_t at, unsigned char mark) { l.buf[at] = static_cast<char>(mark); }

inline bool isdots(const char *name)
{
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

} // namespace posix
} // namespace plat

#endif
