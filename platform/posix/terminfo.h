// The compiled terminal descriptions (terminfo.cpp): found and read the way
// the system's terminal library finds them, for the few capabilities the
// backend uses, without loading that library.
#ifndef TREEAX_TERMINFO_H
#define TREEAX_TERMINFO_H

#include <stddef.h>

namespace plat {
namespace posix {

// The largest description either format allows; a reader's buffer holds
// this many bytes.
constexpr size_t tinfo_max = 32768;

// A parsed description: where each section lies in the bytes it was read
// into, every offset checked against them.
struct tinfo {
    const unsigned char *data;
    size_t bools, nbools;
    size_t nums, nnums, numsize;
    size_t offs, nstrs;
    size_t table, tablelen;
};

// Positions of the capabilities used here, as the compiled format numbers
// them.
enum : size_t { tinfo_gn = 6, tinfo_hc = 7 };
enum : size_t { tinfo_cols = 0 };
enum : size_t {
    tinfo_cr = 2,
    tinfo_clear = 5,
    tinfo_ed = 7,
    tinfo_cuu1 = 19,
    tinfo_cud = 107,
    tinfo_rc = 126,
    tinfo_sc = 128,
};

// Whether the n bytes at p are one well-formed description (legacy 16-bit
// numbers, or 32-bit ones); fills t if so.
bool tinfo_parse(const unsigned char *p, size_t n, tinfo *t);
bool tinfo_flag(const tinfo &t, size_t i);
// -1 when absent or cancelled.
long tinfo_num(const tinfo &t, size_t i);
// nullptr when absent or cancelled.
const char *tinfo_str(const tinfo &t, size_t i);

// Whether a terminal's name can only name a file inside a database
// directory.
bool tinfo_name_ok(const char *name);

// Where to look besides the system's directories: $TERMINFO, $HOME (for
// ~/.terminfo) and $TERMINFO_DIRS; nullptr or empty for none.
struct tinfo_env {
    const char *terminfo;
    const char *home;
    const char *dirs;
};
// The process's own, unless it runs with privileges it was given.
tinfo_env tinfo_env_now();

// The first readable, well-formed description of term along the search
// path, read into buf (tinfo_max bytes). A description the terminal
// library would not set up a terminal with (generic, hard copy) counts as
// none.
bool tinfo_load(const char *term, const tinfo_env &env, unsigned char *buf, tinfo *t);

// What s sends to a terminal of today: padding is dropped. Its length, or
// (size_t)-1 when it does not fit in size.
size_t tinfo_put(const char *s, char *out, size_t size);
// s with p1 as its first parameter (the others 0), as sent. (size_t)-1
// also for what this does not evaluate: string parameters, termcap's
// parameters taken without %p, and anything malformed.
size_t tinfo_param(const char *s, long p1, char *out, size_t size);

// What clears the screen of the terminal named term: its own clear; ANSI's
// when it has no description and does not call itself dumb; nothing for a
// dumb one, or one described without a way to clear.
size_t clear_sequence(const char *term, const tinfo_env &env, char *out, size_t size);

} // namespace posix
} // namespace plat

#endif
