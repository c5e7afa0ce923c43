// MS-DOS sizes and conventions for the platform verbs, and the few C library
// functions the tool calls. There is no C library under a .COM program: our
// own runtime (crt.cpp) provides exactly these.
#ifndef TREEAX_PLATDEFS_H
#define TREEAX_PLATDEFS_H

#include <stddef.h>

// The record is the DOS find record itself, which INT 21h writes into
// through the disk transfer area: 21 bytes of search state, attribute, time,
// date, a 32-bit size and a 13-byte name.
#define PLAT_FF_RESERVED 21
#define PLAT_FF_NAME 13
#define PLAT_PACKED __attribute__((packed))

namespace plat {

typedef char ffname[PLAT_FF_NAME];

constexpr char sep = '\\';
constexpr char altsep = '/'; // DOS would take it, so the user means something else
constexpr bool drives = true;
constexpr const char *wild = "*?";
constexpr int pathmax = 256;
constexpr int dirmax = 64; // a path as function 47h gives it, terminator included
constexpr int cwdmax = 80; // "C:\" + such a path, with room
constexpr bool quotenames = false; // names on FAT hold no control bytes

// The full working directory, drive included, as getcwd() gives it.
struct dirmark {
    char path[cwdmax];
};

} // namespace plat

extern "C" {
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
char *strcpy(char *dst, const char *src);
size_t strlen(const char *s);
int strcmp(const char *a, const char *b);
int toupper(int c);
}

#endif
