// The verbs the tool is built on. The tool source includes nothing else, so
// that one unit compiles unchanged for every backend; everything that differs
// between systems sits behind these declarations and in the backend's own
// platdefs.h, which CMake puts on the include path.
#ifndef TREEAX_PLATFORM_H
#define TREEAX_PLATFORM_H

#include "platdefs.h"

namespace plat {

// Attribute bits of a directory entry, as the find services report them.
enum {
    FA_RDONLY = 0x01,
    FA_HIDDEN = 0x02,
    FA_SYSTEM = 0x04,
    FA_LABEL = 0x08,
    FA_DIREC = 0x10,
    FA_ARCH = 0x20
};

// One find record. Field order is fixed; the sizes of the opaque search
// state and of the name are the platform's own.
struct ffblk {
    char ff_reserved[PLAT_FF_RESERVED];
    unsigned char ff_attrib;
    unsigned short ff_ftime;
    unsigned short ff_fdate;
    int ff_fsize;
    char ff_name[PLAT_FF_NAME];
} PLAT_PACKED;

// Reasons a located name is refused by the platform's own rules.
// G_GONE: the name leads to no entry after all (a name that reads as a
// search pattern found something else).
enum { G_OK = 0, G_LINK = 1, G_ROOT = 2, G_DRIVE = 3, G_GONE = 4 };

// A literal name finds that entry (a link is not followed); "*.*" starts an
// enumeration of the working directory. 0 when an entry was delivered.
int findfirst(const char *name, ffblk *rec, int mask);
int findnext(ffblk *rec);
// Releases what an unfinished search holds; harmless on a finished one.
void findclose(ffblk *rec);

int chdir(const char *name);
int rmdir(const char *name);
int unlink(const char *name);
int chmod(const char *name, int mode);
char *getcwd(char *buf, int size);
void clrscr();
int getche();

// Runs fn(arg) on a stack deep enough for a recursion as deep as the tree.
int deep(int (*fn)(const char *), const char *arg);

// Platform refusals of a name that findfirst located into rec.
int guard(const char *name, ffblk *rec);

// mark() notes the working directory; same() is 0 only when name, looked up
// from here, is the directory located into rec and noted in m.
int mark(dirmark *m);
int same(const char *name, const ffblk *rec, const dirmark *m);

} // namespace plat

#endif
