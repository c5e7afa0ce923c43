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

// Why the removal stops, once it must: one state for the walk, the
// workers and the signal handlers. 0 while it goes on; a signal number
// once a signal asked the run to end (finish() then re-raises it); or
// halt_poison once a step landed somewhere the walk did not expect, which
// the next walk (getcwd) forgets. Nothing more is deleted while it is set.
constexpr int halt_poison = -1;
inline std::atomic<int> halt_reason{0};
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers set the stop state");

inline bool stopping() { return halt_reason.load(std::memory_order_relaxed) != 0; }
inline int stop_signal() { int r = halt_reason.load(std::memory_order_relaxed); return r > 0 ? r : 0; }
// A signal always says why, even over a poisoned walk; a poison never
// overwrites a signal.
inline void halt_by_signal(int sig) { halt_reason.store(sig, std::memory_order_relaxed); }
inline void poison()
{
    int none = 0;
    halt_reason.compare_exchange_strong(none, halt_poison, std::memory_order_relaxed);
}
inline void unpoison()
{
    int was = halt_poison;
    halt_reason.compare_exchange_strong(was, 0, std::memory_order_relaxed);
}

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

// The terminal (terminal.cpp) and the signals it shares with the removal
// bracket. The caller's action for every signal the tool ever catches is
// noted once, before the first is caught, and put back exactly.
void signals_note();
void signals_catch(const int *sigs, size_t n, void (*handler)(int), int flags);
void signals_restore();
// The caller's own action for sig, back in place.
void signal_as_caller(int sig);
// The caller's terminal settings back at once, if the key's raw mode is on;
// safe in a signal handler.
void terminal_back();
// After the removal's own handlers are gone: the terminal held since the
// answer keeps the handlers that give it back.
void terminal_rearm();
// The end of the hold: what was typed after the answer is dropped and the
// caller's settings are back.
void terminal_release();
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
