// What the files of the POSIX backend share among themselves; nothing here
// is part of the verb contract.
#ifndef TREEAX_POSIX_H
#define TREEAX_POSIX_H

#include <signal.h>
#include <stddef.h>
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

// write(2) until all of it is out or the descriptor fails; safe in a signal
// handler.
void writeall(int fd, const char *p, size_t n);

} // namespace posix
} // namespace plat

#endif
