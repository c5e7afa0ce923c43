// What the files of the POSIX backend share among themselves; nothing here
// is part of the verb contract.
#ifndef TREEAX_POSIX_H
#define TREEAX_POSIX_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "signals.h"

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

// Runs fn(ctx) on a thread of its own with the recursion's stack; -1
// without calling fn when that stack or thread cannot be had.
int onstack(int (*fn)(void *), void *ctx);

// The removal bracket (bracket.cpp): how many workers and descriptors a
// removal gets. Tests may set want_workers and want_budget (nonzero: used
// instead of the machine's; want_workers < 0 asks for none).
extern int want_workers, want_budget;
// The quota in a cgroup v2 cpu.max text ("max 100000", "150000 100000"),
// as whole CPUs rounded up; 0 when it sets none. CPUs are the affinity mask
// narrowed by this quota (v2 cpu.max, v1 cfs quota) on the way up.
int quota_cpus(const char *cpumax);

// Forgets the walk's nodes, which the engine has let go of (walk.cpp).
void walk_forget();

// The terminal (terminal.cpp).
// The caller's terminal settings back at once, if the key's raw mode is on;
// safe in a signal handler.
void terminal_back();
// After the removal's own handlers are gone: the terminal held since the
// answer keeps the handlers that give it back.
void terminal_rearm();
// Around a stop (signals.cpp calls them, in its handler): the settings the
// caller had are back, what was typed after the answer is dropped; once
// continued in the foreground, the hold's settings are taken again.
void terminal_stopping();
void terminal_continued();
// The end of the hold: what was typed after the answer is dropped and the
// caller's settings are back.
void terminal_release();
// After a yes the tool goes on and prints its result (walk.cpp says so when
// the walk begins). terminal_end_line(), at the end of the run: where the
// key's echo would be the last thing on the terminal, a line feed there.
void terminal_text_follows();
void terminal_end_line();
// Whether standard output is the controlling terminal.
bool stdout_on_tty();
// Whether some text could not reach standard output, after flushing it.
bool output_lost();

// The progress line of a long removal, on the terminal (never on standard
// output). progress_begin() when the removal starts; progress_end() when it
// has ended, before the tool prints anything: the line is then erased
// completely. progress_gone() erases it at once and for good, and may be
// called from a signal handler.
void progress_begin();
void progress_end();
void progress_gone();
// Around a stop (signals.cpp calls them, in its handler): the line is
// erased and nothing drawn until the process is continued.
void progress_stopping();
void progress_continued();
// Entries removed so far: bumped (relaxed) wherever a deletion succeeds,
// from any thread.
extern std::atomic<unsigned long> removed;

// The controlling terminal, opened once; -1 when there is none.
int tty();

// write(2) until all of it is out or the descriptor fails; safe in a signal
// handler.
void writeall(int fd, const char *p, size_t n);

} // namespace posix
} // namespace plat

#endif
