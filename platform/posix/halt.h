// Why a removal stops: the one state the walk, the workers and the signal
// handlers share.
#ifndef TREEAX_HALT_H
#define TREEAX_HALT_H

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

} // namespace posix
} // namespace plat

#endif
