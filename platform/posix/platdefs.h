// POSIX sizes and conventions for the platform verbs.
#ifndef TREEAX_PLATDEFS_H
#define TREEAX_PLATDEFS_H

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#define PLAT_FF_RESERVED 24
#define PLAT_PACKED

namespace plat {

// The whole name, however long the file system lets it be: it points into
// the name list an enumeration read, or into the name that was looked up.
typedef const char *ffname;

constexpr char sep = '/';
constexpr char altsep = 0;     // no second separator to refuse
constexpr bool drives = false;
constexpr const char *wild = ""; // '*' and '?' are ordinary characters here
constexpr int pathmax = PATH_MAX;
constexpr int cwdmax = PATH_MAX;
// Names may hold any byte but / and NUL: messages show them so that what
// the terminal displays is what would be removed.
constexpr bool quotenames = true;

struct dirmark {
    unsigned long long dev;
    unsigned long long ino;
    // The mount it was reached through, as its ID + 1 where the kernel
    // tells it, 0 where it does not: a flag of its own would cost a chain
    // of directories a word per level.
    unsigned long long mnt;
};

} // namespace plat

#endif
