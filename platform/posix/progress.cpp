// The progress line: what a long removal shows on the terminal while it
// runs. A thread of its own draws it from the count of entries removed so
// far, which the deleting code keeps with relaxed atomic adds; nothing is
// looked at per entry for it.
//
// The line goes on the row below the cursor, and between two frames the
// cursor rests where the tool left it, after the echoed key: whatever the
// user types, and the terminal's own reflow when it is narrowed, then move
// the cursor as they would without the line. So nothing of the line's place
// is remembered from one frame to the next. Each frame clears from the
// cursor to the end of the screen (the line before, wherever typing or a
// reflow moved it), makes sure there is a row below (a line feed, which
// scrolls if the cursor sits on the last row), draws there and goes back;
// the cursor is saved only within that one write. The erasure is the same
// clearing alone. Scrolling once early changes nothing when the tool's own
// text follows on the terminal, since that text starts with a line feed.
//
// The line never holds up the run: it is written without blocking, a frame
// the terminal cannot take now is dropped (or, if part of it went, the rest
// goes first next time), and it is drawn only while the run's process group
// owns the terminal.

#include "signals.h"
#include "progress.h"
#include "terminal.h"
#include "terminfo.h"

#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace plat {
namespace posix {

std::atomic<unsigned long> removed{0};

namespace {

const long long second = 1000000000LL;
const long long threshold = second; // quieter than this, a removal shows nothing
const long long period = second / 10;
// How long the end of the run waits for a terminal that takes nothing, when
// the tool's own text does not go there after it.
const long long grace = second / 5;

// The line's own descriptor of the controlling terminal, opened once and
// never closed (a signal handler may still be about to use it). Its own
// open file description, because O_NONBLOCK belongs to the description:
// the echo's descriptor, and whatever the caller shares, stay blocking.
int fd = -1;
const char *termname;
long long t0;

// Made once the terminal is known, before the first frame, and only read
// afterwards: the signal path may use them.
char room[128]; // clear below, a row below, go there, save, start of row
size_t roomlen;
char back[32]; // back to where the cursor rested
size_t backlen;
char clear[32]; // the erasure
size_t clearlen;
int defcols;
bool utf8;

// Who writes to the terminal: whoever sets busy, the drawing thread or a
// signal handler on another thread (the drawer takes no signals), or the
// end of the run. A handler that finds it taken never waits for it
// (except the stop, a little): it leaves its request in gone or held, and
// the holder looks at both again after letting go.
std::atomic<bool> busy{false};
std::atomic<bool> gone{true}; // never draw again, and erase what is drawn
std::atomic<bool> held{false}; // stopped: draw nothing until continued
static_assert(std::atomic<bool>::is_always_lock_free, "the signal path needs lock-free flags");

// Only with busy set: the tail of a write the terminal took only part of,
// which must reach it before anything else, and whether a line is on the
// screen once that tail is out.
char owed[512];
size_t owedlen;
bool shown;

bool take() { return !busy.exchange(true, std::memory_order_acquire); }
void let_go() { busy.store(false, std::memory_order_release); }

bool ours() { return tcgetpgrp(fd) == getpgrp(); }

// Writes without waiting; how much went.
size_t put(const char *p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    return done;
}

bool settle()
{
    size_t w = put(owed, owedlen);
    memmove(owed, owed + w, owedlen - w);
    owedlen -= w;
    return owedlen == 0;
}

// Sends p after what is owed; dropped whole when the terminal takes none of
// it. True when any of it went: the screen is then (once the rest is out)
// what p leaves there. With busy set; safe in a signal handler.
bool send(const char *p, size_t n)
{
    if (!settle())
        return false;
    size_t w = put(p, n);
    if (w == 0)
        return false;
    memcpy(owed, p + w, n - w);
    owedlen = n - w;
    return true;
}

// With busy set: takes the line off the screen if the terminal takes the
// erasure now. False while it may still be there. In the background the
// cursor is the user's, and nothing is written.
bool wipe()
{
    if (!ours())
        return true;
    if (shown && send(clear, clearlen))
        shown = false;
    return !shown && settle();
}

// Once gone is set: whoever finds the terminal free wipes. A handler that
// finds it taken leaves that to the holder, who looks at gone again after
// letting go.
void serve_gone()
{
    if (gone.load() && take()) {
        wipe();
        let_go();
    }
}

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

// Appends what s sends, padding dropped; false if it is absent or does not
// fit.
bool cap(const char *s, char *buf, size_t size, size_t *len)
{
    if (!s || !*s)
        return false;
    size_t n = tinfo_put(s, buf + *len, size - *len);
    if (n == static_cast<size_t>(-1))
        return false;
    *len += n;
    return true;
}

// What the terminal needs to draw and to erase the line. Without a way to
// clear to the end of the screen, save and restore the cursor within a
// frame, and move down and up a row without scrolling, nothing is shown.
bool learn()
{
    unsigned char entry[tinfo_max];
    tinfo t;
    bool ok = false;
    if (tinfo_load(termname, tinfo_env_now(), entry, &t)) {
        const char *down = tinfo_str(t, tinfo_cud);
        char down1[64];
        size_t downlen = down ? tinfo_param(down, 1, down1, sizeof down1 - 1) : static_cast<size_t>(-1);
        if (downlen != static_cast<size_t>(-1))
            down1[downlen] = 0;
        const char *ed = tinfo_str(t, tinfo_ed), *sc = tinfo_str(t, tinfo_sc), *rc = tinfo_str(t, tinfo_rc);
        roomlen = backlen = clearlen = 0;
        // room: clear, save, line feed (which scrolls if it must), back,
        // down without scrolling (now there is a row below), save there,
        // start of that row. back: to that saved place, one row up, which
        // is where the cursor rested whether or not the screen scrolled.
        ok = downlen != static_cast<size_t>(-1) && cap(ed, clear, sizeof clear, &clearlen) &&
             cap(ed, room, sizeof room, &roomlen) && cap(sc, room, sizeof room, &roomlen) &&
             cap("\n", room, sizeof room, &roomlen) && cap(rc, room, sizeof room, &roomlen) &&
             cap(down1, room, sizeof room, &roomlen) && cap(sc, room, sizeof room, &roomlen) &&
             cap(tinfo_str(t, tinfo_cr), room, sizeof room, &roomlen) && cap(rc, back, sizeof back, &backlen) &&
             cap(tinfo_str(t, tinfo_cuu1), back, sizeof back, &backlen);
        // Where the width cannot be asked of the terminal: what the caller
        // says it is, else the description's.
        const char *env = getenv("COLUMNS");
        char *end;
        long c = env ? strtol(env, &end, 10) : 0;
        long own = tinfo_num(t, tinfo_cols);
        defcols = static_cast<int>(env && *env && !*end && c > 0 && c < 10000 ? c : own);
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

// One frame, if the terminal is ours and can take it now; the same text is
// not drawn twice in a row.
void tick(char *last, size_t *lastlen)
{
    if (held.load() || !ours())
        return;
    struct winsize ws;
    int cols = ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : defcols;
    char text[160];
    // One column stays free: a character in the last one would leave some
    // terminals about to wrap.
    size_t len = compose(text, sizeof text, removed.load(std::memory_order_relaxed), now() - t0, cols - 1);
    if (!take())
        return;
    if (!gone.load() && !held.load() && settle() && (!shown || len != *lastlen || memcmp(text, last, len) != 0)) {
        char frame[sizeof room + sizeof text + sizeof back];
        size_t n = 0;
        memcpy(frame, room, roomlen);
        n = roomlen;
        memcpy(frame + n, text, len);
        n += len;
        memcpy(frame + n, back, backlen);
        n += backlen;
        if (send(frame, n)) {
            shown = true;
            memcpy(last, text, len);
            *lastlen = len;
        }
    }
    let_go();
}

void *draw(void *)
{
    long long next = t0 + threshold;
    if (sleep_until(next) || !learn())
        return nullptr;
    char last[160];
    size_t lastlen = 0;
    for (;;) {
        tick(last, &lastlen);
        // A request that came while the terminal was ours.
        serve_gone();
        if (gone.load())
            return nullptr;
        long long t = now();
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
    gone.store(true);
    termname = getenv("TERM");
    if (!termname || !*termname || strcmp(termname, "dumb") == 0)
        return;
    if (fd < 0)
        fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    t0 = now();
    stop = false;
    owedlen = 0;
    shown = false;
    held.store(false);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &ca);
    pthread_condattr_destroy(&ca);
    gone.store(false);

    posix::stops_held();

    // The drawer takes no signals: a handler never runs where it could wait
    // for the drawer to let go of the terminal.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    drawing = pthread_create(&drawer, nullptr, draw, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!drawing) {
        gone.store(true);
        posix::stops_let_go();
        pthread_cond_destroy(&wake);
    }
}

void progress_end()
{
    if (!drawing)
        return;
    // The drawer waits for nothing but this: it stops at once.
    pthread_mutex_lock(&mu);
    stop = true;
    pthread_cond_signal(&wake);
    pthread_mutex_unlock(&mu);
    pthread_join(drawer, nullptr);
    drawing = false;
    pthread_cond_destroy(&wake);

    gone.store(true);
    // Only a handler on another thread can hold busy now, for one write.
    while (!take()) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    // A terminal that takes nothing (Ctrl-S, or nobody reads it) is waited
    // for only as long as the tool's own text would wait for it anyway, and
    // never past a signal that ends the run. Where standard output is this
    // very terminal, that text waits for it anyway, and the erasure must
    // come first.
    bool patient = stdout_on_tty();
    long long until = now() + grace;
    while (!wipe() && !stopping() && (patient || now() < until)) {
        struct pollfd p = {fd, POLLOUT, 0};
        poll(&p, 1, 50);
    }
    // What could not be erased is left as it is: the terminal is nobody's
    // to wait for.
    shown = false;
    owedlen = 0;
    let_go();
    posix::stops_let_go();
}

// Ctrl-Z: the line goes before the process stops, and comes back (at the
// cursor of then) once it is continued in the foreground. The drawer never
// blocks in a write, so it lets go soon; a stop is never held up for long
// all the same.
void progress_stopping()
{
    held.store(true);
    if (fd < 0)
        return;
    for (int i = 0; i < 50; i++) {
        if (take()) {
            wipe();
            let_go();
            return;
        }
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

void progress_continued() { held.store(false); }

void progress_gone()
{
    int e = errno;
    gone.store(true);
    serve_gone();
    errno = e;
}

} // namespace posix
} // namespace plat
