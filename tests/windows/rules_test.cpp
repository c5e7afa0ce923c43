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

// Counts failed checks, not cases: one row can fail several checks and add more than one. It is
// the only state the test groups share, and main turns it into the exit status.
int failures = 0;

// Reports and carries on, so one run shows every failing case. The callers raise row before they
// check, so the printed case number counts from 1 in table order.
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

// Each pair is tried both ways, so narrow and widen must be exact inverses, even for surrogates
// that stand alone. The pair D834 DD1E is code point 1D11E and takes four bytes; a lone D800 takes
// three and must come back as the same single unit.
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
        // The returned length leaves out the terminator, though the buffer must have room for it.
        // nofit is tested first, so out is read as a string only after a conversion that
        // succeeded.
        if (n == nofit || strcmp(out, c.bytes) != 0 || n != strlen(c.bytes))
            fail("narrow", row, c.bytes);
        size_t m = widen(c.bytes, back, 64);
        if (m == nofit || wcscmp(back, c.wide) != 0 || m != wcslen(c.wide))
            fail("widen", row, c.bytes);
        // One byte short of the terminator does not fit.
        if (narrow(c.wide, wcslen(c.wide), out, strlen(c.bytes)) != nofit)
            fail("narrow into too little", row, c.bytes);
    }
    // In order: an overlong zero, a byte that starts no sequence, a three-byte sequence cut short,
    // a value of 0x110000 just above the last code point, an overlong three-byte zero, and a
    // continuation byte with no lead.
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
    // What kindof must answer. A symbolic link to a file counts as K_FILE, while a junction or a
    // directory symbolic link counts as K_LINK.
    kind k;
    // What dosattr must answer. A plain directory keeps its read-only bit (0x17 stays 0x17), a
    // file loses it (0x27 becomes 0x26), and a K_LINK entry shows no bits at all, not even the
    // directory bit.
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
        {"read-only hidden system file: the bit is the delete's", 0x27, 0, K_FILE, 0x26},
        {"normal file, compressed, not indexed", 0x2880, 0, K_FILE, 0x00},
        {"junction", 0x410, TAG_MOUNT_POINT, K_LINK, 0x00},
        {"read-only junction: the bit is the delete's", 0x411, TAG_MOUNT_POINT, K_LINK, 0x00},
        {"read-only file symbolic link", 0x421, TAG_SYMLINK, K_FILE, 0x20},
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
    // Only one or two dots by themselves count. Three dots and a name that merely starts with a
    // dot are ordinary names and must not be skipped as . or .. would be.
    if (!isdots(L".", 1) || !isdots(L"..", 2) || isdots(L"...", 3) || isdots(L".a", 2))
        fail("dots", 1, ". and ..");
}

// --- paths --------------------------------------------------------------------

struct pathcase {
    const wchar_t *path;
    bool yes;
};

// A root is recognised with or without its trailing backslash, under either device prefix, and
// with UNC in either case. A server with no share after it also counts as a root; one more
// component after the drive, share or volume makes the path an ordinary one.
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
        // The message tells the direction of the error: a root that was missed, or an ordinary
        // path mistaken for a root.
        if (isroot(c.path) != c.yes)
            fail("root", row, c.yes ? "a root taken for less" : "taken for a root");
    }
}

struct withincase {
    const wchar_t *path, *top;
    bool yes;
};

// A path counts as within itself, letter case is ignored, and a trailing backslash on top changes
// nothing. The match must end at a component boundary, so C:\workshop is not within C:\work
// although the text begins the same way.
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
        // A null want turns the check round: then only nofit passes. Otherwise nofit is ruled out
        // before out is compared.
        if (c.want ? (n == nofit || wcscmp(out, c.want) != 0) : n != nofit)
            fail("long form", row, "");
    }
    // The result would be \\?\C:\zok, ten characters and a terminator, so eight places are too
    // few. longform must then report nofit and not hand back a shortened path.
    wchar_t small[8];
    if (longform(L"C:\\zok", small, 8) != nofit)
        fail("long form into too little", 1, "");
    if (lastpart(L"\\\\?\\C:\\zok") != 7 || lastpart(L"\\\\?\\C:\\") != 0 || lastpart(L"zok") != 0)
        fail("last component", 1, "");

    // A colon is refused as well as both slashes, because it can introduce a drive or a stream of
    // a file.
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

    // What may be opened relative to a directory handle: names a host can
    // hand out under wine ("..\\victim.txt", "Z:\\tmp\\x") must not be.
    wchar_t longest[257];
    // One array serves both sides of the length limit: the table passes it once with length 255,
    // which is accepted, and once with 256, which is not.
    for (int i = 0; i < 256; i++)
        longest[i] = L'x';
    longest[256] = 0;
    struct {
        const wchar_t *name;
        // The length is passed separately and need not match the terminator. The last row relies
        // on this: a, a zero and b with length 3 must be refused, not read as the one-letter name
        // a.
        size_t n;
        bool yes;
    } parts[] = {{L"zok", 3, true},        {L"...", 3, true},        {L"zok.", 4, true},
                 {L"zok ", 4, true},       {longest, 255, true},     {longest, 256, false},
                 {L"", 0, false},          {L".", 1, false},         {L"..", 2, false},
                 {L"..\\victim.txt", 13, false}, {L"Z:\\tmp\\x", 8, false}, {L"a/b", 3, false},
                 {L"file:stream", 11, false}, {L"a\0b", 3, false}};
    row = 0;
    for (const auto &c : parts) {
        row++;
        if (onepart(c.name, c.n) != c.yes)
            fail("one component to open", row, "");
    }
}

// --- deleting ---------------------------------------------------------------

// A file system in miniature: what the entry is and what the system does,
// and what becomes of the entry. Each case says where it must end up.
struct fake {
    bool posix;       // FileDispositionInfoEx is known
    unsigned refuse;  // an error every delete meets for a reason of its own
    // f_mark takes one off at each attempt it refuses for this, as if a child had finished going
    // away; f_ex leaves it unchanged.
    int busy;         // a directory: deletes that still find pending children
    bool fixed;       // the attribute cannot be changed
    unsigned links;   // names of the file
    unsigned attr;
    // What happened:
    bool marked;
    unsigned waited;  // ms
};

// The POSIX-semantics delete. It never looks at the read-only bit in attr, since the flags it
// insists on tell the system to ignore it. Error 87 is what sends dispose on to the classic
// delete; any other error here is final.
unsigned f_ex(void *c, unsigned flags)
{
    fake *f = static_cast<fake *>(c);
    if (!f->posix)
        return 87;
    if (!(flags & DISP_DELETE) || !(flags & DISP_IGNORE_READONLY))
        return 5; // a mark that would not ignore the bit: not what this system is asked
    if (f->refuse)
        return f->refuse;
    if (f->busy > 0)
        return 145;
    f->marked = true;
    return 0;
}

// The classic delete. The read-only check comes before the busy count, so an attempt refused for
// the bit uses up no pending child. A read-only directory with one child therefore meets 5, then
// 145 once the bit is cleared, then succeeds after a single pause of 1 ms.
unsigned f_mark(void *c)
{
    fake *f = static_cast<fake *>(c);
    if (f->refuse)
        return f->refuse;
    if (f->attr & A_RDONLY)
        return 5;
    if (f->busy > 0) {
        f->busy--;
        return 145;
    }
    f->marked = true;
    return 0;
}

unsigned f_attrs(void *c, unsigned *a)
{
    *a = static_cast<fake *>(c)->attr;
    return 0;
}

unsigned f_set(void *c, unsigned a)
{
    fake *f = static_cast<fake *>(c);
    if (f->fixed)
        return 5;
    // Stores exactly what it is given. A file whose attribute was 0x01 must end at 0x80, so a zero
    // passed on after clearing the bit would show up as a failed case.
    f->attr = a;
    return 0;
}

unsigned f_links(void *c, unsigned *n)
{
    *n = static_cast<fake *>(c)->links;
    return 0;
}

// Adds up the time instead of sleeping, so the bounded waits can be checked to the millisecond and
// the test takes no longer for them.
void f_pause(void *c, unsigned ms)
{
    static_cast<fake *>(c)->waited += ms;
}

// Ten pauses, each twice the one before. Three refusals cost 1 + 2 + 4 = 7 ms, and an entry that
// never yields costs the full sum before the error is given back.
constexpr unsigned all_waits = 1023; // 1 + 2 + ... + 512 ms

struct delcase {
    const char *what;
    bool directory;
    fake f;
    unsigned result;
    bool marked;
    unsigned attr;   // afterwards
    unsigned waited; // ms
};

// Each row starts from a fake and states the result, the mark, the attribute and the time waited
// afterwards. The attribute matters on success too: a file with one name ends with the bit
// cleared, but with two names it must be set again, because the remaining name shares it.
void deleting()
{
    // 87 invalid parameter, 50 not supported, 1 invalid function: the system
    // has no POSIX-semantics delete; 5 access denied; 145 directory not empty.
    const delcase cases[] = {
        {"POSIX semantics: a read-only file goes, its bit untouched", false, {true, 0, 0, false, 1, 0x21, false, 0}, 0, true, 0x21, 0},
        {"POSIX semantics: a hard-linked read-only file", false, {true, 0, 0, false, 3, 0x21, false, 0}, 0, true, 0x21, 0},
        {"POSIX semantics: a directory", true, {true, 0, 0, false, 1, 0x10, false, 0}, 0, true, 0x10, 0},
        {"refused for a reason of its own: no second way", false, {true, 5, 0, false, 1, 0x21, false, 0}, 5, false, 0x21, 0},
        {"not empty under POSIX semantics: no waiting", true, {true, 0, 2, false, 1, 0x10, false, 0}, 145, false, 0x10, 0},
        {"no such class (wine): the classic delete", false, {false, 0, 0, false, 1, 0x20, false, 0}, 0, true, 0x20, 0},
        {"read-only file: cleared, and gone", false, {false, 0, 0, false, 1, 0x21, false, 0}, 0, true, 0x20, 0},
        {"read-only with no other bit: cleared to normal", false, {false, 0, 0, false, 1, 0x01, false, 0}, 0, true, 0x80, 0},
        {"read-only, hard-linked: gone, the other name keeps the bit", false, {false, 0, 0, false, 2, 0x21, false, 0}, 0, true, 0x21, 0},
        {"denied though not read-only: left alone", false, {false, 5, 0, false, 1, 0x20, false, 0}, 5, false, 0x20, 0},
        {"read-only and denied all the same: the bit is put back", false, {false, 5, 0, false, 1, 0x21, false, 0}, 5, false, 0x21, 0},
        {"held open: the bit is put back", false, {false, 32, 0, false, 1, 0x23, false, 0}, 32, false, 0x23, 0},
        {"the bit cannot be cleared", false, {false, 0, 0, true, 1, 0x21, false, 0}, 5, false, 0x21, 0},
        {"children still pending: waited for", true, {false, 0, 3, false, 1, 0x10, false, 0}, 0, true, 0x10, 7},
        {"never empty: a bounded wait", true, {false, 0, 1000, false, 1, 0x10, false, 0}, 145, false, 0x10, all_waits},
        {"a file is never waited for", false, {false, 145, 0, false, 1, 0x20, false, 0}, 145, false, 0x20, 0},
        {"read-only directory with pending children", true, {false, 0, 1, false, 1, 0x11, false, 0}, 0, true, 0x10, 1},
        {"read-only directory never empty: the bit is put back", true, {false, 0, 1000, false, 1, 0x11, false, 0}, 145, false, 0x11, all_waits},
    };
    int row = 0;
    for (const delcase &c : cases) {
        // dispose changes the fake through the callbacks, so it works on a copy and the table
        // stays as written.
        fake f = c.f;
        row++;
        // The callbacks are matched by position alone. f_ex and f_set have the same signature, and
        // so do f_attrs and f_links, so swapping two of them would still compile and only show up
        // as wrong results.
        deletion d{&f, f_ex, f_mark, f_attrs, f_set, f_links, f_pause};
        unsigned r = dispose(d, c.directory);
        if (r != c.result || f.marked != c.marked || f.attr != c.attr || f.waited != c.waited) {
            printf("  got %u marked %d attr %x waited %u; want %u %d %x %u\n", r, f.marked, f.attr, f.waited,
                   c.result, c.marked, c.attr, c.waited);
            fail("delete", row, c.what);
        }
    }
}

// --- a removed directory's name -------------------------------------------

struct looks {
    look seq[16];
    int n, at;
    unsigned waited;
};

// Plays back the sequence and then repeats its last entry for good, which is how a single
// L_PENDING stands for a name that never goes away. n must be at least 1, or the repeat would read
// before the array.
look l_look(void *c)
{
    looks *l = static_cast<looks *>(c);
    return l->at < l->n ? l->seq[l->at++] : l->seq[l->n - 1];
}

void l_pause(void *c, unsigned ms)
{
    static_cast<looks *>(c)->waited += ms;
}

void settling_down()
{
    struct {
        const char *what;
        looks l;
        bool gone;
        unsigned waited;
    } cases[] = {
        {"not found: gone", {{L_GONE}, 1, 0, 0}, true, 0},
        {"still there (or an error of the device): not gone", {{L_THERE}, 1, 0, 0}, false, 0},
        {"pending, then gone", {{L_PENDING, L_PENDING, L_GONE}, 3, 0, 0}, true, 3},
        {"pending for good: a bounded wait, then not gone", {{L_PENDING}, 1, 0, 0}, false, all_waits},
        {"pending, then there again", {{L_PENDING, L_THERE}, 2, 0, 0}, false, 1},
    };
    int row = 0;
    // Not const, because l_look and l_pause write to the case itself through the context pointer.
    for (auto &c : cases) {
        row++;
        settling s{&c.l, l_look, l_pause};
        // gone runs first in this condition, so waited already holds the total. Two pending looks
        // followed by L_GONE make it 1 + 2 = 3 ms.
        if (gone(s) != c.gone || c.l.waited != c.waited)
            fail("gone", row, c.what);
    }
}

// --- control events -----------------------------------------------------------

void events()
{
    struct {
        phase ph;
        unsigned event;
        // In these rows it changes the outcome only during PH_ASK, where Ctrl+C or Ctrl+Break
        // becomes ACT_KEY with it and ACT_NO without it. Closing or logging off at that point
        // keeps the default action; in PH_AFTER those events must stop and hold.
        bool console;
        action act;
    } cases[] = {
        {PH_BEFORE, CTRLEV_C, true, ACT_DEFAULT},     {PH_BEFORE, CTRLEV_BREAK, false, ACT_DEFAULT},
        {PH_ASK, CTRLEV_C, true, ACT_KEY},            {PH_ASK, CTRLEV_BREAK, true, ACT_KEY},
        {PH_ASK, CTRLEV_C, false, ACT_NO},            {PH_ASK, CTRLEV_BREAK, false, ACT_NO},
        {PH_ASK, CTRLEV_CLOSE, true, ACT_DEFAULT},    {PH_ASK, CTRLEV_LOGOFF, false, ACT_DEFAULT},
        {PH_AFTER, CTRLEV_C, true, ACT_STOP},         {PH_AFTER, CTRLEV_BREAK, false, ACT_STOP},
        {PH_AFTER, CTRLEV_CLOSE, true, ACT_STOP_HOLD}, {PH_AFTER, CTRLEV_SHUTDOWN, false, ACT_STOP_HOLD},
        {PH_AFTER, CTRLEV_LOGOFF, true, ACT_STOP_HOLD},
    };
    int row = 0;
    for (auto &c : cases) {
        row++;
        if (onevent(c.ph, c.event, c.console) != c.act)
            fail("control event", row, "");
    }
}

// --- the keys after the answer ------------------------------------------------

void afterkeys()
{
    keyseen many[20];
    for (int i = 0; i < 20; i++)
        many[i] = keyseen{(unsigned)i, 'x'};
    const keyseen yes[] = {{10, 'e'}, {25, 's'}, {40, 13}, {60, 'd'}};
    const keyseen enter[] = {{5, 13}, {9, 'd'}};
    // The window excludes its end: a key at exactly dropwindow stays, so only the first of these
    // two is dropped.
    const keyseen late[] = {{10, 'e'}, {dropwindow, 's'}};
    const keyseen after[] = {{dropwindow + 100, 'd'}};
    struct {
        const char *what;
        const keyseen *keys;
        int n, dropped;
    } cases[] = {
        {"nothing more", nullptr, 0, 0},
        {"the rest of yes and Enter; what follows stays", yes, 4, 3},
        {"Enter at once", enter, 2, 1},
        {"a key after the window stays", late, 2, 1},
        {"typed after the window only", after, 1, 0},
        {"a held key: at most the limit", many, 20, droplimit},
    };
    int row = 0;
    for (auto &c : cases) {
        row++;
        if (dropped(c.keys, c.n) != c.dropped)
            fail("keys after the answer", row, c.what);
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
    settling_down();
    events();
    afterkeys();
    if (failures == 0)
        printf("all cases hold\n");
    return failures == 0 ? 0 : 1;
}
