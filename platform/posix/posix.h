// What the files of the POSIX backend share among themselves; nothing here
// is part of the verb contract.
#ifndef TREEAX_POSIX_H
#define TREEAX_POSIX_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

namespace plat {
namespace posix {

// The recursion's stack (stack.cpp). deep() runs the remover on a fixed
// reservation of stack_default bytes; stack_margin of it is kept back for
// the deepest work one level does below the point where it decides to go
// one level further (the remover's frame, the backend's verbs, the C
// library, a signal frame, and all of that under AddressSanitizer).
constexpr size_t stack_default = size_t(256) << 20;
constexpr size_t stack_margin = size_t(256) << 10;

// False once the caller runs on the recursion's stack with less than
// stack_margin of it left: entering one more directory is then refused.
// True on any other thread, and when no deep() runs.
bool stack_room();

// For the tests only, to show a too-deep tree without building millions of
// levels: the size deep() reserves from now on; 0 puts back stack_default.
void stack_size_for_tests(size_t bytes);

// Signals that end a run during a removal (terminal.cpp). They are only
// noted: the walk stops deleting as if poisoned, and finish() re-raises the
// signal once the working directory is restored and the texts are out.
extern volatile sig_atomic_t stop_signal; // the signal number, once one came
void removal_begins(); // before the remover starts: catch what the caller did not ignore
void removal_ends();   // after it returned: the caller's actions, exactly
bool stopping();       // a stop signal came: delete nothing more

// The progress line of a long removal, on the terminal (never on standard
// output). progress_begin() when the removal starts; progress_end() when it
// has ended, before the tool prints anything: the line is then erased
// completely. progress_gone() erases it at once and for good, and may be
// called from a signal handler.
void progress_begin();
void progress_end();
void progress_gone();
// Entries removed so far: bumped (relaxed) wherever a deletion succeeds,
// from any thread.
extern std::atomic<unsigned long> removed;

// The controlling terminal, opened once; -1 when there is none.
int tty();

// write(2) until all of it is out or the descriptor fails; safe in a signal
// handler.
void writeall(int fd, const char *p, size_t n);

// Who a directory entry is: device, inode and mount, as statx reports them.
// Where the kernel cannot tell the mount, mnt is 0 for every entry.
struct dirid {
    uint64_t dev;
    uint64_t ino;
    uint64_t mnt;
};

inline bool sameid(const dirid &a, const dirid &b) { return a.dev == b.dev && a.ino == b.ino && a.mnt == b.mnt; }

// statx of name relative to dirfd (AT_EMPTY_PATH with ""), no link followed.
// mode may be null.
int idat(int dirfd, const char *name, dirid *id, unsigned *mode);

// Reads the whole directory behind fd, from where its offset stands, into
// one buffer: per entry its d_type byte, its name and a terminator. Null
// when it could not be read to the end (or holds nothing).
char *read_listing(int fd, uint32_t *len);

// deep() brackets the remover with these: in between, the walk hands its
// deletions inside the tree to the engine when there is more than one CPU.
void engine_begin();
void engine_end();

// The deletion engine. The walk hands it the directories it enters and the
// deletions it is asked for; the workers do them, each bound to a
// descriptor of the directory it belongs to, and read directories ahead of
// the walk. All of it lives between start() and end().
struct dnode;

namespace engine {

// Where the workers' deletions go: a test may watch or delay them.
extern int (*sys_unlinkat)(int dirfd, const char *name, int flags);

// Workers and descriptor budget that engine_begin() uses instead of the
// machine's, when nonzero; only tests set them.
extern int want_workers, want_budget;

// The number of CPUs this process may run on.
int cpus();
// Descriptors the engine may hold, well under the process's limit.
int fd_budget();
// Starts the pool. With fewer than two workers nothing starts and the
// walk does every verb at once itself.
bool start(int workers, int budget);
bool running();
// From now on no queued deletion runs and no directory is read ahead; the
// workers stop after the entry in hand.
void stop();
bool halted();
// Waits for the workers to quit and lets go of everything still held.
void end();

// The target, just entered through fd (the engine owns fd from here).
dnode *root(int fd, const dirid &id, bool readable);
int fd(const dnode *n);
// Its name in its parent's listing; null for the target.
const char *name(const dnode *n);
// The directory's entries, read now unless a worker read them ahead; the
// engine keeps the buffer until everything in the directory is done. Only
// the first call hands it out; null after that.
char *listing(dnode *n, uint32_t *len);

// What read-ahead found for the subdirectory whose entry sits at offset
// at of n's listing: its mode and identity when it was read, after waiting
// for a read in flight. false when nothing was read ahead for it.
bool ahead(dnode *n, uint32_t at, unsigned *mode, dirid *id);
// Enters the subdirectory name, whose entry sits at offset at of n's
// listing and which was delivered as expect. A directory read ahead is
// taken only if the name still leads to it (same device, inode and mount,
// no link followed); otherwise it is opened now. Null when the name does
// not lead to that very directory.
dnode *enter(dnode *n, const char *name, uint32_t at, const dirid *expect);

// The entry at offset at of n's listing is to be unlinked.
void unlink(dnode *n, uint32_t at);
// Steps out of n into its parent: ".." of n must be the parent the walk
// came from. Null, and the engine stopped, when it is not. n stays held
// until rmdir() or release() says what becomes of it.
dnode *step_out(dnode *n);
// The target's parent is outside the tree: the walk checks where ".." of
// the target leads itself. Lets go of every descriptor the target's
// directory holds that no queued work needs.
void left_root(dnode *root);
// n, just stepped out of, is to be removed once everything beneath it is done.
void rmdir(dnode *n);
// n, just stepped out of, stays.
void release(dnode *n);
// Waits until everything beneath the target is done and lets go of it.
// 0 when the workers finished it all; -1 when the engine was stopped.
int finish(dnode *root);

// What the engine holds now, for tests.
struct census {
    int fds, peak_fds, nodes;
};
census counts();

} // namespace engine

} // namespace posix
} // namespace plat

#endif
