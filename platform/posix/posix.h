// What the files of the POSIX backend share among themselves; nothing here
// is part of the verb contract.
#ifndef TREEAX_POSIX_H
#define TREEAX_POSIX_H

#include <signal.h>
#include <sys/types.h>

namespace plat {
namespace posix {

// Signals that end a run during a removal (terminal.cpp). They are only
// noted: the walk stops deleting as if poisoned, and finish() re-raises the
// signal once the working directory is restored and the texts are out.
extern volatile sig_atomic_t stop_signal; // the signal number, once one came
void removal_begins(); // before the remover starts: catch what the caller did not ignore
void removal_ends();   // after it returned: the caller's actions, exactly
bool stopping();       // a stop signal came: delete nothing more

} // namespace posix
} // namespace plat

#endif
