// The signals of the POSIX backend, in one place: why the removal stops,
// what the caller had set for every signal the run catches, and the two
// signals that belong to no one part, the stop (Ctrl-Z) and a broken pipe.
#ifndef TREEAX_SIGNALS_H
#define TREEAX_SIGNALS_H

#include <signal.h>
#include <stddef.h>

#include <atomic>

namespace plat {
namespace posix {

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

// The caller's action for every signal the tool ever catches is noted once,
// before the first is caught, and put back exactly. A signal the caller
// ignores (nohup, a shell's trap '') stays ignored: signals_catch passes it
// over.
void signals_note();
void signals_catch(const int *sigs, size_t n, void (*handler)(int), int flags);
// The caller's actions back for every signal that asks the run to end; the
// stop and the broken pipe keep their own handlers (see below).
void signals_restore();
// The caller's own action for sig, back in place.
void signal_as_caller(int sig);

// Ctrl-Z. While any part of the run has something on the terminal to take
// back before the process stops (the key's settings, the progress line),
// it holds the stop: the progress line is erased and the terminal's
// settings given back, the process stops where it is, and once continued
// each part takes the terminal again as far as it may. Counted: the
// caller's action is back once the last holder lets go.
void stops_held();
void stops_let_go();

} // namespace posix
} // namespace plat

#endif
