// The Windows backend's decisions on recorded inputs. Wine cannot make a
// junction or a symbolic link and has no POSIX-semantics delete, so what the
// backend does with those is shown here, on the values Windows reports for
// them, and nowhere else. Runs under wine like the tool; exit status 0 when
// every case holds.

#include "rules.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

using namespace plat::win;

namespace {

int failures = 0;

void fail(const char *group, int row, const char *what)
{
    printf("FAIL %s, case %d: %s\n", group, row, what);
    failures++;
}

// --- names ------------------------------------------------------------------

struct namecase {
    const wchar_t *wide;
    const char *bytes;
};

void names()
{
    const namecase cases[] = {
        {L"zok", "zok"},
        {L"z\u00f6k\u20ac", "z\xc3\xb6k\xe2\x82\xac"},
        {L"\xd834\xdd1e", "\xf0\x9d\x84\x9e"},       // a pair: one character of four bytes
        {L"a\xd800" L"b", "a\xed\xa0\x80" "b"},       // lone high surrogate
        {L"\xdc00", "\xed\xb0\x80"},                  // lone low surrogate
        {L"\xdc00\xd800", "\xed\xb0\x80\xed\xa0\x80"}, // a pair the wrong way round is two
        {L"\xd800", "\xed\xa0\x80"},                  // high surrogate at the very end
    };
    int row = 0;
    for (const namecase &c : cases) {
        char out[64];
        wchar_t back[64];
        row++;
        size_t n = narrow(c.wide, wcslen(c.wide), out, sizeof out);
        if (n == nofit || strcmp(out, c.bytes) != 0 || n != strlen(c.bytes))
            fail("narrow", row, c.bytes);
        size_t m = widen(c.bytes, back, 64);
        if (m == nofit || wcscmp(back, c.wide) != 0 || m != wcslen(c.wide))
            fail("widen", row, c.bytes);
        // One byte short of the terminator does not fit.
        if (narrow(c.wide, wcslen(c.wide), out, strlen(c.bytes)) != nofit)
            fail("narrow into too little", row, c.bytes);
    }
    const char *bad[] = {"\xc0\x80", "\xff", "\xe2\x82", "\xf4\x90\x80\x80", "\xe0\x80\x80", "a\x80"};
    row = 0;
    for (const char *b : bad) {
        wchar_t back[16];
        row++;
        if (widen(b, back, 16) != nofit)
            fail("widen refuses what is not WTF-8", row, "");
    }
}

// --- entries ------------------------------------------------------------------

struct entrycase {
    const char *what;
    unsigned attr, tag;
    kind k;
    unsigned char dos;
};

// Attribute and tag pairs as FindFirstFile and FILE_ID_BOTH_DIR_INFO report
// them on NTFS.
void entries()
{
    const entrycase cases[] = {
        {"directory", 0x10, 0, K_DIR, 0x10},
        {"read-only hidden system directory", 0x17, 0, K_DIR, 0x17},
        {"file", 0x20, 0, K_FILE, 0x20},
        {"read-only hidden system file", 0x27, 0, K_FILE, 0x27},
        {"normal file, compressed, not indexed", 0x2880, 0, K_FILE, 0x00},
        {"junction", 0x410, TAG_MOUNT_POINT, K_LINK, 0x00},
        {"read-only junction", 0x411, TAG_MOUNT_POINT, K_LINK, 0x01},
        {"directory symbolic link", 0x410, TAG_SYMLINK, K_LINK, 0x00},
        {"file symbolic link", 0x420, TAG_SYMLINK, K_FILE, 0x20},
        {"OneDrive folder (cloud tag)", 0x410, 0x9000601A, K_OPAQUE, 0x10},
        {"deduplicated file", 0x420, 0x80000013, K_FILE, 0x20},
        {"AppExecLink (no name surrogate)", 0x420, 0x8000001B, K_FILE, 0x20},
    };
    int row = 0;
    for (const entrycase &c : cases) {
        row++;
        if (kindof(c.attr, c.tag) != c.k)
            fail("kind of entry", row, c.what);
        if (dosattr(c.attr, c.tag) != c.dos)
            fail("attribute byte for the tool", row, c.what);
    }
    if (!isdots(L".", 1) || !isdots(L"..", 2) || isdots(L"...", 3) || isdots(L".a", 2))
        fail("dots", 1, ". and ..");
}

// --- paths --------------------------------------------------------------------

struct pathcase {
    const wchar_t *path;
    bool yes;
};

void roots()
{
    const pathcase cases[] = {
        {L"C:\\", true},
        {L"c:", true},
        {L"C:\\zok", false},
        {L"\\\\?\\C:\\", true},
        {L"\\\\?\\C:", true},
        {L"\\\\.\\C:\\", true},
        {L"\\\\.\\C:", true},
        {L"\\\\?\\C:\\zok", false},
        {L"\\\\server\\share", true},
        {L"\\\\server\\share\\", true},
        {L"\\\\server", true},
        {L"\\\\server\\share\\zok", false},
        {L"\\\\?\\UNC\\server\\share\\", true},
        {L"\\\\?\\unc\\server\\share", true},
        {L"\\\\?\\UNC\\server\\share\\zok", false},
        {L"\\\\?\\Volume{0b1e4c1a-0000-0000-0000-100000000000}\\", true},
        {L"\\\\?\\Volume{0b1e4c1a-0000-0000-0000-100000000000}\\zok", false},
        {L"\\\\.\\pipe\\zok", false},
    };
    int row = 0;
    for (const pathcase &c : cases) {
        row++;
        if (isroot(c.path) != c.yes)
            fail("root", row, c.yes ? "a root taken for less" : "taken for a root");
    }
}

struct withincase {
    const wchar_t *path, *top;
    bool yes;
};

void ancestors()
{
    const withincase cases[] = {
        {L"\\\\?\\C:\\work\\sub", L"\\\\?\\C:\\work", true},
        {L"\\\\?\\C:\\work", L"\\\\?\\C:\\work", true},
        {L"\\\\?\\C:\\work", L"\\\\?\\C:\\work\\", true},
        {L"\\\\?\\c:\\WORK\\sub", L"\\\\?\\C:\\work", true},
        {L"\\\\?\\C:\\workshop", L"\\\\?\\C:\\work", false},
        {L"\\\\?\\C:\\work", L"\\\\?\\C:\\work\\sub", false},
        {L"\\\\?\\D:\\work\\sub", L"\\\\?\\C:\\work", false},
    };
    int row = 0;
    for (const withincase &c : cases) {
        row++;
        if (within(c.path, c.top) != c.yes)
            fail("working directory within the target", row, "");
    }
}

struct formcase {
    const wchar_t *full, *want; // want null: refused
};

void forms()
{
    const formcase cases[] = {
        {L"C:\\zok", L"\\\\?\\C:\\zok"},
        {L"\\\\server\\share\\zok", L"\\\\?\\UNC\\server\\share\\zok"},
        {L"\\\\?\\C:\\zok", L"\\\\?\\C:\\zok"},
        {L"\\\\.\\C:\\zok", L"\\\\?\\C:\\zok"},
        {L"zok", nullptr},
    };
    int row = 0;
    for (const formcase &c : cases) {
        wchar_t out[64];
        row++;
        size_t n = longform(c.full, out, 64);
        if (c.want ? (n == nofit || wcscmp(out, c.want) != 0) : n != nofit)
            fail("long form", row, "");
    }
    wchar_t small[8];
    if (longform(L"C:\\zok", small, 8) != nofit)
        fail("long form into too little", 1, "");
    if (lastpart(L"\\\\?\\C:\\zok") != 7 || lastpart(L"\\\\?\\C:\\") != 0 || lastpart(L"zok") != 0)
        fail("last component", 1, "");

    struct {
        const char *name;
        bool yes;
    } singles[] = {{"zok", true}, {"z\xc3\xb6k", true}, {"", false}, {"a\\b", false},
                   {"a/b", false}, {"C:zok", false}, {"file:stream", false}};
    row = 0;
    for (const auto &c : singles) {
        row++;
        if (single(c.name) != c.yes)
            fail("one component", row, c.name);
    }
}

// --- deleting ---------------------------------------------------------------

// A scripted system: each step takes its next result from its own list and
// every call is written down.
struct script {
    unsigned ex[4];
    unsigned marks[8];
    unsigned attr;
    unsigned setresult;
    int nex, nmark;
    char log[256];
};

void note(script *s, const char *what)
{
    strncat(s->log, what, sizeof s->log - strlen(s->log) - 1);
    strncat(s->log, " ", sizeof s->log - strlen(s->log) - 1);
}

unsigned s_ex(void *c, unsigned flags)
{
    script *s = static_cast<script *>(c);
    char w[16];
    snprintf(w, sizeof w, "ex:%x", flags);
    note(s, w);
    return s->ex[s->nex++];
}

unsigned s_mark(void *c)
{
    script *s = static_cast<script *>(c);
    note(s, "mark");
    return s->marks[s->nmark++];
}

unsigned s_attrs(void *c, unsigned *a)
{
    script *s = static_cast<script *>(c);
    note(s, "attrs");
    *a = s->attr;
    return 0;
}

unsigned s_set(void *c, unsigned a)
{
    script *s = static_cast<script *>(c);
    char w[16];
    snprintf(w, sizeof w, "set:%x", a);
    note(s, w);
    return s->setresult;
}

void s_pause(void *c, int)
{
    note(static_cast<script *>(c), "pause");
}

struct delcase {
    const char *what;
    bool directory;
    script s;
    unsigned result;
    const char *log;
};

void deleting()
{
    // 87 invalid parameter, 50 not supported, 1 invalid function: the system
    // has no POSIX-semantics delete; 5 access denied; 145 directory not empty.
    const delcase cases[] = {
        {"POSIX semantics, read-only ignored", false, {{0}, {0}, 0, 0, 0, 0, ""}, 0, "ex:13"},
        {"POSIX semantics, directory", true, {{0}, {0}, 0, 0, 0, 0, ""}, 0, "ex:13"},
        {"refused for a reason of its own: no second way", false, {{5}, {0}, 0, 0, 0, 0, ""}, 5, "ex:13"},
        {"not empty under POSIX semantics: no waiting", true, {{145}, {0}, 0, 0, 0, 0, ""}, 145, "ex:13"},
        {"no such class (wine)", false, {{87}, {0}, 0, 0, 0, 0, ""}, 0, "ex:13 mark"},
        {"not supported by the file system", false, {{50}, {0}, 0, 0, 0, 0, ""}, 0, "ex:13 mark"},
        {"invalid function", false, {{1}, {0}, 0, 0, 0, 0, ""}, 0, "ex:13 mark"},
        {"read-only file: cleared, then marked", false, {{87}, {5, 0}, 0x21, 0, 0, 0, ""}, 0,
         "ex:13 mark attrs set:20 mark"},
        {"read-only with no other bit: cleared to normal", false, {{87}, {5, 0}, 0x01, 0, 0, 0, ""}, 0,
         "ex:13 mark attrs set:80 mark"},
        {"denied though not read-only: left alone", false, {{87}, {5}, 0x20, 0, 0, 0, ""}, 5, "ex:13 mark attrs"},
        {"still denied: the bit is put back", false, {{87}, {5, 5}, 0x21, 0, 0, 0, ""}, 5,
         "ex:13 mark attrs set:20 mark set:21"},
        {"the bit cannot be cleared", false, {{87}, {5}, 0x21, 5, 0, 0, ""}, 5, "ex:13 mark attrs set:20"},
        {"children still pending: waited for", true, {{87}, {145, 145, 0}, 0, 0, 0, 0, ""}, 0,
         "ex:13 mark pause mark pause mark"},
        {"never empty: a bounded wait", true, {{87}, {145, 145, 145, 145, 145, 145}, 0, 0, 0, 0, ""}, 145,
         "ex:13 mark pause mark pause mark pause mark pause mark pause mark"},
        {"a file is never waited for", false, {{87}, {145}, 0, 0, 0, 0, ""}, 145, "ex:13 mark"},
        {"read-only directory with pending children", true, {{87}, {5, 145, 0}, 0x11, 0, 0, 0, ""}, 0,
         "ex:13 mark attrs set:10 mark pause mark"},
    };
    int row = 0;
    for (const delcase &c : cases) {
        script s = c.s;
        row++;
        deletion d{&s, s_ex, s_mark, s_attrs, s_set, s_pause};
        unsigned r = dispose(d, c.directory);
        size_t n = strlen(s.log);
        if (n > 0)
            s.log[n - 1] = 0;
        if (r != c.result || strcmp(s.log, c.log) != 0) {
            printf("  got %u \"%s\", want %u \"%s\"\n", r, s.log, c.result, c.log);
            fail("delete", row, c.what);
        }
    }
}

} // namespace

int main()
{
    names();
    entries();
    roots();
    ancestors();
    forms();
    deleting();
    if (failures == 0)
        printf("all cases hold\n");
    return failures == 0 ? 0 : 1;
}
