// The terminal (terminal.cpp): the screen, the key and the settings held
// from the answer to the end of the run.
#ifndef TREEAX_TERMINAL_H
#define TREEAX_TERMINAL_H

#include <stddef.h>

namespace plat {
namespace posix {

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

// The controlling terminal, opened once; -1 when there is none.
int tty();

// write(2) until all of it is out or the descriptor fails; safe in a signal
// handler.
void writeall(int fd, const char *p, size_t n);

} // namespace posix
} // namespace plat

#endif
