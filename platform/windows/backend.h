// What the two halves of the Windows backend share: the console's control
// handler (console.cpp) asks the walk (windows.cpp) to stop.
#ifndef TREEAX_WINDOWS_BACKEND_H
#define TREEAX_WINDOWS_BACKEND_H

#include <windows.h>

namespace plat {
namespace win {

// Non-zero once a control event asked the run to end after the answer; the
// walk then stops between two entries, and finish ends the run by it.
extern volatile LONG interrupted;

} // namespace win
} // namespace plat

#endif
