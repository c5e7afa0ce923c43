// Windows sizes and conventions for the platform verbs, and the C functions
// the tool calls. printf and sprintf are the backend's own: the console wants
// UTF-16 and redirected output wants CR LF, which the C runtime's printf
// gives neither of.
#ifndef TREEAX_PLATDEFS_H
#define TREEAX_PLATDEFS_H

#include <ctype.h>
#include <string.h>

#define PLAT_FF_RESERVED 32
// A name is at most 255 UTF-16 units; each becomes at most three bytes of
// UTF-8 (a pair of them four), a lone surrogate too.
#define PLAT_FF_NAME (255 * 3 + 1)
#define PLAT_PACKED

namespace plat {

typedef char ffname[PLAT_FF_NAME];

constexpr char sep = '\\';
constexpr char altsep = '/'; // Windows would take it, but the reduction of names would not
constexpr bool drives = true;
// Win32 names hold no control characters, but an argument may, and both
// wine's console and a Windows console with VT processing obey them: a name
// that is not plainly printable is shown in the quoted form.
constexpr bool quotenames = true;
constexpr const char *wild = "*?";
// The longest path Windows handles is 32767 UTF-16 units.
constexpr int pathmax = 32768 * 3;
constexpr int cwdmax = 32768 * 3;

// A directory by identity: volume serial number and file ID.
struct dirmark {
    unsigned long long vol;
    unsigned long long id;
};

int printf(const char *fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(gnu_printf, 2, 3)));

} // namespace plat

#endif
