// The decisions of the Windows backend that need nothing but their inputs:
// name conversion, what a path names, what an enumerated entry is to the
// remover, and the steps of a deletion. They are kept apart from the system
// calls so that each can be tried on recorded inputs, including those that
// no test machine can produce (junctions, POSIX-semantics deletes).
#ifndef TREEAX_WINDOWS_RULES_H
#define TREEAX_WINDOWS_RULES_H

#include <stddef.h>

namespace plat {
namespace win {

constexpr size_t nofit = (size_t)-1;

// UTF-16 to UTF-8, with lone surrogates kept as three bytes each (WTF-8), so
// that every name Windows hands out comes back unchanged. n units in, at most
// cap bytes out including the terminator; the byte count without it, or nofit.
size_t narrow(const wchar_t *s, size_t n, char *out, size_t cap);
// The way back: the unit count without the terminator, or nofit when it does
// not fit in cap units with it or the bytes are not WTF-8.
size_t widen(const char *s, wchar_t *out, size_t cap);

// Attribute bits and reparse tags as Windows reports them.
constexpr unsigned A_RDONLY = 0x01, A_DIRECTORY = 0x10, A_REPARSE = 0x400;
constexpr unsigned TAG_SURROGATE = 0x20000000; // the tag names another file: a link
constexpr unsigned TAG_MOUNT_POINT = 0xA0000003, TAG_SYMLINK = 0xA000000C;

// What an entry is to the remover.
enum kind {
    K_FILE,  // deleted where it stands: files, and file links as the link
    K_LINK,  // a junction or a directory link: removed as the link, never entered
    K_DIR,   // a plain directory, to be entered and emptied
    K_OPAQUE // a directory that is a reparse point of another kind: not entered
};
kind kindof(unsigned attr, unsigned tag);
// The attribute byte handed to the tool for an entry, the DOS bits only:
// a link carries no directory bit, so the tool deletes it as a file.
unsigned char dosattr(unsigned attr, unsigned tag);
bool isdots(const wchar_t *name, size_t n);

// One component of the working directory, as the walk's names are: not
// empty, no separator, no drive or stream colon.
bool single(const char *name);
// The \\?\ form of a full path (as GetFullPathNameW gives it), which no
// length limit and no reparsing of the text applies to. nofit or the length.
size_t longform(const wchar_t *full, wchar_t *out, size_t cap);
// Whether a full or final path names the root of a drive, a volume or a
// share, in any of the spellings Windows hands back.
bool isroot(const wchar_t *path);
// Where the last component of a full path starts; 0 when it has none.
size_t lastpart(const wchar_t *path);
// Whether the directory at path lies at or below the one at top; both are
// final paths (as GetFinalPathNameByHandleW gives them).
bool within(const wchar_t *path, const wchar_t *top);

// The steps of removing an opened entry, on results a caller supplies, so
// that the order of the attempts is the same for the system and for a test.
// Each step returns a Win32 error code, 0 for success.
struct deletion {
    void *ctx;
    unsigned (*mark_ex)(void *ctx, unsigned flags); // FileDispositionInfoEx
    unsigned (*mark)(void *ctx);                    // FileDispositionInfo
    unsigned (*attrs)(void *ctx, unsigned *attr);
    unsigned (*setattrs)(void *ctx, unsigned attr);
    void (*pause)(void *ctx, int attempt);
};
constexpr unsigned DISP_DELETE = 0x1, DISP_POSIX = 0x2, DISP_IGNORE_READONLY = 0x10;
constexpr int dir_retries = 5;
// 0 when the entry is marked for deletion, else the last error.
unsigned dispose(const deletion &d, bool directory);

} // namespace win
} // namespace plat

#endif
