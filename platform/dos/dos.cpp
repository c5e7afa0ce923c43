// The platform verbs on MS-DOS, straight onto INT 21h and the video BIOS.

#include "platform.h"

#include "doscall.h"

static_assert(sizeof(plat::ffblk) == 43, "ffblk must be the DOS find record");

namespace {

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

int findfirst(const char *name, ffblk *rec, int mask)
{
    setdta(rec);
    dos::regs r = {0x4E00, 0, (unsigned)mask, (unsigned)name, 0};
    return nolabel(dos::int21(r), rec);
}

int findnext(ffblk *rec)
{
    setdta(rec);
    dos::regs r = {0x4F00, 0, 0, 0, 0};
    return nolabel(dos::int21(r), rec);
}

void findclose(ffblk *)
{
    // DOS keeps all search state in the record itself.
}

int chdir(const char *name)
{
    return dos::named(0x3B00, name);
}

int rmdir(const char *name)
{
    return dos::named(0x3A00, name);
}

int unlink(const char *name)
{
    return dos::named(0x4100, name);
}

// DOS has one permission, read-only; whatever mode is asked for, it is what
// stands between the tool and removing the entry. The directory and label
// bits are the entry's kind, which function 43h refuses to be handed.
int chmod(const char *name, int)
{
    dos::regs r = {0x4300, 0, 0, (unsigned)name, 0};
    if (dos::int21(r))
        return -1;
    r.ax = 0x4301;
    r.cx &= ~(unsigned)(FA_RDONLY | FA_LABEL | FA_DIREC) & 0xFF;
    return dos::int21(r) ? -1 : 0;
}

char *getcwd(char *buf, int size)
{
    char path[64]; // function 47h writes at most 64 bytes
    dos::regs r = {0x4700, 0, 0, 0, (unsigned)path};
    int n = 0;

    if (dos::int21(r))
        return nullptr;
    while (path[n] != 0)
        n++;
    if (size < n + 4)
        return nullptr;
    buf[0] = (char)('A' + dos::drive());
    buf[1] = ':';
    buf[2] = '\\';
    for (int i = 0; i <= n; i++)
        buf[3 + i] = path[i];
    return buf;
}

void clrscr()
{
    dos::int10(0x0600, 0x0700, 0x0000, 0x184F); // blank all 25x80, grey on black
    dos::int10(0x0200, 0x0000, 0, 0x0000);      // page 0, row 0, column 0
}

// Function 07h neither echoes nor looks for Ctrl-C, so that key is just an
// answer other than Y. The echo goes to the screen, not to standard output:
// the key is not among what the tool reports.
int getche()
{
    dos::regs r = {0x0700, 0, 0, 0, 0};
    dos::int21(r);
    unsigned c = r.ax & 0xFF;
    dos::int10(0x0E00 | c, 0x0007);
    return (int)c;
}

int deep(int (*fn)(const char *), const char *arg)
{
    return fn(arg); // DOS paths are 64 bytes at most: the stack is deep enough
}

int guard(const char *name, ffblk *)
{
    if (hasdrive(name) && (unsigned)(upper(name[0]) - 'A') != dos::drive())
        return G_DRIVE;
    return G_OK;
}

int mark(dirmark *m)
{
    return getcwd(m->path, sizeof m->path) != nullptr ? 0 : -1;
}

// name leads from the working directory to the target: one component, or one
// absolute component, either perhaps behind the current drive's prefix.
int same(const char *name, const ffblk *, const dirmark *m)
{
    char here[cwdmax + pathmax];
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
        if (getcwd(here, cwdmax) == nullptr)
            return -1;
        n = (int)strlen(here);
        if (here[n - 1] != '\\')
            here[n++] = '\\';
    }
    strcpy(here + n, name);
    if (sameuc(here, m->path))
        return 0;
    // DOS cuts a component longer than 8.3 as it looks the name up, so
    // "LONGNAMEX" entered LONGNAME; ask DOS what the name it was given means.
    char canon[128];
    return dos::truename(here, canon) == 0 && sameuc(canon, m->path) ? 0 : -1;
}

} // namespace plat

namespace plat {

int finish(int status)
{
    return status;
}

} // namespace plat
