// The terminal and the signals it shares with the removal bracket
// (terminal.cpp).
#ifndef TREEAX_TERMINAL_H
#define TREEAX_TERMINAL_H

#include <stddef.h>

namespace plat {
namespace posix {

// The caller's action for every signal the tool ever catches is noted
// once, before the first is caught, and put back exactly.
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

// The controlling terminal, opened once; -1 when there is none.
int tty();

// write(2) until all of it is out or the descriptor fails; safe in a signal
// handler.
void writeall(int fd, const char *p, size_t n);

} // namespace posix
} // namespace plat

#endif
