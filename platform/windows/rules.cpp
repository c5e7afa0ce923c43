// The Windows backend's decisions on plain inputs; see rules.h.

#include "rules.h"

namespace plat {
namespace win {

namespace {

// Win32 error codes, spelled out so that this unit needs no system header.
constexpr unsigned E_INVALID_FUNCTION = 1, E_ACCESS_DENIED = 5, E_NOT_SUPPORTED = 50,
                   E_INVALID_PARAMETER = 87, E_DIR_NOT_EMPTY = 145;
constexpr unsigned A_NORMAL = 0x80;

bool put(char *out, size_t cap, size_t &o, unsigned c)
{
    unsigned char b[4];
    size_t n;
    if (c < 0x80) {
        b[0] = (unsigned char)c;
        n = 1;
    } else if (c < 0x800) {
        b[0] = (unsigned char)(0xC0 | (c >> 6));
        b[1] = (unsigned char)(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        b[0] = (unsigned char)(0xE0 | (c >> 12));
        b[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
        b[2] = (unsigned char)(0x80 | (c & 0x3F));
        n = 3;
    } else {
        b[0] = (unsigned char)(0xF0 | (c >> 18));
        b[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
        b[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
        b[3] = (unsigned char)(0x80 | (c & 0x3F));
        n = 4;
    }
    if (o + n >= cap)
        return false;
    for (size_t i = 0; i < n; i++)
        out[o++] = (char)b[i];
    return true;
}

bool cont(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

wchar_t up(wchar_t c)
{
    return c >= L'a' && c <= L'z' ? (wchar_t)(c - L'a' + L'A') : c;
}

bool prefix(const wchar_t *s, const wchar_t *p)
{
    for (; *p != 0; s++, p++)
        if (up(*s) != up(*p))
            return false;
    return true;
}

bool isdrive(const wchar_t *p)
{
    wchar_t c = up(p[0]);
    return c >= L'A' && c <= L'Z' && p[1] == L':';
}

// "X:" or "X:\" and nothing more.
bool driveroot(const wchar_t *p)
{
    return isdrive(p) && (p[2] == 0 || (p[2] == L'\\' && p[3] == 0));
}

// "server", "server\share", either with one trailing separator: nothing
// below a share.
bool shareroot(const wchar_t *p)
{
    int parts = 0;
    while (*p != 0) {
        if (*p == L'\\')
            return false; // an empty component
        while (*p != 0 && *p != L'\\')
            p++;
        parts++;
        if (*p == L'\\')
            p++;
        if (parts == 2)
            return *p == 0;
    }
    return parts >= 1;
}

} // namespace

size_t narrow(const wchar_t *s, size_t n, char *out, size_t cap)
{
    size_t o = 0;
    if (cap == 0)
        return nofit;
    for (size_t i = 0; i < n; i++) {
        unsigned c = (unsigned)s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && (unsigned)s[i + 1] >= 0xDC00 &&
            (unsigned)s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((unsigned)s[i + 1] - 0xDC00);
            i++;
        }
        if (!put(out, cap, o, c)) {
            out[0] = 0;
            return nofit;
        }
    }
    out[o] = 0;
    return o;
}

size_t widen(const char *s, wchar_t *out, size_t cap)
{
    const unsigned char *p = (const unsigned char *)s;
    size_t o = 0;

    while (*p != 0) {
        unsigned c = *p, n;
        if (c < 0x80) {
            n = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            c &= 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            c &= 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            c &= 0x07;
        } else {
            return nofit;
        }
        for (unsigned i = 1; i <= n; i++) {
            if (!cont(p[i]))
                return nofit;
            c = (c << 6) | (p[i] & 0x3F);
        }
        // Overlong forms and values past U+10FFFF are not UTF-8; surrogates
        // alone are taken, as WTF-8 writes them.
        if ((n == 2 && c < 0x800) || (n == 3 && (c < 0x10000 || c > 0x10FFFF)))
            return nofit;
        p += n + 1;
        size_t need = c >= 0x10000 ? 2 : 1;
        if (o + need >= cap)
            return nofit;
        if (c >= 0x10000) {
            c -= 0x10000;
            out[o++] = (wchar_t)(0xD800 + (c >> 10));
            out[o++] = (wchar_t)(0xDC00 + (c & 0x3FF));
        } else {
            out[o++] = (wchar_t)c;
        }
    }
    if (cap == 0)
        return nofit;
    out[o] = 0;
    return o;
}

kind kindof(unsigned attr, unsigned tag)
{
    if (!(attr & A_DIRECTORY))
        return K_FILE;
    if (!(attr & A_REPARSE))
        return K_DIR;
    return (tag & TAG_SURROGATE) ? K_LINK : K_OPAQUE;
}

unsigned char dosattr(unsigned attr, unsigned tag)
{
    unsigned char a = (unsigned char)(attr & 0x27); // read-only, hidden, system, archive
    kind k = kindof(attr, tag);
    if (k == K_DIR || k == K_OPAQUE)
        a |= 0x10;
    else
        a &= (unsigned char)~A_RDONLY;
    return a;
}

bool isdots(const wchar_t *name, size_t n)
{
    return (n == 1 && name[0] == L'.') || (n == 2 && name[0] == L'.' && name[1] == L'.');
}

bool single(const char *name)
{
    if (*name == 0)
        return false;
    for (; *name != 0; name++)
        if (*name == '\\' || *name == '/' || *name == ':')
            return false;
    return true;
}

bool onepart(const wchar_t *name, size_t n)
{
    if (n == 0 || n > 255 || isdots(name, n))
        return false;
    for (size_t i = 0; i < n; i++)
        if (name[i] == L'\\' || name[i] == L'/' || name[i] == L':' || name[i] == 0)
            return false;
    return true;
}

size_t longform(const wchar_t *full, wchar_t *out, size_t cap)
{
    const wchar_t *head;
    const wchar_t *rest = full;

    if (prefix(full, L"\\\\?\\") || prefix(full, L"\\\\.\\")) {
        head = L"\\\\?\\"; // already normalised: only the length limit goes
        rest = full + 4;
    } else if (full[0] == L'\\' && full[1] == L'\\') {
        head = L"\\\\?\\UNC\\";
        rest = full + 2;
    } else if (isdrive(full)) {
        head = L"\\\\?\\";
    } else {
        return nofit;
    }
    size_t o = 0;
    for (; *head != 0; head++) {
        if (o + 1 >= cap)
            return nofit;
        out[o++] = *head;
    }
    for (; *rest != 0; rest++) {
        if (o + 1 >= cap)
            return nofit;
        out[o++] = *rest;
    }
    out[o] = 0;
    return o;
}

bool isroot(const wchar_t *path)
{
    const wchar_t *p = path;
    if (prefix(p, L"\\\\?\\") || prefix(p, L"\\\\.\\")) {
        p += 4;
        if (prefix(p, L"UNC\\"))
            return shareroot(p + 4);
        if (prefix(p, L"Volume{")) {
            while (*p != 0 && *p != L'\\')
                p++;
            return *p == 0 || p[1] == 0;
        }
        return driveroot(p);
    }
    if (p[0] == L'\\' && p[1] == L'\\')
        return shareroot(p + 2);
    return driveroot(p);
}

size_t lastpart(const wchar_t *path)
{
    size_t last = 0;
    for (size_t i = 0; path[i] != 0; i++)
        if (path[i] == L'\\')
            last = i + 1;
    return path[last] == 0 ? 0 : last;
}

bool within(const wchar_t *path, const wchar_t *top)
{
    size_t n = 0;
    while (top[n] != 0)
        n++;
    while (n > 0 && top[n - 1] == L'\\')
        n--;
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; i++)
        if (up(path[i]) != up(top[i]))
            return false;
    return path[n] == 0 || path[n] == L'\\';
}

unsigned dispose(const deletion &d, bool directory)
{
    // POSIX semantics take the name away at once, even while another
    // process holds the file open, and need no read-only bit cleared.
    unsigned e = d.mark_ex(d.ctx, DISP_DELETE | DISP_POSIX | DISP_IGNORE_READONLY);
    if (e == 0)
        return 0;
    if (e != E_INVALID_PARAMETER && e != E_NOT_SUPPORTED && e != E_INVALID_FUNCTION)
        return e;

    // The classic way: the name goes when the last handle closes, and a
    // read-only entry refuses to be marked at all.
    e = d.mark(d.ctx);
    unsigned attr = 0;
    bool cleared = false;
    if (e == E_ACCESS_DENIED && d.attrs(d.ctx, &attr) == 0 && (attr & A_RDONLY)) {
        unsigned plain = attr & ~A_RDONLY;
        if (d.setattrs(d.ctx, plain != 0 ? plain : A_NORMAL) == 0) {
            cleared = true;
            e = d.mark(d.ctx);
        }
    }
    // Children marked a moment ago may still hold their names while some
    // other process has them open.
    for (int i = 0; directory && e == E_DIR_NOT_EMPTY && i < waits; i++) {
        d.pause(d.ctx, waitms(i));
        e = d.mark(d.ctx);
    }
    // The attribute belongs to the file, not to the name: another name of it
    // (a hard link outside the tree) keeps the bit it had.
    unsigned count = 1;
    if (cleared && (e != 0 || (!directory && (d.links(d.ctx, &count) != 0 || count > 1))))
        d.setattrs(d.ctx, attr);
    return e;
}

bool gone(const settling &s)
{
    for (int i = 0;; i++) {
        look l = s.look(s.ctx);
        if (l != L_PENDING)
            return l == L_GONE;
        if (i == waits)
            return false;
        s.pause(s.ctx, waitms(i));
    }
}

action onevent(phase ph, unsigned event, bool consolekey)
{
    bool key = event == CTRLEV_C || event == CTRLEV_BREAK;
    switch (ph) {
    case PH_BEFORE:
        return ACT_DEFAULT;
    case PH_ASK:
        // Ctrl-Break asks the same as Ctrl-C: to stop, which at the question
        // is the answer no, never the system's ending of the process.
        if (key)
            return consolekey ? ACT_KEY : ACT_NO;
        return ACT_DEFAULT; // the console goes away: nothing has been touched
    case PH_AFTER:
        return key ? ACT_STOP : ACT_STOP_HOLD;
    }
    return ACT_DEFAULT;
}

int dropped(const keyseen *keys, int n)
{
    int i = 0;
    while (i < n && i < droplimit && keys[i].ms < dropwindow) {
        if (keys[i++].ch == 13)
            break;
    }
    return i;
}

} // namespace win
} // namespace plat
