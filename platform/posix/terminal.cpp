// The terminal side of the POSIX backend: clearing the screen, the one key,
// what is typed after it, and keeping the terminal's settings safe whatever
// signal arrives while they are ours.

#include "platform.h"
#include "signals.h"
#include "terminal.h"
#include "terminfo.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace plat {
namespace {

// Standard output closed by the caller (>&-): whatever later takes descriptor
// 1 is not where the texts were meant to go, so the run must count them as
// never written. Looked at before main, before anything can take it.
const bool out_closed = fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF;

struct termios saved_tio;
// The terminal's settings are ours (raw for the key, or held after it) and
// must be put back before the process stops or dies.
volatile sig_atomic_t raw_on = 0;
// After the answer, until the run ends: echo and line mode stay off, so that
// what is typed meanwhile neither shows nor becomes a line for the shell.
volatile sig_atomic_t holding = 0;
struct termios hold_tio;
struct timespec answered; // when the key came
bool line_ended;          // the key itself was Enter

// The key's echo is the last thing on the terminal's line, and whether the
// tool's own text comes after it: on a yes, the result, which starts with a
// line feed.
bool echo_last = false;
bool text_follows = false;

// While the terminal's settings are ours, any of these would leave them so.
// The stop and a broken pipe have handlers of their own (signals.cpp).
const int asking[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2};

template <size_t N> void catch_signals(const int (&sigs)[N], void (*handler)(int), int flags)
{
    posix::signals_catch(sigs, N, handler, flags);
}

// The caller's settings back; after the answer, what was typed and not read
// goes with them. Safe in a signal handler.
void give_back()
{
    if (raw_on)
        tcsetattr(STDIN_FILENO, holding ? TCSAFLUSH : TCSANOW, &saved_tio);
}

// Puts the terminal back before the signal takes its usual course, which
// ends the run.
void on_prompt_signal(int sig)
{
    int e = errno;
    give_back();
    signal(sig, SIG_DFL);
    raise(sig);
    errno = e;
}

// Whether the terminal's settings are the run's to set. On the controlling
// terminal only while the run is in the foreground: a job in the background
// leaves them to the shell. Any other terminal (a session of its own, as
// under setsid) knows no jobs, and the run that took it gives it back.
bool foreground()
{
    pid_t pg = tcgetpgrp(STDIN_FILENO);
    if (pg < 0)
        return errno == ENOTTY;
    return pg == getpgrp();
}

// The caller's settings, with the keys that end lines, raise signals or stop
// output made plain keys, and reads that wait for vmin bytes or vtime tenths.
struct termios raw_settings(cc_t vmin, cc_t vtime)
{
    struct termios raw = saved_tio;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL | INLCR | IGNCR));
    raw.c_cc[VMIN] = vmin;
    raw.c_cc[VTIME] = vtime;
    return raw;
}

void go_raw()
{
    struct termios raw = raw_settings(1, 0);
    // TCSAFLUSH: what was typed before the question was on the screen is
    // no answer to it.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
}

int readkey(unsigned char *c)
{
    for (;;) {
        ssize_t n = read(STDIN_FILENO, c, 1);
        if (n == 1)
            return 0;
        if (n < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

// One more byte of the key just read, if it comes within a tenth of a second
// (the bytes of one key arrive together). A signal ends the key too: after a
// stop the terminal is no longer set up for this.
int nextbyte(unsigned char *c) { return read(STDIN_FILENO, c, 1) == 1 ? 0 : -1; }

// Reads and drops the rest of the key whose first byte was c, so that the
// tail of a UTF-8 letter or of an escape sequence (an arrow, a function key)
// does not reach whatever reads the terminal after us. Keeps the bytes of a
// UTF-8 letter in key for the echo; returns how many key holds.
size_t swallow(unsigned char c, unsigned char key[4])
{
    unsigned char b;
    size_t have = 1;
    key[0] = c;
    if (c != 0x1b && (c < 0xc2 || c > 0xf4))
        return 1;
    struct termios t = raw_settings(0, 1);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    if (c >= 0xc2 && c <= 0xf4) {
        size_t need = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        while (have < need && nextbyte(&b) == 0) {
            if ((b & 0xc0) != 0x80)
                return 1;
            key[have++] = b;
        }
        return have == need ? have : 1;
    }
    if (nextbyte(&b) != 0)
        return 1;
    // ESC [ parameters intermediates final (CSI), ESC O x (SS3), ESC x (Alt).
    if (b == 'O') {
        nextbyte(&b);
    } else if (b == '[') {
        // The Linux console's function keys put one more [ first.
        for (int i = 0; i < 32 && nextbyte(&b) == 0; i++)
            if (b >= 0x40 && b <= 0x7e && !(i == 0 && b == '['))
                break;
    }
    return 1;
}

// After the answer: the terminal stays out of line mode and echo until the
// run ends (signal keys work as the caller has them), and the moment is
// noted, from which what the user goes on typing is measured.
void hold(unsigned char c)
{
    clock_gettime(CLOCK_MONOTONIC, &answered);
    line_ended = c == '\r' || c == '\n';
    hold_tio = saved_tio;
    hold_tio.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    hold_tio.c_cc[VMIN] = 1;
    hold_tio.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &hold_tio);
    holding = 1;
    // SA_RESTART: from here on the removal runs, and none of its steps may
    // fail for having been interrupted.
    catch_signals(asking, on_prompt_signal, SA_RESTART);
}

long since_ms(const struct timespec &t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - t.tv_sec) * 1000 + (now.tv_nsec - t.tv_nsec) / 1000000;
}

// How long the rest of a word may take. A single key is followed by quiet;
// someone used to typing a word and Enter types its next letter within a
// fraction of a second, and once they have, the word is theirs until Enter.
constexpr long first_gap_ms = 250;
constexpr long word_gap_ms = 1000;
constexpr long discard_most_ms = 5000;

// Drops what the user typed after the answer: everything that came during
// the run, then the rest of the word as it comes, up to its Enter or a
// pause. The removal never waits for this; it is the run's last act.
void discard()
{
    if (line_ended)
        return;
    long gap = first_gap_ms - since_ms(answered);
    struct timespec begun;
    clock_gettime(CLOCK_MONOTONIC, &begun);
    for (;;) {
        long left = discard_most_ms - since_ms(begun);
        struct pollfd p = {STDIN_FILENO, POLLIN, 0};
        int r = poll(&p, 1, gap <= 0 ? 0 : gap < left ? static_cast<int>(gap) : static_cast<int>(left));
        if (r < 0 && errno == EINTR && foreground())
            continue;
        if (r <= 0 || !(p.revents & POLLIN) || left <= 0)
            return;
        char buf[64];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0 || memchr(buf, '\r', static_cast<size_t>(n)) || memchr(buf, '\n', static_cast<size_t>(n)))
            return;
        gap = word_gap_ms;
    }
}

// The end of the hold: the caller's settings back, and with them (TCSAFLUSH)
// whatever was typed and not read. A job in the background leaves the
// terminal alone: the shell has it, and its settings.
void release()
{
    if (!holding)
        return;
    if (foreground()) {
        discard();
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_tio);
    }
    holding = 0;
    raw_on = 0;
    posix::signals_restore();
    posix::stops_let_go();
}

} // namespace

void clrscr()
{
    int fd = posix::tty();
    if (fd < 0)
        return;
    char clear[256];
    size_t n = posix::clear_sequence(getenv("TERM"), posix::tinfo_env_now(), clear, sizeof clear);
    posix::writeall(fd, clear, n);
}

int getche()
{
    unsigned char c, key[4];
    size_t n = 1;
    int rc;

    // A question that never reached anyone has no answer.
    if (out_closed || fflush(stdout) != 0 || ferror(stdout))
        return -1;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_tio) == 0) {
        catch_signals(asking, on_prompt_signal, 0);
        posix::stops_held();
        raw_on = 1;
        go_raw();
        rc = readkey(&c);
        if (rc == 0) {
            n = swallow(c, key);
            hold(c);
        } else {
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_tio);
            raw_on = 0;
            posix::signals_restore();
            posix::stops_let_go();
        }
    } else {
        // From a pipe or a file exactly one byte: the rest is not ours.
        rc = readkey(&c);
    }
    if (rc != 0)
        return -1;
    key[0] = c;
    int fd = posix::tty();
    if (fd >= 0) {
        char echo[4];
        if (c < 0x20 || c == 0x7f) {
            echo[0] = '^';
            echo[1] = static_cast<char>(c == 0x7f ? '?' : c + '@');
            n = 2;
        } else {
            memcpy(echo, key, n);
        }
        posix::writeall(fd, echo, n);
        echo_last = true;
        text_follows = false;
    }
    return c;
}

namespace posix {

void terminal_back() { give_back(); }

void terminal_rearm()
{
    // Until the run ends, the terminal is still ours to give back.
    if (holding)
        catch_signals(asking, on_prompt_signal, SA_RESTART);
}

void terminal_stopping() { give_back(); }

// Back from a stop. The question takes the terminal again even from the
// background, where that waits (SIGTTOU stops the job) until it is brought
// back: the key must be read raw. The hold is taken again only in the
// foreground; a removal continued in the background leaves the terminal to
// the shell.
void terminal_continued()
{
    if (!raw_on)
        return;
    if (!holding)
        go_raw();
    else if (foreground())
        tcsetattr(STDIN_FILENO, TCSANOW, &hold_tio);
}

bool output_lost() { return out_closed || fflush(stdout) != 0 || ferror(stdout); }

void terminal_release() { release(); }

void terminal_text_follows() { text_follows = true; }

// The run ends at the start of a line, so that the shell's prompt does not
// land on the question's. The line feed goes to the terminal, where the echo
// went: standard output stays byte for byte what the tool printed.
void terminal_end_line()
{
    int fd = tty();
    // In the background the cursor is the shell's, and a write could stop
    // the job (tostop) just to end it.
    if (fd >= 0 && echo_last && !(text_follows && stdout_on_tty()) && tcgetpgrp(fd) == getpgrp()) {
        // Never waited for: a terminal that takes nothing now (Ctrl-S,
        // nobody reading) must not hold up the end of the run.
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0) {
            ssize_t w = write(fd, "\n", 1);
            (void)w;
            fcntl(fd, F_SETFL, fl);
        }
    }
    echo_last = false;
}

bool stdout_on_tty()
{
    pid_t sid = getsid(0);
    return isatty(STDOUT_FILENO) && sid != -1 && tcgetsid(STDOUT_FILENO) == sid;
}

} // namespace posix

namespace posix {

// Whole or not at all as far as the caller cares: a terminal that goes away
// leaves nothing to tell. Safe in a signal handler.
void writeall(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

namespace {
int ttyfd = -2; // -2: not looked for yet; -1: there is none
} // namespace

// The controlling terminal, opened once for the whole run: the screen, the
// key's echo and the progress line all go there. Never as standard input,
// output or error where the caller closed one: the texts for standard output
// would reach the terminal as if it had been given.
int tty()
{
    if (ttyfd == -2) {
        int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0 && fd <= STDERR_FILENO) {
            int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            close(fd);
            fd = high;
        }
        ttyfd = fd < 0 ? -1 : fd;
    }
    return ttyfd;
}

} // namespace posix

} // namespace plat
