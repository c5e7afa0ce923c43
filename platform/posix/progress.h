// The progress line (progress.cpp) and the count it shows.
#ifndef TREEAX_PROGRESS_H
#define TREEAX_PROGRESS_H

#include <atomic>

namespace plat {
namespace posix {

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

} // namespace posix
} // namespace plat

#endif
