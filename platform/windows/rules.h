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
// a link carries no directory bit, so the tool deletes it as a file. A
// file's read-only bit is the deletion's business (see dispose), never the
// tool's: a file is not opened up before it is known to need it.
unsigned char dosattr(unsigned attr, unsigned tag);
bool isdots(const wchar_t *name, size_t n);

// One component of the working directory, as the walk's names are: not
// empty, no separator, no drive or stream colon.
bool single(const char *name);
// The same for n UTF-16 units about to be opened relative to a directory
// handle: at most 255 units, no separator of either kind, no colon, not "."
// or "..", no NUL. Anything else would be taken as a path or a stream.
bool onepart(const wchar_t *name, size_t n);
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
    unsigned (*links)(void *ctx, unsigned *count); // names the file has
    void (*pause)(void *ctx, unsigned ms);
};
constexpr unsigned DISP_DELETE = 0x1, DISP_POSIX = 0x2, DISP_IGNORE_READONLY = 0x10;
// The waits for a directory whose children are still pending, and for a
// directory's own pending name: doubling from 1 ms, about one second in all.
constexpr int waits = 10;
constexpr unsigned waitms(int attempt) { return 1u << attempt; }
// 0 when the entry is marked for deletion, else the last error. A read-only
// bit is cleared only where it stands in the way of the classic delete, and
// is put back when the delete still fails, or when the file keeps other
// names that would otherwise lose it.
unsigned dispose(const deletion &d, bool directory);

// Whether a removed directory's name is gone, from fresh looks at it: only
// "not found" is gone; a name whose delete is pending is looked at again
// within the waits above, and anything else is not gone.
enum look { L_GONE, L_PENDING, L_THERE };
struct settling {
    void *ctx;
    look (*look)(void *ctx);
    void (*pause)(void *ctx, unsigned ms);
};
bool gone(const settling &s);

// What a console control event does, by what the run is doing when it comes.
enum phase {
    PH_BEFORE, // nothing asked yet: the system's own handling, nothing is touched
    PH_ASK,    // waiting for the key
    PH_AFTER   // answered: from now on the run ends through the tool
};
enum ctrlevent { CTRLEV_C = 0, CTRLEV_BREAK = 1, CTRLEV_CLOSE = 2, CTRLEV_LOGOFF = 5, CTRLEV_SHUTDOWN = 6 };
enum action {
    ACT_DEFAULT, // not ours: the next handler, in the end the system's
    ACT_KEY,     // the key Ctrl-C, an answer no like any other key
    ACT_NO,      // the answer no, with no console to put a key into: status 255
    ACT_STOP,    // the walk stops between two entries; the tool restores and reports
    ACT_STOP_HOLD // the same, and the handler holds the process until the run ends
};
action onevent(phase ph, unsigned event, bool consolekey);

// The keys after the answer, on a console: the rest of what was typed at
// the prompt ("es" and Enter after a "y") is read and dropped, so that it
// does not reach the shell. A key is dropped when it comes within the window
// after the answer; the dropping ends after Enter, at a key later than the
// window, and after at most droplimit keys.
constexpr unsigned dropwindow = 400; // ms
constexpr int droplimit = 16;
struct keyseen {
    unsigned ms;   // since the answer
    unsigned ch;   // the character it carries; 13 for Enter
};
// How many of the n keys seen are dropped.
int dropped(const keyseen *keys, int n);

} // namespace win
} // namespace plat

#endif
