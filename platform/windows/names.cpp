// Name resolution for the Windows walk; see names.h.

#include "names.h"
#include "platdefs.h"
#include "rules.h"

#include <aclapi.h>
#include <string.h>

// ntdll has it; mingw's headers do not declare it.
extern "C" NTSTATUS NTAPI NtSetSecurityObject(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);

namespace plat {
namespace win {

namespace {

constexpr FILE_INFORMATION_CLASS info_internal = (FILE_INFORMATION_CLASS)6; // FileInternalInformation

wchar_t wname[wmax], wlong[wmax + 8], wpar[wmax], went[wmax];

// The system's name for an opened file, as wine makes it from the host's
// resolved name (at any length, unlike GetFinalPathNameByHandleW there).
// Its length in units, 0 when it cannot be had.
DWORD objname(HANDLE h, wchar_t *out)
{
    alignas(8) static unsigned char buf[sizeof(UNICODE_STRING) + wmax * sizeof(wchar_t)];
    ULONG got = 0;
    if (!NT_SUCCESS(NtQueryObject(h, ObjectNameInformation, buf, sizeof buf, &got)))
        return 0;
    const UNICODE_STRING *u = reinterpret_cast<const UNICODE_STRING *>(buf);
    DWORD n = u->Length / sizeof(wchar_t);
    if (n == 0 || n >= wmax)
        return 0;
    memcpy(out, u->Buffer, n * sizeof(wchar_t));
    out[n] = 0;
    return n;
}

// Wine's name for a host file ends in no dot or blank: a name the way wine
// shows it as the last part of a path.
DWORD bare(const wchar_t *p, DWORD n)
{
    while (n > 0 && (p[n - 1] == L'.' || p[n - 1] == L' '))
        n--;
    return n;
}

// Under wine a host symbolic link is no reparse point: it opens as what it
// leads to, and wine would delete that. Its one trace is the name the host
// resolves an opened file to, which for an entry opened as comp in dir is
// dir's own name and comp, and for a link is where the link leads. What
// cannot be told is taken as a link.
bool hostlink(HANDLE dir, const wchar_t *comp, size_t n, HANDLE h)
{
    if (!underwine())
        return false;
    // The directory's own name is built once for all the entries in it:
    // the cache holds while the same handle shows the same file ID.
    static HANDLE named = nullptr;
    static unsigned long long named_id = 0;
    static DWORD a = 0;
    ident did;
    if (!idof(dir, 0, &did))
        return true;
    if (dir != named || did.id != named_id || a == 0) {
        a = objname(dir, wpar);
        named = dir;
        named_id = did.id;
    }
    DWORD b = objname(h, went);
    if (a == 0 || b == 0)
        return true;
    DWORD cut = b;
    while (cut > 0 && went[cut - 1] != L'\\')
        cut--;
    // The directory part of the entry's name against the directory's own.
    DWORD head = cut > 0 && !(cut == a && wpar[a - 1] == L'\\') ? cut - 1 : cut;
    // A name of nothing but dots or blanks is shown as none at all.
    DWORD ha = bare(wpar, a), hb = bare(went, head), m = bare(comp, (DWORD)n);
    return cut == 0 || ha != hb || b - cut != m ||
           CompareStringOrdinal(went, (int)hb, wpar, (int)ha, TRUE) != CSTR_EQUAL ||
           CompareStringOrdinal(went + cut, (int)m, comp, (int)m, TRUE) != CSTR_EQUAL;
}


// Which entry of dir a name typed by the user stands for. The system takes
// such a name whatever its case, by its short 8.3 name too, and under wine
// every byte of a host name that is not UTF-8 reads as U+FFFD, so that one
// typed name may fit several entries. It stands for one only when it is
// that entry's exact name and no other's, or, without an exact match, when
// it fits exactly one entry. Its ID and its own name go to *id and *own.
enum fit { FIT_NONE, FIT_ONE, FIT_MANY };

fit fitting(HANDLE dir, const wchar_t *comp, size_t n, unsigned long long *id, wchar_t *own, size_t *ownlen,
            unsigned *attr = nullptr, unsigned *tag = nullptr)
{
    alignas(8) static unsigned char buf[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    int exact = 0, loose = 0;
    unsigned long long exact_id = 0, loose_id = 0;
    unsigned exact_attr = 0, exact_tag = 0, loose_attr = 0, loose_tag = 0;
    size_t loose_len = 0;
    static wchar_t loose_name[256];
    for (;;) {
        if (!GetFileInformationByHandleEx(dir, cls, buf, sizeof buf)) {
            DWORD e = GetLastError();
            if (e != ERROR_NO_MORE_FILES && e != ERROR_FILE_NOT_FOUND)
                return FIT_MANY; // what cannot be read cannot be told apart
            break;
        }
        cls = FileIdBothDirectoryInfo;
        for (size_t off = 0;;) {
            const FILE_ID_BOTH_DIR_INFO *d = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buf + off);
            size_t len = d->FileNameLength / sizeof(wchar_t), sl = d->ShortNameLength / sizeof(wchar_t);
            unsigned long long did = (unsigned long long)d->FileId.QuadPart;
            if (len == n && memcmp(d->FileName, comp, n * sizeof(wchar_t)) == 0) {
                exact++;
                exact_id = did;
                exact_attr = d->FileAttributes;
                exact_tag = d->EaSize; // for a reparse point, its tag
            } else if ((len == n && CompareStringOrdinal(d->FileName, (int)len, comp, (int)n, TRUE) == CSTR_EQUAL) ||
                       (sl == n && CompareStringOrdinal(d->ShortName, (int)sl, comp, (int)n, TRUE) == CSTR_EQUAL)) {
                loose++;
                loose_id = did;
                loose_attr = d->FileAttributes;
                loose_tag = d->EaSize;
                loose_len = len < 256 ? len : 0;
                memcpy(loose_name, d->FileName, loose_len * sizeof(wchar_t));
            }
            if (d->NextEntryOffset == 0)
                break;
            off += d->NextEntryOffset;
        }
    }
    if (attr)
        *attr = exact == 1 ? exact_attr : loose_attr;
    if (tag)
        *tag = (exact == 1 ? exact_attr : loose_attr) & FILE_ATTRIBUTE_REPARSE_POINT ? (exact == 1 ? exact_tag : loose_tag) : 0;
    if (exact == 1) {
        *id = exact_id;
        memcpy(own, comp, n * sizeof(wchar_t));
        *ownlen = n;
        return FIT_ONE;
    }
    if (exact == 0 && loose == 1 && loose_len > 0) {
        *id = loose_id;
        memcpy(own, loose_name, loose_len * sizeof(wchar_t));
        *ownlen = loose_len;
        return FIT_ONE;
    }
    return exact + loose == 0 ? FIT_NONE : FIT_MANY;
}

// Whether the system names h as the root of a drive or share.
bool rootname(HANDLE h)
{
    DWORD b = objname(h, went);
    if (b < 4)
        return false;
    if (went[0] == L'\\' && went[1] == L'?' && went[2] == L'?' && went[3] == L'\\')
        went[1] = L'\\'; // \??\ as \\?\, a spelling isroot knows
    return isroot(went);
}

enum checked { C_OK, C_LINK, C_UNSURE };

// Whether h, opened as comp in dir, is the entry comp names there and no
// host link: a name the user typed must stand for this one entry (see
// fitting), and the link check goes by the entry's own name.
wchar_t own[256];
size_t ownlen = 0;

checked check(HANDLE dir, const wchar_t *comp, size_t n, bool exact, HANDLE h)
{
    ownlen = n;
    const wchar_t *name = comp;
    if (!exact) {
        unsigned long long id;
        ident got;
        if (fitting(dir, comp, n, &id, own, &ownlen) != FIT_ONE || !idof(h, 0, &got) || got.id != id)
            return C_UNSURE;
        name = own;
    }
    if (exact)
        memcpy(own, comp, (n < 256 ? n : 0) * sizeof(wchar_t));
    return hostlink(dir, name, ownlen, h) ? C_LINK : C_OK;
}

} // namespace

wchar_t wfull[wmax];

bool idof(HANDLE h, unsigned long long vol, ident *id)
{
    struct {
        LARGE_INTEGER index;
    } internal;
    IO_STATUS_BLOCK io;
    if (!NT_SUCCESS(NtQueryInformationFile(h, &io, &internal, sizeof internal, info_internal)))
        return false;
    id->vol = vol;
    id->id = (unsigned long long)internal.index.QuadPart;
    return true;
}

// What the system says about an entry opened relative to a directory on
// the volume vol: no call that builds a name.
bool factsin(HANDLE h, unsigned long long vol, facts *f)
{
    FILE_ATTRIBUTE_TAG_INFO ti;
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti))
        return false;
    f->attr = ti.FileAttributes;
    f->tag = (f->attr & FILE_ATTRIBUTE_REPARSE_POINT) ? ti.ReparseTag : 0;
    return idof(h, vol, &f->id);
}

// The same for an entry whose volume is not known yet: its serial is read,
// which is done for the few entries outside the tree only.
bool factsof(HANDLE h, facts *f)
{
    BY_HANDLE_FILE_INFORMATION bi;
    return GetFileInformationByHandle(h, &bi) && factsin(h, bi.dwVolumeSerialNumber, f);
}

bool underwine()
{
    static int w = -1;
    if (w < 0)
        w = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return w != 0;
}

HANDLE openpath(const wchar_t *path, DWORD access, DWORD flags)
{
    return CreateFileW(path, access, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// Opens one component relative to a directory handle, never through a
// reparse point: the entry itself is opened, whatever it is. A name the
// enumeration handed out is matched exactly; a name the user typed as
// the system would. No backup intent: the entry's own access rules hold.
NTSTATUS openraw(HANDLE dir, const wchar_t *comp, size_t n, ACCESS_MASK access, ULONG options, bool exact,
                 HANDLE *out)
{
    UNICODE_STRING us;
    us.Buffer = const_cast<wchar_t *>(comp);
    us.Length = us.MaximumLength = (USHORT)(n * sizeof(wchar_t));
    *out = INVALID_HANDLE_VALUE;
    if (!onepart(comp, n)) // the system would take it as a path or a stream
        return nt_invalid_parameter;
    OBJECT_ATTRIBUTES oa;
    IO_STATUS_BLOCK io;
    ULONG attrs = (exact ? 0 : OBJ_CASE_INSENSITIVE) | OBJ_DONT_REPARSE;
    NTSTATUS st;
    options |= FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT;
    for (;;) {
        InitializeObjectAttributes(&oa, &us, attrs, dir, nullptr);
        st = NtCreateFile(out, access | SYNCHRONIZE, &oa, &io, nullptr, 0, share_all, FILE_OPEN, options, nullptr, 0);
        // Systems before Windows 10 1703 do not know OBJ_DONT_REPARSE.
        if (st != nt_invalid_parameter || !(attrs & OBJ_DONT_REPARSE))
            break;
        attrs &= ~(ULONG)OBJ_DONT_REPARSE;
    }
    if (!NT_SUCCESS(st))
        *out = INVALID_HANDLE_VALUE;
    return st;
}

// The same, refusing a host link (see hostlink) as if the system had.
NTSTATUS openat(HANDLE dir, const wchar_t *comp, size_t n, ACCESS_MASK access, ULONG options, bool exact,
                HANDLE *out)
{
    NTSTATUS st = openraw(dir, comp, n, access, options, exact, out);
    if (!NT_SUCCESS(st))
        return st;
    checked c = check(dir, comp, n, exact, *out);
    if (c == C_OK)
        return st;
    CloseHandle(*out);
    *out = INVALID_HANDLE_VALUE;
    return c == C_LINK ? nt_host_link : nt_name_not_found;
}

NTSTATUS openin(const place &p, ACCESS_MASK access, ULONG options, HANDLE *out)
{
    return openat(p.dir, p.comp, p.n, access, options, p.exact, out);
}

void release(place &p)
{
    if (p.owned)
        CloseHandle(p.dir);
}

// The full path of a name, resolved against the process's directory, which
// is the walk's base. 0 when it cannot be had.
size_t fullpath(const char *name)
{
    if (widen(name, wname, wmax) == nofit)
        return 0;
    DWORD n = GetFullPathNameW(wname, wmax, wfull, nullptr);
    return n >= wmax ? 0 : n;
}

// Where the last component of a name starts: after its last separator, or
// after a drive prefix; 0 when it is one component.
size_t lastof(const char *name)
{
    size_t last = 0;
    if (name[0] != 0 && name[1] == ':')
        last = 2;
    for (size_t i = 0; name[i] != 0; i++)
        if (name[i] == '\\' || name[i] == '/')
            last = i + 1;
    return last;
}

// Inside the target every name is one component of the walk's directory.
// Outside, a name of several is the user's: the path to its parent is taken
// as the system takes it, links and all, and its last component as typed,
// the way the walk takes names, so that what is asked about is what goes.
int resolve(const char *name, const stand &at, place *p)
{
    if (single(name)) {
        size_t n = widen(name, wname, wmax);
        if (n == nofit || !at.here)
            return -1;
        *p = place{at.here, false, true, wname, n, at.inside};
        return 0;
    }
    if (at.inside)
        return -1;
    size_t last = lastof(name);
    if (last == 0 || name[last] == 0 || widen(name, wname, wmax) == nofit)
        return -1;
    // The parent's text, and the last component in the wide buffer's tail.
    size_t cut = widen(name + last, wname, wmax);
    static wchar_t wcomp[wmax];
    if (cut == nofit)
        return -1;
    memcpy(wcomp, wname, (cut + 1) * sizeof(wchar_t));
    static char parent[pathmax];
    if (last >= sizeof parent)
        return -1;
    memcpy(parent, name, last);
    parent[last] = 0;
    if (widen(parent, wname, wmax) == nofit)
        return -1;
    DWORD f = GetFullPathNameW(wname, wmax, wfull, nullptr);
    if (f == 0 || f >= wmax)
        return -1;
    size_t n = longform(wfull, wlong, wmax + 8);
    if (n == nofit || n + 2 >= wmax + 8)
        return -1;
    // The parent keeps its separator only where it is a root: "\\?\C:\".
    while (n > 0 && wlong[n - 1] == L'\\')
        wlong[--n] = 0;
    if (isroot(wlong)) {
        wlong[n++] = L'\\';
        wlong[n] = 0;
    }
    HANDLE h = openpath(wlong, dir_access, 0);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    facts pf, hf;
    bool attop = at.here && factsof(h, &pf) && factsof(at.here, &hf) && sameid(pf.id, hf.id);
    *p = place{h, true, attop, wcomp, cut, false};
    return 0;
}

// Looks a name up as it stands, a link as the link. On success the entry is
// open for reading its attributes, and *comp is its last component.
HANDLE lookup(const char *name, const stand &at, facts *f, bool *root, bool *closed)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    *root = false;
    *closed = false;
    if (!single(name) && fullpath(name) != 0 && isroot(wfull)) {
        // A root is found, so that it can be refused as a root.
        size_t n = longform(wfull, wlong, wmax + 7);
        if (n == nofit)
            return INVALID_HANDLE_VALUE;
        if (wlong[n - 1] != L'\\') {
            wlong[n] = L'\\';
            wlong[n + 1] = 0;
        }
        h = openpath(wlong, FILE_READ_ATTRIBUTES, 0);
        *root = true;
    } else {
        place p;
        if (resolve(name, at, &p) != 0)
            return INVALID_HANDLE_VALUE;
        NTSTATUS st = openraw(p.dir, p.comp, p.n, FILE_READ_ATTRIBUTES, 0, p.exact, &h);
        if (st == nt_access_denied && !p.exact) {
            // Wine cannot open a directory whose mode lets its owner do
            // nothing; its parent's listing still shows what it is.
            unsigned long long id;
            size_t on;
            facts pf;
            if (factsof(p.dir, &pf) && fitting(p.dir, p.comp, p.n, &id, own, &on, &f->attr, &f->tag) == FIT_ONE) {
                f->id = ident{pf.id.vol, id};
                *closed = true;
            }
        }
        checked c = C_OK;
        if (h != INVALID_HANDLE_VALUE && (!factsof(h, f) || (c = check(p.dir, p.comp, p.n, p.exact, h)) == C_UNSURE)) {
            CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
        } else if (c == C_LINK && rootname(h)) {
            // Under wine a host directory that is a drive's root is shown
            // by that drive's name, not as where it was found.
            *root = true;
        } else if (c == C_LINK) {
            // Found, and shown for what it is: a link.
            f->attr |= FILE_ATTRIBUTE_REPARSE_POINT;
            f->tag = TAG_SYMLINK;
        }
        release(p);
        return h;
    }
    if (h != INVALID_HANDLE_VALUE && !factsof(h, f)) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    return h;
}



const wchar_t *lastown(size_t *n)
{
    *n = ownlen;
    return own;
}

size_t midform(const wchar_t *comp, size_t n)
{
    return n > 0 && comp[n - 1] == L'.' ? n - 1 : n;
}

DWORD hostname(HANDLE h, wchar_t *out)
{
    return underwine() ? objname(h, out) : 0;
}

bool hostfile(const wchar_t *dirname, size_t dn, const wchar_t *comp, size_t n, HANDLE h)
{
    if (!underwine())
        return false;
    DWORD b = objname(h, went);
    if (b == 0)
        return true;
    DWORD cut = b;
    while (cut > 0 && went[cut - 1] != L'\\')
        cut--;
    DWORD m = bare(comp, (DWORD)n);
    return cut == 0 || cut - 1 != dn || b - cut != m ||
           CompareStringOrdinal(went, (int)dn, dirname, (int)dn, TRUE) != CSTR_EQUAL ||
           CompareStringOrdinal(went + cut, (int)m, comp, (int)m, TRUE) != CSTR_EQUAL;
}


// advapi32's way would merge in what the parent hands down, which wine
// reads as write permission again.
bool setdacl(HANDLE h, PACL acl)
{
    SECURITY_DESCRIPTOR sd;
    return InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) &&
           NT_SUCCESS(NtSetSecurityObject(h, DACL_SECURITY_INFORMATION, &sd));
}

bool closeup(HANDLE h)
{
    if (!underwine())
        return true;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    // What the owner and everyone may do now, from the ACEs wine made of
    // the mode; everything but writing is kept.
    SID_IDENTIFIER_AUTHORITY world_auth = SECURITY_WORLD_SID_AUTHORITY;
    PSID world = nullptr;
    ACCESS_MASK mine = 0, all = 0;
    bool ok = dacl && AllocateAndInitializeSid(&world_auth, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &world);
    for (DWORD i = 0; ok && i < dacl->AceCount; i++) {
        ACE_HEADER *ace;
        if (!GetAce(dacl, i, reinterpret_cast<void **>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE ||
            (ace->AceFlags & INHERIT_ONLY_ACE))
            continue;
        ACCESS_ALLOWED_ACE *a = reinterpret_cast<ACCESS_ALLOWED_ACE *>(ace);
        PSID sid = &a->SidStart;
        if (EqualSid(sid, owner))
            mine |= a->Mask;
        else if (EqualSid(sid, world))
            all |= a->Mask;
    }
    auto keep = [](ACCESS_MASK m) {
        return ((m & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) ? FILE_GENERIC_READ : 0) |
               ((m & (FILE_EXECUTE | GENERIC_EXECUTE | GENERIC_ALL)) ? FILE_GENERIC_EXECUTE : 0);
    };
    alignas(8) unsigned char buf[512];
    PACL acl = reinterpret_cast<PACL>(buf);
    ok = ok && InitializeAcl(acl, sizeof buf, ACL_REVISION) &&
         (keep(mine) == 0 || AddAccessAllowedAce(acl, ACL_REVISION, keep(mine), owner)) &&
         (keep(all) == 0 || AddAccessAllowedAce(acl, ACL_REVISION, keep(all), world)) &&
         setdacl(h, acl);
    if (world)
        FreeSid(world);
    LocalFree(sd);
    return ok;
}

} // namespace win
} // namespace plat
