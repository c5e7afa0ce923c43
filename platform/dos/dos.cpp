// The platform verbs on MS-DOS, straight onto INT 21h and the video BIOS.

#include "platform.h"

#include "doscall.h"

static_assert(sizeof(plat::ffblk) == 43, "ffblk must be the DOS find record");

extern "C" {
// traps.S: the critical-error and break handlers, and what they note.
extern const char dos_int24[], dos_int23[];
volatile unsigned char dos_hit;
// The linker script's end of data, which the stack grows down towards, and
// the least stack the startup code lets the program run with.
extern char __bss_end[], __stack_min[];
}

namespace {

// Installed before main, through function 25h only. DOS copied the caller's
// 22h, 23h and 24h vectors into our PSP when it loaded us and puts them back
// from there when we end with function 4Ch, so nothing here needs undoing;
// nothing in this program writes to the PSP.
__attribute__((constructor)) void traps()
{
    dos::named(0x2524, dos_int24);
    dos::named(0x2523, dos_int23);
}

// The walk: how many directories have been entered and not yet left, the
// name a find verb (or same) handed out last, which alone may be entered,
// and whether a step out failed. A critical error or a break, noted in
// dos_hit, stops the walk too and is never forgotten: the disk is failing or
// the user asked to stop.
int depth;
char handed[plat::pathmax];
bool poisoned;
// What getcwd saved, for the restore: our copy, not the caller's buffer.
// homeless: getcwd could not read where the run began, so nothing may move
// away from it.
char home[plat::cwdmax];
const char *homebuf;
bool homeless;

bool stopped()
{
    return poisoned || homeless || dos_hit != 0;
}

void hand(const char *name, const plat::ffblk *rec)
{
    handed[0] = 0;
    if ((rec->ff_attrib & plat::FA_DIREC) && strlen(name) < sizeof handed)
        strcpy(handed, name);
}

// Function 4Fh continues from the record in the disk transfer area, and the
// tool's recursion keeps one record per level; so the area is pointed at the
// caller's record before every find, not once.
void setdta(plat::ffblk *rec)
{
    dos::named(0x1A00, rec);
}

// Volume labels are not files, and MS-DOS keeps them out of ordinary
// searches, but emulators hand them out under mask 0xFF; removing a "file"
// named like the label would be wrong.
int nolabel(int failed, plat::ffblk *rec)
{
    while (!failed && (rec->ff_attrib & plat::FA_LABEL)) {
        setdta(rec);
        dos::regs r = {0x4F00, 0, 0, 0, 0};
        failed = dos::int21(r);
    }
    return failed ? -1 : 0;
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
}

bool hasdrive(const char *name)
{
    char c = upper(name[0]);
    return c >= 'A' && c <= 'Z' && name[1] == ':';
}

// DOS names are case-blind.
bool sameuc(const char *a, const char *b)
{
    for (; *a != 0; a++, b++)
        if (upper(*a) != upper(*b))
            return false;
    return *b == 0;
}

} // namespace

namespace plat {

// A walk that has stopped delivers nothing more, so that it unwinds at once
// instead of reading on through a failing disk.
int findfirst(const char *name, ffblk *rec, int mask)
{
    if (depth > 0 && stopped())
        return -1;
    setdta(rec);
    dos::regs r = {0x4E00, 0, (unsigned)mask, (unsigned)name, 0};
    if (nolabel(dos::int21(r), rec))
        return -1;
    hand(strcmp(name, "*.*") == 0 ? rec->ff_name : name, rec);
    return 0;
}

int findnext(ffblk *rec)
{
    if (depth > 0 && stopped())
        return -1;
    setdta(rec);
    dos::regs r = {0x4F00, 0, 0, 0, 0};
    if (nolabel(dos::int21(r), rec))
        return -1;
    hand(rec->ff_name, rec);
    return 0;
}

void findclose(ffblk *)
{
    // DOS keeps all search state in the record itself.
}

} // namespace plat

namespace {

// The working directory as function 47h gives it: no drive, no leading
// backslash, "" for the root; into path of dirmax bytes. The function takes
// no size: MS-DOS writes at most 64 bytes, but DOSBox lets the working
// directory grow to 75 characters and writes them all. So DOS writes into a
// buffer with room for more than that, and a path longer than MS-DOS could
// hand out is a failure, as if DOS had refused it: no step is made that
// could not be proved afterwards.
int where(char *path)
{
    static char got[128];
    dos::regs r = {0x4700, 0, 0, 0, (unsigned)got};
    if (dos::int21(r) || strlen(got) >= plat::dirmax)
        return -1;
    strcpy(path, got);
    return 0;
}

// A step out must land in the parent of where it started. DOS has no
// identity of a directory other than its path, and nothing else runs to
// change the tree, so the path tells.
int stepout()
{
    char from[plat::dirmax], to[plat::dirmax];
    int cut = 0;

    if (depth == 0 || where(from) != 0 || dos::named(0x3B00, "..") != 0 || where(to) != 0)
        return -1;
    for (int i = 0; from[i] != 0; i++)
        if (from[i] == '\\')
            cut = i;
    from[cut] = 0;
    if (!sameuc(from, to))
        return -1;
    depth--;
    return 0;
}

// Whether the working directory, once name (one component) is entered,
// can still be read whole, so that the step back out can be proved. A name
// of more than one component is the driver's, which checks where it landed
// itself.
bool fits(const char *name)
{
    char here[plat::dirmax];

    for (const char *p = name; *p != 0; p++)
        if (*p == '\\' || *p == ':')
            return true;
    if (where(here) != 0)
        return false;
    unsigned n = strlen(here);
    return (n != 0 ? n + 1 : 0) + strlen(name) < (unsigned)plat::dirmax;
}

} // namespace

namespace plat {

int chdir(const char *name)
{
    if (name == homebuf && homebuf != nullptr) {
        depth = 0;
        return homeless ? 0 : dos::named(0x3B00, home); // homeless: never left
    }
    if (stopped())
        return -1;
    if (strcmp(name, "..") == 0) {
        if (stepout() != 0) {
            poisoned = true;
            return -1;
        }
        return 0;
    }
    // Each level of the remover costs stack, and in a small memory block
    // (see crt0.S) the stack can run short before the path does.
    char *sp = (char *)__builtin_frame_address(0);
    if (!sameuc(name, handed) || sp < __bss_end + (unsigned)__stack_min / 4 || !fits(name))
        return -1;
    handed[0] = 0;
    if (dos::named(0x3B00, name) != 0)
        return -1;
    depth++;
    return 0;
}

int rmdir(const char *name)
{
    return stopped() ? -1 : dos::named(0x3A00, name);
}

int unlink(const char *name)
{
    return stopped() ? -1 : dos::named(0x4100, name);
}

// DOS has one permission, read-only; whatever mode is asked for, it is what
// stands between the tool and removing the entry. The directory and label
// bits are the entry's kind, which function 43h refuses to be handed.
int chmod(const char *name, int)
{
    dos::regs r = {0x4300, 0, 0, (unsigned)name, 0};
    if (stopped() || dos::int21(r))
        return -1;
    r.ax = 0x4301;
    r.cx &= ~(unsigned)(FA_RDONLY | FA_LABEL | FA_DIREC) & 0xFF;
    return dos::int21(r) ? -1 : 0;
}

} // namespace plat

namespace {

// The working directory in full, "D:\\PATH", into buf of cwdmax bytes.
char *fullcwd(char *buf)
{
    buf[0] = (char)('A' + dos::drive());
    buf[1] = ':';
    buf[2] = '\\';
    return where(buf + 3) == 0 ? buf : nullptr;
}

} // namespace

namespace plat {

char *getcwd(char *buf, int size)
{
    depth = 0;
    poisoned = false;
    homebuf = buf;
    homeless = fullcwd(home) == nullptr;
    if (homeless)
        return nullptr;
    if (size < (int)strlen(home) + 1)
        return nullptr;
    return strcpy(buf, home);
}

void clrscr()
{
    dos::int10(0x0600, 0x0700, 0x0000, 0x184F); // blank all 25x80, grey on black
    dos::int10(0x0200, 0x0000, 0, 0x0000);      // page 0, row 0, column 0
}

} // namespace plat

namespace {

// Function 68h asks DOS to write out what it still holds of standard output,
// where a write-protected or failing disk shows; a DOS before 3.3 does not
// know the function (error 1), and a device has nothing held.
bool written()
{
    dos::regs r = {0x6800, 1, 0, 0, 0};
    if (dos::int21(r) && (r.ax & 0xFFFF) != 1)
        crt_lost = true;
    return !crt_lost;
}

// What was typed after the answer. COMMAND.COM reads the BIOS keyboard
// buffer once the program ends, so the rest of a word typed at the prompt
// ("yes", "no" and Enter) would become its next command.
bool from_keyboard;
bool line_ended;  // the answer was Enter itself
unsigned keytick; // when the answer came, in BIOS ticks

// Ticks since midnight (about 18.2 a second), read where the BIOS keeps them:
// INT 1Ah would eat the midnight flag that DOS needs to move its date on.
unsigned ticks()
{
    unsigned t;
    asm volatile("pushw %%fs\n\tmovw $0x40, %%ax\n\tmovw %%ax, %%fs\n\tmovl %%fs:0x6C, %0\n\tpopw %%fs"
                 : "=r"(t)
                 :
                 : "ax", "memory");
    return t;
}

unsigned since(unsigned from)
{
    unsigned now = ticks();
    return now >= from ? now - from : now + 0x1800B0 - from; // past midnight
}

// INT 16h: a key is waiting (function 01h clears ZF), and taking one (00h).
bool keywaiting()
{
    bool none;
    unsigned ax = 0x0100;
    asm volatile("int $0x16" : "=@ccz"(none), "+a"(ax) : : "memory");
    return !none;
}

unsigned char takekey()
{
    unsigned ax = 0;
    asm volatile("int $0x16" : "+a"(ax) : : "memory");
    return (unsigned char)ax;
}

// Drops the rest of the word typed after the answer, up to its Enter or a
// pause (5 ticks after the answer; 18, about a second, once a word is being
// typed; 5 seconds at most), then whatever else waits (function 0Ch with no
// function after it). The removal never waits for this.
void discard()
{
    unsigned last = keytick, gap = 5, begun = ticks();
    while (!line_ended && since(begun) < 91) {
        if (keywaiting()) {
            if (takekey() == '\r')
                break;
            last = ticks();
            gap = 18;
        } else if (since(last) >= gap) {
            break;
        }
    }
    dos::regs r = {0x0C00, 0, 0, 0, 0};
    dos::int21(r);
}

} // namespace

namespace plat {

// From the keyboard, function 0Ch flushes what was typed ahead and reads one
// key with 07h, which neither echoes nor looks for Ctrl-C, so that key is
// just an answer other than Y. From a file or another device, one byte is
// read through the handle, where the end of the input shows as no byte
// (07h would return whatever it last held). A break or critical error noted
// before the answer is taken as no answer. The echo goes to the screen, not
// to standard output: the key is not among what the tool reports.
int getche()
{
    unsigned char key;

    if (!written() || dos_hit != 0)
        return -1;
    dos::regs r = {0x4400, 0, 0, 0, 0}; // device information of handle 0
    if (!dos::int21(r) && (r.dx & 0x81) == 0x81) {
        r.ax = 0x0C07;
        dos::int21(r);
        key = (unsigned char)r.ax;
        from_keyboard = true;
        line_ended = key == '\r';
        keytick = ticks();
    } else {
        r = {0x3F00, 0, 1, (unsigned)&key, 0};
        if (dos::int21(r) || (r.ax & 0xFFFF) != 1)
            return -1;
    }
    if (dos_hit != 0)
        return -1;
    dos::int10(0x0E00 | key, 0x0007);
    return key;
}

int deep(int (*fn)(const char *), const char *arg)
{
    return fn(arg); // the one stack there is: chdir watches how much is left
}

int guard(const char *name, ffblk *)
{
    if (hasdrive(name) && (unsigned)(upper(name[0]) - 'A') != dos::drive())
        return G_DRIVE;
    return G_OK;
}

int mark(dirmark *m)
{
    return fullcwd(m->path) != nullptr ? 0 : -1;
}

// name leads from the working directory to the target: one component, or one
// absolute component, either perhaps behind the current drive's prefix.
int same(const char *typed, const ffblk *rec, const dirmark *m)
{
    char here[cwdmax + pathmax];
    const char *name = typed;
    int n;

    if (hasdrive(name)) {
        if ((unsigned)(upper(name[0]) - 'A') != dos::drive())
            return -1;
        name += 2;
    }
    if (name[0] == '\\') {
        here[0] = (char)('A' + dos::drive());
        here[1] = ':';
        n = 2;
    } else {
        if (fullcwd(here) == nullptr)
            return -1;
        n = (int)strlen(here);
        if (here[n - 1] != '\\')
            here[n++] = '\\';
    }
    strcpy(here + n, name);
    // DOS cuts a component longer than 8.3 as it looks the name up, so
    // "LONGNAMEX" entered LONGNAME; ask DOS what the name it was given means.
    char canon[128];
    if (!sameuc(here, m->path) && (dos::truename(here, canon) != 0 || !sameuc(canon, m->path)))
        return -1;
    hand(typed, rec);
    return 0;
}

} // namespace plat

namespace plat {

// A critical error answered with Ignore leaves no trace in what the call
// reports, so a run that met any critical error never ends as a success.
int finish(int status)
{
    if (from_keyboard)
        discard();
    return written() && !(dos_hit & 1) ? status : 255;
}

} // namespace plat
