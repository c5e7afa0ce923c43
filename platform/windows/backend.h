// What the two halves of the Windows backend share: the console's control
// handler (console.cpp) asks the walk (windows.cpp) to stop.
#ifndef TREEAX_WINDOWS_BACKEND_H
#define TREEAX_WINDOWS_BACKEND_H

#include <windows.h>

namespace plat {
namespace win {

// Why the removal stops, once it must: one state for the walk and the
// control handler. halt_none while it goes on; halt_signal once a control
// event asked the run to end after the answer (finish then ends the run by
// it); halt_poison once a step landed where the walk did not expect, which
// the next walk (getcwd) forgets. While it is set nothing is deleted,
// opened up or entered, and no step out is taken: only the restore goes.
enum : LONG { halt_none = 0, halt_signal = 1, halt_poison = 2 };
extern volatile LONG halt_reason;

inline bool stopping() { return halt_reason != halt_none; }
inline bool stopped_by_signal() { return halt_reason == halt_signal; }
// A signal always says why, even over a poisoned walk; a poison never
// overwrites a signal.
inline void halt_by_signal() { InterlockedExchange(&halt_reason, halt_signal); }
inline void poison() { InterlockedCompareExchange(&halt_reason, halt_poison, halt_none); }
inline void unpoison() { InterlockedCompareExchange(&halt_reason, halt_none, halt_poison); }

} // namespace win
} // namespace plat

#endif
