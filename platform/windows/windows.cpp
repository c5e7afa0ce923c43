// Windows backend of the platform verbs: the walk through the tree.
//
// The process's real current directory never moves: Windows will not delete
// a directory that is some process's current directory, and a walk that
// moved it would be one path lookup away from landing somewhere else. The
// walk is a stack of directory handles instead. Entering opens one entry
// relative to the top handle (the very directory the enumeration read, no
// link followed, same file ID as delivered); stepping out takes the top
// handle off, so ".." always lands where the entering started, and keeps it
// for the directory's removal. Every open after the first is relative to a
// handle, so no path length limit applies anywhere below the target. How a
// name leads to an entry, and how wine's host links are told, is names.cpp.

#include "platform.h"
#include "backend.h"
#include "names.h"
#include "rules.h"

#include <stdlib.h>
#include <windows.h>
#include <winternl.h>

namespace plat {
namespace win {
volatile LONG halt_reason = halt_none;
}
namespace {

using namespace win;

// mingw's headers offer these only behind a version test that never holds.
constexpr int info_disposition_ex = 21; // FileDispositionInfoEx
struct disposition_ex {
    DWORD Flags;
};

// --- what a find record's opaque part holds ----------------------------------

enum { S_NONE = 0, S_LITERAL = 1, S_ENUM = 2 };

struct findstate {
    unsigned char kind;
    unsigned char mask;
    unsigned pos; // S_ENUM: offset of the next entry in snap
    unsigned len;
    union {
        struct {
            char *snap;
            unsigned long long vol; // of the directory that was read
        } e;
        ident l; // S_LITERAL: the entry that was looked up
    };
};
static_assert(sizeof(findstate) <= PLAT_FF_RESERVED, "find state must fit the record");

findstate getstate(const ffblk *rec)
{
    findstate s;
    memcpy(&s, rec->ff_reserved, sizeof s);
    return s;
}

void putstate(ffblk *rec, const findstate &s)
{
    memcpy(rec->ff_reserved, &s, sizeof s);
}

// --- where the walk stands -----------------------------------------------------

struct level {
    HANDLE h;
    ident id;
    bool up;      // ".." from here lands on the level below
    bool listed;  // its one enumeration has started
    bool mayopen; // chmod asked to open it up: done once it stands in the way
    bool restore; // opened up: attr goes back if the directory stays
    unsigned attr;
    char *snap;   // read as it was entered, for its one enumeration
    unsigned snaplen;
    size_t namelen; // of its system name in walkname (see hostfile); 0 unknown
    char *name;     // inside the tree: the name it was entered by
    bool del;       // h may delete it, so that its removal opens nothing
    bool moved;     // moved up into the target while it is emptied (see moveup)
};

// Under wine every open costs a walk of the whole host path, once per
// component of it (see README.md): a directory that lies this many levels
// below the target, or below the last one moved up, is moved up into the
// target while it is emptied, and back where it was if it stays.
constexpr size_t stretch = 32;
constexpr size_t upname = 24; // "~treeax-" and 16 hex digits of its file ID

// The system names of the levels inside the tree, each its parent's and
// one more component: a level's name is the first namelen units.
wchar_t *walkname = nullptr;
size_t walkcap = 0;

bool room(size_t need)
{
    if (need <= walkcap)
        return true;
    wchar_t *w = static_cast<wchar_t *>(realloc(walkname, need * 2 * sizeof *w));
    if (!w)
        return false;
    walkname = w;
    walkcap = need * 2;
    return true;
}

// A level's name: its parent's (the first pl units) and comp, in the form
// the system shows a directory on the way to an entry in it.
bool nameat(size_t pl, const wchar_t *comp, size_t n, size_t *len)
{
    if (!room(pl + 1 + n + 1))
        return false;
    n = midform(comp, n);
    walkname[pl] = L'\\';
    memcpy(walkname + pl + 1, comp, n * sizeof(wchar_t));
    *len = pl + 1 + n;
    return true;
}

level *levels = nullptr;
size_t depth = 0, cap = 0;
const char *savebuf = nullptr;

// The entry most recently handed out, so that chdir and chmod act on that
// very entry and on no other that has taken its name since.
char pend_name[pathmax];
ident pend_id;
kind pend_kind = K_FILE; // what its enumeration or lookup said it is
bool pend_valid = false;

// The directory chmod opened up last, and the attributes it had.
ident opened_id;
unsigned opened_attr = 0;
bool opened_valid = false;

// The directory the last ".." stepped out of: rmdir removes that very one.
ident left_id;
bool left_valid = false, left_restore = false;
unsigned left_attr = 0;
// Its handle, kept from its entering when that could delete it, and the
// name it was entered by.
HANDLE left_h = INVALID_HANDLE_VALUE;
char *left_name = nullptr;
// Moved up into the target (see moveup): the level it came from, which
// stays on the stack until it is dealt with.
bool left_moved = false;
size_t left_from = 0;

// The volume of the confirmed target, which the walk never leaves.
unsigned long long walkvol = 0;
bool walkvol_set = false;

// Set on the remover's own thread: how far its stack reaches.
char *stack_top = nullptr;
size_t stack_size = 0;
constexpr size_t stack_margin = size_t(1) << 20;
constexpr size_t deepstack = size_t(1) << 30;

wchar_t wfinal[wmax], wcwd[wmax];

void pend(const char *name, const ident &id, kind k)
{
    size_t n = strlen(name);
    pend_valid = n < sizeof pend_name;
    if (!pend_valid)
        return;
    memcpy(pend_name, name, n + 1);
    pend_id = id;
    pend_kind = k;
}

unsigned setattrs(void *h, unsigned attr);

// The rights that putting back what chmod opened up needs.
constexpr ACCESS_MASK reclose = FILE_WRITE_ATTRIBUTES | READ_CONTROL | WRITE_DAC;

// A directory that was opened up and stays: its attributes back, and where
// they cannot say read-only, its access list.
void putback(HANDLE h, unsigned attr)
{
    setattrs(h, attr);
    if (attr & FILE_ATTRIBUTE_READONLY)
        closeup(h);
}

bool push(HANDLE h, const ident &id, bool up, bool mayopen = false, unsigned attr = 0)
{
    if (depth == cap) {
        size_t c = cap ? cap * 2 : 64;
        level *p = static_cast<level *>(realloc(levels, c * sizeof *p));
        if (!p)
            return false;
        levels = p;
        cap = c;
    }
    levels[depth++] = level{h, id, up, false, mayopen, false, attr, nullptr, 0, 0, nullptr, false, false};
    return true;
}

// The name a directory moved up goes by in the target: its file ID, so
// that no two the walk moves up can meet.
size_t upnameof(const ident &id, wchar_t *out)
{
    static const wchar_t hex[] = L"0123456789abcdef";
    static const wchar_t stem[] = L"~treeax-";
    size_t n = sizeof stem / sizeof stem[0] - 1;
    memcpy(out, stem, n * sizeof(wchar_t));
    for (int shift = 60; shift >= 0; shift -= 4)
        out[n++] = hex[(id.id >> shift) & 0xF];
    return n;
}

// Gives h the name comp in dir, never in place of an entry that is there.
bool renameto(HANDLE h, HANDLE dir, const wchar_t *comp, size_t n)
{
    struct {
        BOOLEAN replace;
        HANDLE root;
        ULONG len;
        wchar_t name[256];
    } ri{};
    if (n == 0 || n > 255)
        return false;
    ri.replace = FALSE;
    ri.root = dir;
    ri.len = (ULONG)(n * sizeof(wchar_t));
    memcpy(ri.name, comp, n * sizeof(wchar_t));
    IO_STATUS_BLOCK io;
    return NT_SUCCESS(NtSetInformationFile(h, &io, &ri, sizeof ri, (FILE_INFORMATION_CLASS)10)); // FileRenameInformation
}

// Whether comp in dir is the entry want names.
bool leadsto(HANDLE dir, const wchar_t *comp, size_t n, const ident &want)
{
    HANDLE h;
    if (!NT_SUCCESS(openraw(dir, comp, n, FILE_READ_ATTRIBUTES, 0, true, &h)))
        return false;
    ident id;
    bool same = idof(h, want.vol, &id) && sameid(id, want);
    CloseHandle(h);
    return same;
}

// Puts a directory that was moved up back into dir under the name it was
// entered by, and proves it is there.
bool movedown(HANDLE h, const ident &id, HANDLE dir, const char *name)
{
    static wchar_t comp[256];
    size_t n = name ? widen(name, comp, 256) : nofit;
    return n != nofit && renameto(h, dir, comp, n) && leadsto(dir, comp, n, id);
}

// Closes the top level; with putback, a directory that was opened up and
// is left standing gets its attributes back, through its own handle.
void pop(bool putback)
{
    level &l = levels[--depth];
    if (l.moved && l.h != INVALID_HANDLE_VALUE && depth > 0)
        movedown(l.h, l.id, levels[depth - 1].h, l.name);
    if (putback && l.restore)
        plat::putback(l.h, l.attr);
    if (l.h != INVALID_HANDLE_VALUE)
        CloseHandle(l.h);
    free(l.snap);
    free(l.name);
}

// Opens up the directory the walk stands in, when chmod asked for that and
// something in it was not deleted: only then, so that a read-only directory
// nothing was refused in keeps its mode (Windows lets a read-only directory
// be emptied; wine, as root, too).
bool canopen()
{
    return depth > 0 && levels[depth - 1].mayopen && !levels[depth - 1].restore;
}

bool openup()
{
    level &l = levels[depth - 1];
    if (!canopen() || setattrs(l.h, l.attr & ~(unsigned)FILE_ATTRIBUTE_READONLY) != 0)
        return false;
    l.restore = true;
    return true;
}

// Forgets the directory stepped out of last; with putback, one that was
// opened up gets its attributes back.
void dropleft(bool putback)
{
    if (left_h != INVALID_HANDLE_VALUE) {
        if (left_moved && left_from < depth)
            movedown(left_h, left_id, levels[left_from].h, left_name);
        if (putback && left_restore)
            plat::putback(left_h, left_attr);
        CloseHandle(left_h);
        left_h = INVALID_HANDLE_VALUE;
    }
    free(left_name);
    left_name = nullptr;
    left_valid = left_restore = left_moved = false;
}

// Whether the walk stands inside the target, where every name is one that
// an enumeration handed out.
bool inside()
{
    return depth > 0 && levels[depth - 1].up;
}

// The first level inside the tree: the target.
size_t targetlevel()
{
    for (size_t i = 0; i < depth; i++)
        if (levels[i].up)
            return i;
    return depth;
}

// The working directory as the walk has it; outside a walk, the process's.
HANDLE top()
{
    if (depth == 0) {
        HANDLE h = openpath(L".", dir_access, 0);
        facts f;
        if (h == INVALID_HANDLE_VALUE)
            return nullptr;
        if (!factsof(h, &f) || !push(h, f.id, false)) {
            CloseHandle(h);
            return nullptr;
        }
    }
    return levels[depth - 1].h;
}

bool masked(unsigned char attrib, int mask)
{
    return (attrib & (FA_HIDDEN | FA_SYSTEM | FA_DIREC) & ~mask) != 0;
}

void setname(ffblk *rec, const char *name)
{
    size_t n = strlen(name);
    if (n >= PLAT_FF_NAME)
        n = PLAT_FF_NAME - 1;
    memcpy(rec->ff_name, name, n);
    rec->ff_name[n] = 0;
}

// Whether a final name the system gave for h leads back to h: under wine a
// name made only of dots or blanks comes back as its parent's.
bool truename(HANDLE h, const wchar_t *final)
{
    HANDLE o = openpath(final, FILE_READ_ATTRIBUTES, 0);
    if (o == INVALID_HANDLE_VALUE)
        return false;
    facts a, b;
    bool same = factsof(o, &a) && factsof(h, &b) && sameid(a.id, b.id);
    CloseHandle(o);
    return same;
}

stand at()
{
    HANDLE h = top();
    return stand{h, inside()};
}

// Fills rec with the entry name leads to; 0 when one is there.
int located(const char *name, ffblk *rec, int mask)
{
    facts f;
    bool root, closed;
    HANDLE h = lookup(name, at(), &f, &root, &closed);
    if (h == INVALID_HANDLE_VALUE && !closed)
        return -1;
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    findstate s{};
    s.kind = S_LITERAL;
    s.l = f.id;
    putstate(rec, s);
    rec->ff_attrib = dosattr(f.attr, f.tag);
    rec->ff_ftime = rec->ff_fdate = 0;
    rec->ff_fsize = 0;
    setname(rec, root ? "" : name + lastof(name));
    if (masked(rec->ff_attrib, mask))
        return -1;
    pend(name, f.id, kindof(f.attr, f.tag));
    return 0;
}

// --- enumeration ---------------------------------------------------------------

// One entry of a snapshot: attributes, reparse tag, file ID, then the name
// in WTF-8 and its terminator.
constexpr size_t head = 4 + 4 + 8;

// Reads the whole directory before the first entry is handed out, so that
// deleting delivered entries cannot disturb what is still to come.
char *snapshot(HANDLE dir, unsigned *lenp)
{
    alignas(8) static unsigned char buf[64 * 1024];
    static char name[PLAT_FF_NAME];
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    char *snap = nullptr;
    size_t len = 0;

    for (;;) {
        if (!GetFileInformationByHandleEx(dir, cls, buf, sizeof buf)) {
            DWORD e = GetLastError();
            if (e == ERROR_NO_MORE_FILES || e == ERROR_FILE_NOT_FOUND)
                break;
            free(snap);
            return nullptr;
        }
        cls = FileIdBothDirectoryInfo;
        for (size_t off = 0;;) {
            const FILE_ID_BOTH_DIR_INFO *d = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buf + off);
            size_t nl = narrow(d->FileName, d->FileNameLength / sizeof(wchar_t), name, sizeof name);
            if (nl != nofit && nl != 0) {
                char *p = static_cast<char *>(realloc(snap, len + head + nl + 1));
                if (!p) {
                    free(snap);
                    return nullptr;
                }
                snap = p;
                unsigned attr = d->FileAttributes;
                // For a reparse point, the EA size field holds its tag.
                unsigned tag = (attr & FILE_ATTRIBUTE_REPARSE_POINT) ? d->EaSize : 0;
                unsigned long long id = (unsigned long long)d->FileId.QuadPart;
                memcpy(snap + len, &attr, 4);
                memcpy(snap + len + 4, &tag, 4);
                memcpy(snap + len + 8, &id, 8);
                memcpy(snap + len + head, name, nl + 1);
                len += head + nl + 1;
            }
            if (d->NextEntryOffset == 0)
                break;
            off += d->NextEntryOffset;
        }
    }
    if (len == 0 || len > 0xFFFFFFFFu) {
        free(snap);
        return nullptr;
    }
    *lenp = (unsigned)len;
    return snap;
}

int deliver(ffblk *rec)
{
    findstate s = getstate(rec);

    while (!stopping() && s.pos < s.len) {
        const char *e = s.e.snap + s.pos;
        unsigned attr, tag;
        unsigned long long id;
        memcpy(&attr, e, 4);
        memcpy(&tag, e + 4, 4);
        memcpy(&id, e + 8, 8);
        const char *name = e + head;
        s.pos += (unsigned)(head + strlen(name) + 1);

        bool dots = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
        unsigned char a = dots ? (unsigned char)FA_DIREC : dosattr(attr, tag);
        if (masked(a, s.mask))
            continue;
        rec->ff_attrib = a;
        rec->ff_ftime = rec->ff_fdate = 0;
        rec->ff_fsize = 0;
        setname(rec, name);
        if (!dots)
            pend(name, ident{s.e.vol, id}, kindof(attr, tag));
        putstate(rec, s);
        return 0;
    }
    free(s.e.snap);
    s.kind = S_NONE;
    putstate(rec, s);
    return -1;
}

// --- deleting ------------------------------------------------------------------

unsigned lasterror(BOOL ok)
{
    return ok ? 0 : (unsigned)GetLastError();
}

unsigned mark_ex(void *h, unsigned flags)
{
    disposition_ex d{flags};
    return lasterror(SetFileInformationByHandle(h, (FILE_INFO_BY_HANDLE_CLASS)info_disposition_ex, &d, sizeof d));
}

unsigned mark(void *h)
{
    FILE_DISPOSITION_INFO d{TRUE};
    return lasterror(SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d));
}

unsigned getattrs(void *h, unsigned *attr)
{
    FILE_BASIC_INFO b;
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &b, sizeof b))
        return (unsigned)GetLastError();
    *attr = b.FileAttributes;
    return 0;
}

unsigned setattrs(void *h, unsigned attr)
{
    FILE_BASIC_INFO b{}; // times of 0 stay as they are
    b.FileAttributes = attr != 0 ? attr : FILE_ATTRIBUTE_NORMAL;
    return lasterror(SetFileInformationByHandle(h, FileBasicInfo, &b, sizeof b));
}

unsigned links(void *h, unsigned *count)
{
    FILE_STANDARD_INFO si;
    if (!GetFileInformationByHandleEx(h, FileStandardInfo, &si, sizeof si))
        return (unsigned)GetLastError();
    *count = si.NumberOfLinks;
    return 0;
}

void pause(void *, unsigned ms)
{
    Sleep(ms);
}

struct again {
    const place *p;
    ident was;
};

// The removed directory is gone when its name leads nowhere, or to another
// entry: a sibling that differs only in case, which a name typed by the
// user also finds, is not the one that was removed.
look lookagain(void *c)
{
    const again *a = static_cast<again *>(c);
    HANDLE h;
    NTSTATUS st = openraw(a->p->dir, a->p->comp, a->p->n, FILE_READ_ATTRIBUTES, 0, a->p->exact, &h);
    if (NT_SUCCESS(st)) {
        ident id;
        bool other = idof(h, a->was.vol, &id) && !sameid(id, a->was);
        CloseHandle(h);
        return other ? L_GONE : L_THERE;
    }
    if (st == nt_name_not_found || st == nt_path_not_found)
        return L_GONE;
    return st == nt_delete_pending ? L_PENDING : L_THERE;
}

// Opens the entry at p for its deletion, and keeps it only when it is the
// entry want names: the deletion goes through this very handle, never by a
// second lookup of the name.
// A directory inside the tree goes by its identity alone: the one that was
// stepped out of, emptied, wherever a name now leads to it.
HANDLE opendeletion(const place &p, ULONG options, const ident &want, facts *f)
{
    HANDLE h;
    bool directory = options & FILE_DIRECTORY_FILE;
    size_t dn = p.exact && p.attop && depth > 0 ? levels[depth - 1].namelen : 0;
    // A file inside the tree by identity and, under wine, its system name
    // against its directory's.
    bool byid = p.exact && (directory || dn > 0);
    auto open = [&](ACCESS_MASK access) {
        return byid ? openraw(p.dir, p.comp, p.n, access, options, true, &h) : openin(p, access, options, &h);
    };
    ACCESS_MASK access = DELETE | FILE_READ_ATTRIBUTES | (directory ? reclose : FILE_WRITE_ATTRIBUTES);
    NTSTATUS st = open(access);
    if (st == nt_access_denied)
        st = open(DELETE | FILE_READ_ATTRIBUTES);
    if (!NT_SUCCESS(st))
        return INVALID_HANDLE_VALUE;
    if (factsin(h, want.vol, f) && sameid(f->id, want) &&
        (!byid || directory || !hostfile(walkname, dn, p.comp, p.n, h)))
        return h;
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
}

// Marked is not gone: without POSIX semantics the name goes only as the
// last handle closes, and a system may fail to remove it then without a
// word (wine does, past the host's path limit or in a closed directory). A
// directory's result is what the tool reports for the whole tree, so it is
// the truth.
bool settled(const place &p, const ident &was)
{
    again a{&p, was};
    settling s{&a, lookagain, pause};
    return gone(s);
}

// Whether the name at p still leads to an entry, delete pending or not.
bool there(const place &p)
{
    HANDLE h;
    NTSTATUS st = openraw(p.dir, p.comp, p.n, FILE_READ_ATTRIBUTES, 0, p.exact, &h);
    if (NT_SUCCESS(st))
        CloseHandle(h);
    return NT_SUCCESS(st);
}

unsigned disposeof(HANDLE h, bool directory)
{
    deletion d{h, mark_ex, mark, getattrs, setattrs, links, pause};
    return dispose(d, directory);
}

// A directory moved up into the target (see moveup) is removed where it
// now is, through its own handle h, and counts as gone only when neither
// its name there nor the one it was entered by (in p) leads to it. One that
// stays goes back under that name, and gets back what was opened up.
int rmdirmoved(HANDLE h, const ident &want, bool restore, unsigned was, const place &p, const char *name)
{
    wchar_t up[upname + 1];
    place there{levels[targetlevel()].h, false, false, up, upnameof(want, up), true};
    facts f;
    unsigned e = 1;
    if (factsin(h, want.vol, &f) && kindof(f.attr, f.tag) == K_DIR && !stopping())
        e = disposeof(h, true);
    if (e == 0) {
        CloseHandle(h);
        if (settled(there, want) && settled(p, want))
            return 0;
        if ((h = opendeletion(there, FILE_DIRECTORY_FILE, want, &f)) == INVALID_HANDLE_VALUE)
            return -1;
    }
    movedown(h, want, p.dir, name);
    if (restore)
        putback(h, was);
    CloseHandle(h);
    return -1;
}

} // namespace

// --- deleting: the verbs -------------------------------------------------------

// Only the entry handed out last, and a link to a directory as the link.
int unlink(const char *name)
{
    place p;
    facts f;
    if (stopping() || !pend_valid || strcmp(name, pend_name) != 0 || resolve(name, at(), &p) != 0)
        return -1;
    unsigned e = 1;
    for (int attempt = 0; attempt < 2; attempt++) {
        HANDLE h = opendeletion(p, 0, pend_id, &f);
        if (h == INVALID_HANDLE_VALUE)
            break;
        kind k = kindof(f.attr, f.tag);
        if ((k == K_FILE || k == K_LINK) && !stopping())
            e = disposeof(h, false);
        CloseHandle(h);
        // Wine deletes at the last close, and says nothing when a closed
        // directory refuses: the name still there is the sign.
        // A failed lookup costs wine a scan of the directory: only where it
        // can lead somewhere.
        if (e != 0 || !p.exact || !canopen() || !there(p) || !openup())
            break;
    }
    release(p);
    return e == 0 ? 0 : -1;
}

// Only the directory the last ".." stepped out of. One that was opened up
// and stays, for whatever reason, gets its attributes back.
int rmdir(const char *name)
{
    place p;
    facts f;
    // Any other is refused, and the one stepped out of is forgotten as it
    // would be anyway: what was done to it on the way is undone.
    if (!left_valid || (left_name && strcmp(name, left_name) != 0) || resolve(name, at(), &p) != 0) {
        dropleft(true);
        return -1;
    }
    bool restore = left_restore, moved = left_moved;
    ident want = left_id;
    unsigned was = left_attr;
    HANDLE h = left_h;
    left_h = INVALID_HANDLE_VALUE;
    dropleft(false);
    if (moved) {
        int rc = rmdirmoved(h, want, restore, was, p, name);
        release(p);
        return rc;
    }
    unsigned e = 1;
    if (h == INVALID_HANDLE_VALUE)
        h = opendeletion(p, FILE_DIRECTORY_FILE, want, &f);
    else if (!factsin(h, want.vol, &f))
        f.attr = 0; // no directory: nothing is deleted
    if (h != INVALID_HANDLE_VALUE) {
        if (kindof(f.attr, f.tag) == K_DIR && !stopping())
            e = disposeof(h, true);
        if (e != 0 && restore)
            putback(h, was);
        CloseHandle(h);
    }
    if (e == 0 && !settled(p, want)) {
        e = 1;
        // A closed directory around it may have refused: opened up, once.
        if (p.exact && openup() && (h = opendeletion(p, FILE_DIRECTORY_FILE, want, &f)) != INVALID_HANDLE_VALUE) {
            e = kindof(f.attr, f.tag) == K_DIR && !stopping() ? disposeof(h, true) : 1;
            CloseHandle(h);
            if (e == 0 && !settled(p, want))
                e = 1;
        }
        // It stays after all: what was opened up is closed again.
        if (e != 0 && restore && (h = opendeletion(p, FILE_DIRECTORY_FILE, want, &f)) != INVALID_HANDLE_VALUE) {
            putback(h, was);
            CloseHandle(h);
        }
    }
    release(p);
    return e == 0 ? 0 : -1;
}

namespace {

// --- a stack for the recursion -------------------------------------------------

struct deepcall {
    int (*fn)(const char *);
    const char *arg;
    int result;
    size_t size;
};

DWORD WINAPI deeprun(void *p)
{
    deepcall *c = static_cast<deepcall *>(p);
    char here;
    stack_top = &here;
    stack_size = c->size;
    c->result = c->fn(c->arg);
    stack_top = nullptr;
    return 0;
}

bool stack_left()
{
    char here;
    return !stack_top || (size_t)(stack_top - &here) + stack_margin < stack_size;
}

// --- moving through the tree ---------------------------------------------------

// The system names of the levels inside the target again, once a level
// moved up has left the stack and its name stood in the place of theirs:
// each its parent's, or for one moved up the target's, and one component.
void renamelevels()
{
    static wchar_t comp[256];
    size_t t = targetlevel();
    for (size_t i = t + 1; i < depth; i++) {
        level &l = levels[i];
        size_t n = l.moved ? upnameof(l.id, comp) : l.name ? widen(l.name, comp, 256) : nofit;
        size_t pl = l.moved ? levels[t].namelen : levels[i - 1].namelen;
        if (n == nofit || pl == 0 || !nameat(pl, comp, n, &l.namelen))
            l.namelen = 0;
    }
}

// Under wine, the directory just entered is moved up into the target when
// it lies a stretch below it, or below the last one moved up, so that no
// host path the walk makes wine resolve grows longer than that. Only one
// the walk may delete, and only where its new name proves to lead to it;
// where it does not, the walk cannot tell where the directory is, and
// stops.
void moveup()
{
    size_t i = depth - 1, t = targetlevel();
    level &l = levels[i];
    if (!underwine() || !l.del || stopping() || t >= i)
        return;
    size_t j = i - 1;
    while (j > t && !levels[j].moved)
        j--;
    if (i - j < stretch)
        return;
    wchar_t name[upname + 1];
    size_t n = upnameof(l.id, name);
    if (!renameto(l.h, levels[t].h, name, n))
        return; // stays where it is, at the cost of its depth
    l.moved = true;
    if (!leadsto(levels[t].h, name, n, l.id)) {
        poison();
        return;
    }
    if (levels[t].namelen == 0 || !nameat(levels[t].namelen, name, n, &l.namelen))
        l.namelen = 0;
}

// Back to the base, which is the process's own directory, unless that has
// been marked for deletion meanwhile. Whatever was opened up on the way and
// stays gets its attributes back.
int restore()
{
    dropleft(true);
    while (depth > 1)
        pop(true);
    FILE_STANDARD_INFO si;
    if (!GetFileInformationByHandleEx(levels[0].h, FileStandardInfo, &si, sizeof si) || si.DeletePending)
        return -1;
    return 0;
}

// Only the undoing of an entering; anything else means the tool does not
// stand where it believes, which ends the removal.
int stepout()
{
    if (depth < 2 || !levels[depth - 1].up) {
        poison();
        return -1;
    }
    dropleft(true);
    level &l = levels[depth - 1];
    left_id = l.id;
    left_restore = l.restore;
    left_attr = l.attr;
    left_valid = true;
    left_name = l.name;
    l.name = nullptr;
    if (l.del) {
        left_h = l.h;
        l.h = INVALID_HANDLE_VALUE;
    }
    left_moved = l.moved && left_h != INVALID_HANDLE_VALUE;
    left_from = depth - 2;
    bool moved = l.moved;
    pop(false);
    if (moved)
        renamelevels();
    return 0;
}

// Whether the directory read into snap is where the walk believes: its "."
// is itself and its ".." the directory it was entered from. Under wine a
// host link to a directory opens as the directory it leads to, and only its
// ".." tells where that lies; on Windows nothing was followed.
bool placed(const char *snap, unsigned len, const ident &self, const ident &parent)
{
    if (!underwine())
        return true;
    bool dot = false, dotdot = false;
    for (unsigned pos = 0; pos < len;) {
        const char *e = snap + pos;
        unsigned long long id;
        memcpy(&id, e + 8, 8);
        const char *name = e + head;
        if (strcmp(name, ".") == 0)
            dot = id == self.id;
        else if (strcmp(name, "..") == 0)
            dotdot = id == parent.id;
        pos += (unsigned)(head + strlen(name) + 1);
    }
    return dot && dotdot;
}

// Enters a directory inside the tree by its identity alone, which costs
// nothing that grows with the depth: the entry its enumeration called a
// plain directory, the same file ID, and read at once to prove where it
// lies (see placed). Its enumeration is then served from what was read.
int enterin(const place &p)
{
    // Wine shows a host link to a directory as a reparse point.
    if (pend_kind != K_DIR)
        return -1;
    // Held with the right to remove it and, when chmod opened it up, to
    // close it again; with less where the system will not give that.
    bool restore = opened_valid && sameid(opened_id, pend_id), del = true;
    HANDLE h;
    NTSTATUS st;
    for (;;) {
        ACCESS_MASK access = dir_access | (restore ? reclose : 0) | (del ? DELETE : 0);
        st = openraw(p.dir, p.comp, p.n, access, FILE_DIRECTORY_FILE, true, &h);
        if (NT_SUCCESS(st) || (!del && !restore))
            break;
        if (del)
            del = false;
        else
            restore = false;
    }
    if (!NT_SUCCESS(st))
        return -1;
    const ident up = levels[depth - 1].id;
    facts f;
    unsigned len = 0;
    char *snap = nullptr;
    bool ok = factsin(h, up.vol, &f) && kindof(f.attr, f.tag) == K_DIR && sameid(f.id, pend_id) &&
              (snap = snapshot(h, &len)) != nullptr && placed(snap, len, f.id, up) &&
              push(h, f.id, true, restore, opened_attr);
    if (!ok) {
        free(snap);
        CloseHandle(h);
        return -1;
    }
    level &l = levels[depth - 1];
    l.snap = snap;
    l.snaplen = len;
    l.del = del;
    l.name = strdup(pend_name); // none: rmdir then takes any name, as before
    size_t pl = levels[depth - 2].namelen;
    if (pl == 0 || !nameat(pl, p.comp, p.n, &l.namelen))
        l.namelen = 0;
    if (l.name)
        moveup();
    return 0;
}

// The target's system name, the base of the names inside: its parent's as
// the system shows it on the way to the target, and its own name.
void nametarget(HANDLE h)
{
    level &l = levels[depth - 1];
    l.namelen = 0;
    size_t on;
    const wchar_t *own = lastown(&on);
    DWORD b = hostname(h, wcwd);
    while (b > 0 && wcwd[b - 1] != L'\\')
        b--;
    if (b < 2 || on == 0 || !room(b))
        return;
    memcpy(walkname, wcwd, (b - 1) * sizeof(wchar_t));
    if (!nameat(b - 1, own, on, &l.namelen))
        l.namelen = 0;
}

// Enters the directory handed out last under name, which must still be that
// very directory, and no link.
int enter(const char *name)
{
    place p;
    if (!stack_left() || !top() || resolve(name, at(), &p) != 0)
        return -1;
    if (p.exact)
        return enterin(p);
    HANDLE h;
    facts f, pf;
    // A directory chmod opened up is held with the right to close it again.
    bool restore = opened_valid && sameid(opened_id, pend_id);
    NTSTATUS st = openin(p, dir_access | (restore ? reclose : 0), FILE_DIRECTORY_FILE, &h);
    if (st == nt_access_denied && restore) {
        restore = false;
        st = openin(p, dir_access, FILE_DIRECTORY_FILE, &h);
    }
    if (!NT_SUCCESS(st)) {
        release(p);
        return -1;
    }
    bool ok = (inside() ? factsin(h, levels[depth - 1].id.vol, &f) : factsof(h, &f)) &&
              kindof(f.attr, f.tag) == K_DIR && sameid(f.id, pend_id) && (!walkvol_set || f.id.vol == walkvol);
    if (ok && p.attop) {
        ok = push(h, f.id, true, restore, opened_attr);
    } else if (ok) {
        // Entered by a path: its parent goes on the stack first, so that
        // ".." lands there, but no ".." leads on from that parent.
        ok = factsof(p.dir, &pf) && push(p.dir, pf.id, false);
        if (ok) {
            p.owned = false;
            ok = push(h, f.id, true, restore, opened_attr);
            if (!ok)
                pop(false);
        }
    }
    if (!ok)
        CloseHandle(h);
    else
        nametarget(h);
    release(p);
    return ok ? 0 : -1;
}

} // namespace

// --- the verbs -------------------------------------------------------------------

int findfirst(const char *name, ffblk *rec, int mask)
{
    findstate none{};
    putstate(rec, none); // findclose must be safe whatever happens below
    if (stopping())
        return -1;
    // Inside the tree a name counts only as its directory's one enumeration
    // handed it out.
    if (strcmp(name, "*.*") != 0)
        return inside() ? -1 : located(name, rec, mask);
    HANDLE dir = top();
    if (!dir || (inside() && levels[depth - 1].listed))
        return -1;
    levels[depth - 1].listed = true;
    findstate s{};
    s.kind = S_ENUM;
    s.mask = (unsigned char)mask;
    level &l = levels[depth - 1];
    s.e.vol = l.id.vol;
    if (l.snap) {
        s.e.snap = l.snap;
        s.len = l.snaplen;
        l.snap = nullptr;
    } else {
        s.e.snap = snapshot(dir, &s.len);
    }
    if (!s.e.snap)
        return -1;
    putstate(rec, s);
    return deliver(rec);
}

int findnext(ffblk *rec)
{
    findstate s = getstate(rec);
    return s.kind == S_ENUM ? deliver(rec) : -1;
}

void findclose(ffblk *rec)
{
    findstate s = getstate(rec);
    if (s.kind == S_ENUM) {
        free(s.e.snap);
        s.kind = S_NONE;
        putstate(rec, s);
    }
}

int chdir(const char *name)
{
    if (name == savebuf && depth > 0)
        return restore();
    if (stopping())
        return -1;
    if (strcmp(name, "..") == 0)
        return stepout();
    bool expected = pend_valid && strcmp(name, pend_name) == 0;
    pend_valid = false;
    return expected ? enter(name) : -1;
}

// Only directories: a file's read-only bit is dealt with by its deletion.
// A read-only directory is noted, and opened up through the walk's own
// handle of it only once something in it is refused (openup); what it had
// is kept, so that a directory that stays gets it back.
int chmod(const char *name, int mode)
{
    place p;
    HANDLE h;

    if (stopping() || !(mode & 0x80) || !pend_valid || strcmp(name, pend_name) != 0 ||
        resolve(name, at(), &p) != 0)
        return -1;
    // Inside the tree by identity, as entering goes.
    ACCESS_MASK access = FILE_READ_ATTRIBUTES;
    NTSTATUS st = p.exact ? openraw(p.dir, p.comp, p.n, access, FILE_DIRECTORY_FILE, true, &h)
                          : openin(p, access, FILE_DIRECTORY_FILE, &h);
    release(p);
    if (!NT_SUCCESS(st))
        return -1;
    facts f;
    unsigned attr = 0;
    int rc = -1;
    if ((p.exact ? factsin(h, pend_id.vol, &f) : factsof(h, &f)) && sameid(f.id, pend_id) && kindof(f.attr, f.tag) == K_DIR && getattrs(h, &attr) == 0) {
        // Opened up only once something in it stands in the way (openup).
        rc = 0;
        if (attr & FILE_ATTRIBUTE_READONLY) {
            opened_id = f.id;
            opened_attr = attr;
            opened_valid = true;
        }
    }
    CloseHandle(h);
    return rc;
}

char *getcwd(char *buf, int size)
{
    dropleft(true);
    while (depth > 0)
        pop(true);
    unpoison();
    walkvol_set = false;
    opened_valid = false;
    savebuf = buf;
    top(); // the base: the process's directory, which stays where it is
    if (size <= 0)
        return buf;
    DWORD n = GetCurrentDirectoryW(wmax, wcwd);
    if (n == 0 || n >= wmax || narrow(wcwd, n, buf, (size_t)size) == nofit)
        buf[0] = 0; // too long: the handle still restores it
    return buf;
}

int deep(int (*fn)(const char *), const char *arg)
{
    // Address space only: pages are committed as the recursion touches them.
    // One size, which the depth check counts on; none smaller is tried.
    deepcall call{fn, arg, -1, deepstack};
    HANDLE th = CreateThread(nullptr, deepstack, deeprun, &call, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!th)
        return -1;
    WaitForSingleObject(th, INFINITE);
    CloseHandle(th);
    return call.result;
}

int guard(const char *name, ffblk *rec)
{
    facts f;
    bool root;
    // Wine hands every byte that is not UTF-8 over as U+FFFD: such a name
    // is not the one that was typed, and may fit several entries.
    if (strstr(name, "\xEF\xBF\xBD") != nullptr)
        return G_GONE;
    // Looked up afresh, as the entry it names.
    if (located(name, rec, 0xFF) != 0)
        return G_GONE;
    bool closed;
    HANDLE h = lookup(name, at(), &f, &root, &closed);
    // One that cannot be opened is asked about, as what its directory's
    // listing shows: the removal then reports that it cannot enter it.
    if (h == INVALID_HANDLE_VALUE)
        return !closed ? G_GONE : (f.attr & FILE_ATTRIBUTE_REPARSE_POINT) ? G_LINK : G_OK;
    int why = G_OK;
    if (root)
        why = G_ROOT;
    else if (f.attr & FILE_ATTRIBUTE_REPARSE_POINT)
        why = G_LINK;
    if (why == G_OK) {
        // The names the system itself has for the target and for where the
        // process stands: no spelling of either hides a root or an ancestor.
        DWORD n = GetFinalPathNameByHandleW(h, wfinal, wmax, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        bool final = n > 0 && n < wmax;
        if (final && isroot(wfinal)) {
            why = G_ROOT;
        } else {
            HANDLE here = openpath(L".", FILE_READ_ATTRIBUTES, 0);
            DWORD m = here != INVALID_HANDLE_VALUE ? GetFinalPathNameByHandleW(here, wcwd, wmax, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) : 0;
            if (here != INVALID_HANDLE_VALUE)
                CloseHandle(here);
            if (final && m > 0 && m < wmax) {
                if (within(wcwd, wfinal) && truename(h, wfinal))
                    why = G_HERE;
            } else {
                // Without the system's names, the texts: the full path of
                // the target against the process's directory.
                DWORD c = GetCurrentDirectoryW(wmax, wcwd);
                if (fullpath(name) != 0 && c > 0 && c < wmax && within(wcwd, wfull))
                    why = G_HERE;
            }
        }
    }
    CloseHandle(h);
    return why;
}

int mark(dirmark *m)
{
    facts f;
    HANDLE h = top();
    if (!h || !factsof(h, &f))
        return -1;
    m->vol = f.id.vol;
    m->id = f.id.id;
    return 0;
}

int same(const char *name, const ffblk *rec, const dirmark *m)
{
    findstate s = getstate(rec);
    place p;
    HANDLE h;
    facts f;

    if (s.kind != S_LITERAL || resolve(name, at(), &p) != 0)
        return -1;
    NTSTATUS st = openin(p, FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE, &h);
    release(p);
    if (!NT_SUCCESS(st))
        return -1;
    bool ok = factsof(h, &f) && kindof(f.attr, f.tag) == K_DIR && sameid(f.id, s.l) && f.id.vol == m->vol &&
              f.id.id == m->id;
    CloseHandle(h);
    if (!ok)
        return -1;
    pend(name, f.id, K_DIR);
    walkvol = f.id.vol;
    walkvol_set = true;
    return 0;
}

} // namespace plat
