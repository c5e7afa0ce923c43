// The progress line: what a long removal shows on the terminal while it
// runs. A thread of its own draws it from the count of entries removed so
// far, which the deleting code keeps with one relaxed atomic add per entry;
// nothing is looked at per entry for it.
//
// The line goes on the row below the echoed key and is drawn so that its
// erasure gives back exactly the screen the removal would have left without
// it: the cursor is saved after the echo, moved down one row (scrolling once
// if the echo sits on the last row), and saved again at the echo's column on
// that row. Erasing clears that row, restores the second save and goes one
// row up, which is the echo's row and column whether or not the screen had
// to scroll. Scrolling early changes nothing when the tool's own text follows
// on the terminal, since that text starts with a line feed.

#include "posix.h"

#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

// From terminfo, declared here rather than through <term.h> (whose
// capability macros would rename our own code).
extern "C" {
struct term;
int setupterm(const char *term, int fd, int *errret);
term *set_curterm(term *nterm);
int del_curterm(term *oterm);
char *tigetstr(const char *capname);
int tigetnum(const char *capname);
char *tiparm(const char *str, ...);
int tputs(const char *str, int affcnt, int (*putc)(int));
}

namespace plat {
namespace posix {

std::atomic<unsigned long> removed{0};

namespace {

const long long second = 1000000000LL;
const long long threshold = second; // quieter than this, a removal shows nothing
const long long period = second / 10;

// Who may write to the terminal. OFF: nothing drawn yet; WRITING: the
// drawing thread is in the middle of a write; DRAWN: a line is on the
// screen; GONE: never again (the end, or an interrupt).
enum { OFF, WRITING, DRAWN, GONE };
std::atomic<int> state{GONE};
static_assert(std::atomic<int>::is_always_lock_free, "the signal path needs a lock-free state");

int fd = -1;
const char *termname;
long long t0;

// Made once the terminal is known, before the state first leaves OFF, and
// only read afterwards: the signal path may use them.
char room[128]; // before the first line: the row below, and the saved place
size_t roomlen;
char erase[128];
size_t eraselen;
char cr[32], el[32];
size_t crlen, ellen;
int defcols;
bool utf8;

pthread_t drawer;
bool drawing;
pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t wake;
bool stop;

long long now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * second + ts.tv_nsec;
}


// tputs hands out one byte at a time; padding, if any, is turned into what
// the terminal needs.
char *sink;
size_t sinkcap, sinklen;
bool sinkfull;

int collect(int c)
{
    if (sinklen < sinkcap)
        sink[sinklen++] = static_cast<char>(c);
    else
        sinkfull = true;
    return c;
}

bool cap(const char *s, char *buf, size_t cap, size_t *len)
{
    if (!s || s == reinterpret_cast<char *>(-1) || !*s)
        return false;
    sink = buf + *len;
    sinkcap = cap - *len;
    sinklen = 0;
    sinkfull = false;
    tputs(s, 1, collect);
    *len += sinklen;
    return !sinkfull;
}

bool capname(const char *name, char *buf, size_t size, size_t *len) { return cap(tigetstr(name), buf, size, len); }

// What the terminal needs to draw and to erase the line. Without a way to go
// back to the start of a row, clear it, and come back to the echo, nothing
// is shown.
bool learn()
{
    // The terminal's description is read for this alone and then dropped,
    // leaving the one the rest of the backend set up in place.
    term *before = set_curterm(nullptr);
    int err = 0;
    bool ok = false;
    if (setupterm(termname, fd, &err) == 0) {
        char *down = tigetstr("cud");
        char *down1 = nullptr;
        if (down && down != reinterpret_cast<char *>(-1))
            down1 = tiparm(down, 1);
        crlen = ellen = roomlen = eraselen = 0;
        // room: save, line feed (which scrolls if it must), back, down
        // without scrolling (now there is a row below), save again.
        ok = capname("cr", cr, sizeof cr, &crlen) && capname("el", el, sizeof el, &ellen) &&
             capname("sc", room, sizeof room, &roomlen) && cap("\n", room, sizeof room, &roomlen) &&
             capname("rc", room, sizeof room, &roomlen) && cap(down1, room, sizeof room, &roomlen) &&
             capname("sc", room, sizeof room, &roomlen) && capname("cr", erase, sizeof erase, &eraselen) &&
             capname("el", erase, sizeof erase, &eraselen) && capname("rc", erase, sizeof erase, &eraselen) &&
             capname("cuu1", erase, sizeof erase, &eraselen);
        defcols = tigetnum("cols");
        term *mine = set_curterm(before);
        del_curterm(mine);
    } else {
        set_curterm(before);
    }
    if (defcols <= 0)
        defcols = 80;

    // The separator is a middle dot where the terminal speaks UTF-8. The
    // locale is looked at without making it the process's own.
    utf8 = false;
    locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (loc) {
        utf8 = strcmp(nl_langinfo_l(CODESET, loc), "UTF-8") == 0;
        freelocale(loc);
    }
    return ok;
}

// Digits grouped by thousands.
size_t grouped(char *out, unsigned long long v)
{
    char digits[32];
    int n = snprintf(digits, sizeof digits, "%llu", v);
    size_t len = 0;
    for (int i = 0; i < n; i++) {
        if (i > 0 && (n - i) % 3 == 0)
            out[len++] = ',';
        out[len++] = digits[i];
    }
    return len;
}

// " 123,456 removed · 41,200/s · 0:03", cut to at most cols columns: every
// character here takes one column, the dot two bytes.
size_t compose(char *out, size_t size, unsigned long count, long long elapsed, int cols)
{
    char text[160];
    size_t len = 0;
    const char *sep = utf8 ? " \xc2\xb7 " : " - ";
    unsigned long long rate =
        static_cast<unsigned long long>(static_cast<double>(count) * second / static_cast<double>(elapsed));
    long long secs = elapsed / second;

    text[len++] = ' ';
    len += grouped(text + len, count);
    len += static_cast<size_t>(snprintf(text + len, sizeof text - len, " removed%s", sep));
    len += grouped(text + len, rate);
    len += static_cast<size_t>(snprintf(text + len, sizeof text - len, "/s%s", sep));
    if (secs >= 3600)
        len += static_cast<size_t>(snprintf(text + len, sizeof text - len, "%lld:%02lld:%02lld", secs / 3600,
                                            secs / 60 % 60, secs % 60));
    else
        len += static_cast<size_t>(snprintf(text + len, sizeof text - len, "%lld:%02lld", secs / 60, secs % 60));

    size_t used = 0;
    int columns = 0;
    for (size_t i = 0; i < len && used < size; i++) {
        bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts && columns == cols)
            break;
        columns += starts;
        out[used++] = text[i];
    }
    return used;
}

// Writes one frame unless the line has gone meanwhile. A frame cut short by
// progress_gone() is erased here, since the signal path could not know how
// much of it had reached the screen.
bool show(const char *buf, size_t n, bool first)
{
    int expect = first ? OFF : DRAWN;
    if (!state.compare_exchange_strong(expect, WRITING))
        return false;
    posix::writeall(fd, buf, n);
    expect = WRITING;
    if (!state.compare_exchange_strong(expect, DRAWN)) {
        posix::writeall(fd, erase, eraselen);
        return false;
    }
    return true;
}

// Sleeps until the deadline or until progress_end(); true for the latter.
bool sleep_until(long long deadline)
{
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(deadline / second);
    ts.tv_nsec = static_cast<long>(deadline % second);
    pthread_mutex_lock(&mu);
    while (!stop && pthread_cond_timedwait(&wake, &mu, &ts) != ETIMEDOUT) {
    }
    bool stopped = stop;
    pthread_mutex_unlock(&mu);
    return stopped;
}

void *draw(void *)
{
    long long next = t0 + threshold;
    if (sleep_until(next) || !learn())
        return nullptr;
    char frame[512];
    char last[160];
    size_t lastlen = 0;
    bool first = true;
    for (;;) {
        long long t = now();
        struct winsize ws;
        int cols = ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : defcols;
        char text[160];
        // One column stays free: a character in the last one would leave
        // some terminals about to wrap.
        size_t len = compose(text, sizeof text, removed.load(std::memory_order_relaxed), t - t0, cols - 1);
        if (first || len != lastlen || memcmp(text, last, len) != 0) {
            size_t n = 0;
            if (first) {
                memcpy(frame, room, roomlen);
                n = roomlen;
            }
            memcpy(frame + n, cr, crlen);
            n += crlen;
            memcpy(frame + n, text, len);
            n += len;
            memcpy(frame + n, el, ellen);
            n += ellen;
            if (!show(frame, n, first))
                return nullptr;
            first = false;
            memcpy(last, text, len);
            lastlen = len;
        }
        next += period;
        if (next < t)
            next = t + period;
        if (sleep_until(next))
            return nullptr;
    }
}

} // namespace

void progress_begin()
{
    removed.store(0, std::memory_order_relaxed);
    state = GONE;
    termname = getenv("TERM");
    if (!termname || !*termname || strcmp(termname, "dumb") == 0)
        return;
    // The run's own terminal descriptor, never closed: the signal path may
    // still be writing to it while the removal ends.
    fd = posix::tty();
    if (fd < 0)
        return;
    t0 = now();
    stop = false;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &ca);
    pthread_condattr_destroy(&ca);
    state = OFF;

    // The drawer takes no signals: a handler never interrupts its writes,
    // and never runs where it could wait on them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    drawing = pthread_create(&drawer, nullptr, draw, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!drawing) {
        state = GONE;
        pthread_cond_destroy(&wake);
    }
}

void progress_end()
{
    if (!drawing)
        return;
    pthread_mutex_lock(&mu);
    stop = true;
    pthread_cond_signal(&wake);
    pthread_mutex_unlock(&mu);
    pthread_join(drawer, nullptr);
    drawing = false;
    pthread_cond_destroy(&wake);
    progress_gone();
}

void progress_gone()
{
    if (state.exchange(GONE) != DRAWN)
        return;
    int e = errno;
    posix::writeall(fd, erase, eraselen);
    errno = e;
}

} // namespace posix
} // namespace plat
