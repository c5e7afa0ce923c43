// The verbs the tool is built on. The tool source includes nothing else, so
// that one unit compiles unchanged for every backend; everything that differs
// between systems sits behind these declarations and in the backend's own
// platdefs.h, which CMake puts on the include path.
//
// This header is the contract. A backend may rely on nothing about the order
// or the arguments of the tool's calls beyond what is written here, and must
// keep every promise written here, however it does its work inside.
//
// Results: 0 for success and -1 (or another non-zero value) for failure,
// unless a verb says otherwise.
//
// The walk. The tool moves through the tree by the working directory:
// chdir(name) into an entry it was handed, chdir("..") back out, and names of
// single components for everything in between. A backend must make every
// such step land exactly where the tool believes it is, and must refuse a
// step it cannot prove:
//  - chdir(name) enters only the directory that a find verb (or same) handed
//    out last, by the very text it was handed out under, once, and only if
//    the name still leads to that very directory (same identity, no link
//    followed, same mount as the confirmed target where the backend can
//    tell). Any other name is refused, as is any name once the entry handed
//    out last was not a directory. A backend whose recursion stack runs low
//    (see deep) refuses entering too.
//  - chdir("..") is refused unless it undoes an earlier entering, and it
//    must land in the directory that entering started from. A step out that
//    fails or lands elsewhere poisons the walk: from then on every verb that
//    deletes or changes anything (unlink, rmdir, chmod) fails, and so does
//    every further chdir other than the restore, until the next getcwd.
//  - Inside the tree (in a directory entered with chdir), a directory is
//    enumerated once: findfirst("*.*") a second time in it fails, and so
//    does a literal name; unlink, chmod and chdir act only on the entry its
//    enumeration handed out last, and rmdir only on the directory just
//    stepped out of. Outside the tree (where getcwd found the process, and
//    the target's parent) names are looked up as the system takes them.
// A backend for a system where nothing can rearrange the tree under the walk
// (DOS: one task, no links, no mounts inside a drive) may take these rules
// as given by the tool's own order of calls instead of proving each step.
// A backend may stand in a directory without moving the process's working
// directory, as long as every step is proved as above and the restore lands
// exactly where getcwd saved.
//
// What a backend may defer. Inside the tree (after the remover entered the
// target and before it steps back out of it), unlink and rmdir may be queued
// and done later, by other threads, in any order that keeps these rules:
//  - work is bound to the directory it was asked in, never to a name
//    relative to wherever the process stands when it runs;
//  - a directory is removed only after everything queued beneath it is done;
//  - once the walk is poisoned, or interrupted, no queued work runs;
//  - the removal of the target itself (the rmdir made after stepping out of
//    it) is never deferred: it waits for all queued work and reports the
//    truth, 0 only when the very directory that was confirmed is gone.
// Results of deferred verbs are reported as 0; the tool never reads them.
// Single deletions therefore need not happen in the order the enumeration
// delivered their entries, nor one at a time.
// Nothing else may be deferred: chdir, chmod and the find verbs act at once.
// A backend may read directories before the walk gets there, each opened
// relative to its parent with no link followed, and deliver from what was
// read. Entering such a directory takes the very one that was read
// (identity and mount); the proof that it still lies where it was read may
// come after the chdir, as may the proof of a step out, but before
// anything more is deleted in that directory or beneath it, and a
// directory found elsewhere stops the removal as a poisoned walk does.
// Descriptors held for queued work and for directories read ahead stay
// well under the process's limit: past its budget a backend waits for its
// work rather than fail, so a tree of any depth still goes.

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

// One find record. Field order is fixed; the size of the opaque search state
// and the form of the name are the platform's own: ffname is an array that
// holds the name where names are short, or a pointer to the whole name where
// they are not. Such a pointer stays valid until the next find call on this
// record (for a looked-up name: as long as the caller's name it points into).
// Only ff_attrib and ff_name are promised to mean anything; a backend need
// not fill the date, time and size.
struct ffblk {
    char ff_reserved[PLAT_FF_RESERVED];
    unsigned char ff_attrib;
    unsigned short ff_ftime;
    unsigned short ff_fdate;
    int ff_fsize;
    ffname ff_name;
} PLAT_PACKED;

// Reasons a located name is refused by the platform's own rules.
// G_GONE: the name leads to no entry after all (a name that reads as a
// search pattern found something else). G_HERE: the name leads to the
// working directory or one above it, which the system will not let go of,
// so that a removal would only empty it.
enum { G_OK = 0, G_LINK = 1, G_ROOT = 2, G_DRIVE = 3, G_GONE = 4, G_HERE = 5 };

// findfirst(name, rec, mask): the exact text "*.*" starts an enumeration of
// the working directory, "." and ".." included; any other name is looked up
// as it stands (a link is not followed) and delivers that one entry. Outside
// the tree, a backend where "*" is an ordinary character looks "*.*" up as
// such a name when the working directory can be searched but not read.
// Entries whose hidden, system or directory bits are not in mask are passed
// over.
// 0 when an entry was delivered into rec. An enumeration delivers every
// entry that was there when it started exactly once, whatever is deleted in
// between and whatever other enumerations run meanwhile, and all its state
// lives in rec. FA_RDONLY marks a directory the remover could not empty as
// it stands; a backend whose files' own modes do not decide their deletion
// never sets it on a file.
int findfirst(const char *name, ffblk *rec, int mask);
int findnext(ffblk *rec);
// Releases what an unfinished search holds; harmless on a finished one.
void findclose(ffblk *rec);

// chdir(name): see "The walk" above. chdir(p), with p the very buffer last
// handed to getcwd, is the restore: back to the directory that getcwd saved,
// by its identity and not by the text in the buffer, and never into one that
// has since been removed.
int chdir(const char *name);
// rmdir and unlink take one component in the working directory (or, outside
// a walk, a name as the system takes it). See above for what may be deferred.
int rmdir(const char *name);
int unlink(const char *name);
// chmod(name, 0x180) opens up the entry name that a find verb just handed
// out, so that the remover can empty and remove it; it acts on that very
// entry or not at all, never through a link or a name that now leads
// elsewhere. A backend that never marks a file read-only refuses to change
// a file, and one that only ever opens up refuses a mode without 0x80.
int chmod(const char *name, int mode);
// getcwd saves the working directory (for the restore) and writes its text
// into buf when it fits. It also starts a new walk: whatever the backend
// believed about where it stands, the confirmed target, and a poisoned walk,
// are forgotten. The entry handed out last stays handed out, so chmod and
// chdir may still act on the name the driver located before it.
char *getcwd(char *buf, int size);
// Clears the screen: the terminal, not standard output.
void clrscr();
// Makes everything printed so far reach standard output, then waits for one
// key without Enter, echoes it to the terminal and returns its code.
// Returns -1 when the texts printed so far could not be written, or when no
// key can be read; a key typed before the call is not an answer.
int getche();

// Runs fn(arg) on a stack of the backend's own, of a fixed size large
// enough for a deep tree, and returns fn's result. -1 without calling fn
// when that stack cannot be had. The backend keeps the recursion from
// overrunning it: entering a directory is refused once too little stack
// remains, so a tree too deep ends as a partial removal, never as a crash.
// While fn runs, a signal that asks the run to end (where the system has
// them) stops the walk as a poisoned walk is stopped, between two entries;
// the tool then restores and reports as after any failed removal, and
// finish() ends the run by that signal. A signal the caller ignores stays
// ignored, and the caller's actions are back when deep returns.
// While fn runs, the backend may show its progress on the terminal (never on
// standard output); whatever it shows is gone when deep returns, so the
// tool's next text lands where it would have.
int deep(int (*fn)(const char *), const char *arg);

// Platform refusals of a name that findfirst located into rec; refills rec
// from a fresh lookup of name.
int guard(const char *name, ffblk *rec);

// mark() notes the working directory; same() returns 0 ("the same") only
// when name, looked up from here, is the directory located into rec and
// noted in m, and non-zero otherwise. On 0 the name is handed out as by a
// find verb, so chdir(name) may enter it, and the directory becomes the
// confirmed target whose mount the walk stays on: no directory on another
// mount is entered or opened up.
int mark(dirmark *m);
int same(const char *name, const ffblk *rec, const dirmark *m);

// The last call of every run: makes everything printed reach standard
// output and returns status, or 255 when any text could not be written.
// After a signal stopped the removal it ends the process by that signal
// instead, with the caller's action for it back in place.
int finish(int status);

} // namespace plat

#endif
