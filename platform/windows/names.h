// Name resolution for the Windows walk: how a name leads to one entry, what
// the system says about an opened entry, and, under wine, whether an entry
// that opened is a host symbolic link in disguise.
#ifndef TREEAX_WINDOWS_NAMES_H
#define TREEAX_WINDOWS_NAMES_H

#include <stddef.h>
#include <windows.h>
#include <winternl.h>

namespace plat {
namespace win {

constexpr NTSTATUS nt_invalid_parameter = (NTSTATUS)0xC000000DL;
constexpr NTSTATUS nt_access_denied = (NTSTATUS)0xC0000022L;
constexpr NTSTATUS nt_name_not_found = (NTSTATUS)0xC0000034L;
constexpr NTSTATUS nt_path_not_found = (NTSTATUS)0xC000003AL;
constexpr NTSTATUS nt_delete_pending = (NTSTATUS)0xC0000056L;
constexpr NTSTATUS nt_host_link = (NTSTATUS)0x8000002DL; // STATUS_STOPPED_ON_SYMLINK
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK dir_access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr size_t wmax = 32768 + 8;

// An entry by identity: volume serial number and file ID.
struct ident {
    unsigned long long vol;
    unsigned long long id;
};

inline bool sameid(const ident &a, const ident &b)
{
    return a.vol == b.vol && a.id == b.id;
}

// What the system says about an opened entry.
struct facts {
    unsigned attr;
    unsigned tag;
    ident id;
};

// The file ID, from a call that builds no name: wine makes the whole host
// path, at a cost that grows with the depth, for every call that reports a
// name or a volume. vol is the volume the entry was opened on.
bool idof(HANDLE h, unsigned long long vol, ident *id);
// Attributes, tag and ID of an entry opened on the volume vol, from calls
// that build no name.
bool factsin(HANDLE h, unsigned long long vol, facts *f);
// The same for an entry whose volume is not known yet: its serial is read,
// which is done for the few entries outside the tree only.
bool factsof(HANDLE h, facts *f);

bool underwine();
HANDLE openpath(const wchar_t *path, DWORD access, DWORD flags);

// Opens one component relative to a directory handle, never through a
// reparse point: the entry itself is opened, whatever it is. A name the
// enumeration handed out is matched exactly (exact); a name the user typed
// as the system would. No backup intent: the entry's own access rules hold.
NTSTATUS openraw(HANDLE dir, const wchar_t *comp, size_t n, ACCESS_MASK access, ULONG options, bool exact,
                 HANDLE *out);
// The same, refusing a host link as if the system had (nt_host_link), and,
// for a name the user typed (not exact), one that does not stand for this
// one entry (see fitting in names.cpp) as not found. The link check costs
// wine two names, the directory's built once per handle: it serves outside
// the tree, where the walk keeps no system names of its own.
NTSTATUS openat(HANDLE dir, const wchar_t *comp, size_t n, ACCESS_MASK access, ULONG options, bool exact,
                HANDLE *out);

// Where the walk stands, for resolving a name: the working directory's
// handle (null when it cannot be had) and whether it lies inside the tree,
// where every name is one an enumeration handed out.
struct stand {
    HANDLE here;
    bool inside;
};

// Where a name leads: a directory handle and one component in it.
struct place {
    HANDLE dir;
    bool owned;         // dir was opened for this name and is closed with it
    bool attop;         // dir is the walk's working directory
    const wchar_t *comp;
    size_t n;
    bool exact;         // comp is a name an enumeration handed out
};

NTSTATUS openin(const place &p, ACCESS_MASK access, ULONG options, HANDLE *out);
void release(place &p);

// Inside the target every name is one component of the walk's directory.
// Outside, a name of several is the user's: the path to its parent is taken
// as the system takes it, links and all, and its last component as typed,
// the way the walk takes names, so that what is asked about is what goes.
// p->comp points into a buffer of this unit, valid until the next call.
int resolve(const char *name, const stand &at, place *p);
// Looks a name up as it stands, a link as the link. On success the entry is
// open for reading its attributes; *root tells a root of a drive or share.
// An entry that is there but cannot be opened at all (*closed) gives no
// handle, and *f as its directory's listing shows it.
HANDLE lookup(const char *name, const stand &at, facts *f, bool *root, bool *closed);

// The entry's own name that the last open by openat was checked under: for
// a name the user typed, the name of the one entry it stands for.
const wchar_t *lastown(size_t *n);

// Under wine, the system's name for an opened entry (0 elsewhere, or when
// it cannot be had). Wine builds it from the host's resolved path, at a
// cost that grows with the depth, and shows each component of a directory
// on the way with one trailing dot cut (midform gives that length), and
// the last component with every trailing dot and blank cut.
DWORD hostname(HANDLE h, wchar_t *out);
size_t midform(const wchar_t *comp, size_t n);
// Whether the file h, opened as comp in the directory whose system name is
// dirname (dn units, each component in its middle form), is a host link:
// its own system name is not dirname and comp. One name built per file:
// a host link to a file leaves no other trace under wine.
bool hostfile(const wchar_t *dirname, size_t dn, const wchar_t *comp, size_t n, HANDLE h);

// Gives a directory that was opened up its read-only state back where
// its attributes cannot: wine keeps no read-only bit for a directory and
// opens one up by adding write permissions to its mode, which only its
// access list can take away again. h needs READ_CONTROL and WRITE_DAC.
// Elsewhere nothing to do.
bool closeup(HANDLE h);

// The full path of a name, resolved against the process's directory, into
// wfull. 0 when it cannot be had.
extern wchar_t wfull[wmax];
size_t fullpath(const char *name);
// Where the last component of a name starts: after its last separator, or
// after a drive prefix; 0 when it is one component.
size_t lastof(const char *name);

} // namespace win
} // namespace plat

#endif
